// vesko::DecoderEndpointerStream: a decoder stream that also decides when
// the utterance has ended.
//
// Everything the embedded decoder stream produces comes out of Read
// unchanged; in addition, at most one END_OF_UTTERANCE endpointer event is
// placed into the decoder's output queue. The decision is taken by a
// DecoderEndpointer on every decoder event, from the decoder's view (silence
// at the end of the best hypothesis, sentence-end cost, transcript) and from
// the silence segments that reader threads derive from optional side inputs
// (signal-level endpointer frames).
//
// Inputs are told apart by the upstream stream's name (a tracer inserted on
// a connection carries it after "from="): the configured mic-closer,
// end-to-end mic-closer and prefetcher names pick the side inputs; otherwise
// the first input feeds the decoder and the second is the mic-closer input.
//
// Registered as "DecoderEndpointerStream". Init, Connect, Read, Close and
// the hooks run on the pipeline's threads as for any stream; the readers run
// their own threads, started on the first Read and joined at destruction.
#ifndef SPEECH_VESKO3_DECODER_ENDPOINTER_DECODER_ENDPOINTER_STREAM_H_
#define SPEECH_VESKO3_DECODER_ENDPOINTER_DECODER_ENDPOINTER_STREAM_H_

#include <cstdint>
#include <memory>
#include <string>

#include "speech/common/status.h"
#include "speech/vesko3/api/recognizer.pb.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/decoder/decoder_params.pb.h"
#include "speech/vesko3/decoder/decoder_stream.h"
#include "speech/vesko3/decoder_endpointer/decoder_endpointer.h"
#include "speech/vesko3/decoder_endpointer/decoder_endpointer_params.pb.h"
#include "speech/vesko3/decoder_endpointer/decoder_endpointer_stream_params.pb.h"
#include "speech/vesko3/decoder_endpointer/reader.h"
#include "speech/vesko3/pipeline/stream.h"

namespace vesko {

class DecoderEndpointerStream : public InputStream {
 public:
  DecoderEndpointerStream();
  // Joins the reader threads that were started (a failure other than the end
  // of the side input is logged), then releases readers, inputs and decoder.
  ~DecoderEndpointerStream() override;

  // Copies the stream, endpointer and decoder parameters (the session's
  // endpointer values override), initialises the embedded decoder and the
  // decision object, and installs the hooks. Fatal without a resource
  // manager.
  Res Init(const Params& params) override;
  // Starts the readers of the side inputs present (once each; a reader that
  // fails to start fails this and every later Read), then reads
  // the embedded decoder.
  Res Read(ObjectPtr* out) override;
  // Closes the decoder, then the mic-closer, end-to-end and prefetcher
  // inputs; stops at the first failure.
  Res Close() override;
  // Places an input by its name, see above. STREAM_NOT_CONNECTABLE for an
  // input that has no place left.
  Res Connect(std::shared_ptr<InputStream> input) override;

  // The side inputs, and whether the decoder has its input.
  const std::shared_ptr<InputStream>& acoustic_input() const { return acoustic_input_; }
  const std::shared_ptr<InputStream>& e2e_input() const { return e2e_input_; }
  const std::shared_ptr<InputStream>& prefetch_input() const { return prefetch_input_; }
  bool decoder_connected() const { return decoder_connected_; }

 protected:
  // Makes the embedded decoder stream; called once, before its first use.
  virtual std::unique_ptr<Decoder2Stream> CreateDecoderStream();
  // The clock of the readers' forced-latency wait: the real one.
  virtual ReaderClock CreateReaderClock();

 private:
  Decoder2Stream* decoder();
  // The decoder's endpointer hook: judges one decoder event and makes the
  // END_OF_UTTERANCE event when the decision object emits one.
  Res EndpointDecoderEvent(const DecoderEvent& event, bool* close_the_stream, ObjectPtr* out,
                           int64_t audio_reset_ms);
  // The preliminary-result check: acoustic silence at the event's time, else
  // the decoder's silence.
  bool IsPreliminaryResultReady(const DecoderEvent& event);
  // Whether the input's name is, or carries after "from=", the name.
  static bool Matches(const InputStream& input, const std::string& name);

  std::unique_ptr<Decoder2Stream> decoder_;
  DecoderEndpointer endpointer_;
  DecoderEndpointerParams params_;
  DecoderEndpointerStreamParams stream_params_;
  DecoderParams decoder_params_;
  bool decoder_connected_ = false;
  std::shared_ptr<InputStream> acoustic_input_;
  std::shared_ptr<InputStream> e2e_input_;
  std::shared_ptr<InputStream> prefetch_input_;
  std::unique_ptr<AcousticEndpointerReader> acoustic_reader_;
  std::unique_ptr<EndToEndMicCloserReader> e2e_reader_;
  std::unique_ptr<AcousticEndpointerReader> prefetch_reader_;
  // Which reader threads were started, and so must be joined.
  bool acoustic_started_ = false;
  bool e2e_started_ = false;
  bool prefetch_started_ = false;
  // The failure of a reader's Init or Start, returned by every later Read.
  Res reader_failure_;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_DECODER_ENDPOINTER_DECODER_ENDPOINTER_STREAM_H_
