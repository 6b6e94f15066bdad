// kefo::LayerBase: what every layer type of the network runner shares: its
// widths, its input connections and the inputs recorded for them, its output
// buffer ([time][batch slot][unit], for max(construction length, current
// length) steps) and the step addressing; and the helpers of the layer
// types: the sharding rule, the activation pass and the weight lookup by
// connection.
#ifndef SPEECH_KEFO_ENGINES_NET_IMPL_LAYER_BASE_H_
#define SPEECH_KEFO_ENGINES_NET_IMPL_LAYER_BASE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "speech/kefo/engines/net/engine_build.h"
#include "speech/kefo/engines/net/layer_interface.h"

namespace kefo {
KEFO_BUILD_NAMESPACE_BEGIN

// The items [*first, *first + *count) of shard `shard` of `shard_count`
// over `items`: the first items % shard_count shards take one more. A count
// below 1 means the shard has nothing to do.
void ShardRange(int items, int shard_count, int shard, int* first, int* count);

// The activation a fully connected family layer applies for a
// configuration's `activation` value in this build (the older build reads 2
// as softmax; values without a meaning apply nothing).
enum class Activation { kNone, kRectifiedLinear, kLogSoftmax, kSoftmax, kLogistic, kTanh };
Activation ActivationOf(int32_t activation);
// Whether the activation needs a second stage (all but none and rectifier).
bool ActivationNeedsStage1(Activation activation);

class LayerBase : public LayerInference, public LayerData {
 public:
  // The layer takes the output connection records over (heap objects).
  LayerBase(int n_inputs, int n_outputs, const int16_t* input_connection_ids,
            int n_input_connections, const std::vector<Connection*>& output_connections,
            int sequence_length, int flags, int max_batch_size, int id);
  ~LayerBase() override;
  LayerBase(const LayerBase&) = delete;
  LayerBase& operator=(const LayerBase&) = delete;

  float* GetOutput() override { return output_.get(); }
  const std::vector<int>& GetInputConnectionIds() override { return input_connection_ids_; }
  const std::vector<Connection*>& GetOutputConnections() override {
    return output_connections_;
  }
  bool SetSequenceLength(int length, bool reset_state) override;
  void SetInput(const float* data, int connection_id) override { inputs_[connection_id] = data; }
  bool HasAllInputs() override { return inputs_.size() == input_connection_ids_.size(); }
  int GetFlags() override { return flags_; }
  void ClearInputs() override { inputs_.clear(); }
  int GetId() override { return id_; }
  const float* GetInputAtTime(const float* input, int time) override {
    return input + static_cast<int64_t>(time) * n_inputs_ * max_batch_size_;
  }
  float* GetOutputAtTime(int time) override {
    return output_.get() + static_cast<int64_t>(time) * n_outputs_ * max_batch_size_;
  }

  int n_inputs() const { return n_inputs_; }
  int n_outputs() const { return n_outputs_; }
  int max_batch_size() const { return max_batch_size_; }
  int sequence_length() const { return sequence_length_; }

  // True when stage `stage` does all its work in the last shard (the
  // runner's own thread) for any shard count: the other shards return at
  // once, so the runner computes that shard alone.
  bool StageInLastShardOnly(int stage) const {
    return stage >= 0 && stage < 32 && ((last_shard_stages_ >> stage) & 1u) != 0;
  }

 protected:
  // Marks `stage` as one whose work runs in the last shard only.
  void SetStageInLastShardOnly(int stage) { last_shard_stages_ |= 1u << stage; }

  // Stage 1 of the fully connected family on step time_index: the batch
  // slots are split over the shards, and every slot in use gets the
  // activation in place; softmax uses a column of `scratch` (n_outputs ×
  // max_batch_size floats).
  void ActivationPass(Activation activation, int num_batches, const int* batch_in_use,
                      int shard, int shard_count, int time_index, float* scratch);

  const std::map<int, const float*>& inputs() const { return inputs_; }

 private:
  int32_t n_inputs_;
  int32_t n_outputs_;
  std::vector<int> input_connection_ids_;
  std::map<int, const float*> inputs_;
  std::vector<Connection*> output_connections_;
  int32_t sequence_capacity_;
  int32_t sequence_length_;
  int32_t flags_;
  int32_t max_batch_size_;
  int32_t id_;
  std::unique_ptr<float[]> output_;
  uint32_t last_shard_stages_ = 0;
};

// Looks up the matrix of a connection; an id without one is fatal.
template <typename T>
const T& WeightsOf(const std::map<int, T>& weights, int connection_id) {
  const auto it = weights.find(connection_id);
  CHECK(it != weights.end()) << "Cannot find the weight matrix corresponding to "
                             << connection_id;
  return it->second;
}

// A layer with no recurrent state.
class StatelessLayer : public LayerBase {
 public:
  using LayerBase::LayerBase;
  bool IsStateful() override { return false; }
  int GetStateSize() override { return 0; }
  void SetStateBuffer(void* /*state*/) override {}
  void ResetState() override {}
  void ResetState(int /*batch_index*/) override {}
};

KEFO_BUILD_NAMESPACE_END
}  // namespace kefo

#endif  // SPEECH_KEFO_ENGINES_NET_IMPL_LAYER_BASE_H_
