/*
 * Computes an LSTM layer step by step, with float or 8-bit weights, in two stages. Stage 0 sums
 * biases, input products and recurrent products into one block of rows per gate, updates the cell
 * state and leaves the cell output in the output gate's block. Stage 1 projects or copies that
 * block into the output state and then into the step's output. The output state links the steps:
 * stage 0 reads what stage 1 of the previous step wrote. Idle batch slots go through the same
 * arithmetic and get their saved state back afterwards.
 */
#include "speech/kefo/engines/net/impl/lstm_layer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/logging.h"
#include "speech/kefo/engines/net/impl/matrix_view.h"
#include "speech/kefo/utils/quantization_utils.h"

namespace kefo {
KEFO_BUILD_NAMESPACE_BEGIN
namespace {

// Log codes: input products by gate, recurrent products by gate, peephole
// terms, the projection.
constexpr int kLogInputToOutput = 0;
constexpr int kLogInputToCell = 1;
constexpr int kLogInputToForget = 2;
constexpr int kLogInputToInput = 3;
constexpr int kLogRecurrentToOutput = 4;
constexpr int kLogRecurrentToCell = 5;
constexpr int kLogRecurrentToForget = 6;
constexpr int kLogRecurrentToInput = 7;
// The gate number 0, 1 or 2 is added to this code, so 9 and 10 are taken by the forget and output
// peepholes.
constexpr int kLogInputPeephole = 8;
constexpr int kLogProjection = 11;

// Gates as indexed in the layer's per-gate arrays.
enum Gate { kInputGate = 0, kForgetGate = 1, kCellGate = 2, kOutputGate = 3 };

// Negative sizes count as 0, and the extra element keeps an allocation from being empty. The byte
// buffers of the 8-bit layer are sized with it too.
size_t Floats(int64_t a, int64_t b) {
  return static_cast<size_t>(std::max<int64_t>(a, 0) * std::max<int64_t>(b, 0)) + 1;
}

// Rounds up to a multiple of 16: 20 becomes 32, and 32 stays 32.
int64_t Align16(int64_t bytes) { return (bytes + 15) / 16 * 16; }

// The older build stores no quantization type: its 8-bit weights are
// asymmetric.
int QuantizationTypeOf(const KefoMatrix& m) { return kOlderBuild ? 1 : m.quantization_type; }

// The 8-bit steps leave out a product whose type is not one of these two, and an output projection
// of another type counts as zero.
bool KnownType(int type) { return type == 1 || type == 2; }

bool Present(const KefoMatrix* m) { return m != nullptr && m->MatrixValuesInitialized(); }

// Rows [first, first + count) of a rows × cols weight matrix stored
// column-major, or one row per output when its layout is 1.
MatrixView WeightRows(const KefoMatrix& m, int rows, int cols, int first, int count) {
  // The view type takes a mutable pointer, hence the cast; the weights are only used as factors.
  // The view covers rows first to first + count and all columns, so a shard reads just the weights
  // of its own rows.
  return MatrixView{const_cast<float*>(m.float_values()), rows, cols, first, 0, count, cols};
}

// The values of a vector matrix as floats (8-bit ones decoded).
std::vector<float> FloatsOf(const KefoMatrix& m, int n) {
  std::vector<float> v(static_cast<size_t>(std::max(n, 0)));
  if (n <= 0) return v;
  if (m.storage_type() == TYPE_FLOAT) {
    std::copy(m.float_values(), m.float_values() + n, v.begin());
  } else {
    DequantizeRow(m.uint8_values(), n, v.data(), QuantizationTypeOf(m), m.range_min,
                  m.range_max);
  }
  return v;
}

// The input-to-gate matrix arrays, by gate.
KefoMatrix* InputMatrices(const LstmLayerConfig& c, int gate) {
  // Returns an array with one matrix per input connection, in the order of the configuration's
  // connection ids.
  switch (gate) {
    case kInputGate:
      return c.input_to_input_weight_matrices;
    case kForgetGate:
      return c.input_to_forget_weight_matrices;
    case kCellGate:
      return c.input_to_cell_weight_matrices;
    default:
      return c.input_to_output_weight_matrices;
  }
}

const KefoMatrix* RecurrentMatrix(const LstmLayerConfig& c, int gate) {
  switch (gate) {
    case kInputGate:
      return c.recurrent_to_input_weights_matrix;
    case kForgetGate:
      return c.recurrent_to_forget_weights_matrix;
    case kCellGate:
      return c.recurrent_to_cell_weights_matrix;
    default:
      return c.recurrent_to_output_weights_matrix;
  }
}

// The peephole vector of the input (0), forget (1) or output (2) gate, when
// the layer uses them.
const KefoMatrix* Peephole(const LstmLayerConfig& c, int which) {
  // A null result means that the gate gets no peephole term. With coupled gates the forget gate
  // has none of its own, because it is derived from the input gate.
  if (!c.use_peephole_connections) return nullptr;
  const KefoMatrix* p = which == 0   ? c.input_gate_weights_matrix
                        : which == 1 ? (c.couple_input_forget_gates ? nullptr
                                                                     : c.forget_gate_weights_matrix)
                                     : c.output_gate_weights_matrix;
  return Present(p) ? p : nullptr;
}

// The matrix prepared for its 8-bit products of n_outputs × depth, when it
// holds 8-bit values.
std::unique_ptr<QuantizedWeights> PreparedProduct(const KefoMatrix* m, int n_outputs, int depth,
                                                  int type) {
  // Null tells the caller to use the general product on the stored matrix instead. The type is
  // passed in rather than read from the matrix, because it must be the one that the other factor
  // is quantized with.
  if (m == nullptr || !m->MatrixValuesInitialized() || m->storage_type() != TYPE_UINT8) {
    return nullptr;
  }
  return std::make_unique<QuantizedWeights>(m->layout == 1, n_outputs, depth, m->uint8_values(),
                                            m->range_min, m->range_max, type);
}

}  // namespace

LstmLayer::LstmLayer(const LstmLayerConfig& config, int max_batch_size,
                     const std::vector<Connection*>& connections, int flags,
                     int sequence_length, int layer_id)
    : LayerBase(config.n_inputs, config.n_outputs, config.input_connection_ids,
                config.n_input_connections, connections, sequence_length, flags,
                max_batch_size, layer_id),
      config_(config),
      n_cells_(config.n_cells),
      coupled_(config.couple_input_forget_gates),
      gate_rows_((config.couple_input_forget_gates ? 3 : 4) * config.n_cells),
      saved_cells_(new float[Floats(config.n_cells, max_batch_size)]()),
      saved_out_(new float[Floats(config.n_outputs, max_batch_size)]()),
      gates_(new float[Floats(gate_rows_, max_batch_size)]()),
      input_gate_(new float[Floats(config.n_cells, max_batch_size)]()),
      forget_gate_(new float[Floats(config.n_cells, max_batch_size)]()),
      cell_input_(new float[Floats(config.n_cells, max_batch_size)]()),
      output_gate_(new float[Floats(config.n_cells, max_batch_size)]()) {
  CHECK(0 < max_batch_size);
  // Configurations of version 1 or lower are refused at construction.
  if (!(config_.version > 1)) LOG(FATAL) << "Check failed: config_.version > 1";
  // The older build reads no layer-norm scales.
  if (!kOlderBuild) {
    const KefoMatrix* scales[4] = {
        config.input_gate_ln_scale_weights_matrix, config.forget_gate_ln_scale_weights_matrix,
        config.cell_ln_scale_weights_matrix, config.output_gate_ln_scale_weights_matrix};
    // Layer normalization is all or nothing: if one needed scale vector is missing, the layer runs
    // without it. The forget gate's vector is needed only when the gates are not coupled.
    layer_norm_ = Present(scales[0]) && Present(scales[2]) && Present(scales[3]) &&
                  (coupled_ || Present(scales[1]));
    if (layer_norm_) {
      for (int g = 0; g < 4; ++g) {
        // Decoded once here, so that the steps work on plain floats whatever the storage type.
        if (Present(scales[g])) ln_scales_[g] = FloatsOf(*scales[g], n_cells_);
      }
    }
  }
}

int LstmLayer::GetStateSize() {
  // The cell part comes first, then the output part, each padded to 16 bytes. With 3 cells, 5
  // outputs and 1 slot that is 16 + 32 = 48 bytes. SetStateBuffer relies on the same layout.
  return static_cast<int>(Align16(int64_t{4} * n_cells_ * max_batch_size()) +
                          Align16(int64_t{4} * n_outputs() * max_batch_size()));
}

// The buffer must hold GetStateSize() bytes and stay alive while the layer is used, since the
// steps work directly in it. Whatever it held before is lost, because the reset clears it.
void LstmLayer::SetStateBuffer(void* state) {
  cell_state_ = static_cast<float*>(state);
  out_state_ = reinterpret_cast<float*>(static_cast<char*>(state) +
                                        Align16(int64_t{4} * n_cells_ * max_batch_size()));
  ResetState();
}

void LstmLayer::ResetState() {
  // A full reset needs the state buffer, so SetStateBuffer has to come before it, and also before
  // SetSequenceLength with reset_state set.
  CHECK(out_state_ != nullptr);
  const size_t cells = sizeof(float) * n_cells_ * max_batch_size();
  const size_t outs = sizeof(float) * n_outputs() * max_batch_size();
  std::memset(cell_state_, 0, cells);
  std::memset(out_state_, 0, outs);
  std::memset(saved_cells_.get(), 0, cells);
  std::memset(saved_out_.get(), 0, outs);
  // Clears as many steps as the current sequence length; a negative length counts as 0.
  std::memset(GetOutput(), 0, outs * std::max(sequence_length(), 0));
}

// Restarts one batch slot and leaves the others running. Unlike the full reset it also works
// before a state buffer is set; then just the saved copies and the outputs are cleared.
void LstmLayer::ResetState(int batch_index) {
  const int index = batch_index;
  const int max_batch_size_ = max_batch_size();
  CHECK(index >= 0);
  CHECK(index < max_batch_size_);
  // Slots are whole columns, so slot 2 of a layer with 8 cells starts at float 16 of the cell
  // state.
  const int64_t c = int64_t{index} * n_cells_;
  const int64_t o = int64_t{index} * n_outputs();
  if (cell_state_ != nullptr) {
    std::memset(cell_state_ + c, 0, sizeof(float) * n_cells_);
    std::memset(out_state_ + o, 0, sizeof(float) * n_outputs());
  }
  std::memset(saved_cells_.get() + c, 0, sizeof(float) * n_cells_);
  std::memset(saved_out_.get() + o, 0, sizeof(float) * n_outputs());
  for (int t = 0; t < sequence_length(); ++t) {
    std::memset(GetOutputAtTime(t) + o, 0, sizeof(float) * n_outputs());
  }
}

// All shards of stage 0 must be done before stage 1 of the step starts. Stage 1 overwrites the
// output state that stage 0 reads in full, and with a projection each of its shards needs the cell
// outputs of all shards.
void LstmLayer::Compute(int stage, int num_batches, const int* batch_in_use, int shard,
                        int shard_count, int time_index, LayerLog* log) {
  if (stage == 0) {
    ComputeGates(num_batches, batch_in_use, shard, shard_count, time_index, log);
  } else if (stage == 1) {
    ComputeOutput(num_batches, batch_in_use, shard, shard_count, time_index, log);
  } else {
    LOG(FATAL) << "Unexpected stage index: " << stage;
  }
}

MatrixView LstmLayer::GateRows(int block, int first, int count, int num_batches) {
  // The blocks of a slot lie one after the other in a column of gate_rows_ floats. With 8 cells,
  // block 1 and first 2 the view starts at row 10.
  return MatrixView{gates_.get(), gate_rows_, max_batch_size(), block * n_cells_ + first, 0,
                    count, num_batches};
}

// Serves the cell state as well as the per-gate buffers, which share the shape n_cells_ ×
// max_batch_size.
MatrixView LstmLayer::CellRows(float* buffer, int first, int count, int num_batches) {
  return MatrixView{buffer, n_cells_, max_batch_size(), first, 0, count, num_batches};
}

MatrixView LstmLayer::OutStateRows(int first, int count, int num_batches) {
  return MatrixView{out_state_, n_outputs(), max_batch_size(), first, 0, count, num_batches};
}

void LstmLayer::CheckShardsForLayerNorm(int shard_count) const {
  // The mean and deviation are taken over the rows at hand, so a shard with part of the cells
  // would normalize by figures of its own and change the result.
  if (layer_norm_ && shard_count != 1) {
    LOG(FATAL) << "Sharding (n_shards = " << shard_count
               << ") is not supported for models with LayerNorm.";
  }
}

// Must run before the products of a step, which are added to what it writes. It also wipes the
// cell output that the previous step left in the output gate's block.
void LstmLayer::InitGates(int num_batches, const int* batch_in_use, int first, int count) {
  const int blocks = coupled_ ? 3 : 4;
  for (int b = 0; b < num_batches; ++b) {
    float* column = gates_.get() + int64_t{b} * gate_rows_;
    for (int k = 0; k < blocks; ++k) {
      float* rows = column + k * n_cells_ + first;
      // With layer normalization the biases are left out here, because NormalizeGate adds them
      // after scaling; otherwise they would count twice and be normalized as well.
      if (!layer_norm_ && batch_in_use[b] != 0) {
        std::memcpy(rows, config_.input_biases + k * n_cells_ + first, sizeof(float) * count);
      } else {
        // Idle slots start at 0 too, so that their columns never build up
        // from step to step.
        std::memset(rows, 0, sizeof(float) * count);
      }
    }
  }
}

// Has to run before GateNonLinearities, which updates the cell state in place for idle slots too.
void LstmLayer::SaveIdleCells(int num_batches, const int* batch_in_use, int first, int count) {
  for (int b = 0; b < num_batches; ++b) {
    if (batch_in_use[b] != 0) continue;
    const int64_t at = int64_t{b} * n_cells_ + first;
    std::memcpy(saved_cells_.get() + at, cell_state_ + at, sizeof(float) * count);
  }
}

// Puts the saved values back, so an idle slot resumes later with exactly the state it had.
void LstmLayer::RestoreIdleCells(int num_batches, const int* batch_in_use, int first,
                                 int count) {
  for (int b = 0; b < num_batches; ++b) {
    if (batch_in_use[b] != 0) continue;
    const int64_t at = int64_t{b} * n_cells_ + first;
    std::memcpy(cell_state_ + at, saved_cells_.get() + at, sizeof(float) * count);
  }
}

// Replaces each column x by (x - mean) / deviation * scale + bias. A column {1, 3} has mean 2 and
// variance 5 - 4 = 1, so it becomes {-1, 1} before scale and bias. It expects the complete sums of
// the gate, peephole term included, and rows must be above 0.
void LstmLayer::NormalizeGate(int num_batches, const int* batch_in_use, int block,
                              int first_row, int rows, const float* scale) {
  for (int b = 0; b < num_batches; ++b) {
    float* x = gates_.get() + int64_t{b} * gate_rows_ + block * n_cells_ + first_row;
    float sum = 0.0f;
    float squares = 0.0f;
    for (int r = 0; r < rows; ++r) {
      sum += x[r];
      squares += x[r] * x[r];
    }
    const float mean = sum / rows;
    // Rounding can make Σx²/n − μ² slightly negative for nearly constant
    // columns; it is a variance, so it counts as 0 there.
    const float variance = std::max(squares / rows - mean * mean, 0.0f) + 1e-8f;
    // The small constant in the variance keeps this above 0, so a column of equal values becomes
    // zeros instead of a division by zero.
    const float deviation = std::sqrt(variance);
    for (int r = 0; r < rows; ++r) x[r] = (x[r] - mean) / deviation;
  }
  MatrixView view = GateRows(block, first_row, rows, num_batches);
  // Both the scales and the biases are indexed by cell over the whole layer, hence the offset by
  // first_row.
  MatrixView::ScaleColumns(scale + first_row, view, &view);
  const float* biases = config_.input_biases + block * n_cells_ + first_row;
  for (int b = 0; b < num_batches; ++b) {
    if (batch_in_use[b] == 0) continue;
    float* x = view.Column(b);
    for (int r = 0; r < rows; ++r) x[r] += biases[r];
  }
}

// Turns the gate sums into the new cell state and the cell output for the given rows. The float
// and 8-bit layers differ here just in how a peephole term is added, so they pass that in as a
// function of the gate (0, 1 or 2), the block to add to and the cell state to read. The order of
// steps matters, because the cell state and the output gate's block are overwritten on the way.
template <typename AddPeephole>
void LstmLayer::GateNonLinearities(int num_batches, const int* batch_in_use, int first,
                                   int count, AddPeephole add_peephole) {
  MatrixView c = CellRows(cell_state_, first, count, num_batches);
  MatrixView i = CellRows(input_gate_.get(), first, count, num_batches);
  MatrixView f = CellRows(forget_gate_.get(), first, count, num_batches);
  MatrixView g = CellRows(cell_input_.get(), first, count, num_batches);
  MatrixView o = CellRows(output_gate_.get(), first, count, num_batches);

  MatrixView in_rows = GateRows(input_block(), first, count, num_batches);
  // The input and forget peepholes read the cell state of the previous step, so both come before
  // the update below.
  add_peephole(0, &in_rows, c);
  if (layer_norm_) {
    NormalizeGate(num_batches, batch_in_use, input_block(), first, count,
                  ln_scales_[kInputGate].data());
  }
  MatrixView::Sigmoid(in_rows, &i);

  if (coupled_) {
    // Coupled gates keep as much of the old state as they do not take in: an input gate of 0.3
    // gives a forget gate of 0.7.
    MatrixView::OneMinus(i, &f);
  } else {
    MatrixView forget_rows = GateRows(forget_block(), first, count, num_batches);
    add_peephole(1, &forget_rows, c);
    if (layer_norm_) {
      NormalizeGate(num_batches, batch_in_use, forget_block(), first, count,
                    ln_scales_[kForgetGate].data());
    }
    MatrixView::Sigmoid(forget_rows, &f);
  }

  MatrixView cell_block = GateRows(kCellBlock, first, count, num_batches);
  if (layer_norm_) {
    NormalizeGate(num_batches, batch_in_use, kCellBlock, first, count,
                  ln_scales_[kCellGate].data());
  }
  MatrixView::Tanh(cell_block, &g);
  // From here the update is c = f * c + i * g, built in place. With i and f at 0.5, c at 2 and g
  // at 0.4 the new cell state is 1 + 0.2 = 1.2.
  MatrixView::Multiply(i, g, &g);
  MatrixView::Multiply(f, c, &c);
  MatrixView::Add(c, g, &c);
  // A limit of 0 or below turns clipping off. With a limit of 1 the 1.2 above becomes 1.
  if (config_.cell_limit > 0) {
    MatrixView::MinWithScalar(c, config_.cell_limit, &c);
    MatrixView::MaxWithScalar(c, -config_.cell_limit, &c);
  }

  MatrixView output_block = GateRows(kOutputBlock, first, count, num_batches);
  // This peephole reads the cell state after update and clipping, unlike the other two.
  add_peephole(2, &output_block, c);
  if (layer_norm_) {
    NormalizeGate(num_batches, batch_in_use, kOutputBlock, first, count,
                  ln_scales_[kOutputGate].data());
  }
  // The gate goes to a buffer of its own, since the next call overwrites the sums it is computed
  // from.
  MatrixView::Sigmoid(output_block, &o);
  // Block 0 becomes the cell output, which stage 1 reads.
  MatrixView::Tanh(c, &output_block);
  MatrixView::Multiply(o, output_block, &output_block);
}

// Must come before stage 1 writes the output state, from which FinishOutput would otherwise have
// nothing to restore.
void LstmLayer::SaveIdleOutState(int num_batches, const int* batch_in_use, int first,
                                 int count) {
  for (int b = 0; b < num_batches; ++b) {
    if (batch_in_use[b] != 0) continue;
    const int64_t at = int64_t{b} * n_outputs() + first;
    std::memcpy(saved_out_.get() + at, out_state_ + at, sizeof(float) * count);
  }
}

void LstmLayer::AddOutputBiases(int num_batches, const int* batch_in_use, int first,
                                int count) {
  for (int b = 0; b < num_batches; ++b) {
    if (batch_in_use[b] == 0) continue;
    float* h = out_state_ + int64_t{b} * n_outputs() + first;
    // The pointer h already starts at the shard's first row while the biases are stored for the
    // whole layer, so just the bias index adds first.
    for (int r = 0; r < count; ++r) h[r] += config_.output_biases[first + r];
  }
}

// Ends stage 1. Slots in use publish their new output state as the step's output. Idle slots get
// the saved output state back, and their part of the step's output is not written, so it keeps
// what it held, such as the zeros of a reset.
void LstmLayer::FinishOutput(int num_batches, const int* batch_in_use, int first, int count,
                             int time_index) {
  float* out = GetOutputAtTime(time_index);
  for (int b = 0; b < num_batches; ++b) {
    const int64_t at = int64_t{b} * n_outputs() + first;
    if (batch_in_use[b] != 0) {
      std::memcpy(out + at, out_state_ + at, sizeof(float) * count);
    } else {
      std::memcpy(out_state_ + at, saved_out_.get() + at, sizeof(float) * count);
    }
  }
}

// Float weights.

FloatLstmLayer::FloatLstmLayer(const LstmLayerConfig& config, int max_batch_size,
                               const std::vector<Connection*>& connections, int flags,
                               int sequence_length, int layer_id)
    : LstmLayer(config, max_batch_size, connections, flags, sequence_length, layer_id) {
  // The maps hold pointers into the configuration's matrix arrays, not copies, so those arrays
  // must outlive the layer. They turn the lookup by position into one by connection id.
  for (int i = 0; i < config.n_input_connections; ++i) {
    const int id = config.input_connection_ids[i];
    for (int g = 0; g < 4; ++g) {
      if (g == kForgetGate && coupled_) continue;
      input_weights_[g][id] = &InputMatrices(config, g)[i];
    }
  }
}

// A shard computes its own rows of each gate block but reads the whole input and the whole
// previous output. Shards therefore write separate rows and need no locking within the stage.
void FloatLstmLayer::ComputeGates(int num_batches, const int* batch_in_use, int shard,
                                  int shard_count, int time_index, LayerLog* log) {
  CheckShardsForLayerNorm(shard_count);
  int first, count;
  ShardRange(n_cells_, shard_count, shard, &first, &count);
  if (count < 1) return;
  InitGates(num_batches, batch_in_use, first, count);

  // Gates in the order their products are added, with their blocks and
  // log codes.
  struct Term {
    int gate, block, input_code, recurrent_code;
  };
  const Term all_terms[4] = {
      {kOutputGate, kOutputBlock, kLogInputToOutput, kLogRecurrentToOutput},
      {kCellGate, kCellBlock, kLogInputToCell, kLogRecurrentToCell},
      {kForgetGate, forget_block(), kLogInputToForget, kLogRecurrentToForget},
      {kInputGate, input_block(), kLogInputToInput, kLogRecurrentToInput}};
  Term terms[4];
  int n_terms = 0;
  // With coupled gates the forget term is dropped and three terms remain, which also avoids
  // looking up forget matrices that were not registered.
  for (const Term& t : all_terms) {
    if (t.gate != kForgetGate || !coupled_) terms[n_terms++] = t;
  }

  float range[2];
  // Without a log the products get a null pointer in place of a range to fill. With one, the range
  // is logged right after its product, because the next product reuses the array.
  float* range_out = log != nullptr ? range : nullptr;
  // The map is walked by ascending connection id, so the sums are formed in the same order, with
  // the same rounding, however the inputs were set.
  for (const auto& [id, buffer] : inputs()) {
    const MatrixView x{const_cast<float*>(GetInputAtTime(buffer, time_index)), n_inputs(),
                       max_batch_size(), 0, 0, n_inputs(), num_batches};
    for (int k = 0; k < n_terms; ++k) {
      // An input set under an id that the layer was not configured with ends in a fatal error
      // here.
      const KefoMatrix& m = *WeightsOf(input_weights_[terms[k].gate], id);
      MatrixView out = GateRows(terms[k].block, first, count, num_batches);
      MatrixView::AddProductWithRange(WeightRows(m, n_cells_, n_inputs(), first, count),
                                      m.layout == 1, x, &out, range_out);
      if (log != nullptr) log->LogRange(terms[k].input_code, range, id);
    }
  }
  // Still the output of the previous step, since stage 1 of this step has not run yet.
  const MatrixView h = OutStateRows(0, n_outputs(), num_batches);
  for (int k = 0; k < n_terms; ++k) {
    const KefoMatrix& m = *RecurrentMatrix(config_, terms[k].gate);
    MatrixView out = GateRows(terms[k].block, first, count, num_batches);
    MatrixView::AddProductWithRange(WeightRows(m, n_cells_, n_outputs(), first, count),
                                    m.layout == 1, h, &out, range_out);
    // Recurrent, peephole and projection ranges belong to no input connection, so they are logged
    // with -1.
    if (log != nullptr) log->LogRange(terms[k].recurrent_code, range, -1);
  }

  // The products above leave the cell state alone, so this is early enough; the next call changes
  // it.
  SaveIdleCells(num_batches, batch_in_use, first, count);
  GateNonLinearities(num_batches, batch_in_use, first, count,
                     [&](int which, MatrixView* block, const MatrixView& c) {
                       const KefoMatrix* p = Peephole(config_, which);
                       if (p == nullptr) return;
                       // A peephole has one weight per cell rather than a matrix, so the shard's
                       // weights start at first, in line with its rows.
                       MatrixView::ScaleColumnsWithRange(p->float_values() + first, c, *block,
                                                         block, range_out);
                       if (log != nullptr) log->LogRange(kLogInputPeephole + which, range, -1);
                     });
  RestoreIdleCells(num_batches, batch_in_use, first, count);
}

void FloatLstmLayer::ComputeOutput(int num_batches, const int* batch_in_use, int shard,
                                   int shard_count, int time_index, LayerLog* log) {
  int first, count;
  // Stage 1 is split over the outputs, not the cells, so with a projection a shard's range can
  // differ from the one it had in stage 0.
  ShardRange(n_outputs(), shard_count, shard, &first, &count);
  if (count < 1) return;
  SaveIdleOutState(num_batches, batch_in_use, first, count);
  MatrixView h = OutStateRows(first, count, num_batches);
  if (config_.has_projection_matrix) {
    const KefoMatrix& p = *config_.output_weights_matrix;
    float range[2];
    // Each output depends on all cells, so the second factor is the full block of cell outputs
    // even when the shard computes few rows.
    MatrixView::ProductWithRange(WeightRows(p, n_outputs(), n_cells_, first, count),
                                 p.layout == 1, GateRows(kOutputBlock, 0, n_cells_, num_batches),
                                 &h, log != nullptr ? range : nullptr);
    if (log != nullptr) log->LogRange(kLogProjection, range, -1);
    AddOutputBiases(num_batches, batch_in_use, first, count);
  } else {
    // Without a projection, output r is simply cell r. The layer then needs n_outputs to be no
    // larger than n_cells, or the rows would run on into the next block.
    MatrixView::Copy(GateRows(kOutputBlock, first, count, num_batches), &h);
  }
  FinishOutput(num_batches, batch_in_use, first, count, time_index);
}

// 8-bit weights.

Uint8LstmLayer::Uint8LstmLayer(const LstmLayerConfig& config, int max_batch_size,
                               const std::vector<Connection*>& connections, int flags,
                               int sequence_length, int layer_id)
    : LstmLayer(config, max_batch_size, connections, flags, sequence_length, layer_id),
      input_codes_(new uint8_t[Floats(max_batch_size, config.n_inputs)]),
      out_codes_(new uint8_t[Floats(max_batch_size, config.n_outputs)]),
      cell_codes_(new uint8_t[Floats(max_batch_size, config.n_cells)]),
      scratch_(new float[Floats(config.n_cells, max_batch_size)]()),
      peephole_(new float[Floats(config.n_cells, 1)]()),
      cell_output_(new float[Floats(config.n_cells, max_batch_size)]()) {
  // Both stages run whole in the last shard.
  SetStageInLastShardOnly(0);
  SetStageInLastShardOnly(1);
  // The forget gate is skipped throughout when the gates are coupled, so its maps stay empty and
  // must not be looked up.
  for (int i = 0; i < config.n_input_connections; ++i) {
    const int id = config.input_connection_ids[i];
    for (int g = 0; g < 4; ++g) {
      if (g == kForgetGate && coupled_) continue;
      const KefoMatrix* m = &InputMatrices(config, g)[i];
      input_weights_[g][id] = m;
      row_per_output_[g][id] = m->layout == 1;
    }
    // The input is quantized with the output gate matrix's type.
    const int type = QuantizationTypeOf(InputMatrices(config, kOutputGate)[i]);
    for (int g = 0; g < 4; ++g) {
      if (g == kForgetGate && coupled_) continue;
      // The entry is null when the matrix holds no 8-bit values; it is stored all the same, so
      // that the later lookup by id succeeds.
      input_products_[g][id] =
          PreparedProduct(&InputMatrices(config, g)[i], n_cells_, config.n_inputs, type);
    }
  }
  // Input products can be formed for a whole sequence at once if there is at least one input and
  // each of its matrices was prepared. A single null entry switches this off for all inputs of the
  // layer.
  sequence_inputs_enabled_ = config.n_input_connections > 0;
  for (int g = 0; g < 4; ++g) {
    for (const auto& [id, prepared] : input_products_[g]) {
      if (prepared == nullptr) sequence_inputs_enabled_ = false;
    }
  }
  if (sequence_inputs_enabled_) {
    for (int i = 0; i < config.n_input_connections; ++i) {
      auto& products = sequence_inputs_[config.input_connection_ids[i]];
      // Room is made for four gates even when they are coupled, so that the gate number can be
      // used as index without remapping.
      products = std::make_unique<SequenceInputProducts>(4, n_cells_, config.n_inputs,
                                                         max_batch_size);
      if (sequence_length > 1) products->Reserve(sequence_length);
    }
  }
  if (config.recurrent_to_output_weights_matrix != nullptr) {
    const int h_type = QuantizationTypeOf(*config.recurrent_to_output_weights_matrix);
    for (int g = 0; g < 4; ++g) {
      if (g == kForgetGate && coupled_) continue;
      // All recurrent products share the type of the output gate's matrix, because the previous
      // output is quantized once for all gates.
      recurrent_products_[g] =
          PreparedProduct(RecurrentMatrix(config, g), n_cells_, config.n_outputs, h_type);
    }
  }
  if (config.has_projection_matrix && config.output_weights_matrix != nullptr) {
    projection_product_ =
        PreparedProduct(config.output_weights_matrix, config.n_outputs, n_cells_,
                        QuantizationTypeOf(*config.output_weights_matrix));
  }
}

Uint8LstmLayer::~Uint8LstmLayer() = default;

bool Uint8LstmLayer::SetSequenceLength(int length, bool reset_state) {
  // Makes room for the products of the longer sequence before any step asks for them. A length of
  // 1 needs none, as single steps form their products directly.
  for (auto& [id, products] : sequence_inputs_) {
    if (length > 1) products->Reserve(length);
  }
  return LstmLayer::SetSequenceLength(length, reset_state);
}

void Uint8LstmLayer::ClearInputs() {
  LstmLayer::ClearInputs();
  // The products were formed from the old inputs. Callers must therefore clear before they set the
  // inputs of a new sequence, or the steps would go on using the old products.
  sequence_inputs_ready_ = false;
}

// Adds one weight matrix times the quantized input or previous output to a gate block. depth is
// the length of the vector being multiplied: n_inputs for an input, n_outputs for the recurrent
// part. Both routes leave floats in scratch_, which the next product overwrites, so the result is
// added at once.
void Uint8LstmLayer::AddProduct(const KefoMatrix& m, bool row_per_output,
                                const QuantizedWeights* prepared, const uint8_t* codes,
                                float x_min, float x_max, int type, int depth, int block,
                                int num_batches) {
  if (prepared != nullptr) {
    prepared->Product(num_batches, codes, x_min, x_max, scratch_.get());
  } else {
    QuantizedMatrixProduct(row_per_output, false, false, n_cells_, num_batches, depth,
                           m.uint8_values(), codes, m.range_min, m.range_max, x_min, x_max,
                           scratch_.get(), type);
  }
  // One n_cells column per slot, as the gate block.
  MatrixView out = GateRows(block, 0, n_cells_, num_batches);
  MatrixView::Add(out, MatrixView::Whole(scratch_.get(), n_cells_, num_batches), &out);
}

void Uint8LstmLayer::ComputeGates(int num_batches, const int* batch_in_use, int shard,
                                  int shard_count, int time_index, LayerLog* /*log*/) {
  // The whole stage runs in the last shard, the runner's own thread.
  if (shard != shard_count - 1) return;
  CheckShardsForLayerNorm(shard_count);
  // Rows 0 to n_cells_ are passed here and below, because this one shard does the work of all.
  InitGates(num_batches, batch_in_use, 0, n_cells_);

  struct Term {
    int gate, block;
  };
  const Term all_terms[4] = {{kOutputGate, kOutputBlock},
                             {kCellGate, kCellBlock},
                             {kForgetGate, forget_block()},
                             {kInputGate, input_block()}};
  Term terms[4];
  int n_terms = 0;
  for (const Term& t : all_terms) {
    if (t.gate != kForgetGate || !coupled_) terms[n_terms++] = t;
  }

  const bool whole_sequence = sequence_inputs_enabled_ && sequence_length() > 1;
  // The first step after ClearInputs forms the input products of all steps. The num_batches and
  // batch_in_use of that step apply to the whole sequence, so they should not change within it.
  if (whole_sequence && !sequence_inputs_ready_) {
    // The steps' input products, each as its step would form it.
    for (const auto& [id, buffer] : inputs()) {
      const int type = QuantizationTypeOf(*WeightsOf(input_weights_[kOutputGate], id));
      if (!KnownType(type)) continue;
      // Indexed by gate number, so with coupled gates the forget entry stays null.
      const QuantizedWeights* weights[4] = {};
      for (int k = 0; k < n_terms; ++k) {
        weights[terms[k].gate] = WeightsOf(input_products_[terms[k].gate], id).get();
      }
      // The stride is that of GetInputAtTime: steps lie n_inputs × max_batch_size floats apart,
      // even when fewer slots are filled.
      WeightsOf(sequence_inputs_, id)
          ->Compute(sequence_length(), buffer, int64_t{n_inputs()} * max_batch_size(),
                    num_batches, batch_in_use, type, weights);
    }
    sequence_inputs_ready_ = true;
  }
  for (const auto& [id, buffer] : inputs()) {
    const int type = QuantizationTypeOf(*WeightsOf(input_weights_[kOutputGate], id));
    if (whole_sequence) {
      const SequenceInputProducts& products = *WeightsOf(sequence_inputs_, id);
      // An unknown type was passed over when the products were formed, so there is nothing to read
      // for it. A step marked as skipped adds nothing either.
      if (!KnownType(type) || products.Skipped(time_index)) continue;
      for (int k = 0; k < n_terms; ++k) {
        MatrixView out = GateRows(terms[k].block, 0, n_cells_, num_batches);
        MatrixView::Add(out,
                        MatrixView::Whole(const_cast<float*>(products.Product(terms[k].gate,
                                                                              time_index)),
                                          n_cells_, num_batches),
                        &out);
      }
      continue;
    }
    const float* x = GetInputAtTime(buffer, time_index);
    const MatrixView window{const_cast<float*>(x), n_inputs(), num_batches, 0, 0, n_inputs(),
                            num_batches};
    // A zero input gives zero products, so leaving it out does not change the sums. One nonzero
    // value in the first num_batches slots is enough to go on.
    if (window.IsAllZero()) continue;
    // One quantization of the input for all gates, with the type of the
    // output gate's matrix (the layer's matrices agree on it).
    if (!KnownType(type)) continue;
    float x_min, x_max;
    // One minimum and maximum cover the whole batch, and each gate's product needs the same pair
    // to interpret the codes.
    QuantizeBatch(x, num_batches * n_inputs(), num_batches, batch_in_use, input_codes_.get(),
                  &x_min, &x_max, type, 100.0f);
    for (int k = 0; k < n_terms; ++k) {
      const int g = terms[k].gate;
      AddProduct(*WeightsOf(input_weights_[g], id), WeightsOf(row_per_output_[g], id),
                 WeightsOf(input_products_[g], id).get(), input_codes_.get(), x_min, x_max,
                 type, n_inputs(), terms[k].block, num_batches);
    }
  }

  // The previous output is all zero on the first step after a reset.
  const MatrixView h = OutStateRows(0, n_outputs(), num_batches);
  const int h_type = QuantizationTypeOf(*config_.recurrent_to_output_weights_matrix);
  // A zero previous output adds nothing, so quantization and all recurrent products can be left
  // out.
  if (!h.IsAllZero() && KnownType(h_type)) {
    float h_min, h_max;
    // Reads the output state as one run of num_batches * n_outputs floats, which works because its
    // columns have no gap between them.
    QuantizeBatch(out_state_, num_batches * n_outputs(), num_batches, batch_in_use,
                  out_codes_.get(), &h_min, &h_max, h_type, 100.0f);
    for (int k = 0; k < n_terms; ++k) {
      const KefoMatrix& m = *RecurrentMatrix(config_, terms[k].gate);
      AddProduct(m, m.layout == 1, recurrent_products_[terms[k].gate].get(), out_codes_.get(),
                 h_min, h_max, h_type, n_outputs(), terms[k].block, num_batches);
    }
  }

  // The recurrent part reads the output state, not the cells, so the cell state is still that of
  // the previous step here.
  SaveIdleCells(num_batches, batch_in_use, 0, n_cells_);
  GateNonLinearities(num_batches, batch_in_use, 0, n_cells_,
                     [&](int which, MatrixView* block, const MatrixView& c) {
                       const KefoMatrix* p = Peephole(config_, which);
                       if (p == nullptr) return;
                       const int type = QuantizationTypeOf(*p);
                       if (!KnownType(type)) return;
                       // Decoded again at each use, since the one peephole_ buffer serves the
                       // three gates in turn.
                       DequantizeRow(p->uint8_values(), n_cells_, peephole_.get(), type,
                                     p->range_min, p->range_max);
                       // scratch_ is free at this point, because AddProduct has already added its
                       // last result to the gate block.
                       MatrixView term = CellRows(scratch_.get(), 0, n_cells_, num_batches);
                       MatrixView::ScaleColumns(peephole_.get(), c, &term);
                       MatrixView::Add(*block, term, block);
                     });
  RestoreIdleCells(num_batches, batch_in_use, 0, n_cells_);
}

void Uint8LstmLayer::ComputeOutput(int num_batches, const int* batch_in_use, int shard,
                                   int shard_count, int time_index, LayerLog* /*log*/) {
  if (shard != shard_count - 1) return;
  // Needed before the projection, which writes straight into out_state_ for all slots.
  SaveIdleOutState(num_batches, batch_in_use, 0, n_outputs());
  MatrixView h = OutStateRows(0, n_outputs(), num_batches);
  if (config_.has_projection_matrix) {
    const KefoMatrix& p = *config_.output_weights_matrix;
    MatrixView cells = CellRows(cell_output_.get(), 0, n_cells_, num_batches);
    // In the gate buffer the cell outputs of two slots are gate_rows_ floats apart, while the
    // quantization reads one unbroken run. The copy closes the gaps: with 8 cells and 4 blocks,
    // slot 1 moves from float 32 to float 8.
    MatrixView::Copy(GateRows(kOutputBlock, 0, n_cells_, num_batches), &cells);
    const int type = QuantizationTypeOf(p);
    if (KnownType(type)) {
      float c_min, c_max;
      QuantizeBatch(cell_output_.get(), num_batches * n_cells_, num_batches, batch_in_use,
                    cell_codes_.get(), &c_min, &c_max, type, 100.0f);
      if (projection_product_ != nullptr) {
        // The projection replaces the previous output instead of adding to it. Stage 0 has already
        // used the old values, and idle slots are put back by FinishOutput.
        projection_product_->Product(num_batches, cell_codes_.get(), c_min, c_max, out_state_);
      } else {
        QuantizedMatrixProduct(p.layout == 1, false, false, n_outputs(), num_batches, n_cells_,
                               p.uint8_values(), cell_codes_.get(), p.range_min, p.range_max,
                               c_min, c_max, out_state_, type);
      }
    } else {
      // Without a usable projection the slots in use output just the biases added below, rather
      // than the previous step's values.
      MatrixView::SetZero(&h);
    }
    AddOutputBiases(num_batches, batch_in_use, 0, n_outputs());
  } else {
    // As in the float layer, the first n_outputs cell outputs are taken unchanged and no biases
    // are added.
    MatrixView::Copy(GateRows(kOutputBlock, 0, n_outputs(), num_batches), &h);
  }
  FinishOutput(num_batches, batch_in_use, 0, n_outputs(), time_index);
}

KEFO_BUILD_NAMESPACE_END
}  // namespace kefo
