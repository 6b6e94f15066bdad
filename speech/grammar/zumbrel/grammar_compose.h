// Composition of a text with a tagger grammar, and the small text functions
// the tagger shares. The text is a linear acceptor of its bytes; in the
// grammar label 1 matches any byte and lower-case letters also accept the
// upper-case input letters.
#ifndef SPEECH_GRAMMAR_ZUMBREL_GRAMMAR_COMPOSE_H_
#define SPEECH_GRAMMAR_ZUMBREL_GRAMMAR_COMPOSE_H_

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "speech/portable/fst/nlp_fst.h"
#include "speech/vesko3/fst/fast_connect_fst.h"

namespace speech {
namespace zumbrel {

// Caller-owned buffers of the eager composition. The output FST keeps its
// arrays between calls and connects itself, so ComposeConnected no longer
// needs them; the type stays in the interface for its callers.
struct ConnectWorkspace {
  std::vector<bool> accessible;
  std::vector<bool> coaccessible;
  std::vector<nlp_fst::StdArc::StateId> dead_states;
};

// The output of the eager composition, refilled on every call: flat arrays
// that keep their storage from call to call.
using ConnectedFst = nlp_fst::FastConnectFst;

// What a grammar can read next from each of its states: the input bytes of
// its arcs and of the arcs reached through input-epsilon arcs, and whether a
// final state is reached through input-epsilon arcs alone. Built once per
// grammar, it lets the eager composition leave unexpanded the composed
// states that cannot reach a final state (the text's next byte cannot be
// read), which are most of them: every text position opens the grammar's
// epsilon-input paths (argument tags and the like) whatever the byte.
class GrammarIndex {
 public:
  using StateId = nlp_fst::StdArc::StateId;
  using Label = nlp_fst::StdArc::Label;

  // An index that rules nothing out (empty) when the grammar is not
  // expanded or has no start state.
  explicit GrammarIndex(const nlp_fst::StdFst& grammar);

  // False only when no path from composed state (a text state whose one
  // arc reads label, or that is final when final is set, and grammar state
  // s) reaches a final state.
  bool MayContinue(StateId s, Label label, bool final) const;
  // Whether the composed state of text state t (of text) and grammar state
  // s may reach a final state.
  bool MayContinue(const nlp_fst::StdFst& text, StateId t, StateId s) const;

  bool empty() const { return set_of_state_.empty(); }

 private:
  // Bit l: label l can be read (1: sigma, any byte); bit 0: a final state is
  // reached.
  using LabelSet = std::array<uint64_t, 4>;
  static bool Has(const LabelSet& set, Label label) {
    return (set[label >> 6] >> (label & 63)) & 1;
  }
  std::vector<uint32_t> set_of_state_;
  std::vector<LabelSet> sets_;
};

// The linear acceptor of the text's bytes.
bool CompileText(const std::string& text, nlp_fst::StdMutableFst* fst);

// The lazy composition of text and grammar; the caller deletes it.
nlp_fst::StdFst* ComposeLazily(const nlp_fst::StdFst& text, const nlp_fst::StdFst& grammar);

// Fills output with the trimmed composition, reusing output and workspace.
void ComposeConnected(const nlp_fst::StdFst& text, const nlp_fst::StdFst& grammar,
                      ConnectWorkspace* workspace, ConnectedFst* output);
// The same, leaving unexpanded the states that index (the grammar's) rules
// out; the output is the same.
void ComposeConnected(const nlp_fst::StdFst& text, const nlp_fst::StdFst& grammar,
                      const GrammarIndex& index, ConnectWorkspace* workspace,
                      ConnectedFst* output);

// The trimmed composition into output; true when it has a start state.
bool ComposeAndConnect(const nlp_fst::StdFst& text, const nlp_fst::StdFst& grammar,
                       nlp_fst::StdMutableFst* output);

// CompileText, then ComposeAndConnect.
bool AcceptsText(const std::string& text, const nlp_fst::StdFst& grammar,
                 nlp_fst::StdMutableFst* output);

// The output string of the grammar's best path over the text; false (and
// *output untouched) when the grammar does not accept it.
bool TransduceText(const std::string& text, const nlp_fst::StdFst& grammar,
                   std::string* output);

// Why no text the tagger prepares can take a path through the rule to a
// final state, or "" when some text can. Tagger::Normalize makes every text
// non-empty and ends it with one ' '; it leaves no '<', '>' or '/' (those
// become "_(_", "_)_" and "_|_"), no whitespace at the start and no two
// whitespace bytes in a row. Input label 1 reads any byte, labels above 255
// none. With edited, an arc that outputs an insertion mark (257 to 259) may
// be followed by any text, so the check then never blames such a path.
std::string WhyNoTextMatches(const nlp_fst::StdFst& rule, bool edited);

// Splits "TYPE(n):name" into its type, word limit (-1 when absent) and name
// (the whole tag when there is no colon). False for a "(" without ")" or a
// limit that is not a whole int32.
bool ParseArgumentTag(const std::string& tag, std::string* type, int32_t* word_limit,
                      std::string* name);

// Words are maximal runs of characters other than ' '.
int CountWords(const std::string& text);
// 1 / (1 + e^(-4w)), w the word count.
double WordCountScore(const std::string& text);
// Whether the whole text is a decimal number ("12", "-1.5", "+,5", "3.").
bool IsNumber(const std::string& text);

}  // namespace zumbrel
}  // namespace speech

#endif  // SPEECH_GRAMMAR_ZUMBREL_GRAMMAR_COMPOSE_H_
