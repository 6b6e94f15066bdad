// Validators of times and dates: their grammars write small tokens ("h:05",
// "m:+10", "d:+1", "twd:5"), which are resolved here against the clock.
//
// Canonical forms: "HH:MM:SS" for TIME and REL_TIME, "MM/DD/YYYY" for DATE;
// DATE_TIME writes "YYYY/MM/DD" for a date, "HH:MM:SS" for a time and
// "YYYY:MM:DD:HH:MM:SS" for both. Times and dates are local.
#ifndef SPEECH_GRAMMAR_ZUMBREL_TIME_VALIDATORS_H_
#define SPEECH_GRAMMAR_ZUMBREL_TIME_VALIDATORS_H_

#include <ctime>
#include <string>

#include "speech/grammar/zumbrel/grammar_validators.h"

namespace speech {
namespace zumbrel {

// Hour, minute and second tokens; an ambiguous hour (without "*") is put at
// its next occurrence after now in a 12-hour reading.
std::string FormatAbsoluteTime(const std::string& tokens, time_t now);
// Now plus the "h:+n", "m:+n" and "s:+n" tokens.
std::string FormatRelativeTime(const std::string& tokens, time_t now);
// The date of the year, month, day and relative tokens, seen from now; the
// empty string for an unsupported token.
std::string ResolveDate(const std::string& tokens, const struct tm& now);
// The date and time tokens of a date-time grammar; empty on failure.
std::string ResolveDateTime(const std::string& tokens, time_t now);

class AbsTimeGrammarValidator : public GrammarBasedValidator {
 public:
  using GrammarBasedValidator::GrammarBasedValidator;
  bool Canonicalize(const std::string& value, std::string* out) override;
  virtual void GetCurrentTime(time_t* now);
};

class RelTimeGrammarValidator : public GrammarBasedValidator {
 public:
  using GrammarBasedValidator::GrammarBasedValidator;
  bool Canonicalize(const std::string& value, std::string* out) override;
  virtual void GetCurrentTime(time_t* now);
};

// Succeeds also when the tokens resolve to no date (an empty form).
class DateGrammarValidator : public GrammarBasedValidator {
 public:
  using GrammarBasedValidator::GrammarBasedValidator;
  bool Canonicalize(const std::string& value, std::string* out) override;
  // The local broken-down current time.
  virtual void GetCurrentTime(struct tm* now);
};

// Fails when the tokens resolve to nothing.
class DateTimeGrammarValidator : public GrammarBasedValidator {
 public:
  using GrammarBasedValidator::GrammarBasedValidator;
  bool Canonicalize(const std::string& value, std::string* out) override;
  virtual void GetCurrentTime(time_t* now);
};

}  // namespace zumbrel
}  // namespace speech

#endif  // SPEECH_GRAMMAR_ZUMBREL_TIME_VALIDATORS_H_
