/*
 * Turns an in-memory configuration structure into MicroData bytes, and builds small filled layers
 * and networks to be written. Encoding starts at WriteStruct, whose Encoder walks a layout table
 * and appends entries to a single string, recursing into nested structures, so that padding is
 * counted in stream positions at any depth. Counts and shapes are worked out by WriterCount and
 * WriterShape from the owner's integer fields. Populate sizes its allocations with the same two
 * functions, so integer fields must be set before Populate and stay unchanged until the structure
 * is written.
 */
#include "speech/kefo/engines/net/testing/config_writer.h"

#include <cstring>
#include <initializer_list>
#include <utility>

#include "speech/micro/data/input_stream.h"

namespace kefo {
KEFO_BUILD_NAMESPACE_BEGIN
namespace testing {

using schema::Absent;
using schema::FieldLayout;
using schema::Kind;
using schema::StructLayout;
using speech_data::DataStruct;

namespace {

bool In(uint8_t id, std::initializer_list<int> ids) {
  for (int i : ids) {
    if (i == id) return true;
  }
  return false;
}

// Weight arrays of version-1 files, by storage type.
int64_t Obsolete(int32_t weight_type, int version, int32_t want, int64_t n) {
  // The count is non-zero for just one storage type: a version-1 float layer with 3 inputs and 2
  // outputs gives 6 for its float array and 0 for its 8-bit one, and at version 2 both give 0.
  return weight_type == want && version <= 1 ? n : 0;
}

// Relies on the order of the enumerators: a kind placed at or before kFloat is encoded as a
// scalar, so a new array or structure kind has to come after it.
bool IsScalar(Kind k) { return k <= Kind::kFloat; }

size_t ScalarWidth(Kind k) {
  switch (k) {
    case Kind::kInt16:
    case Kind::kUint16:
      return 2;
    case Kind::kInt32:
    case Kind::kUint32:
    case Kind::kFloat:
      return 4;
    default:
      return 1;
  }
}

// A double holds each 16-bit and 32-bit integer and each float exactly, so the comparison with
// absent_value in Field loses nothing to rounding. The const_cast is there because member() takes
// a mutable pointer; the structure is just read.
double ScalarValue(const FieldLayout& f, const DataStruct& s) {
  const void* p = f.member(const_cast<DataStruct*>(&s));
  switch (f.kind) {
    case Kind::kInt16:
      return *static_cast<const int16_t*>(p);
    case Kind::kUint16:
      return *static_cast<const uint16_t*>(p);
    case Kind::kInt32:
      return *static_cast<const int32_t*>(p);
    case Kind::kUint32:
      return *static_cast<const uint32_t*>(p);
    case Kind::kUint8:
      return *static_cast<const uint8_t*>(p);
    case Kind::kBool:
      return *static_cast<const bool*>(p) ? 1 : 0;
    case Kind::kFloat:
      return *static_cast<const float*>(p);
    default:
      return 0;
  }
}

class Encoder {
 public:
  explicit Encoder(const WriteOptions& options) : options_(options) {}

  std::string Struct(const StructLayout& layout, const DataStruct& s, bool outermost) {
    std::string out;
    Begin(&out);
    Body(layout, s, &out, outermost);
    return out;
  }

 private:
  // Position in the stream, not in the string: with an offset of 5 and 6 bytes already written,
  // the next byte lands at 11.
  size_t Offset(const std::string& out) const { return base_ + out.size(); }

  void Begin(std::string*) {}

  // Writes field_count and the entries of one structure at the end of *out.
  void Body(const StructLayout& layout, const DataStruct& s, std::string* out,
            bool outermost) {
    // Kept as an index rather than a pointer, because appending to the string may move its buffer.
    const size_t count_at = out->size();
    // Holds the place of field_count, which is known once Field has decided for each field whether
    // it gets an entry.
    out->push_back(0);
    int entries = 0;
    for (int phase = 0; phase < 2; ++phase) {
      // Scalars go in the first pass and the rest in the second, because a reader must know the
      // sizes before it meets what they size. With needs_last the comparison flips and the scalars
      // come second.
      const bool scalars = (phase == 0) != options_.needs_last;
      for (size_t i = 0; i < layout.num_fields; ++i) {
        const FieldLayout& f = layout.fields[i];
        // Fields that do not belong to this build are neither written nor counted.
        if (!schema::InBuild(f) || IsScalar(f.kind) != scalars) continue;
        if (Field(layout, f, s, out)) ++entries;
      }
    }
    // Changes the count byte but not the entries: five entries with a delta of 1 are announced as
    // six. Nested structures pass false and keep their true count.
    if (outermost) entries += options_.field_count_delta;
    (*out)[count_at] = static_cast<char>(entries);
  }

