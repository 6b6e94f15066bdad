// vesko::FilterInputStream<T>: a one-input stream that hands on only the
// objects of type T (or of a type derived from T).
//
// Read reads until an object of type T arrives (returned with OK) or a read
// fails (that status is returned unchanged, *out untouched). Any other object,
// a null one included, is dropped, or, when the unexpected-type check is on,
// ends the process with the fatal check "Read unexpected object type". The
// number of objects dropped by one Read is unbounded. Without an input, Read
// logs and returns INITIALIZATION_ERROR.
#ifndef SPEECH_VESKO3_PIPELINE_FILTER_INPUT_STREAM_H_
#define SPEECH_VESKO3_PIPELINE_FILTER_INPUT_STREAM_H_

#include <memory>
#include <typeinfo>

#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/pipeline/stream.h"

namespace vesko {

template <typename T>
class FilterInputStream : public TransitStream {
 public:
  explicit FilterInputStream(bool check_unexpected_type = false)
      : check_unexpected_type_(check_unexpected_type) {}

  Res Read(ObjectPtr* out) override {
    if (input() == nullptr) {
      LOG(ERROR) << "FilterInputStream '" << name() << "' not connected";
      return Res(INITIALIZATION_ERROR, "");
    }
    while (true) {
      ObjectPtr object;
      Res res = input()->Read(&object);
      if (res.IsError()) return res;
      if (dynamic_cast<const T*>(object.get()) != nullptr) {
        *out = std::move(object);
        return Res();
      }
      CHECK(!check_unexpected_type_) << "Read unexpected object type";
    }
  }

  bool check_unexpected_type() const { return check_unexpected_type_; }

 private:
  const bool check_unexpected_type_;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_PIPELINE_FILTER_INPUT_STREAM_H_
