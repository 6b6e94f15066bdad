// Validator of time arguments through the outside date-annotation library:
// the library must cover the whole text with adjacent date and time pieces,
// which are then resolved against the local clock into "YYYY/MM/DD",
// "HH:MM:SS" or "YYYY:MM:DD:HH:MM:SS".
#ifndef SPEECH_GRAMMAR_ZUMBREL_API_VALIDATORS_TROVELIN_VALIDATOR_H_
#define SPEECH_GRAMMAR_ZUMBREL_API_VALIDATORS_TROVELIN_VALIDATOR_H_

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "speech/grammar/zumbrel/annotations/date_times.pb.h"
#include "speech/grammar/zumbrel/api/validators/sorbe_native_api_client.h"
#include "speech/grammar/zumbrel/argument_validator.h"

namespace speech {
namespace zumbrel {

class TrovelinBase : public ArgumentValidator {
 public:
  using ArgumentValidator::ArgumentValidator;

  // The date, time or date-time of the recognised pieces; false, and out
  // untouched, when the text is not recognised or a field leaves the range
  // of int.
  bool Canonicalize(const std::string& value, std::string* out) override;
  // 1 / (1 + e^(-4n)) - 0.1 for a recognised text of n words, else 0.
  float Score(const std::string& value) override;

  // True when the text is recognised completely; date_times receives the
  // pieces.
  virtual bool Annotate(const std::string& value, annotations::DateTimes* date_times) = 0;
  virtual bool HandlesRelativeDates() = 0;
  // The current calendar time, stored and returned.
  virtual time_t Now(time_t* out);

  // Whether the pieces start at 0, lie one byte apart and end at the end of
  // the text.
  bool ValidateSpans(const std::string& value, const annotations::DateTimes* date_times);
};

class TrovelinValidator : public TrovelinBase {
 public:
  // types: the served type names; library_path: the library's absolute
  // path; option: sent with every request.
  TrovelinValidator(std::string_view types, const std::string& library_path, int32_t option);
  ~TrovelinValidator() override;

  // Loads the library, replacing any earlier client; INVALID_PARAMETER when
  // it cannot be loaded or is too old.
  Status Init() override;
  bool Annotate(const std::string& value, annotations::DateTimes* date_times) override;
  bool HandlesRelativeDates() override { return true; }

 private:
  std::string library_path_;
  std::unique_ptr<SorbeNativeApiClient> client_;
  int32_t option_;
};

}  // namespace zumbrel
}  // namespace speech

#endif  // SPEECH_GRAMMAR_ZUMBREL_API_VALIDATORS_TROVELIN_VALIDATOR_H_
