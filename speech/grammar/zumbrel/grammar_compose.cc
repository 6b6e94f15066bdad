// OpenFst's composition, sigma matching and path algorithms over standard
// arcs, instantiated here only.
#include "speech/grammar/zumbrel/grammar_compose.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "absl/strings/ascii.h"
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

// The composition's own state table (OpenFst's default), held by the caller
// so that the tuple of each state can be read.
using Filter = nlp_fst::SequenceComposeFilter<GrammarMatcher>;
using StateTable = nlp_fst::GenericComposeStateTable<StdArc, Filter::FilterState>;
using ImplOptions = nlp_fst::ComposeFstImplOptions<GrammarMatcher, GrammarMatcher, Filter, StateTable>;

constexpr GrammarIndex::Label kFirstNonByte = 256;

// A deterministic automaton over the bytes of a text, of at most 8 states
// (state 0 the start), for WhyNoTextMatches.
struct TextForm {
  static constexpr int kNone = -1;
  std::vector<std::array<int8_t, 256>> next;
  std::vector<bool> accepting;
  // Per state, the states one byte (any_byte) or any text, the empty one
  // included (any_text), leads to, as bit sets.
  std::vector<uint8_t> any_byte;
  std::vector<uint8_t> any_text;

  // step(state, byte) gives the next state or kNone.
  template <typename Step>
  TextForm(int num_states, std::vector<bool> accept, Step step)
      : next(num_states),
        accepting(std::move(accept)),
        any_byte(num_states, 0),
        any_text(num_states, 0) {
    for (int d = 0; d < num_states; ++d) {
      next[d][0] = kNone;  // byte 0 is epsilon in a compiled text
      for (int b = 1; b < 256; ++b) {
        next[d][b] = static_cast<int8_t>(step(d, static_cast<unsigned char>(b)));
        if (next[d][b] != kNone) any_byte[d] |= 1 << next[d][b];
      }
    }
    for (int d = 0; d < num_states; ++d) {
      uint8_t reached = 1 << d;
      for (uint8_t before = 0; before != reached;) {
        before = reached;
        for (int e = 0; e < num_states; ++e) {
          if (reached >> e & 1) reached |= any_byte[e];
        }
      }
      any_text[d] = reached;
    }
  }
};

bool IsTextSpace(unsigned char b) { return absl::ascii_isspace(b); }
bool IsMarkup(unsigned char b) { return b == '<' || b == '>' || b == '/'; }

// Any bytes.
const TextForm& AnyText() {
  static const TextForm* const form = new TextForm(1, {true}, [](int, unsigned char) { return 0; });
  return *form;
}
// Ends with ' ' (state 1: the last byte was one).
const TextForm& EndsWithSpace() {
  static const TextForm* const form =
      new TextForm(2, {false, true}, [](int, unsigned char b) { return b == ' ' ? 1 : 0; });
  return *form;
}
// The same, without '<', '>' or '/'.
const TextForm& EndsWithSpaceUnmarked() {
  static const TextForm* const form = new TextForm(2, {false, true}, [](int, unsigned char b) {
    return IsMarkup(b) ? TextForm::kNone : b == ' ' ? 1 : 0;
  });
  return *form;
}
// What Tagger::Normalize leaves: " " alone (state 4), or a word byte first
// (state 1), one whitespace byte at most between word bytes (2 after a ' ',
// 3 after another whitespace byte) and a ' ' last.
const TextForm& PreparedText() {
  static const TextForm* const form =
      new TextForm(5, {false, false, true, false, true}, [](int d, unsigned char b) {
        if (IsMarkup(b)) return TextForm::kNone;
        if (!IsTextSpace(b)) return d == 4 ? TextForm::kNone : 1;
        if (d == 0) return b == ' ' ? 4 : TextForm::kNone;
        if (d == 1) return b == ' ' ? 2 : 3;
        return TextForm::kNone;
      });
  return *form;
}