  // Whether another field's reading needs this one (it is then written even
  // at its absent value).
  bool Needed(const StructLayout& layout, uint8_t id, const DataStruct& s) const {
    // Asks which fields will be written and looks for the id among their needs. Under minimal,
    // Written is false for optional scalars, so a scalar is kept here for the sake of a required
    // field or of an array, matrix or nested structure.
    for (size_t i = 0; i < layout.num_fields; ++i) {
      const FieldLayout& f = layout.fields[i];
      if (!schema::InBuild(f) || !Written(layout, f, s)) continue;
      for (uint8_t need : f.needs) {
        if (need == id) return true;
      }
    }
    return false;
  }

  // Whether a field other than a scalar gets an entry.
  bool Written(const StructLayout& layout, const FieldLayout& f, const DataStruct& s) const {
    // Has to follow the decisions Field makes. If it said false for an array that Field writes,
    // minimal output could lack the scalar that gives the array's size.
    if (!options_.minimal || f.absent == Absent::kRequired) return true;
    const void* p = f.member(const_cast<DataStruct*>(&s));
    switch (f.kind) {
      case Kind::kArray:
      case Kind::kStructArray:
      case Kind::kMatrixArray:
        return WriterCount(layout, s, f.id) != 0;
      case Kind::kMatrix:
        return *static_cast<KefoMatrix* const*>(p) != nullptr;
      // True even for a union whose config is null, which Field leaves out; the effect is that the
      // scalars the union needs are still written.
      case Kind::kUnion:
      case Kind::kEmbedded:
      case Kind::kStructPointerArray:
        return true;
      default:
        return false;
    }
  }

  // Copies memory as it stands, so numbers appear in the byte order of the machine that runs the
  // writer.
  void Bytes(std::string* out, const void* p, size_t n) {
    out->append(static_cast<const char*>(p), n);
  }

  void Pad(std::string* out) {
    // Skips the zero bytes but nothing else, so the data follows its id byte directly and is
    // usually misaligned.
    if (options_.no_padding) return;
    while (Offset(*out) % 16 != 0) out->push_back(0);
  }

