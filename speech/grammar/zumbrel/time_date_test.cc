/*
 * Checks date arithmetic, the resolution of time and date tokens against a given moment, and the
 * validators that join a grammar to that resolution. Nearly all expectations are tables of tokens
 * and results around Wednesday 13 March 2024, 14:20. The local zone is process-wide state: it is
 * set to UTC during static initialization, and the one test that changes it has to put it back.
 * The validator tests replace the clock by overriding GetCurrentTime, so their results do not
 * depend on the day they run.
 */
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/grammar/zumbrel/date_util.h"
#include "speech/grammar/zumbrel/testing/validator_grammars.h"
#include "speech/grammar/zumbrel/time_validators.h"
#include "speech/portable/core/test_log_capture.h"

namespace speech {
namespace zumbrel {
namespace {

using ::testing::HasSubstr;

// Every local time below is UTC unless a test says otherwise; set before
// the first mktime.
const bool kUtc = [] {
  setenv("TZ", "UTC", 1);
  // localtime_r is not required to read TZ again by itself, so the change has to be announced.
  tzset();
  return true;
}();

struct tm Date(int year, int month, int day) {
  struct tm date;
  // Converts to the conventions of struct tm: 13 March 2024 is passed as day 13, month 2, year
  // 124.
  MakeDate(&date, day, month - 1, year - 1900);
  return date;
}

time_t At(int year, int month, int day, int hour, int minute, int second = 0) {
  // Zeroing also sets tm_isdst to 0, so the fields are read as standard time.
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return mktime(&t);
}

struct tm Local(time_t t) {
  struct tm local;
  localtime_r(&t, &local);
  return local;
}

// Selects the date function that Apply runs, so that one table can cover all four.
enum class Op { kDays, kMonths, kYears, kNextWeek };

// The result's date; a midnight check unless across a daylight-saving
// switch, where mktime may move the hour.
std::string Apply(Op op, const struct tm& date, int64_t n, bool midnight = true) {
  struct tm out = {};
  bool ok = true;
  switch (op) {
    case Op::kDays: ok = AddDays(date, n, &out); break;
    case Op::kMonths: ok = AddMonths(date, n, &out); break;
    case Op::kYears: ok = AddYears(date, n, &out); break;
    // Takes no count and cannot refuse, so n is ignored and ok stays true.
    case Op::kNextWeek: out = StartOfNextWeek(date); break;
  }
  if (!ok) return "refused";
  // None of the three fields is negative in a normalized time, so a sum of 0 means that each is 0.
  if (midnight) EXPECT_EQ(out.tm_hour + out.tm_min + out.tm_sec, 0);
  return FormatDate(out);
}

TEST(DateUtilTest, Arithmetic) {
  ASSERT_TRUE(kUtc);
  for (int year : {2000, 2024}) EXPECT_TRUE(IsLeapYear(year)) << year;
  // 1900 and 2100 are divisible by 100 but not by 400, unlike 2000, so they have no leap day.
  for (int year : {1900, 2100, 2023}) EXPECT_FALSE(IsLeapYear(year)) << year;

  struct Case {
    Op op;
    int year, month, day;
    int64_t n;
    const char* expected;
  };
  // A day missing from the target month is clamped to that month's last day: 31 January plus one
  // month gives 28 February in 2023 and 29 February in 2024. Weeks start on Sunday, and a date
  // that is itself a Sunday moves on by seven days, from 17 to 24 March.
  const Case cases[] = {
      {Op::kMonths, 2023, 1, 31, 1, "02/28/2023"},
      {Op::kMonths, 2024, 1, 31, 1, "02/29/2024"},
      {Op::kMonths, 2023, 12, 31, 2, "02/29/2024"},
      {Op::kMonths, 2023, 3, 31, -1, "02/28/2023"},
      {Op::kMonths, 2024, 1, 31, -2, "11/30/2023"},
      {Op::kMonths, 2023, 5, 15, 12, "05/15/2024"},
      {Op::kYears, 2024, 2, 29, 1, "02/28/2025"},
      {Op::kYears, 2024, 2, 29, 4, "02/29/2028"},
      {Op::kDays, 2023, 2, 28, 1, "03/01/2023"},
      {Op::kDays, 2024, 1, 1, -1, "12/31/2023"},
      {Op::kNextWeek, 2024, 3, 13, 0, "03/17/2024"},
      {Op::kNextWeek, 2024, 3, 17, 0, "03/24/2024"},
      {Op::kDays, 2025, 3, 7, 0, "03/07/2025"},
      // Fields that would leave the range of int are refused.
      {Op::kYears, 2024, 3, 13, 2147483647, "refused"},
      {Op::kMonths, 2024, 3, 13, 2147483647, "refused"},
      {Op::kDays, 2024, 3, 13, int64_t{1} << 40, "refused"},
      {Op::kDays, 2024, 3, 13, -(int64_t{1} << 40), "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.year << "-" << c.month << "-" << c.day << " " << c.n);
    EXPECT_EQ(Apply(c.op, Date(c.year, c.month, c.day), c.n), c.expected);
  }
}

TEST(DateUtilTest, DaylightSavingSwitchKeepsTheDate) {
  ASSERT_TRUE(kUtc);
  // The rule switches on the last Sundays of March and October. A midnight computed with the other
  // season's offset is an hour off and can fall on the previous day, which is what these cases
  // guard against.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  // Summer time starts on 31 March 2024 and ends on 27 October 2024.
  EXPECT_EQ(Apply(Op::kDays, Date(2024, 3, 30), 1, false), "03/31/2024");
  EXPECT_EQ(Apply(Op::kDays, Date(2024, 3, 30), 2, false), "04/01/2024");
  EXPECT_EQ(FormatDate(Date(2024, 4, 15)), "04/15/2024");
  EXPECT_EQ(Apply(Op::kMonths, Date(2024, 3, 15), 1, false), "04/15/2024");
  // Midnight on 31 March 2024 comes before that day's switch, while in 2025 the same date lies
  // after it.
  EXPECT_EQ(Apply(Op::kYears, Date(2024, 3, 31), 1, false), "03/31/2025");
  EXPECT_EQ(Apply(Op::kDays, Date(2024, 10, 26), 2, false), "10/28/2024");
  // Later tests in this process expect UTC, and kUtc does not set it a second time.
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST(TimeFormatTest, Tables) {
  ASSERT_TRUE(kUtc);
  const time_t afternoon = At(2024, 3, 13, 14, 20);
  // Half an hour before midnight, so that results can wrap past the end of the day.
  const time_t late = At(2024, 3, 13, 23, 30);
  struct Case {
    bool relative;
    time_t now;
    const char* tokens;
    const char* expected;
  };
  // An absolute hour moves to its next occurrence on a 12-hour clock. At 14:20, "h:03 m:30"
  // becomes 15:30 because 03:30 has passed; "h:02 m:10" stays at 02:10 because 14:10 has passed
  // too. A star fixes the hour as written. Negative minutes count back from the hour, so "h:09
  // m:-15" is 08:45 and then 20:45. The one-digit "h:5" contributes no hour. Relative tokens add
  // to the current time, whose seconds start at 0 here.
  const Case cases[] = {
      {false, afternoon, "h:03 m:30", "15:30:00"},
      {false, afternoon, "h:03* m:30", "03:30:00"},
      {false, afternoon, "h:02 m:30", "14:30:00"},
      {false, afternoon, "h:02 m:10", "02:10:00"},
      {false, afternoon, "h:14 m:20", "14:20:00"},
      {false, afternoon, "h:00 m:-15", "23:45:00"},
      {false, afternoon, "h:09 m:-15", "20:45:00"},
      {false, afternoon, "h:5 m:30", "00:30:00"},
      {false, afternoon, "h:09  s:05 ", "21:00:05"},
      {false, afternoon, "h:09 -", "21:00:00"},  // a short "-" token is ignored
      {false, late, "h:23", "11:00:00"},
      {false, late, "h:11 m:45", "23:45:00"},
      {true, afternoon, "h:+1 m:+30", "15:50:00"},
      {true, afternoon, "s:+30 x:+1", "14:20:30"},
      {true, late, "m:+45", "00:15:00"},
      {true, afternoon, "", "14:20:00"},
      // Counts are multiplied in 64 bits: 2147483647 hours is 7 hours mod 24.
      {true, afternoon, "h:+2147483647", "21:20:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tokens);
    EXPECT_EQ(c.relative ? FormatRelativeTime(c.tokens, c.now) : FormatAbsoluteTime(c.tokens, c.now),
              c.expected);
  }
}

TEST(TimeFormatTest, UnreadableNumbersAreLoggedAndIgnored) {
  ASSERT_TRUE(kUtc);
  const time_t now = At(2024, 3, 13, 14, 20);
  TestLogCapture log;
  // 3000000000 does not fit in 32 bits, so the hour token is dropped while the five minutes still
  // count.
  EXPECT_EQ(FormatRelativeTime("h:+3000000000 m:+5", now), "14:25:00");
  EXPECT_THAT(log.Text(), HasSubstr("Check failed: safe_strto32(str, num)  Could not parse time "
                                    "token: h:+3000000000"));
  // Drops the first message so that the next check sees only what the second call logs.
  log.Clear();
  EXPECT_EQ(FormatAbsoluteTime("h:03* m:-x", now), "03:00:00");
  EXPECT_THAT(log.Text(), HasSubstr("Could not parse time token: m:-x"));
}

TEST(DateResolutionTest, Tables) {
  ASSERT_TRUE(kUtc);
  const time_t wednesday = At(2024, 3, 13, 14, 20);
  // "m:2" keeps the current day of the month, and February has no 31st; the expected result is 1
  // March.
  const time_t end_of_march = At(2024, 3, 31, 14, 20);
  struct Case {
    time_t now;
    const char* tokens;
    const char* expected;
  };
  // Without a year the date is moved forward: "m:3 d:10" has passed and goes to 2025, "d:10" goes
  // to April. An explicit year stays in the past. Weekdays count from Sunday as 1, so "twd:4" is
  // today, "twd:3" is the coming Tuesday and "nwd:2" is the Monday after the next Sunday. Relative
  // tokens win over absolute ones: "y:+1 d:5" keeps day 13. 2024 + 2147483000 is 2147485024, above
  // the 32-bit maximum of 2147483647.
  const Case dates[] = {
      {wednesday, "m:3 d:20", "03/20/2024"},
      {wednesday, "m:3 d:10", "03/10/2025"},
      {wednesday, "d:10", "04/10/2024"},
      {wednesday, "d:20", "03/20/2024"},
      {wednesday, "m:2", "02/13/2025"},
      {end_of_march, "m:2", "03/01/2025"},
      {wednesday, "y:2023 m:5 d:1", "05/01/2023"},
      {wednesday, "tm:1", "01/13/2025"},
      {wednesday, "tm:4", "04/13/2024"},
      {wednesday, "nm:3", "03/13/2025"},
      {wednesday, "d:+1", "03/14/2024"},
      {wednesday, "m:+1", "04/13/2024"},
      {wednesday, "y:+1 d:5", "03/13/2025"},
      {wednesday, "y:+1 m:+2", "05/13/2025"},
      {wednesday, "twd:4", "03/13/2024"},
      {wednesday, "twd:5", "03/14/2024"},
      {wednesday, "twd:3", "03/19/2024"},
      {wednesday, "nwd:2", "03/18/2024"},
      {wednesday, "x:1", ""},
      {wednesday, "d:+99999999999", ""},
      // Beyond the range of int: unsupported, not an overflow.
      {wednesday, "y:+2147483000", ""},
  };
  for (const Case& c : dates) {
    SCOPED_TRACE(c.tokens);
    // Made anew for each case, so a message from an earlier one cannot satisfy the check.
    TestLogCapture log;
    EXPECT_EQ(ResolveDate(c.tokens, Local(c.now)), c.expected);
    if (*c.expected == '\0') {
      // The first two characters are the tag and its colon, as in "x:", which is enough to tell
      // which token was refused.
      EXPECT_THAT(log.Text(), HasSubstr(std::string("Unsupported date format tag: ") +
                                        std::string(c.tokens).substr(0, 2)));
    }
  }

  struct DateTimeCase {
    const char* tokens;
    const char* expected;
    const char* log;
  };
  // The result's form depends on what was given: date and time joined by colons, a time alone, or
  // a date alone with slashes. Months are "mo" and minutes "mi", so the two cannot be confused.
  // "h:03 mi:30" with the AM marker stays at 03:30 although that has passed; with PM it becomes
  // 15:30. Given both markers, 03:10 moves to 15:10 by the ordinary next-occurrence rule. A
  // repeated "mi" keeps its first value.
  const DateTimeCase date_times[] = {
      {"d:+1 h:05 mi:00 __UNAMBIGUOUS_PM__", "2024:03:14:17:00:00", ""},
      {"h:09 mi:30", "21:30:00", ""},
      {"mo:4 d:2", "2024/04/02", ""},
      {"h:+1", "15:20:00", ""},
      {"mi:+10", "14:30:00", ""},
      {"h:05 h:+1", "", "User input mixing relaltive and absolute time syntax."},
      {"__UNAMBIGUOUS_AM__", "", "String completely failed to parse."},
      {"h:03 mi:30 __UNAMBIGUOUS_AM__", "03:30:00", ""},
      {"h:03 mi:30 __UNAMBIGUOUS_PM__", "15:30:00", ""},
      // Both markers: the hour is neither moved nor starred.
      {"h:03 mi:10 __UNAMBIGUOUS_AM__ __UNAMBIGUOUS_PM__", "15:10:00", ""},
      // 12 PM is noon; 12 AM stays 12, starred.
      {"h:12 mi:00 __UNAMBIGUOUS_PM__", "12:00:00", ""},
      {"h:12 mi:15 __UNAMBIGUOUS_AM__", "12:15:00", ""},
      {"h:05* __UNAMBIGUOUS_PM__", "", "Substring after : not an integer in token: h:05*"},
      {"mo:4 mo:5", "", "DateGrammarValidator didn't return something in ##/##/#### format."},
      {"h:05* mi:10 mi:20", "05:10:00", ""},
      {"h:05 bogus", "", "Unsupported date time token format"},
      {"y:+2147483000 h:05*", "", "Unsupported date format tag: y:+2147483000"},
  };
  for (const DateTimeCase& c : date_times) {
    SCOPED_TRACE(c.tokens);
    TestLogCapture log;
    EXPECT_EQ(ResolveDateTime(c.tokens, wednesday), c.expected);
    // An empty expected message matches any log, so successful cases do not claim that nothing was
    // logged.
    EXPECT_THAT(log.Text(), HasSubstr(c.log));
  }
}

// The validators with their clocks fixed at Wednesday 13 March 2024, 14:20.
template <typename Base>
class Fixed : public Base {
 public:
  using Base::Base;
  void GetCurrentTime(time_t* now) override { *now = At(2024, 3, 13, 14, 20); }
};

// Separate from Fixed because this validator's clock hook fills a struct tm instead of a time_t.
class FixedDate : public DateGrammarValidator {
 public:
  using DateGrammarValidator::DateGrammarValidator;
  void GetCurrentTime(struct tm* now) override { *now = Local(At(2024, 3, 13, 14, 20)); }
};

template <typename V>
std::unique_ptr<V> Loaded(const std::string& name, const testing::PhraseTable& phrases) {
  // One name serves as the validator's name and as the grammar's rule, so the rule looked up is
  // the one PhraseGrammarFar wrote.
  auto validator = std::make_unique<V>(name, "", testing::PhraseGrammarFar(name, phrases), name);
  // Not an ASSERT, which needs a function returning void.
  EXPECT_TRUE(validator->Init().ok());
  return validator;
}

TEST(TimeDateValidatorTest, CanonicalizeThroughTheGrammar) {
  ASSERT_TRUE(kUtc);
  auto abs = Loaded<Fixed<AbsTimeGrammarValidator>>("TIME", {{"three thirty", "h:03 m:30"}});
  auto rel = Loaded<Fixed<RelTimeGrammarValidator>>("REL_TIME", {{"in an hour", "h:+1"}});
  // Weekday 6 is Friday. "someday" parses but yields a tag that the resolver does not support,
  // which is a different failure from a phrase absent from the grammar.
  auto date = Loaded<FixedDate>("DATE", {{"friday", "twd:6"}, {"someday", "x:1"}});
  auto date_time = Loaded<Fixed<DateTimeGrammarValidator>>(
      "DATE_TIME", {{"tomorrow at five pm", "d:+1 h:05 mi:00 __UNAMBIGUOUS_PM__"},
                    {"someday", "x:1"}});
  struct Case {
    ArgumentValidator* validator;
    const char* value;
    bool ok;
    const char* out;
  };
  // "noon" and "never" are in no grammar and fail before any token is resolved. Friday after
  // Wednesday the 13th is the 15th.
  const Case cases[] = {
      {abs.get(), "three thirty", true, "15:30:00"},
      {abs.get(), "noon", false, ""},
      {rel.get(), "in an hour", true, "15:20:00"},
      {date.get(), "friday", true, "03/15/2024"},
      // The date validator accepts an empty form; the date-time one does not.
      {date.get(), "someday", true, ""},
      {date_time.get(), "tomorrow at five pm", true, "2024:03:14:17:00:00"},
      {date_time.get(), "someday", false, ""},
      {date_time.get(), "never", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Fresh for each case, so the empty result expected on refusal is not left over from a
    // previous one.
    std::string out;
    EXPECT_EQ(c.validator->Canonicalize(c.value, &out), c.ok);
    EXPECT_EQ(out, c.out);
  }
  // Scoring depends on the match with the grammar: a phrase it accepts scores close to 1, another
  // exactly 0.
  EXPECT_GT(abs->Score("three thirty"), 0.99f);
  EXPECT_EQ(abs->Score("noon"), 0.0f);
}

}  // namespace
}  // namespace zumbrel
}  // namespace speech
