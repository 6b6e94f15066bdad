#include "speech/vesko3/api/recognizer_streams.h"

#include <typeinfo>

#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/api/base_recognizer.h"

namespace vesko {
namespace {

// The innermost admitted call of this thread, of any gate.
thread_local CallGate::Call* t_innermost_call = nullptr;

}  // namespace

CallGate::Call::Call(CallGate* gate) {
  MutexLock lock(&gate->mu_);
  if (gate->closed_) return;
  ++gate->calls_;
  ++gate->calls_on_their_way_;
  gate_ = gate;
  outer_ = t_innermost_call;
  t_innermost_call = this;
}

CallGate::Call::~Call() {
  if (gate_ == nullptr) return;
  t_innermost_call = outer_;
  MutexLock lock(&gate_->mu_);
  --gate_->calls_;
  if (!entered_) --gate_->calls_on_their_way_;
  if (gate_->closed_) gate_->idle_.SignalAll();
}

bool CallGate::Call::Enter() {
  if (gate_ == nullptr) return false;
  MutexLock lock(&gate_->mu_);
  if (gate_->closed_) return false;
  if (!entered_) --gate_->calls_on_their_way_;
  entered_ = true;
  return true;
}

bool CallGate::EnterCurrentCall() {
  Call* call = t_innermost_call;
  return call == nullptr || call->Enter();
}

void CallGate::Open() {
  MutexLock lock(&mu_);
  closed_ = false;
  ++session_;
}

CallGate::Wait CallGate::Close() {
  const int own = EnteredCallsOnThisThread();
  MutexLock lock(&mu_);
  closed_ = true;
  if (calls_ - calls_on_their_way_ == own) return Wait();
  return Wait(shared_from_this(), session_, own);
}

bool CallGate::closed() const {
  MutexLock lock(&mu_);
  return closed_;
}

int CallGate::EnteredCallsOnThisThread() const {
  int calls = 0;
  for (const Call* call = t_innermost_call; call != nullptr; call = call->outer_) {
    if (call->gate_ == this && call->entered_) ++calls;
  }
  return calls;
}

void CallGate::Wait::Await() {
  if (gate_ == nullptr) return;
  CallGate& gate = *gate_;
  MutexLock lock(&gate.mu_);
  // Calls not yet in the embedder's code go no further once the gate is
  // closed, so only the entered ones are waited for.
  const absl::Time deadline = absl::Now() + kCallWait;
  while (gate.session_ == session_ && gate.calls_ - gate.calls_on_their_way_ > own_) {
    if (gate.idle_.WaitWithTimeout(&gate.mu_, deadline - absl::Now())) break;
  }
}

RecognizerInputStream::RecognizerInputStream(BaseRecognizer* recognizer)
    : recognizer_(recognizer), buffer_(new char[kChunkBytes]) {}

Res RecognizerInputStream::Read(ObjectPtr* out) {
  AudioReader* reader = recognizer_->reader();
  CHECK(reader != nullptr);
  // A cancel marks the pipeline's tees, but a thread that was already past
  // them on its way here would still read: the audio ends with the cancel.
  CallGate::Call call(recognizer_->gate().get());
  if (!call.admitted()) return Res(STREAM_CANCELED);
  const bool enters_itself = reader->EntersCallGate();
  if (!enters_itself && !call.Enter()) return Res(STREAM_CANCELED);
  int n = reader->Read(buffer_.get(), kChunkBytes);
  if (enters_itself && n == AudioReader::kCanceled) return Res(STREAM_CANCELED);
  // A read that was still in the embedder's code when the cancel gave up
  // waiting for it: what it read belongs to no session any more.
  if (recognizer_->gate()->closed()) return Res(STREAM_CANCELED);
  if (n == 0) return Res(END_OF_STREAM);
  if (n < 0) return Res(STREAM_BROKEN);
  if (n > kChunkBytes) {
    // A reader must never report more than it was given room for.
    LOG(ERROR) << "Audio reader returned " << n << " bytes for a buffer of "
               << kChunkBytes;
    return Res(STREAM_BROKEN);
  }
  *out = std::make_shared<String>(std::string(buffer_.get(), n));
  return Res();
}

template <typename Event>
Res EventOutputStream<Event>::Write(ObjectPtr object) {
  if (object == nullptr) {
    LOG(WARNING) << "No results pulled from upper stream.";
    return Res();
  }
  auto event = std::dynamic_pointer_cast<const MessageObject<Event>>(object);
  if (event == nullptr) {
    const Object& received = *object;
    LOG(WARNING) << warning_ << typeid(received).name();
    return Res();
  }
  MutexLock lock(&mu_);
  // A cancelled session hands out no more events.
  CallGate::Call call(recognizer_->gate().get());
  if (!call.admitted()) return Res();
  for (RecognizerCallback* callback : recognizer_->callbacks()) {
    if (!callback->EntersCallGate() && !call.Enter()) break;
    (callback->*handler_)(event->message());
  }
  return Res();
}

template class EventOutputStream<RecognitionEvent>;
template class EventOutputStream<EndpointerEvent>;
template class EventOutputStream<AudioEvent>;
template class EventOutputStream<AudioLevelEvent>;
template class EventOutputStream<HotwordEvent>;

}  // namespace vesko
