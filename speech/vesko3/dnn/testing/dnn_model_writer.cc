/*
 * Builds the binary image of a neural net from a DnnModel: an 8-byte header, the serialized
 * configuration, padding, then one weight block and one bias block for each layer from 1 on. The
 * public offset functions and the writer share the same size helpers, so an offset computed for a
 * layer is where its values are written. Optional fields of the model replace computed lengths and
 * bytes, which lets a caller produce deliberately inconsistent images. The buffer is sized first,
 * then filled in place, and truncated last.
 */
#include "speech/vesko3/dnn/testing/dnn_model_writer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/logging.h"

namespace vesko {
namespace dnn_testing {
namespace {

// Needs a positive granule. 20 bytes with granule 16 give 35 / 16 * 16 = 32; an exact multiple
// stays as it is.
int64_t RoundUp(int64_t bytes, int64_t granule) {
  return (bytes + granule - 1) / granule * granule;
}

// Under the remaining storage types, layers fed directly by layer 0 keep float parameters and the
// others are integer.
bool IntegerLayer(const NeuralNetConfig& config, int layer) {
  switch (config.storage_type()) {
    case NeuralNetConfig::FLOAT:
      return false;
    case NeuralNetConfig::FIXED_POINT_SIGNED_INT:
      return true;
    default:
      return !IsFirstLayer(config, layer);
  }
}

// An override is used verbatim, while layer sizes and types still come from model.config.
std::string ConfigBytes(const DnnModel& model) {
  if (model.config_bytes.has_value()) return *model.config_bytes;
  std::string bytes;
  CHECK(model.config.SerializeToString(&bytes));
  return bytes;
}

// The 8 counts the two header words: a 20-byte configuration ends at 28 and pads to 32. An
// override is not rounded.
int64_t PaddedLength(const DnnModel& model) {
  if (model.padded_length.has_value()) return *model.padded_length;
  return RoundUp(8 + static_cast<int64_t>(ConfigBytes(model).size()), 16);
}

int32_t Granule(const DnnModel& model) {
  return model.aligned_size.value_or(model.config.aligned_size());
}

// The byte sizes of layer's weight rows and of its bias block.
void Sizes(const DnnModel& model, int layer, int64_t* row, int64_t* bias) {
  const NeuralNetLayer& l = model.config.layer(layer);
  // Only weights change width; biases take 4 bytes as int32 or float. With 10 inputs and a granule
  // of 16, an integer row takes 16 bytes and a float row 48.
  const int64_t es = IntegerLayer(model.config, layer) ? 1 : 4;
  *row = RoundUp(l.input_dimension() * es, Granule(model));
  *bias = RoundUp(l.output_dimension() * 4, Granule(model));
}

// Overwrites bytes in host order and never grows the string, so the caller must have sized it.
// memcpy permits offsets that are not aligned for T.
template <typename T>
void Put(std::string* out, int64_t offset, T value) {
  std::memcpy(&(*out)[offset], &value, sizeof(T));
}

}  // namespace

bool IsFirstLayer(const NeuralNetConfig& config, int layer) {
  if (config.layer_size() == 0) return false;
  for (const NeuralNetLayerSource& source : config.layer(layer).source()) {
    // A delayed connection from layer 0 does not count; one undelayed source among several is
    // enough.
    if (source.delay() == 0 &&
        source.layer_name() == config.layer(0).layer_name()) {
      return true;
    }
  }
  return false;
}

// Sums the blocks of the layers before this one. Passing layer_size() gives the end of the last
// block, which WriteDnnModel uses as the image's length.
int64_t WeightBlockOffset(const DnnModel& model, int layer) {
  int64_t offset = PaddedLength(model);
  for (int k = 1; k < layer; ++k) {
    int64_t row = 0, bias = 0;
    Sizes(model, k, &row, &bias);
    offset += model.config.layer(k).output_dimension() * row + bias;
  }
  return offset;
}

int64_t BiasBlockOffset(const DnnModel& model, int layer) {
  int64_t row = 0, bias = 0;
  Sizes(model, layer, &row, &bias);
  return WeightBlockOffset(model, layer) +
         model.config.layer(layer).output_dimension() * row;
}

std::string WriteDnnModel(const DnnModel& model) {
  const NeuralNetConfig& config = model.config;
  const std::string config_bytes = ConfigBytes(model);
  const int64_t padded = PaddedLength(model);
  const int64_t end = config.layer_size() > 0
                          ? WeightBlockOffset(model, config.layer_size())
                          : padded;
  // A small padded_length override can put the blocks' end before the configuration's end, so the
  // largest of the three extents is taken.
  std::string out(std::max<int64_t>(
                      {end, padded, 8 + static_cast<int64_t>(config_bytes.size())}),
                  static_cast<char>(model.padding_byte));
  for (int k = 1; k < config.layer_size(); ++k) {
    const NeuralNetLayer& layer = config.layer(k);
    const int64_t in = layer.input_dimension(), units = layer.output_dimension();
    int64_t row = 0, bias_bytes = 0;
    Sizes(model, k, &row, &bias_bytes);
    const int64_t weights = WeightBlockOffset(model, k);
    const int64_t bias = weights + units * row;
    // Row padding is part of the block: the padding byte, but a bias block's
    // values start as zeros.
    const LayerParameters none;
    // Parameters are indexed by configuration layer, so entry 0 is not read. Layers beyond the
    // vector's end are written as zeros.
    const LayerParameters& p =
        k < static_cast<int>(model.layers.size()) ? model.layers[k] : none;
    for (int64_t u = 0; u < units; ++u) {
      for (int64_t i = 0; i < in; ++i) {
        if (IntegerLayer(config, k)) {
          CHECK(p.int8_weights.empty() ||
                static_cast<int64_t>(p.int8_weights.size()) == units * in);
          // The source is dense and the output strided: with 10 inputs and 16-byte rows, unit 2,
          // input 3 reads element 23 and writes byte 35 of the block.
          Put<int8_t>(&out, weights + u * row + i,
                      p.int8_weights.empty() ? 0 : p.int8_weights[u * in + i]);
        } else {
          CHECK(p.float_weights.empty() ||
                static_cast<int64_t>(p.float_weights.size()) == units * in);
          Put<float>(&out, weights + u * row + 4 * i,
                     p.float_weights.empty() ? 0.0f : p.float_weights[u * in + i]);
        }
      }
      if (IntegerLayer(config, k)) {
        CHECK(p.int32_bias.empty() ||
              static_cast<int64_t>(p.int32_bias.size()) == units);
        Put<int32_t>(&out, bias + 4 * u, p.int32_bias.empty() ? 0 : p.int32_bias[u]);
      } else {
        CHECK(p.float_bias.empty() ||
              static_cast<int64_t>(p.float_bias.size()) == units);
        Put<float>(&out, bias + 4 * u, p.float_bias.empty() ? 0.0f : p.float_bias[u]);
      }
    }
  }
  // Header and configuration last: a padded_length that overlaps them (for
  // the reader's refusals) must not garble them.
  Put<uint32_t>(&out, 0, model.proto_length.value_or(config_bytes.size()));
  Put<uint32_t>(&out, 4, static_cast<uint32_t>(padded));
  std::memcpy(&out[8], config_bytes.data(), config_bytes.size());
  // Can only shorten: a value at or beyond the size changes nothing. The header keeps the lengths
  // of the untruncated image.
  if (model.truncate_to.has_value() &&
      *model.truncate_to < static_cast<int64_t>(out.size())) {
    out.resize(*model.truncate_to);
  }
  return out;
}

// Replaces an existing file. If opening fails, the write does nothing and the stream's failed
// state gives false.
bool WriteDnnModelFile(const DnnModel& model, const std::string& path) {
  const std::string bytes = WriteDnnModel(model);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), bytes.size());
  return static_cast<bool>(file);
}

}  // namespace dnn_testing
}  // namespace vesko
