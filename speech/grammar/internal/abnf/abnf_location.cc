/*
 * Prints positions as file:line.column and ranges in a short form, in which the end shows only
 * what differs from the begin.
 */
#include "speech/grammar/internal/abnf/abnf_location.h"

#include <string>

namespace speech {

std::string ToString(const AbnfPosition& position) {
  std::string out;
  if (position.filename != nullptr) out = *position.filename + ":";
  return out + std::to_string(position.line) + "." + std::to_string(position.column);
}

std::string ToString(const AbnfLocation& location) {
  AbnfPosition last = location.end;
  // The end is exclusive; one column back is the last character covered, so 9 becomes 8.
  last.columns(-1);
  std::string out = ToString(location.begin);
  if (last.filename != nullptr &&
      (location.begin.filename == nullptr || *location.begin.filename != *last.filename)) {
    out += "-" + ToString(last);
  } else if (location.begin.line != last.line) {
    out += "-" + std::to_string(last.line) + "." + std::to_string(last.column);
  } else if (location.begin.column != last.column) {
    out += "-" + std::to_string(last.column);
  }
  return out;
}

}  // namespace speech
