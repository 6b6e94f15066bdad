// Seeds of date_annotation_reply_fuzzer: annotation responses made with our
// own messages, like those of the test stand-in library.
#include "fuzz/fuzz_support.h"
#include "speech/grammar/zumbrel/annotations/date_times.pb.h"
#include "speech/grammar/zumbrel/annotations/sorbe_api.pb.h"

namespace fuzz {
namespace {

// Wraps the dates as a serialized payload inside one entry, the nesting that the fuzzer unpacks.
// The payload type must be 1, because its Annotate skips entries of another type.
std::string Response(const annotations::DateTimes& date_times) {
  sorbe::AnnotationsResponse response;
  auto* entry = response.add_entries();
  entry->set_payload_type(1);
  entry->set_payload(date_times.SerializeAsString());
  return response.SerializeAsString();
}

}  // namespace

// The spans fit the fuzzer's texts, with the end exclusive: 0 to 7 is all of "five pm" and 0 to 11
// all of "next monday". In "march 3 at 5" the pieces are "march 3" at 0 to 7 and "at 5" at 8 to
// 12.
std::vector<Seed> Seeds() {
  annotations::DateTimes hour;
  auto* piece = hour.add_instances();
  piece->set_span_begin(0);
  piece->set_span_end(7);
  piece->set_hour(17);

  annotations::DateTimes monday;
  piece = monday.add_instances();
  piece->set_span_begin(0);
  piece->set_span_end(11);
  piece->mutable_relative()->set_weekday(annotations::CommonEnum::MONDAY);
  piece->mutable_relative()->add_modifiers(annotations::RelativeEnum::MODIFIER_6);
  piece->mutable_relative()->set_forward(true);

  annotations::DateTimes two;
  piece = two.add_instances();
  piece->set_span_begin(0);
  piece->set_span_end(7);
  piece->set_month(3);
  piece->set_day(3);
  piece = two.add_instances();
  piece->set_span_begin(8);
  piece->set_span_end(12);
  piece->set_hour(17);
  piece->set_enum_21(annotations::ExtractionEnum::ENUM_21_1);

  // Zero bytes parse as a response without entries, for which Annotate returns false.
  return {{"hour", Response(hour)}, {"monday", Response(monday)}, {"two_pieces", Response(two)},
          {"empty", ""}};
}

}  // namespace fuzz
