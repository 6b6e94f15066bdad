// The SVDF layer (full build): each of the U units owns R filters (filter
// f = r × U + u); a filter projects the input to one feature, keeps its last
// M features in the layer state (per slot N × M floats, oldest first), and
// takes the dot product of that memory with its time weights. A unit's
// output is its bias plus the sum of its filters' results, then the
// activation. Stages: features, memory update, time filter, rank reduction,
// and the activation unless it is linear.
#ifndef SPEECH_KEFO_ENGINES_NET_IMPL_SVDF_LAYER_H_
#define SPEECH_KEFO_ENGINES_NET_IMPL_SVDF_LAYER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "speech/kefo/engines/net/impl/layer_base.h"
#include "speech/kefo/engines/net/network_config_cc.h"

namespace kefo {

class SvdfLayer : public LayerBase {
 public:
  // Fatal when config.version < 2.
  SvdfLayer(const SvdfLayerConfig& config, int max_batch_size,
            const std::vector<Connection*>& connections, int flags, int sequence_length,
            int layer_id);

  bool IsStateful() override { return true; }
  int GetStateSize() override;
  void SetStateBuffer(void* state) override;
  void ResetState() override;
  void ResetState(int batch_index) override;
  void Compute(int stage, int num_batches, const int* batch_in_use, int shard,
               int shard_count, int time_index, LayerLog* log) override;
  // 4 for a linear activation, 5 for the others of 0 to 5; fatal otherwise.
  int GetNumComputeStages() override;

  virtual void ComputeFeatures(int num_batches, const int* batch_in_use, int shard,
                               int shard_count, int time_index, LayerLog* log) = 0;
  virtual void UpdateMemory(int num_batches, const int* batch_in_use, int shard,
                            int shard_count, int time_index);
  virtual void FilterTime(int num_batches, const int* batch_in_use, int shard,
                          int shard_count, LayerLog* log) = 0;
  virtual void ReduceRank(int num_batches, const int* batch_in_use, int shard,
                          int shard_count, int time_index);

 protected:
  float* Memory(int batch, int filter) {
    return state_ + (static_cast<int64_t>(batch) * filters_ + filter) * memory_;
  }

  const SvdfLayerConfig& config_;
  const int units_;    // U.
  const int rank_;     // R.
  const int memory_;   // M.
  const int filters_;  // N = U × R.
  std::map<int, const KefoMatrix*> weights_;
  std::unique_ptr<float[]> activations_;  // N × max_batch_size.
  float* state_ = nullptr;

 private:
  void Activate(int num_batches, const int* batch_in_use, int shard, int shard_count,
                int time_index);
  std::unique_ptr<float[]> softmax_scratch_;
};

class FloatSvdfLayer : public SvdfLayer {
 public:
  using SvdfLayer::SvdfLayer;
  void ComputeFeatures(int num_batches, const int* batch_in_use, int shard, int shard_count,
                       int time_index, LayerLog* log) override;
  void FilterTime(int num_batches, const int* batch_in_use, int shard, int shard_count,
                  LayerLog* log) override;
};

class Uint8SvdfLayer : public SvdfLayer {
 public:
  // Decodes the time weights once.
  Uint8SvdfLayer(const SvdfLayerConfig& config, int max_batch_size,
                 const std::vector<Connection*>& connections, int flags, int sequence_length,
                 int layer_id);
  void ComputeFeatures(int num_batches, const int* batch_in_use, int shard, int shard_count,
                       int time_index, LayerLog* log) override;
  void FilterTime(int num_batches, const int* batch_in_use, int shard, int shard_count,
                  LayerLog* log) override;

 private:
  std::unique_ptr<float[]> time_weights_;
  std::unique_ptr<uint8_t[]> input_codes_;
  std::unique_ptr<float[]> product_;
  std::unique_ptr<float[]> gathered_;
};

}  // namespace kefo

#endif  // SPEECH_KEFO_ENGINES_NET_IMPL_SVDF_LAYER_H_
