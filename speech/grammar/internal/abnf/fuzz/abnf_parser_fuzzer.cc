// Feeds arbitrary bytes to the ABNF scanner and parser as the text of a main
// grammar (the compiler's entry), walks the tree it builds and emits every
// rule into the grammar and semantics FSTs as the assembly does. Includes
// are resolved in a temporary directory holding two small grammars, one of
// which ends inside a tag. No input may crash, abort or leak.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "speech/grammar/internal/abnf/abnf_parse.h"
#include "speech/grammar/util/srgs_node.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

// Counts every callback, so the whole tree is read.
class CountingVisitor : public speech::SrgsVisitor {
 public:
  void RuleBegin(const std::string&, const std::string& scope) override {
    Require(scope == "public" || scope == "private");
    ++calls;
  }
  void ItemBegin(const std::string&, double p) override {
    Require(!std::isnan(p));
    ++calls;
  }
  void RepeatBegin(int32_t min, int32_t max, double p) override {
    Require(min >= 0 && min <= max && max <= 32 && p > 0 && p < 1);
    ++calls;
  }
  void RuleRef(const std::string&) override { ++calls; }
  void Token(const std::string&) override { ++calls; }
  size_t calls = 0;
};

// An upper bound of the arcs that emitting `node` adds. Bounded repeats
// copy their body, so nested ones grow geometrically; larger trees are only
// walked, not emitted.
double ArcBound(const speech::SrgsNode* node) {
  using speech::SrgsNode;
  switch (node->type()) {
    case SrgsNode::TEXT_NODE:
      return 1 + static_cast<const speech::SrgsTextNode*>(node)->text().size();
    case SrgsNode::TAG_NODE:
    case SrgsNode::RULEREF_NODE:
      return 1;
    default:
      break;
  }
  const auto* branch = static_cast<const speech::SrgsBranchNode*>(node);
  double body = 4;
  for (const SrgsNode* child = branch->head(); child != nullptr; child = child->next()) {
    body += ArcBound(child);
  }
  if (const auto* repeat = dynamic_cast<const speech::SrgsRepeatNode*>(node)) {
    const int copies = repeat->max() == speech::SrgsRepeatNode::kUnbounded
                           ? std::max(repeat->min(), 1)
                           : std::max(repeat->max(), 1);
    return body * (copies + 1);
  }
  return body;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  Require(out != nullptr);
  Require(std::fwrite(text.data(), 1, text.size(), out) == text.size());
  Require(std::fclose(out) == 0);
}

const std::string& IncludeDir() {
  static const std::string* dir = [] {
    char pattern[] = "/tmp/abnf_fuzz_XXXXXX";
    Require(mkdtemp(pattern) != nullptr);
    auto* path = new std::string(pattern);
    WriteFile(*path + "/a.abnf", "$fa = x | $fb;\n#include \"b.abnf\"\n");
    WriteFile(*path + "/b.abnf", "$fb = y<2-3>;\n$fc = { z ");
    return path;
  }();
  return *dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  speech::AbnfLexerState state;
  state.SetFileName("fuzz.abnf");
  state.include_dir = IncludeDir();
  speech::ParseAbnf(text, &state);
  Require((state.error_count == 0) == state.error_text.empty());
  Require(state.LexerLocationStack().empty() && state.include_streams.empty());

  CountingVisitor visitor;
  state.parse_data.root->Accept(&visitor);

  for (const speech::SrgsNode* rule = state.parse_data.root->head(); rule != nullptr;
       rule = rule->next()) {
    Require(rule->type() == speech::SrgsNode::RULE_NODE);
    if (ArcBound(rule) > 1e5) continue;
    for (bool semantic : {false, true}) {
      nlp_fst::StdVectorFst fst;
      fst.AddState();
      fst.AddState();
      fst.SetStart(0);
      fst.SetFinal(1, nlp_fst::StdArc::Weight::One());
      rule->BuildFst(0, 1, nlp_fst::StdArc::Weight::One(), semantic, state.script_tags,
                     &state.parse_data.all, &fst, &state);
      Require(fst.NumStates() >= 2);
    }
  }
  return 0;
}
