// The canonical error space "generic": statuses carrying the canonical
// status codes (0 OK, 1 CANCELLED, ... 16 UNAUTHENTICATED).
#ifndef SPEECH_COMMON_GENERIC_ERROR_SPACE_H_
#define SPEECH_COMMON_GENERIC_ERROR_SPACE_H_

#include <string>
#include <vector>

namespace speech {

class ErrorSpace {
 public:
  virtual ~ErrorSpace() = default;
  virtual std::string SpaceName() const = 0;
  virtual std::string String(int code) const = 0;
  // The canonical code of a status (space, code).
  virtual int CanonicalCode(const ErrorSpace* space, int code) const = 0;
};

class GenericErrorSpace : public ErrorSpace {
 public:
  static const GenericErrorSpace* Get();

  // Valid codes are 0 to 16 and 20.
  static bool IsValidCode(int code);

  std::string SpaceName() const override { return "generic"; }
  // "OK" for 0, the lower-cased canonical name for 1..16 and 20 ("unknown"),
  // the decimal value otherwise.
  std::string String(int code) const override;
  // The code when it belongs to this space and is valid, else 2 (UNKNOWN).
  int CanonicalCode(const ErrorSpace* space, int code) const override;
};

using ErrorSpaceGetter = const ErrorSpace* (*)();

// The process-wide list of error-space getters (filled at load).
void AddErrorSpaceGetter(ErrorSpaceGetter getter);
std::vector<ErrorSpaceGetter> ErrorSpaceGetters();

}  // namespace speech

#endif  // SPEECH_COMMON_GENERIC_ERROR_SPACE_H_
