/*
 * Builds, moves and prints statuses. The constructors decide whether a status has a message
 * record, and the readers test that pointer before using it. ToString and the stream operator both
 * go through Print, which calls itself for a sub-status and so prints a chain from the outermost
 * status inwards.
 */
#include "speech/common/status.h"

#include <sstream>

#include "speech/common/error_code.h"

namespace speech {

Res::Res(int32_t code) : code_(code) {
  if (code < 0) data_ = std::make_shared<internal::ErrorData>();
}

Res::Res(int32_t code, std::string_view message)
    : code_(code),
      data_(std::make_shared<internal::ErrorData>(
          internal::ErrorData{std::string(message)})) {}

// A string_view must not be built from a null pointer, so null becomes an empty view first.
Res::Res(int32_t code, const char* message)
    : Res(code, message != nullptr ? std::string_view(message)
                                   : std::string_view()) {}

Res& Res::operator=(Res&& other) noexcept {
  code_ = other.code_;
  data_ = std::move(other.data_);
  sub_status_ = std::move(other.sub_status_);
  other.data_.reset();
  other.sub_status_.reset();
  return *this;
}

const char* Res::Message() const {
  return data_ != nullptr ? data_->message.c_str() : "";
}

void Res::Print(std::ostream& os) const {
  os << "*** " << (code_ >= 0 ? "Success" : "Error") << " status "
     << ErrorCodeTable::CodeToString(code_);
  // A record with empty text prints "<no msg>", while a status without a record prints no colon
  // part.
  if (data_ != nullptr) {
    os << ": " << (data_->message.empty() ? "<no msg>" : data_->message)
       << " ***\n";
  } else {
    os << " ***\n";
  }
  if (sub_status_ != nullptr) {
    os << "With Sub-Res:\n";
    sub_status_->Print(os);
  }
}

std::string Res::ToString() const {
  std::ostringstream os;
  Print(os);
  return os.str();
}

std::ostream& operator<<(std::ostream& os, const Res& status) {
  status.Print(os);
  return os;
}

}  // namespace speech
