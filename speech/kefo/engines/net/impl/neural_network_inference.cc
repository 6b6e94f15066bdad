/*
 * Runs a network over a batch of sequences. Init creates the layers through the factories, and
 * AllocateInferenceState then makes the buffers, finds the input and output layers and hands each
 * stateful layer its part of one state block. A caller fills GetInputBuffer for each batch, calls
 * Run and reads GetOutputBuffer; ClearBatches starts a new set of batches. Run walks the graph
 * from the input layers and computes a layer once its inputs have arrived, with LayerComputePool
 * splitting each stage over the threads.
 */
#include "speech/kefo/engines/net/impl/neural_network_inference.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <utility>

#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/kefo/engines/net/impl/layer_base.h"
#include "speech/kefo/engines/net/impl/network_validation.h"
#include "speech/vesko3/core/thread_pool.h"

namespace kefo {
KEFO_BUILD_NAMESPACE_BEGIN
namespace {

// One shard of a layer stage, run by a pool worker.
class ShardedLayerCompute : public vesko::Runnable {
 public:
  explicit ShardedLayerCompute(std::function<void()> fn_perform_compute)
      : fn_perform_compute_(std::move(fn_perform_compute)) {}
  speech::Res Run() override {
    // Calling an empty std::function would throw on a worker thread, so it is stopped here.
    CHECK(fn_perform_compute_ != nullptr);
    fn_perform_compute_();
    return speech::Res::OK();
  }

