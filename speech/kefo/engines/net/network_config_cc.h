// The network configuration of the kefo engine: the network, its layers, their
// connections and the type-specific layer configurations, each read from a
// MicroData file by the reader its schema table drives
// (network_config_schema.h). Members keep the declaration order of the format;
// absent values and size rules are in the tables of network_config_cc.cc.
//
// Every structure owns what it holds: arrays (16-byte-aligned, from
// speech_data::AllocateArray), matrix arrays (new[]), optional matrices,
// the union member and the layers. A configuration is filled by one Read,
// possibly rewritten by the updater, then read-only.
#ifndef SPEECH_KEFO_ENGINES_NET_NETWORK_CONFIG_CC_H_
#define SPEECH_KEFO_ENGINES_NET_NETWORK_CONFIG_CC_H_

#include <cstdint>
#include <string>

#include "speech/kefo/engines/net/engine_build.h"
#include "speech/kefo/engines/net/network_config_types.h"
#include "speech/micro/data/data_struct.h"

namespace kefo {
KEFO_BUILD_NAMESPACE_BEGIN

// Declares the parts every structure shares: rule of three, Read, Layout.
#define KEFO_CONFIG_STRUCT(T)                               \
  T();                                                      \
  ~T() override;                                            \
  T(const T&) = delete;                                     \
  T& operator=(const T&) = delete;                          \
  bool Read(speech_data::InputStream* stream) override;     \
  static const schema::StructLayout* Layout()

// Fully connected layer (config type 1).
class DnnLayerConfig : public speech_data::DataStruct {
 public:
  KEFO_CONFIG_STRUCT(DnnLayerConfig);

  int32_t n_inputs = 0;
  int32_t n_outputs = 0;
  int32_t activation = 1;
  int16_t version = 2;
  float* OBSOLETE_weights = nullptr;
  uint8_t* OBSOLETE_weights_uint8 = nullptr;
  float OBSOLETE_weights_range_min = 0;
  float OBSOLETE_weights_range_max = 0;
  float OBSOLETE_weight_dot_input_min = 1.0f;
  float OBSOLETE_weight_dot_input_max = 0;
  float* biases = nullptr;
  int32_t weight_type = TYPE_FLOAT;
  int16_t n_input_connections = 0;
  int16_t* input_connection_ids = nullptr;
  KefoMatrix* weight_matrices = nullptr;
  float* weight_dot_input_min = nullptr;
  float* weight_dot_input_max = nullptr;
};

// Fully connected layer with a second, auxiliary input (config type 4).
class DnnWithAuxInputLayerConfig : public speech_data::DataStruct {
 public:
  KEFO_CONFIG_STRUCT(DnnWithAuxInputLayerConfig);

  DnnLayerConfig base_dnn;
  int32_t n_outputs = 0;
  int32_t n_auxiliary = 0;
  int16_t version = 2;
  int32_t weight_type = TYPE_FLOAT;
  KefoMatrix* auxiliary_weight_matrix = nullptr;
};

// Embedding layer (config type 5; full build).
class EmbeddingLayerConfig : public speech_data::DataStruct {
 public:
  KEFO_CONFIG_STRUCT(EmbeddingLayerConfig);

  DnnLayerConfig base_config;
  int32_t n_sparse_inputs = 0;
  int16_t version = 2;
  bool west_input = false;
};

// Sparse-output fully connected layer (config type 6; full build).
class SparseOutputDnnLayerConfig : public speech_data::DataStruct {
 public:
  KEFO_CONFIG_STRUCT(SparseOutputDnnLayerConfig);

  DnnLayerConfig base_config;
  int32_t n_sparse_outputs = 0;
  int16_t version = 2;
};

// SVDF layer (config type 7; full build).
class SvdfLayerConfig : public speech_data::DataStruct {
 public:
  KEFO_CONFIG_STRUCT(SvdfLayerConfig);

  int32_t n_inputs = 0;
  int32_t n_outputs = 0;
  int16_t version = 2;
  int32_t activation = 1;
  int32_t rank = 0;
  int32_t memory_size = 0;
  float* biases = nullptr;
  int16_t n_input_connections = 0;
  int16_t* input_connection_ids = nullptr;
  int32_t weight_type = TYPE_FLOAT;
  KefoMatrix* feature_weight_matrices = nullptr;
  KefoMatrix* time_weight_matrix = nullptr;
};

// Recurrent layer (config type 2).
class RecurrentLayerConfig : public speech_data::DataStruct {
 public:
  KEFO_CONFIG_STRUCT(RecurrentLayerConfig);

