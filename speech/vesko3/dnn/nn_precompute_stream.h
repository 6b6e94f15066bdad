// vesko::NNPrecomputeStream: runs a "NeuralNet" resource over the frames that
// pass through, in micro-batches, and hands on one frame per input frame:
// either the packed (or dequantized) input of the output layer, which a
// score cache with precomputed_frontend finishes, or, with
// include_last_layer, one cost per network output for a batch score cache.
// With sample_every_n n, the first frame of every n is evaluated and its
// result repeated, with their own times and indices, for the others. Signals
// pass through in order, after the frames read before them.
//
// Refused at Init with INITIALIZATION_ERROR: a missing net, sample_every_n
// or micro_batch_size below 1, dequantize_activations with
// include_last_layer, an lm_weight that is set but not positive, and INT32
// outputs of a net whose integer outputs the cores do not compute (or whose
// integer scale is beyond int32). A frame whose size is not the net's input
// dimension fails Read with STREAM_INVALID_FRAME_DIMENSION.
#ifndef SPEECH_VESKO3_DNN_NN_PRECOMPUTE_STREAM_H_
#define SPEECH_VESKO3_DNN_NN_PRECOMPUTE_STREAM_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "speech/vesko3/dnn/neural_net.h"
#include "speech/vesko3/dnn/nn_precompute_stream_params.pb.h"
#include "speech/vesko3/frontend/base/frame.h"
#include "speech/vesko3/pipeline/stream.h"

namespace vesko {

class NNPrecomputeStream : public InputStream {
 public:
  Res Init(const Params& params) override;
  Res Read(ObjectPtr* result) override;
  Res Close() override;
  Res Connect(std::shared_ptr<InputStream> input) override;

 private:
  using Frames = std::vector<std::shared_ptr<Frame>>;

  Res FillBuffer();
  // Up to micro_batch_size × sample_every_n objects from upstream.
  Res ReadFrames(std::vector<std::shared_ptr<const Frame>>* batch_frames,
                 std::vector<std::shared_ptr<const Frame>>* all_frames,
                 ObjectPtr* signal);
  void ComputeBatch(const std::vector<std::shared_ptr<const Frame>>& frames,
                    std::vector<std::shared_ptr<Frame>>* outputs) const;

  std::unique_ptr<NNPrecomputeStreamParams> config_;
  std::deque<ObjectPtr> buffered_results_;
  std::shared_ptr<InputStream> feature_stream_;
  const NeuralNet* neural_net_ = nullptr;
  // trunc(1024 / lm_weight) for INT32 outputs with lm_weight.
  int32_t integer_scale_ = 0;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_DNN_NN_PRECOMPUTE_STREAM_H_
