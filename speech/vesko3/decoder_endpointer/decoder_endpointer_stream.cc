/*
 * Couples an embedded decoder with an end-of-utterance decision. Init copies the parameters and
 * hangs its hooks on the decoder; it must come before Connect, because the configured names that
 * place the inputs are among those parameters. Read starts a reader thread per side input and then
 * delegates to the decoder, which calls back with decoder events. The endpointing hook brings the
 * readers up to date with the event, hands their values to endpointer_, and turns a decision into
 * an EndpointerEvent for the decoder to put out.
 */
#include "speech/vesko3/decoder_endpointer/decoder_endpointer_stream.h"

#include <algorithm>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/core/registry.h"

namespace vesko {

DecoderEndpointerStream::DecoderEndpointerStream() = default;

// Joins come first, because the threads work on readers and inputs that are released below; the
// decoder goes later, with the members.
DecoderEndpointerStream::~DecoderEndpointerStream() {
  auto join = [](Reader* reader, bool started, const char* what) {
    // A reader whose Init or Start failed exists but has no thread to join.
    if (reader == nullptr || !started) return;
    const Res res = reader->Join();
    if (res.IsError() && !res.Is(END_OF_STREAM)) LOG(ERROR) << what << res;
  };
  join(acoustic_reader_.get(), acoustic_started_, "Acoustic ep reader thread failed: ");
  join(e2e_reader_.get(), e2e_started_, "End-to-end mic closer thread failed: ");
  join(prefetch_reader_.get(), prefetch_started_, "Prefetch reader thread failed: ");
  e2e_reader_.reset();
  prefetch_reader_.reset();
  acoustic_reader_.reset();
  acoustic_input_.reset();
  e2e_input_.reset();
  prefetch_input_.reset();
}

std::unique_ptr<Decoder2Stream> DecoderEndpointerStream::CreateDecoderStream() {
  return std::make_unique<Decoder2Stream>();
}

ReaderClock DecoderEndpointerStream::CreateReaderClock() { return ReaderClock::Real(); }

// Connect and Init can each be the first to need the decoder. It is made on demand rather than in
// the constructor, where a virtual call would not reach a derived class's CreateDecoderStream.
Decoder2Stream* DecoderEndpointerStream::decoder() {
  if (decoder_ == nullptr) {
    decoder_ = CreateDecoderStream();
    CHECK(decoder_ != nullptr);
  }
  return decoder_.get();
}

bool DecoderEndpointerStream::Matches(const InputStream& input, const std::string& name) {
  // Without this an unset name would match any input whose name contains "from=".
  if (name.empty()) return false;
  const std::string input_name = input.name();
  return input_name == name || absl::StrContains(input_name, absl::StrCat("from=", name));
}

// Tries the places in a fixed order, so a name that fits two of them goes to the earlier:
// prefetcher, acoustic, end-to-end, decoder. A side input that matches by name replaces the one
// already in its place.
Res DecoderEndpointerStream::Connect(std::shared_ptr<InputStream> input) {
  CHECK(input != nullptr);
  // This outranks the end-to-end name below, so an end-to-end input must be connected before the
  // decoder's input or after the acoustic one.
  const bool unnamed_acoustic = decoder_connected_ && acoustic_input_ == nullptr;
  if (Matches(*input, stream_params_.prefetcher_stream_name())) {
    prefetch_input_ = std::move(input);
    return Res();
  }
  if (Matches(*input, stream_params_.mic_closer_stream_name()) || unnamed_acoustic) {
    acoustic_input_ = std::move(input);
    return Res();
  }
  if (Matches(*input, stream_params_.e2e_mic_closer_stream_name())) {
    e2e_input_ = std::move(input);
    return Res();
  }
  if (!decoder_connected_) {
    RETURN_IF_ERROR(decoder()->Connect(std::move(input)));
    decoder_connected_ = true;
    return Res();
  }
  return Res(STREAM_NOT_CONNECTABLE,
             absl::StrCat("Unexpected input from '", input->name(), "' to '", name(), "'"));
}

Res DecoderEndpointerStream::Init(const Params& params) {
  stream_params_ = params.GetExtension(DecoderEndpointerStreamParams::id);
  params_ = params.GetExtension(DecoderEndpointerParams::id);
  decoder_params_ = params.GetExtension(DecoderParams::id);
  const RecognizerSessionParams& session = params.GetExtension(RecognizerSessionParams::id);
  if (session.has_decoder_endpointer_params()) {
    // Singular fields set in the session replace the values from params; unset ones keep them.
    // This copy serves the enable test and the forced latency.
    params_.MergeFrom(session.decoder_endpointer_params());
  }
  CHECK_NOTNULL(GetResourceManager());

  Decoder2Stream* stream = decoder();
  stream->SetResourceManager(GetResourceManager());
  stream->set_name(absl::StrCat(name(), ".decoder"));
  RETURN_IF_ERROR(stream->Init(params));
  RETURN_IF_ERROR(endpointer_.Init(params, *GetResourceManager()));

  stream->run_endpointer_ = [this](const DecoderEvent& event, bool* close_the_stream,
                                   ObjectPtr* out, int64_t audio_reset_ms) {
    return EndpointDecoderEvent(event, close_the_stream, out, audio_reset_ms);
  };
  if (stream_params_.preliminary_result_acoustic_silence_threshold_ms() > 0) {
    stream->SetPreliminaryResultCallback(
        [this](const DecoderEvent& event) { return IsPreliminaryResultReady(event); });
  }
  return Res();
}

Res DecoderEndpointerStream::Read(ObjectPtr* out) {
  const bool force_latency = params_.has_force_decoder_latency_ms();
  const int32_t latency_ms = params_.force_decoder_latency_ms();
  // A reader that could not be set going fails this and every later Read;
  // it counts as ended, so nothing waits for it.
  RETURN_IF_ERROR(reader_failure_);
  auto set_going = [this](Reader* reader, Res res) {
    if (res.IsError()) {
      reader->EndWithoutThread(res);
      reader_failure_ = res;
    }
    return res;
  };
  // The null test on the reader makes this happen once per input, on the first Read that finds the
  // input connected; replacing the input afterwards does not reach the running reader.
  if (acoustic_input_ != nullptr && acoustic_reader_ == nullptr) {
    acoustic_reader_ = std::make_unique<AcousticEndpointerReader>(
        acoustic_input_, force_latency, latency_ms, CreateReaderClock());
    RETURN_IF_ERROR(set_going(acoustic_reader_.get(), acoustic_reader_->Start()));
    acoustic_started_ = true;
  }
  if (e2e_input_ != nullptr && e2e_reader_ == nullptr) {
    e2e_reader_ = std::make_unique<EndToEndMicCloserReader>(e2e_input_, force_latency,
                                                            latency_ms, CreateReaderClock());
    // Init comes before Start, and a failure in either leaves e2e_started_ false, so the
    // destructor does not join.
    RETURN_IF_ERROR(set_going(
        e2e_reader_.get(),
        e2e_reader_->Init(GetResourceManager(), stream_params_.end_to_end_mic_closer_params())));
    RETURN_IF_ERROR(set_going(e2e_reader_.get(), e2e_reader_->Start()));
    e2e_started_ = true;
  }
  if (prefetch_input_ != nullptr && prefetch_reader_ == nullptr) {
    prefetch_reader_ = std::make_unique<AcousticEndpointerReader>(
        prefetch_input_, force_latency, latency_ms, CreateReaderClock());
    RETURN_IF_ERROR(set_going(prefetch_reader_.get(), prefetch_reader_->Start()));
    prefetch_started_ = true;
  }
  return decoder()->Read(out);
}

Res DecoderEndpointerStream::Close() {
  // decoder_ is tested directly, since decoder() would create one just to close it.
  if (decoder_ != nullptr) RETURN_IF_ERROR(decoder_->Close());
  for (const std::shared_ptr<InputStream>* input : {&acoustic_input_, &e2e_input_, &prefetch_input_}) {
    if (*input != nullptr) RETURN_IF_ERROR((*input)->Close());
  }
  return Res();
}

Res DecoderEndpointerStream::EndpointDecoderEvent(const DecoderEvent& event,
                                                  bool* close_the_stream, ObjectPtr* out,
                                                  int64_t audio_reset_ms) {
  *close_the_stream = false;
  // Acoustic endpointing counts only with a mic-closer input. When neither kind applies, out stays
  // untouched and the readers are not advanced.
  const bool enabled = params_.enable_decoder_endpointing() ||
                       (params_.enable_acoustic_endpointing() && acoustic_input_ != nullptr);
  if (!enabled) return Res();

  int32_t latency_ms = 0;
  int64_t detected_usec = 0;
  std::vector<SilenceSegment> segments;
  if (acoustic_reader_ != nullptr) {
    RETURN_IF_ERROR(acoustic_reader_->UpdateWithDecoderEvent(event));
    latency_ms = static_cast<int32_t>(acoustic_reader_->DecoderLatencyMs());
    detected_usec = acoustic_reader_->DetectedTimeUsec();
    segments = acoustic_reader_->GetSilenceSegments();
  } else {
    // With no acoustic reader the detected time is the event's end plus the forced latency, a
    // negative latency counting as none: an end of 20000 with 20 ms gives 40000.
    detected_usec =
        event.end_time_usec() + std::max<int64_t>(0, int64_t{params_.force_decoder_latency_ms()} * 1000);
  }

  bool e2e_close = false;
  int64_t e2e_latency_ms = 0;
  if (e2e_reader_ != nullptr) {
    RETURN_IF_ERROR(e2e_reader_->UpdateWithDecoderEvent(event));
    e2e_close = e2e_reader_->ShouldCloseMic();
    e2e_latency_ms = e2e_reader_->DecoderLatencyMs();
  }

  EndOfUtteranceInfo info;
  bool emit = false;
  RETURN_IF_ERROR(endpointer_.ProcessDecoderEvent(
      event, latency_ms, detected_usec, segments, e2e_reader_ != nullptr, e2e_close,
      e2e_latency_ms, close_the_stream, &emit, &info, audio_reset_ms));
  if (!emit) return Res();

  EndpointerEvent endpointer_event;
  endpointer_event.set_event_type(EndpointerEvent::END_OF_UTTERANCE);
  endpointer_event.set_time_usec(info.time_usec);
  if (EndpointerEvent::EpType_IsValid(info.end_of_utterance_type)) {
    endpointer_event.set_end_of_utterance_type(
        static_cast<EndpointerEvent::EpType>(info.end_of_utterance_type));
  }
  endpointer_event.set_detected_time_usec(detected_usec);
  // A range test, so it depends on the enum numbers lying together. The silence decisions carry
  // their threshold, cut to whole milliseconds: 30000 becomes 30.
  if (info.end_of_utterance_type >= EndpointerEvent::ACOUSTIC_SILENCE &&
      info.end_of_utterance_type <= EndpointerEvent::ACOUSTIC_SILENCE_USING_DECODER) {
    endpointer_event.set_silence_threshold_msec(info.silence_threshold_usec / 1000);
  }
  // Left unset without an acoustic reader, so a consumer of the event can tell an unmeasured
  // latency from a latency of 0.
  if (acoustic_reader_ != nullptr) endpointer_event.set_decoder_latency_msec(latency_ms);
  *out = std::make_shared<MessageObject<EndpointerEvent>>(endpointer_event);
  return Res();
}

bool DecoderEndpointerStream::IsPreliminaryResultReady(const DecoderEvent& event) {
  if (prefetch_reader_ != nullptr) {
    // A failure only means the acoustic view is not available.
    (void)prefetch_reader_->UpdateWithDecoderEvent(event);
    SilenceSegment segment;
    // A segment that starts at 0 is silence since the beginning of the audio and does not count.
    // One from 30000 to 50000 lasts 20 ms and meets a threshold of 20.
    if (prefetch_reader_->GetSilenceSegmentAt(event.end_time_usec(), &segment) &&
        segment.start_usec > 0 &&
        stream_params_.preliminary_result_acoustic_silence_threshold_ms() <=
            (segment.end_usec - segment.start_usec) / 1000) {
      return true;
    }
  }
  const int32_t silence_ms = decoder_params_.preliminary_result_use_last_phone_duration()
                                 ? event.last_phone_to_end_ms()
                                 : event.silence_suffix_ms();
  const int32_t threshold_ms = decoder_params_.preliminary_result_silence_threshold_ms();
  // A threshold of 0 switches this test off; otherwise a silence of 0 would already pass it.
  return threshold_ms > 0 && silence_ms >= threshold_ms;
}

}  // namespace vesko