  int32_t n_inputs = 0;
  int32_t n_outputs = 0;
  int32_t activation = 1;
  int16_t version = 2;
  float* OBSOLETE_weights = nullptr;
  uint8_t* OBSOLETE_weights_uint8 = nullptr;
  float OBSOLETE_weights_range_min = 0;
  float OBSOLETE_weights_range_max = 0;
  float OBSOLETE_weight_dot_input_min = 1.0f;
  float OBSOLETE_weight_dot_input_max = 0;
  float* biases = nullptr;
  float* OBSOLETE_recurrent_weights = nullptr;
  uint8_t* OBSOLETE_recurrent_weights_uint8 = nullptr;
  float OBSOLETE_recurrent_weights_range_min = 0;
  float OBSOLETE_recurrent_weights_range_max = 0;
  float recurrent_dot_hidden_min = 1.0f;
  float recurrent_dot_hidden_max = 0;
  int32_t weight_type = TYPE_FLOAT;
  int16_t n_input_connections = 0;
  int16_t* input_connection_ids = nullptr;
  KefoMatrix* weight_matrices = nullptr;
  float* weight_dot_input_min = nullptr;
  float* weight_dot_input_max = nullptr;
  KefoMatrix* recurrent_weight_matrix = nullptr;
};

// Convolution layer (config type 3).
class ConvolutionLayerConfig : public speech_data::DataStruct {
 public:
  KEFO_CONFIG_STRUCT(ConvolutionLayerConfig);

  int32_t n_inputs = 0;
  int32_t n_outputs = 0;
  int32_t activation = 1;
  int16_t version = 2;
  int32_t filter_dimension = 0;
  int32_t n_filters = 0;
  int32_t n_convolutions = 0;
  int32_t pooling_dimension = 0;
  float* OBSOLETE_filters = nullptr;
  uint8_t* OBSOLETE_filters_uint8 = nullptr;
  float OBSOLETE_filters_range_min = 0;
  float OBSOLETE_filters_range_max = 0;
  KefoMatrix* filter_matrix = nullptr;
  float filters_dot_input_min = 1.0f;
  float filters_dot_input_max = 0;
  float* biases = nullptr;
  int32_t weight_type = TYPE_FLOAT;
  int16_t n_input_connections = 0;
  int16_t* input_connection_ids = nullptr;
};

// LSTM layer (config type 0). The forget gate's input-to-gate matrices and
// dot arrays are empty when couple_input_forget_gates is set.
class LstmLayerConfig : public speech_data::DataStruct {
 public:
  KEFO_CONFIG_STRUCT(LstmLayerConfig);

  int32_t n_inputs = 0;
  int32_t n_outputs = 0;
  int32_t n_cells = 0;
  float cell_limit = 0;
  bool has_projection_matrix = false;
  int16_t n_input_connections = 0;
  int16_t* input_connection_ids = nullptr;
  int16_t version = 2;

#define KEFO_LSTM_INPUT_GROUP_WEIGHTS(G)            \
  float* OBSOLETE_input_to_##G##_weights = nullptr;          \
  uint8_t* OBSOLETE_input_to_##G##_weights_uint8 = nullptr;  \
  float OBSOLETE_input_to_##G##_weights_range_min = 0;       \
  float OBSOLETE_input_to_##G##_weights_range_max = 0;       \
  float OBSOLETE_input_to_##G##_dot_input_min = 1.0f;        \
  float OBSOLETE_input_to_##G##_dot_input_max = 0;
#define KEFO_LSTM_INPUT_GROUP_MATRICES(G)           \
  KefoMatrix* input_to_##G##_weight_matrices = nullptr;      \
  float* input_to_##G##_dot_input_min = nullptr;             \
  float* input_to_##G##_dot_input_max = nullptr;
#define KEFO_LSTM_RECURRENT_GROUP(G)                              \
  float* OBSOLETE_recurrent_to_##G##_weights = nullptr;           \
  uint8_t* OBSOLETE_recurrent_to_##G##_weights_uint8 = nullptr;   \
  float OBSOLETE_recurrent_to_##G##_weights_range_min = 0;        \
  float OBSOLETE_recurrent_to_##G##_weights_range_max = 0;        \
  KefoMatrix* recurrent_to_##G##_weights_matrix = nullptr;        \
  float recurrent_to_##G##_dot_input_min = 1.0f;                  \
  float recurrent_to_##G##_dot_input_max = 0;
#define KEFO_LSTM_PEEPHOLE_GROUP(G)                     \
  float* OBSOLETE_##G##_gate_weights = nullptr;         \
  uint8_t* OBSOLETE_##G##_gate_weights_uint8 = nullptr; \
  float OBSOLETE_##G##_gate_weights_range_min = 0;      \
  float OBSOLETE_##G##_gate_weights_range_max = 0;      \
  KefoMatrix* G##_gate_weights_matrix = nullptr;        \
  float G##_gate_dot_cell_min = 1.0f;                   \
  float G##_gate_dot_cell_max = 0;

