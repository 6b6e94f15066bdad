// Places in ABNF grammar text: a position is a file, a line and a column; a
// location spans from a begin to an end position. These are the parser's
// locations and the places that error messages name.
#ifndef SPEECH_GRAMMAR_INTERNAL_ABNF_ABNF_LOCATION_H_
#define SPEECH_GRAMMAR_INTERNAL_ABNF_ABNF_LOCATION_H_

#include <ostream>
#include <string>

namespace speech {

struct AbnfPosition {
  // The file name, not owned (the compile state keeps every name alive for
  // the whole compilation); null for none.
  const std::string* filename = nullptr;
  int line = 1;    // starts at 1
  int column = 0;  // starts at 0, never below it

  // Moves to column 0 of a line `count` lines further on.
  void lines(int count = 1) {
    line += count;
    column = 0;
  }
  // Moves the column by `count` (negative moves back, not below 0).
  void columns(int count = 1) { column = column + count < 0 ? 0 : column + count; }
};

struct AbnfLocation {
  AbnfPosition begin;
  AbnfPosition end;
};

// "file:line.column", or "line.column" without a file name.
std::string ToString(const AbnfPosition& position);

// The begin position, then the end moved back by one column ("last"):
// "-" and the whole of last when the file names differ, else "-line.column"
// when the lines differ, else "-column" when the columns differ.
std::string ToString(const AbnfLocation& location);

inline std::ostream& operator<<(std::ostream& out, const AbnfPosition& position) {
  return out << ToString(position);
}
inline std::ostream& operator<<(std::ostream& out, const AbnfLocation& location) {
  return out << ToString(location);
}

}  // namespace speech

#endif  // SPEECH_GRAMMAR_INTERNAL_ABNF_ABNF_LOCATION_H_
