// kefo::NeuralNetworkInference: the engine's network runner. It owns the
// layers that NeuralNetworkData::Init has it create, the input, output and
// state buffers, and a pool of num_threads - 1 workers. Run walks the layer
// graph from the input layers, each layer computing the whole sequence
// before the layers it feeds see its output; every stage of every step is
// split into num_threads shards, the calling thread computing the last one
// (and writing the layer log) and waiting for the others.
//
// Clients see each slot as one [time][unit] block; the layers work on
// [time][slot][unit] buffers, so with two or more slots the inputs are
// interleaved before and the outputs copied out after a Run. With one slot
// no copies are made.
#ifndef SPEECH_KEFO_ENGINES_NET_IMPL_NEURAL_NETWORK_INFERENCE_H_
#define SPEECH_KEFO_ENGINES_NET_IMPL_NEURAL_NETWORK_INFERENCE_H_

#include <memory>
#include <vector>

#include "speech/kefo/engines/net/engine_build.h"
#include "speech/kefo/engines/net/impl/neural_network_data.h"
#include "speech/kefo/engines/net/inference_log.h"
#include "speech/kefo/engines/net/inference_runner.h"
#include "speech/kefo/engines/net/layer_interface.h"

namespace vesko {
class ThreadPool;
}  // namespace vesko

namespace kefo {
KEFO_BUILD_NAMESPACE_BEGIN

// Computes one layer over a sequence on the calling thread and, with two or
// more threads, a pool of threads - 1 workers.
class LayerComputePool {
 public:
  // Fatal when the pool's workers do not start.
  explicit LayerComputePool(int threads);
  ~LayerComputePool();
  LayerComputePool(const LayerComputePool&) = delete;
  LayerComputePool& operator=(const LayerComputePool&) = delete;

  void ComputeLayer(int sequence_length, LayerInference* layer, int num_batches,
                    const int* batch_in_use, InferenceStepLog* step_log);

 private:
  const int threads_;
  std::unique_ptr<vesko::ThreadPool> pool_;
};

class NeuralNetworkInference : public NeuralNetworkData, public NetworkInferenceRunner {
 public:
  // Fatal when max_batch_size < 1. Init must follow.
  NeuralNetworkInference(int max_batch_size, int num_threads, int sequence_length);
  // One thread, recording into `log` (not owned; fatal when null) while
  // logging is on.
  NeuralNetworkInference(int max_batch_size, int sequence_length, InferenceLog* log);
  ~NeuralNetworkInference() override;

  LayerData* CreateLstmLayer(const LstmLayerConfig& config, int layer_id, int flags,
                             const std::vector<Connection*>& connections) override;
  LayerData* CreateConvolutionLayer(const ConvolutionLayerConfig& config, int layer_id,
                                    int flags,
                                    const std::vector<Connection*>& connections) override;
  LayerData* CreateDnnLayer(const DnnLayerConfig& config, int layer_id, int flags,
                            const std::vector<Connection*>& connections) override;
  LayerData* CreateRecurrentLayer(const RecurrentLayerConfig& config, int layer_id, int flags,
                                  const std::vector<Connection*>& connections) override;
  LayerData* CreateDnnWithAuxInputLayer(const DnnWithAuxInputLayerConfig& config, int layer_id,
                                        int flags,
                                        const std::vector<Connection*>& connections) override;
#if !defined(KEFO_ENGINE_V2)
  LayerData* CreateEmbeddingLayer(const EmbeddingLayerConfig& config, int layer_id, int flags,
                                  const std::vector<Connection*>& connections) override;
  LayerData* CreateSparseOutputDnnLayer(const SparseOutputDnnLayerConfig& config, int layer_id,
                                        int flags,
                                        const std::vector<Connection*>& connections) override;
  LayerData* CreateSvdfLayer(const SvdfLayerConfig& config, int layer_id, int flags,
                             const std::vector<Connection*>& connections) override;
#endif
  void AllocateInferenceState() override;

  const int* GetInputDims(int* num_dims) override;
  const int* GetOutputDims(int* num_dims) override;
  int GetMaxBatchSize() override { return max_batch_size_; }
  bool IsStateful() override;
  void* GetStateBuffer(int* size) override;
  void ResetState() override;
  void ResetState(int batch_index) override;
  void ClearBatches() override;
  float* GetInputBuffer(int batch_index) override;
  float* GetAuxDataBuffer(const char* layer_name, int* size) override;
  const float* GetOutputBuffer(int batch_index) override;
  // Null in the older build, which has no output by layer name.
  const float* GetOutputBuffer(const char* layer_name, int batch_index, int* size) override;
  // A false result comes after the runner's own length and buffers have
  // changed: the runner then has the new length and layers that may not.
  bool SetSequenceLength(int length, bool reset_state) override;
  bool Run() override;
  void EnableLogging() override { logging_on_ = true; }
  void DisableLogging() override { logging_on_ = false; }

 protected:
  bool ValidateConfig(const NeuralNetworkConfig& config) override;

 private:
  template <typename Config>
  LayerData* Create(const Config& config, int layer_id, int flags,
                    const std::vector<Connection*>& connections);
  void CheckIndex(int index) const;
  void AllocateBuffers(int steps);

  const int max_batch_size_;
  const int num_threads_;
  int input_dims_[3] = {0, 0, 0};
  int output_dims_[3] = {0, 0, 0};
  const int max_sequence_length_;
  int sequence_length_;
  std::unique_ptr<LayerComputePool> compute_pool_;
  std::unique_ptr<int[]> batch_in_use_;
  std::unique_ptr<float[]> input_;
  std::unique_ptr<float[]> interleaved_input_;
  std::unique_ptr<float[]> output_copy_;
  int state_size_ = 0;
  void* state_ = nullptr;
  int batches_in_use_ = 0;
  InferenceLog* log_ = nullptr;
  bool logging_on_ = false;
  int step_ = 0;
  std::vector<LayerInference*> input_layers_;
  LayerInference* output_layer_ = nullptr;
  LayerMap layers_;
};

KEFO_BUILD_NAMESPACE_END
}  // namespace kefo

#endif  // SPEECH_KEFO_ENGINES_NET_IMPL_NEURAL_NETWORK_INFERENCE_H_