  KEFO_LSTM_INPUT_GROUP_WEIGHTS(input)
  KEFO_LSTM_INPUT_GROUP_MATRICES(input)
  KEFO_LSTM_INPUT_GROUP_WEIGHTS(forget)
  bool couple_input_forget_gates = false;
  bool use_peephole_connections = true;
  KEFO_LSTM_INPUT_GROUP_MATRICES(forget)
  KEFO_LSTM_INPUT_GROUP_WEIGHTS(cell)
  KEFO_LSTM_INPUT_GROUP_MATRICES(cell)
  KEFO_LSTM_INPUT_GROUP_WEIGHTS(output)
  KEFO_LSTM_INPUT_GROUP_MATRICES(output)
  KEFO_LSTM_RECURRENT_GROUP(input)
  KEFO_LSTM_RECURRENT_GROUP(forget)
  KEFO_LSTM_RECURRENT_GROUP(cell)
  KEFO_LSTM_RECURRENT_GROUP(output)
  // Layer-norm scales (full build).
  KefoMatrix* input_gate_ln_scale_weights_matrix = nullptr;
  KefoMatrix* forget_gate_ln_scale_weights_matrix = nullptr;
  KefoMatrix* cell_ln_scale_weights_matrix = nullptr;
  KefoMatrix* output_gate_ln_scale_weights_matrix = nullptr;
  float* OBSOLETE_output_weights = nullptr;
  uint8_t* OBSOLETE_output_weights_uint8 = nullptr;
  float OBSOLETE_output_weights_range_min = 0;
  float OBSOLETE_output_weights_range_max = 0;
  KefoMatrix* output_weights_matrix = nullptr;
  float output_weights_dot_block_output_min = 1.0f;
  float output_weights_dot_block_output_max = 0;
  float* input_biases = nullptr;
  float* output_biases = nullptr;
  KEFO_LSTM_PEEPHOLE_GROUP(input)
  KEFO_LSTM_PEEPHOLE_GROUP(forget)
  KEFO_LSTM_PEEPHOLE_GROUP(output)
  int32_t weight_type = TYPE_FLOAT;

#undef KEFO_LSTM_INPUT_GROUP_WEIGHTS
#undef KEFO_LSTM_INPUT_GROUP_MATRICES
#undef KEFO_LSTM_RECURRENT_GROUP
#undef KEFO_LSTM_PEEPHOLE_GROUP
};

// An edge from the layer that holds it to layer `to`, known there as input
// connection `id`.
class Connection : public speech_data::DataStruct {
 public:
  KEFO_CONFIG_STRUCT(Connection);

  int16_t id = -1;
  int16_t to = -1;
};

// One layer: its id, connections, optional name, mode and configuration.
class LayerConfig : public speech_data::DataStruct {
 public:
  KEFO_CONFIG_STRUCT(LayerConfig);

  // The first name_length - 1 bytes of name, or "layer_" and the id.
  std::string DisplayName() const;

  // The member config_type selects (one of the *LayerConfig classes above).
  speech_data::DataStruct* config = nullptr;
  int32_t config_type = kDnn;
  int32_t layer_mode = 0;
  int16_t id = -1;
  uint16_t n_connections = 0;
  Connection* connections = nullptr;
  uint8_t* name = nullptr;
  uint8_t name_length = 0;
};

// A network: version, input and output widths, and its layers.
class NeuralNetworkConfig : public speech_data::DataStruct {
 public:
  KEFO_CONFIG_STRUCT(NeuralNetworkConfig);

  int16_t version = kCurrentConfigVersion;
  int16_t n_inputs = 0;
  int16_t n_outputs = 0;
  int32_t layers_size = 0;
  LayerConfig** layers = nullptr;
};

#undef KEFO_CONFIG_STRUCT

// The name of a union member ("lstm", "dnn", ...), or null outside 0 to 7.
const char* LayerConfigTypeName(int32_t config_type);
// A new, default-constructed configuration of a type of this build, or null.
speech_data::DataStruct* NewLayerConfig(int32_t config_type);

KEFO_BUILD_NAMESPACE_END
}  // namespace kefo

#endif  // SPEECH_KEFO_ENGINES_NET_NETWORK_CONFIG_CC_H_
