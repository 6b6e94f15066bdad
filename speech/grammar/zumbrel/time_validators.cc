/*
 * Turns the small tokens written by the time and date grammars into clock times and calendar
 * dates, measured against the current local time. Each validator's Canonicalize transduces the
 * value into tokens, reads the clock through its virtual GetCurrentTime, and hands both to a free
 * function that keeps no state between calls. ResolveDateTime builds on the other three functions:
 * it sorts mixed tokens into date, absolute and relative parts, renames what those functions would
 * not recognise, and joins the results.
 */
#include "speech/grammar/zumbrel/time_validators.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "base/logging.h"
#include "re2/re2.h"
#include "speech/grammar/zumbrel/date_util.h"

namespace speech {
namespace zumbrel {
namespace {

// Both spellings are kMarkerLength characters long, so a shorter token string cannot contain
// either marker.
constexpr char kAmMarker[] = "__UNAMBIGUOUS_AM__";
constexpr char kPmMarker[] = "__UNAMBIGUOUS_PM__";
constexpr size_t kMarkerLength = 18;

// Empty pieces are dropped, so the leading space that ResolveDateTime puts before each part adds
// nothing, and an empty text gives an empty vector.
std::vector<std::string> Split(const std::string& text, char separator) {
  return absl::StrSplit(text, separator, absl::SkipEmpty());
}

// Replaces the first occurrence of from, if any.
void ReplaceFirst(std::string* text, const std::string& from, const std::string& to) {
  const size_t pos = text->find(from);
  if (pos != std::string::npos) text->replace(pos, from.size(), to);
}

// Parses a time token's number; logs and returns false when it does not fit
// 32 bits.
bool ParseTimeNumber(const std::string& number, const std::string& token, int32_t* value) {
  if (absl::SimpleAtoi(number, value)) return true;
  LOG(ERROR) << "Check failed: safe_strto32(str, num)  Could not parse time token: " << token;
  return false;
}

// Absolute forms need two digits ("h:05", not "h:5"). Relative counts may have any length and are
// captured as text, so that ParseTimeNumber can report one that is too large.
struct TimePatterns {
  RE2 abs_hour{"h:([0-1][0-9]|2[0-3])[\\*]?"};
  RE2 abs_minute{"m:\\-?([0-5][0-9]|60)"};
  RE2 abs_second{"s:([0-5][0-9]|60)"};
  RE2 rel_hour{"h:\\+([0-9]+)"};
  RE2 rel_minute{"m:\\+([0-9]+)"};
  RE2 rel_second{"s:\\+([0-9]+)"};
};

// Here "m:" is a month, not a minute. Numbers go straight into an int, and RE2 fails the match
// when they do not fit, so an oversized "d:+n" ends as an unsupported token.
struct DatePatterns {
  RE2 year{"y:([0-9]{1,4})"};
  RE2 add_years{"y:\\+([0-9]+)"};
  RE2 month{"m:(0?[0-9]|1[0-2])"};
  RE2 add_months{"m:\\+([0-9]+)"};
  RE2 this_month{"tm:(0?[0-9]|1[0-2])"};
  RE2 next_month{"nm:(0?[0-9]|1[0-2])"};
  RE2 day{"d:([0-2]?[0-9]|3[0-1])"};
  RE2 add_days{"d:\\+([0-9]+)"};
  RE2 this_weekday{"twd:([1-7])"};
  RE2 next_weekday{"nwd:([1-7])"};
};

// Used with PartialMatch only to sort tokens. The character after the colon decides between the
// two kinds of time: "mi:-15" is absolute, "mi:+15" relative.
struct DateTimePatterns {
  RE2 abs_time{"(h|s|mi):[^\\+]"};
  RE2 rel_time{"(h|s|mi):\\+"};
  RE2 date{"(y|d|twd|nwd|mo|nmo|tmo):"};
  RE2 abs_hour{"h:[^\\+]"};
};

// Compiled at start-up, before any thread of the tagger runs.
const TimePatterns& kTime = *new TimePatterns;
const DatePatterns& kDate = *new DatePatterns;
const DateTimePatterns& kDateTime = *new DateTimePatterns;

// (h, m, s) earlier than the local time of day of now.
bool Earlier(int64_t hour, int64_t minute, int64_t second, const struct tm& now) {
  if (hour != now.tm_hour) return hour < now.tm_hour;
  if (minute != now.tm_min) return minute < now.tm_min;
  return second < now.tm_sec;
}

// Months count from 0 and years from 1900, as in struct tm: month 1 of year 124 is February 2024
// and gives 29.
int DaysInMonth(int month, int year) {
  switch (month) {
    case 0: case 2: case 4: case 6: case 7: case 9: case 11:
      return 31;
    case 3: case 5: case 8: case 10:
      return 30;
    default:
      return IsLeapYear(year + 1900) ? 29 : 28;
  }
}

}  // namespace

// Fields without a token stay 0 and unknown tokens are skipped, so the result is never empty. A
// "*" anywhere in the tokens makes the whole time unambiguous and keeps now out of the result.
std::string FormatAbsoluteTime(const std::string& tokens, time_t now) {
  const bool unambiguous = tokens.find('*') != std::string::npos;
  int64_t hour = 0, minute = 0, second = 0;
  bool minutes_to = false;
  for (const std::string& token : Split(tokens, ' ')) {
    if (token.find('-') != std::string::npos) {
      // "m:-15": minutes before the hour; a token too short for a number
      // has no reading.
      if (token.size() < 3) continue;
      int32_t n = 0;
      if (!ParseTimeNumber(token.substr(3), token, &n)) continue;
      minute = 60 - int64_t{n};
      minutes_to = true;
      continue;
    }
    int value = 0;
    if (RE2::FullMatch(token, kTime.abs_hour, &value)) {
      hour = value;
    } else if (RE2::FullMatch(token, kTime.abs_minute, &value)) {
      minute = value;
    } else if (RE2::FullMatch(token, kTime.abs_second, &value)) {
      second = value;
    }
  }
  // Waits until the loop is over because the hour token may come after the minutes: "h:03 m:-15"
  // gives 02:45, and hour 0 wraps to 23.
  if (minutes_to) hour = hour == 0 ? 23 : hour - 1;
  if (!unambiguous) {
    struct tm local;
    localtime_r(&now, &local);
    // The first test moves a passed hour on by 12, and the second takes that back if the later
    // reading has passed too. "h:03" becomes 15 at 14:00, but at 15:30 it goes to 15 and back to
    // 3, the next morning. "h:21" at 22:00 becomes 33, which the modulo below prints as 09.
    if (Earlier(hour, minute, second, local)) hour += 12;
    if (Earlier(hour, minute, second, local)) hour -= 12;
  }
  return absl::StrFormat("%02d:%02d:%02d", hour % 24, minute, second);
}

// All offsets are added before the time is broken down, so they carry across units and wrap at
// midnight: 23:50:00 plus "m:+20" gives 00:10:00. Tokens of other forms are skipped.
std::string FormatRelativeTime(const std::string& tokens, time_t now) {
  time_t t = now;
  for (const std::string& token : Split(tokens, ' ')) {
    std::string digits;
    time_t unit = 0;
    if (RE2::FullMatch(token, kTime.rel_hour, &digits)) {
      unit = 3600;
    } else if (RE2::FullMatch(token, kTime.rel_minute, &digits)) {
      unit = 60;
    } else if (RE2::FullMatch(token, kTime.rel_second, &digits)) {
      unit = 1;
    } else {
      continue;
    }
    int32_t n = 0;
    if (!ParseTimeNumber(digits, token, &n)) continue;
    // 64-bit time_t: a 32-bit count of hours cannot overflow it.
    t += unit * static_cast<time_t>(n);
  }
  struct tm local;
  localtime_r(&t, &local);
  return absl::StrFormat("%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
}

// Runs two tracks. Relative tokens move date, starting from today; absolute ones only fill year,
// month and day, whose gaps are closed from today after the loop. Once a relative token has been
// seen, the absolute fields no longer affect the result.
std::string ResolveDate(const std::string& tokens, const struct tm& now) {
  struct tm today;
  MakeDate(&today, now.tm_mday, now.tm_mon, now.tm_year);
  struct tm date = today;
  int year = -1, month = -1, day = 0;
  bool year_set = false, month_set = false, day_set = false, relative = false;
  for (const std::string& token : Split(tokens, ' ')) {
    int n = 0;
    bool ok = true;
    if (RE2::FullMatch(token, kDate.year, &n)) {
      year = n - 1900;
      year_set = true;
    } else if (RE2::FullMatch(token, kDate.add_years, &n)) {
      ok = AddYears(date, n, &date);
      relative = true;
    } else if (RE2::FullMatch(token, kDate.month, &n)) {
      month = n - 1;
      month_set = true;
    } else if (RE2::FullMatch(token, kDate.add_months, &n)) {
      ok = AddMonths(date, n, &date);
      relative = true;
    } else if (RE2::FullMatch(token, kDate.this_month, &n)) {
      month = n - 1;
      if (month < today.tm_mon) year = today.tm_year + 1;
    } else if (RE2::FullMatch(token, kDate.next_month, &n)) {
      year = today.tm_year + 1;
      month = n - 1;
    } else if (RE2::FullMatch(token, kDate.day, &n)) {
      day = n;
      day_set = true;
    } else if (RE2::FullMatch(token, kDate.add_days, &n)) {
      ok = AddDays(date, n, &date);
      relative = true;
    } else if (RE2::FullMatch(token, kDate.this_weekday, &n)) {
      // Weekdays run from 1 for Sunday to 7 for Saturday, while tm_wday starts at 0. On a Tuesday
      // "twd:5" gives (5 - 2 + 6) % 7 = 2 days, so Thursday; today's own weekday gives 0.
      ok = AddDays(today, (n - today.tm_wday + 6) % 7, &date);
      relative = true;
    } else if (RE2::FullMatch(token, kDate.next_weekday, &n)) {
      ok = AddDays(StartOfNextWeek(today), n - 1, &date);
      relative = true;
    } else {
      // One unknown token rejects the whole date, whereas the time functions above skip it.
      ok = false;
    }
    if (!ok) {
      LOG(ERROR) << "Unsupported date format tag: " << token;
      return "";
    }
  }
  if (relative) return FormatDate(date);
  if (day == 0) day = today.tm_mday;
  if (month == -1) month = today.tm_mon;
  if (year == -1) year = today.tm_year;
  // Today's day is cut to the length of the month: "m:2" on 31 January 2023 gives 28 February.
  if (!day_set) day = std::min(today.tm_mday, DaysInMonth(month, year));
  // A day already past this month means next month; a date already past
  // this year means next year.
  if (!month_set && year == today.tm_year && month == today.tm_mon && day < today.tm_mday) {
    // December wraps to January, and the next test then moves the year, so the two must stay in
    // this order: "d:5" on 20 December becomes 5 January, then 5 January of the following year.
    month = (month + 1) % 12;
  }
  if (!year_set && year == today.tm_year &&
      (month < today.tm_mon || (month == today.tm_mon && day < today.tm_mday))) {
    year = year + 1;
  }
  struct tm result;
  MakeDate(&result, day, month, year);
  return FormatDate(result);
}

std::string ResolveDateTime(const std::string& tokens, time_t now) {
  const bool long_enough = tokens.size() >= kMarkerLength;
  const bool am = long_enough && absl::StrContains(tokens, kAmMarker);
  const bool pm = long_enough && absl::StrContains(tokens, kPmMarker);
  std::string date_part, abs_part, rel_part;
  for (const std::string& t : Split(tokens, ' ')) {
    if (RE2::PartialMatch(t, kDateTime.abs_time)) {
      std::string u = t;
      const bool hour = RE2::PartialMatch(t, kDateTime.abs_hour);
      if (hour && am != pm) {
        if (pm) {
          const std::vector<std::string> pieces = Split(t, ':');
          if (pieces.size() < 2) {
            LOG(ERROR) << "No : in token: " << t
                       << ". Likely error in both RE2 expression and GRM.";
            return "";
          }
          int32_t h = 0;
          if (!absl::SimpleAtoi(pieces[1], &h)) {
            LOG(ERROR) << "Substring after : not an integer in token: " << t;
            return "";
          }
          // 12 PM is noon: only the hours before noon move.
          if (h < 12) u = "h:" + std::to_string(h + 12);
        }
        // The star keeps FormatAbsoluteTime from shifting the hour again: with the PM marker,
        // "h:03" arrives there as "h:15*".
        if (t.find('*') == std::string::npos) u += "*";
      }
      abs_part += " " + u;
    } else if (RE2::PartialMatch(t, kDateTime.rel_time)) {
      rel_part += " " + t;
    } else if (RE2::PartialMatch(t, kDateTime.date)) {
      date_part += " " + t;
    } else if (t == kAmMarker || t == kPmMarker) {
      continue;
    } else {
      LOG(ERROR) << "Unsupported date time token format";
      return "";
    }
  }
  struct tm now_tm;
  localtime_r(&now, &now_tm);
  if (!date_part.empty()) {
    // This also turns "nmo:" into "nm:" and "tmo:" into "tm:". ResolveDate would reject the longer
    // names.
    ReplaceFirst(&date_part, "mo", "m");
    const std::vector<std::string> d = Split(ResolveDate(date_part, now_tm), '/');
    if (d.size() != 3) {
      LOG(ERROR) << "DateGrammarValidator didn't return something in ##/##/####"
                 << " format. Something has gone horribly, horribly wrong.";
      return "";
    }
    date_part = d[2] + "/" + d[0] + "/" + d[1];
  }
  std::string time;
  if (!abs_part.empty() && !rel_part.empty()) {
    LOG(ERROR) << "User input mixing relaltive and absolute time syntax.";
    return "";
  }
  if (!abs_part.empty()) {
    // FormatAbsoluteTime skips names it does not know, so without this the minutes would be
    // silently lost.
    ReplaceFirst(&abs_part, "mi", "m");
    time = FormatAbsoluteTime(abs_part, now);
  } else if (!rel_part.empty()) {
    ReplaceFirst(&rel_part, "mi", "m");
    time = FormatRelativeTime(rel_part, now);
  }
  if (date_part.empty() && time.empty()) {
    LOG(ERROR) << "String completely failed to parse.";
    return "";
  }
  if (date_part.empty()) return time;
  if (time.empty()) return date_part;
  // A date joined to a time uses colons throughout: "2024/03/09" and "15:00:00" give
  // "2024:03:09:15:00:00".
  std::replace(date_part.begin(), date_part.end(), '/', ':');
  return date_part + ":" + time;
}

// The clock is read on each call through a virtual method, so a subclass can supply a fixed time.
bool AbsTimeGrammarValidator::Canonicalize(const std::string& value, std::string* out) {
  std::string tokens;
  if (!Transduce(value, &tokens)) return false;
  time_t now = 0;
  GetCurrentTime(&now);
  *out = FormatAbsoluteTime(tokens, now);
  return true;
}

void AbsTimeGrammarValidator::GetCurrentTime(time_t* now) { *now = time(nullptr); }

bool RelTimeGrammarValidator::Canonicalize(const std::string& value, std::string* out) {
  std::string tokens;
  if (!Transduce(value, &tokens)) return false;
  time_t now = 0;
  GetCurrentTime(&now);
  *out = FormatRelativeTime(tokens, now);
  return true;
}

void RelTimeGrammarValidator::GetCurrentTime(time_t* now) { *now = time(nullptr); }

bool DateGrammarValidator::Canonicalize(const std::string& value, std::string* out) {
  std::string tokens;
  if (!Transduce(value, &tokens)) return false;
  struct tm now;
  GetCurrentTime(&now);
  *out = ResolveDate(tokens, now);
  return true;
}

void DateGrammarValidator::GetCurrentTime(struct tm* now) {
  const time_t t = time(nullptr);
  localtime_r(&t, now);
}

bool DateTimeGrammarValidator::Canonicalize(const std::string& value, std::string* out) {
  std::string tokens;
  if (!Transduce(value, &tokens)) return false;
  time_t now = 0;
  GetCurrentTime(&now);
  *out = ResolveDateTime(tokens, now);
  // An empty string is how ResolveDateTime signals failure, so out has already been overwritten
  // when this returns false.
  return !out->empty();
}

void DateTimeGrammarValidator::GetCurrentTime(time_t* now) { *now = time(nullptr); }

}  // namespace zumbrel
}  // namespace speech
