/*
 * Builds small networks from layer configs with seeded random weights, makes runners for them
 * through InferenceEngine, and compares outputs with a second runner, with an earlier run or with
 * a sum worked out by hand. A run goes ClearBatches, fill the input buffer of the slots wanted,
 * Run, read the output buffer. State carries over from run to run until ResetState. Networks that
 * must be refused are made by breaking a valid one in a single place; the test then expects a null
 * runner and a message in the captured system log. The last test feeds stored networks and damaged
 * copies of them to the fuzz entry point.
 */
#include "speech/kefo/engines/net/impl/neural_network_inference.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/android_log.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/kefo/engines/net/fuzz/runner_seed_corpus.h"
#include "speech/kefo/engines/net/testing/config_writer.h"
#include "speech/kefo/engines/net/testing/layer_fixtures.h"
#include "speech/kefo/inference_engine.h"
#include "speech/micro/data/input_stream.h"
#include "speech/micro/data/memory_io_stream.h"

namespace kefo {
namespace {

using ::testing::HasSubstr;
using testing::FillMatrix;
using testing::RandomFloats;

// Collects system log text while it is in scope. The hook is process-wide and the destructor sets
// it to null instead of putting back an earlier one, so two captures must not overlap.
class LogCapture {
 public:
  LogCapture() {
    // The hook holds `this`, so the object must stay where it was built. Texts are joined without
    // a separator, which is why the tests look for substrings.
    base_logging::SetAndroidLogHook(
        [this](int, const char* /*tag*/, const char* text) { system += text; });
  }
  ~LogCapture() { base_logging::SetAndroidLogHook(nullptr); }
  std::string system;
};

// Puts a raw config into a LayerConfig, which takes it over. Each pair in `connections` is {id,
// to}: `to` is the id of the layer fed, and `id` must be one of that layer's input_connection_ids.
// {1, 3} thus feeds input connection 1 of layer 3.
std::unique_ptr<LayerConfig> Wrap(speech_data::DataStruct* config, int type, int id, int mode,
                                  const std::vector<std::pair<int, int>>& connections) {
  auto layer = std::make_unique<LayerConfig>();
  // Frees whatever config the new LayerConfig came with, as the next line overwrites the only
  // pointer to it. Deleting null would do nothing.
  delete layer->config;
  layer->config = config;
  layer->config_type = type;
  layer->id = static_cast<int16_t>(id);
  layer->layer_mode = mode;
  layer->n_connections = static_cast<uint16_t>(connections.size());
  if (!connections.empty()) {
    layer->connections = new Connection[connections.size()];
    for (size_t i = 0; i < connections.size(); ++i) {
      layer->connections[i].id = static_cast<int16_t>(connections[i].first);
      layer->connections[i].to = static_cast<int16_t>(connections[i].second);
    }
  }
  return layer;
}

// Takes the address of the config's pointer so that it can be nulled after the delete; the config
// then reads as lacking the matrix instead of holding a dangling pointer.
void Drop(KefoMatrix** m) {
  delete *m;
  *m = nullptr;
}

// An LSTM with peepholes and no projection (n_outputs = n_cells), one input
// connection of id `input_id`.
LstmLayerConfig* MakeLstm(int n_inputs, int n_cells, int weight_type, int input_id,
                          uint32_t seed, bool layer_norm = false) {
  auto* c = new LstmLayerConfig();
  // The sizes go in before Populate, which leaves the matrices and arrays in place that the code
  // below overwrites or drops.
  c->n_inputs = n_inputs;
  c->n_cells = n_cells;
  c->n_outputs = n_cells;
  c->weight_type = weight_type;
  c->n_input_connections = 1;
  testing::Populate(*LstmLayerConfig::Layout(), c, static_cast<int>(seed));
  // These fields are set after Populate so that its generated values do not replace them. The
  // validation test shows that a layer version of 1 is refused.
  c->version = 2;
  c->cell_limit = 0;
  c->input_connection_ids[0] = static_cast<int16_t>(input_id);
  for (KefoMatrix* m : {c->input_to_input_weight_matrices, c->input_to_forget_weight_matrices,
                        c->input_to_cell_weight_matrices, c->input_to_output_weight_matrices}) {
    FillMatrix(m, weight_type, RandomFloats(n_cells * n_inputs, seed++), seed % 2);
  }
  // Square, because without a projection the cell outputs themselves are fed back: 4 cells take 16
  // weights per matrix.
  for (KefoMatrix* m : {c->recurrent_to_input_weights_matrix, c->recurrent_to_forget_weights_matrix,
                        c->recurrent_to_cell_weights_matrix, c->recurrent_to_output_weights_matrix}) {
    FillMatrix(m, weight_type, RandomFloats(n_cells * n_cells, seed++), 0);
  }
  // A peephole links a cell only to its own gates, so each matrix has one weight per cell. There
  // is none for the cell input, hence three matrices and not four.
  for (KefoMatrix* m : {c->input_gate_weights_matrix, c->forget_gate_weights_matrix,
                        c->output_gate_weights_matrix}) {
    FillMatrix(m, weight_type, RandomFloats(n_cells, seed++), 0);
  }
  Drop(&c->output_weights_matrix);
  // The presence of these matrices is what makes the LSTM a layer-normalised one. With layer_norm
  // set they keep the values from Populate.
  if (!layer_norm) {
    Drop(&c->input_gate_ln_scale_weights_matrix);
    Drop(&c->forget_gate_ln_scale_weights_matrix);
    Drop(&c->cell_ln_scale_weights_matrix);
    Drop(&c->output_gate_ln_scale_weights_matrix);
  }
  // Four biases per cell, so 16 floats for the 4 cells in Chain and 48 for 12 cells.
  const std::vector<float> b = RandomFloats(4 * n_cells, seed, 0.5f);
  std::copy(b.begin(), b.end(), c->input_biases);
  return c;
}

// Follows the order of MakeLstm: sizes, Populate, then the fields and weights that must have known
// values. It uses seed, seed + 1 and seed + 2, so seeds closer than 3 apart share random values
// between two layers.
RecurrentLayerConfig* MakeRecurrent(int n_inputs, int units, int weight_type, int input_id,
                                    uint32_t seed) {
  auto* c = new RecurrentLayerConfig();
  c->n_inputs = n_inputs;
  c->n_outputs = units;
  c->weight_type = weight_type;
  c->n_input_connections = 1;
  testing::Populate(*RecurrentLayerConfig::Layout(), c, static_cast<int>(seed));
  c->version = 2;
  // The runner takes only LINEAR or RECTIFIED_LINEAR for this layer type.
  c->activation = LINEAR;
  c->input_connection_ids[0] = static_cast<int16_t>(input_id);
  // One input connection means one weight matrix, at index 0. For 4 inputs and 2 units it takes 8
  // weights, and the recurrent matrix takes 2 x 2 = 4.
  FillMatrix(&c->weight_matrices[0], weight_type, RandomFloats(units * n_inputs, seed), 1);
  FillMatrix(c->recurrent_weight_matrix, weight_type, RandomFloats(units * units, seed + 1, 0.5f),
             0);
  const std::vector<float> b = RandomFloats(units, seed + 2, 0.5f);
  std::copy(b.begin(), b.end(), c->biases);
  return c;
}

// Releases the fixture's config because Wrap takes a raw pointer and becomes responsible for it.
DnnLayerConfig* MakeDnn(int n_inputs, int n_outputs, int weight_type,
                        const std::vector<int16_t>& ids, uint32_t seed) {
  return testing::MakeDnn(n_inputs, n_outputs, LINEAR, weight_type, ids, seed).release();
}

// Input 3 → fully connected (id 0) → LSTM 4 cells (id 1) → (full build:
// SVDF 4 → 4, id 3 →) recurrent 2 (id 2, output). Network input 3, output 2.
std::unique_ptr<NeuralNetworkConfig> Chain(int weight_type, bool layer_norm = false) {
  // The id of the layer fed by the LSTM: the recurrent layer directly, or the SVDF layer where the
  // build has one. It has to agree with the #if block below, or the connection would name a layer
  // 3 that was never added.
  const int after_lstm = kOlderBuild ? 2 : 3;
  std::vector<std::unique_ptr<LayerConfig>> layers;
  layers.push_back(Wrap(MakeDnn(3, 4, weight_type, {0}, 1), kDnn, 0, kInputLayer, {{0, 1}}));
  layers.push_back(Wrap(MakeLstm(4, 4, weight_type, 0, 10, layer_norm), kLstm, 1, 0,
                        {{0, after_lstm}}));
  layers.push_back(
      Wrap(MakeRecurrent(4, 2, weight_type, 0, 30), kRecurrent, 2, kOutputLayer, {}));
#if !defined(KEFO_ENGINE_V2)
  // Added last although it runs before the recurrent layer. That keeps layers[0], [1] and [2] the
  // fully connected, LSTM and recurrent layers in both builds, which the tests that edit the
  // network by index depend on.
  auto svdf = testing::MakeLayer(kSvdf, weight_type, 2);
  auto* v = static_cast<SvdfLayerConfig*>(svdf->config);
  v->n_inputs = 4;
  v->n_outputs = 4;
  testing::Populate(*SvdfLayerConfig::Layout(), v, 6);
  v->activation = LINEAR;
  svdf->id = 3;
  svdf->n_connections = 1;
  svdf->connections = new Connection[1];
  // Input connection 0 of the recurrent layer, the input_id given to MakeRecurrent above.
  svdf->connections[0].id = 0;
  svdf->connections[0].to = 2;
  layers.push_back(std::move(svdf));
#endif
  auto net = testing::MakeNetwork(layers.data(), static_cast<int>(layers.size()));
  // Must agree with the layers: the first takes 3 inputs and the recurrent layer gives 2 outputs.
  // A different n_outputs gets the network refused.
  net->n_inputs = 3;
  net->n_outputs = 2;
  return net;
}

// Writes steps x 3 floats, one [time][unit] block, so it fits only networks with 3 inputs. Asking
// for the input buffer is also what puts the slot in use, so call it after ClearBatches and only
// for slots that should run.
void Fill(NetworkInferenceRunner* runner, int slot, int steps, uint32_t seed) {
  const std::vector<float> x = RandomFloats(steps * 3, seed);
  std::copy(x.begin(), x.end(), runner->GetInputBuffer(slot));
}

// Copies the block out, so that the result survives the next Run. The factor 2 is the output width
// of Chain.
std::vector<float> Output(NetworkInferenceRunner* runner, int slot, int steps) {
  const float* out = runner->GetOutputBuffer(slot);
  return std::vector<float>(out, out + steps * 2);
}

// The one-slot runner works without copies while the three-slot runner interleaves its input and
// copies its output out. Equal values for the same input therefore check the layout conversion,
// and also that idle slots do not disturb a busy one.
TEST(NeuralNetworkInferenceTest, SlotsAreIndependentAndLaidOutPerSlot) {
  for (const int weight_type : {TYPE_FLOAT, TYPE_UINT8}) {
    auto net = Chain(weight_type);
    std::unique_ptr<NetworkInferenceRunner> one(InferenceEngine::createRunner(*net, 1, 1, 4));
    std::unique_ptr<NetworkInferenceRunner> three(InferenceEngine::createRunner(*net, 3, 1, 4));
    ASSERT_NE(one, nullptr);
    ASSERT_NE(three, nullptr);
    int n;
    const int* dims = three->GetInputDims(&n);
    // The order is time, slot, unit: 4 steps, 3 slots, 3 inputs. The output differs only in its
    // last entry, 2 units.
    EXPECT_EQ(std::vector<int>(dims, dims + n), (std::vector<int>{4, 3, 3}));
    dims = three->GetOutputDims(&n);
    EXPECT_EQ(std::vector<int>(dims, dims + n), (std::vector<int>{4, 3, 2}));
    EXPECT_TRUE(three->IsStateful());
    // Only slot 2 filled; slots 0 and 1 are not in use.
    one->ClearBatches();
    Fill(one.get(), 0, 4, 5);
    ASSERT_TRUE(one->Run());
    three->ClearBatches();
    Fill(three.get(), 2, 4, 5);
    ASSERT_TRUE(three->Run());
    EXPECT_EQ(Output(three.get(), 2, 4), Output(one.get(), 0, 4));
  }
}

// A sequence run in one Run gives the bits of the same frames run one at a
// time with the state carried over, also where a frame is all zero: the
// 8-bit layers form the products of a whole sequence at once. Fully
// connected 3 -> 12 (weights one row per output, as gemmlowp takes them),
// LSTM 12 cells, fully connected 12 -> 5 (likewise); two slots.
TEST(NeuralNetworkInferenceTest, WholeSequenceEqualsFrameByFrame) {
  for (const int weight_type : {TYPE_UINT8, TYPE_FLOAT}) {
    std::vector<std::unique_ptr<LayerConfig>> layers;
    DnnLayerConfig* first = MakeDnn(3, 12, weight_type, {0}, 1);
    // Replaces the weights MakeDnn chose, to fix the layout at 1. The counts are inputs times
    // outputs: 3 x 12 = 36 here and 12 x 5 = 60 for the last layer.
    FillMatrix(&first->weight_matrices[0], weight_type, RandomFloats(36, 2), 1);
    layers.push_back(Wrap(first, kDnn, 0, kInputLayer, {{0, 1}}));
    layers.push_back(Wrap(MakeLstm(12, 12, weight_type, 0, 10), kLstm, 1, 0, {{0, 2}}));
    DnnLayerConfig* last = MakeDnn(12, 5, weight_type, {0}, 3);
    FillMatrix(&last->weight_matrices[0], weight_type, RandomFloats(60, 4), 1);
    layers.push_back(Wrap(last, kDnn, 2, kOutputLayer, {}));
    auto net = testing::MakeNetwork(layers.data(), static_cast<int>(layers.size()));
    net->n_inputs = 3;
    net->n_outputs = 5;
    constexpr int kSteps = 6;
    std::unique_ptr<NetworkInferenceRunner> whole(
        InferenceEngine::createRunner(*net, 2, 1, kSteps));
    // Room for one step only, so this runner is called six times for each Run of the other.
    std::unique_ptr<NetworkInferenceRunner> frames(InferenceEngine::createRunner(*net, 2, 1, 1));
    ASSERT_NE(whole, nullptr);
    ASSERT_NE(frames, nullptr);
    // Step t starts at float 3 * t, so the zeroed step 2 covers floats 6 to 8 of the 18.
    std::vector<float> x[2] = {RandomFloats(kSteps * 3, 11), RandomFloats(kSteps * 3, 12)};
    // Step 2 is all zero in both slots.
    for (auto& v : x) std::fill(v.begin() + 6, v.begin() + 9, 0.0f);
    // Neither runner is reset between rounds. The second round starts from the state the first one
    // left, so it also shows that both ended in the same state.
    for (int round = 0; round < 2; ++round) {
      whole->ClearBatches();
      for (int slot = 0; slot < 2; ++slot) {
        std::copy(x[slot].begin(), x[slot].end(), whole->GetInputBuffer(slot));
      }
      ASSERT_TRUE(whole->Run());
      for (int t = 0; t < kSteps; ++t) {
        frames->ClearBatches();
        for (int slot = 0; slot < 2; ++slot) {
          std::copy(x[slot].begin() + 3 * t, x[slot].begin() + 3 * t + 3,
                    frames->GetInputBuffer(slot));
        }
        ASSERT_TRUE(frames->Run());
        for (int slot = 0; slot < 2; ++slot) {
          // The whole-sequence output holds 5 floats per step, so step 2 starts at float 10. The
          // other runner has just the current step, at offset 0.
          const float* got = whole->GetOutputBuffer(slot) + 5 * t;
          const float* want = frames->GetOutputBuffer(slot);
          EXPECT_EQ(std::vector<float>(got, got + 5), std::vector<float>(want, want + 5))
              << weight_type << " round " << round << " step " << t << " slot " << slot;
        }
      }
    }
  }
}

// Saves the state bytes between two runs and checks that copying them back reproduces the later
// run exactly. It fetches the state pointer once and relies on it staying valid through Run and
// ResetState.
TEST(NeuralNetworkInferenceTest, SavedStateRestoresTheOutputs) {
  for (const int weight_type : {TYPE_FLOAT, TYPE_UINT8}) {
    auto net = Chain(weight_type);
    std::unique_ptr<NetworkInferenceRunner> r(InferenceEngine::createRunner(*net, 2, 1, 2));
    ASSERT_NE(r, nullptr);
    int size;
    void* state = r->GetStateBuffer(&size);
    ASSERT_GT(size, 0);
    // Slot 1 uses seed + 1, so calls with seeds 1, 3 and 5 give the slots six different inputs.
    // The result is slot 0's outputs followed by slot 1's.
    auto run = [&](uint32_t seed) {
      r->ClearBatches();
      Fill(r.get(), 0, 2, seed);
      Fill(r.get(), 1, 2, seed + 1);
      EXPECT_TRUE(r->Run());
      std::vector<float> out = Output(r.get(), 0, 2);
      const std::vector<float> out1 = Output(r.get(), 1, 2);
      out.insert(out.end(), out1.begin(), out1.end());
      return out;
    };
    run(1);
    run(3);
    // Has to be a copy, because the next run changes the buffer that `state` points to.
    const std::vector<char> saved(static_cast<char*>(state), static_cast<char*>(state) + size);
    const std::vector<float> expected = run(5);
    r->ResetState();
    // Shows that the state matters for this input; without that, the final comparison would pass
    // even if the copy restored nothing.
    EXPECT_NE(run(5), expected);
    // Clears what the last run left, so that only the copied bytes can bring the earlier outputs
    // back.
    r->ResetState();
    std::memcpy(state, saved.data(), size);
    EXPECT_EQ(run(5), expected);
  }
}

// With three threads two pool workers and the calling thread share each stage, and the output
// layer has only 2 units to split among them. State carries through the 20 steps, so a difference
// in an early step can also show up in later ones.
TEST(NeuralNetworkInferenceTest, ThreadsGiveTheSameBits) {
  auto net = Chain(TYPE_FLOAT);
  std::unique_ptr<NetworkInferenceRunner> one(InferenceEngine::createRunner(*net, 2, 1, 1));
  std::unique_ptr<NetworkInferenceRunner> three(InferenceEngine::createRunner(*net, 2, 3, 1));
  ASSERT_NE(three, nullptr);
  for (int step = 0; step < 20; ++step) {
    for (auto* r : {one.get(), three.get()}) {
      r->ClearBatches();
      Fill(r, 0, 1, step);
      Fill(r, 1, 1, step + 100);
      ASSERT_TRUE(r->Run());
    }
    for (int slot = 0; slot < 2; ++slot) {
      EXPECT_EQ(Output(one.get(), slot, 1), Output(three.get(), slot, 1)) << step;
    }
  }
}

// ClearBatches with no buffer requested afterwards leaves no slot in use. Run then still succeeds,
// and the output of the previous run stays readable.
TEST(NeuralNetworkInferenceTest, RunWithoutSlotsDoesNothing) {
  auto net = Chain(TYPE_FLOAT);
  std::unique_ptr<NetworkInferenceRunner> r(InferenceEngine::createRunner(*net, 1, 1, 1));
  r->ClearBatches();
  Fill(r.get(), 0, 1, 1);
  ASSERT_TRUE(r->Run());
  const std::vector<float> before = Output(r.get(), 0, 1);
  r->ClearBatches();
  EXPECT_TRUE(r->Run());
  EXPECT_EQ(Output(r.get(), 0, 1), before);
}

TEST(NeuralNetworkInferenceTest, SequenceLengthGrowsTheBuffers) {
  auto net = Chain(TYPE_FLOAT);
  std::unique_ptr<NetworkInferenceRunner> r(InferenceEngine::createRunner(*net, 2, 1, 2));
  // The runner is made for 2 steps, so the first 5 needs larger buffers, the second 5 repeats the
  // current length and the 1 goes below it. The reset on each change makes every sequence start
  // from the same state.
  for (const int length : {5, 5, 1}) {
    ASSERT_TRUE(r->SetSequenceLength(length, true));
    int n;
    EXPECT_EQ(r->GetInputDims(&n)[0], length);
    EXPECT_EQ(r->GetOutputDims(&n)[0], length);
    r->ClearBatches();
    // Asks for the buffer again after the length change, as growing may have replaced it. The
    // comparison below relies on one seed giving the same first 3 values whatever the count.
    Fill(r.get(), 1, length, 9);
    ASSERT_TRUE(r->Run());
    // The first step of a sequence after a reset does not depend on its
    // length.
    static float first = 0;
    // The rounds of length 5 store the value that the round of length 1 is compared with, so a 5
    // must come first in the list. `first` is static to keep its value between iterations.
    if (length == 5) first = r->GetOutputBuffer(1)[0];
    EXPECT_EQ(r->GetOutputBuffer(1)[0], first);
  }
}

TEST(NeuralNetworkInferenceTest, OutputByLayerName) {
  auto net = Chain(TYPE_FLOAT);
  std::unique_ptr<NetworkInferenceRunner> r(InferenceEngine::createRunner(*net, 1, 1, 1));
  r->ClearBatches();
  Fill(r.get(), 0, 1, 2);
  ASSERT_TRUE(r->Run());
  int size = -1;
  const float* lstm = r->GetOutputBuffer("layer_1", 0, &size);
  if (kOlderBuild) {
    EXPECT_EQ(lstm, nullptr);
    return;
  }
  ASSERT_NE(lstm, nullptr);
  // One step of the LSTM's 4 cells.
  EXPECT_EQ(size, 4);
  EXPECT_EQ(r->GetOutputBuffer("missing", 0, &size), nullptr);
  // Compares pointers, not values: with a single slot there is no output copy, so both calls
  // return the output layer's own buffer.
  EXPECT_EQ(r->GetOutputBuffer("layer_2", 0, &size), r->GetOutputBuffer(0));
}

// With two slots the valid indices are 0 and 1, so 2 and -1 lie just outside. EXPECT_DEATH runs
// its statement in a child process, which leaves `r` usable for the next check.
TEST(NeuralNetworkInferenceDeathTest, SlotIndicesAreChecked) {
  auto net = Chain(TYPE_FLOAT);
  std::unique_ptr<NetworkInferenceRunner> r(InferenceEngine::createRunner(*net, 2, 1, 1));
  EXPECT_DEATH(r->GetInputBuffer(2), "max_batch_size_ > index");
  EXPECT_DEATH(r->GetOutputBuffer(-1), "0 <= index");
  EXPECT_DEATH(r->ResetState(2), "max_batch_size_ > index");
  if (!kOlderBuild) {
    int size;
    EXPECT_DEATH(r->GetOutputBuffer("layer_1", 0, &size),
                 "The GetOutputBuffer by layer name API is only available for single batch "
                 "inferences.");
  }
  // A slot count of 0 ends the process, unlike a thread count of 0, which only gives a null
  // runner.
  EXPECT_DEATH(InferenceEngine::createRunner(*net, 0, 1, 1), "max_batch_size >= 1");
  EXPECT_DEATH(InferenceEngine::createRunnerWithLogging(*net, 1, 1, nullptr), "log != nullptr");
}

// Counts what a run records.
class CountingLog : public InferenceLog, public InferenceStepLog, public LayerLog {
 public:
  // One object plays all three log roles and returns itself, so the records of all steps and
  // layers end up in the same counters.
  InferenceStepLog* AddStep() override {
    ++steps;
    return this;
  }
  LayerLog* AddLayerLog() override {
    ++layer_logs;
    return this;
  }
  void SetStep(int step) override { step_numbers.push_back(step); }
  void LogRange(int, const float*, int) override {}
  void AddOutput(float) override {}
  void SetLayerId(int) override {}
  // Receives the time step within the sequence, as the expected values in the test below show.
  void SetInputId(int id) override { input_ids.push_back(id); }
  int steps = 0, layer_logs = 0;
  std::vector<int> step_numbers, input_ids;
};

TEST(NeuralNetworkInferenceTest, LoggingRecordsOnlyWhenOn) {
  auto net = Chain(TYPE_FLOAT);
  // A layer running backwards in time still logs its steps 0, 1, ...
  net->layers[2]->layer_mode |= kBackwardsFlag;
  // Declared before the runner, which does not own it, so that it is destroyed after the runner.
  CountingLog log;
  std::unique_ptr<NetworkInferenceRunner> r(
      InferenceEngine::createRunnerWithLogging(*net, 1, 2, &log));
  ASSERT_NE(r, nullptr);
  auto run = [&] {
    r->ClearBatches();
    Fill(r.get(), 0, 2, 1);
    EXPECT_TRUE(r->Run());
  };
  run();
  EXPECT_EQ(log.steps, 0);
  r->EnableLogging();
  run();
  run();
  r->ClearBatches();
  EXPECT_TRUE(r->Run());  // No slot: no step.
  r->DisableLogging();
  run();
  // Five runs are made but only two are numbered. Runs with logging off and the run without a slot
  // do not advance the step number.
  EXPECT_EQ(log.step_numbers, (std::vector<int>{0, 1}));
  // Every layer, two steps each, per logged run.
  const int layers = net->layers_size;
  // Two logged runs of two time steps: 16 records for the 4 layers of the full build, 12 for the 3
  // of the older one.
  EXPECT_EQ(log.layer_logs, 2 * 2 * layers);
  std::vector<int> ids;
  // A layer computes its whole sequence before the next one starts, so the ids come as 0, 1 per
  // layer and not as all the zeros first.
  for (int i = 0; i < 2 * layers; ++i) ids.insert(ids.end(), {0, 1});
  EXPECT_EQ(log.input_ids, ids);
}

TEST(NeuralNetworkInferenceTest, AnotherVersionIsRefused) {
  // Version 1 is what a file loaded without its update keeps.
  for (const int version : {1, kCurrentConfigVersion - 1, kCurrentConfigVersion + 1}) {
    // Needed because a null log is fatal, which would hide the refusal being tested.
    CountingLog unused_log;
    auto net = Chain(TYPE_FLOAT);
    net->version = static_cast<int16_t>(version);
    // Made anew for each version, so a message from an earlier round cannot satisfy the check.
    LogCapture log;
    EXPECT_EQ(InferenceEngine::createRunner(*net, 1, 1, 1), nullptr);
    EXPECT_EQ(InferenceEngine::createRunnerWithLogging(*net, 1, 1, &unused_log),
              nullptr);
    EXPECT_THAT(log.system, HasSubstr("Invalid version. The model's version is: " +
                                      std::to_string(version) +
                                      ", whereas the binary expects version: " +
                                      std::to_string(kCurrentConfigVersion)));
  }
}

// Input 3 → A (3 → 4) → B and C (4 → 2 each, fan-out) → D (two inputs of
// 2, fan-in, output). All linear.
TEST(NeuralNetworkInferenceTest, FanOutAndFanIn) {
  // B feeds D through connection 0 and C through connection 1, matching the ids {0, 1} given to D.
  // Its weight_matrices[0] therefore applies to B's output and [1] to C's.
  std::unique_ptr<LayerConfig> layers[4] = {
      Wrap(MakeDnn(3, 4, TYPE_FLOAT, {0}, 1), kDnn, 0, kInputLayer, {{0, 1}, {0, 2}}),
      Wrap(MakeDnn(4, 2, TYPE_FLOAT, {0}, 2), kDnn, 1, 0, {{0, 3}}),
      Wrap(MakeDnn(4, 2, TYPE_FLOAT, {0}, 3), kDnn, 2, 0, {{1, 3}}),
      Wrap(MakeDnn(2, 2, TYPE_FLOAT, {0, 1}, 4), kDnn, 3, kOutputLayer, {})};
  auto net = testing::MakeNetwork(layers, 4);
  net->n_inputs = 3;
  net->n_outputs = 2;
  std::unique_ptr<NetworkInferenceRunner> r(InferenceEngine::createRunner(*net, 1, 1, 1));
  ASSERT_NE(r, nullptr);
  r->ClearBatches();
  Fill(r.get(), 0, 1, 4);
  ASSERT_TRUE(r->Run());
  // D = b + W0 B + W1 C, from the inner outputs.
  const auto& d = *static_cast<DnnLayerConfig*>(net->layers[3]->config);
  std::vector<const float*> in(2);
  std::vector<double> expected(2);
  if (kOlderBuild) return;  // No inner outputs by name there.
  int size;
  in[0] = r->GetOutputBuffer("layer_1", 0, &size);
  in[1] = r->GetOutputBuffer("layer_2", 0, &size);
  for (int i = 0; i < 2; ++i) {
    expected[i] = d.biases[i];
    for (int k = 0; k < 2; ++k) {
      const KefoMatrix& m = d.weight_matrices[k];
      for (int j = 0; j < 2; ++j) {
        // Layout 1 keeps one row per output, the other layout one row per input. The weight from
        // input 1 to output 0 is at index 1 in the first and index 2 in the second.
        const float w = m.layout == 1 ? m.float_values()[i * 2 + j] : m.float_values()[j * 2 + i];
        expected[i] += double(w) * in[k][j];
      }
    }
    // The sum is formed in double while the runner works in float, hence a tolerance instead of
    // equality.
    EXPECT_NEAR(r->GetOutputBuffer(0)[i], expected[i], 1e-5);
  }
}

TEST(NetworkValidationTest, BrokenNetworksAreRefused) {
  struct Row {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*breaks)(NeuralNetworkConfig* net);
    int threads;
    // Only a part of the log text, enough to show that the network was refused for the intended
    // reason.
    const char* message;
  };
  const Row rows[] = {
      {"connection to a missing layer", [](NeuralNetworkConfig* n) { n->layers[0]->connections[0].to = 9; },
       1, "which does not exist"},
      {"repeated id", [](NeuralNetworkConfig* n) { n->layers[1]->id = 0; }, 1,
       "the layer id is used twice"},
      {"negative id", [](NeuralNetworkConfig* n) { n->layers[2]->id = -1; }, 1, "0 or more"},
      {"two output layers", [](NeuralNetworkConfig* n) { n->layers[1]->layer_mode = kOutputLayer; },
       1, "exactly one output layer"},
      {"no input layer", [](NeuralNetworkConfig* n) { n->layers[0]->layer_mode = 0; }, 1,
       "at least one input layer"},
      {"cycle", [](NeuralNetworkConfig* n) { auto* c = new Connection[1];
                                             // Connects the recurrent layer back to the LSTM
                                             // through input connection 0, which does exist there,
                                             // so that the loop is the only thing wrong. The
                                             // recurrent layer had no connections, so no array is
                                             // lost.
                                             c[0].id = 0;
                                             c[0].to = 1;
                                             n->layers[2]->connections = c;
                                             n->layers[2]->n_connections = 1; },
       1, "cycle"},
      {"unreached output", [](NeuralNetworkConfig* n) { n->layers[1]->n_connections = 0; }, 1,
       "not reached"},
      {"width mismatch", [](NeuralNetworkConfig* n) { n->n_outputs = 3; }, 1,
       "network's n_outputs"},
      {"connection id not an input id",
       [](NeuralNetworkConfig* n) { n->layers[1]->connections[0].id = 4; }, 1,
       "is not an input connection id"},
      {"old layer version",
       [](NeuralNetworkConfig* n) { static_cast<LstmLayerConfig*>(n->layers[1]->config)->version = 1; },
       1, "version must be 2 or more"},
      {"weight type without factory",
       [](NeuralNetworkConfig* n) { static_cast<DnnLayerConfig*>(n->layers[0]->config)->weight_type = 2; },
       1, "no layer factory"},
      {"missing recurrent matrix",
       [](NeuralNetworkConfig* n) {
         Drop(&static_cast<RecurrentLayerConfig*>(n->layers[2]->config)->recurrent_weight_matrix);
       },
       1, "recurrent weight matrix is missing"},
      {"missing LSTM peephole",
       [](NeuralNetworkConfig* n) {
         Drop(&static_cast<LstmLayerConfig*>(n->layers[1]->config)->forget_gate_weights_matrix);
       },
       1, "peephole"},
      {"logistic recurrent layer",
       [](NeuralNetworkConfig* n) {
         static_cast<RecurrentLayerConfig*>(n->layers[2]->config)->activation = LOGISTIC;
       },
       1, "LINEAR or RECTIFIED_LINEAR"},
      {"no threads", [](NeuralNetworkConfig*) {}, 0, "num_threads 0"},
  };
  // Each row breaks a fresh network and has its own log capture, so that neither damage nor
  // messages carry over from the row before.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto net = Chain(TYPE_FLOAT);
    row.breaks(net.get());
    LogCapture log;
    EXPECT_EQ(InferenceEngine::createRunner(*net, 1, row.threads, 1), nullptr);
    EXPECT_THAT(log.system, HasSubstr(row.message));
  }
}

