// vesko::StabilityBinnerStream ("StabilityBinnerStream"): a pass-through
// stream that bins the parts of each partial result by stability
// (speech::StabilityBinner: neighbouring parts of one bin joined,
// stabilities quantised to the configured bins) and drops a partial result
// whose binned form equals the previous one's. An event with a final result
// starts a new history. Every other object passes unchanged.
//
// Parameters: vesko.StabilityBinnerParams (required), `bins` a list of bin
// values separated by spaces. Read by one thread.
#ifndef SPEECH_VESKO3_DECODER_STABILITY_BINNER_STREAM_H_
#define SPEECH_VESKO3_DECODER_STABILITY_BINNER_STREAM_H_

#include "speech/decoder/stabilizer/stability_binner.h"
#include "speech/vesko3/pipeline/stream.h"

namespace vesko {

class StabilityBinnerStream : public TransitStream {
 public:
  // INITIALIZATION_ERROR without the parameters or without any bin.
  Res Init(const Params& params) override;
  Res Read(ObjectPtr* out) override;

 private:
  InputStream* input_stream() const { return input().get(); }

  speech::StabilityBinner binner_;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_DECODER_STABILITY_BINNER_STREAM_H_
