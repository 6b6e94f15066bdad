// The fully connected layers: y = act(b + Σ_c W_c x_c) over the input
// connections c (kefo::DnnLayer), and with a further term A a of an
// auxiliary input that the caller writes into the layer's buffer
// (kefo::DnnWithAuxInputLayer), each with float weights (Float…, stage 0
// split by output rows over the shards) and 8-bit weights (Uint8…, stage 0
// in the last shard, inputs quantized per step). Stage 1, when the
// activation needs one, is the activation pass split by batch slots.
//
// The auxiliary input of step t, slot b begins (t × num_batches + b) ×
// n_auxiliary floats into the buffer, num_batches being that of the Compute
// call; the buffer follows the sequence length (SetSequenceLength).
#ifndef SPEECH_KEFO_ENGINES_NET_IMPL_DNN_LAYER_H_
#define SPEECH_KEFO_ENGINES_NET_IMPL_DNN_LAYER_H_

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

class DnnLayer : public StatelessLayer {
 public:
  // Fatal when config.version < 2.
  DnnLayer(const DnnLayerConfig& config, int max_batch_size,
           const std::vector<Connection*>& connections, int flags, int sequence_length,
           int layer_id);

  // Stage 0 is ComputeLinear, stage 1 the activation pass; other stages
  // are fatal.
  void Compute(int stage, int num_batches, const int* batch_in_use, int shard,
               int shard_count, int time_index, LayerLog* log) override;
  int GetNumComputeStages() override;

  virtual void ComputeLinear(int num_batches, const int* batch_in_use, int shard,
                             int shard_count, int time_index, LayerLog* log) = 0;

 protected:
  // Writes the biases of rows [first, first + count) into the step's
  // column of every slot in use.
  void SetBiases(int num_batches, const int* batch_in_use, int first, int count,
                 int time_index);
  // The step-t output window of rows [first, first + count), num_batches
  // columns.
  MatrixView OutputRows(int time_index, int first, int count, int num_batches);

  const DnnLayerConfig& config_;
  const Activation activation_;

 private:
  std::unique_ptr<float[]> softmax_scratch_;
};

class FloatDnnLayer : public DnnLayer {
 public:
  FloatDnnLayer(const DnnLayerConfig& config, int max_batch_size,
                const std::vector<Connection*>& connections, int flags,
                int sequence_length, int layer_id);

  void ComputeLinear(int num_batches, const int* batch_in_use, int shard, int shard_count,
                     int time_index, LayerLog* log) override;

 protected:
  // Further terms added before the rectifier, on the shard's rows.
  virtual void AddFurtherTerms(int /*num_batches*/, int /*first*/, int /*count*/,
                               int /*time_index*/, MatrixView* /*out*/, LayerLog* /*log*/) {}

 private:
  std::map<int, const KefoMatrix*> weights_;
};

class Uint8DnnLayer : public DnnLayer {
 public:
  Uint8DnnLayer(const DnnLayerConfig& config, int max_batch_size,
                const std::vector<Connection*>& connections, int flags,
                int sequence_length, int layer_id);
  ~Uint8DnnLayer() override;
  bool SetSequenceLength(int length, bool reset_state) override;
  void ClearInputs() override;

  void ComputeLinear(int num_batches, const int* batch_in_use, int shard, int shard_count,
                     int time_index, LayerLog* log) override;

 protected:
  virtual void AddFurtherTerms(int /*num_batches*/, const int* /*batch_in_use*/,
                               int /*time_index*/, MatrixView* /*out*/) {}
  // out += m · x for the step's num_batches × depth inputs x, skipped when
  // x is all zero; codes holds max_batch_size × depth bytes.
  // The product runs on `prepared` (m made ready at construction) when
  // there is one.
  void AddQuantizedProduct(const KefoMatrix& m, bool row_per_output,
                           const QuantizedWeights* prepared, const float* x, int depth,
                           int num_batches, const int* batch_in_use, uint8_t* codes,
                           MatrixView* out);

 private:
  std::map<int, const KefoMatrix*> weights_;
  std::map<int, bool> row_per_output_;
  // The weight matrices prepared for their products, by connection id.
  std::map<int, std::unique_ptr<QuantizedWeights>> products_;
  // With sequences of several steps and every weight matrix prepared, the
  // products of the whole sequence, by connection id, formed at the first
  // step computed since the last ClearInputs.
  bool sequence_products_enabled_ = false;
  bool sequence_products_ready_ = false;
  std::map<int, std::unique_ptr<SequenceInputProducts>> sequence_products_;
  std::unique_ptr<uint8_t[]> input_codes_;
  std::unique_ptr<float[]> product_;
};

// The auxiliary buffer of the two auxiliary-input types.
class AuxiliaryInput {
 public:
  AuxiliaryInput(const DnnWithAuxInputLayerConfig& config, int max_batch_size,
                 int sequence_length);
  // Grows the buffer (zeroed) for `length` steps when it holds fewer.
  void Resize(int length);
  float* buffer() { return buffer_.get(); }
  // Step t of the buffer for num_batches slots.
  const float* AtTime(int time_index, int num_batches) const {
    return buffer_.get() + static_cast<int64_t>(time_index) * num_batches * n_auxiliary_;
  }

 private:
  int n_auxiliary_;
  int max_batch_size_;
  int steps_;
  std::unique_ptr<float[]> buffer_;
};

class FloatDnnWithAuxInputLayer : public FloatDnnLayer {
 public:
  // Fatal when config.version < 2 or the weight types of config and its
  // base_dnn differ.
  FloatDnnWithAuxInputLayer(const DnnWithAuxInputLayerConfig& config, int max_batch_size,
                            const std::vector<Connection*>& connections, int flags,
                            int sequence_length, int layer_id);

  bool SetSequenceLength(int length, bool reset_state) override;
  float* GetAuxDataBuffer(int* size) override;
  virtual float* GetAuxInputBuffer(int* size) { return GetAuxDataBuffer(size); }

 protected:
  void AddFurtherTerms(int num_batches, int first, int count, int time_index,
                       MatrixView* out, LayerLog* log) override;

 private:
  const DnnWithAuxInputLayerConfig& aux_config_;
  AuxiliaryInput aux_;
};

class Uint8DnnWithAuxInputLayer : public Uint8DnnLayer {
 public:
  Uint8DnnWithAuxInputLayer(const DnnWithAuxInputLayerConfig& config, int max_batch_size,
                            const std::vector<Connection*>& connections, int flags,
                            int sequence_length, int layer_id);

  bool SetSequenceLength(int length, bool reset_state) override;
  float* GetAuxDataBuffer(int* size) override;
  virtual float* GetAuxInputBuffer(int* size) { return GetAuxDataBuffer(size); }

 protected:
  void AddFurtherTerms(int num_batches, const int* batch_in_use, int time_index,
                       MatrixView* out) override;

 private:
  const DnnWithAuxInputLayerConfig& aux_config_;
  AuxiliaryInput aux_;
  std::unique_ptr<uint8_t[]> aux_codes_;
};

KEFO_BUILD_NAMESPACE_END
}  // namespace kefo

#endif  // SPEECH_KEFO_ENGINES_NET_IMPL_DNN_LAYER_H_
