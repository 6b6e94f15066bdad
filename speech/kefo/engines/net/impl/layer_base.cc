/*
 * Holds what does not depend on the kind of layer: the output buffer and its resizing, the split
 * of work over shards, and the activation applied in place to a step's output. SetSequenceLength
 * may replace the buffer that GetOutputAtTime points into, so step pointers must be taken again
 * after it. ActivationPass gets its batch slots from ShardRange, so the shards of a step write
 * separate columns.
 */
#include "speech/kefo/engines/net/impl/layer_base.h"

#include <algorithm>
#include <cmath>

#include "base/logging.h"
#include "speech/kefo/engines/net/impl/matrix_view.h"

namespace kefo {
KEFO_BUILD_NAMESPACE_BEGIN

void ShardRange(int items, int shard_count, int shard, int* first, int* count) {
  // With 10 items over 4 shards, q and r are both 2: shards 0 and 1 get 3 items from 0 and 3,
  // shards 2 and 3 get 2 items from 6 and 8.
  const int q = items / shard_count;
  const int r = items % shard_count;
  if (shard < r) {
    *count = q + 1;
    *first = shard * (q + 1);
  } else {
    *count = q;
    *first = r + shard * q;
  }
}

Activation ActivationOf(int32_t activation) {
  if (activation == RECTIFIED_LINEAR) return Activation::kRectifiedLinear;
  if (activation == LOGISTIC) return Activation::kLogistic;
  if (activation == TANH) return Activation::kTanh;
  if (activation == SOFTMAX) return Activation::kSoftmax;
  // The full build's 2 (in the older one 2 is the softmax above).
  if (!kOlderBuild && activation == 2) return Activation::kLogSoftmax;
  return Activation::kNone;
}

bool ActivationNeedsStage1(Activation activation) {
  return activation != Activation::kNone && activation != Activation::kRectifiedLinear;
}

namespace {

std::unique_ptr<float[]> NewOutput(int steps, int max_batch_size, int n_outputs) {
  // Formed in 64 bits so that large sizes do not overflow an int. The floats are left unset, and
  // an empty output still gets one float.
  const int64_t n = static_cast<int64_t>(std::max(steps, 0)) * max_batch_size * n_outputs;
  return std::unique_ptr<float[]>(new float[n > 0 ? n : 1]);
}

}  // namespace

LayerBase::LayerBase(int n_inputs, int n_outputs, const int16_t* input_connection_ids,
                     int n_input_connections,
                     const std::vector<Connection*>& output_connections, int sequence_length,
                     int flags, int max_batch_size, int id)
    : n_inputs_(n_inputs),
      n_outputs_(n_outputs),
      input_connection_ids_(input_connection_ids,
                            input_connection_ids + std::max(n_input_connections, 0)),
      output_connections_(output_connections),
      sequence_capacity_(sequence_length),
      sequence_length_(sequence_length),
      flags_(flags),
      max_batch_size_(max_batch_size),
      id_(id),
      output_(NewOutput(sequence_length, max_batch_size, n_outputs)) {}

LayerBase::~LayerBase() {
  for (Connection* connection : output_connections_) delete connection;
}

bool LayerBase::SetSequenceLength(int length, bool reset_state) {
  // The capacity stays at the construction length. With capacity 10, going from 10 to 25 allocates
  // 25 steps and going from 25 to 5 returns to 10. The old outputs are not copied.
  if (length != sequence_length_ &&
      (length > sequence_capacity_ || sequence_length_ > sequence_capacity_)) {
    output_ = NewOutput(std::max(sequence_capacity_, length), max_batch_size_, n_outputs_);
  }
  sequence_length_ = length;
  if (reset_state) ResetState();
  return true;
}

void LayerBase::ActivationPass(Activation activation, int num_batches,
                               const int* batch_in_use, int shard, int shard_count,
                               int time_index, float* scratch) {
  int first, count;
  ShardRange(num_batches, shard_count, shard, &first, &count);
  if (count < 1) return;
  float* out = GetOutputAtTime(time_index);
  CHECK(out != nullptr);
  CHECK(scratch != nullptr);
  const int n = n_outputs_;
  // The column of the shard's first slot belongs to no other shard, so parallel shards do not
  // share scratch space.
  MatrixView scratch_column = MatrixView::Whole(scratch + static_cast<int64_t>(first) * n, n, 1);
  for (int b = first; b < first + count; ++b) {
    if (batch_in_use[b] == 0) continue;
    MatrixView column = MatrixView::Whole(out + static_cast<int64_t>(b) * n, n, 1);
    switch (activation) {
      case Activation::kLogistic:
        MatrixView::Sigmoid(column, &column);
        break;
      case Activation::kTanh:
        MatrixView::Tanh(column, &column);
        break;
      case Activation::kLogSoftmax:
      case Activation::kSoftmax: {
        // Taking the maximum off first keeps the exponentials at 1 or below. For {0, 1.0986} the
        // sum is 1.3333 and s is 0.2877, so the column becomes {-1.3863, -0.2877}, and softmax
        // turns that into {0.25, 0.75}.
        const float m = column.Max();
        MatrixView::SubtractScalar(column, m, &scratch_column);
        MatrixView::Exp(scratch_column, &scratch_column);
        const float s = std::log(scratch_column.Sum());
        MatrixView::SubtractScalar(column, m + s, &column);
        if (activation == Activation::kSoftmax) MatrixView::Exp(column, &column);
        break;
      }
      default:
        break;
    }
  }
}

KEFO_BUILD_NAMESPACE_END
}  // namespace kefo
