// Composition of a text with a tagger grammar, and the small text functions
// the tagger shares. The text is a linear acceptor of its bytes; in the
// grammar label 1 matches any byte and lower-case letters also accept the
// upper-case input letters.
#ifndef SPEECH_GRAMMAR_ZUMBREL_GRAMMAR_COMPOSE_H_
#define SPEECH_GRAMMAR_ZUMBREL_GRAMMAR_COMPOSE_H_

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

// The linear acceptor of the text's bytes.
bool CompileText(const std::string& text, nlp_fst::StdMutableFst* fst);

// The lazy composition of text and grammar; the caller deletes it.
nlp_fst::StdFst* ComposeLazily(const nlp_fst::StdFst& text, const nlp_fst::StdFst& grammar);

// Fills output with the trimmed composition, reusing output and workspace.
void ComposeConnected(const nlp_fst::StdFst& text, const nlp_fst::StdFst& grammar,
                      ConnectWorkspace* workspace, ConnectedFst* output);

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