// Whether some path from the rule's start to a final state reads a text of
// the form; with any_label every arc is taken, whatever it reads.
bool SomePathReads(const nlp_fst::StdFst& rule, const TextForm& form, bool edited,
                   bool any_label = false) {
  const StdArc::StateId start = rule.Start();
  if (start == nlp_fst::kNoStateId) return false;
  const StdArc::StateId num_states = nlp_fst::CountStates(rule);
  if (start < 0 || start >= num_states) return false;
  // Bit d of seen[s]: the pair (rule state s, form state d) was queued.
  std::vector<uint8_t> seen(num_states, 0);
  std::vector<std::pair<StdArc::StateId, int>> queue;
  const auto visit = [&](StdArc::StateId s, uint8_t states) {
    for (int d = 0; states != 0; ++d, states >>= 1) {
      if ((states & 1) == 0 || (seen[s] >> d & 1)) continue;
      seen[s] |= 1 << d;
      queue.emplace_back(s, d);
    }
  };
  visit(start, 1);
  while (!queue.empty()) {
    const auto [s, d] = queue.back();
    queue.pop_back();
    if (form.accepting[d] && rule.Final(s) != StdArc::Weight::Zero()) return true;
    for (nlp_fst::ArcIterator<nlp_fst::StdFst> it(rule, s); !it.Done(); it.Next()) {
      const StdArc& arc = it.Value();
      if (arc.nextstate < 0 || arc.nextstate >= num_states) continue;
      uint8_t to = 0;
      if (any_label || arc.ilabel == 0) {
        to = 1 << d;
      } else if (arc.ilabel == kSigmaLabel) {
        to = form.any_byte[d];
      } else if (arc.ilabel > 0 && arc.ilabel < kFirstNonByte) {
        const int n = form.next[d][arc.ilabel];
        to = n == TextForm::kNone ? 0 : 1 << n;
      }
      if (edited && arc.olabel >= 257 && arc.olabel <= 259) {
        uint8_t inserted = 0;
        for (int e = 0; e < static_cast<int>(form.any_text.size()); ++e) {
          if (to >> e & 1) inserted |= form.any_text[e];
        }
        to = inserted;
      }
      visit(arc.nextstate, to);
    }
  }
  return false;
}

}  // namespace

std::string WhyNoTextMatches(const nlp_fst::StdFst& rule, bool edited) {
  if (SomePathReads(rule, PreparedText(), edited)) return "";
  if (rule.Start() == nlp_fst::kNoStateId) return "it has no start state";
  if (!SomePathReads(rule, AnyText(), edited, /*any_label=*/true)) {
    return "no path from its start state reaches a final state";
  }
  if (!SomePathReads(rule, AnyText(), edited)) {
    return "every path to a final state reads an input label above 255, which no text byte is";
  }
  if (!SomePathReads(rule, EndsWithSpace(), edited)) {
    return "none of the inputs it accepts ends with a space (input label 32); the tagger ends "
           "every text with one";
  }
  if (!SomePathReads(rule, EndsWithSpaceUnmarked(), edited)) {
    return "every input it accepts holds '<', '>' or '/', which the tagger turns into \"_(_\", "
           "\"_)_\" and \"_|_\" in every text";
  }
  return "every input it accepts starts with whitespace or holds two whitespace bytes in a row, "
         "which the tagger trims and reduces to one in every text";
}

