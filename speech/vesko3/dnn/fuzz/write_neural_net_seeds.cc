// Writes the seed corpus of neural_net_fuzzer: DNN model files from our own
// writer, one per storage type and a few layer graphs, into the directory
// given as the only argument.
#include <cstdio>
#include <string>

#include "google/protobuf/text_format.h"
#include "speech/vesko3/dnn/testing/dnn_model_writer.h"

namespace {

constexpr const char* kConfigs[] = {
    // A chain with every storage type's usual layers.
    R"(layer { layer_name: "in" output_dimension: 5 }
       layer { layer_name: "h1" input_dimension: 5 output_dimension: 4
               non_linearity: SIGMOID source { layer_name: "in" } }
       layer { layer_name: "h2" input_dimension: 4 output_dimension: 3
               non_linearity: RELU source { layer_name: "h1" } }
       layer { layer_name: "out" input_dimension: 3 output_dimension: 6
               source { layer_name: "h2" } })",
    // Two branches concatenated.
    R"(layer { layer_name: "in" output_dimension: 3 }
       layer { layer_name: "a" input_dimension: 3 output_dimension: 2
               source { layer_name: "in" } }
       layer { layer_name: "b" input_dimension: 3 output_dimension: 5
               non_linearity: SOFTPLUS source { layer_name: "in" } }
       layer { layer_name: "out" input_dimension: 7 output_dimension: 4
               source { layer_name: "b" } source { layer_name: "a" } })",
    // The output layer on the input.
    R"(layer { layer_name: "in" output_dimension: 2 }
       layer { layer_name: "out" input_dimension: 2 output_dimension: 3
               non_linearity: SIGMOID source { layer_name: "in" } })",
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  int n = 0;
  for (const char* text : kConfigs) {
    for (auto type : {vesko::NeuralNetConfig::FLOAT,
                      vesko::NeuralNetConfig::UNSIGNED_INT,
                      vesko::NeuralNetConfig::SIGNED_INT,
                      vesko::NeuralNetConfig::FIXED_POINT_SIGNED_INT}) {
      vesko::dnn_testing::DnnModel model;
      if (!google::protobuf::TextFormat::ParseFromString(text, &model.config)) {
        return 1;
      }
      model.config.set_storage_type(type);
      if (type != vesko::NeuralNetConfig::FLOAT) {
        for (int k = 0; k < model.config.layer_size(); ++k) {
          model.config.add_int_scale(0.01f);
          model.config.add_char_scale(50.0f);
        }
      }
      model.config.set_precompute_all(type == vesko::NeuralNetConfig::FLOAT &&
                                      n % 2 == 1);
      const std::string path =
          std::string(argv[1]) + "/seed_" + std::to_string(n++) + ".dnn";
      if (!vesko::dnn_testing::WriteDnnModelFile(model, path)) return 1;
    }
  }
  // An integer net whose output char_scale, the divisor of its dequantized
  // outputs, is 0.
  vesko::dnn_testing::DnnModel zero;
  if (!google::protobuf::TextFormat::ParseFromString(kConfigs[0], &zero.config)) return 1;
  zero.config.set_storage_type(vesko::NeuralNetConfig::UNSIGNED_INT);
  for (int k = 0; k < zero.config.layer_size(); ++k) {
    zero.config.add_int_scale(0.01f);
    zero.config.add_char_scale(k + 1 == zero.config.layer_size() ? 0.0f : 50.0f);
  }
  if (!vesko::dnn_testing::WriteDnnModelFile(
          zero, std::string(argv[1]) + "/seed_" + std::to_string(n++) + ".dnn")) {
    return 1;
  }
  return 0;
}
