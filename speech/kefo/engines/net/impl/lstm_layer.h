// The LSTM layer: input, forget and output gates over n_cells cells, with
// optional coupling of the input and forget gates (f = 1 - i), peephole
// connections, layer normalisation of the gate pre-activations (full build
// only), cell clipping and a projection of the cell output to n_outputs.
//
// The gate pre-activations of one step live in one buffer of G × n_cells
// rows (G = 3 with coupling, else 4) and one column per batch slot, in
// blocks of n_cells rows: 0 output gate, 1 cell candidate, 2 forget gate
// (input gate with coupling), 3 input gate. `input_biases` follows the same
// block order. The state block holds the cell state (n_cells × slots), then,
// at the next multiple of 16 bytes, the previous output out_state_
// (n_outputs × slots). Slots not in use during a step keep their state.
//
// Stage 0 computes the gates and the new cell state, leaving the cell output
// o ⊙ tanh(c) in block 0; stage 1 projects it (or copies it) into out_state_
// and the step's output. The float layer splits stage 0 by cells and stage 1
// by outputs over the shards (a layer-normalised one refuses several shards);
// the 8-bit layer does both stages in the last shard.
#ifndef SPEECH_KEFO_ENGINES_NET_IMPL_LSTM_LAYER_H_
#define SPEECH_KEFO_ENGINES_NET_IMPL_LSTM_LAYER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "speech/kefo/engines/net/engine_build.h"
#include "speech/kefo/engines/net/impl/layer_base.h"
#include "speech/kefo/engines/net/impl/sequence_products.h"
#include "speech/kefo/engines/net/network_config_cc.h"

namespace kefo {

struct MatrixView;
class QuantizedWeights;

KEFO_BUILD_NAMESPACE_BEGIN

class LstmLayer : public LayerBase {
 public:
  // Fatal when max_batch_size < 1 or config.version < 2.
  LstmLayer(const LstmLayerConfig& config, int max_batch_size,
            const std::vector<Connection*>& connections, int flags, int sequence_length,
            int layer_id);

  bool IsStateful() override { return true; }
  int GetStateSize() override;
  void SetStateBuffer(void* state) override;
  void ResetState() override;
  void ResetState(int batch_index) override;
  void Compute(int stage, int num_batches, const int* batch_in_use, int shard,
               int shard_count, int time_index, LayerLog* log) override;
  int GetNumComputeStages() override { return 2; }

  virtual void ComputeGates(int num_batches, const int* batch_in_use, int shard,
                            int shard_count, int time_index, LayerLog* log) = 0;
  virtual void ComputeOutput(int num_batches, const int* batch_in_use, int shard,
                             int shard_count, int time_index, LayerLog* log) = 0;
  // Normalises rows [first_row, first_row + rows) of gate block `block` in
  // every column b < num_batches to zero mean and unit variance, scales them
  // by scale[first_row ...] and adds the block's biases in the slots in use.
  virtual void NormalizeGate(int num_batches, const int* batch_in_use, int block,
                             int first_row, int rows, const float* scale);

  // Whether the layer normalises its gates (all four scales present, or the
  // three of a coupled layer; never in the older build).
  bool layer_norm() const { return layer_norm_; }
  int n_cells() const { return n_cells_; }

 protected:
  // Gate block numbers.
  static constexpr int kOutputBlock = 0;
  static constexpr int kCellBlock = 1;
  int forget_block() const { return 2; }
  int input_block() const { return coupled_ ? 2 : 3; }

  // Rows [first, first + count) of gate block `block`, num_batches columns.
  MatrixView GateRows(int block, int first, int count, int num_batches);
  // Rows of an n_cells × slots buffer (cell state, activations, scratch).
  MatrixView CellRows(float* buffer, int first, int count, int num_batches);
  MatrixView OutStateRows(int first, int count, int num_batches);