// A network of one layer, input and output at once.
std::unique_ptr<NeuralNetworkConfig> Single(int type) {
  std::unique_ptr<LayerConfig> layers[1] = {testing::MakeLayer(type, TYPE_FLOAT, 2)};
  // Both flags on one layer satisfy the rules of at least one input layer and exactly one output
  // layer.
  layers[0]->layer_mode = kInputLayer | kOutputLayer;
  auto net = testing::MakeNetwork(layers, 1);
  // Layer types keep their widths in different fields, so these are read from the typed config. A
  // sparse output layer takes its input width from base_config but its output width from
  // n_sparse_outputs. For a type not handled here both stay 0.
  int n_inputs = 0, n_outputs = 0;
  if (type == kConvolution) {
    const auto& c = *static_cast<ConvolutionLayerConfig*>(net->layers[0]->config);
    n_inputs = c.n_inputs;
    n_outputs = c.n_outputs;
  }
#if !defined(KEFO_ENGINE_V2)
  if (type == kSvdf) {
    const auto& c = *static_cast<SvdfLayerConfig*>(net->layers[0]->config);
    n_inputs = c.n_inputs;
    n_outputs = c.n_outputs;
  }
  if (type == kSparseOutputDnn) {
    const auto& c = *static_cast<SparseOutputDnnLayerConfig*>(net->layers[0]->config);
    n_inputs = c.base_config.n_inputs;
    n_outputs = c.n_sparse_outputs;
  }
#endif
  net->n_inputs = static_cast<int16_t>(n_inputs);
  net->n_outputs = static_cast<int16_t>(n_outputs);
  return net;
}

