// speech::InterruptedCallback: lets long-running work (page prefetching, for
// one) ask whether the task it runs in has been interrupted.
#ifndef SPEECH_PORTABLE_CORE_INTERRUPTED_CALLBACK_H_
#define SPEECH_PORTABLE_CORE_INTERRUPTED_CALLBACK_H_

namespace speech {

class InterruptedCallback {
 public:
  virtual ~InterruptedCallback() = default;

  // True once the task has been interrupted; the work should stop early.
  virtual bool IsInterrupted() const = 0;
};

}  // namespace speech

#endif  // SPEECH_PORTABLE_CORE_INTERRUPTED_CALLBACK_H_