  // Writes one entry; false when the field is left out.
  bool Field(const StructLayout& layout, const FieldLayout& f, const DataStruct& s,
             std::string* out) {
    DataStruct* m = const_cast<DataStruct*>(&s);
    const void* p = f.member(m);
    const bool required = f.absent == Absent::kRequired;
    if (IsScalar(f.kind)) {
      // A scalar is dropped when three things hold together: it is optional, no written field
      // needs it, and its value is the one a reader would assume anyway.
      if (options_.minimal && !required && !Needed(layout, f.id, s) &&
          ScalarValue(f, s) == f.absent_value) {
        return false;
      }
      out->push_back(static_cast<char>(f.id));
      if (f.kind == Kind::kBool) {
        // Written as exactly 0 or 1 in one byte, whatever size bool has in memory.
        out->push_back(*static_cast<const bool*>(p) ? 1 : 0);
      } else {
        Bytes(out, p, ScalarWidth(f.kind));
      }
      return true;
    }
    switch (f.kind) {
      case Kind::kArray: {
        const int64_t n = WriterCount(layout, s, f.id);
        // A required array with no elements still gets its entry, which is then the id byte alone,
        // without padding or data.
        if (n == 0 && options_.minimal && !required) return false;
        out->push_back(static_cast<char>(f.id));
        if (n > 0) {
          // Padding comes after the id, so that the data and not the id is aligned: an id at
          // stream position 20 is followed by 11 zero bytes, and the data starts at 32.
          Pad(out);
          Bytes(out, *static_cast<void* const*>(p), static_cast<size_t>(n) * f.width);
        }
        return true;
      }
      case Kind::kStructArray: {
        const int64_t n = WriterCount(layout, s, f.id);
        if (n == 0 && options_.minimal) return false;
        out->push_back(static_cast<char>(f.id));
        // The cast fixes the element type, so a kStructArray field must point to Connection
        // objects; another type would be stepped through with the wrong stride.
        const Connection* elements = *static_cast<Connection* const*>(p);
        // Elements follow one another, each with its own field_count. The entry does not say how
        // many there are, so a reader has to get that from a scalar.
        for (int64_t i = 0; i < n; ++i) Body(*f.sub(), elements[i], out, false);
        return true;
      }
      case Kind::kStructPointerArray: {
        const int64_t n = WriterCount(layout, s, f.id);
        out->push_back(static_cast<char>(f.id));
        LayerConfig* const* elements = *static_cast<LayerConfig* const* const*>(p);
        // The array holds pointers, and each of the counted ones is dereferenced, so none may be
        // null.
        for (int64_t i = 0; i < n; ++i) Body(*f.sub(), *elements[i], out, false);
        return true;
      }
      case Kind::kEmbedded:
        out->push_back(static_cast<char>(f.id));
        Body(*f.sub(), *static_cast<const DataStruct*>(p), out, false);
        return true;
      case Kind::kUnion: {
        // The cast requires that kUnion fields occur in LayerConfig alone.
        const LayerConfig& layer = static_cast<const LayerConfig&>(s);
        if (layer.config == nullptr) return false;
        out->push_back(static_cast<char>(f.id));
        // config_type selects the table for the bytes behind config, so the two must agree, and
        // the type must be one for which LayoutOfLayerType has a table.
        Body(*LayoutOfLayerType(layer.config_type), *layer.config, out, false);
        return true;
      }
      case Kind::kMatrixArray: {
        const int64_t n = WriterCount(layout, s, f.id);
        if (n == 0 && options_.minimal) return false;
        out->push_back(static_cast<char>(f.id));
        const KefoMatrix* matrices = *static_cast<KefoMatrix* const*>(p);
        for (int64_t i = 0; i < n; ++i) Matrix(layout, f, s, matrices[i], out);
        return true;
      }
      case Kind::kMatrix: {
        const KefoMatrix* matrix = *static_cast<KefoMatrix* const*>(p);
        if (matrix == nullptr && options_.minimal) return false;
        out->push_back(static_cast<char>(f.id));
        if (matrix == nullptr) {
          // A null matrix becomes a structure with a field_count of zero, which keeps the entry
          // well formed.
          out->push_back(0);
        } else {
          Matrix(layout, f, s, *matrix, out);
        }
        return true;
      }
      default:
        return false;
    }
  }

