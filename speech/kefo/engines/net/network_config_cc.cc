/*
 * Describes the stored layout of a neural network model as field tables and builds the network,
 * layer and connection objects from a stream. Each structure has a layout function that builds its
 * table once, giving every field an id, a member accessor, a kind, an absent rule and, for sized
 * data, count or dimension functions. Read and most destructors hand that table to the schema
 * code. Reading starts at NeuralNetworkConfig, which reads its layers through ReadLayers; each
 * LayerConfig then creates the configuration object chosen by config_type. Size functions use
 * members already stored in the object, so the fields in a needs list have to be filled before the
 * dependent field.
 */
#include "speech/kefo/engines/net/network_config_cc.h"

#include <initializer_list>
#include <new>

#include "speech/kefo/engines/net/network_config_schema.h"
#include "speech/micro/data/log.h"

namespace kefo {
KEFO_BUILD_NAMESPACE_BEGIN

namespace {

using schema::Absent;
using schema::CountFn;
using schema::DimensionFn;
using schema::FieldLayout;
using schema::Kind;
using schema::MemberFn;
using schema::ReadFn;
using schema::StructLayout;
using speech_data::DataStruct;
using speech_data::InputStream;

// Values for FieldLayout::builds. Matrix fields default to kBoth; the four LSTM ln_scale matrices
// are the ones that pass kFull.
constexpr uint8_t kBoth = schema::kBoth;
constexpr uint8_t kFull = schema::kFull;

// Size rules are evaluated in 64 bits.
constexpr int64_t W(int64_t v) { return v; }

// Table helpers. Each table is local to a function that names its structure
// S; the macros below reach S's members.
#define KEFO_MEMBER(m) \
  #m, [](DataStruct* s) -> void* { return &static_cast<S*>(s)->m; }
// The extra cast to DataStruct* matters because the result travels as void*. Code that turns it
// back into a DataStruct* gets a valid pointer only if that was the exact type before the
// conversion, as the base part need not share the address of the member.
#define KEFO_EMBEDDED(m)                                 \
  #m, [](DataStruct* s) -> void* {                       \
    return static_cast<DataStruct*>(&static_cast<S*>(s)->m); \
  }
// Expands to a lambda without captures, so it converts to a plain function pointer. The result
// stays signed, so a negative stored count is still visible as negative to the caller. Operands go
// through W before they are multiplied: 70000 * 70000 is 4,900,000,000, which does not fit in 32
// bits. The cast to void keeps expressions that never mention s free of unused-variable warnings.
#define KEFO_RULE(expr)                                   \
  [](const DataStruct* p) -> int64_t {                    \
    const S& s = *static_cast<const S*>(p);               \
    (void)s;                                              \
    return (expr);                                        \
  }
// The pointer must have been a DataStruct* before it became void*, since the casts retrace that
// path. The value is sign-extended to 64 bits and then made unsigned, so a negative dimension
// turns into a huge one: -1 becomes 18446744073709551615.
#define KEFO_DIM(expr)                                                  \
  [](const void* p) -> uint64_t {                                       \
    const S& s = *static_cast<const S*>(static_cast<const DataStruct*>(p)); \
    (void)s;                                                            \
    return static_cast<uint64_t>(static_cast<int64_t>(expr));           \
  }
// The rule of an obsolete weight array and its check text.
#define KEFO_OBSOLETE(TYPE, prod, text)                                    \
  KEFO_RULE((s.weight_type == TYPE && s.version <= 1) ? (prod) : 0),       \
      "0 == ((this->weight_type == " #TYPE " && this->version <= 1) ? (" text \
      ") : 0)"

// Builds a plain value field. Unless the caller says otherwise, the field uses Absent::kValue with
// 0; tables pass another number where zero is not wanted, such as 1 for activation or -1 for an
// id.
FieldLayout Scalar(uint8_t id, const char* name, MemberFn m, Kind kind,
                 double absent = 0, Absent how = Absent::kValue) {
  FieldLayout f{id, name, m, kind, how, absent};
  return f;
}

// Builds a flat array field whose element count comes from count and whose element size in bytes
// is width: 4, 2 or 1 in these tables. The check text spells the same rule as a string, so the two
// have to be changed together.
FieldLayout Array(uint8_t id, const char* name, MemberFn m, uint8_t width,
                CountFn count, const char* check,
                std::initializer_list<uint8_t> needs,
                Absent how = Absent::kEmpty) {
  // The braces fill FieldLayout by position, so this order has to follow its declaration. The 0
  // before width is the absent value, which an array does not use as a number.
  FieldLayout f{id, name, m, Kind::kArray, how, 0, width, count, check};
  int i = 0;
  // The ids are copied without a length check, so a list must fit in FieldLayout::needs. The
  // longest lists in these tables hold four ids, for example {5, 20, 3, 2}.
  for (uint8_t n : needs) f.needs[i++] = n;
  return f;
}

// Builds an array of matrices. The count function gives the number of matrices, while rows and
// cols take only the structure and no index, so one shape applies to all matrices of the array.
// Width is 0 because the elements are not fixed-size scalars.
FieldLayout MatrixArray(uint8_t id, const char* name, MemberFn m, CountFn count,
                      const char* check, DimensionFn rows, DimensionFn cols,
                      std::initializer_list<uint8_t> needs) {
  FieldLayout f{id, name, m, Kind::kMatrixArray, Absent::kEmpty, 0, 0, count,
              check, rows, cols};
  int i = 0;
  for (uint8_t n : needs) f.needs[i++] = n;
  return f;
}

// Builds a single matrix field. Its shape comes from rows and cols alone, so the count and check
// slots are null. The absent rule is kNone, unlike matrix arrays, which use kEmpty.
FieldLayout Matrix(uint8_t id, const char* name, MemberFn m, DimensionFn rows,
                 DimensionFn cols, std::initializer_list<uint8_t> needs,
                 uint8_t builds = kBoth) {
  FieldLayout f{id, name, m, Kind::kMatrix, Absent::kNone, 0, 0, nullptr, nullptr,
              rows, cols};
  int i = 0;
  for (uint8_t n : needs) f.needs[i++] = n;
  f.builds = builds;
  return f;
}

// Builds a field for a structure held by value inside another. It stores the layout function and
// not its result, so creating the outer table does not create the inner one.
FieldLayout Embedded(uint8_t id, const char* name, MemberFn m,
                   const StructLayout* (*sub)()) {
  FieldLayout f{id, name, m, Kind::kEmbedded, Absent::kNotImplemented};
  f.sub = sub;
  return f;
}

// Builds a field whose content needs code of its own to create objects. The read function receives
// the owning structure, the count and the stream. The sub layout may be null, as it is for the
// config union, where the concrete type is known only once config_type has been read.
FieldLayout Nested(uint8_t id, const char* name, MemberFn m, Kind kind,
                 CountFn count, const char* check,
                 std::initializer_list<uint8_t> needs, Absent how, ReadFn read,
                 const StructLayout* (*sub)()) {
  FieldLayout f{id, name, m, kind, how, 0, 0, count, check};
  int i = 0;
  for (uint8_t n : needs) f.needs[i++] = n;
  f.read = read;
  f.sub = sub;
  return f;
}

// Copies the fields to the heap because the array behind an initializer_list is a temporary that
// ends with the call, while the returned layout keeps pointing at its fields. Neither allocation
// is released, so a layout pointer stays valid even for destructors that run late in the program.
template <typename T>
const StructLayout* MakeLayout(const char* name, std::initializer_list<FieldLayout> fields) {
  // Lives as long as the program; one per structure type.
  FieldLayout* copy = new FieldLayout[fields.size()];
  size_t i = 0;
  for (const FieldLayout& f : fields) copy[i++] = f;
  return new StructLayout{name, copy, fields.size()};
}

// Holds the table of a dense layer, which is also embedded in three other layer types, so a change
// here changes them as well. Ids are not in table order; biases has id 5 but comes after id 11.
// Both forms of the weights are described: the OBSOLETE arrays have a nonzero count only for
// version 1 or lower, while weight_matrices holds one matrix per input connection.
const StructLayout* DnnLayout() {
  using S = DnnLayerConfig;
  // A function-local static is initialised once, on the first call, even if several threads arrive
  // together. As an example of the size rules, with 3 inputs, 4 outputs, version 1 and TYPE_FLOAT,
  // OBSOLETE_weights has 12 elements and OBSOLETE_weights_uint8 has 0; with version 2 both have 0.
  // Each matrix in weight_matrices is 3 rows by 4 columns, inputs first.
  static const StructLayout* layout = MakeLayout<S>("DnnLayerConfig", {
      Scalar(1, KEFO_MEMBER(n_inputs), Kind::kInt32),
      Scalar(2, KEFO_MEMBER(n_outputs), Kind::kInt32),
      Scalar(3, KEFO_MEMBER(activation), Kind::kInt32, 1),
      Scalar(17, KEFO_MEMBER(version), Kind::kInt16, 1, Absent::kPreset),
      Array(4, KEFO_MEMBER(OBSOLETE_weights), 4,
            KEFO_OBSOLETE(TYPE_FLOAT, W(s.n_outputs) * W(s.n_inputs),
                          "this->n_outputs * this->n_inputs"),
            {7, 2, 1}),
      Array(6, KEFO_MEMBER(OBSOLETE_weights_uint8), 1,
            KEFO_OBSOLETE(TYPE_UINT8, W(s.n_outputs) * W(s.n_inputs),
                          "this->n_outputs * this->n_inputs"),
            {7, 2, 1}),
      Scalar(8, KEFO_MEMBER(OBSOLETE_weights_range_min), Kind::kFloat),
      Scalar(9, KEFO_MEMBER(OBSOLETE_weights_range_max), Kind::kFloat),
      Scalar(10, KEFO_MEMBER(OBSOLETE_weight_dot_input_min), Kind::kFloat, 1.0),
      Scalar(11, KEFO_MEMBER(OBSOLETE_weight_dot_input_max), Kind::kFloat),
      Array(5, KEFO_MEMBER(biases), 4, KEFO_RULE(W(s.n_outputs)),
            "0 == (this->n_outputs)", {2}),
      Scalar(7, KEFO_MEMBER(weight_type), Kind::kInt32),
      Scalar(12, KEFO_MEMBER(n_input_connections), Kind::kInt16),
      Array(13, KEFO_MEMBER(input_connection_ids), 2,
            KEFO_RULE(W(s.n_input_connections)),
            "0 == (this->n_input_connections)", {12}),
      MatrixArray(14, KEFO_MEMBER(weight_matrices),
                  KEFO_RULE(W(s.n_input_connections)),
                  "0 == (this->n_input_connections)", KEFO_DIM(s.n_inputs),
                  KEFO_DIM(s.n_outputs), {12, 1, 2}),
      Array(15, KEFO_MEMBER(weight_dot_input_min), 4,
            KEFO_RULE(W(s.n_input_connections)),
            "0 == (this->n_input_connections)", {12}),
      Array(16, KEFO_MEMBER(weight_dot_input_max), 4,
            KEFO_RULE(W(s.n_input_connections)),
            "0 == (this->n_input_connections)", {12}),
  });
  return layout;
}

// Embeds a whole dense layer and adds one matrix for the auxiliary input, with n_auxiliary rows
// and n_outputs columns. The outer structure has its own n_outputs, version and weight_type next
// to those in base_dnn, and the matrix is sized from the outer n_outputs.
const StructLayout* DnnWithAuxLayout() {
  using S = DnnWithAuxInputLayerConfig;
  static const StructLayout* layout = MakeLayout<S>("DnnWithAuxInputLayerConfig", {
      Embedded(1, KEFO_EMBEDDED(base_dnn), DnnLayout),
      Scalar(2, KEFO_MEMBER(n_outputs), Kind::kInt32),
      Scalar(3, KEFO_MEMBER(n_auxiliary), Kind::kInt32),
      Scalar(4, KEFO_MEMBER(version), Kind::kInt16, 1, Absent::kPreset),
      Scalar(5, KEFO_MEMBER(weight_type), Kind::kInt32),
      Matrix(6, KEFO_MEMBER(auxiliary_weight_matrix), KEFO_DIM(s.n_auxiliary),
             KEFO_DIM(s.n_outputs), {3, 2}),
  });
  return layout;
}

// Adds only scalars to the embedded dense layer, so no size rule is needed here. The ids 1 to 4
// are local to this structure and do not clash with the ids inside base_config.
const StructLayout* EmbeddingLayout() {
  using S = EmbeddingLayerConfig;
  static const StructLayout* layout = MakeLayout<S>("EmbeddingLayerConfig", {
      Embedded(1, KEFO_EMBEDDED(base_config), DnnLayout),
      Scalar(2, KEFO_MEMBER(n_sparse_inputs), Kind::kInt32),
      Scalar(3, KEFO_MEMBER(version), Kind::kInt16, 1, Absent::kPreset),
      Scalar(4, KEFO_MEMBER(west_input), Kind::kBool, 0, Absent::kPreset),
  });
  return layout;
}

// Same pattern as the embedding layer: an embedded dense layer plus scalars, with the weights and
// biases described entirely by the dense table.
const StructLayout* SparseOutputLayout() {
  using S = SparseOutputDnnLayerConfig;
  static const StructLayout* layout = MakeLayout<S>("SparseOutputDnnLayerConfig", {
      Embedded(1, KEFO_EMBEDDED(base_config), DnnLayout),
      Scalar(2, KEFO_MEMBER(n_sparse_outputs), Kind::kInt32),
      Scalar(3, KEFO_MEMBER(version), Kind::kInt16, 1, Absent::kPreset),
  });
  return layout;
}

// Rank multiplies the row count of both kinds of matrix. With 10 outputs, rank 2, memory_size 8
// and 40 inputs, each feature matrix is 20 by 40 and the single time matrix is 20 by 8. Biases are
// counted per output and not per rank, so there are 10. The product is widened before
// multiplication, as in the count rules.
const StructLayout* SvdfLayout() {
  using S = SvdfLayerConfig;
  static const StructLayout* layout = MakeLayout<S>("SvdfLayerConfig", {
      Scalar(1, KEFO_MEMBER(n_inputs), Kind::kInt32),
      Scalar(2, KEFO_MEMBER(n_outputs), Kind::kInt32),
      Scalar(3, KEFO_MEMBER(version), Kind::kInt16, 1, Absent::kPreset),
      Scalar(4, KEFO_MEMBER(activation), Kind::kInt32, 1),
      Scalar(5, KEFO_MEMBER(rank), Kind::kInt32),
      Scalar(6, KEFO_MEMBER(memory_size), Kind::kInt32),
      Array(7, KEFO_MEMBER(biases), 4, KEFO_RULE(W(s.n_outputs)),
            "0 == (this->n_outputs)", {2}),
      Scalar(8, KEFO_MEMBER(n_input_connections), Kind::kInt16),
      Array(9, KEFO_MEMBER(input_connection_ids), 2,
            KEFO_RULE(W(s.n_input_connections)),
            "0 == (this->n_input_connections)", {8}),
      Scalar(10, KEFO_MEMBER(weight_type), Kind::kInt32),
      MatrixArray(11, KEFO_MEMBER(feature_weight_matrices),
                  KEFO_RULE(W(s.n_input_connections)),
                  "0 == (this->n_input_connections)",
                  KEFO_DIM(W(s.n_outputs) * W(s.rank)), KEFO_DIM(s.n_inputs),
                  {8, 1, 2, 5}),
      Matrix(12, KEFO_MEMBER(time_weight_matrix),
             KEFO_DIM(W(s.n_outputs) * W(s.rank)), KEFO_DIM(s.memory_size),
             {2, 5, 6}),
  });
  return layout;
}

// Extends the dense scheme with recurrent weights that map outputs to outputs, so both the old
// arrays and the new matrix are square: 5 outputs give 25 elements. The two old recurrent arrays
// are marked kRequired instead of the default kEmpty, although weight_type lets at most one of
// them have a nonzero count.
const StructLayout* RecurrentLayout() {
  using S = RecurrentLayerConfig;
  static const StructLayout* layout = MakeLayout<S>("RecurrentLayerConfig", {
      Scalar(1, KEFO_MEMBER(n_inputs), Kind::kInt32),
      Scalar(2, KEFO_MEMBER(n_outputs), Kind::kInt32),
      Scalar(3, KEFO_MEMBER(activation), Kind::kInt32, 1),
      Scalar(23, KEFO_MEMBER(version), Kind::kInt16, 1, Absent::kPreset),
      Array(4, KEFO_MEMBER(OBSOLETE_weights), 4,
            KEFO_OBSOLETE(TYPE_FLOAT, W(s.n_outputs) * W(s.n_inputs),
                          "this->n_outputs * this->n_inputs"),
            {9, 2, 1}),
      Array(7, KEFO_MEMBER(OBSOLETE_weights_uint8), 1,
            KEFO_OBSOLETE(TYPE_UINT8, W(s.n_outputs) * W(s.n_inputs),
                          "this->n_outputs * this->n_inputs"),
            {9, 2, 1}),
      Scalar(10, KEFO_MEMBER(OBSOLETE_weights_range_min), Kind::kFloat),
      Scalar(11, KEFO_MEMBER(OBSOLETE_weights_range_max), Kind::kFloat),
      Scalar(14, KEFO_MEMBER(OBSOLETE_weight_dot_input_min), Kind::kFloat, 1.0),
      Scalar(15, KEFO_MEMBER(OBSOLETE_weight_dot_input_max), Kind::kFloat),
      Array(5, KEFO_MEMBER(biases), 4, KEFO_RULE(W(s.n_outputs)),
            "0 == (this->n_outputs)", {2}),
      Array(6, KEFO_MEMBER(OBSOLETE_recurrent_weights), 4,
            KEFO_OBSOLETE(TYPE_FLOAT, W(s.n_outputs) * W(s.n_outputs),
                          "this->n_outputs * this->n_outputs"),
            {9, 2}, Absent::kRequired),
      Array(8, KEFO_MEMBER(OBSOLETE_recurrent_weights_uint8), 1,
            KEFO_OBSOLETE(TYPE_UINT8, W(s.n_outputs) * W(s.n_outputs),
                          "this->n_outputs * this->n_outputs"),
            {9, 2}, Absent::kRequired),
      Scalar(12, KEFO_MEMBER(OBSOLETE_recurrent_weights_range_min), Kind::kFloat),
      Scalar(13, KEFO_MEMBER(OBSOLETE_recurrent_weights_range_max), Kind::kFloat),
      Scalar(16, KEFO_MEMBER(recurrent_dot_hidden_min), Kind::kFloat, 1.0),
      Scalar(17, KEFO_MEMBER(recurrent_dot_hidden_max), Kind::kFloat),
      Scalar(9, KEFO_MEMBER(weight_type), Kind::kInt32),
      Scalar(18, KEFO_MEMBER(n_input_connections), Kind::kInt16),
      Array(19, KEFO_MEMBER(input_connection_ids), 2,
            KEFO_RULE(W(s.n_input_connections)),
            "0 == (this->n_input_connections)", {18}),
      MatrixArray(20, KEFO_MEMBER(weight_matrices),
                  KEFO_RULE(W(s.n_input_connections)),
                  "0 == (this->n_input_connections)", KEFO_DIM(s.n_inputs),
                  KEFO_DIM(s.n_outputs), {18, 1, 2}),
      Array(21, KEFO_MEMBER(weight_dot_input_min), 4,
            KEFO_RULE(W(s.n_input_connections)),
            "0 == (this->n_input_connections)", {18}),
      Array(22, KEFO_MEMBER(weight_dot_input_max), 4,
            KEFO_RULE(W(s.n_input_connections)),
            "0 == (this->n_input_connections)", {18}),
      Matrix(24, KEFO_MEMBER(recurrent_weight_matrix), KEFO_DIM(s.n_outputs),
             KEFO_DIM(s.n_outputs), {2}),
  });
  return layout;
}

// Sizes the weights by filter and not by output: the old arrays and filter_matrix both cover
// n_filters by filter_dimension, and biases has one value per filter. With 8 filters of dimension
// 32, filter_matrix is 8 by 32 and biases has 8 elements. There is one filter matrix for the
// layer, whatever n_input_connections says.
const StructLayout* ConvolutionLayout() {
  using S = ConvolutionLayerConfig;
  static const StructLayout* layout = MakeLayout<S>("ConvolutionLayerConfig", {
      Scalar(1, KEFO_MEMBER(n_inputs), Kind::kInt32),
      Scalar(2, KEFO_MEMBER(n_outputs), Kind::kInt32),
      Scalar(19, KEFO_MEMBER(activation), Kind::kInt32, 1),
      Scalar(17, KEFO_MEMBER(version), Kind::kInt16, 1, Absent::kPreset),
      Scalar(3, KEFO_MEMBER(filter_dimension), Kind::kInt32),
      Scalar(4, KEFO_MEMBER(n_filters), Kind::kInt32),
      Scalar(5, KEFO_MEMBER(n_convolutions), Kind::kInt32),
      Scalar(6, KEFO_MEMBER(pooling_dimension), Kind::kInt32),
      Array(7, KEFO_MEMBER(OBSOLETE_filters), 4,
            KEFO_OBSOLETE(TYPE_FLOAT, W(s.n_filters) * W(s.filter_dimension),
                          "this->n_filters * this->filter_dimension"),
            {10, 4, 3}),
      Array(9, KEFO_MEMBER(OBSOLETE_filters_uint8), 1,
            KEFO_OBSOLETE(TYPE_UINT8, W(s.n_filters) * W(s.filter_dimension),
                          "this->n_filters * this->filter_dimension"),
            {10, 4, 3}),
      Scalar(11, KEFO_MEMBER(OBSOLETE_filters_range_min), Kind::kFloat),
      Scalar(12, KEFO_MEMBER(OBSOLETE_filters_range_max), Kind::kFloat),
      Matrix(18, KEFO_MEMBER(filter_matrix), KEFO_DIM(s.n_filters),
             KEFO_DIM(s.filter_dimension), {4, 3}),
      Scalar(13, KEFO_MEMBER(filters_dot_input_min), Kind::kFloat, 1.0),
      Scalar(14, KEFO_MEMBER(filters_dot_input_max), Kind::kFloat),
      Array(8, KEFO_MEMBER(biases), 4, KEFO_RULE(W(s.n_filters)),
            "0 == (this->n_filters)", {4}),
      Scalar(10, KEFO_MEMBER(weight_type), Kind::kInt32),
      Scalar(15, KEFO_MEMBER(n_input_connections), Kind::kInt16),
      Array(16, KEFO_MEMBER(input_connection_ids), 2,
            KEFO_RULE(W(s.n_input_connections)),
            "0 == (this->n_input_connections)", {15}),
  });
  return layout;
}

// The LSTM's repeating groups, by gate.
#define KEFO_LSTM_INPUT_WEIGHTS(G, w, w8, rmin, rmax, dmin, dmax)            \
  Array(w, KEFO_MEMBER(OBSOLETE_input_to_##G##_weights), 4,                  \
        KEFO_OBSOLETE(TYPE_FLOAT, W(s.n_cells) * W(s.n_inputs),              \
                      "this->n_cells * this->n_inputs"),                     \
        {20, 3, 1}),                                                         \
      Array(w8, KEFO_MEMBER(OBSOLETE_input_to_##G##_weights_uint8), 1,       \
            KEFO_OBSOLETE(TYPE_UINT8, W(s.n_cells) * W(s.n_inputs),          \
                          "this->n_cells * this->n_inputs"),                 \
            {20, 3, 1}),                                                     \
      Scalar(rmin, KEFO_MEMBER(OBSOLETE_input_to_##G##_weights_range_min),   \
             Kind::kFloat),                                                  \
      Scalar(rmax, KEFO_MEMBER(OBSOLETE_input_to_##G##_weights_range_max),   \
             Kind::kFloat),                                                  \
      Scalar(dmin, KEFO_MEMBER(OBSOLETE_input_to_##G##_dot_input_min),       \
             Kind::kFloat, 1.0),                                             \
      Scalar(dmax, KEFO_MEMBER(OBSOLETE_input_to_##G##_dot_input_max),       \
             Kind::kFloat)
// Describes the newer per-connection matrices of one gate, each n_cells by n_inputs, with cells
// first, the reverse of the dense layer. The rule and its text are parameters because the forget
// gate has a different count from the other gates. All three fields share that rule, so the
// matrices and their min and max arrays stay equal in number.
#define KEFO_LSTM_INPUT_MATRICES(G, m, dmin, dmax, rule, text)               \
  MatrixArray(m, KEFO_MEMBER(input_to_##G##_weight_matrices), KEFO_RULE(rule), \
              text, KEFO_DIM(s.n_cells), KEFO_DIM(s.n_inputs), {81, 3, 1}),  \
      Array(dmin, KEFO_MEMBER(input_to_##G##_dot_input_min), 4,              \
            KEFO_RULE(rule), text, {81}),                                    \
      Array(dmax, KEFO_MEMBER(input_to_##G##_dot_input_max), 4,              \
            KEFO_RULE(rule), text, {81})
// Describes the weights from the layer's outputs back into one gate, n_cells by n_outputs. There
// is a single matrix per gate, since this input does not depend on the connections. The gate name
// is pasted in before KEFO_MEMBER expands, so G = input gives both the member and the string
// OBSOLETE_recurrent_to_input_weights.
#define KEFO_LSTM_RECURRENT(G, w, w8, rmin, rmax, m, dmin, dmax)              \
  Array(w, KEFO_MEMBER(OBSOLETE_recurrent_to_##G##_weights), 4,               \
        KEFO_OBSOLETE(TYPE_FLOAT, W(s.n_cells) * W(s.n_outputs),              \
                      "this->n_cells * this->n_outputs"),                     \
        {20, 3, 2}),                                                          \
      Array(w8, KEFO_MEMBER(OBSOLETE_recurrent_to_##G##_weights_uint8), 1,    \
            KEFO_OBSOLETE(TYPE_UINT8, W(s.n_cells) * W(s.n_outputs),          \
                          "this->n_cells * this->n_outputs"),                 \
            {20, 3, 2}),                                                      \
      Scalar(rmin, KEFO_MEMBER(OBSOLETE_recurrent_to_##G##_weights_range_min),\
             Kind::kFloat),                                                   \
      Scalar(rmax, KEFO_MEMBER(OBSOLETE_recurrent_to_##G##_weights_range_max),\
             Kind::kFloat),                                                   \
      Matrix(m, KEFO_MEMBER(recurrent_to_##G##_weights_matrix),               \
             KEFO_DIM(s.n_cells), KEFO_DIM(s.n_outputs), {3, 2}),             \
      Scalar(dmin, KEFO_MEMBER(recurrent_to_##G##_dot_input_min),             \
             Kind::kFloat, 1.0),                                              \
      Scalar(dmax, KEFO_MEMBER(recurrent_to_##G##_dot_input_max), Kind::kFloat)
// Describes gate weights with one value per cell, so the matrix is a single column: 100 cells give
// 100 rows by 1 column, matching the 100 elements of the old array. Only the field of n_cells is
// needed for the matrix, while the old arrays also need weight_type.
#define KEFO_LSTM_PEEPHOLE(G, w, w8, rmin, rmax, m, dmin, dmax)               \
  Array(w, KEFO_MEMBER(OBSOLETE_##G##_gate_weights), 4,                       \
        KEFO_OBSOLETE(TYPE_FLOAT, W(s.n_cells), "this->n_cells"), {20, 3}),   \
      Array(w8, KEFO_MEMBER(OBSOLETE_##G##_gate_weights_uint8), 1,            \
            KEFO_OBSOLETE(TYPE_UINT8, W(s.n_cells), "this->n_cells"),         \
            {20, 3}),                                                         \
      Scalar(rmin, KEFO_MEMBER(OBSOLETE_##G##_gate_weights_range_min),        \
             Kind::kFloat),                                                   \
      Scalar(rmax, KEFO_MEMBER(OBSOLETE_##G##_gate_weights_range_max),        \
             Kind::kFloat),                                                   \
      Matrix(m, KEFO_MEMBER(G##_gate_weights_matrix), KEFO_DIM(s.n_cells),    \
             KEFO_DIM(1), {3}),                                               \
      Scalar(dmin, KEFO_MEMBER(G##_gate_dot_cell_min), Kind::kFloat, 1.0),    \
      Scalar(dmax, KEFO_MEMBER(G##_gate_dot_cell_max), Kind::kFloat)

// Combines the gate groups, and the numbers passed to each macro are the field ids in the order of
// its parameters, so swapping two of them would bind stored data to the wrong member. The old
// output weights need has_projection_matrix in addition to the usual type and version test.
const StructLayout* LstmLayout() {
  using S = LstmLayerConfig;
  // Coupling the input and forget gates changes two sizes. With 100 cells and 2 connections, an
  // uncoupled layer has 2 forget-gate input matrices and 400 input_biases; a coupled one has 0
  // matrices and 300 biases, one block of 100 fewer.
  static const StructLayout* layout = MakeLayout<S>("LstmLayerConfig", {
      Scalar(1, KEFO_MEMBER(n_inputs), Kind::kInt32),
      Scalar(2, KEFO_MEMBER(n_outputs), Kind::kInt32),
      Scalar(3, KEFO_MEMBER(n_cells), Kind::kInt32),
      Scalar(4, KEFO_MEMBER(cell_limit), Kind::kFloat),
      Scalar(5, KEFO_MEMBER(has_projection_matrix), Kind::kBool),
      Scalar(81, KEFO_MEMBER(n_input_connections), Kind::kInt16),
      Array(82, KEFO_MEMBER(input_connection_ids), 2,
            KEFO_RULE(W(s.n_input_connections)),
            "0 == (this->n_input_connections)", {81}),
      Scalar(95, KEFO_MEMBER(version), Kind::kInt16, 1, Absent::kPreset),
      KEFO_LSTM_INPUT_WEIGHTS(input, 6, 14, 21, 22, 57, 58),
      KEFO_LSTM_INPUT_MATRICES(input, 83, 84, 85, W(s.n_input_connections),
                               "0 == (this->n_input_connections)"),
      KEFO_LSTM_INPUT_WEIGHTS(forget, 33, 34, 35, 36, 59, 60),
      Scalar(104, KEFO_MEMBER(couple_input_forget_gates), Kind::kBool),
      Scalar(105, KEFO_MEMBER(use_peephole_connections), Kind::kBool, 1),
      KEFO_LSTM_INPUT_MATRICES(
          forget, 86, 87, 88,
          s.couple_input_forget_gates ? 0 : W(s.n_input_connections),
          "0 == (this->couple_input_forget_gates ? 0 : this->n_input_connections)"),
      KEFO_LSTM_INPUT_WEIGHTS(cell, 37, 38, 39, 40, 61, 62),
      KEFO_LSTM_INPUT_MATRICES(cell, 89, 90, 91, W(s.n_input_connections),
                               "0 == (this->n_input_connections)"),
      KEFO_LSTM_INPUT_WEIGHTS(output, 41, 42, 43, 44, 63, 64),
      KEFO_LSTM_INPUT_MATRICES(output, 92, 93, 94, W(s.n_input_connections),
                               "0 == (this->n_input_connections)"),
      KEFO_LSTM_RECURRENT(input, 7, 15, 23, 24, 96, 65, 66),
      KEFO_LSTM_RECURRENT(forget, 45, 46, 47, 48, 97, 67, 68),
      KEFO_LSTM_RECURRENT(cell, 49, 50, 51, 52, 98, 69, 70),
      KEFO_LSTM_RECURRENT(output, 53, 54, 55, 56, 99, 71, 72),
      Matrix(110, KEFO_MEMBER(input_gate_ln_scale_weights_matrix),
             KEFO_DIM(s.n_cells), KEFO_DIM(1), {3}, kFull),
      Matrix(111, KEFO_MEMBER(forget_gate_ln_scale_weights_matrix),
             KEFO_DIM(s.n_cells), KEFO_DIM(1), {3}, kFull),
      Matrix(113, KEFO_MEMBER(cell_ln_scale_weights_matrix),
             KEFO_DIM(s.n_cells), KEFO_DIM(1), {3}, kFull),
      Matrix(112, KEFO_MEMBER(output_gate_ln_scale_weights_matrix),
             KEFO_DIM(s.n_cells), KEFO_DIM(1), {3}, kFull),
      Array(8, KEFO_MEMBER(OBSOLETE_output_weights), 4,
            KEFO_RULE((s.has_projection_matrix && s.weight_type == TYPE_FLOAT &&
                       s.version <= 1)
                          ? W(s.n_outputs) * W(s.n_cells)
                          : 0),
            "0 == ((this->has_projection_matrix && this->weight_type == "
            "TYPE_FLOAT && this->version <= 1) ? (this->n_outputs * "
            "this->n_cells) : 0)",
            {5, 20, 3, 2}),
      Array(16, KEFO_MEMBER(OBSOLETE_output_weights_uint8), 1,
            KEFO_RULE((s.has_projection_matrix && s.weight_type == TYPE_UINT8 &&
                       s.version <= 1)
                          ? W(s.n_outputs) * W(s.n_cells)
                          : 0),
            "0 == ((this->has_projection_matrix && this->weight_type == "
            "TYPE_UINT8 && this->version <= 1) ? (this->n_outputs * "
            "this->n_cells) : 0)",
            {5, 20, 3, 2}),
      Scalar(25, KEFO_MEMBER(OBSOLETE_output_weights_range_min), Kind::kFloat),
      Scalar(26, KEFO_MEMBER(OBSOLETE_output_weights_range_max), Kind::kFloat),
      Matrix(100, KEFO_MEMBER(output_weights_matrix), KEFO_DIM(s.n_outputs),
             KEFO_DIM(s.n_cells), {3, 2}),
      Scalar(79, KEFO_MEMBER(output_weights_dot_block_output_min), Kind::kFloat,
             1.0),
      Scalar(80, KEFO_MEMBER(output_weights_dot_block_output_max), Kind::kFloat),
      Array(9, KEFO_MEMBER(input_biases), 4,
            KEFO_RULE((s.couple_input_forget_gates ? 3 : 4) * W(s.n_cells)),
            "0 == ((this->couple_input_forget_gates ? 3 : 4) * this->n_cells)",
            {3}),
      Array(10, KEFO_MEMBER(output_biases), 4, KEFO_RULE(W(s.n_outputs)),
            "0 == (this->n_outputs)", {2}),
      KEFO_LSTM_PEEPHOLE(input, 11, 17, 27, 28, 101, 73, 74),
      KEFO_LSTM_PEEPHOLE(forget, 12, 18, 29, 30, 102, 75, 76),
      KEFO_LSTM_PEEPHOLE(output, 13, 19, 31, 32, 103, 77, 78),
      Scalar(20, KEFO_MEMBER(weight_type), Kind::kInt32),
  });
  return layout;
}

#undef KEFO_LSTM_INPUT_WEIGHTS
#undef KEFO_LSTM_INPUT_MATRICES
#undef KEFO_LSTM_RECURRENT
#undef KEFO_LSTM_PEEPHOLE

// Uses -1 as the absent value for both ids, which keeps it distinct from an id of 0.
const StructLayout* ConnectionLayout() {
  using S = Connection;
  static const StructLayout* layout = MakeLayout<S>("Connection", {
      Scalar(1, KEFO_MEMBER(id), Kind::kInt16, -1),
      Scalar(2, KEFO_MEMBER(to), Kind::kInt16, -1),
  });
  return layout;
}

// Creates and reads the object behind LayerConfig::config. The count argument is ignored because a
// union holds one object. It relies on config_type being stored already, which is why the config
// field lists id 2 in its needs.
bool ReadConfigUnion(DataStruct* s, uint64_t, InputStream* stream) {
  LayerConfig* layer = static_cast<LayerConfig*>(s);
  const int32_t type = layer->config_type;
  // The type comes from the stream, so its range is tested before it selects a class or a name.
  if (type < 0 || type >= kNumLayerTypes) {
    speech_data::LogError("%d is not a valid union id for %s", type, "config");
    return false;
  }
  // The new object is attached to the layer before it is read. If Read fails halfway, the layer
  // still owns it and its destructor deletes it, so the error paths below need no cleanup.
  layer->config = NewLayerConfig(type);
  // The type is already known to be in range, and NewLayerConfig allocates with nothrow, so
  // running out of memory shows up here as null and not as an exception.
  if (layer->config == nullptr) {
    speech_data::LogError("Failed to allocate array");
    return false;
  }
  if (!layer->config->Read(stream)) {
    speech_data::LogError("Failed to read %s.%s", "config", LayerConfigTypeName(type));
    return false;
  }
  return true;
}

// Passes the address of the connections pointer so the array can be attached to the layer, whose
// destructor releases it with delete[]. The elements are Connection objects stored side by side,
// not pointers.
bool ReadConnections(DataStruct* s, uint64_t count, InputStream* stream) {
  return speech_data::ReadStructArray(stream, &static_cast<LayerConfig*>(s)->connections,
                                      count, speech_data::AutoDataStructHelper<Connection>::Get());
}

// Unlike connections, layers is an array of pointers, so each LayerConfig is a separate object.
// NeuralNetworkConfig's destructor depends on that form when it deletes the elements and then the
// array.
bool ReadLayers(DataStruct* s, uint64_t count, InputStream* stream) {
  return speech_data::ReadStructPointerArray(
      stream, &static_cast<NeuralNetworkConfig*>(s)->layers, count,
      speech_data::AutoDataStructHelper<LayerConfig>::Get());
}

// Several fields depend on others listed after them: config needs config_type, and name needs
// name_length. The needs lists, not the table positions, express that dependency. The name length
// is an unsigned 8-bit value, so a stored name has at most 255 bytes, including the last one that
// DisplayName drops.
const StructLayout* LayerLayout() {
  using S = LayerConfig;
  static const StructLayout* layout = MakeLayout<S>("LayerConfig", {
      Nested(1, KEFO_MEMBER(config), Kind::kUnion, nullptr, nullptr, {2},
             Absent::kNotImplemented, ReadConfigUnion, nullptr),
      Scalar(2, KEFO_MEMBER(config_type), Kind::kInt32, 0, Absent::kRequired),
      Scalar(6, KEFO_MEMBER(layer_mode), Kind::kInt32),
      Scalar(3, KEFO_MEMBER(id), Kind::kInt16, -1),
      Scalar(4, KEFO_MEMBER(n_connections), Kind::kUint16),
      Nested(5, KEFO_MEMBER(connections), Kind::kStructArray,
             KEFO_RULE(W(s.n_connections)), "0 == (this->n_connections)", {4},
             Absent::kEmpty, ReadConnections, ConnectionLayout),
      Array(7, KEFO_MEMBER(name), 1, KEFO_RULE(W(s.name_length)),
            "0 == (this->name_length)", {8}),
      Scalar(8, KEFO_MEMBER(name_length), Kind::kUint8),
  });
  return layout;
}

// Holds the root table. Its version is preset to 2, while the layer tables preset theirs to 1, so
// the two numbers are separate. Both layers_size and layers are kRequired, and layers needs id 252
// because that field gives the number of pointers to read.
const StructLayout* NetworkLayout() {
  using S = NeuralNetworkConfig;
  static const StructLayout* layout = MakeLayout<S>("NeuralNetworkConfig", {
      Scalar(4, KEFO_MEMBER(version), Kind::kInt16, 2, Absent::kPreset),
      Scalar(1, KEFO_MEMBER(n_inputs), Kind::kInt16),
      Scalar(2, KEFO_MEMBER(n_outputs), Kind::kInt16),
      Scalar(252, KEFO_MEMBER(layers_size), Kind::kInt32, 0, Absent::kRequired),
      Nested(3, KEFO_MEMBER(layers), Kind::kStructPointerArray,
             KEFO_RULE(W(s.layers_size)), "0 == (this->layers_size)", {252},
             Absent::kRequired, ReadLayers, LayerLayout),
  });
  return layout;
}

#undef KEFO_MEMBER
#undef KEFO_EMBEDDED
#undef KEFO_RULE
#undef KEFO_DIM
#undef KEFO_OBSOLETE

}  // namespace

// The shared parts of every structure: construction, destruction by table,
// Read by table.
#define KEFO_DEFINE_STRUCT(T, LAYOUT)                                 \
  T::T() = default;                                                 \
  T::~T() { schema::ReleaseFields(*LAYOUT(), this); }                 \
  bool T::Read(InputStream* stream) {                               \
    return schema::ReadStruct(*LAYOUT(), this, stream);               \
  }                                                                 \
  const StructLayout* T::Layout() { return LAYOUT(); }

// These nine structures share one pattern, in which the destructor releases members by walking the
// same table that Read uses. A new owned member therefore has to appear in the table to be
// covered. LayerConfig and NeuralNetworkConfig are written out by hand because they own objects
// created by the custom read functions.
KEFO_DEFINE_STRUCT(DnnLayerConfig, DnnLayout)
KEFO_DEFINE_STRUCT(DnnWithAuxInputLayerConfig, DnnWithAuxLayout)
KEFO_DEFINE_STRUCT(EmbeddingLayerConfig, EmbeddingLayout)
KEFO_DEFINE_STRUCT(SparseOutputDnnLayerConfig, SparseOutputLayout)
KEFO_DEFINE_STRUCT(SvdfLayerConfig, SvdfLayout)
KEFO_DEFINE_STRUCT(RecurrentLayerConfig, RecurrentLayout)
KEFO_DEFINE_STRUCT(ConvolutionLayerConfig, ConvolutionLayout)
KEFO_DEFINE_STRUCT(LstmLayerConfig, LstmLayout)
KEFO_DEFINE_STRUCT(Connection, ConnectionLayout)

#undef KEFO_DEFINE_STRUCT

LayerConfig::LayerConfig() = default;

// Deletes the two members filled by ReadConfigUnion and ReadConnections, then leaves the rest,
// such as name, to the table. The pointers are not reset in between, so ReleaseFields must not
// free union or structure-array fields itself, or they would be deleted twice.
LayerConfig::~LayerConfig() {
  delete config;
  delete[] connections;
  schema::ReleaseFields(*LayerLayout(), this);
}

bool LayerConfig::Read(InputStream* stream) {
  return schema::ReadStruct(*LayerLayout(), this, stream);
}

const StructLayout* LayerConfig::Layout() { return LayerLayout(); }

// Returns a label for the layer: the stored name if there is one, otherwise a text built from the
// id, such as layer_3. A layer still holding the absent id gives layer_-1.
std::string LayerConfig::DisplayName() const {
  if (name != nullptr && name_length > 0) {
    // The stored length counts one trailing byte that is not part of the text, so a length of 5
    // yields 4 characters and a length of 1 yields an empty string. The test above keeps the
    // subtraction from going below zero.
    return std::string(reinterpret_cast<const char*>(name), name_length - 1);
  }
  return "layer_" + std::to_string(id);
}

NeuralNetworkConfig::NeuralNetworkConfig() = default;

// Releases the layers by hand. The remaining fields in the network table are plain numbers, so no
// table-driven release is needed.
NeuralNetworkConfig::~NeuralNetworkConfig() {
  // The count and the array are separate fields, so a read that stops between them can leave
  // layers_size nonzero with no array. Without this test the loop would then index a null pointer.
  if (layers != nullptr) {
    // Each slot below layers_size must hold an owned layer or null; deleting null does nothing.
    for (int32_t i = 0; i < layers_size; ++i) delete layers[i];
    delete[] layers;
  }
}

bool NeuralNetworkConfig::Read(InputStream* stream) {
  return schema::ReadStruct(*NetworkLayout(), this, stream);
}

const StructLayout* NeuralNetworkConfig::Layout() { return NetworkLayout(); }

// Maps a type number to its name by array position, so 0 gives lstm and 7 gives svdf. The order
// has to agree with the layer type constants. ReadConfigUnion uses the result in its error
// message.
const char* LayerConfigTypeName(int32_t config_type) {
  static const char* const kNames[] = {"lstm",        "dnn",
                                       "recurrent",   "convolution",
                                       "dnn_with_aux_input", "embedding",
                                       "sparse_output_dnn",  "svdf"};
  // The bound is the literal length of the name list, while the other range tests use
  // kNumLayerTypes. Adding a layer type means extending the list and this number along with the
  // switch in NewLayerConfig.
  if (config_type < 0 || config_type >= 8) return nullptr;
  return kNames[config_type];
}

// Creates an empty configuration object of the class that matches the type; the caller takes
// ownership. Null stands for either an unsupported type or a failed allocation, so a caller that
// needs to tell them apart has to test the range first, as ReadConfigUnion does.
DataStruct* NewLayerConfig(int32_t config_type) {
  if (config_type < 0 || config_type >= kNumLayerTypes) return nullptr;
  switch (config_type) {
    case kLstm:
      return new (std::nothrow) LstmLayerConfig();
    case kDnn:
      return new (std::nothrow) DnnLayerConfig();
    case kRecurrent:
      return new (std::nothrow) RecurrentLayerConfig();
    case kConvolution:
      return new (std::nothrow) ConvolutionLayerConfig();
    case kDnnWithAuxInput:
      return new (std::nothrow) DnnWithAuxInputLayerConfig();
    case kEmbedding:
      return new (std::nothrow) EmbeddingLayerConfig();
    case kSparseOutputDnn:
      return new (std::nothrow) SparseOutputDnnLayerConfig();
    case kSvdf:
      return new (std::nothrow) SvdfLayerConfig();
  }
  // Reached if a number lies within the range but has no case in the switch, so the caller gets
  // null and not an undefined result.
  return nullptr;
}

KEFO_BUILD_NAMESPACE_END
}  // namespace kefo
