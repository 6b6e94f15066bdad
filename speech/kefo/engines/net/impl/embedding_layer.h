// The embedding layer (full build): each input vector carries S indices
// (as floats, decoded as trunc(double(v) + 0.5)), and the layer adds column
// k of the connection's E × D matrix to its output per index, summed into
// one E vector, or side by side in S segments of E rows with west_input.
// Then the activation of the fully connected family. The float layer
// shards rows without west_input; with it, and always in the 8-bit layer,
// stage 0 runs in the last shard.
#ifndef SPEECH_KEFO_ENGINES_NET_IMPL_EMBEDDING_LAYER_H_
#define SPEECH_KEFO_ENGINES_NET_IMPL_EMBEDDING_LAYER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "speech/kefo/engines/net/impl/layer_base.h"
#include "speech/kefo/engines/net/network_config_cc.h"

namespace kefo {

class EmbeddingLayer : public StatelessLayer {
 public:
  // Fatal when base_config.version < 2.
  EmbeddingLayer(const EmbeddingLayerConfig& config, int max_batch_size,
                 const std::vector<Connection*>& connections, int flags, int sequence_length,
                 int layer_id);

  void Compute(int stage, int num_batches, const int* batch_in_use, int shard,
               int shard_count, int time_index, LayerLog* log) override;
  int GetNumComputeStages() override;

  virtual void ComputeLinear(int num_batches, const int* batch_in_use, int shard,
                             int shard_count, int time_index) = 0;
  virtual int GetDenseInputCount() { return config_.base_config.n_inputs; }
  // Fatal unless 0 <= index < GetDenseInputCount().
  virtual void CheckSparseInputIndex(int sparse_input_index);

 protected:
  // The checked index an input element selects.
  int IndexOf(float value);
  // The biases into every segment of slot b's column (the whole column
  // without west_input).
  void SetBiases(float* column);

  const EmbeddingLayerConfig& config_;
  const Activation activation_;
  const int width_;  // E.
  const int sparse_;  // S.
  const bool west_;
  std::map<int, const KefoMatrix*> weights_;

 private:
  std::unique_ptr<float[]> softmax_scratch_;
};

class FloatEmbeddingLayer : public EmbeddingLayer {
 public:
  using EmbeddingLayer::EmbeddingLayer;
  void ComputeLinear(int num_batches, const int* batch_in_use, int shard, int shard_count,
                     int time_index) override;
};

class Uint8EmbeddingLayer : public EmbeddingLayer {
 public:
  Uint8EmbeddingLayer(const EmbeddingLayerConfig& config, int max_batch_size,
                      const std::vector<Connection*>& connections, int flags,
                      int sequence_length, int layer_id);
  void ComputeLinear(int num_batches, const int* batch_in_use, int shard, int shard_count,
                     int time_index) override;

 private:
  std::map<int, bool> row_per_output_;
  std::unique_ptr<uint8_t[]> column_codes_;
  std::unique_ptr<float[]> column_;
};

}  // namespace kefo

#endif  // SPEECH_KEFO_ENGINES_NET_IMPL_EMBEDDING_LAYER_H_
