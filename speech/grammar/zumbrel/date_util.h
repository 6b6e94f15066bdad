// Calendar arithmetic on broken-down local dates (struct tm). Every date
// made here has its time of day at zero and is normalised by mktime in the
// local time zone, which also fills tm_wday and tm_yday.
#ifndef SPEECH_GRAMMAR_ZUMBREL_DATE_UTIL_H_
#define SPEECH_GRAMMAR_ZUMBREL_DATE_UTIL_H_

#include <cstdint>
#include <ctime>
#include <string>

namespace speech {
namespace zumbrel {

// Gregorian leap year of a full year (2024).
bool IsLeapYear(int year);

// Zeroes *date, sets day of month, month (0..11) and years since 1900 and
// normalises; out-of-range days and months roll over. Returns mktime's
// calendar time.
time_t MakeDate(struct tm* date, int mday, int mon, int year);

// The date days later (earlier when negative). The counts are added in 64
// bits: false, and *out untouched, when a field (or the full year) would
// leave the range of int.
bool AddDays(const struct tm& date, int64_t days, struct tm* out);
// The same day of month months later, clamped to the target month's length.
bool AddMonths(const struct tm& date, int64_t months, struct tm* out);
// The same day years later; 29 February becomes 28 February in a common year.
bool AddYears(const struct tm& date, int64_t years, struct tm* out);

// The following Sunday; a Sunday gives the Sunday a week later. tm_wday
// must be valid (a normalised date).
struct tm StartOfNextWeek(const struct tm& date);

// "%m/%d/%Y".
std::string FormatDate(const struct tm& date);

}  // namespace zumbrel
}  // namespace speech

#endif  // SPEECH_GRAMMAR_ZUMBREL_DATE_UTIL_H_