GrammarIndex::GrammarIndex(const nlp_fst::StdFst& grammar) {
  if (grammar.Properties(nlp_fst::kExpanded, /*test=*/false) == 0) return;
  const StateId num_states = nlp_fst::CountStates(grammar);
  if (num_states <= 0) return;
  // The components of the input-epsilon arcs: such an arc leads from a
  // component to itself or to one with a higher number.
  std::vector<StateId> component;
  uint64_t props = 0;
  nlp_fst::SccVisitor<StdArc> visitor(&component, nullptr, nullptr, &props);
  nlp_fst::DfsVisit(grammar, &visitor, nlp_fst::InputEpsilonArcFilter<StdArc>());
  // The visit numbers every state only when it starts: a grammar with states
  // but no start state is left with no components, and its composition is
  // empty whatever the index says.
  if (component.size() != static_cast<size_t>(num_states)) return;
  StateId num_components = 0;
  for (const StateId c : component) num_components = std::max(num_components, c + 1);
  // What each component reads itself, then what it reads through the
  // epsilon arcs to later components, the latest first.
  std::vector<LabelSet> reads(num_components, LabelSet{});
  std::vector<std::pair<StateId, StateId>> links;
  for (StateId s = 0; s < num_states; ++s) {
    LabelSet& set = reads[component[s]];
    if (grammar.Final(s) != StdArc::Weight::Zero()) set[0] |= 1;
    for (nlp_fst::ArcIterator<nlp_fst::StdFst> aiter(grammar, s); !aiter.Done(); aiter.Next()) {
      const StdArc& arc = aiter.Value();
      if (arc.ilabel == 0) {
        if (component[arc.nextstate] != component[s]) {
          links.emplace_back(component[s], component[arc.nextstate]);
        }
      } else if (arc.ilabel > 0 && arc.ilabel < kFirstNonByte) {
        set[arc.ilabel >> 6] |= uint64_t{1} << (arc.ilabel & 63);
      }
    }
  }
  std::sort(links.begin(), links.end(), std::greater<>());
  for (const auto& [from, to] : links) {
    for (size_t w = 0; w < reads[from].size(); ++w) reads[from][w] |= reads[to][w];
  }
  // States share few distinct sets.
  std::map<LabelSet, uint32_t> ids;
  std::vector<uint32_t> id_of_component(num_components);
  for (StateId c = 0; c < num_components; ++c) {
    const auto [it, inserted] = ids.emplace(reads[c], static_cast<uint32_t>(sets_.size()));
    if (inserted) sets_.push_back(reads[c]);
    id_of_component[c] = it->second;
  }
  set_of_state_.resize(num_states);
  for (StateId s = 0; s < num_states; ++s) set_of_state_[s] = id_of_component[component[s]];
}

bool GrammarIndex::MayContinue(StateId s, Label label, bool final) const {
  if (s < 0 || static_cast<size_t>(s) >= set_of_state_.size()) return true;
  const LabelSet& set = sets_[set_of_state_[s]];
  if (final && Has(set, 0)) return true;
  if (label == nlp_fst::kNoLabel) return false;
  // An epsilon of the text moves it alone; sigma and labels that are not
  // bytes are not looked into.
  if (label <= kSigmaLabel || label >= kFirstNonByte) return true;
  if (Has(set, label) || Has(set, kSigmaLabel)) return true;
  // The case fallback of the grammar's matcher.
  return label >= 'A' && label <= 'Z' && Has(set, label + ('a' - 'A'));
}

bool GrammarIndex::MayContinue(const nlp_fst::StdFst& text, StateId t, StateId s) const {
  const bool final = text.Final(t) != StdArc::Weight::Zero();
  nlp_fst::ArcIterator<nlp_fst::StdFst> aiter(text, t);
  if (aiter.Done()) return MayContinue(s, nlp_fst::kNoLabel, final);
  for (; !aiter.Done(); aiter.Next()) {
    if (MayContinue(s, aiter.Value().olabel, final)) return true;
  }
  return false;
}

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

void ComposeConnected(const nlp_fst::StdFst& text, const nlp_fst::StdFst& grammar,
                      const GrammarIndex& index, ConnectWorkspace* workspace,
                      ConnectedFst* output) {
  if (index.empty()) {
    ComposeConnected(text, grammar, workspace, output);
    return;
  }
  {
    // The setup of NewComposition, with the state table held here.
    nlp_fst::SymbolTableFst<StdArc> text_view(text, nullptr, nullptr);
    nlp_fst::SymbolTableFst<StdArc> grammar_view(grammar, nullptr, nullptr, /*safe=*/true);
    StateTable table(text_view, grammar_view);
    auto* text_matcher = new GrammarMatcher(text_view, nlp_fst::MATCH_NONE, nlp_fst::kNoLabel,
                                            nlp_fst::MATCHER_REWRITE_AUTO);
    auto* grammar_matcher = new GrammarMatcher(grammar_view, nlp_fst::MATCH_INPUT, kSigmaLabel,
                                               nlp_fst::MATCHER_REWRITE_ALWAYS);
    ImplOptions options(kCollectAll, text_matcher, grammar_matcher, /*filter=*/nullptr, &table);
    options.own_state_table = false;
    const nlp_fst::ComposeFst<StdArc> composed(text_view, grammar_view, options);
    output->InitDiscovered(
        composed, [&table] { return table.Size(); },
        [&](StdArc::StateId s) {
          const auto& tuple = table.Tuple(s);
          return index.MayContinue(text, tuple.StateId1(), tuple.StateId2());
        });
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
