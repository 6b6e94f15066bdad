/*
 * Checks the embedding and sparse output layers against sums worked out element by element from
 * the same configs. MakeEmbedding and MakeSparse build seeded random configs, New constructs a
 * layer on one, RunSteps drives all its stages and shards, and Embedding reads single weights for
 * the expected value. Most cases repeat for float and 8-bit weights, and several for both storage
 * orders. Layers refer to the config they are built from, so each test keeps its config alive
 * while the layer runs.
 */
#include <cmath>
#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "speech/kefo/engines/net/impl/embedding_layer.h"
#include "speech/kefo/engines/net/impl/sparse_output_dnn_layer.h"
#include "speech/kefo/engines/net/testing/config_writer.h"
#include "speech/kefo/engines/net/testing/layer_fixtures.h"

namespace kefo {
namespace {

using testing::RandomFloats;

// E-wide embeddings of D columns, S indices per input vector.
std::unique_ptr<EmbeddingLayerConfig> MakeEmbedding(int dense, int width, int sparse, bool west,
                                                    int activation, int weight_type, int layout,
                                                    uint32_t seed) {
  auto c = std::make_unique<EmbeddingLayerConfig>();
  c->n_sparse_inputs = sparse;
  c->west_input = west;
  testing::SizeDnn(&c->base_config, dense, width, weight_type, 1);
  testing::Populate(*EmbeddingLayerConfig::Layout(), c.get(), seed);
  testing::FillDnn(&c->base_config, activation, {0}, seed);
  // For 8-bit weights only the layout field changes and the bytes stay as filled. The expected
  // values remain right because Embedding reads those bytes through the same field.
  c->base_config.weight_matrices[0].layout = layout;
  if (weight_type == TYPE_FLOAT) {
    // Float weights are written again with values from a different seed, in the storage order
    // asked for.
    testing::FillMatrix(&c->base_config.weight_matrices[0], TYPE_FLOAT,
                        RandomFloats(dense * width, seed + 1), layout);
  }
  return c;
}

// Column k, row i of the embedding matrix (float, or decoded 8-bit).
float Embedding(const DnnLayerConfig& c, int i, int k) {
  const KefoMatrix& m = c.weight_matrices[0];
  // For 9 inputs and 5 outputs, row 2 of column 7 is element 2 * 9 + 7 = 25 with layout 1, and
  // element 7 * 5 + 2 = 37 otherwise.
  const int64_t at = m.layout == 1 ? int64_t{i} * c.n_inputs + k : int64_t{k} * c.n_outputs + i;
  if (m.storage_type() == TYPE_FLOAT) return m.float_values()[at];
  float v;
  // Decodes one byte on its own, always with quantization type 1, using the range stored with the
  // matrix.
  DequantizeRow(m.uint8_values() + at, 1, &v, 1, m.range_min, m.range_max);
  return v;
}

template <typename Layer, typename Config>
std::unique_ptr<Layer> New(const Config& c, int slots, int steps = 1) {
  // The connection list is empty, so tests feed input 0 through SetInput. The config must outlive
  // the returned layer.
  return std::make_unique<Layer>(c, slots, std::vector<Connection*>{}, 0, steps, 2);
}

template <typename Layer>
void RunSteps(Layer* layer, int slots, const int* in_use, int shards, int t = 0) {
  // Every shard of a stage finishes before the next stage starts, because the activation stage
  // needs the complete linear output. Shards run one after another on the calling thread.
  for (int stage = 0; stage < layer->GetNumComputeStages(); ++stage) {
    for (int shard = 0; shard < shards; ++shard) {
      layer->Compute(stage, slots, in_use, shard, shards, t, nullptr);
    }
  }
}

TEST(EmbeddingLayerTest, SumsSelectedColumns) {
  struct Case {
    std::vector<float> indices;
    std::vector<int> columns;  // Expected decoded columns.
  };
  // The first case repeats an index, which must count twice. The others pin down the rounding: 2.5
  // goes up to 3, 2.49 down to 2, and -0.5 becomes 0 instead of failing.
  const Case cases[] = {
      {{4, 4, 7}, {4, 4, 7}},
      {{2.5f, 2.49f, -0.5f}, {3, 2, 0}},
      {{8.4f, 0.49f, 1.5f}, {8, 0, 2}},
  };
  const int dense = 9, width = 5;
  for (int weight_type : {TYPE_FLOAT, TYPE_UINT8}) {
    for (int layout : {0, 1}) {
      for (const Case& cs : cases) {
        auto c = MakeEmbedding(dense, width, 3, false, LINEAR, weight_type, layout, 3);
        std::unique_ptr<EmbeddingLayer> layer;
        if (weight_type == TYPE_FLOAT) {
          layer = New<FloatEmbeddingLayer>(*c, 1);
        } else {
          layer = New<Uint8EmbeddingLayer>(*c, 1);
        }
        layer->SetInput(cs.indices.data(), 0);
        const int in_use[1] = {1};
        // Two shards split the five rows in the float layer, while the 8-bit layer does everything
        // in shard 1, so both paths must still fill every row.
        RunSteps(layer.get(), 1, in_use, 2);
        for (int i = 0; i < width; ++i) {
          double want = c->base_config.biases[i];
          for (int k : cs.columns) want += Embedding(c->base_config, i, k);
          EXPECT_NEAR(layer->GetOutput()[i], want, 1e-5)
              << weight_type << " layout " << layout << " row " << i;
        }
      }
    }
  }
}

TEST(EmbeddingLayerTest, WestInputPlacesSegmentsAndRectifiesEveryRow) {
  const int dense = 6, width = 3, sparse = 2;
  const int in_use[2] = {1, 0};
  for (int activation : {LINEAR, RECTIFIED_LINEAR}) {
    for (int weight_type : {TYPE_FLOAT, TYPE_UINT8}) {
      auto c = MakeEmbedding(dense, width, sparse, true, activation, weight_type, 1, 4);
      std::unique_ptr<EmbeddingLayer> layer;
      if (weight_type == TYPE_FLOAT) {
        layer = New<FloatEmbeddingLayer>(*c, 2);
      } else {
        layer = New<Uint8EmbeddingLayer>(*c, 2);
      }
      ASSERT_EQ(layer->n_outputs(), 6);
      // The fill value shows two things: slot 0 must be overwritten rather than added to, and slot
      // 1, which is not in use, must not receive biases or columns.
      std::fill(layer->GetOutput(), layer->GetOutput() + 12, 50.0f);
      // Slot 0 selects columns 1 and 5. The pair 2, 2 belongs to the idle slot and must have no
      // effect.
      const float x[4] = {1, 5, 2, 2};
      layer->SetInput(x, 0);
      RunSteps(layer.get(), 2, in_use, 3);
      for (int j = 0; j < sparse; ++j) {
        for (int i = 0; i < width; ++i) {
          // Output 5, for example, is segment 1, row 2: bias 2 plus row 2 of column 5.
          double want = c->base_config.biases[i] + Embedding(c->base_config, i, j == 0 ? 1 : 5);
          if (activation == RECTIFIED_LINEAR) want = std::max(want, 0.0);
          EXPECT_NEAR(layer->GetOutput()[j * width + i], want, 1e-5);
        }
      }
      // The slot not in use keeps its contents (50 survives the rectifier).
      for (int i = 6; i < 12; ++i) EXPECT_EQ(layer->GetOutput()[i], 50.0f);
    }
  }
}

TEST(EmbeddingLayerDeathTest, IndicesOutsideTheMatrix) {
  auto c = MakeEmbedding(4, 2, 1, false, LINEAR, TYPE_FLOAT, 0, 5);
  auto layer = New<FloatEmbeddingLayer>(*c, 1);
  const int in_use[1] = {1};
  // After adding 0.5 and truncating, -1.7 becomes -1 and 3.5 becomes 4, one past the last of four
  // columns. NaN is turned into -1, hence the same message as for the negative value.
  const float negative[1] = {-1.7f}, dense[1] = {3.5f}, nan[1] = {NAN};
  layer->SetInput(negative, 0);
  // The death statement runs in a child process, so the layer here stays usable for the next
  // input.
  EXPECT_DEATH(RunSteps(layer.get(), 1, in_use, 1), "sparse_input_index >= 0");
  layer->SetInput(dense, 0);
  EXPECT_DEATH(RunSteps(layer.get(), 1, in_use, 1), "sparse_input_index < GetDenseInputCount()");
  layer->SetInput(nan, 0);
  EXPECT_DEATH(RunSteps(layer.get(), 1, in_use, 1), "sparse_input_index >= 0");
  // Changed last because the existing layer refers to this same config.
  c->base_config.version = 1;
  EXPECT_DEATH(New<FloatEmbeddingLayer>(*c, 1), "config_.base_config.version > 1");
}

// Follows the same steps as MakeEmbedding, but the sparse count now applies to outputs: dense is
// the number of units available, and sparse is how many are requested per slot.
std::unique_ptr<SparseOutputDnnLayerConfig> MakeSparse(int n_inputs, int dense, int sparse,
                                                       int activation, int weight_type,
                                                       int layout, uint32_t seed) {
  auto c = std::make_unique<SparseOutputDnnLayerConfig>();
  c->n_sparse_outputs = sparse;
  testing::SizeDnn(&c->base_config, n_inputs, dense, weight_type, 1);
  testing::Populate(*SparseOutputDnnLayerConfig::Layout(), c.get(), seed);
  testing::FillDnn(&c->base_config, activation, {0}, seed);
  c->base_config.weight_matrices[0].layout = layout;
  if (weight_type == TYPE_FLOAT) {
    testing::FillMatrix(&c->base_config.weight_matrices[0], TYPE_FLOAT,
                        RandomFloats(n_inputs * dense, seed + 1), layout);
  }
  return c;
}

TEST(SparseOutputDnnLayerTest, ComputesTheRequestedUnits) {
  const int n_inputs = 7, dense = 9, sparse = 3, slots = 3;
  const int in_use[slots] = {1, 0, 1};
  for (int activation : {LINEAR, LOGISTIC, TANH, SOFTMAX}) {
    for (int weight_type : {TYPE_FLOAT, TYPE_UINT8}) {
      for (int layout : {0, 1}) {
        auto c = MakeSparse(n_inputs, dense, sparse, activation, weight_type, layout, 6);
        std::unique_ptr<SparseOutputDnnLayer> layer;
        if (weight_type == TYPE_FLOAT) {
          layer = New<FloatSparseOutputDnnLayer>(*c, slots);
        } else {
          layer = New<Uint8SparseOutputDnnLayer>(*c, slots);
        }
        // Softmax is expected to take a single stage, like linear; the expected value below
        // accordingly stays the plain linear sum for it.
        EXPECT_EQ(layer->GetNumComputeStages(), activation == LOGISTIC || activation == TANH ? 2 : 1);
        int size = 0;
        int32_t* indices = layer->GetSparseOutputIndexBuffer(&size);
        ASSERT_EQ(size, sparse * slots);
        // Slot 0 asks for unit 5 twice, slot 1 is idle, and slot 2 includes unit 8, the last of
        // the nine.
        const int32_t chosen[slots][sparse] = {{5, 5, 0}, {1, 2, 3}, {8, 3, 5}};
        for (int b = 0; b < slots; ++b) {
          for (int j = 0; j < sparse; ++j) indices[b * sparse + j] = chosen[b][j];
        }
        std::fill(layer->GetOutput(), layer->GetOutput() + sparse * slots, 50.0f);
        const std::vector<float> x = RandomFloats(n_inputs * slots, 7);
        layer->SetInput(x.data(), 0);
        RunSteps(layer.get(), slots, in_use, 2);
        for (int b = 0; b < slots; ++b) {
          for (int j = 0; j < sparse; ++j) {
            const float got = layer->GetOutput()[b * sparse + j];
            if (!in_use[b]) {
              EXPECT_EQ(got, 50.0f);
              continue;
            }
            const int k = chosen[b][j];
            double lin = c->base_config.biases[k];
            for (int i = 0; i < n_inputs; ++i) {
              // The roles are swapped compared with the embedding tests: the row is the requested
              // unit k, and the column is the input i.
              lin += double(Embedding(c->base_config, k, i)) * x[b * n_inputs + i];
            }
            if (activation == LOGISTIC) lin = 1 / (1 + std::exp(-lin));
            if (activation == TANH) lin = std::tanh(lin);
            // The 8-bit tolerance grows with the number of summed inputs; for 7 it is 7 * (2 /
            // 255) / 2, about 0.027.
            const double bound = weight_type == TYPE_FLOAT ? 1e-5 : n_inputs * (2.0 / 255) / 2;
            EXPECT_NEAR(got, lin, bound) << activation << " " << weight_type << " slot " << b;
          }
          if (in_use[b] && b == 0) {
            // Compared exactly, since the same unit computed twice from the same input must give
            // identical results.
            EXPECT_EQ(layer->GetOutput()[0], layer->GetOutput()[1]);  // {5, 5}.
          }
        }
      }
    }
  }
}

TEST(SparseOutputDnnLayerDeathTest, IndicesAndActivation) {
  auto c = MakeSparse(3, 4, 1, LINEAR, TYPE_FLOAT, 0, 8);
  auto layer = New<FloatSparseOutputDnnLayer>(*c, 1);
  int size;
  int32_t* indices = layer->GetSparseOutputIndexBuffer(&size);
  const float x[3] = {};
  layer->SetInput(x, 0);
  const int in_use[1] = {1};
  // With four units the valid indices are 0 to 3, so 4 is the first one past the end.
  indices[0] = 4;
  EXPECT_DEATH(RunSteps(layer.get(), 1, in_use, 1), "sparse_output_index < GetDenseOutputCount()");
  indices[0] = -1;
  EXPECT_DEATH(RunSteps(layer.get(), 1, in_use, 1), "sparse_output_index >= 0");
  // The layer was built for one slot, which makes slot 1 out of range.
  EXPECT_DEATH(layer->GetSparseOutputIndices(0, 1), "batch_index < max_batch_size_");
  c->base_config.activation = 2;  // LOG_SOFTMAX.
  EXPECT_DEATH(New<FloatSparseOutputDnnLayer>(*c, 1),
               "SparseOutputDnnLayer cannot have softmax activation.");
}

// After the sequence grows past its creation length, every index the layer
// reports can be written and is read (ASan).
TEST(SparseOutputDnnLayerTest, IndexBufferFollowsTheSequenceLength) {
  const int steps = 6, slots = 2, sparse = 2;
  for (int weight_type : {TYPE_FLOAT, TYPE_UINT8}) {
    auto c = MakeSparse(4, 5, sparse, LINEAR, weight_type, 0, 9);
    std::unique_ptr<SparseOutputDnnLayer> layer;
    if (weight_type == TYPE_FLOAT) {
      layer = New<FloatSparseOutputDnnLayer>(*c, slots, 1);
    } else {
      layer = New<Uint8SparseOutputDnnLayer>(*c, slots, 1);
    }
    // The layer was created for one step. The buffer is fetched only after growing to six, so its
    // size and address match the new length.
    ASSERT_TRUE(layer->SetSequenceLength(steps, false));
    int size;
    float* aux = layer->GetAuxDataBuffer(&size);
    // The auxiliary buffer is exposed as floats but holds 32-bit integer indices, which are
    // written in place.
    int32_t* indices = reinterpret_cast<int32_t*>(aux);
    ASSERT_EQ(size, sparse * slots * steps);
    // The modulus keeps every index within the five units while touching all 2 * 2 * 6 = 24
    // entries.
    for (int i = 0; i < size; ++i) indices[i] = i % 5;
    const std::vector<float> x = RandomFloats(4 * slots * steps, 10);
    layer->SetInput(x.data(), 0);
    const int in_use[slots] = {1, 1};
    for (int t = 0; t < steps; ++t) RunSteps(layer.get(), slots, in_use, 1, t);
    // Indices are ordered by step, then slot: step 5, slot 1 starts at (5 * 2 + 1) * 2 = 22, which
    // is 24 - 2.
    EXPECT_EQ(layer->GetSparseOutputIndices(steps - 1, 1), indices + size - sparse);
  }
}

}  // namespace
}  // namespace kefo
