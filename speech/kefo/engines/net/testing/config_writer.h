// Test support: writes network configurations in the MicroData format by the
// five writing rules (size inputs before what they size, current versions,
// values_size before values, 16-byte padding from the stream start, the real
// field_count), with switches that break them for rejection tests. It walks
// the reader's tables for field ids and kinds but computes every array count
// and matrix shape with its own code, so that a wrong rule in either shows.
#ifndef SPEECH_KEFO_ENGINES_NET_TESTING_CONFIG_WRITER_H_
#define SPEECH_KEFO_ENGINES_NET_TESTING_CONFIG_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "speech/kefo/engines/net/network_config_cc.h"
#include "speech/kefo/engines/net/network_config_schema.h"

namespace kefo {
KEFO_BUILD_NAMESPACE_BEGIN
namespace testing {

struct WriteOptions {
  // Stream offset of the first byte written; padding counts from the stream
  // start.
  size_t offset = 0;
  // Leaves out scalars at their absent value, empty arrays and absent
  // matrices (required fields are always written).
  bool minimal = false;
  // Breaks rule 1: every structure writes its arrays, matrices and nested
  // structures before its scalars.
  bool needs_last = false;
  // Breaks rule 4: no padding before arrays.
  bool no_padding = false;
  // Breaks rule 5: added to the field_count of the outermost structure.
  int field_count_delta = 0;
  // False writes matrices without quantization_type, as version-2 files of
  // the full build are.
  bool quantization_type = true;
};

// Encodes one structure described by `layout` (T::Layout()).
std::string WriteStruct(const schema::StructLayout& layout,
                        const speech_data::DataStruct& s,
                        const WriteOptions& options = WriteOptions());

template <typename T>
std::string Write(const T& s, const WriteOptions& options = WriteOptions()) {
  return WriteStruct(*T::Layout(), s, options);
}

// The writer's own array counts and matrix shapes (not the reader's).
int64_t WriterCount(const schema::StructLayout& layout,
                    const speech_data::DataStruct& s, uint8_t id);
void WriterShape(const schema::StructLayout& layout, const speech_data::DataStruct& s,
                 uint8_t id, uint64_t* rows, uint64_t* cols);

// The table of a layer configuration type, or null outside the build.
const schema::StructLayout* LayoutOfLayerType(int32_t config_type);

// Fills every float scalar, array and matrix of a structure (and of its
// embedded structures) with a pattern derived from `seed`, sized by the
// structure's current integer fields: all optional fields present. Matrices
// take the structure's weight_type as storage type.
void Populate(const schema::StructLayout& layout, speech_data::DataStruct* s, int seed);

// A layer of `config_type` with small dimensions, weight type `weight_type`,
// configuration version `version`, one input connection when version >= 2,
// every optional field present, and, with a name, name_length and name set.
// Layers of version 0 and 1 have no id, no connections and no matrices:
// their weights are in the OBSOLETE_ arrays, with ranges and dot scalars.
std::unique_ptr<LayerConfig> MakeLayer(int32_t config_type, int32_t weight_type,
                                       int version, const char* name = nullptr);

// A network of the given layers (taken over), version kCurrentConfigVersion.
std::unique_ptr<NeuralNetworkConfig> MakeNetwork(
    std::unique_ptr<LayerConfig>* layers, int n);

}  // namespace testing
KEFO_BUILD_NAMESPACE_END
}  // namespace kefo

#endif  // SPEECH_KEFO_ENGINES_NET_TESTING_CONFIG_WRITER_H_
