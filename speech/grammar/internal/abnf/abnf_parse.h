// Runs the ABNF scanner and parser over one grammar text.
#ifndef SPEECH_GRAMMAR_INTERNAL_ABNF_ABNF_PARSE_H_
#define SPEECH_GRAMMAR_INTERNAL_ABNF_ABNF_PARSE_H_

#include <string>

#include "speech/grammar/internal/abnf/abnf_lexer_state.h"

namespace speech {

// Scans `text` up to its first NUL byte and parses it into `state`, whose
// file name (the grammar's name) and include directory the caller has set.
// Everything the parse finds (the SRGS tree, the rule tables, the
// references, the errors) is left in the state. When errors were recorded,
// `local_references` is emptied: nodes of discarded statements are gone,
// and the compilation fails anyway.
void ParseAbnf(const std::string& text, AbnfLexerState* state);

}  // namespace speech

#endif  // SPEECH_GRAMMAR_INTERNAL_ABNF_ABNF_PARSE_H_