TEST(NetworkValidationTest, LayerShapesAndActivations) {
  struct Row {
    const char* what;
    int type;
    void (*breaks)(speech_data::DataStruct* config);
    const char* message;
  };
  // A null `breaks` leaves the network as built, and a null `message` means a runner is expected.
  // The valid rows show that the unbroken network is accepted, so the refusals come from the
  // change made.
  const Row rows[] = {
      {"valid convolution", kConvolution, nullptr, nullptr},
      {"convolution wider than its input", kConvolution,
       [](speech_data::DataStruct* c) { static_cast<ConvolutionLayerConfig*>(c)->n_convolutions = 5; },
       "the convolution needs"},
      {"pooling not dividing", kConvolution,
       [](speech_data::DataStruct* c) { static_cast<ConvolutionLayerConfig*>(c)->pooling_dimension = 3; },
       "the convolution needs"},
#if !defined(KEFO_ENGINE_V2)
      {"valid SVDF", kSvdf, nullptr, nullptr},
      {"SVDF activation 6", kSvdf,
       [](speech_data::DataStruct* c) { static_cast<SvdfLayerConfig*>(c)->activation = 6; },
       "an SVDF activation must be 0 to 5"},
      {"sparse output with LOG_SOFTMAX", kSparseOutputDnn,
       [](speech_data::DataStruct* c) {
         static_cast<SparseOutputDnnLayerConfig*>(c)->base_config.activation = LOG_SOFTMAX;
       },
       "LOG_SOFTMAX"},
#endif
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto net = Single(row.type);
    if (row.breaks != nullptr) row.breaks(net->layers[0]->config);
    LogCapture log;
    std::unique_ptr<NetworkInferenceRunner> r(InferenceEngine::createRunner(*net, 1, 1, 1));
    if (row.message == nullptr) {
      // Prints the captured log on failure, which tells why a network expected to be valid was
      // refused.
      EXPECT_NE(r, nullptr) << log.system;
    } else {
      EXPECT_EQ(r, nullptr);
      EXPECT_THAT(log.system, HasSubstr(row.message));
    }
  }
}

