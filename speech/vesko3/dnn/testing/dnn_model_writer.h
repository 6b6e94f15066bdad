// dnn_testing::DnnModel: writes DNN model files (header, configuration,
// padding, weight area) for tests, benches and fuzz seeds. Every part of the
// layout can be overridden, so that the reader's refusals can be reached.
#ifndef SPEECH_VESKO3_DNN_TESTING_DNN_MODEL_WRITER_H_
#define SPEECH_VESKO3_DNN_TESTING_DNN_MODEL_WRITER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "speech/vesko3/dnn/dnn.pb.h"

namespace vesko {
namespace dnn_testing {

// The parameters of one layer, in the element types its weight-area blocks
// hold: a first layer (one that reads the input layer) of a FLOAT,
// UNSIGNED_INT or SIGNED_INT net, and every layer of a FLOAT net, have float
// weights and biases; every other layer has int8 weights and int32 biases.
// Weights are row-major, output_dimension rows of input_dimension values.
// Empty vectors are written as zeros; otherwise the sizes must fit (a fatal
// check).
struct LayerParameters {
  std::vector<float> float_weights;
  std::vector<float> float_bias;
  std::vector<int8_t> int8_weights;
  std::vector<int32_t> int32_bias;
};

struct DnnModel {
  NeuralNetConfig config;
  // Indexed by layer id; missing entries (and entry 0) are zeros.
  std::vector<LayerParameters> layers;

  // Overrides of what the writer derives, for files the reader must refuse.
  // The header's fields (default: the configuration's length, and 8 + that
  // rounded up to 16).
  std::optional<uint32_t> proto_length;
  std::optional<uint32_t> padded_length;
  // Written in place of the serialized configuration.
  std::optional<std::string> config_bytes;
  // The row and bias-block granularity of the weight area (default: the
  // configuration's aligned_size).
  std::optional<int32_t> aligned_size;
  // Keep only the first truncate_to bytes of the file.
  std::optional<int64_t> truncate_to;
  // The value of padding bytes, between configuration and weights and after
  // rows.
  uint8_t padding_byte = 0;
};

// The file's bytes.
std::string WriteDnnModel(const DnnModel& model);
// The offset of layer's weight block (and of its bias block) in the file
// WriteDnnModel writes for model, without truncation.
int64_t WeightBlockOffset(const DnnModel& model, int layer);
int64_t BiasBlockOffset(const DnnModel& model, int layer);
// Writes WriteDnnModel(model) to path; false on an I/O failure.
bool WriteDnnModelFile(const DnnModel& model, const std::string& path);

// The configuration's first-layer flag for layer (it reads layer 0).
bool IsFirstLayer(const NeuralNetConfig& config, int layer);

}  // namespace dnn_testing
}  // namespace vesko

#endif  // SPEECH_VESKO3_DNN_TESTING_DNN_MODEL_WRITER_H_
