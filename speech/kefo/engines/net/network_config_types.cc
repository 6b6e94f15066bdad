/*
 * Loads weight matrices from a stream and owns their element buffers. A stored record is first
 * parsed into a temporary through a table of field descriptions; its version, element type and
 * byte count are then checked, and only a record that passes hands its buffer to the matrix. The
 * matrix keeps no dimensions of its own: rows and columns come from functions called on the owning
 * structure, so it must be attached before its size means anything.
 */
#include "speech/kefo/engines/net/network_config_types.h"

#include "base/logging.h"
#include "speech/kefo/engines/net/network_config_schema.h"
#include "speech/micro/data/log.h"

namespace kefo {
KEFO_BUILD_NAMESPACE_BEGIN

using schema::Absent;
using schema::FieldLayout;
using schema::Kind;
using schema::StructLayout;

// Zero doubles as the signal for an unknown type: ReadAttached rejects such a record and
// AllocateValues fails on it.
size_t BytesPerElement(int32_t storage_type) {
  switch (storage_type) {
    case TYPE_FLOAT:
      return 4;
    case TYPE_UINT8:
      return 1;
    default:
      return 0;
  }
}

namespace {

#define KEFO_MEMBER(m) \
  #m, [](speech_data::DataStruct* s) -> void* { return &static_cast<S*>(s)->m; }

const StructLayout* SerializedMatrixLayout() {
  using S = SerializedKefoMatrix;
  // The length callback of values reads values_size from the same object, so field 253 has to be
  // filled in before the array can be sized.
  static const FieldLayout fields[] = {
      {1, KEFO_MEMBER(version), Kind::kInt16, Absent::kValue, 0},
      {253, KEFO_MEMBER(values_size), Kind::kUint32, Absent::kRequired},
      {2, KEFO_MEMBER(values), Kind::kArray, Absent::kRequired, 0, 1,
       [](const speech_data::DataStruct* s) -> int64_t {
         return static_cast<const S*>(s)->values_size;
       },
       "0 == (this->values_size)", nullptr, nullptr, {253}},
      {3, KEFO_MEMBER(storage_type), Kind::kInt32, Absent::kRequired},
      {4, KEFO_MEMBER(range_min), Kind::kFloat},
      {5, KEFO_MEMBER(range_max), Kind::kFloat},
      {6, KEFO_MEMBER(layout), Kind::kInt32},
      {7, KEFO_MEMBER(quantization_type), Kind::kInt32, Absent::kPreset, 0, 0,
       nullptr, nullptr, nullptr, nullptr, {}, schema::kFull},
  };
  static const StructLayout layout{"SerializedKefoMatrix", fields, std::size(fields)};
  return &layout;
}

#undef KEFO_MEMBER

}  // namespace

const StructLayout* SerializedKefoMatrix::Layout() { return SerializedMatrixLayout(); }

SerializedKefoMatrix::~SerializedKefoMatrix() { speech_data::FreeArray(values); }

bool SerializedKefoMatrix::Read(speech_data::InputStream* stream) {
  return schema::ReadStruct(*SerializedMatrixLayout(), this, stream);
}

KefoMatrix::~KefoMatrix() { speech_data::FreeArray(values_); }

uint64_t KefoMatrix::size() const {
  uint64_t product;
  // The saturated result can't pass the check in ReadAttached: times 4 it overflows, and times 1
  // it exceeds what the 32-bit values_size can hold.
  if (__builtin_mul_overflow(rows(), cols(), &product)) return UINT64_MAX;
  return product;
}

const float* KefoMatrix::float_values() const {
  // The check looks at the type tag, not at the buffer; set_storage_type changes the tag without
  // converting or reallocating values.
  CHECK(StorageType::TYPE_FLOAT == storage_type_);
  return static_cast<const float*>(values_);
}

float* KefoMatrix::mutable_float_values() {
  CHECK(StorageType::TYPE_FLOAT == storage_type_);
  return static_cast<float*>(values_);
}

const uint8_t* KefoMatrix::uint8_values() const {
  CHECK(StorageType::TYPE_UINT8 == storage_type_);
  return static_cast<const uint8_t*>(values_);
}

uint8_t* KefoMatrix::mutable_uint8_values() {
  CHECK(StorageType::TYPE_UINT8 == storage_type_);
  return static_cast<uint8_t*>(values_);
}

// Only pointers are stored, so the owner must outlive its use here. Dimensions are recomputed on
// each call: changing the owner's fields later changes size() but not the buffer.
void KefoMatrix::Attach(const void* owner, DimensionFn rows, DimensionFn cols) {
  owner_ = owner;
  rows_fn_ = rows;
  cols_fn_ = cols;
}

bool KefoMatrix::ReadAttached(const void* owner, DimensionFn rows,
                              DimensionFn cols, speech_data::InputStream* stream) {
  // A matrix met twice in one file: refused, never read into twice.
  if (values_ != nullptr) {
    speech_data::LogError("Check failed: nullptr == values_ ");
    return false;
  }
  // Has to precede the read, because both the diagnostic and the final check call size(), which is
  // 0 while unattached.
  Attach(owner, rows, cols);
  // On a failed return the temporary's destructor frees whatever was read, and this matrix still
  // holds no values.
  SerializedKefoMatrix stored;
  if (!stored.Read(stream)) {
    // With a values_size that fits neither storage type the reader went on
    // from inside the values, taking their bytes for field ids: name that
    // as the cause.
    const uint64_t n = size();
    if (stored.values != nullptr && n != UINT64_MAX &&
        stored.values_size != n * BytesPerElement(TYPE_UINT8) &&
        stored.values_size != n * BytesPerElement(TYPE_FLOAT)) {
      speech_data::LogError(
          "SerializedKefoMatrix: values_size %u fits no %llu x %llu matrix "
          "(%llu bytes as TYPE_FLOAT, %llu as TYPE_UINT8)",
          stored.values_size, static_cast<unsigned long long>(this->rows()),
          static_cast<unsigned long long>(this->cols()),
          static_cast<unsigned long long>(n * BytesPerElement(TYPE_FLOAT)),
          static_cast<unsigned long long>(n * BytesPerElement(TYPE_UINT8)));
    }
    return false;
  }
  if (stored.version != 0) {
    LOG(INFO) << "Unknown version SerializedKefoMatrix version " << stored.version;
    return false;
  }
  const size_t width = BytesPerElement(stored.storage_type);
  if (width == 0) {
    LOG(INFO) << "Unknown storage type " << stored.storage_type;
    return false;
  }
  uint64_t expected;
  // A 3 x 5 matrix has 15 elements, so values_size must be 60 for TYPE_FLOAT or 15 for TYPE_UINT8.
  if (__builtin_mul_overflow(size(), uint64_t{width}, &expected) ||
      expected != stored.values_size) {
    LOG(INFO) << "Loaded matrix does not match size expression: values_size "
              << stored.values_size << " for " << this->rows() << " x " << this->cols()
              << (width == 4 ? " TYPE_FLOAT" : " TYPE_UINT8") << " elements";
    return false;
  }
  storage_type_ = stored.storage_type;
  values_ = stored.values;
  // Ownership has moved; without this both destructors would free the same buffer.
  stored.values = nullptr;
  range_min = stored.range_min;
  range_max = stored.range_max;
  layout = stored.layout;
  quantization_type = stored.quantization_type;
  return true;
}

bool KefoMatrix::AllocateValues() {
  speech_data::FreeArray(values_);
  values_ = nullptr;
  const size_t width = BytesPerElement(storage_type_);
  const uint64_t n = size();
  // An empty matrix succeeds with values_ null, so MatrixValuesInitialized() stays false for it.
  if (width != 0 && n == 0) return true;
  // Dividing the limit avoids overflow: once n is at most kMaxArrayBytes / width, the product
  // passed to AllocateArray can't wrap.
  if (width == 0 || n > speech_data::kMaxArrayBytes / width ||
      (values_ = speech_data::AllocateArray(static_cast<size_t>(n) * width)) ==
          nullptr) {
    LOG(ERROR) << "Check failed: values != nullptr ";
    return false;
  }
  return true;
}

// The buffer's length and type are taken on trust: the caller must have them match size() and
// storage_type().
void KefoMatrix::AdoptValues(void* values) {
  speech_data::FreeArray(values_);
  values_ = values;
}

KEFO_BUILD_NAMESPACE_END
}  // namespace kefo
