/*
 * Drives a decoder from a pull loop: Read takes objects from the upstream until one of them leaves
 * something in the event queue, then returns the queue's front. Frames go through ProcessFrame,
 * which compares decoder time with four interval clocks to decide what to report; flushes and the
 * end of the upstream bypass those clocks. Partial, preliminary and final results share the
 * helpers that stamp preamble and speech-end times, so the audio reset position and the hook's
 * endpoint must be recorded before the event they apply to is filled. Init must succeed before
 * Read, and a segment reset restarts the decoder and the clocks but leaves queued events alone.
 */
#include "speech/vesko3/decoder/decoder_stream.h"

#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/core/enum_values.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/decoder/decoder_base.h"
#include "speech/vesko3/decoder/fst_decoder_params.pb.h"
#include "speech/vesko3/decoder/perf_inspector.h"
#include "speech/vesko3/decoder/preliminary_result_generator.h"
#include "speech/vesko3/frontend/base/frame.h"
#include "speech/vesko3/frontend/base/signal.h"
#include "speech/vesko3/frontend/segmenter_stream.h"
#include "speech/vesko3/logs/logger.h"
#include "speech/vesko3/tracer/debugger_tracer_stream_builder.h"

namespace vesko {
namespace {

// Whole ms of decoder time from `since` to `now` (both ns), by unsigned
// division of the difference.
int64_t ElapsedMs(int64_t now, int64_t since) {
  // Rounds down: 25,999,999 ns gives 25. Should now lie before since, the difference wraps to a
  // huge unsigned value, so the result is about 1.8e13 ms and an interval test sees the interval
  // as elapsed.
  return static_cast<int64_t>(static_cast<uint64_t>(now - since) / 1000000u);
}

// A frame that does not fit the acoustic model, with the stream's name: the
// user has to find it in the pipeline definition.
Res NameFrameFailure(const std::string& stream, Res status) {
  // Other statuses, OK included, pass through unchanged, so calls can be wrapped without testing
  // them first.
  if (!status.Is(STREAM_INVALID_FRAME_DIMENSION)) return status;
  return Res(status.code(),
             absl::StrCat("stream '", stream, "': ", status.Message()));
}

}  // namespace

Decoder2Stream::Decoder2Stream() = default;

Decoder2Stream::~Decoder2Stream() {
  // In a destructor the call resolves to this class's Close, even if a derived class overrides it.
  const Res res = Close();
  if (res.IsError()) LOG(ERROR) << "Close error: " << res;
}

Res Decoder2Stream::Init(const Params& params) {
  if (!params.HasExtension(DecoderParams::id)) {
    return Res(INITIALIZATION_ERROR,
               "Invalid decoder params - does not contain DecoderParams extension");
  }
  // These are working copies: ApplySession changes decoder_params_, while the logger and the
  // inspector below still receive the caller's params as they came.
  session_params_ = params.GetExtension(RecognizerSessionParams::id);
  segmenter_params_ = params.GetExtension(SegmenterParams::id);
  decoder_params_ = params.GetExtension(DecoderParams::id);
  // A type outside the enumeration arrives among the unknown fields and
  // would read as FST_SEARCH.
  int64_t unknown_type = 0;
  if (EnumValueArrivedUnknown(decoder_params_, DecoderParams::kDecoderTypeFieldNumber,
                              &unknown_type)) {
    return Res(INITIALIZATION_ERROR,
               absl::StrCat("cannot create decoder. decoder_type=", unknown_type));
  }
  last_input_time_usec_ = 0;
  final_result_sent_ = false;
  // Must precede CreateDecoder, because shared parameters merged here can change the decoder type.
  RETURN_IF_ERROR(ApplySession());

  decoder_ = CreateDecoder();
  if (decoder_ == nullptr) {
    return Res(INITIALIZATION_ERROR,
               "cannot create decoder. decoder_type=" +
                   std::to_string(static_cast<int>(decoder_params_.decoder_type())));
  }

  ResourceManager* manager = CHECK_NOTNULL(GetResourceManager());
  // The stream borrows a pointer to the shared_ptr. A failed lookup fails Init, but a logger
  // resource that holds null is accepted and nothing is logged.
  RETURN_IF_ERROR(manager->GetResource<std::shared_ptr<Logger>>("logger", &logger_));
  if (*logger_ != nullptr) (*logger_)->Add(params, "");

  // The inspector goes in before the decoder's Init, so it is already in place while the decoder
  // initialises.
  RETURN_IF_ERROR(SetUpInspector(params));
  RETURN_IF_ERROR(decoder_->Init(manager, decoder_params_));
  // The generator is given the decoder's raw pointer. As preliminary_results_ is declared after
  // decoder_, it is destroyed first and does not outlive what it points to.
  if (session_params_.enable_result_prefetch()) {
    preliminary_results_ =
        std::make_unique<PreliminaryResultGenerator>(decoder_params_, decoder_.get());
  }
  // Reached only when every step above succeeded; after a failed first Init, Read stops at its
  // CHECK.
  initialized_ = true;
  ResetForNextSegment();
  return Res();
}

Res Decoder2Stream::ApplySession() {
  if (decoder_params_.has_decoder_params_ref()) {
    const ResourceManager* manager = GetResourceManager();
    if (manager == nullptr) {
      return Res(INITIALIZATION_ERROR,
                 "ResourceManager required to load decoder_params_ref");
    }
    const DecoderParams* shared = nullptr;
    RETURN_IF_ERROR(
        manager->GetResource<DecoderParams>(decoder_params_.decoder_params_ref(), &shared));
    // Fields set in the shared parameters override the stream's own, and the rest stay. The merge
    // comes before the session rules below, so these work on the merged intervals.
    decoder_params_.MergeFrom(*shared);
  }
  if (session_params_.enable_partial_results() &&
      session_params_.enable_partial_nbest()) {
    // With a partial interval of 200 ms the lattice interval becomes 400 ms, so about every second
    // partial result carries a lattice. An interval set explicitly, even to 0, is kept.
    if (!decoder_params_.has_partial_lattice_interval_ms()) {
      decoder_params_.set_partial_lattice_interval_ms(
          2 * decoder_params_.partial_interval_ms());
    }
    // The session's wish for confidence scores wins over the decoder parameters: both outputs are
    // switched on even if they were set to false.
    if (session_params_.enable_partial_confidence_scores()) {
      decoder_params_.set_output_partial_alignments(true);
      decoder_params_.set_output_partial_word_conf_features(true);
    }
  }
#ifdef SPEECH_PHONE_RECOGNIZER
  if (session_params_.output_partial_alignments() &&
      session_params_.enable_partial_results()) {
    decoder_params_.set_output_partial_alignments(true);
  }
#endif
  // Computed last, from the adjusted parameters. An interval of 0 or less turns the periodic
  // output off even when the session enables it.
  partial_lattice_enabled_ = session_params_.enable_partial_nbest() &&
                             decoder_params_.partial_lattice_interval_ms() > 0;
  decoder_events_enabled_ = session_params_.enable_decoder_events() &&
                            decoder_params_.decoder_event_interval_ms() > 0;
  return Res();
}

Res Decoder2Stream::SetUpInspector(const Params& params) {
  ResourceManager* manager = GetResourceManager();
  const std::shared_ptr<Debugger>* debugger = nullptr;
  // Without this resource no inspector is installed and Init carries on, even if the session names
  // one.
  if (manager->GetResource<std::shared_ptr<Debugger>>("__debugger__", &debugger)
          .IsError()) {
    return Res();
  }
  const std::string& name = session_params_.tracing_inspector();
  if (!name.empty()) {
    DecoderInspector* created = nullptr;
    // A name takes precedence over the tracing and debugging switches. Failing to create the
    // inspector fails Init, whereas an inspector whose own Init fails is merely reported to the
    // debugger and dropped, and decoding goes on without it.
    RETURN_IF_ERROR(
        ObjectRegistry::Instance::get()->Instantiate<DecoderInspector>(name, &created));
    std::unique_ptr<DecoderInspector> inspector(created);
    const Res res = inspector->Init(params, manager);
    if (res.IsError()) {
      if (*debugger != nullptr) (*debugger)->Report(res.Message());
      return Res();
    }
    decoder_->SetInspector(std::move(inspector));
  } else if (session_params_.enable_tracing()) {
    // Tracing hands the debugger to the inspector; plain debugging passes null in its place and
    // leaves just the logger.
    decoder_->SetInspector(std::make_unique<PerfInspector>(*logger_, *debugger));
  } else if (session_params_.enable_debugging()) {
    decoder_->SetInspector(std::make_unique<PerfInspector>(*logger_, nullptr));
  }
  return Res();
}

std::unique_ptr<DecoderBase> Decoder2Stream::CreateDecoder() {
  // Init calls this after the session has been applied, so an override sees the merged parameters.
  return std::unique_ptr<DecoderBase>(
      DecoderRegistry::Instance::get()->Create(decoder_params_.decoder_type()));
}

void Decoder2Stream::SetPreliminaryResultCallback(PreliminaryCheck check) {
  // The generator exists only after an Init with result prefetch enabled; at other times the check
  // is silently dropped.
  if (preliminary_results_ != nullptr) {
    preliminary_results_->SetCustomCheck(std::move(check));
  }
}

void Decoder2Stream::ResetForNextSegment() {
  CHECK(decoder_ != nullptr);
  // Decoder, generator and the interval clocks restart together. The speech end time, the audio
  // reset position and final_result_sent_ are kept for the following segments.
  decoder_->Reset();
  if (preliminary_results_ != nullptr) preliminary_results_->Reset();
  last_partial_time_ = 0;
  last_partial_lattice_time_ = 0;
  last_decoder_event_time_ = 0;
  last_preliminary_time_ = 0;
}

Res Decoder2Stream::Close() {
  if (input_ == nullptr) return Res();
  // The input is released even if closing it fails, so a second Close, including the destructor's,
  // returns OK without repeating the failure.
  const Res res = input_->Close();
  input_.reset();
  return res;
}

Res Decoder2Stream::Connect(std::shared_ptr<InputStream> input) {
  if (input_ == nullptr) {
    input_ = std::move(input);
    return Res();
  }
  auto segmenter = std::make_shared<SegmenterStream>();
  segmenter->SetResourceManager(GetResourceManager());
  segmenter->set_name(name() + ".segmenter");
  Params params;
  *params.MutableExtension(SegmenterParams::id) = segmenter_params_;
  *params.MutableExtension(RecognizerSessionParams::id) = session_params_;
  RETURN_IF_ERROR(segmenter->Init(params));
  // Passes a copy of input_, so that a failure in either Connect leaves the old upstream in place.
  // The earlier upstream is connected before the new one. Inputs A, B and C end up nested: a
  // segmenter over A and B, then another over that segmenter and C.
  RETURN_IF_ERROR(segmenter->Connect(input_));
  RETURN_IF_ERROR(segmenter->Connect(std::move(input)));
  input_ = std::move(segmenter);
  return Res();
}

Res Decoder2Stream::Read(ObjectPtr* out) {
  CHECK(initialized_);
  if (input_ == nullptr) {
    return Res(INITIALIZATION_ERROR, "Stream '" + name() + "' is not connected.");
  }
  // One upstream object can queue several events, so leftovers go out before anything new is read,
  // also after the utterance has finished.
  if (!events_.empty()) {
    *out = std::move(events_.front());
    events_.pop_front();
    return Res();
  }
  // The hook can end the utterance while the upstream still has data. The remaining objects are
  // read and thrown away until the upstream reports a status other than success, and that status
  // is returned.
  if (finished_) {
    CHECK(decoder_ != nullptr);
    for (;;) {
      ObjectPtr discarded;
      const Res res = input_->Read(&discarded);
      if (res.IsError()) return res;
    }
  }
  for (;;) {
    ObjectPtr object;
    const Res res = input_->Read(&object);
    // Tested before the general error branch, because here it is the normal end. This Read still
    // returns OK with a queued event; the upstream's end status reaches the caller from a later
    // Read, through the draining loop above.
    if (res.Is(END_OF_STREAM)) {
      RETURN_IF_ERROR(FinishUtterance());
    } else if (res.IsError()) {
      // Other upstream errors go straight to the caller, without finishing the utterance or making
      // a final result.
      return res;
    } else if (auto frame = std::dynamic_pointer_cast<const Frame>(object)) {
      RETURN_IF_ERROR(ProcessFrame(frame));
    } else if (auto* empty = dynamic_cast<const EmptyFrameSignal*>(object.get())) {
      RETURN_IF_ERROR(EmptyFrame(empty->timestamp));
    } else if (auto* flush = dynamic_cast<const FlushSignal*>(object.get())) {
#ifdef SPEECH_PHONE_RECOGNIZER
      // Only the end of a segment counts when flushes are ignored.
      if (!flush->end_of_segment && decoder_params_.ignore_flush_signal()) continue;
#endif
      RETURN_IF_ERROR(Flush(flush->end_of_segment));
    } else if (auto* reset = dynamic_cast<const AudioResetSignal*>(object.get())) {
      // Queues nothing by itself; the position is used by the partial results, the hook and the
      // preamble fields of later events.
      audio_reset_ms_ = reset->reset_time_ms;
    }
    // Objects that queued nothing, such as a frame between two intervals or an object of a type
    // not handled above, send the loop on to the next one.
    if (!events_.empty()) {
      *out = std::move(events_.front());
      events_.pop_front();
      return Res();
    }
    // The upstream ended without an event to hand out: cannot happen, as
    // finishing the utterance always queues the completed event.
    if (res.Is(END_OF_STREAM)) return res;
  }
}

void Decoder2Stream::QueueEvent(RecognitionEvent* event) {
  auto message = std::make_unique<RecognitionEvent>();
  // Swaps the content out instead of copying it, which leaves the caller's event empty.
  message->Swap(event);
  Queue(std::make_shared<MessageObject<RecognitionEvent>>(std::move(message)));
}

Res Decoder2Stream::ProcessFrame(const std::shared_ptr<const Frame>& frame) {
  TimelineBackendEvent timeline;
  timeline.Start(speech::logs::timeline::BackendRecognizerEvent::DECODER,
                 *frame, GetResourceManager());
  // The frame goes in before the time is read, so the intervals below are measured with this frame
  // already handed over. They count decoder time, not wall-clock time.
  RETURN_IF_ERROR(NameFrameFailure(name(), decoder_->AddFrame(frame)));
  last_input_time_usec_ = frame->timestamp / 1000;

  const int64_t now = decoder_->current_frame_time();
  const bool partial_due =
      session_params_.enable_partial_results() &&
      ElapsedMs(now, last_partial_time_) >= decoder_params_.partial_interval_ms();
  const bool decoder_event_due =
      decoder_events_enabled_ && ElapsedMs(now, last_decoder_event_time_) >=
                                     decoder_params_.decoder_event_interval_ms();
  // The inspection interval stands in when no preliminary interval is set. A resulting value of 0
  // or less turns the periodic check off, but not the one made on a flush.
  const int32_t preliminary_interval =
      decoder_params_.has_preliminary_result_interval_ms()
          ? decoder_params_.preliminary_result_interval_ms()
          : decoder_params_.inspect_result_interval_ms();
  const bool preliminary_due =
      preliminary_interval > 0 && preliminary_results_ != nullptr &&
      ElapsedMs(now, last_preliminary_time_) >= preliminary_interval;
  // An installed hook wants a decoder event for each frame, so it defeats the early return below,
  // and a result is then taken for every frame.
  const bool endpointer = static_cast<bool>(run_endpointer_);
  if (!partial_due && !decoder_event_due && !preliminary_due && !endpointer) {
    return Res();
  }

  // The current best result, taken at most once per frame, with its lattice
  // when a partial lattice is due.
  const bool partial_lattice = partial_due && PartialLatticeDue(now);
  std::unique_ptr<DecoderResult> result =
      decoder_->GetResult(/*final=*/false, partial_lattice);
  DecoderEvent decoder_event;
  // One event serves the preliminary check, the hook and the queue. It is made from the result
  // before EmitPartialResult receives that result as mutable.
  if (preliminary_due || decoder_event_due || endpointer) {
    decoder_event = decoder_->MakeDecoderEvent(result.get());
  }
  if (partial_due) {
    EmitPartialResult(result.get(), partial_lattice);
    // The clock moves on even if the partial result was unchanged and not queued, so the next
    // attempt waits a full interval.
    last_partial_time_ = now;
  }
  if (preliminary_due) {
    RunPreliminaryCheck(decoder_event);
    last_preliminary_time_ = now;
  }
  // Runs after the partial and preliminary steps, so their events are queued ahead of the
  // completed event that the hook may trigger.
  if (endpointer) RETURN_IF_ERROR(RunEndpointer(decoder_event));
  if (decoder_event_due) {
    // Moves the event's content away, so this has to stay the last use of decoder_event.
    Queue(std::make_shared<MessageObject<DecoderEvent>>(
        std::make_unique<DecoderEvent>(std::move(decoder_event))));
    last_decoder_event_time_ = now;
  }
  return Res();
}

bool Decoder2Stream::PartialLatticeDue(int64_t now) {
  // Asking has a side effect, the clock update below. Call it only when a partial result is really
  // being made, as ProcessFrame does by testing partial_due first; otherwise a due lattice would
  // be used up without being sent.
  if (!partial_lattice_enabled_ ||
      ElapsedMs(now, last_partial_lattice_time_) <
          decoder_params_.partial_lattice_interval_ms()) {
    return false;
  }
  last_partial_lattice_time_ = now;
  return true;
}

void Decoder2Stream::EmitPartialResult(DecoderResult* result, bool with_lattice) {
  RecognitionEvent event;
  if (FillPartialResult(with_lattice, decoder_params_.always_output_partials(),
                        result, &event)) {
    QueueEvent(&event);
  }
}

bool Decoder2Stream::FillPartialResult(bool with_lattice, bool always,
                                       DecoderResult* result,
                                       RecognitionEvent* event) {
  // False means that there is nothing to send, and the caller must then not queue the event on
  // account of the partial result.
  if (result == nullptr) return false;
  // Partial results wait for the end of the preamble when it is dropped.
#ifdef SPEECH_PHONE_RECOGNIZER
  // In the phone recognizer only on request of the decoder parameters too.
  const bool drop_preamble = session_params_.decode_and_drop_preamble_audio() &&
                             decoder_params_.suppress_partials_before_audio_reset_signal();
#else
  const bool drop_preamble = session_params_.decode_and_drop_preamble_audio();
#endif
  // Position 0 means that no reset signal has marked the end of the preamble yet.
  if (drop_preamble && audio_reset_ms_ == 0) {
    return false;
  }
  SetPreamble(event);
  PartialResult partial;
  bool changed = false;
  const bool made =
      decoder_->MakePartialResult(with_lattice, result, &changed, &partial);
  // A lattice can justify sending a partial result whose text did not change, but only if the
  // result has more than one part.
  const bool lattice_change =
      made && partial.part_size() > 1 && partial.has_lattice_fst();
  if (!changed && !always && !lattice_change) return false;
  event->set_status(STATUS_SUCCESS);
  event->set_event_type(RecognitionEvent::RECOGNITION_RESULT);
  event->mutable_partial_result()->Swap(&partial);
  return true;
}

void Decoder2Stream::RunPreliminaryCheck(const DecoderEvent& decoder_event) {
  CHECK(preliminary_results_ != nullptr);
  RecognitionEvent event;
  // Comes before the stamping below because SetPreamble reads the start time from whatever result
  // the generator put into the event.
  if (!preliminary_results_->MaybeEmit(decoder_event, &event)) return;
  SetSpeechEnd(&event);
  SetPreamble(&event);
  QueueEvent(&event);
}

Res Decoder2Stream::RunEndpointer(const DecoderEvent& decoder_event) {
  CHECK(run_endpointer_);
  bool end_utterance = false;
  ObjectPtr made;
  RETURN_IF_ERROR(run_endpointer_(decoder_event, &end_utterance, &made, audio_reset_ms_));
  if (made != nullptr) {
    // The endpoint must be read before made is moved into the queue. Objects of other types are
    // queued too but leave the speech end time as it was. The event's microseconds are stored as
    // nanoseconds.
    if (auto* endpointer =
            dynamic_cast<const MessageObject<EndpointerEvent>*>(made.get())) {
      speech_end_time_ = endpointer->message().time_usec() * 1000;
    }
    Queue(std::move(made));
  }
  // Finishing comes last: the final result then carries the new speech end time, and the
  // endpointer event precedes the completed one.
  if (end_utterance) RETURN_IF_ERROR(FinishUtterance());
  return Res();
}

Res Decoder2Stream::EmptyFrame(int64_t time_ns) {
  last_input_time_usec_ = time_ns / 1000;
  // Nothing is decoded for an empty frame. The hook still gets an event, carrying just the end
  // time, so it can end the utterance while no real frames arrive.
  if (!run_endpointer_) return Res();
  DecoderEvent decoder_event;
  decoder_event.set_end_time_usec(time_ns / 1000);
  return RunEndpointer(decoder_event);
}

Res Decoder2Stream::Flush(bool end_of_segment) {
  // Runs before either kind of result is taken, so that the result covers the frames received
  // before the flush.
  RETURN_IF_ERROR(NameFrameFailure(name(), decoder_->DecodeAll()));
  RecognitionEvent event;
  if (end_of_segment) {
    RETURN_IF_ERROR(FinalResultOfSegment(&event));
    QueueEvent(&event);
    return Res();
  }
  bool filled = false;
  if (session_params_.enable_partial_results()) {
    // The interval clocks are neither consulted nor moved here. With partial n-best enabled,
    // partial_lattice_on_flush gives a lattice even if the periodic lattices are off.
    const bool with_lattice =
        partial_lattice_enabled_ || (session_params_.enable_partial_nbest() &&
                                     decoder_params_.partial_lattice_on_flush());
    std::unique_ptr<DecoderResult> result =
        decoder_->GetResult(/*final=*/false, with_lattice);
    filled = FillPartialResult(with_lattice, /*always=*/false, result.get(), &event);
  }
  // The generator works on the same event that may already hold the partial result, so a flush
  // inside a segment queues at most one event.
  if (preliminary_results_ != nullptr && preliminary_results_->CheckOnFlush(&event)) {
    filled = true;
  }
  if (filled) QueueEvent(&event);
  return Res();
}

Res Decoder2Stream::FinalResultOfSegment(RecognitionEvent* event) {
  // The search is finished before the final result is taken, and the reset waits until
  // FillFinalEvent is done with the decoder. If finishing fails, the reset is skipped and the
  // error ends the Read.
  RETURN_IF_ERROR(decoder_->FinishSearch());
  std::unique_ptr<DecoderResult> result = decoder_->GetResult(
      /*final=*/true, decoder_->RecognitionResultUsesLattice());
  FillFinalEvent(RecognitionEvent::RECOGNITION_RESULT, result.get(), event);
  ResetForNextSegment();
  return Res();
}

Res Decoder2Stream::FinishUtterance() {
  // Set before the steps that can fail, so that after an error here the next Read drains the
  // upstream instead of decoding on.
  finished_ = true;
  RETURN_IF_ERROR(NameFrameFailure(name(), decoder_->DecodeAll()));
  RETURN_IF_ERROR(decoder_->FinishSearch());
  std::unique_ptr<DecoderResult> result;
  // With no frames decoded the result stays null, yet a completed event with success status is
  // still queued.
  if (decoder_->frames_decoded() > 0) {
    result = decoder_->GetResult(/*final=*/true,
                                 decoder_->RecognitionResultUsesLattice());
  }
  RecognitionEvent event;
  FillFinalEvent(RecognitionEvent::RECOGNITION_COMPLETED, result.get(), &event);
  QueueEvent(&event);
  return Res();
}

void Decoder2Stream::FillFinalEvent(RecognitionEvent::EventType type,
                                    DecoderResult* result,
                                    RecognitionEvent* event) {
  event->set_status(STATUS_SUCCESS);
  if (result != nullptr) {
    decoder_->MakeRecognitionResult(result, event->mutable_result());
    if (preliminary_results_ != nullptr) {
      const DecoderEvent decoder_event = decoder_->MakeDecoderEvent(result);
      // IsSubmit comes first in the condition so that it runs for both event types. Only a
      // segment's result turns into a submit result; the completed event keeps its type, since it
      // marks the end of the utterance.
      if (preliminary_results_->IsSubmit(decoder_event, event) &&
          type == RecognitionEvent::RECOGNITION_RESULT) {
        type = RecognitionEvent::RECOGNITION_SUBMIT_RESULT;
      }
    }
  }
  // Has to follow the filling of the result, because the time is written into the hypotheses
  // already present.
  SetSpeechEnd(event);
#ifdef SPEECH_PHONE_RECOGNIZER
  // An utterance without any result may still report that it heard nothing.
  if (type == RecognitionEvent::RECOGNITION_COMPLETED && !event->has_result() &&
      !final_result_sent_ &&
      session_params_.output_nonspeech_hypothesis_if_no_results()) {
    RecognitionResult* nonspeech = event->mutable_result();
    nonspeech->set_start_time_usec(0);
    nonspeech->set_end_time_usec(last_input_time_usec_);
    nonspeech->add_hypothesis()->set_text("");
    nonspeech->add_hypothesis()->set_prenorm_text("");
  }
#endif
  // Stays set across segment resets, so one earlier result in the utterance is enough to rule out
  // the non-speech result at its end.
  if (event->has_result()) final_result_sent_ = true;
  SetPreamble(event);
  event->set_event_type(type);
}

void Decoder2Stream::SetSpeechEnd(RecognitionEvent* event) const {
  // Zero stands for no endpoint so far. Events without a final result are left alone, as the time
  // belongs to each hypothesis: 1,500,000,000 ns is written as 1,500,000 us.
  if (speech_end_time_ == 0 || !event->has_result()) return;
  for (Hypothesis& hypothesis : *event->mutable_result()->mutable_hypothesis()) {
    hypothesis.set_speech_end_time_usec(
        static_cast<int32_t>(speech_end_time_ / 1000));
  }
}

void Decoder2Stream::SetPreamble(RecognitionEvent* event) const {
  // Until a positive reset position is known, the event gets no preamble fields.
  if (audio_reset_ms_ <= 0) return;
  int64_t start_usec = 0;
  if (event->has_result()) {
    start_usec = event->result().start_time_usec();
  } else if (event->has_partial_result()) {
    start_usec = event->partial_result().start_time_usec();
  } else if (event->has_prefetch_result()) {
    start_usec = event->prefetch_result().start_time_usec();
  }
  // The end of the preamble is relative to the start of the event's result. A reset at 2000 ms and
  // a start at 500,000 us give 1500 ms, which is frame 150 at a 10 ms period. The value is
  // negative when the result starts after the reset.
  const int64_t end_of_preamble_ms = audio_reset_ms_ - start_usec / 1000;
  event->set_end_of_preamble_ms(end_of_preamble_ms);
  // While the frame period is unknown (-1) the frame is 0, as for period 0.
  const int32_t period = decoder_->frame_period_ms();
  event->set_end_of_preamble_frame(period > 0 ? end_of_preamble_ms / period : 0);
}

Decoder::~Decoder() = default;

Res Decoder::Init(const Params& params) {
  // Works on a copy, as the caller's parameters are const. MutableExtension adds the decoder
  // extension if it is absent, so the check for it in the base Init passes; the other settings are
  // handed on unchanged.
  Params copy = params;
  DecoderParams* decoder = copy.MutableExtension(DecoderParams::id);
  decoder->set_decoder_type(DecoderParams::FST_SEARCH);
  decoder->MutableExtension(FstDecoderParams::id)
      ->mutable_search_params()
      ->set_score_type(speech_decoder::FstSearchParams::FLOAT);
  return Decoder2Stream::Init(copy);
}

IntegerDecoder::~IntegerDecoder() = default;

Res IntegerDecoder::Init(const Params& params) {
  // Same path as Decoder::Init, differing just in the integer score type; the copy again keeps the
  // caller's parameters unchanged.
  Params copy = params;
  DecoderParams* decoder = copy.MutableExtension(DecoderParams::id);
  decoder->set_decoder_type(DecoderParams::FST_SEARCH);
  decoder->MutableExtension(FstDecoderParams::id)
      ->mutable_search_params()
      ->set_score_type(speech_decoder::FstSearchParams::INT);
  return Decoder2Stream::Init(copy);
}

REGISTER_CLASS(Decoder2Stream);

}  // namespace vesko