  // One SerializedKefoMatrix, by hand: its shape comes from the owner.
  void Matrix(const StructLayout& layout, const FieldLayout& f, const DataStruct& owner,
              const KefoMatrix& matrix, std::string* out) {
    // The size comes from the owner's dimensions and not from the matrix, so raw_values() must
    // hold at least that many bytes. A layer of 3 inputs and 2 outputs gives 24 bytes as float and
    // 6 as 8-bit.
    uint64_t rows, cols;
    WriterShape(layout, owner, f.id, &rows, &cols);
    const uint32_t values_size = static_cast<uint32_t>(
        rows * cols * (matrix.storage_type() == TYPE_FLOAT ? 4 : 1));
    const bool full = !kOlderBuild;
    const bool all = !options_.minimal;
    const bool with_quantization = full && options_.quantization_type;
    int entries = 2 + 1;  // values_size, values, storage_type
    // Version, both range ends and layout make the four. A full matrix thus has 8 entries with
    // quantization_type and 7 without.
    if (all) entries += 4 + (with_quantization ? 1 : 0);
    if (!all) {
      // These tests must match the conditions passed to scalar() below, or field_count would be
      // wrong. With both range ends non-zero and layout 0, the count is 3 + 2 = 5.
      entries += (matrix.range_min != 0) + (matrix.range_max != 0) +
                 (matrix.layout != 0) + (with_quantization && matrix.quantization_type != 0);
    }
    out->push_back(static_cast<char>(entries));
    auto scalar = [&](uint8_t id, const void* v, size_t n, bool present) {
      if (!present) return;
      out->push_back(static_cast<char>(id));
      Bytes(out, v, n);
    };
    const int16_t version = 0;
    if (all) scalar(1, &version, 2, true);
    // Comes before entry 2 despite its higher id, because a reader needs the byte count before the
    // values.
    scalar(253, &values_size, 4, true);
    out->push_back(2);
    // An empty matrix keeps the id of its values entry, already counted above, but gets neither
    // padding nor data.
    if (values_size != 0) {
      Pad(out);
      Bytes(out, matrix.raw_values(), values_size);
    }
    const int32_t storage = matrix.storage_type();
    scalar(3, &storage, 4, true);
    scalar(4, &matrix.range_min, 4, all || matrix.range_min != 0);
    scalar(5, &matrix.range_max, 4, all || matrix.range_max != 0);
    scalar(6, &matrix.layout, 4, all || matrix.layout != 0);
    if (full && options_.quantization_type) {
      scalar(7, &matrix.quantization_type, 4, all || matrix.quantization_type != 0);
    }
  }

