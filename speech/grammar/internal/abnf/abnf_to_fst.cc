#include "speech/grammar/internal/abnf/abnf_to_fst.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "base/logging.h"
#include "speech/grammar/internal/abnf/abnf_parse.h"
#include "speech/grammar/internal/abnf/parse_data_to_fst.h"

namespace speech {
namespace {

using nlp_fst::StdArc;
using nlp_fst::StdVectorFst;

// Words of a text: runs between spaces, double quotes, tabs and newlines.
double CountWords(const std::string& text) {
  double count = 0;
  bool in_word = false;
  for (char c : text) {
    const bool separator = c == ' ' || c == '"' || c == '\t' || c == '\n';
    if (!separator && !in_word) ++count;
    in_word = !separator;
  }
  return count;
}

// The estimate of a leaf node.
double LeafSize(const SrgsNode& node) {
  switch (node.type()) {
    case SrgsNode::TEXT_NODE:
      return 2 * CountWords(static_cast<const SrgsTextNode&>(node).text());
    default:  // tags and rule references
      return 1;
  }
}

// The estimate of a branch node whose children sum to `body` (2 plus each
// child's estimate and 1). A sequence adds a state between children and one
// epsilon arc when it has none; a rule adds its brackets, a repeat copies
// its body.
double BranchSize(const SrgsBranchNode& node, double body) {
  if (node.type() == SrgsNode::RULE_NODE) return body + 4;
  if (const auto* repeat = dynamic_cast<const SrgsRepeatNode*>(&node)) {
    const double copies = repeat->max() == SrgsRepeatNode::kUnbounded
                              ? std::max(repeat->min(), 1)
                              : std::max(repeat->max(), 1);
    return copies * (body + 2) + 5;
  }
  return body;
}

std::unique_ptr<StdVectorFst> NewRuleFst() {
  auto fst = std::make_unique<StdVectorFst>();
  fst->AddState();
  fst->AddState();
  fst->SetStart(0);
  fst->SetFinal(1, StdArc::Weight::One());
  return fst;
}

// A refusal that no recorded error has logged. The Java binding answers
// only true or false, so the log is where an app learns which rule failed
// and why.
Status Logged(Status status) {
  if (status.IsError()) LOG(ERROR) << status.Message();
  return status;
}

// Resolves the local references against the public rules; false when any
// is missing (each one recorded, then the count).
bool ResolveLocalReferences(AbnfLexerState* state) {
  int missing = 0;
  for (SrgsRuleRefNode* node : state->local_references) {
    const auto found = state->public_rules.find(node->name());
    if (found == state->public_rules.end()) {
      state->AddError("Abnf error: Public label $" + node->name().substr(1) + " missing.");
      ++missing;
      continue;
    }
    node->SetName(found->second.full_id);
    state->parse_data.references.push_back(found->second);
  }
  if (missing == 0) return true;
  state->AddError(absl::StrCat("Abnf error: There were ", missing,
                               " references to undefined public labels."));
  return false;
}

}  // namespace

double EstimatedFstSize(const SrgsNode& node) {
  // Depth-first on a stack of its own, as deep as the tree: the branch nodes
  // being summed, each with its next child and the sum of its body so far.
  struct Pending {
    const SrgsBranchNode* node;
    const SrgsNode* child;
    double body;
  };
  const auto* root = dynamic_cast<const SrgsBranchNode*>(&node);
  if (root == nullptr) return LeafSize(node);
  std::vector<Pending> stack = {{root, root->head(), 2}};
  for (;;) {
    Pending& top = stack.back();
    if (const SrgsNode* child = top.child) {
      top.child = child->next();
      if (const auto* branch = dynamic_cast<const SrgsBranchNode*>(child)) {
        stack.push_back({branch, branch->head(), 2});
      } else {
        top.body += LeafSize(*child) + 1;
      }
      continue;
    }
    const double size = BranchSize(*top.node, top.body);
    stack.pop_back();
    if (stack.empty()) return size;
    stack.back().body += size + 1;
  }
}

void BuildRuleFsts(AbnfLexerState* state) {
  ParseData& data = state->parse_data;
  data.all.AddSymbol("$ROOT");
  const nlp_fst::SymbolTable* tables[] = {&data.public_rules,       &data.all_rules,
                                          &data.external_rule_references,
                                          &data.parsing_brackets, &data.script_fragments,
                                          &data.word_mappings};
  for (size_t i = 0; i < 6; ++i) {
    for (const auto& item : *tables[i]) data.all.AddSymbol(item.Symbol());
    data.range_ends[i] = data.all.AvailableKey();
  }
  for (const SrgsNode* node = data.root->head(); node != nullptr; node = node->next()) {
    CHECK_EQ(SrgsNode::RULE_NODE, node->type());
    const auto& rule = static_cast<const SrgsRuleNode&>(*node);
    const int errors = state->error_count;
    auto grammar = NewRuleFst();
    rule.BuildFst(0, 1, StdArc::Weight::One(), /*semantic=*/false, state->script_tags,
                  &data.all, grammar.get(), state);
    auto semantics = NewRuleFst();
    if (state->error_count == errors) {
      rule.BuildFst(0, 1, StdArc::Weight::One(), /*semantic=*/true, state->script_tags,
                    &data.all, semantics.get(), state);
    }
    const int64_t label = data.all.Find(rule.full_id());
    data.grammar_rule_fsts.emplace_back(label, std::move(grammar));
    data.semantic_rule_fsts.emplace_back(label, std::move(semantics));
    if (state->error_count != errors) break;
  }
  for (auto* rules : {&data.grammar_rule_fsts, &data.semantic_rule_fsts}) {
    for (auto& rule : *rules) {
      rule.second->SetInputSymbols(&data.all);
      rule.second->SetOutputSymbols(&data.all);
    }
  }
  data.range_ends[6] = data.all.AvailableKey();
}

Status AbnfToFst(const std::string& grammar_name, const std::string& text, bool normalize,
                 bool append_silence, const std::string& include_dir,
                 std::unique_ptr<StdVectorFst>* grammar_fst,
                 std::unique_ptr<StdVectorFst>* semantics_fst, bool* script_tags) {
  AbnfLexerState state;
  state.script_tags = true;
  state.include_dir = include_dir;
  CHECK(state.LexerLocationStack().empty());
  state.SetFileName(grammar_name);
  ParseAbnf(text, &state);
  *script_tags = state.script_tags;

  ParseData& data = state.parse_data;
  if (!data.root_chosen) state.AddError("Abnf error at EOF, No rule found.");
  if (state.error_count != 0) return Status(SRGS_SYNTAX_ERROR, state.error_text);
  if (!ResolveLocalReferences(&state)) return Status(SRGS_SYNTAX_ERROR, state.error_text);
  for (const GrammarReference& reference : data.references) {
    if (data.all_rules.Find(reference.full_id) == nlp_fst::kNoSymbol) {
      return Logged(Status(SRGS_RULE_NOT_DEFINED,
                           absl::StrFormat("Error in uri %s, rule %s not defined.",
                                           data.root_file, reference.full_id)));
    }
  }

  double size = 0;
  for (const SrgsNode* rule = data.root->head(); rule != nullptr; rule = rule->next()) {
    size += EstimatedFstSize(*rule);
  }
  if (size > kMaxRuleFstsSize) {
    return Logged(
        Status(GENERIC_ABNF_COMPILER_FAILURE,
               absl::StrCat("Abnf error: Grammar too large: its rules would need more than ",
                            kMaxRuleFstsSize, " states and arcs.")));
  }
  BuildRuleFsts(&state);
  if (state.error_count != 0) return Status(SRGS_SYNTAX_ERROR, state.error_text);
  RETURN_IF_ERROR(Logged(CheckRuleReferences(data)));
  return Logged(
      ToFsts(&data, normalize, append_silence, state.words, grammar_fst, semantics_fst));
}

}  // namespace speech
