// A stand-in for the date-annotation library, for tests only. It does not
// understand dates: it answers from a fixture table whose path the
// environment variable TEST_DATE_ANNOTATOR_FIXTURE names at call time, one
// line per text:
//   text|begin:end|fields[|begin:end|fields...]
// fields are comma-separated key=value pairs of one piece (year, month, day,
// hour, minute, second, enum_21); "rel:" before a key puts it and the keys
// after it into the piece's relative part (year_offset ... second_offset,
// forward, weekday, modifiers; modifiers may repeat). For example
//   five pm|0:7|hour=17
//   next monday|0:11|rel:weekday=2,modifiers=6,forward=1
// A line "text|type=N" answers with one empty entry of payload type N. A
// text without a line gets a response without entries.
//
// Variants, by compile definition: TEST_DATE_ANNOTATOR_VERSION (the reported
// version, 8084000 by default), TEST_DATE_ANNOTATOR_NO_VERSION,
// TEST_DATE_ANNOTATOR_NO_ANNOTATE, TEST_DATE_ANNOTATOR_BAD_REPLY (annotation
// replies that do not parse) and TEST_DATE_ANNOTATOR_NULL_REPLY (null
// annotation replies).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "speech/grammar/zumbrel/annotations/date_times.pb.h"
#include "speech/grammar/zumbrel/annotations/sorbe_api.pb.h"

#ifndef TEST_DATE_ANNOTATOR_VERSION
#define TEST_DATE_ANNOTATOR_VERSION 8084000
#endif

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    const size_t end = text.find(separator, start);
    pieces.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return pieces;
    start = end + 1;
  }
}

void Reply(const google::protobuf::MessageLite& message, char** response, int32_t* size) {
  const std::string bytes = message.SerializeAsString();
  *size = static_cast<int32_t>(bytes.size());
  *response = static_cast<char*>(malloc(bytes.size() + 1));
  memcpy(*response, bytes.data(), bytes.size());
}

void SetField(annotations::DateInstance* piece, bool relative, const std::string& key,
              int value) {
  if (!relative) {
    if (key == "year") piece->set_year(value);
    if (key == "month") piece->set_month(value);
    if (key == "day") piece->set_day(value);
    if (key == "hour") piece->set_hour(value);
    if (key == "minute") piece->set_minute(value);
    if (key == "second") piece->set_second(value);
    if (key == "enum_21") {
      piece->set_enum_21(static_cast<annotations::ExtractionEnum::Enum21>(value));
    }
    return;
  }
  annotations::RelativeDate* rel = piece->mutable_relative();
  if (key == "year_offset") rel->set_year_offset(value);
  if (key == "month_offset") rel->set_month_offset(value);
  if (key == "day_offset") rel->set_day_offset(value);
  if (key == "week_offset") rel->set_week_offset(value);
  if (key == "hour_offset") rel->set_hour_offset(value);
  if (key == "minute_offset") rel->set_minute_offset(value);
  if (key == "second_offset") rel->set_second_offset(value);
  if (key == "forward") rel->set_forward(value != 0);
  if (key == "weekday") rel->set_weekday(static_cast<annotations::CommonEnum::Weekday>(value));
  if (key == "modifiers") {
    rel->add_modifiers(static_cast<annotations::RelativeEnum::RelativeModifier>(value));
  }
}

// The pieces of the fixture line for text and their payload type; false
// without a line.
[[maybe_unused]] bool Lookup(const std::string& text, annotations::DateTimes* date_times,
                            int* payload_type) {
  const char* path = getenv("TEST_DATE_ANNOTATOR_FIXTURE");
  if (path == nullptr) return false;
  std::ifstream fixture(path);
  std::string line;
  while (std::getline(fixture, line)) {
    const std::vector<std::string> parts = Split(line, '|');
    if (parts.size() < 2 || parts[0] != text) continue;
    *payload_type = 1;
    if (parts[1].rfind("type=", 0) == 0) {
      *payload_type = atoi(parts[1].c_str() + 5);
      return true;
    }
    for (size_t i = 1; i + 1 < parts.size(); i += 2) {
      annotations::DateInstance* piece = date_times->add_instances();
      const std::vector<std::string> span = Split(parts[i], ':');
      piece->set_span_begin(atoi(span[0].c_str()));
      if (span.size() > 1) piece->set_span_end(atoi(span[1].c_str()));
      bool relative = false;
      for (std::string field : Split(parts[i + 1], ',')) {
        if (field.rfind("rel:", 0) == 0) {
          relative = true;
          field = field.substr(4);
        }
        const size_t eq = field.find('=');
        if (eq == std::string::npos) continue;
        SetField(piece, relative, field.substr(0, eq), atoi(field.c_str() + eq + 1));
      }
    }
    return true;
  }
  return false;
}

}  // namespace

EXPORT int SorbeNativeApiGetInfo(const char* request, size_t request_size, char** response,
                                 int32_t* response_size) {
  sorbe::GetInfoResponse info;
#ifndef TEST_DATE_ANNOTATOR_NO_VERSION
  info.set_version(TEST_DATE_ANNOTATOR_VERSION);
#endif
  Reply(info, response, response_size);
  return 0;
}

#ifndef TEST_DATE_ANNOTATOR_NO_ANNOTATE
EXPORT int SorbeNativeApiAnnotate(const char* request, size_t request_size, char** response,
                                  int32_t* response_size) {
#if defined(TEST_DATE_ANNOTATOR_NULL_REPLY)
  return 0;
#elif defined(TEST_DATE_ANNOTATOR_BAD_REPLY)
  // A length-delimited field whose length runs past the end.
  static const char kTruncated[] = "\x12\x7f\x08";
  *response = static_cast<char*>(malloc(3));
  memcpy(*response, kTruncated, 3);
  *response_size = 3;
  return 0;
#else
  sorbe::AnnotationsRequest parsed;
  if (!parsed.ParseFromArray(request, static_cast<int>(request_size))) return 1;
  sorbe::AnnotationsResponse answer;
  annotations::DateTimes date_times;
  // Requests that differ from the validator's own get no entries.
  const bool expected = parsed.int32_2() == 4 && parsed.annotation_options().bool_1() &&
                        parsed.annotation_options().strings_3_size() == 1 &&
                        parsed.annotation_options().strings_3(0) == "action";
  int payload_type = 0;
  if (expected && Lookup(parsed.text(), &date_times, &payload_type)) {
    sorbe::AnnotationsResponse_AnnotationEntry* entry = answer.add_entries();
    entry->set_payload_type(payload_type);
    if (payload_type == 1) entry->set_payload(date_times.SerializeAsString());
  }
  Reply(answer, response, response_size);
  return 0;
#endif
}
#endif

EXPORT int SorbeNativeApiUnloadExtension(const char* request, size_t request_size,
                                         char** response, int32_t* response_size) {
  return 0;
}
