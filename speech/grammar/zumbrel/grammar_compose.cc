// OpenFst's composition, sigma matching and path algorithms over standard
// arcs, instantiated here only.
#include "speech/grammar/zumbrel/grammar_compose.h"

#include <cmath>
#include <memory>

#include "absl/strings/numbers.h"
#include "base/logging.h"
#include "re2/re2.h"
#include "speech/grammar/zumbrel/case_insensitive_matcher.h"
#include "speech/grammar/zumbrel/grammar_loader.h"
#include "speech/grammar/zumbrel/symbol_table_fst.h"

namespace speech {
namespace zumbrel {
namespace {

using nlp_fst::StdArc;
using SortedStdMatcher = nlp_fst::SortedMatcher<nlp_fst::StdFst>;
using CaseMatcher = CaseInsensitiveMatcher<SortedStdMatcher>;
using GrammarMatcher = nlp_fst::SigmaMatcher<CaseMatcher>;
using Options = nlp_fst::ComposeFstOptions<StdArc, GrammarMatcher>;

// The composition of the text with the grammar. Both are wrapped in views
// without symbol tables; the grammar is copied safely, so that a lazy
// grammar (the edited one) keeps a cache of its own in every composition
// and compositions over one grammar can be expanded on several threads.
nlp_fst::ComposeFst<StdArc>* NewComposition(const nlp_fst::StdFst& text,
                                            const nlp_fst::StdFst& grammar,
                                            const nlp_fst::CacheOptions& cache) {
  nlp_fst::SymbolTableFst<StdArc> text_view(text, nullptr, nullptr);
  nlp_fst::SymbolTableFst<StdArc> grammar_view(grammar, nullptr, nullptr, /*safe=*/true);
  auto* text_matcher = new GrammarMatcher(text_view, nlp_fst::MATCH_NONE, nlp_fst::kNoLabel,
                                          nlp_fst::MATCHER_REWRITE_AUTO);
  auto* grammar_matcher = new GrammarMatcher(grammar_view, nlp_fst::MATCH_INPUT, kSigmaLabel,
                                             nlp_fst::MATCHER_REWRITE_ALWAYS);
  return new nlp_fst::ComposeFst<StdArc>(text_view, grammar_view,
                                         Options(cache, text_matcher, grammar_matcher));
}

const nlp_fst::CacheOptions kCollectAll(/*gc=*/true, /*gc_limit=*/0);

}  // namespace

bool CompileText(const std::string& text, nlp_fst::StdMutableFst* fst) {
  nlp_fst::StringCompiler<StdArc> compiler(nlp_fst::TokenType::BYTE);
  return compiler(text, fst);
}

nlp_fst::StdFst* ComposeLazily(const nlp_fst::StdFst& text, const nlp_fst::StdFst& grammar) {
  return NewComposition(text, grammar, nlp_fst::CacheOptions());
}

void ComposeConnected(const nlp_fst::StdFst& text, const nlp_fst::StdFst& grammar,
                      ConnectWorkspace* /*workspace*/, ConnectedFst* output) {
  // Composition numbers its states in the order it discovers them, which is
  // the order in which Init reads them; the composition's cache is collected
  // as they are copied out.
  {
    const std::unique_ptr<nlp_fst::ComposeFst<StdArc>> composed(
        NewComposition(text, grammar, kCollectAll));
    output->Init(*composed);
  }
  output->Connect();
}

bool ComposeAndConnect(const nlp_fst::StdFst& text, const nlp_fst::StdFst& grammar,
                       nlp_fst::StdMutableFst* output) {
  std::unique_ptr<nlp_fst::ComposeFst<StdArc>> composed(
      NewComposition(text, grammar, kCollectAll));
  *output = *composed;
  nlp_fst::Connect(output);
  return output->Start() != nlp_fst::kNoStateId;
}

bool AcceptsText(const std::string& text, const nlp_fst::StdFst& grammar,
                 nlp_fst::StdMutableFst* output) {
  nlp_fst::StdVectorFst text_fst;
  if (!CompileText(text, &text_fst)) return false;
  return ComposeAndConnect(text_fst, grammar, output);
}

bool TransduceText(const std::string& text, const nlp_fst::StdFst& grammar,
                   std::string* output) {
  nlp_fst::StdVectorFst text_fst;
  if (!CompileText(text, &text_fst)) return false;
  nlp_fst::StdVectorFst composed;
  if (!ComposeAndConnect(text_fst, grammar, &composed)) return false;
  constexpr float kDelta = 1.0f / 1024;
  nlp_fst::StdVectorFst path;
  nlp_fst::ShortestPath(composed, &path, 1, false, false, StdArc::Weight::Zero(),
                        nlp_fst::kNoStateId, kDelta);
  nlp_fst::Project(&path, nlp_fst::ProjectType::OUTPUT);
  nlp_fst::RmEpsilon(&path, true, StdArc::Weight::Zero(), nlp_fst::kNoStateId, kDelta);
  nlp_fst::StringPrinter<StdArc> printer(nlp_fst::TokenType::BYTE);
  return printer(path, output);
}

bool ParseArgumentTag(const std::string& tag, std::string* type, int32_t* word_limit,
                      std::string* name) {
  const size_t colon = tag.find(':');
  const std::string type_part = colon == std::string::npos ? tag : tag.substr(0, colon);
  *name = colon == std::string::npos ? tag : tag.substr(colon + 1);
  const size_t open = type_part.find('(');
  if (open == std::string::npos) {
    *word_limit = -1;
    *type = type_part;
    return true;
  }
  const size_t close = type_part.find(')');
  if (close == std::string::npos || close < open) return false;
  int32_t limit = 0;
  if (!absl::SimpleAtoi(absl::string_view(type_part).substr(open + 1, close - open - 1), &limit)) {
    return false;
  }
  *word_limit = limit;
  *type = type_part.substr(0, open);
  return true;
}

int CountWords(const std::string& text) {
  int words = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != ' ' && (i == 0 || text[i - 1] == ' ')) ++words;
  }
  return words;
}

double WordCountScore(const std::string& text) {
  return 1.0 / (1.0 + std::exp(-4.0 * CountWords(text)));
}

bool IsNumber(const std::string& text) {
  static const RE2* const kNumber =
      new RE2("[\\-\\+]?(([0-9]+[\\.,][0-9]*)|([0-9]*[\\.,][0-9]+)|([0-9]+))");
  return RE2::FullMatch(text, *kNumber);
}

}  // namespace zumbrel
}  // namespace speech
