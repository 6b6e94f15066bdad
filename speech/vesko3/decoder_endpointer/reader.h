// Readers of the decoder endpointer stream's side inputs.
//
// Each reader is a thread that pulls its side input as fast as the input
// produces, independently of the decoder's pace, and keeps a summary that the
// decoder-side logic reads when a decoder event arrives:
// - AcousticEndpointerReader turns signal-level endpointer frames into
//   silence segments;
// - EndToEndMicCloserReader turns model posteriors into a close-the-mic
//   verdict.
//
// Without forced latency a frame is processed on arrival, on the reader's
// thread. With force_decoder_latency_ms set, frames are only queued, and
// UpdateWithDecoderEvent processes exactly those up to the decoder's time
// plus that latency, waiting (by polling) while the reader is behind.
//
// Threads: Start, Join and destruction belong to the owner; the reader
// thread runs Run; the owner's thread calls UpdateWithDecoderEvent and the
// getters. mutex_ guards the reader state and is held while ProcessFrame
// runs; segments_mutex_ and score_mutex_ are taken inside ProcessFrame
// (after mutex_) and alone by the getters, which return copies.
#ifndef SPEECH_VESKO3_DECODER_ENDPOINTER_READER_H_
#define SPEECH_VESKO3_DECODER_ENDPOINTER_READER_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "absl/time/time.h"
#include "base/mutex.h"
#include "speech/common/status.h"
#include "speech/vesko3/api/recognizer.pb.h"
#include "speech/vesko3/core/thread.h"
#include "speech/vesko3/decoder_endpointer/end_to_end_mic_closer_params.pb.h"
#include "speech/vesko3/decoder_endpointer/silence_segment.h"
#include "speech/vesko3/frontend/base/frame.h"
#include "speech/vesko3/pipeline/data_queue_stream.h"
#include "speech/vesko3/pipeline/stream.h"

namespace vesko {

class ResourceManager;

// The time source and the sleep of the forced-latency wait.
struct ReaderClock {
  std::function<absl::Time()> now;
  std::function<void(absl::Duration)> sleep;

  // The wall clock and a real sleep.
  static ReaderClock Real();
};

// The time of a frame in microseconds: the decision time of an endpointer
// frame, else the frame's own time.
int64_t FrameTimeUsec(const Frame& frame);

class Reader : public Thread {
 public:
  // input must not be null.
  Reader(std::shared_ptr<InputStream> input, bool force_latency, int32_t force_decoder_latency_ms,
         ReaderClock clock = ReaderClock::Real());
  ~Reader() override = default;

  // The thread body: reads the side input until it fails (normally with
  // END_OF_STREAM) or processing fails, and returns that status.
  Res Run() override;

  // Updates the summary with one side-input frame; last_event is the newest
  // decoder event. Called with mutex_ held.
  virtual Res ProcessFrame(const std::shared_ptr<const Frame>& frame,
                           const DecoderEvent& last_event) = 0;

  // Records the decoder's newest event; with forced latency, also processes
  // the queued frames up to its end time plus the latency. JOIN_THREAD_FAILED
  // when the reader has not read far enough within 100 seconds.
  Res UpdateWithDecoderEvent(const DecoderEvent& event);

  // Records that the reader ended with status without its thread running
  // (its Init or Start failed), as a thread that ended would: a wait for it
  // ends at once.
  void EndWithoutThread(const Res& status);

  // How far (ms) the side input is ahead of the decoder.
  int64_t DecoderLatencyMs() const;
  // The later of the last processed frame's time and the decoder's time.
  int64_t DetectedTimeUsec() const;

 private:
  // Whether the forced-latency wait may end. Requires mutex_.
  bool EnoughRead(int64_t target_usec) const;

  int64_t last_frame_time_usec_ = 0;
  DecoderEvent last_decoder_event_;
  std::deque<std::shared_ptr<const Frame>> pending_frames_;
  bool end_of_stream_ = false;
  Res status_;
  mutable Mutex mutex_;

  const std::shared_ptr<InputStream> input_;
  const bool force_latency_;
  const int32_t force_decoder_latency_ms_;
  const ReaderClock clock_;
};

class AcousticEndpointerReader : public Reader {
 public:
  using Reader::Reader;

  // Objects other than endpointer frames are accepted and ignored. A frame
  // must hold exactly one value: 1.0 is speech, any other value silence.
  Res ProcessFrame(const std::shared_ptr<const Frame>& frame,
                   const DecoderEvent& last_event) override;

  // The segments still of interest, oldest first; the last one may be open.
  std::vector<SilenceSegment> GetSilenceSegments() const;
  // The newest segment that covers time_usec (an open one covers every time
  // from its start on).
  bool GetSilenceSegmentAt(int64_t time_usec, SilenceSegment* silence) const;

 private:
  // Starts with the silence before any speech.
  std::deque<SilenceSegment> segments_ = {SilenceSegment{0, 0, 0, true}};
  bool in_speech_ = false;
  mutable Mutex segments_mutex_;
};

// The decoder events' phone counts, for the phone-rate features.
struct PhoneRateHistory {
  std::vector<int32_t> num_phones;
  int64_t last_event_time_usec = -1;
  int32_t event_period_ms = -1;
};

// Phones per second over the trailing window, aligned to whole event
// periods; 0 without two entries, a period or a window.
float PhoneRate(const PhoneRateHistory& history, int32_t window_ms);

// The model's input frame for one side-input frame and the newest decoder
// event; updates the history with the event.
std::shared_ptr<Frame> BuildModelFeatures(const Frame& frame, const DecoderEvent& event,
                                          const DecoderEndpointerModelFeatureBuilderParams& params,
                                          PhoneRateHistory* history);

class EndToEndMicCloserReader : public Reader {
 public:
  using Reader::Reader;

  // Sets the parameters, the starting score and the model input queue. The
  // model that turns the queued features into posteriors is not part of this
  // build, so Init always fails with STREAM_BROKEN and the thread is never
  // started.
  Res Init(const ResourceManager* resource_manager, const EndToEndMicCloserParams& params);

  // Queues the frame's features for the model, reads one posterior frame
  // from the model output and updates the verdict.
  Res ProcessFrame(const std::shared_ptr<const Frame>& frame,
                   const DecoderEvent& last_event) override;

  bool ShouldCloseMic() const;

  // Attaches a stream in place of the model's output (tests only).
  void AttachModelOutputForTesting(std::shared_ptr<InputStream> model_output) {
    model_output_ = std::move(model_output);
  }
  const std::shared_ptr<DataQueueStream>& model_input() const { return model_input_; }

 private:
  bool close_mic_ = false;
  float score_ = 1.0f;
  mutable Mutex score_mutex_;
  std::shared_ptr<DataQueueStream> model_input_;
  std::shared_ptr<InputStream> model_output_;
  EndToEndMicCloserParams params_;
  PhoneRateHistory phone_rate_history_;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_DECODER_ENDPOINTER_READER_H_
