// vesko::NeuralNet: a feed-forward acoustic network, its creation for a
// storage type and a named matrix core, and its reading from a DNN model file.
//
// A net owns a copy of its configuration, the topology built from it, its
// matrix core and (when read from a file) the file's mapping, which holds the
// weights the core's views point into. The core is destroyed before the
// mapping is released. A created net never changes: any number of threads may
// evaluate it at once, each on its own activation records and vectors.
//
// Evaluation: ComputeActivations runs a batch of frames (one block per frame)
// up to the input of the output layer (through it with precompute_all), and
// GetOutput/GetIntOutput compute one output unit for every frame of such a
// record. The record stays with the caller for as long as it needs outputs.
//
// A model file is outside input: Create and ReadMapped refuse, with an ERROR
// line and a null net, every configuration that evaluation would stop on or
// that would make the core read past the weights; the fatal checks of the
// evaluation then only guard broken invariants of the callers.
//
// DNN model file: proto_length (uint32 LE) at 0, padded_length (uint32 LE) at
// 4, proto_length bytes of binary NeuralNetConfig at 8, padding up to
// padded_length, then the weight area (matrix_core.h) to the end of the file.
#ifndef SPEECH_VESKO3_DNN_NEURAL_NET_H_
#define SPEECH_VESKO3_DNN_NEURAL_NET_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "speech/common/status.h"
#include "speech/portable/core/mmap_handle.h"
#include "speech/vesko3/dnn/activation_data.h"
#include "speech/vesko3/dnn/dnn.pb.h"
#include "speech/vesko3/dnn/neural_net_topology.h"
#include "speech/vesko3/frontend/base/frame.h"

namespace vesko {

class NeuralNet {
 public:
  using Frames = std::vector<std::shared_ptr<Frame>>;

  virtual ~NeuralNet();

  NeuralNet(const NeuralNet&) = delete;
  NeuralNet& operator=(const NeuralNet&) = delete;

  // The activations of the output layer's input for the batch (the output
  // layer's own activations with precompute_all). Every frame's channel 0
  // must have the input layer's dimension (a fatal check).
  virtual std::shared_ptr<ActivationData> ComputeActivations(
      const Frames& frames) const = 0;
  // Keeps only the last count frames of activations, in place.
  virtual void KeepLastFrames(size_t count,
                              ActivationData* activations) const = 0;
  // Frame frame_id of activations into buffer: float activations as they
  // are; others dequantized by the output layer's char_scale, or packed (the
  // bytes of the block in ⌈bytes / 4⌉ floats, zero bytes after the last
  // value).
  virtual void ActivationsToBuffer(const ActivationData& activations,
                                   bool dequantize, size_t frame_id,
                                   std::vector<float>* buffer) const = 0;
  // The inverse of the packed form: a record of the output layer's input
  // (its output with precompute_all), one block per frame. Every frame must
  // hold the packed size (a fatal check).
  virtual std::shared_ptr<ActivationData> ActivationsFromBuffer(
      const Frames& buffers) const = 0;
  // outputs[i]: output unit target for frame i of activations.
  virtual void GetOutput(const std::shared_ptr<ActivationData>& activations,
                         size_t target, std::vector<float>* outputs) const = 0;
  virtual void GetIntOutput(const std::shared_ptr<ActivationData>& activations,
                            size_t target,
                            std::vector<int32_t>* outputs) const = 0;
  // int_scale of the output layer, 1.0 when the configuration has none.
  virtual float OutputScale() const;
  // The floats of channel 0 that ActivationsFromBuffer reads per frame.
  virtual size_t PackedFrameSize() const = 0;

  const NeuralNetConfig& config() const;
  const NeuralNetTopology& topology() const;
  // Units of the output layer.
  int output_dimension() const;
  // Values per input frame: the input layer's output_dimension.
  int input_dimension() const;
  // The model file mapping, or null for a net created over other memory.
  const speech::MMapHandle* mapping() const { return mapping_.get(); }

  // A net over the length bytes of weight area at weights, which must
  // outlive it; null (with an ERROR line naming the refusal) for a storage
  // type, core name, configuration or weight area it cannot serve.
  static std::unique_ptr<NeuralNet> Create(const std::string& core_name,
                                           const NeuralNetConfig& config,
                                           const char* weights,
                                           int64_t length);
  // The net of the DNN model file at path, owning the file's mapping; null
  // (with an ERROR line) for a file that cannot be mapped or is refused.
  static std::unique_ptr<NeuralNet> ReadMapped(const std::string& core_name,
                                               const std::string& path);
  // This build only reads mapped files: always null, with an ERROR line.
  static std::unique_ptr<NeuralNet> Read(const std::string& core_name,
                                         const std::string& path);

  // OK when the nets of storage type W can evaluate every path of config
  // (config's topology having passed NeuralNetTopology::Validate); else
  // INITIALIZATION_ERROR naming the refused layer and rule.
  template <typename W>
  static speech::Status CheckEvaluable(const NeuralNetConfig& config,
                                       const NeuralNetTopology& topology);

 protected:
  explicit NeuralNet(const NeuralNetConfig& config);

 private:
  // Destroyed in reverse order: the mapping, the topology, the config. The
  // derived net's core goes before all three.
  std::unique_ptr<NeuralNetConfig> config_;
  std::unique_ptr<NeuralNetTopology> topology_;
  std::unique_ptr<speech::MMapHandle> mapping_;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_DNN_NEURAL_NET_H_
