/*
 * Turns a time argument into a date, time or date-time string and scores how well it was
 * recognised. Canonicalize and Score both start with the virtual Annotate, which fills a list of
 * pieces and accepts it only when ValidateSpans finds the text covered. Canonicalize then folds
 * the pieces, in order, into one struct tm seeded from Now, and rolls some past results forward.
 * TrovelinValidator supplies Annotate through the native client, which Init must load first; until
 * then nothing is recognised.
 */
#include "speech/grammar/zumbrel/api/validators/trovelin_validator.h"

#include <climits>
#include <cmath>

#include "absl/strings/str_format.h"
#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/grammar/zumbrel/grammar_compose.h"

namespace speech {
namespace zumbrel {
namespace {

constexpr int32_t kDateTimesPayload = 1;

// Roll-forward limits, in seconds past: half a day, a day, 31 days and 366
// days, each less one second.
constexpr int64_t kHalfDay = 43199;
constexpr int64_t kDay = 86399;
constexpr int64_t kMonth = 2678399;
constexpr int64_t kYear = 31622399;

bool FitsInt(int64_t value) { return value >= INT_MIN && value <= INT_MAX; }

// field = value, when value fits an int.
bool Set(int* field, int64_t value) {
  if (!FitsInt(value)) return false;
  *field = static_cast<int>(value);
  return true;
}

// The field is widened before the sum: 13 + 2147483648 is rejected as 2147483661 and the field
// keeps its old value.
bool Add(int* field, int64_t delta) { return Set(field, int64_t{*field} + delta); }

}  // namespace

time_t TrovelinBase::Now(time_t* out) { return *out = time(nullptr); }

// Ends are exclusive and one byte is skipped between pieces: in the 11 bytes of "hello world", 0:5
// and 6:11 pass. Pieces that stop short of the end fail without a log line.
bool TrovelinBase::ValidateSpans(const std::string& value,
                                 const annotations::DateTimes* date_times) {
  if (date_times == nullptr) {
    LOG(ERROR) << "date_time is nullptr.";
    return false;
  }
  if (date_times->instances_size() == 0 || date_times->instances(0).span_begin() != 0) {
    LOG(ERROR) << "No valid date info in annotation results.";
    return false;
  }
  for (int i = 1; i < date_times->instances_size(); ++i) {
    // Widened so that an end of INT_MAX cannot wrap round to match a begin of INT_MIN.
    if (int64_t{date_times->instances(i).span_begin()} !=
        int64_t{date_times->instances(i - 1).span_end()} + 1) {
      LOG(ERROR) << "Consecutive annotated spans are not adjacent.";
      return false;
    }
  }
  const int64_t end = date_times->instances(date_times->instances_size() - 1).span_end();
  return end == static_cast<int64_t>(value.size());
}

float TrovelinBase::Score(const std::string& value) {
  annotations::DateTimes date_times;
  if (!Annotate(value, &date_times)) return 0.0f;
  // One word gives 0.982 - 0.1 = 0.882, two give 0.8997; the score stays below 0.9.
  const double n = CountWords(value);
  return static_cast<float>(1.0 / (1.0 + std::exp(-4.0 * n)) - static_cast<double>(0.1f));
}

bool TrovelinBase::Canonicalize(const std::string& value, std::string* out) {
  annotations::DateTimes date_times;
  if (!Annotate(value, &date_times)) return false;
  time_t now = 0;
  Now(&now);
  struct tm tm;
  localtime_r(&now, &tm);
  bool time_set = false, date_set = false;
  // One broken-down time carries over from piece to piece. All arithmetic
  // is done in 64 bits; a field that leaves the range of int fails.
  for (const annotations::DateInstance& instance : date_times.instances()) {
    bool ok = true;
    // Coarse fields must come first, since year, month, hour and minute reset the finer ones: a
    // month alone means its first day. Date fields leave the clock time in place.
    if (instance.has_year()) {
      ok = ok && Set(&tm.tm_year, int64_t{instance.year()} - 1900);
      tm.tm_mon = 0;
      tm.tm_mday = 1;
      date_set = true;
    }
    if (instance.has_month()) {
      ok = ok && Set(&tm.tm_mon, int64_t{instance.month()} - 1);
      tm.tm_mday = 1;
      date_set = true;
    }
    if (instance.has_day()) {
      tm.tm_mday = instance.day();
      date_set = true;
    }
    if (instance.has_hour()) {
      tm.tm_hour = instance.hour();
      tm.tm_min = 0;
      tm.tm_sec = 0;
      time_set = true;
    }
    if (instance.has_minute()) {
      tm.tm_min = instance.minute();
      tm.tm_sec = 0;
      time_set = true;
    }
    if (instance.has_second()) {
      tm.tm_sec = instance.second();
      time_set = true;
    }
    if (!ok) return false;
    // Normalises the fields and computes tm_wday, which the weekday steps below need.
    mktime(&tm);
    const int w0 = tm.tm_wday;
    if (instance.has_relative() && HandlesRelativeDates()) {
      const annotations::RelativeDate& relative = instance.relative();
      const int64_t s = relative.forward() ? 1 : -1;
      ok = Add(&tm.tm_sec, s * relative.second_offset()) &&
           Add(&tm.tm_min, s * relative.minute_offset()) &&
           Add(&tm.tm_hour, s * relative.hour_offset()) &&
           Add(&tm.tm_mday, s * relative.day_offset() + 7 * s * relative.week_offset()) &&
           Add(&tm.tm_mon, s * relative.month_offset()) &&
           Add(&tm.tm_year, s * relative.year_offset());
      if (!ok) return false;
      // Seconds count by value, the other offsets by presence, so an explicit zero second offset
      // does not add a time to a date.
      if (relative.second_offset() != 0 || relative.has_hour_offset() ||
          relative.has_minute_offset()) {
        time_set = true;
      }
      if (relative.has_year_offset() || relative.has_month_offset() ||
          relative.has_week_offset() || relative.has_day_offset()) {
        date_set = true;
      }
      // weekday counts from Sunday = 1, tm_wday from Sunday = 0. From Wednesday (w0 = 3) to Monday
      // (w = 2), the first rule gives 1 - 3 = -2, plus 7, so 5 days ahead; the same weekday gives
      // 0.
      const int64_t w = relative.weekday();
      for (int modifier : relative.modifiers()) {
        date_set = true;
        int64_t step = 0;
        if (modifier == 6 || modifier == 9) {
          step = w - 1 - w0;
          if (step < 0) step += 7;
        } else if (modifier == 3 || modifier == 4) {
          // The day in the next week, weeks starting on Sunday: from Wednesday, Monday is 2 - 3 +
          // 6 = 5 days ahead and Friday 9.
          step = w - w0 + 6;
        } else if (modifier == 1 || modifier == 2 || modifier == 5) {
          // Back to the latest such weekday, today included: Wednesday to Monday gives k = 2, a
          // step of -2.
          int64_t k = w0 - (w - 1);
          if (k < 0) k += 7;
          step = -k;
        } else {
          continue;
        }
        if (!Add(&tm.tm_mday, step)) return false;
        break;
      }
    }
    const time_t t = mktime(&tm);
    const double behind = difftime(t, now);
    if (behind < 0) {
      // Seconds past, truncated toward zero; kept in 64 bits.
      const double past = -behind;
      const int64_t p = past >= 9.2e18 ? INT64_MAX : static_cast<int64_t>(past);
      if (instance.has_hour()) {
        // Hour 5 at 10:00 is 18000 seconds past and becomes 17:00; at 18:00 it is 46800 past and
        // moves a day instead. Exactly 12 hours past also moves a day, since 12 more hours would
        // only reach now.
        if (p <= kHalfDay && !instance.has_enum_21()) {
          ok = Add(&tm.tm_hour, 12);
        } else if (p <= kDay && !instance.has_day() && !instance.has_relative()) {
          ok = Add(&tm.tm_mday, 1);
        }
      }
      // Only a larger unit that was not given may move: day 3 on the 10th goes to the next month,
      // but not when the piece names its month.
      if (instance.has_day() && p <= kMonth && !instance.has_month() && !instance.has_relative()) {
        ok = ok && Add(&tm.tm_mon, 1);
      }
      if (instance.has_month() && p <= kYear && !instance.has_year() &&
          !instance.has_relative()) {
        ok = ok && Add(&tm.tm_year, 1);
      }
      if (!ok) return false;
      mktime(&tm);
    }
  }
  const int64_t year = int64_t{tm.tm_year} + 1900;
  const int64_t month = int64_t{tm.tm_mon} + 1;
  // Also taken when neither flag is set, which prints the date without a time.
  if (!time_set) {
    *out = absl::StrFormat("%04d/%02d/%02d", year, month, tm.tm_mday);
  } else if (date_set) {
    *out = absl::StrFormat("%04d:%02d:%02d:%02d:%02d:%02d", year, month, tm.tm_mday, tm.tm_hour,
                           tm.tm_min, tm.tm_sec);
  } else {
    *out = absl::StrFormat("%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  return true;
}

TrovelinValidator::TrovelinValidator(std::string_view types, const std::string& library_path,
                                     int32_t option)
    : TrovelinBase(types), library_path_(library_path), option_(option) {}

TrovelinValidator::~TrovelinValidator() = default;

Status TrovelinValidator::Init() {
  std::unique_ptr<SorbeNativeApiClient> client = SorbeNativeApiClient::Create(library_path_);
  // After a failed load client_ is null, so the earlier client is gone as well and Annotate
  // returns false.
  client_.swap(client);
  client.reset();  // the earlier client closes here
  if (client_ == nullptr) {
    LOG(ERROR) << "Trovelin validator not initialized:" << library_path_;
    return Status(vesko::INVALID_PARAMETER, "");
  }
  return Status::OK();
}

bool TrovelinValidator::Annotate(const std::string& value, annotations::DateTimes* date_times) {
  if (client_ == nullptr) return false;
  sorbe::AnnotationsRequest request;
  request.set_text(value);
  request.set_int32_2(4);
  request.set_client_option(option_);
  annotations::AnnotationOptions* options = request.mutable_annotation_options();
  options->set_bool_1(true);
  options->add_strings_3("action");
  sorbe::AnnotationsResponse response;
  // A reply or a payload that does not parse is no answer.
  if (!client_->Annotate(request, &response)) return false;
  // The first entry of the DateTimes type decides; later ones are not tried even when it fails.
  for (const sorbe::AnnotationsResponse_AnnotationEntry& entry : response.entries()) {
    if (entry.payload_type() != kDateTimesPayload) continue;
    if (!date_times->ParseFromString(entry.payload())) return false;
    return ValidateSpans(value, date_times);
  }
  return false;
}

}  // namespace zumbrel
}  // namespace speech