TEST(NetworkValidationTest, LayerNormalisedLstmNeedsOneThread) {
  if (kOlderBuild) GTEST_SKIP() << "The older build has no layer normalisation.";
  auto net = Chain(TYPE_FLOAT, /*layer_norm=*/true);
  LogCapture log;
  // The same config is refused with 2 threads and accepted with 1 below, so the thread count alone
  // decides.
  EXPECT_EQ(InferenceEngine::createRunner(*net, 1, 2, 1), nullptr);
  EXPECT_THAT(log.system, HasSubstr("layer 1: a layer-normalised LSTM cannot run with 2 threads"));
  std::unique_ptr<NetworkInferenceRunner> r(InferenceEngine::createRunner(*net, 1, 1, 1));
  EXPECT_NE(r, nullptr);
}

}  // namespace
}  // namespace kefo

// Declared by hand at global scope with C linkage to match the name a fuzzing engine calls. The
// namespaces are closed above and reopened below for this reason.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace kefo {
namespace {

// First checks that each seed network loads and gives a runner, so that the mutations start from
// something valid. The fuzz calls have no result checked: they fail the test by ending the
// process.
TEST(RunnerFuzzSeedTest, SeedsRunAndMutationsNeverBreakTheRunner) {
  const auto seeds = testing::RunnerSeedNetworks();
  ASSERT_EQ(seeds.size(), 2u);
  LogCapture quiet;
  for (const auto& [name, bytes] : seeds) {
    SCOPED_TRACE(name);
    speech_data::MemoryInputStream stream(reinterpret_cast<const uint8_t*>(bytes.data()),
                                          bytes.size());
    NeuralNetworkConfig config;
    std::unique_ptr<NetworkConfigLoader> loader(InferenceEngine::createLoader(&config));
    ASSERT_EQ(loader->LoadFromStream(&stream), 2);
    std::unique_ptr<NetworkInferenceRunner> runner(
        InferenceEngine::createRunner(config, 2, 1, 2));
    ASSERT_NE(runner, nullptr) << quiet.system;
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) {
      // Flips the lowest bit, the highest bit and all bits of one byte: 0x02 becomes 0x03, 0x82
      // and 0xFD. Each seed thus gives three mutated inputs per byte.
      for (int flip : {0x01, 0x80, 0xFF}) {
        // A new copy each time, so that only one byte differs from the seed.
        std::string mutated = bytes;
        mutated[i] = static_cast<char>(mutated[i] ^ flip);
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(mutated.data()), mutated.size());
      }
    }
  }
}

}  // namespace
}  // namespace kefo
