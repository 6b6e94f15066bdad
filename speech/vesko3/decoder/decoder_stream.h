// vesko::Decoder2Stream: the stream that turns feature frames into
// recognition events.
//
// It pulls frames and in-band signals from its upstream, hands every frame to
// a decoder (vesko::DecoderBase), and at the configured intervals of decoder
// time asks the decoder for its current best result to make partial results,
// preliminary results and decoder events, and to feed the endpointer hook.
// A flush with end of segment gives the segment's final result; the end of
// the upstream (or the hook) ends the utterance with exactly one
// RECOGNITION_COMPLETED event. Everything produced is queued and returned one
// object per Read: MessageObject<RecognitionEvent>, MessageObject<
// DecoderEvent>, or what the endpointer hook makes. All work happens on the
// thread that calls Read.
//
// Registered as "Decoder2Stream" (decoder and score type from the
// parameters), "Decoder" (FST search, float scores) and "IntegerDecoder"
// (FST search, integer scores).
//
// The phone recognizer registers "Decoder2Stream" alone; there a flush
// without end of segment is ignored when ignore_flush_signal is set, and a
// dropped preamble suppresses partial results only with
// suppress_partials_before_audio_reset_signal.
#ifndef SPEECH_VESKO3_DECODER_DECODER_STREAM_H_
#define SPEECH_VESKO3_DECODER_DECODER_STREAM_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "speech/decoder2/inspector.h"
#include "speech/vesko3/api/recognizer.pb.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/core/object.h"
#include "speech/vesko3/decoder/decoder_params.pb.h"
#include "speech/vesko3/frontend/segmenter_params.pb.h"
#include "speech/vesko3/pipeline/stream.h"

namespace vesko {

class DecoderBase;
class DecoderResult;
class Frame;
class Logger;
class PreliminaryResultGenerator;
class ResourceManager;

// A search inspector created by class name (the session's
// tracing_inspector) when a debugger is attached.
class DecoderInspector : public speech_decoder::Inspector, public Object {
 public:
  virtual Res Init(const Params& params, ResourceManager* manager) = 0;
};

class Decoder2Stream : public InputStream {
 public:
  // Called with the current decoder event; may set *end_utterance, may put
  // one object to queue into *out (normally an endpointer event), and gets
  // the last audio reset position in ms. An error ends the Read with it.
  using EndpointerHook = std::function<Res(const DecoderEvent& event,
                                           bool* end_utterance, ObjectPtr* out,
                                           int64_t audio_reset_ms)>;
  using PreliminaryCheck = std::function<bool(const DecoderEvent& event)>;

  Decoder2Stream();
  // Closes the input (a failure is logged).
  ~Decoder2Stream() override;

  // Copies the session, segmenter and decoder parameters, applies the
  // session to the decoder parameters, creates and initialises the decoder,
  // installs a search inspector when a debugger is attached, and creates the
  // preliminary-result generator when the session asks for result prefetch.
  Res Init(const Params& params) override;
  // The next queued object; decodes until there is one. END_OF_STREAM (or
  // the upstream's last status) once the utterance is done and drained.
  Res Read(ObjectPtr* out) override;
  // Closes and releases the upstream; OK without one.
  Res Close() override;
  // The first input becomes the upstream; a later one puts a
  // SegmenterStream over the previous upstream and the new input.
  Res Connect(std::shared_ptr<InputStream> input) override;

  // A new decoder of decoder_params().decoder_type(), or null when none is
  // registered for it.
  virtual std::unique_ptr<DecoderBase> CreateDecoder();

  // Hands check to the preliminary-result generator, when there is one.
  void SetPreliminaryResultCallback(PreliminaryCheck check);

  const DecoderParams& decoder_params() const { return decoder_params_; }
  const RecognizerSessionParams& session_params() const { return session_params_; }
  DecoderBase* decoder() const { return decoder_.get(); }

 private:
  Res ApplySession();
  Res SetUpInspector(const Params& params);
  void ResetForNextSegment();
  void Queue(ObjectPtr object) { events_.push_back(std::move(object)); }
  void QueueEvent(RecognitionEvent* event);

  Res ProcessFrame(const std::shared_ptr<const Frame>& frame);
  Res EmptyFrame(int64_t time_ns);
  Res Flush(bool end_of_segment);
  // Whether the partial result of now carries a lattice; a due one moves the
  // lattice clock on.
  bool PartialLatticeDue(int64_t now);
  void EmitPartialResult(DecoderResult* result, bool with_lattice);
  bool FillPartialResult(bool with_lattice, bool always, DecoderResult* result,
                         RecognitionEvent* event);
  void RunPreliminaryCheck(const DecoderEvent& decoder_event);
  Res RunEndpointer(const DecoderEvent& decoder_event);
  Res FinalResultOfSegment(RecognitionEvent* event);
  Res FinishUtterance();
  void FillFinalEvent(RecognitionEvent::EventType type, DecoderResult* result,
                      RecognitionEvent* event);
  void SetSpeechEnd(RecognitionEvent* event) const;
  void SetPreamble(RecognitionEvent* event) const;

  RecognizerSessionParams session_params_;
  SegmenterParams segmenter_params_;
  DecoderParams decoder_params_;
  std::unique_ptr<DecoderBase> decoder_;
  std::unique_ptr<PreliminaryResultGenerator> preliminary_results_;
  std::shared_ptr<InputStream> input_;
  std::deque<ObjectPtr> events_;
  const std::shared_ptr<Logger>* logger_ = nullptr;

 public:
  // The endpointer hook; empty unless the owner installs one.
  EndpointerHook run_endpointer_;

 private:
  // Decoder times (ns) of the last partial result, partial result with
  // lattice, decoder event and preliminary check; 0 after a segment reset.
  int64_t last_partial_time_ = 0;
  int64_t last_partial_lattice_time_ = 0;
  int64_t last_decoder_event_time_ = 0;
  int64_t last_preliminary_time_ = 0;
  bool partial_lattice_enabled_ = false;
  bool decoder_events_enabled_ = false;
  bool finished_ = false;
  bool initialized_ = false;
  int64_t speech_end_time_ = 0;  // ns, from the hook's last endpointer event
  int64_t audio_reset_ms_ = 0;   // of the last audio reset signal
  // The phone recognizer's non-speech result: the time (us) of the last frame
  // or empty-frame signal, and whether a final event already had a result.
  int64_t last_input_time_usec_ = 0;
  bool final_result_sent_ = false;
};

// FST search with float scores, whatever the parameters say.
class Decoder : public Decoder2Stream {
 public:
  ~Decoder() override;
  Res Init(const Params& params) override;
};

// FST search with integer scores, whatever the parameters say.
class IntegerDecoder : public Decoder2Stream {
 public:
  ~IntegerDecoder() override;
  Res Init(const Params& params) override;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_DECODER_DECODER_STREAM_H_
