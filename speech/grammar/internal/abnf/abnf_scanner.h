// The entry points of the generated ABNF scanner.
#ifndef SPEECH_GRAMMAR_INTERNAL_ABNF_ABNF_SCANNER_H_
#define SPEECH_GRAMMAR_INTERNAL_ABNF_ABNF_SCANNER_H_

#include "speech/grammar/internal/abnf/abnf.tab.hh"
#include "speech/grammar/internal/abnf/abnf_lexer_state.h"
#include "speech/grammar/internal/abnf/abnf_location.h"

// Creates a scanner; 0 on success.
int abnflex_init(void** scanner);
// Makes a private copy of the `length` bytes the main input.
struct yy_buffer_state* abnf_scan_bytes(const char* bytes, int length, void* scanner);
// Releases the scanner with its buffers and stacks.
int abnflex_destroy(void* scanner);
// The next token: its number (0 at the end of input), value and location.
int abnflex(speech::AbnfParser::value_type* value, speech::AbnfLocation* location,
            void* scanner, speech::AbnfLexerState* state);

#endif  // SPEECH_GRAMMAR_INTERNAL_ABNF_ABNF_SCANNER_H_
