// The sparse-output fully connected layer (full build): per step and batch
// slot the caller writes N indices into the layer's index buffer
// (GetAuxDataBuffer / GetSparseOutputIndexBuffer), and output row j is
// dense unit k_j: bias[k_j] + Σ_c W_c[k_j, ·] · x_c. Stage 0 runs in the last
// shard; stage 1 (logistic or tanh only) is split by batch slots. The index
// buffer follows the sequence length, so it always holds what
// GetSparseOutputIndexBuffer reports.
#ifndef SPEECH_KEFO_ENGINES_NET_IMPL_SPARSE_OUTPUT_DNN_LAYER_H_
#define SPEECH_KEFO_ENGINES_NET_IMPL_SPARSE_OUTPUT_DNN_LAYER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "speech/kefo/engines/net/impl/layer_base.h"
#include "speech/kefo/engines/net/network_config_cc.h"

namespace kefo {

class SparseOutputDnnLayer : public StatelessLayer {
 public:
  // Fatal when base_config.version < 2 or the activation is log-softmax.
  SparseOutputDnnLayer(const SparseOutputDnnLayerConfig& config, int max_batch_size,
                       const std::vector<Connection*>& connections, int flags,
                       int sequence_length, int layer_id);

  void Compute(int stage, int num_batches, const int* batch_in_use, int shard,
               int shard_count, int time_index, LayerLog* log) override;
  int GetNumComputeStages() override;
  bool SetSequenceLength(int length, bool reset_state) override;
  float* GetAuxDataBuffer(int* size) override;

  // N × max_batch_size × sequence length int32 indices.
  virtual int32_t* GetSparseOutputIndexBuffer(int* size);
  virtual void SetSparseOutputBiases(int num_batches, const int* batch_in_use, int shard,
                                     int shard_count, int time_index);
  virtual void AccumulateSparseOutputs(int num_batches, const int* batch_in_use,
                                       int time_index) = 0;
  virtual int GetDenseOutputCount() { return config_.base_config.n_outputs; }
  // Fatal unless 0 <= index < GetDenseOutputCount().
  virtual void CheckSparseOutputIndex(int sparse_output_index);
  // The N indices of a step and slot; fatal for a slot beyond the batch.
  virtual const int32_t* GetSparseOutputIndices(int time_index, int batch_index);

 protected:
  const SparseOutputDnnLayerConfig& config_;
  const Activation activation_;
  const int sparse_;  // N.
  std::map<int, const KefoMatrix*> weights_;

 private:
  int index_steps_;
  std::unique_ptr<int32_t[]> indices_;
};

class FloatSparseOutputDnnLayer : public SparseOutputDnnLayer {
 public:
  using SparseOutputDnnLayer::SparseOutputDnnLayer;
  void AccumulateSparseOutputs(int num_batches, const int* batch_in_use,
                               int time_index) override;
};

class Uint8SparseOutputDnnLayer : public SparseOutputDnnLayer {
 public:
  Uint8SparseOutputDnnLayer(const SparseOutputDnnLayerConfig& config, int max_batch_size,
                            const std::vector<Connection*>& connections, int flags,
                            int sequence_length, int layer_id);
  void AccumulateSparseOutputs(int num_batches, const int* batch_in_use,
                               int time_index) override;

 private:
  std::map<int, bool> row_per_output_;
  std::unique_ptr<uint8_t[]> input_codes_;
  std::unique_ptr<uint8_t[]> row_;
};

}  // namespace kefo

#endif  // SPEECH_KEFO_ENGINES_NET_IMPL_SPARSE_OUTPUT_DNN_LAYER_H_
