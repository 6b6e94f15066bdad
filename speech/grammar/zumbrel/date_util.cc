/*
 * Does date arithmetic by letting mktime roll over an out-of-range field. The Add functions change
 * one field of a copy, normalise it and rebuild the result through MakeDate from day, month and
 * year alone, so the input's time of day is not passed on. They finish reading date before *out is
 * written, so both may be the same object.
 */
#include "speech/grammar/zumbrel/date_util.h"

#include <climits>

namespace speech {
namespace zumbrel {
namespace {

constexpr int kDaysPerMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

bool FitsInt(int64_t value) { return value >= INT_MIN && value <= INT_MAX; }

}  // namespace

bool IsLeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

time_t MakeDate(struct tm* date, int mday, int mon, int year) {
  *date = {};
  date->tm_mday = mday;
  date->tm_mon = mon;
  date->tm_year = year;
  date->tm_isdst = 0;
  return mktime(date);
}

bool AddDays(const struct tm& date, int64_t days, struct tm* out) {
  const int64_t mday = date.tm_mday + days;
  if (!FitsInt(mday)) return false;
  struct tm copy = date;
  copy.tm_mday = static_cast<int>(mday);
  mktime(&copy);
  MakeDate(out, copy.tm_mday, copy.tm_mon, copy.tm_year);
  return true;
}

bool AddMonths(const struct tm& date, int64_t months, struct tm* out) {
  const int64_t mon = date.tm_mon + months;
  if (!FitsInt(mon)) return false;
  struct tm copy = date;
  copy.tm_mon = static_cast<int>(mon);
  mktime(&copy);
  if (copy.tm_mday == date.tm_mday) {
    MakeDate(out, copy.tm_mday, copy.tm_mon, copy.tm_year);
    return true;
  }
  // The day ran over into the month after the target: take the target's
  // last day.
  const int target = static_cast<int>((months % 12 + date.tm_mon + 12) % 12);
  // For 31 January plus one month, mktime turns 31 February into early March and target is (1 + 0
  // + 12) % 12 = 1, giving 28 or 29 February. The year in copy is still the target's: December has
  // 31 days, so a normalised day cannot run over into January.
  const int day = target == 1 && IsLeapYear(copy.tm_year + 1900) ? 29 : kDaysPerMonth[target];
  MakeDate(out, day, target, copy.tm_year);
  return true;
}

bool AddYears(const struct tm& date, int64_t years, struct tm* out) {
  const int64_t year = date.tm_year + years;
  // The printed full year must be an int as well.
  if (!FitsInt(year) || !FitsInt(year + 1900)) return false;
  struct tm copy = date;
  copy.tm_year = static_cast<int>(year);
  mktime(&copy);
  if (copy.tm_mon != date.tm_mon) {
    // 29 February 2024 plus one year rolls over to 1 March 2025. For a normalised date only that
    // case changes the month.
    copy.tm_mon = 1;
    copy.tm_mday = 28;
  }
  MakeDate(out, copy.tm_mday, copy.tm_mon, copy.tm_year);
  return true;
}

struct tm StartOfNextWeek(const struct tm& date) {
  struct tm out;
  AddDays(date, 7 - date.tm_wday, &out);
  return out;
}

std::string FormatDate(const struct tm& date) {
  char buffer[80];
  const size_t n = strftime(buffer, sizeof(buffer), "%m/%d/%Y", &date);
  return std::string(buffer, n);
}

}  // namespace zumbrel
}  // namespace speech
