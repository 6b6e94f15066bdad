// vesko::SignalComputeStream: the base of one-input streams that let signals
// pass in order and turn each data object into zero or more outputs.
//
// A derived stream states only its computation:
//
//   class Doubler : public SignalComputeStream<Frame> {
//     Res ProcessData(std::shared_ptr<const Frame> in, OutputQueue* q) override;
//   };
//
// The base reads the input, casts each data object to T, calls ProcessData
// (data) or OnSignal and PushOutput (signals), and hands out the queued
// outputs one per Read. A stream that reacts to signals overrides PushOutput
// and must append to the queue every signal it forwards, in output order.
//
// Contract of Read: it reads input only while the queue is empty; a failing
// input status (END_OF_STREAM included) is returned once the queue is empty,
// unchanged; objects a derived stream still holds internally are not flushed.
// Each stream is read by one thread; none of these classes takes a lock.
#ifndef SPEECH_VESKO3_FRONTEND_BASE_SIGNAL_COMPUTE_STREAM_H_
#define SPEECH_VESKO3_FRONTEND_BASE_SIGNAL_COMPUTE_STREAM_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>

#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/common/status.h"
#include "speech/vesko3/frontend/base/frame.h"
#include "speech/vesko3/frontend/base/signal.h"
#include "speech/vesko3/frontend/base/tag_stream_util.h"
#include "speech/vesko3/pipeline/stream.h"

namespace vesko {

using OutputQueue = std::deque<ObjectPtr>;
using SignalPtr = std::shared_ptr<const Signal>;
using FramePtr = std::shared_ptr<const Frame>;
// Objects joined from several inputs, or a window of objects.
using ObjectVector = Vector<ObjectPtr>;
// The same, once every entry is known to be a frame.
using FrameVector = Vector<FramePtr>;

template <typename T>
class SignalComputeStream : public TransitStream {
 public:
  using InputType = T;
  using InputPtr = std::shared_ptr<const T>;

  // Hands out the next output; see the file comment.
  Res Read(ObjectPtr* out) override;

  // Computes the outputs of one data item and appends them to queue.
  virtual Res ProcessData(InputPtr input, OutputQueue* queue) = 0;
  // The signal hook: every input signal goes through it. Forwards the signal.
  virtual Res PushOutput(SignalPtr signal, OutputQueue* queue) {
    queue->push_back(std::move(signal));
    return Res();
  }
  // Called for each signal that PushOutput accepted, with the number of
  // input items handled before it (its position in the input sequence).
  virtual void OnSignal(int32_t input_index, const SignalPtr& signal) {}
  virtual bool HasInput() const { return input() != nullptr; }
  // Moves the front of queue into *out; false when there is nothing to hand
  // out now.
  virtual bool PopOutput(OutputQueue* queue, ObjectPtr* out) {
    if (queue->empty()) return false;
    *out = std::move(queue->front());
    queue->pop_front();
    return true;
  }

 protected:
  const std::shared_ptr<InputStream>& input_stream() const { return input(); }
  int32_t input_count() const { return input_count_; }

  // Makes a T of a data object read from the input; UNEXPECTED_INPUT when
  // the object is of another type.
  Res CastInput(const ObjectPtr& object, InputPtr* out) const;

 private:
  OutputQueue output_queue_;
  int32_t input_count_ = 0;
};

namespace signal_compute_internal {
// "<name>: Cast of input object from <type> to <target> failed."
Res CastFailure(const std::string& stream, const Object& object,
                const std::type_info& target);

// True when object is exactly a T or a TaggedObject<T>, told by its dynamic
// type alone (no hierarchy walk).
template <typename T>
bool IsExactly(const Object& object) {
  const std::type_info& type = typeid(object);
  return type == typeid(TaggedObject<T>) || type == typeid(T);
}
}  // namespace signal_compute_internal

template <typename T>
Res SignalComputeStream<T>::CastInput(const ObjectPtr& object,
                                      InputPtr* out) const {
  if (signal_compute_internal::IsExactly<T>(*object)) {
    *out = std::static_pointer_cast<const T>(object);
    return Res();
  }
  auto typed = std::dynamic_pointer_cast<const T>(object);
  if (typed == nullptr) {
    return signal_compute_internal::CastFailure(name(), *object,
                                                typeid(const T*));
  }
  *out = std::move(typed);
  return Res();
}

// Any object is accepted unchanged.
template <>
Res SignalComputeStream<Object>::CastInput(const ObjectPtr& object,
                                           InputPtr* out) const;
// A vector of objects whose entries are all frames becomes a new, equally
// tagged vector of the same frames (shared, not copied).
template <>
Res SignalComputeStream<FrameVector>::CastInput(const ObjectPtr& object,
                                                InputPtr* out) const;

template <typename T>
Res SignalComputeStream<T>::Read(ObjectPtr* out) {
  RETURN_IF_ERROR(CheckConnected(*this, input_stream()));
  while (true) {
    if (PopOutput(&output_queue_, out)) return Res();
    ObjectPtr object;
    Res res = input()->Read(&object);
    if (res.IsError()) return res;
    if (object == nullptr) {
      return Res(UNEXPECTED_INPUT, name() + ": Received a null object.");
    }
    // An object of exactly the input type (or its tagged form) is data
    // unless that type is a signal.
    if (std::is_base_of_v<Signal, T> ||
        !signal_compute_internal::IsExactly<T>(*object)) {
      if (auto signal = std::dynamic_pointer_cast<const Signal>(object)) {
        // A signal is recorded only once accepted, so a rejected one leaves
        // no trace in the ordering of an ordered stream.
        RETURN_IF_ERROR(PushOutput(signal, &output_queue_));
        OnSignal(input_count_, signal);
        ++input_count_;
        continue;
      }
    }
    InputPtr typed;
    RETURN_IF_ERROR(CastInput(object, &typed));
    RETURN_IF_ERROR(ProcessData(std::move(typed), &output_queue_));
    ++input_count_;
  }
}

}  // namespace vesko

#endif  // SPEECH_VESKO3_FRONTEND_BASE_SIGNAL_COMPUTE_STREAM_H_
