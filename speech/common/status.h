// Res: the status every fallible operation returns.
//
// Code 0 is success; error codes are negative and registered at start-up in
// the error-code table (error_code.h), which prints them as space::NAME.
#ifndef SPEECH_COMMON_STATUS_H_
#define SPEECH_COMMON_STATUS_H_

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "speech/common/error_codes.h"

namespace speech {

namespace internal {
// The message record of a status; shared by copies.
struct ErrorData {
  std::string message;
};
}  // namespace internal

class Res {
 public:
  // Success, without a message record.
  Res() : code_(0) {}
  // A negative code gets an empty message record; 0 or more gets none.
  Res(int32_t code);  // NOLINT: codes convert implicitly.
  // Always attaches a message record (a null C string gives "").
  Res(int32_t code, std::string_view message);
  Res(int32_t code, const char* message);
  Res(int32_t code, const std::string& message)
      : Res(code, std::string_view(message)) {}

  Res(const Res&) = default;
  Res& operator=(const Res&) = default;
  Res(Res&& other) noexcept = default;
  // Copies the code and takes over the message record and sub-status; the
  // source keeps its code.
  Res& operator=(Res&& other) noexcept;

  static Res OK() { return Res(); }

  bool IsError() const { return code_ < 0; }
  bool ok() const { return code_ >= 0; }
  int32_t code() const { return code_; }
  bool Is(int32_t code) const { return code_ == code; }

  // The message, "" when there is none.
  const char* Message() const;
  bool HasMessage() const { return data_ != nullptr; }

  // "*** Error status vesko::END_OF_STREAM: <no msg> ***\n" and the like.
  void Print(std::ostream& os) const;
  std::string ToString() const;

  const std::shared_ptr<const Res>& sub_status() const { return sub_status_; }
  void set_sub_status(std::shared_ptr<const Res> sub) {
    sub_status_ = std::move(sub);
  }

 private:
  int32_t code_;
  std::shared_ptr<internal::ErrorData> data_;
  std::shared_ptr<const Res> sub_status_;
};

using Status = Res;

std::ostream& operator<<(std::ostream& os, const Res& status);

}  // namespace speech

namespace vesko {
using speech::Res;
}  // namespace vesko

// Returns the status from the enclosing function when it is an error.
#define RETURN_IF_ERROR(expr)                          \
  do {                                                 \
    ::speech::Res _res_ = (expr);                      \
    if (_res_.IsError()) return _res_;                 \
  } while (0)

#endif  // SPEECH_COMMON_STATUS_H_
