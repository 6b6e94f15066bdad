/*
 * Runs one scanner and one parser over a grammar text, and turns a scanner failure into an error
 * recorded in the state.
 */
#include "speech/grammar/internal/abnf/abnf_parse.h"

#include <cstring>
#include <string>

#include "base/logging.h"
#include "speech/grammar/internal/abnf/abnf.tab.hh"
#include "speech/grammar/internal/abnf/abnf_scanner.h"

namespace speech {

void ParseAbnf(const std::string& text, AbnfLexerState* state) {
  void* yyscanner = nullptr;
  if (abnflex_init(&yyscanner) != 0) {
    state->AddError("Abnf error at " + ToString(state->scan_location) +
                    ", the scanner failed: out of memory");
    return;
  }
  try {
    abnf_scan_bytes(text.c_str(), static_cast<int>(std::strlen(text.c_str())), yyscanner);
    AbnfParser parser(yyscanner, state);
    parser.set_debug_level(0);
    parser.parse();
  } catch (const AbnfScannerFailure& failure) {
    // The state outlives the unwound parser, so its scan_location still tells how far the scan
    // came.
    state->AddError("Abnf error at " + ToString(state->scan_location) +
                    ", the scanner failed: " + failure.message());
  }
  // Runs after a scanner failure too, as the catch block falls through to it.
  abnflex_destroy(yyscanner);
  if (state->error_count > 0) state->local_references.clear();
}

}  // namespace speech