  // Stage 0 step 3: the shard's rows of every block start at 0 (layer norm)
  // or at their biases (slots in use; others at 0).
  void InitGates(int num_batches, const int* batch_in_use, int first, int count);
  // Save and restore the cell-state rows of the slots not in use.
  void SaveIdleCells(int num_batches, const int* batch_in_use, int first, int count);
  void RestoreIdleCells(int num_batches, const int* batch_in_use, int first, int count);
  // Stage 0 steps 7 to 11 on the shard's rows, with the peephole terms
  // already added by `add_peephole` (gate 0 input, 1 forget, 2 output; the
  // output one sees the new cell state).
  template <typename AddPeephole>
  void GateNonLinearities(int num_batches, const int* batch_in_use, int first, int count,
                          AddPeephole add_peephole);
  void SaveIdleOutState(int num_batches, const int* batch_in_use, int first, int count);
  // Stage 1 step 3's biases, then step 4: copies out_state_ rows into the
  // step's output for the slots in use and restores the others.
  void AddOutputBiases(int num_batches, const int* batch_in_use, int first, int count);
  void FinishOutput(int num_batches, const int* batch_in_use, int first, int count,
                    int time_index);
  // Fatal unless shard_count is 1 for a layer-normalised layer.
  void CheckShardsForLayerNorm(int shard_count) const;

  const LstmLayerConfig& config_;
  const int n_cells_;
  const bool coupled_;
  const int gate_rows_;  // G × n_cells.
  bool layer_norm_ = false;
  // The layer-norm scales (input, forget, cell, output gate), as floats.
  std::vector<float> ln_scales_[4];

  float* cell_state_ = nullptr;
  float* out_state_ = nullptr;
  std::unique_ptr<float[]> saved_cells_;
  std::unique_ptr<float[]> saved_out_;
  std::unique_ptr<float[]> gates_;
  std::unique_ptr<float[]> input_gate_;
  std::unique_ptr<float[]> forget_gate_;
  std::unique_ptr<float[]> cell_input_;
  std::unique_ptr<float[]> output_gate_;
};

class FloatLstmLayer : public LstmLayer {
 public:
  FloatLstmLayer(const LstmLayerConfig& config, int max_batch_size,
                 const std::vector<Connection*>& connections, int flags, int sequence_length,
                 int layer_id);
  void ComputeGates(int num_batches, const int* batch_in_use, int shard, int shard_count,
                    int time_index, LayerLog* log) override;
  void ComputeOutput(int num_batches, const int* batch_in_use, int shard, int shard_count,
                     int time_index, LayerLog* log) override;

 private:
  // Input connection id -> matrix, per gate (input, forget, cell, output).
  std::map<int, const KefoMatrix*> input_weights_[4];
};

class Uint8LstmLayer : public LstmLayer {
 public:
  Uint8LstmLayer(const LstmLayerConfig& config, int max_batch_size,
                 const std::vector<Connection*>& connections, int flags, int sequence_length,
                 int layer_id);
  ~Uint8LstmLayer() override;
  bool SetSequenceLength(int length, bool reset_state) override;
  void ClearInputs() override;
  void ComputeGates(int num_batches, const int* batch_in_use, int shard, int shard_count,
                    int time_index, LayerLog* log) override;
  void ComputeOutput(int num_batches, const int* batch_in_use, int shard, int shard_count,
                     int time_index, LayerLog* log) override;

 private:
  // block += m · x for num_batches vectors x of `depth` codes quantized over
  // [x_min, x_max] with `type`.
  // The product runs on `prepared` (the same matrix, made ready at
  // construction) when there is one.
  void AddProduct(const KefoMatrix& m, bool row_per_output, const QuantizedWeights* prepared,
                  const uint8_t* codes, float x_min, float x_max, int type, int depth, int block,
                  int num_batches);

  std::map<int, const KefoMatrix*> input_weights_[4];
  std::map<int, bool> row_per_output_[4];
  // The 8-bit matrices prepared for their products: by input connection id
  // and gate, by gate, and the projection.
  std::map<int, std::unique_ptr<QuantizedWeights>> input_products_[4];
  std::unique_ptr<QuantizedWeights> recurrent_products_[4];
  std::unique_ptr<QuantizedWeights> projection_product_;
  // With sequences of several steps and every input matrix prepared, the
  // input products of the whole sequence, by input connection id, formed at
  // the first step computed since the last ClearInputs.
  bool sequence_inputs_enabled_ = false;
  bool sequence_inputs_ready_ = false;
  std::map<int, std::unique_ptr<SequenceInputProducts>> sequence_inputs_;
  std::unique_ptr<uint8_t[]> input_codes_;
  std::unique_ptr<uint8_t[]> out_codes_;
  std::unique_ptr<uint8_t[]> cell_codes_;
  std::unique_ptr<float[]> scratch_;
  std::unique_ptr<float[]> peephole_;
  std::unique_ptr<float[]> cell_output_;
};

KEFO_BUILD_NAMESPACE_END
}  // namespace kefo

#endif  // SPEECH_KEFO_ENGINES_NET_IMPL_LSTM_LAYER_H_
