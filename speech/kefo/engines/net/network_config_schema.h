// The schema every network configuration structure is read by: one table of
// fields per structure, in declaration order, and the one reader that applies
// the MicroData rules to any table. The tables live with the structures
// (network_config_cc.cc); the test writer walks the same tables for field ids
// and kinds but keeps its own size rules.
#ifndef SPEECH_KEFO_ENGINES_NET_NETWORK_CONFIG_SCHEMA_H_
#define SPEECH_KEFO_ENGINES_NET_NETWORK_CONFIG_SCHEMA_H_

#include <cstddef>
#include <cstdint>

#include "speech/kefo/engines/net/engine_build.h"
#include "speech/micro/data/data_struct.h"
#include "speech/micro/data/input_stream.h"

namespace kefo {
KEFO_BUILD_NAMESPACE_BEGIN

class KefoMatrix;

namespace schema {

using speech_data::DataStruct;
using speech_data::InputStream;

enum class Kind : uint8_t {
  kInt16,
  kUint16,
  kInt32,
  kUint32,
  kUint8,
  kBool,
  kFloat,
  kArray,               // primitive array: T* member, `width` bytes each
  kStructArray,         // array of structures (connections)
  kStructPointerArray,  // array of owned structure pointers (layers)
  kEmbedded,            // a DataStruct member
  kUnion,               // LayerConfig::config, selected by config_type
  kMatrixArray,         // KefoMatrix* member, new[] array
  kMatrix,              // KefoMatrix* member, one optional matrix
};

// What a field is when the file leaves it out.
enum class Absent : uint8_t {
  kValue,           // a scalar: absent_value
  kPreset,          // a scalar set to absent_value before the entries are read
  kRequired,        // the file must have it
  kEmpty,           // an array: allowed only when its count is then 0
  kNone,            // an optional matrix: null
  kNotImplemented,  // an embedded structure or the union: must be present
};

// Builds that have a field.
enum Builds : uint8_t { kFull = 1, kOlder = 2, kBoth = 3 };

using CountFn = int64_t (*)(const DataStruct* s);
using DimensionFn = uint64_t (*)(const void* owner);
using MemberFn = void* (*)(DataStruct* s);
// Reads a field of kind kStructArray, kStructPointerArray or kUnion.
using ReadFn = bool (*)(DataStruct* s, uint64_t count, InputStream* stream);

struct StructLayout;

struct FieldLayout {
  uint8_t id;
  const char* name;
  MemberFn member;
  Kind kind;
  Absent absent = Absent::kValue;
  double absent_value = 0;
  uint8_t width = 0;           // kArray
  CountFn count = nullptr;     // arrays and matrix arrays
  const char* count_check = nullptr;  // the rule, "0 == (...)"
  DimensionFn rows = nullptr;  // matrices
  DimensionFn cols = nullptr;
  uint8_t needs[4] = {0, 0, 0, 0};  // field ids, in test order; 0 ends
  uint8_t builds = kBoth;
  ReadFn read = nullptr;
  const StructLayout* (*sub)() = nullptr;  // kEmbedded, kStructArray, kStructPointerArray
};

struct StructLayout {
  const char* name;
  const FieldLayout* fields;
  size_t num_fields;

  const FieldLayout* Find(uint8_t id) const;
};

bool InBuild(const FieldLayout& f);

// Frees the primitive arrays, matrix arrays and optional matrices of s (the
// owner frees union members, structure arrays and layers).
void ReleaseFields(const StructLayout& layout, DataStruct* s);

// The allocation operations the updater uses, for the array or matrix field
// `id` of s: a primitive array is freed and reallocated, zero-filled, for the
// count its size rule gives now (null for 0; "Failed to alloc %s" and false
// on failure); a matrix array is replaced by that many attached matrices
// without values; an optional matrix by one attached matrix without values.
bool AllocateField(const StructLayout& layout, DataStruct* s, uint8_t id);

// The reader of one structure by its table.
bool ReadStruct(const StructLayout& layout, DataStruct* s, InputStream* stream);

}  // namespace schema
KEFO_BUILD_NAMESPACE_END
}  // namespace kefo

#endif  // SPEECH_KEFO_ENGINES_NET_NETWORK_CONFIG_SCHEMA_H_
