// vesko::OrderedSignalComputeStream: a signal compute stream whose outputs may
// lag behind its inputs, yet whose signals keep their place: a signal that was
// the k-th input item is handed out as the k-th output item.
//
// Contract for derived streams: exactly one output per input data item, and
// every signal forwarded once through the queue after the outputs that
// precede it (forwarding it earlier is allowed; the base holds it back).
#ifndef SPEECH_VESKO3_FRONTEND_BASE_ORDERED_SIGNAL_COMPUTE_STREAM_H_
#define SPEECH_VESKO3_FRONTEND_BASE_ORDERED_SIGNAL_COMPUTE_STREAM_H_

#include <cstdint>
#include <deque>
#include <utility>

#include "base/logging.h"
#include "speech/vesko3/frontend/base/signal_compute_stream.h"

namespace vesko {

template <typename T>
class OrderedSignalComputeStream : public SignalComputeStream<T> {
 public:
  // Logs the signals that were never handed out.
  ~OrderedSignalComputeStream() override {
    for (const auto& pending : pending_signals_) {
      LOG(ERROR) << "Signal is not forwarded to output stream: "
                 << static_cast<const void*>(pending.second.get());
    }
    for (const auto& held : held_signals_) {
      LOG(ERROR) << "Found extra Signal "
                 << static_cast<const void*>(held.get());
    }
  }

  void OnSignal(int32_t input_index, const SignalPtr& signal) override {
    pending_signals_.emplace_back(input_index, signal);
  }

  bool PopOutput(OutputQueue* queue, ObjectPtr* out) override {
    if (queue->empty()) return false;
    bool set_aside = false;
    if (auto signal = std::dynamic_pointer_cast<const Signal>(queue->front())) {
      held_signals_.push_back(std::move(signal));
      queue->pop_front();
      set_aside = true;
    }
    if (!pending_signals_.empty() &&
        pending_signals_.front().first == output_count_) {
      const SignalPtr& input_signal = pending_signals_.front().second;
      CHECK(!held_signals_.empty())
          << "Stream '" << this->name() << "' did not forward "
          << *input_signal << " before the outputs that follow it.";
      const SignalPtr& output_signal = held_signals_.front();
      CHECK_EQ(*input_signal, *output_signal);
      *out = input_signal;
      pending_signals_.pop_front();
      held_signals_.pop_front();
      ++output_count_;
      return true;
    }
    if (set_aside) return false;
    *out = std::move(queue->front());
    queue->pop_front();
    ++output_count_;
    return true;
  }

 private:
  std::deque<std::pair<int32_t, SignalPtr>> pending_signals_;
  int32_t output_count_ = 0;
  std::deque<SignalPtr> held_signals_;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_FRONTEND_BASE_ORDERED_SIGNAL_COMPUTE_STREAM_H_
