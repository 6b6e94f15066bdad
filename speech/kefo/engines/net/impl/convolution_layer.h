// The convolution layer: K filters of F weights run along the sum of the
// layer's inputs with stride one and no padding at C positions, a bias per
// filter, then max-pooling of P adjacent positions, starting from 0 (so the
// layer always rectifies; activation 6 also clips at 1). Four stages: input
// sum (split by rows), patches (by positions), filters (float: by patch
// columns; 8-bit: last shard), pooling (by pooled columns). The output of a
// slot is ordered [pooled position][filter].
//
// The configuration must satisfy C <= n_inputs - F + 1, P >= 1 dividing C
// and n_outputs = K × C / P; the network's validation refuses others before
// a layer is made.
#ifndef SPEECH_KEFO_ENGINES_NET_IMPL_CONVOLUTION_LAYER_H_
#define SPEECH_KEFO_ENGINES_NET_IMPL_CONVOLUTION_LAYER_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "speech/kefo/engines/net/engine_build.h"
#include "speech/kefo/engines/net/impl/layer_base.h"
#include "speech/kefo/engines/net/network_config_cc.h"

namespace kefo {
KEFO_BUILD_NAMESPACE_BEGIN

class ConvolutionLayer : public StatelessLayer {
 public:
  ConvolutionLayer(const ConvolutionLayerConfig& config, int max_batch_size,
                   const std::vector<Connection*>& connections, int flags, int sequence_length,
                   int layer_id);

  void Compute(int stage, int num_batches, const int* batch_in_use, int shard,
               int shard_count, int time_index, LayerLog* log) override;
  int GetNumComputeStages() override { return 4; }

  virtual void ExtractPatches(int num_batches, const int* batch_in_use, int shard,
                              int shard_count);
  virtual void ApplyFilters(int num_batches, const int* batch_in_use, int shard,
                            int shard_count, LayerLog* log) = 0;
  virtual void Pool(int num_batches, const int* batch_in_use, int shard, int shard_count,
                    int time_index);

 protected:
  void SumInputs(int num_batches, int shard, int shard_count, int time_index);
  // Adds the biases to the filter-output columns [first, first + count)
  // whose slot is in use.
  void AddBiases(const int* batch_in_use, int first, int count);

  const ConvolutionLayerConfig& config_;
  const int filter_dimension_;  // F.
  const int n_filters_;         // K.
  const int n_convolutions_;    // C.
  const int pooling_;           // P.
  std::unique_ptr<float[]> input_sum_;
  std::unique_ptr<float[]> patches_;
  std::unique_ptr<float[]> filter_output_;
};

class FloatConvolutionLayer : public ConvolutionLayer {
 public:
  using ConvolutionLayer::ConvolutionLayer;
  void ApplyFilters(int num_batches, const int* batch_in_use, int shard, int shard_count,
                    LayerLog* log) override;
};

class Uint8ConvolutionLayer : public ConvolutionLayer {
 public:
  Uint8ConvolutionLayer(const ConvolutionLayerConfig& config, int max_batch_size,
                        const std::vector<Connection*>& connections, int flags,
                        int sequence_length, int layer_id);
  void ApplyFilters(int num_batches, const int* batch_in_use, int shard, int shard_count,
                    LayerLog* log) override;

 private:
  std::unique_ptr<uint8_t[]> patch_codes_;
  const bool row_per_output_;
};

KEFO_BUILD_NAMESPACE_END
}  // namespace kefo

#endif  // SPEECH_KEFO_ENGINES_NET_IMPL_CONVOLUTION_LAYER_H_
