// Feeds arbitrary bytes to the reading side of the date-annotation exchange:
// the bytes are parsed as the library's annotation response, its date
// payload is read the way TrovelinValidator::Annotate reads it, and the
// pieces are validated and resolved as Canonicalize and Score resolve them.
// Seeds: responses built with our own annotation messages.
#include <cstddef>
#include <cstdint>
#include <string>

#include "speech/grammar/zumbrel/annotations/sorbe_api.pb.h"
#include "speech/grammar/zumbrel/api/validators/trovelin_validator.h"

namespace {

// Answers from the fuzzed response, with a fixed clock.
class FuzzedAnswer : public speech::zumbrel::TrovelinBase {
 public:
  explicit FuzzedAnswer(const sorbe::AnnotationsResponse* response)
      : TrovelinBase("TIME"), response_(response) {}
  bool Annotate(const std::string& value, annotations::DateTimes* date_times) override {
    for (const auto& entry : response_->entries()) {
      if (entry.payload_type() != 1) continue;
      if (!date_times->ParseFromString(entry.payload())) return false;
      return ValidateSpans(value, date_times);
    }
    return false;
  }
  bool HandlesRelativeDates() override { return true; }
  time_t Now(time_t* out) override { return *out = 1710324000; }

 private:
  const sorbe::AnnotationsResponse* response_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sorbe::AnnotationsResponse response;
  if (!response.ParseFromArray(data, static_cast<int>(size))) return 0;
  FuzzedAnswer validator(&response);
  // The texts whose lengths the seeds' pieces cover.
  for (const char* text : {"five pm", "next monday", "march 3 at 5"}) {
    std::string out;
    validator.Canonicalize(text, &out);
    validator.Score(text);
  }
  return 0;
}
