// The weight matrix of a network configuration, its stored form, and the
// enumerations the configuration's fields take.
#ifndef SPEECH_KEFO_ENGINES_NET_NETWORK_CONFIG_TYPES_H_
#define SPEECH_KEFO_ENGINES_NET_NETWORK_CONFIG_TYPES_H_

#include <cstddef>
#include <cstdint>

#include "speech/kefo/engines/net/engine_build.h"
#include "speech/micro/data/data_struct.h"
#include "speech/micro/data/input_stream.h"

namespace kefo {
KEFO_BUILD_NAMESPACE_BEGIN

namespace schema {
struct StructLayout;
}  // namespace schema

// Element type of a matrix; also the type of every weight_type field.
enum StorageType : int32_t {
  TYPE_FLOAT = 0,
  TYPE_UINT8 = 1,
};

// Every activation field. The older build reads value 2 as SOFTMAX and has
// no LOG_SOFTMAX; what a layer does with other values is the layer's.
enum ActivationFunctionType : int32_t {
  LINEAR = 0,
  RECTIFIED_LINEAR = 1,
  LOGISTIC = 3,
  TANH = 4,
#if defined(KEFO_ENGINE_V2)
  SOFTMAX = 2,
#else
  LOG_SOFTMAX = 2,
  SOFTMAX = 5,
#endif
};

// Union ids of LayerConfig::config. The older build has the first five.
enum LayerConfigType : int32_t {
  kLstm = 0,
  kDnn = 1,
  kRecurrent = 2,
  kConvolution = 3,
  kDnnWithAuxInput = 4,
  kEmbedding = 5,
  kSparseOutputDnn = 6,
  kSvdf = 7,
};

// Bits of LayerConfig::layer_mode.
enum LayerMode : int32_t {
  kInputLayer = 1,
  kOutputLayer = 2,
  kBackwards = 8,
};

// Bytes per element of a storage type; 0 for a type that has none.
size_t BytesPerElement(int32_t storage_type);

// The stored form of one KefoMatrix.
class SerializedKefoMatrix : public speech_data::DataStruct {
 public:
  SerializedKefoMatrix() = default;
  ~SerializedKefoMatrix() override;
  SerializedKefoMatrix(const SerializedKefoMatrix&) = delete;
  SerializedKefoMatrix& operator=(const SerializedKefoMatrix&) = delete;

  bool Read(speech_data::InputStream* stream) override;
  static const schema::StructLayout* Layout();

  int16_t version = 0;
  uint32_t values_size = 0;
  uint8_t* values = nullptr;
  int32_t storage_type = 0;
  float range_min = 0;
  float range_max = 0;
  int32_t layout = 0;
  // Not stored by the older build; its 8-bit layers use type 1.
  int32_t quantization_type = 0;
};

// One weight matrix: a typed, 16-byte-aligned buffer whose shape is computed
// from the configuration structure that owns it, on that structure's current
// field values.
class KefoMatrix {
 public:
  using DimensionFn = uint64_t (*)(const void* owner);

  KefoMatrix() = default;
  ~KefoMatrix();
  KefoMatrix(const KefoMatrix&) = delete;
  KefoMatrix& operator=(const KefoMatrix&) = delete;

  uint64_t rows() const { return rows_fn_ == nullptr ? 0 : rows_fn_(owner_); }
  uint64_t cols() const { return cols_fn_ == nullptr ? 0 : cols_fn_(owner_); }
  // rows() × cols(); a product that does not fit in 64 bits gives UINT64_MAX.
  uint64_t size() const;
  bool MatrixValuesInitialized() const { return values_ != nullptr; }

  int32_t storage_type() const { return storage_type_; }
  void set_storage_type(int32_t type) { storage_type_ = type; }
  const float* float_values() const;
  float* mutable_float_values();
  const uint8_t* uint8_values() const;
  uint8_t* mutable_uint8_values();

  // Attaches the matrix to its owner and its dimension functions.
  void Attach(const void* owner, DimensionFn rows, DimensionFn cols);

  // Attaches the matrix and loads it from one SerializedKefoMatrix. Fails
  // (with a message) when the matrix already holds values, when the stored
  // version is not 0, when the storage type is not 0 or 1, or when the stored
  // byte count does not match size() for that type.
  template <typename Owner>
  bool Read(const Owner* owner, DimensionFn rows, DimensionFn cols,
            speech_data::InputStream* stream) {
    return ReadAttached(static_cast<const speech_data::DataStruct*>(owner), rows,
                        cols, stream);
  }
  bool ReadAttached(const void* owner, DimensionFn rows, DimensionFn cols,
                    speech_data::InputStream* stream);

  // Frees the old values and allocates size() elements of storage_type()
  // (null for 0). False, after "values != nullptr", when the allocation
  // fails or the storage type has no element width.
  bool AllocateValues();

  // For test fixtures: takes ownership of a buffer from
  // speech_data::AllocateArray.
  void AdoptValues(void* values);
  const void* raw_values() const { return values_; }
  void* mutable_raw_values() { return values_; }

  float range_min = 0;
  float range_max = 0;
  int32_t layout = 0;
  int32_t quantization_type = 0;

 private:
  int32_t storage_type_ = TYPE_FLOAT;
  void* values_ = nullptr;
  const void* owner_ = nullptr;
  DimensionFn rows_fn_ = nullptr;
  DimensionFn cols_fn_ = nullptr;
};

KEFO_BUILD_NAMESPACE_END
}  // namespace kefo

#endif  // SPEECH_KEFO_ENGINES_NET_NETWORK_CONFIG_TYPES_H_
