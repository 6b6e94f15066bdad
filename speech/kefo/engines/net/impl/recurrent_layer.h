// The recurrent layer: h_t = act(b + Σ_c W_c x_c,t + R h_t−1) over the input
// connections c, act the identity or the rectifier. Its state is its
// previous output, one column of n_outputs floats per batch slot. Stage 0
// computes the step's output (float weights: split by output rows over the
// shards; 8-bit weights: in the last shard, inputs and state quantized per
// step), stage 1 copies it into the state of the slots in use (split by
// slots).
#ifndef SPEECH_KEFO_ENGINES_NET_IMPL_RECURRENT_LAYER_H_
#define SPEECH_KEFO_ENGINES_NET_IMPL_RECURRENT_LAYER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "speech/kefo/engines/net/engine_build.h"
#include "speech/kefo/engines/net/impl/layer_base.h"
#include "speech/kefo/engines/net/network_config_cc.h"

namespace kefo {
KEFO_BUILD_NAMESPACE_BEGIN

class RecurrentLayer : public LayerBase {
 public:
  // Fatal when config.version < 2. An activation other than linear or the
  // rectifier is fatal at the first stage-0 computation.
  RecurrentLayer(const RecurrentLayerConfig& config, int max_batch_size,
                 const std::vector<Connection*>& connections, int flags, int sequence_length,
                 int layer_id);

  bool IsStateful() override { return true; }
  int GetStateSize() override;
  void SetStateBuffer(void* state) override;
  void ResetState() override;
  void ResetState(int batch_index) override;
  void Compute(int stage, int num_batches, const int* batch_in_use, int shard,
               int shard_count, int time_index, LayerLog* log) override;
  int GetNumComputeStages() override { return 2; }

  virtual void ComputeOutput(int num_batches, const int* batch_in_use, int shard,
                             int shard_count, int time_index, LayerLog* log) = 0;
  virtual void SaveState(int num_batches, const int* batch_in_use, int shard, int shard_count,
                         int time_index);

 protected:
  void CheckActivation() const;
  // Writes the biases of rows [first, first + count) into the step's
  // column of every slot in use.
  void SetBiases(int num_batches, const int* batch_in_use, int first, int count,
                 int time_index);

  const RecurrentLayerConfig& config_;
  std::map<int, const KefoMatrix*> weights_;
  float* state_ = nullptr;
};

class FloatRecurrentLayer : public RecurrentLayer {
 public:
  using RecurrentLayer::RecurrentLayer;
  void ComputeOutput(int num_batches, const int* batch_in_use, int shard, int shard_count,
                     int time_index, LayerLog* log) override;
};

class Uint8RecurrentLayer : public RecurrentLayer {
 public:
  Uint8RecurrentLayer(const RecurrentLayerConfig& config, int max_batch_size,
                      const std::vector<Connection*>& connections, int flags,
                      int sequence_length, int layer_id);
  void ComputeOutput(int num_batches, const int* batch_in_use, int shard, int shard_count,
                     int time_index, LayerLog* log) override;

 private:
  std::map<int, bool> row_per_output_;
  bool recurrent_row_per_output_;
  std::unique_ptr<float[]> product_;
  std::unique_ptr<uint8_t[]> input_codes_;
  std::unique_ptr<uint8_t[]> state_codes_;
};

KEFO_BUILD_NAMESPACE_END
}  // namespace kefo

#endif  // SPEECH_KEFO_ENGINES_NET_IMPL_RECURRENT_LAYER_H_