 private:
  std::function<void()> fn_perform_compute_;
};

// Number of floats for a buffer of the three given dimensions. The product is formed in 64 bits, a
// negative dimension counts as zero, and one extra element keeps the allocation from being empty:
// 2 batches of 10 steps with 40 values give 801.
size_t Floats(int64_t a, int64_t b, int64_t c) {
  return static_cast<size_t>(std::max<int64_t>(a, 0) * std::max<int64_t>(b, 0) *
                             std::max<int64_t>(c, 0)) + 1;
}

}  // namespace

LayerComputePool::LayerComputePool(int threads) : threads_(threads) {
  if (threads_ >= 2) {
    // The calling thread computes a shard itself, so 4 threads need only 3 workers. With fewer
    // than 2 threads there is no pool, and ComputeLayer never touches it.
    pool_ = std::make_unique<vesko::ThreadPool>(threads_ - 1, /*create_now=*/true);
    if (!(speech::SUCCESS == pool_->Start().code())) {
      LOG(FATAL) << "Check failed: SUCCESS == pool_->Start()";
    }
  }
}

LayerComputePool::~LayerComputePool() = default;

// Computes the whole sequence for one layer, step by step and stage by stage. A stage is finished
// on all threads before the next one starts, so a stage can rely on the complete results of the
// one before it.
void LayerComputePool::ComputeLayer(int sequence_length, LayerInference* layer, int num_batches,
                                    const int* batch_in_use, InferenceStepLog* step_log) {
  const bool backwards = (layer->GetFlags() & kBackwardsFlag) != 0;
  // Stays null for a layer not derived from LayerBase; such a layer has all its stages split over
  // the threads.
  const LayerBase* base = threads_ >= 2 ? dynamic_cast<const LayerBase*>(layer) : nullptr;
  for (int t = 0; t < sequence_length; ++t) {
    LayerLog* log = nullptr;
    if (step_log != nullptr) {
      log = step_log->AddLayerLog();
      log->SetInputId(t);
      log->SetLayerId(layer->GetId());
    }
    // A backwards layer visits the steps from the end: with 5 steps, t = 0 computes step 4 and t =
    // 4 computes step 0. The log's input id stays the running count t.
    const int time_index = backwards ? sequence_length - 1 - t : t;
    for (int stage = 0; stage < layer->GetNumComputeStages(); ++stage) {
      if (threads_ < 2) {
        // Shard 0 of 1 is the whole stage.
        layer->Compute(stage, num_batches, batch_in_use, 0, 1, time_index, log);
        continue;
      }
      const int n = threads_;
      if (base != nullptr && base->StageInLastShardOnly(stage)) {
        // The workers' shards would return at once: a hand-over to them and
        // back costs more than such a stage's whole work.
        layer->Compute(stage, num_batches, batch_in_use, n - 1, n, time_index, log);
        continue;
      }
      // The workers signal these futures, so they must live until every one has been waited for
      // below.
      std::vector<std::unique_ptr<vesko::Future>> futures(n - 1);
      for (int i = 0; i < n - 1; ++i) {
        futures[i] = std::make_unique<vesko::Future>();
        // Captures by value because i and the loop variables move on while the worker runs.
        // batch_in_use is copied as a pointer, so the array itself must not change until the stage
        // is done.
        auto fn_perform_compute = [=] {
          // Workers get no log; only the calling thread's shard writes to it, which keeps the log
          // free of concurrent writes.
          layer->Compute(stage, num_batches, batch_in_use, i, n, time_index, nullptr);
        };
        if (!(speech::SUCCESS ==
              pool_->ScheduleWithFuture(new ShardedLayerCompute(fn_perform_compute),
                                        futures[i].get())
                  .code())) {
          LOG(FATAL) << "Check failed: SUCCESS == pool_->ScheduleWithFuture( new "
                        "ShardedLayerCompute(fn_perform_compute), futures[i].get())";
        }
      }
      layer->Compute(stage, num_batches, batch_in_use, n - 1, n, time_index, log);
      // The barrier between stages: without it the next stage or time step could start on
      // half-written results.
      for (int i = 0; i < n - 1; ++i) {
        if (!(speech::SUCCESS == futures[i]->Wait().code())) {
          LOG(FATAL) << "Check failed: SUCCESS == futures[i]->Wait()";
        }
      }
    }
  }
  // Comes after the last step because the inputs are set once per run and serve the whole
  // sequence.
  layer->ClearInputs();
}

NeuralNetworkInference::NeuralNetworkInference(int max_batch_size, int num_threads,
                                               int sequence_length)
    : max_batch_size_(max_batch_size),
      num_threads_(num_threads),
      max_sequence_length_(sequence_length),
      sequence_length_(sequence_length) {
  CHECK(max_batch_size >= 1);
  compute_pool_ = std::make_unique<LayerComputePool>(num_threads);
  // The parentheses zero the array, so no batch is in use until GetInputBuffer marks it. The check
  // above must come first, as the size is used here.
  batch_in_use_.reset(new int[max_batch_size_]());
}

// A single-threaded runner that can log its steps. The second argument is the sequence length
// here, but the thread count in the other constructor. The log stays the caller's and must outlive
// the runner.
NeuralNetworkInference::NeuralNetworkInference(int max_batch_size, int sequence_length,
                                               InferenceLog* log)
    : NeuralNetworkInference(max_batch_size, 1, sequence_length) {
  CHECK(log != nullptr);
  log_ = log;
}

// The state block goes before the layers that were given parts of it, so a layer's destructor must
// not touch its state.
NeuralNetworkInference::~NeuralNetworkInference() {
  batch_in_use_.reset();
  input_.reset();
  interleaved_input_.reset();
  output_copy_.reset();
  std::free(state_);
  layers_.clear();
  input_layers_.clear();
  compute_pool_.reset();
}

// Replaces the single-thread default, so that the configuration is checked for the thread count
// the pool really uses.
bool NeuralNetworkInference::ValidateConfig(const NeuralNetworkConfig& config) {
  return ValidateNetwork(config, num_threads_);
}

// Shared body of the creation overrides: Config selects the factory list, and the new layer is
// stored in layers_ under its id.
template <typename Config>
LayerData* NeuralNetworkInference::Create(const Config& config, int layer_id, int flags,
                                          const std::vector<Connection*>& connections) {
  return CreateLayer(LayerFactoryList<Config>::Get(), config, max_batch_size_, connections,
                     flags, sequence_length_, layer_id, &layers_);
}

LayerData* NeuralNetworkInference::CreateLstmLayer(const LstmLayerConfig& config, int layer_id,
                                                   int flags,
                                                   const std::vector<Connection*>& connections) {
  return Create(config, layer_id, flags, connections);
}
LayerData* NeuralNetworkInference::CreateConvolutionLayer(
    const ConvolutionLayerConfig& config, int layer_id, int flags,
    const std::vector<Connection*>& connections) {
  return Create(config, layer_id, flags, connections);
}
LayerData* NeuralNetworkInference::CreateDnnLayer(const DnnLayerConfig& config, int layer_id,
                                                  int flags,
                                                  const std::vector<Connection*>& connections) {
  return Create(config, layer_id, flags, connections);
}
LayerData* NeuralNetworkInference::CreateRecurrentLayer(
    const RecurrentLayerConfig& config, int layer_id, int flags,
    const std::vector<Connection*>& connections) {
  return Create(config, layer_id, flags, connections);
}
LayerData* NeuralNetworkInference::CreateDnnWithAuxInputLayer(
    const DnnWithAuxInputLayerConfig& config, int layer_id, int flags,
    const std::vector<Connection*>& connections) {
  return Create(config, layer_id, flags, connections);
}
#if !defined(KEFO_ENGINE_V2)
LayerData* NeuralNetworkInference::CreateEmbeddingLayer(
    const EmbeddingLayerConfig& config, int layer_id, int flags,
    const std::vector<Connection*>& connections) {
  return Create(config, layer_id, flags, connections);
}
LayerData* NeuralNetworkInference::CreateSparseOutputDnnLayer(
    const SparseOutputDnnLayerConfig& config, int layer_id, int flags,
    const std::vector<Connection*>& connections) {
  return Create(config, layer_id, flags, connections);
}
LayerData* NeuralNetworkInference::CreateSvdfLayer(const SvdfLayerConfig& config, int layer_id,
                                                   int flags,
                                                   const std::vector<Connection*>& connections) {
  return Create(config, layer_id, flags, connections);
}
#endif

void NeuralNetworkInference::AllocateBuffers(int steps) {
  input_.reset(new float[Floats(max_batch_size_, steps, n_inputs_)]);
  // With a single batch Run feeds input_ directly and GetOutputBuffer returns the layer's own
  // output, so neither extra buffer is needed.
  if (max_batch_size_ >= 2) {
    interleaved_input_.reset(new float[Floats(max_batch_size_, steps, n_inputs_)]);
    output_copy_.reset(new float[Floats(max_batch_size_, steps, n_outputs_)]);
  }
}

void NeuralNetworkInference::AllocateInferenceState() {
  AllocateBuffers(sequence_length_);
  CHECK(!layers_.empty());
  for (const auto& [id, layer] : layers_) {
    if ((layer->GetFlags() & kInputLayerFlag) != 0) input_layers_.push_back(layer.get());
  }
  for (const auto& [id, layer] : layers_) {
    if ((layer->GetFlags() & kOutputLayerFlag) == 0) continue;
    // A second layer marked as output would make GetOutputBuffer ambiguous, so it is fatal.
    CHECK(output_layer_ == nullptr);
    output_layer_ = layer.get();
  }
  // The dimensions are reported as steps, batches, values.
  input_dims_[0] = sequence_length_;
  input_dims_[1] = max_batch_size_;
  input_dims_[2] = n_inputs_;
  output_dims_[0] = sequence_length_;
  output_dims_[1] = max_batch_size_;
  output_dims_[2] = n_outputs_;
  state_size_ = 0;
  for (const auto& [id, layer] : layers_) {
    if (layer->IsStateful()) state_size_ += layer->GetStateSize();
  }
  // At least 16 bytes are taken, so a network without stateful layers still has a block and state_
  // is not null.
  state_ = std::aligned_alloc(16, std::max(state_size_, 16));
  CHECK(state_ != nullptr) << "Unable to allocate inference state.";
  std::memset(state_, 0, std::max(state_size_, 16));
  char* cursor = static_cast<char*>(state_);
  // Hands out the block in the same order and by the same sizes as the sum above, so the slices
  // fill it without overlap: layers of 64 and 32 bytes get offsets 0 and 64 of 96.
  for (const auto& [id, layer] : layers_) {
    if (!layer->IsStateful()) continue;
    layer->SetStateBuffer(cursor);
    cursor += layer->GetStateSize();
  }
}

const int* NeuralNetworkInference::GetInputDims(int* num_dims) {
  *num_dims = 3;
  return input_dims_;
}

const int* NeuralNetworkInference::GetOutputDims(int* num_dims) {
  *num_dims = 3;
  return output_dims_;
}

bool NeuralNetworkInference::IsStateful() {
  for (const auto& [id, layer] : layers_) {
    if (layer->IsStateful()) return true;
  }
  return false;
}

// The state of all stateful layers as one block. The size is the exact sum of theirs, so it is 0
// for a network without state although the pointer is not null.
void* NeuralNetworkInference::GetStateBuffer(int* size) {
  *size = state_size_;
  return state_;
}

void NeuralNetworkInference::ResetState() {
  for (const auto& [id, layer] : layers_) layer->ResetState();
}

// An index outside 0 to max_batch_size_ - 1 is fatal, as it would address memory beyond the
// buffers.
void NeuralNetworkInference::CheckIndex(int index) const {
  CHECK(0 <= index);
  CHECK(max_batch_size_ > index);
}

void NeuralNetworkInference::ResetState(int batch_index) {
  CheckIndex(batch_index);
  for (const auto& [id, layer] : layers_) layer->ResetState(batch_index);
}

// Only the marks are cleared, not the input values. Run does nothing afterwards until
// GetInputBuffer is called again.
void NeuralNetworkInference::ClearBatches() {
  std::memset(batch_in_use_.get(), 0, sizeof(int) * max_batch_size_);
  batches_in_use_ = 0;
}

// Asking for the buffer also marks the batch as in use, so it has to be called for each batch
// before Run. batches_in_use_ becomes the highest index plus one: asking only for batch 3 makes it
// 4, with batches 0 to 2 unmarked. Each batch's steps lie together, so with 10 steps of 40 inputs
// batch 2 starts at float 800.
float* NeuralNetworkInference::GetInputBuffer(int batch_index) {
  const int index = batch_index;
  CheckIndex(index);
  batches_in_use_ = std::max(batches_in_use_, index + 1);
  batch_in_use_[index] = 1;
  return input_.get() + static_cast<int64_t>(index) * sequence_length_ * n_inputs_;
}

float* NeuralNetworkInference::GetAuxDataBuffer(const char* layer_name, int* size) {
  LayerData* data = FindLayer(layer_name);
  // An unknown name gives null and leaves size unwritten.
  return data == nullptr ? nullptr : data->GetAuxDataBuffer(size);
}

// Gathers one batch's steps from the layer output, where all batches of a step lie side by side.
// With 4 batches and 10 outputs, step 2 of batch 1 is read from (2 * 4 + 1) * 10 = 90 and written
// at 20 within the batch's part of the copy. Each batch has a part of its own, so fetching one
// leaves the others intact.
const float* NeuralNetworkInference::GetOutputBuffer(int batch_index) {
  const int index = batch_index;
  CheckIndex(index);
  const float* out = output_layer_->GetOutput();
  if (max_batch_size_ == 1) return out;
  const int n = n_outputs_;
  float* copy = output_copy_.get() + static_cast<int64_t>(index) * sequence_length_ * n;
  for (int t = 0; t < sequence_length_; ++t) {
    std::memcpy(copy + static_cast<int64_t>(t) * n,
                out + (static_cast<int64_t>(t) * max_batch_size_ + index) * n,
                sizeof(float) * n);
  }
  return copy;
}

const float* NeuralNetworkInference::GetOutputBuffer(const char* layer_name, int batch_index,
                                                     int* size) {
  if (kOlderBuild) return nullptr;
  CHECK(max_batch_size_ == 1) << "The GetOutputBuffer by layer name API is only available for "
                              << "single batch inferences.";
  CheckIndex(batch_index);
  if (FindLayer(layer_name) == nullptr) return nullptr;
  const int id = FindLayerId(layer_name);
  const auto it = layers_.find(id);
  if (it == layers_.end()) return nullptr;
  // The size is known only through LayerBase; a layer of another kind reports 0.
  LayerInference* layer = it->second.get();
  *size = dynamic_cast<LayerBase*>(layer) != nullptr
              ? dynamic_cast<LayerBase*>(layer)->n_outputs()
              : 0;
  return layer->GetOutput();
}

// Buffers are replaced only when the new or the current length is above the constructor's maximum.
// With a maximum of 10, going to 5 keeps them, 20 reallocates for 20, and going back to 10
// reallocates for 10. Set the length before filling inputs: a reallocation drops their contents
// and the pointers handed out, and the length also decides where each batch starts.
bool NeuralNetworkInference::SetSequenceLength(int length, bool reset_state) {
  if (length != sequence_length_ &&
      (length > max_sequence_length_ || sequence_length_ > max_sequence_length_)) {
    AllocateBuffers(std::max(max_sequence_length_, length));
  }
  sequence_length_ = length;
  input_dims_[0] = length;
  output_dims_[0] = length;
  for (const auto& [id, layer] : layers_) {
    if (!layer->SetSequenceLength(length, reset_state)) return false;
  }
  return true;
}

bool NeuralNetworkInference::Run() {
  if (batches_in_use_ == 0) return true;
  CHECK(!layers_.empty());
  InferenceStepLog* step_log = nullptr;
  // The step number advances only for runs that are logged, so logged steps are numbered without
  // gaps.
  if (logging_on_ && log_ != nullptr) {
    step_log = log_->AddStep();
    step_log->SetStep(step_++);
  }
  const float* input = input_.get();
  if (max_batch_size_ >= 2) {
    float* next = interleaved_input_.get();
    const int n = n_inputs_;
    // Reorders from batch by batch to step by step, the order the layers read. With 4 batches, 10
    // steps and 40 inputs, step 2 of batch 1 moves from (10 + 2) * 40 = 480 to (2 * 4 + 1) * 40 =
    // 360. Unused batches keep their slots, so the distance between steps stays fixed.
    for (int t = 0; t < sequence_length_; ++t) {
      for (int s = 0; s < max_batch_size_; ++s) {
        std::memcpy(next, input_.get() + (static_cast<int64_t>(s) * sequence_length_ + t) * n,
                    sizeof(float) * n);
        next += n;
      }
    }
    input = interleaved_input_.get();
  }
  std::deque<LayerInference*> queue;
  // Every input layer reads the same input, and must have at least one input connection id for
  // front().
  for (LayerInference* layer : input_layers_) {
    layer->SetInput(input, layer->GetInputConnectionIds().front());
    compute_pool_->ComputeLayer(sequence_length_, layer, batches_in_use_, batch_in_use_.get(),
                                step_log);
    queue.push_back(layer);
  }
  // A layer is queued only after it was computed, so its output is ready when its connections are
  // followed. A layer with several inputs waits until the last of them is set. The loop ends
  // because validation accepts only acyclic graphs.
  while (!queue.empty()) {
    LayerInference* from = queue.front();
    queue.pop_front();
    for (const Connection* c : from->GetOutputConnections()) {
      LayerInference* to = layers_.at(c->to).get();
      to->SetInput(from->GetOutput(), c->id);
      if (to->HasAllInputs()) {
        compute_pool_->ComputeLayer(sequence_length_, to, batches_in_use_, batch_in_use_.get(),
                                    step_log);
        queue.push_back(to);
      }
    }
  }
  return true;
}

KEFO_BUILD_NAMESPACE_END
}  // namespace kefo