  // Held by reference, so the options must outlive the encoder; WriteStruct uses the encoder as a
  // temporary within one statement. This member must stay declared before base_, whose initializer
  // reads it.
  const WriteOptions& options_;
  const size_t base_ = options_.offset;
};

}  // namespace

std::string WriteStruct(const StructLayout& layout, const DataStruct& s,
                        const WriteOptions& options) {
  return Encoder(options).Struct(layout, s, true);
}

const StructLayout* LayoutOfLayerType(int32_t config_type) {
  // A type named in the switch still gives null when its number is not below kNumLayerTypes.
  if (config_type < 0 || config_type >= kNumLayerTypes) return nullptr;
  switch (config_type) {
    case kLstm:
      return LstmLayerConfig::Layout();
    case kDnn:
      return DnnLayerConfig::Layout();
    case kRecurrent:
      return RecurrentLayerConfig::Layout();
    case kConvolution:
      return ConvolutionLayerConfig::Layout();
    case kDnnWithAuxInput:
      return DnnWithAuxInputLayerConfig::Layout();
    case kEmbedding:
      return EmbeddingLayerConfig::Layout();
    case kSparseOutputDnn:
      return SparseOutputDnnLayerConfig::Layout();
    case kSvdf:
      return SvdfLayerConfig::Layout();
  }
  return nullptr;
}

// Finds the structure's real type by comparing table addresses, so Layout() has to return the same
// object on each call; the static_casts depend on that match. Products are formed in 64 bits so
// that large dimensions do not overflow.
int64_t WriterCount(const StructLayout& layout, const DataStruct& s, uint8_t id) {
  const int64_t kF = TYPE_FLOAT, kU = TYPE_UINT8;
  if (&layout == DnnLayerConfig::Layout()) {
    const auto& d = static_cast<const DnnLayerConfig&>(s);
    const int64_t w = int64_t{d.n_outputs} * d.n_inputs;
    if (id == 4) return Obsolete(d.weight_type, d.version, kF, w);
    if (id == 6) return Obsolete(d.weight_type, d.version, kU, w);
    if (id == 5) return d.n_outputs;
    return d.n_input_connections;  // 13 to 16
  }
  if (&layout == RecurrentLayerConfig::Layout()) {
    const auto& r = static_cast<const RecurrentLayerConfig&>(s);
    const int64_t w = int64_t{r.n_outputs} * r.n_inputs;
    // With 3 inputs and 2 outputs, w is 6 and rw is 4.
    const int64_t rw = int64_t{r.n_outputs} * r.n_outputs;
    if (id == 4) return Obsolete(r.weight_type, r.version, kF, w);
    if (id == 7) return Obsolete(r.weight_type, r.version, kU, w);
    if (id == 6) return Obsolete(r.weight_type, r.version, kF, rw);
    if (id == 8) return Obsolete(r.weight_type, r.version, kU, rw);
    if (id == 5) return r.n_outputs;
    return r.n_input_connections;  // 19 to 22
  }
  if (&layout == ConvolutionLayerConfig::Layout()) {
    const auto& c = static_cast<const ConvolutionLayerConfig&>(s);
    const int64_t w = int64_t{c.n_filters} * c.filter_dimension;
    if (id == 7) return Obsolete(c.weight_type, c.version, kF, w);
    if (id == 9) return Obsolete(c.weight_type, c.version, kU, w);
    if (id == 8) return c.n_filters;
    return c.n_input_connections;  // 16
  }
  if (&layout == SvdfLayerConfig::Layout()) {
    const auto& v = static_cast<const SvdfLayerConfig&>(s);
    if (id == 7) return v.n_outputs;
    return v.n_input_connections;  // 9, 11
  }
  if (&layout == LstmLayerConfig::Layout()) {
    const auto& l = static_cast<const LstmLayerConfig&>(s);
    // For the layer MakeLayer builds (3 inputs, 2 outputs, 4 cells), in is 12 and rec is 8.
    const int64_t in = int64_t{l.n_cells} * l.n_inputs;
    const int64_t rec = int64_t{l.n_cells} * l.n_outputs;
    if (In(id, {6, 33, 37, 41})) return Obsolete(l.weight_type, l.version, kF, in);
    if (In(id, {14, 34, 38, 42})) return Obsolete(l.weight_type, l.version, kU, in);
    if (In(id, {7, 45, 49, 53})) return Obsolete(l.weight_type, l.version, kF, rec);
    if (In(id, {15, 46, 50, 54})) return Obsolete(l.weight_type, l.version, kU, rec);
    if (In(id, {11, 12, 13})) return Obsolete(l.weight_type, l.version, kF, l.n_cells);
    if (In(id, {17, 18, 19})) return Obsolete(l.weight_type, l.version, kU, l.n_cells);
    // Without the projection flag these arrays are empty whatever the version and weight type.
    if (id == 8 || id == 16) {
      if (!l.has_projection_matrix) return 0;
      return Obsolete(l.weight_type, l.version, id == 8 ? kF : kU,
                      int64_t{l.n_outputs} * l.n_cells);
    }
    // Coupled gates leave these three arrays empty, while the other input-to-gate arrays keep one
    // element per connection.
    if (In(id, {86, 87, 88})) {
      return l.couple_input_forget_gates ? 0 : l.n_input_connections;
    }
    // One block of n_cells per gate part, and coupling removes one block: 4 cells give 16 values
    // uncoupled and 12 coupled.
    if (id == 9) return (l.couple_input_forget_gates ? 3 : 4) * int64_t{l.n_cells};
    if (id == 10) return l.n_outputs;
    return l.n_input_connections;  // 82 and the other input-to-gate arrays
  }
  if (&layout == LayerConfig::Layout()) {
    const auto& l = static_cast<const LayerConfig&>(s);
    return id == 5 ? l.n_connections : l.name_length;
  }
  if (&layout == NeuralNetworkConfig::Layout()) {
    return static_cast<const NeuralNetworkConfig&>(s).layers_size;
  }
  // Layouts without a branch above count as having no array elements.
  return 0;
}

void WriterShape(const StructLayout& layout, const DataStruct& s, uint8_t id,
                 uint64_t* rows, uint64_t* cols) {
  // Stays 0 by 0 for a layout or type not handled below, which makes values_size zero in the
  // encoder.
  int64_t r = 0, c = 0;
  if (&layout == DnnLayerConfig::Layout()) {
    const auto& d = static_cast<const DnnLayerConfig&>(s);
    r = d.n_inputs, c = d.n_outputs;
  } else if (&layout == DnnWithAuxInputLayerConfig::Layout()) {
    const auto& a = static_cast<const DnnWithAuxInputLayerConfig&>(s);
    r = a.n_auxiliary, c = a.n_outputs;
  } else if (&layout == SvdfLayerConfig::Layout()) {
    const auto& v = static_cast<const SvdfLayerConfig&>(s);
    // With 2 outputs, rank 2, 5 inputs and a memory of 3, id 11 is 4 by 5 and the other matrix 4
    // by 3.
    r = int64_t{v.n_outputs} * v.rank;
    c = id == 11 ? v.n_inputs : v.memory_size;
  } else if (&layout == RecurrentLayerConfig::Layout()) {
    const auto& rl = static_cast<const RecurrentLayerConfig&>(s);
    // Input weights are 3 by 2 for 3 inputs and 2 outputs; the remaining ids are square, 2 by 2.
    r = id == 20 ? rl.n_inputs : rl.n_outputs;
    c = rl.n_outputs;
  } else if (&layout == ConvolutionLayerConfig::Layout()) {
    const auto& cl = static_cast<const ConvolutionLayerConfig&>(s);
    r = cl.n_filters, c = cl.filter_dimension;
  } else if (&layout == LstmLayerConfig::Layout()) {
    const auto& l = static_cast<const LstmLayerConfig&>(s);
    if (In(id, {83, 86, 89, 92})) {
      // Rows are cells here, whereas the DNN branch has inputs as rows.
      r = l.n_cells, c = l.n_inputs;
    } else if (In(id, {96, 97, 98, 99})) {
      r = l.n_cells, c = l.n_outputs;
    } else if (id == 100) {
      r = l.n_outputs, c = l.n_cells;
    } else {  // peepholes and layer-norm scales
      r = l.n_cells, c = 1;
    }
  }
  *rows = static_cast<uint64_t>(r);
  *cols = static_cast<uint64_t>(c);
}

void Populate(const StructLayout& layout, DataStruct* s, int seed) {
  // Looked up by name because the function knows the structure only through its table. A structure
  // without such a field gets float matrices.
  const FieldLayout* weight_type = nullptr;
  for (size_t i = 0; i < layout.num_fields; ++i) {
    if (std::strcmp(layout.fields[i].name, "weight_type") == 0) weight_type = &layout.fields[i];
  }
  const int32_t storage =
      weight_type == nullptr ? TYPE_FLOAT : *static_cast<int32_t*>(weight_type->member(s));
  // The first value drawn is one step above this start: seed 1 starts at 0.5 and yields 0.625,
  // 0.75 and so on. Multiples of 0.125 this small are exact in a float, so they can be compared
  // for equality after a round trip.
  float next = 0.25f * static_cast<float>(seed + 1);
  auto value = [&next]() { return next += 0.125f; };
  for (size_t i = 0; i < layout.num_fields; ++i) {
    const FieldLayout& f = layout.fields[i];
    if (!schema::InBuild(f)) continue;
    void* p = f.member(s);
    switch (f.kind) {
      case Kind::kFloat:
        *static_cast<float*>(p) = value();
        break;
      case Kind::kArray: {
        // The name is text that belongs to the caller, so the pattern must not replace it;
        // MakeLayer sets it afterwards.
        if (std::strcmp(f.name, "name") == 0) break;
        const int64_t n = WriterCount(layout, *s, f.id);
        void*& array = *static_cast<void**>(p);
        // The old array is released and the pointer cleared first, so a structure can be populated
        // again and a count of zero leaves null.
        speech_data::FreeArray(array);
        array = nullptr;
        if (n <= 0) break;
        array = speech_data::AllocateArray(static_cast<size_t>(n) * f.width);
        for (int64_t k = 0; k < n; ++k) {
          // Drawn for each element even when the width does not use it, so the sequence advances
          // equally for all widths. 16-bit arrays get their index instead.
          const float v = value();
          if (f.width == 4) static_cast<float*>(array)[k] = v;
          if (f.width == 2) static_cast<int16_t*>(array)[k] = static_cast<int16_t>(k);
          if (f.width == 1) static_cast<uint8_t*>(array)[k] = static_cast<uint8_t>(v * 8);
        }
        break;
      }
      case Kind::kEmbedded:
        // Sizes in the nested structure come from its own integer fields, which must be set by
        // now. The shifted seed gives it a different pattern.
        Populate(*f.sub(), static_cast<DataStruct*>(p), seed + 7);
        break;
      case Kind::kMatrixArray:
      case Kind::kMatrix: {
        const int64_t n =
            f.kind == Kind::kMatrix ? 1 : WriterCount(layout, *s, f.id);
        KefoMatrix*& matrices = *static_cast<KefoMatrix**>(p);
        // The form of delete has to match the form of new used below: a single object for kMatrix,
        // an array for kMatrixArray.
        if (f.kind == Kind::kMatrix) {
          delete matrices;
        } else {
          delete[] matrices;
        }
        matrices = nullptr;
        if (n <= 0) break;
        matrices = f.kind == Kind::kMatrix ? new KefoMatrix() : new KefoMatrix[n];
        uint64_t rows, cols;
        WriterShape(layout, *s, f.id, &rows, &cols);
        for (int64_t k = 0; k < n; ++k) {
          KefoMatrix& m = matrices[k];
          m.set_storage_type(storage);
          m.range_min = -value();
          // Negated, so the lower end of the range is below the upper one and both are non-zero,
          // which keeps both entries in minimal output.
          m.range_max = value();
          // Alternates 0 and 1, so minimal output leaves the layout entry out for the first matrix
          // of an array and writes it for the second.
          m.layout = static_cast<int32_t>(k % 2);
          const size_t width = storage == TYPE_FLOAT ? 4 : 1;
          const size_t count = static_cast<size_t>(rows * cols);
          void* values = count == 0 ? nullptr : speech_data::AllocateArray(count * width);
          for (size_t e = 0; e < count; ++e) {
            const float v = value();
            if (width == 4) static_cast<float*>(values)[e] = v;
            // Gives 1, 4, 7 and so on, wrapping modulo 256: element 85 would be 256 and is stored
            // as 0.
            if (width == 1) static_cast<uint8_t*>(values)[e] = static_cast<uint8_t>(e * 3 + 1);
          }
          m.AdoptValues(values);
        }
        break;
      }
      default:
        break;
    }
  }
}

namespace {

// Version-1 layers carry no matrices.
void DropMatrices(const StructLayout& layout, DataStruct* s) {
  // Needed for single matrices, which Populate allocates whatever the version. Matrix arrays sized
  // by n_input_connections are already null, as that count is 0 for old versions.
  for (size_t i = 0; i < layout.num_fields; ++i) {
    const FieldLayout& f = layout.fields[i];
    if (f.kind == Kind::kMatrix) {
      KefoMatrix*& m = *static_cast<KefoMatrix**>(f.member(s));
      delete m;
      m = nullptr;
    }
  }
}

}  // namespace

std::unique_ptr<LayerConfig> MakeLayer(int32_t config_type, int32_t weight_type,
                                       int version, const char* name) {
  auto layer = std::make_unique<LayerConfig>();
  layer->config_type = config_type;
  layer->id = static_cast<int16_t>(version >= 2 ? 0 : -1);
  const int16_t connections = version >= 2 ? 1 : 0;
  DataStruct* config = NewLayerConfig(config_type);
  layer->config = config;
  // Shared by the plain DNN layer and the three types that wrap one. Sizes, version and weight
  // type are assigned before Populate because it reads them to decide which arrays exist and how
  // long they are.
  auto dnn = [&](DnnLayerConfig* d) {
    d->n_inputs = 3;
    d->n_outputs = 2;
    d->activation = 4;
    d->version = static_cast<int16_t>(version);
    d->weight_type = weight_type;
    d->n_input_connections = connections;
    Populate(*DnnLayerConfig::Layout(), d, 1);
  };
  switch (config_type) {
    case kLstm: {
      auto* l = static_cast<LstmLayerConfig*>(config);
      l->n_inputs = 3;
      l->n_outputs = 2;
      l->n_cells = 4;
      l->has_projection_matrix = true;
      l->version = static_cast<int16_t>(version);
      l->weight_type = weight_type;
      l->n_input_connections = connections;
      Populate(*LstmLayerConfig::Layout(), l, 2);
      break;
    }
    case kDnn:
      dnn(static_cast<DnnLayerConfig*>(config));
      break;
    case kRecurrent: {
      auto* r = static_cast<RecurrentLayerConfig*>(config);
      r->n_inputs = 3;
      r->n_outputs = 2;
      r->activation = 0;
      r->version = static_cast<int16_t>(version);
      r->weight_type = weight_type;
      r->n_input_connections = connections;
      Populate(*RecurrentLayerConfig::Layout(), r, 3);
      break;
    }
    case kConvolution: {
      auto* c = static_cast<ConvolutionLayerConfig*>(config);
      c->n_inputs = 6;
      c->n_outputs = 4;
      c->filter_dimension = 3;
      // Two filters of dimension 3 make 6 weights, and two filters times two convolutions match
      // the 4 outputs.
      c->n_filters = 2;
      c->n_convolutions = 2;
      c->pooling_dimension = 1;
      c->version = static_cast<int16_t>(version);
      c->weight_type = weight_type;
      c->n_input_connections = connections;
      Populate(*ConvolutionLayerConfig::Layout(), c, 4);
      break;
    }
    case kDnnWithAuxInput: {
      auto* a = static_cast<DnnWithAuxInputLayerConfig*>(config);
      // The base is given its sizes first, because the Populate call on the outer structure
      // descends into embedded structures and fills them by the sizes it finds there.
      dnn(&a->base_dnn);
      a->n_outputs = 2;
      a->n_auxiliary = 5;
      a->version = static_cast<int16_t>(version);
      a->weight_type = weight_type;
      Populate(*DnnWithAuxInputLayerConfig::Layout(), a, 5);
      break;
    }
    case kEmbedding: {
      auto* e = static_cast<EmbeddingLayerConfig*>(config);
      // The outer structure is not passed to Populate in this case, so base_config keeps the
      // pattern of seed 1.
      dnn(&e->base_config);
      e->n_sparse_inputs = 7;
      e->version = static_cast<int16_t>(version);
      e->west_input = true;
      break;
    }
    case kSparseOutputDnn: {
      auto* o = static_cast<SparseOutputDnnLayerConfig*>(config);
      dnn(&o->base_config);
      o->n_sparse_outputs = 9;
      o->version = static_cast<int16_t>(version);
      break;
    }
    case kSvdf: {
      auto* v = static_cast<SvdfLayerConfig*>(config);
      v->n_inputs = 5;
      v->n_outputs = 2;
      v->rank = 2;
      v->memory_size = 3;
      v->activation = 0;
      v->version = static_cast<int16_t>(version);
      v->weight_type = weight_type;
      v->n_input_connections = connections;
      Populate(*SvdfLayerConfig::Layout(), v, 6);
      break;
    }
  }
  // Runs after the switch because Populate has just created the matrices. The table is
  // dereferenced, so config_type must be one that LayoutOfLayerType knows.
  if (version <= 1) DropMatrices(*LayoutOfLayerType(config_type), config);
  if (name != nullptr) {
    // Counts the terminating zero, so "abc" has a name_length of 4. The length is stored in 8
    // bits, which limits a name to 254 characters.
    const size_t n = std::strlen(name) + 1;
    layer->name_length = static_cast<uint8_t>(n);
    layer->name = static_cast<uint8_t*>(speech_data::AllocateArray(n));
    std::memcpy(layer->name, name, n);
  }
  return layer;
}

std::unique_ptr<NeuralNetworkConfig> MakeNetwork(std::unique_ptr<LayerConfig>* layers,
                                                 int n) {
  auto net = std::make_unique<NeuralNetworkConfig>();
  // Fixed values, not taken from the layers; they match the 3 inputs and 2 outputs of the DNN,
  // LSTM and recurrent layers made above.
  net->n_inputs = 3;
  net->n_outputs = 2;
  net->layers_size = n;
  net->layers = n == 0 ? nullptr : new LayerConfig*[n];
  // Ownership passes to the network, and the caller's n pointers are null afterwards, so the same
  // layers cannot be used for a second network.
  for (int i = 0; i < n; ++i) net->layers[i] = layers[i].release();
  return net;
}

}  // namespace testing
KEFO_BUILD_NAMESPACE_END
}  // namespace kefo
