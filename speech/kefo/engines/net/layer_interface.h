// What a layer is to the network runner, and how it is made.
//
// A layer is one object with two faces: kefo::LayerInference, which the
// runner owns and computes, and kefo::LayerData, which the network data keep
// by layer name. Buffers are laid out [time][batch slot][unit]. Compute runs
// one stage of one time step for batch slots 0 .. num_batches - 1; the
// runner calls it once per shard 0 .. shard_count - 1, possibly at the same
// time on several threads, and the shards of one stage touch disjoint parts
// of the output and state; all of them return before the next stage starts.
// Only one shard of a stage gets the layer log. Every other operation is
// called from the runner's thread.
//
// Layers come from factories, one list per layer configuration type
// (LayerFactoryList<C>::Get()): created once on first use, destroyed at
// exit, filled during static initialisation and only read afterwards.
// CreateLayer picks the compatible factory of the lowest priority.
#ifndef SPEECH_KEFO_ENGINES_NET_LAYER_INTERFACE_H_
#define SPEECH_KEFO_ENGINES_NET_LAYER_INTERFACE_H_

#include <map>
#include <memory>
#include <vector>

#include "base/logging.h"
#include "speech/kefo/engines/net/engine_build.h"
#include "speech/kefo/engines/net/inference_log.h"
#include "speech/kefo/engines/net/network_config_cc.h"

namespace kefo {
KEFO_BUILD_NAMESPACE_BEGIN

// GetFlags() bits (the layer configuration's layer_mode).
inline constexpr int kInputLayerFlag = 1;
inline constexpr int kOutputLayerFlag = 2;
inline constexpr int kBackwardsFlag = 8;

class LayerInference {
 public:
  virtual ~LayerInference() = default;

  virtual bool IsStateful() = 0;
  // Bytes of recurrent state for all batch slots, a multiple of 16.
  virtual int GetStateSize() = 0;
  // The layer's part of the runner's state block (16-byte aligned,
  // GetStateSize() bytes); the layer keeps it and zeroes its state.
  virtual void SetStateBuffer(void* state) = 0;
  virtual void ResetState() = 0;
  virtual void ResetState(int batch_index) = 0;
  virtual void Compute(int stage, int num_batches, const int* batch_in_use,
                       int shard, int shard_count, int time_index, LayerLog* log) = 0;
  // sequence length × max batch size × output width floats.
  virtual float* GetOutput() = 0;
  virtual const std::vector<int>& GetInputConnectionIds() = 0;
  virtual const std::vector<Connection*>& GetOutputConnections() = 0;
  // Makes the output hold `length` steps (old contents dropped); with
  // reset_state also ResetState(). True on success.
  virtual bool SetSequenceLength(int length, bool reset_state) = 0;
  // Records the input buffer of a connection (a second call replaces it).
  virtual void SetInput(const float* data, int connection_id) = 0;
  // True when every input connection has an input recorded.
  virtual bool HasAllInputs() = 0;
  virtual int GetFlags() = 0;
  virtual void ClearInputs() = 0;
  virtual int GetNumComputeStages() = 0;
  virtual int GetId() = 0;
  // Step `time` of an input buffer of this layer's input width, and of the
  // layer's own output.
  virtual const float* GetInputAtTime(const float* input, int time) = 0;
  virtual float* GetOutputAtTime(int time) = 0;
};

class LayerData {
 public:
  virtual ~LayerData() = default;
  // The buffer of the layer's auxiliary input and its length in floats;
  // null for layers without one.
  virtual float* GetAuxDataBuffer(int* /*size*/) { return nullptr; }
  virtual void Unused() {}
};

template <typename Config>
class LayerFactory {
 public:
  virtual ~LayerFactory() = default;
  // Builds one layer and stores its two faces; the caller owns the object
  // through *inference.
  virtual void Create(const Config& config, int max_batch_size,
                      const std::vector<Connection*>& connections, int flags,
                      int sequence_length, int layer_id, LayerData** data,
                      LayerInference** inference) = 0;
  virtual bool IsCompatible(const Config& config) = 0;
  // The lowest value wins.
  virtual int Priority() = 0;
};

// The process-wide factories of one configuration type. The full build has
// lists for its eight layer types, the older build for its five (LSTM, DNN,
// DNN with auxiliary input, recurrent, convolution); the lists exist only
// for those (layer_interface.cc).
template <typename Config>
class LayerFactoryList {
 public:
  static LayerFactoryList& Get();
  LayerFactoryList(const LayerFactoryList&) = delete;
  LayerFactoryList& operator=(const LayerFactoryList&) = delete;

  // Takes the factory over. Not synchronized: for static initialisation.
  void Add(std::unique_ptr<LayerFactory<Config>> factory) {
    factories_.push_back(std::move(factory));
  }
  const std::vector<std::unique_ptr<LayerFactory<Config>>>& factories() const {
    return factories_;
  }

  // Lists of one's own (tests) may be built beside the process-wide ones.
  LayerFactoryList() = default;

 private:
  std::vector<std::unique_ptr<LayerFactory<Config>>> factories_;
};

// The runner's layers by id.
using LayerMap = std::map<int, std::unique_ptr<LayerInference>>;

// Creates the layer of `config` with the best compatible factory of `list`
// and adds it to *layers under layer_id; returns its data face. Two
// compatible factories of the same priority, when no better one came before
// them, no compatible factory, and a layer id already taken are fatal.
template <typename Config>
LayerData* CreateLayer(const LayerFactoryList<Config>& list, const Config& config,
                       int max_batch_size, const std::vector<Connection*>& connections,
                       int flags, int sequence_length, int layer_id, LayerMap* layers) {
  LayerFactory<Config>* factory = nullptr;
  int best = 0;
  for (const auto& f : list.factories()) {
    if (!f->IsCompatible(config)) continue;
    const int priority = f->Priority();
    if (factory == nullptr || priority < best) {
      factory = f.get();
      best = priority;
    } else if (priority == best) {
      LOG(FATAL) << "Found multiple factories with equal priority: " << priority
                 << " for layer with id: " << layer_id;
    }
  }
  CHECK(factory != nullptr) << "Unable to find compatible factory for layer with id: "
                            << layer_id;
  LayerData* data = nullptr;
  LayerInference* inference = nullptr;
  factory->Create(config, max_batch_size, connections, flags, sequence_length, layer_id,
                  &data, &inference);
  CHECK(data != nullptr);
  CHECK(inference != nullptr);
  std::unique_ptr<LayerInference> owned(inference);
  const auto insert_ret = layers->try_emplace(layer_id);
  if (insert_ret.second) {
    insert_ret.first->second = std::move(owned);
  } else {
    owned.reset();  // The new layer goes; the one holding the id stays.
  }
  CHECK(insert_ret.second == true) << "Conflicting layer id exists.";
  return data;
}

KEFO_BUILD_NAMESPACE_END
}  // namespace kefo

#endif  // SPEECH_KEFO_ENGINES_NET_LAYER_INTERFACE_H_
