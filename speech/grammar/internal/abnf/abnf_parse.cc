#include "speech/grammar/internal/abnf/abnf_parse.h"

#include <cstring>
#include <string>

#include "base/logging.h"
#include "speech/grammar/internal/abnf/abnf.tab.hh"
#include "speech/grammar/internal/abnf/abnf_scanner.h"

namespace speech {

void ParseAbnf(const std::string& text, AbnfLexerState* state) {
  void* yyscanner = nullptr;
  CHECK(0 == abnflex_init(&yyscanner));
  abnf_scan_bytes(text.c_str(), static_cast<int>(std::strlen(text.c_str())), yyscanner);
  {
    AbnfParser parser(yyscanner, state);
    parser.set_debug_level(0);
    parser.parse();
  }
  abnflex_destroy(yyscanner);
  if (state->error_count > 0) state->local_references.clear();
}

}  // namespace speech
