/*
 * Checks the neural net score caches, the caches of precomputed costs and the stream that
 * precomputes frames against direct evaluations of small random nets. The fixture writes a net to
 * disk, builds it as a resource and creates caches through the same factories the resource
 * builders use; Decode then drives a cache in the decoder's calling order and collects its costs.
 * Net parameters and features come from fixed seeds, so a cache, a stream and a reference pass see
 * the same numbers and most costs can be compared for exact equality. Nets belong to the fixture's
 * manager, and caches and streams must not outlive it.
 */
#include "speech/vesko3/dnn/nn_score_cache.h"

#include <algorithm>
#include <any>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "google/protobuf/text_format.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/decoder/frame_buffer.h"
#include "speech/vesko3/dnn/nn_batch_score_cache.h"
#include "speech/vesko3/dnn/nn_batch_score_cache_resource.pb.h"
#include "speech/vesko3/dnn/nn_precompute_stream.h"
#include "speech/vesko3/frontend/base/stream_test_util.h"
#include "speech/vesko3/dnn/nn_score_cache_resource.h"
#include "speech/vesko3/dnn/nn_score_cache_resource_params.pb.h"
#include "speech/vesko3/dnn/testing/dnn_model_writer.h"
#include "speech/vesko3/resource/resource.pb.h"

namespace vesko {
namespace {

using dnn_testing::DnnModel;
using dnn_testing::LayerParameters;
using ::testing::HasSubstr;
using FloatCache = NeuralNetScoreCache<FloatScoreCacheParamType>;
using IntegerCache = NeuralNetScoreCache<IntegerScoreCacheParamType>;

// Has to equal the output_dimension of layer 'in' in Model, or frames from Features would have the
// wrong size.
constexpr int kInput = 3;

// in (3) → h (3 → 5, SIGMOID) → out (5 → outputs, LINEAR) with random
// parameters, as FLOAT or UNSIGNED_INT.
DnnModel Model(NeuralNetConfig::StorageType type, int outputs,
               const std::string& output_non_linearity = "LINEAR") {
  DnnModel model;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(
      "layer { layer_name: 'in' output_dimension: 3 }"
      "layer { layer_name: 'h' input_dimension: 3 output_dimension: 5 "
      "        non_linearity: SIGMOID source { layer_name: 'in' } }"
      "layer { layer_name: 'out' input_dimension: 5 output_dimension: " +
          std::to_string(outputs) + " non_linearity: " + output_non_linearity +
          " source { layer_name: 'h' } }",
      &model.config));
  model.config.set_storage_type(type);
  if (type != NeuralNetConfig::FLOAT) {
    // The last scale, 0.001, is the net's OutputScale. As a float its inverse is slightly below
    // 1000, which truncates to an integer score scale of 999.
    for (float s : {1.0f, 1.0f, 0.001f}) model.config.add_int_scale(s);
    for (float c : {1.0f, 100.0f, 1.0f}) model.config.add_char_scale(c);
  }
  // The seed is fixed and the same draws are made for each storage type, so models with the same
  // number of outputs share their weights, whether FLOAT or integer.
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> real(-1, 1);
  std::uniform_int_distribution<int> small(-100, 100);
  model.layers.resize(3);
  for (int i = 0; i < 15; ++i) model.layers[1].float_weights.push_back(2 * real(rng));
  for (int u = 0; u < 5; ++u) model.layers[1].float_bias.push_back(real(rng));
  for (int i = 0; i < 5 * outputs; ++i) {
    model.layers[2].float_weights.push_back(4 * real(rng));
    model.layers[2].int8_weights.push_back(small(rng));
  }
  for (int u = 0; u < outputs; ++u) {
    model.layers[2].float_bias.push_back(real(rng));
    // Biases reach ±5000 next to weighted sums of up to 5 × 100 × 100 = 50000. That is large
    // enough for many costs to survive the shift by 10 bits, which turns 55000 into 53.
    model.layers[2].int32_bias.push_back(50 * small(rng));
  }
  return model;
}

// The seed is the same on each call, so a shorter request returns the first frames of a longer
// one.
std::vector<std::vector<float>> Features(int n) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> real(-2, 2);
  std::vector<std::vector<float>> frames(n);
  for (auto& f : frames) {
    for (int i = 0; i < kInput; ++i) f.push_back(real(rng));
  }
  return frames;
}

std::shared_ptr<Frame> MakeFrame(const std::vector<float>& values) {
  auto frame = std::make_shared<Frame>();
  *frame->MutableFrame() = values;
  return frame;
}

// Gives each test its own manager, so resource names can repeat between tests. The manager is a
// fixture member and outlives the caches a test body holds, which point to its nets without owning
// them.
class NNScoreCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name is part of the directory, which keeps tests that run at the same time from
    // overwriting each other's model files.
    dir_ = ::testing::TempDir() + "/nn_score_cache_test_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(dir_);
  }
  // Builds the "NeuralNet" resource name of model.
  const NeuralNet* AddNet(const std::string& name, const DnnModel& model,
                          const std::string& core) {
    // The path in the definition below is relative and is resolved against the {dir_} passed to
    // BuildResource. The returned pointer belongs to manager_.
    EXPECT_TRUE(dnn_testing::WriteDnnModelFile(model, dir_ + "/" + name + ".dnn"));
    ResourceDef def;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(
        "name: '" + name + "' classname: 'NeuralNet' params { "
        "[vesko.NeuralNetResourceParams.id] { filepath: '" + name + ".dnn' "
        "mmap_data: true matrix_core: '" + core + "' } }",
        &def));
    EXPECT_TRUE(ResourceManager::BuildResource(def, {dir_}, &manager_).ok());
    const NeuralNet* net = nullptr;
    EXPECT_TRUE(manager_.GetResource(name, &net).ok());
    return net;
  }
  static Params CacheParams(const std::string& text) {
    Params params;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(
        "[vesko.NNScoreCacheResourceParams.id] { " + text + " }", &params));
    return params;
  }
  // For parameters that should be accepted: a refusal fails the test and leaves the returned
  // pointer null. The factory hands over a raw pointer, and the unique_ptr takes ownership of it.
  template <typename P>
  std::unique_ptr<NeuralNetScoreCache<P>> MakeCache(const std::string& text) {
    NeuralNetScoreCache<P>* cache = nullptr;
    Res status = CreateNNScoreCache<P>(CacheParams(text), manager_, &cache);
    EXPECT_TRUE(status.ok()) << status;
    return std::unique_ptr<NeuralNetScoreCache<P>>(cache);
  }

  std::string dir_;
  ResourceManager manager_;
};

// Drives cache as the decoder does over frames arriving one by one: after
// each arrival every ready frame is set current and its states read in a
// scrambled order (each twice); the final call covers the rest. Returns
// cost[frame][state].
std::vector<std::vector<double>> Decode(
    speech::ScoreCacheInterface* cache,
    const std::vector<std::shared_ptr<const Frame>>& input) {
  // The buffer is local while the cache keeps a pointer to it. After Decode returns, a test may
  // look at what the cache itself holds but must not ask it for further frames.
  FrameBuffer buffer(100);
  cache->SetFeatureSource(&buffer);
  // Clears the position of an earlier utterance, without which frame 0 would break the frame
  // order.
  cache->Reset();
  // A batch cache knows its states once it holds a frame.
  int states = 0;
  std::vector<int> order;
  std::mt19937 rng(3);
  std::vector<std::vector<double>> costs;
  auto score = [cache](int frame, int s) -> double {
    // Float and int32 costs both convert to double without loss, so one result type serves both
    // and exact comparison stays valid.
    return cache->UsesIntegerScores() ? cache->GetIntegerScore(frame, s)
                                      : cache->GetScore(frame, s);
  };
  auto read = [&](int ready) {
    // The size of costs doubles as the number of the next frame to read. A ready count that hasn't
    // grown therefore reads nothing, and no frame is visited twice.
    while (static_cast<int>(costs.size()) < ready) {
      if (order.empty()) {
        states = cache->NumStates();
        for (int s = 0; s < states; ++s) order.push_back(s);
      }
      const int frame = costs.size();
      cache->SetCurrentFrame(frame);
      // The cache evaluates an output on first request, so the requests come in a changing order
      // to show that a cost does not depend on it.
      std::shuffle(order.begin(), order.end(), rng);
      costs.emplace_back(states);
      for (int s : order) {
        costs[frame][s] = score(frame, s);
        // The second read is answered from the values kept by the first and must give the same
        // cost.
        EXPECT_EQ(score(frame, s), costs[frame][s]);
      }
    }
  };
  for (const auto& frame : input) {
    buffer.AddFrame(frame);
    // With a micro-batch of 4 the first three arrivals make nothing ready, and the fourth makes
    // frame 0 ready.
    read(cache->NumFramesReady(false, buffer.NumFrames()));
  }
  // The final count releases the frames that were waiting for a full batch: of 10 frames at a
  // micro-batch of 4, the last three.
  read(cache->NumFramesReady(true, buffer.NumFrames()));
  return costs;
}

// Wraps plain feature vectors in frames and runs the overload above.
std::vector<std::vector<double>> Decode(speech::ScoreCacheInterface* cache,
                                        const std::vector<std::vector<float>>& input) {
  std::vector<std::shared_ptr<const Frame>> frames;
  for (const auto& values : input) frames.push_back(MakeFrame(values));
  return Decode(cache, frames);
}

// The cache works in micro-batches and output by output; the reference evaluates the ten frames in
// one pass. The comparison is exact, so the split into batches must not change a single bit.
TEST_F(NNScoreCacheTest, CostsEqualOneFullForwardPass) {
  const auto input = Features(10);
  NeuralNet::Frames frames;
  for (const auto& v : input) frames.push_back(MakeFrame(v));
  {
    SCOPED_TRACE("float");
    const NeuralNet* net =
        AddNet("float", Model(NeuralNetConfig::FLOAT, 10), "SlowFloatMatrixCore");
    auto cache = MakeCache<FloatScoreCacheParamType>(
        "neural_net_ref: 'float' lm_weight: 2");
    // Ten outputs less the two that are no states.
    EXPECT_EQ(cache->NumStates(), 8);
    const auto costs = Decode(cache.get(), input);
    ASSERT_EQ(costs.size(), 10u);
    auto all = net->ComputeActivations(frames);
    for (int s = 0; s < 8; ++s) {
      std::vector<float> out;
      net->GetOutput(all, s + 2, &out);
      // An lm_weight of 2 gives the scale 0.5, and multiplying by 0.5 equals dividing by 2 exactly
      // in floating point.
      for (int f = 0; f < 10; ++f) EXPECT_EQ(costs[f][s], -out[f] / 2) << f << " " << s;
    }
    // Decode reads each state of each frame, so the best score kept per frame must be the minimum
    // over the whole row.
    for (int f = 0; f < 10; ++f) {
      EXPECT_EQ(cache->GetBestScoreBuffer().Best(f),
                *std::min_element(costs[f].begin(), costs[f].end()));
    }
  }
  {
    SCOPED_TRACE("integer");
    const NeuralNet* net = AddNet("int", Model(NeuralNetConfig::UNSIGNED_INT, 10),
                                  "SlowUnsignedIntMatrixCore");
    auto cache = MakeCache<IntegerScoreCacheParamType>(
        "neural_net_ref: 'int' lm_weight: 0.5");
    EXPECT_EQ(cache->IntegerScoreScale(), 999);  // trunc(1 / 0.001f)
    const auto costs = Decode(cache.get(), input);
    ASSERT_EQ(costs.size(), 10u);
    auto all = net->ComputeActivations(frames);
    int nonzero = 0;
    for (int s = 0; s < 8; ++s) {
      std::vector<int32_t> out;
      net->GetIntOutput(all, s + 2, &out);
      for (int f = 0; f < 10; ++f) {
        // An lm_weight of 0.5 gives the scale 2048. The shift rounds down, not toward zero: an
        // output of 100 gives −1 and the cost −2048, while −100 gives 0.
        EXPECT_EQ(costs[f][s], ((-out[f]) >> 10) * 2048) << f << " " << s;
        nonzero += costs[f][s] != 0;
      }
    }
    // Guards against a hollow pass: if the shift turned the costs to 0, the comparison above would
    // hold for nearly any cache. More than half of the 80 costs must differ from 0.
    EXPECT_GT(nonzero, 40);
  }
}

TEST_F(NNScoreCacheTest, BatchesFollowTheFrames) {
  AddNet("nn", Model(NeuralNetConfig::FLOAT, 10), "SlowFloatMatrixCore");
  auto cache = MakeCache<FloatScoreCacheParamType>("neural_net_ref: 'nn'");
  const auto input = Features(10);
  FrameBuffer buffer(100);
  cache->SetFeatureSource(&buffer);
  for (int f = 0; f < 3; ++f) buffer.AddFrame(MakeFrame(input[f]));
  // Three frames can't fill a batch of 4, so none is ready yet.
  EXPECT_EQ(cache->NumFramesReady(false, 3), 0);
  for (int f = 3; f < 6; ++f) buffer.AddFrame(MakeFrame(input[f]));
  // A frame is ready once a full batch can start at it: with 6 frames that holds for 0, 1 and 2,
  // so the count is 6 − 4 + 1 = 3.
  EXPECT_EQ(cache->NumFramesReady(false, 6), 3);
  // 0 asks the source.
  EXPECT_EQ(cache->NumFramesReady(false, 0), 3);
  // Fills the batch 0–3; the calls for frames 1 to 3 stay inside it.
  cache->SetCurrentFrame(0);
  EXPECT_EQ(cache->frame_offset(), 0);
  EXPECT_EQ(cache->micro_batch_size(), 4);
  cache->SetCurrentFrame(1);
  cache->SetCurrentFrame(2);
  cache->SetCurrentFrame(2);  // repeating the current frame is allowed
  // Output 7 (state 5) first at frame 2: two values, then output 9 as well.
  const float s5 = cache->GetScore(2, 5);
  const float s7 = cache->GetScore(2, 7);
  cache->SetCurrentFrame(3);
  // Frame 3 must get its own entries of the columns first evaluated at frame 2, not frame 2's
  // values again.
  EXPECT_NE(cache->GetScore(3, 5), s5);
  EXPECT_NE(cache->GetScore(3, 7), s7);
  // Fewer frames than a batch left: the batch shrinks to them, the usual
  // last batch of an utterance, which prints nothing at the default level.
  ::testing::internal::CaptureStderr();
  cache->SetCurrentFrame(4);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(cache->frame_offset(), 4);
  // Frames 4 and 5 are all that is left of the 6, so the batch holds two.
  EXPECT_EQ(cache->micro_batch_size(), 2);
  cache->SetCurrentFrame(5);
  // The batch stays shrunk until Reset.
  for (int f = 6; f < 10; ++f) buffer.AddFrame(MakeFrame(input[f]));
  // The source now holds 10 frames, but the batch size is still 2, so this fills 6–7 and not 6–9.
  cache->SetCurrentFrame(6);
  EXPECT_EQ(cache->frame_offset(), 6);
  EXPECT_EQ(cache->micro_batch_size(), 2);

  // The final count with 10 frames, current frame 7 and batch 4–7 rebuilds
  // one batch 7–9.
  cache->Reset();
  EXPECT_EQ(cache->micro_batch_size(), 4);
  // Two full batches, 0–3 and 4–7, leave the cache in the middle of a batch when the final count
  // arrives.
  for (int f = 0; f < 8; ++f) cache->SetCurrentFrame(f);
  EXPECT_EQ(cache->frame_offset(), 4);
  const float before = cache->GetScore(7, 3);
  EXPECT_EQ(cache->NumFramesReady(true, 10), 10);
  EXPECT_EQ(cache->frame_offset(), 7);
  EXPECT_EQ(cache->micro_batch_size(), 3);
  // The current frame is part of the rebuilt batch, so its costs can still be read, and they must
  // match those given before the rebuild.
  EXPECT_EQ(cache->GetScore(7, 3), before);
  cache->SetCurrentFrame(8);
  cache->SetCurrentFrame(9);
  // Frames 8 and 9 were already in the batch 7–9, so no further fill took place.
  EXPECT_EQ(cache->frame_offset(), 7);
}

TEST_F(NNScoreCacheTest, IntegerCostsAndScales) {
  // ((−1536) >> 10) × 1024 = −2048; the 64-bit product is clamped.
  EXPECT_EQ(IntegerCost(1536, 1024), -2048);
  // 3000 >> 10 is 2, since 2.93 is rounded down.
  EXPECT_EQ(IntegerCost(-3000, 2048), 2 * 2048);
  // Negating the smallest int32 gives 2^31, which needs 64 bits. Shifted it is 2^21, and times
  // 2^20 it is 2^41, clamped to the largest int32. The next check is its mirror image: the shift
  // rounds down to −2^21, and the product −2^41 is clamped to the smallest.
  EXPECT_EQ(IntegerCost(std::numeric_limits<int32_t>::min(), 1 << 20),
            std::numeric_limits<int32_t>::max());
  EXPECT_EQ(IntegerCost(std::numeric_limits<int32_t>::max(), 1 << 20),
            std::numeric_limits<int32_t>::min());
}

TEST_F(NNScoreCacheTest, CreationRefusals) {
  AddNet("float", Model(NeuralNetConfig::FLOAT, 10), "SlowFloatMatrixCore");
  AddNet("two", Model(NeuralNetConfig::FLOAT, 2), "SlowFloatMatrixCore");
  // The resource is called 'sigmoid', but its output layer is TANH, which is the name the refusal
  // must show.
  AddNet("sigmoid", Model(NeuralNetConfig::SIGNED_INT, 10, "TANH"),
         "SlowSignedIntMatrixCore");
  AddNet("int", Model(NeuralNetConfig::SIGNED_INT, 10), "SlowSignedIntMatrixCore");
  struct Case {
    std::string params;
    bool integer;
    int32_t code;
    std::string message;
  };
  // Some rows depend on the order of the checks: the NaN weight is refused before the FLOAT net is
  // looked at. 1e-40 is positive but has no finite float inverse, and 1e-7 gives 1.024e10, beyond
  // int32. The absent net keeps the manager's own error code.
  const Case cases[] = {
      {"neural_net_ref: 'float' micro_batch_size: 0", false, INITIALIZATION_ERROR,
       "micro_batch_size must be at least 1, got 0"},
      {"neural_net_ref: 'float' lm_weight: 0", false, INITIALIZATION_ERROR,
       "lm_weight must be positive"},
      {"neural_net_ref: 'float' lm_weight: nan", true, INITIALIZATION_ERROR,
       "lm_weight must be positive"},
      {"neural_net_ref: 'float' lm_weight: 1e-40", false, INITIALIZATION_ERROR,
       "not finite"},
      {"neural_net_ref: 'int' lm_weight: 1e-7", true, INITIALIZATION_ERROR,
       "beyond the int32 range"},
      {"neural_net_ref: 'two'", false, INITIALIZATION_ERROR, "has 2 outputs"},
      {"neural_net_ref: 'float'", true, INITIALIZATION_ERROR,
       "a FLOAT net has no integer outputs"},
      {"neural_net_ref: 'sigmoid'", true, INITIALIZATION_ERROR,
       "need a LINEAR output layer, not TANH"},
      {"neural_net_ref: 'absent'", false, RESOURCE_NOT_DEFINED, "absent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    Res status;
    if (c.integer) {
      // Starts as null so that the check after the call shows the factory did not write *out on a
      // refusal.
      IntegerCache* cache = nullptr;
      status = CreateNNScoreCache<IntegerScoreCacheParamType>(CacheParams(c.params),
                                                              manager_, &cache);
      EXPECT_EQ(cache, nullptr);
    } else {
      FloatCache* cache = nullptr;
      status = CreateNNScoreCache<FloatScoreCacheParamType>(CacheParams(c.params),
                                                            manager_, &cache);
      EXPECT_EQ(cache, nullptr);
    }
    EXPECT_EQ(status.code(), c.code);
    EXPECT_THAT(std::string(status.Message()), HasSubstr(c.message));
  }
  FloatCache* cache = nullptr;
  // Parameters without the extension are refused first, before a field is read.
  Res status = CreateNNScoreCache<FloatScoreCacheParamType>(Params(), manager_, &cache);
  EXPECT_THAT(std::string(status.Message()),
              HasSubstr("Invalid params - does not contain NNScoreCacheResourceParams"));
}

TEST_F(NNScoreCacheTest, RegisteredSessionBuilders) {
  AddNet("float", Model(NeuralNetConfig::FLOAT, 10), "SlowFloatMatrixCore");
  AddNet("int", Model(NeuralNetConfig::SIGNED_INT, 10), "SlowSignedIntMatrixCore");
  // The plain batch cache gets empty parameters on purpose, because its net reference is optional.
  const std::pair<const char*, const char*> cases[] = {
      {"NNScoreCache", "[vesko.NNScoreCacheResourceParams.id] { neural_net_ref: 'float' }"},
      {"NNIntegerScoreCache", "[vesko.NNScoreCacheResourceParams.id] { neural_net_ref: 'int' }"},
      {"NNBatchScoreCache", "[vesko.NNBatchScoreCacheResourceParams.id] {}"},
      {"NNBatchIntegerScoreCache",
       "[vesko.NNBatchScoreCacheResourceParams.id] { neural_net_ref: 'int' }"},
  };
  for (auto [classname, params] : cases) {
    SCOPED_TRACE(classname);
    ResourceDef def;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
        std::string("name: 'cache_") + classname + "' classname: '" + classname +
            "' params { " + params + " }",
        &def));
    ASSERT_TRUE(ResourceManager::BuildSessionResource(def, Params(), &manager_).ok());
    std::any holder;
    ASSERT_TRUE(manager_.GetResource(std::string("cache_") + classname, &holder).ok());
    // any_cast throws unless the stored type is exactly this one, so this also checks that the
    // manager holds the cache as a pointer to the interface.
    EXPECT_NE(std::any_cast<std::shared_ptr<speech::ScoreCacheInterface>>(holder),
              nullptr);
  }
}

TEST_F(NNScoreCacheTest, WrongFrameSizeIsAFrameStatus) {
  AddNet("nn", Model(NeuralNetConfig::FLOAT, 10), "SlowFloatMatrixCore");
  auto cache = MakeCache<FloatScoreCacheParamType>(
      "neural_net_ref: 'nn' micro_batch_size: 2");
  FrameBuffer buffer(10);
  cache->SetFeatureSource(&buffer);
  buffer.AddFrame(MakeFrame({1, 2, 3}));
  buffer.AddFrame(MakeFrame({1, 2, 3, 4}));
  // With a batch of 2, two frames make one ready.
  ASSERT_EQ(cache->NumFramesReady(false, 2), 1);
  cache->SetCurrentFrame(0);
  // Frame 0 has the right size, but it shares its batch with frame 1. One wrong frame makes the
  // whole batch unreadable.
  EXPECT_EQ(cache->GetScore(0, 0), speech::ScoreCacheInterface::kImpossibleScore);
  EXPECT_EQ(cache->FrameStatus().code(), STREAM_INVALID_FRAME_DIMENSION);
  EXPECT_THAT(std::string(cache->FrameStatus().Message()),
              HasSubstr("frame 1 has 4 values, the net reads 3"));
}

TEST_F(NNScoreCacheTest, OutOfOrderFramesAreFatal) {
  AddNet("nn", Model(NeuralNetConfig::FLOAT, 10), "SlowFloatMatrixCore");
  auto cache = MakeCache<FloatScoreCacheParamType>("neural_net_ref: 'nn'");
  FrameBuffer buffer(10);
  cache->SetFeatureSource(&buffer);
  for (const auto& f : Features(8)) buffer.AddFrame(MakeFrame(f));
  // Leaves frame 3 current, the last of the batch 0–3.
  for (int f = 0; f < 4; ++f) cache->SetCurrentFrame(f);
  // EXPECT_DEATH runs its statement in a child process, so the cache here stays at frame 3 and
  // each following check starts from the same state.
  EXPECT_DEATH(cache->SetCurrentFrame(5), "frame == current_frame_ \\+ 1");
  // Ten outputs make 8 states, 0 to 7, so 8 is the first invalid one.
  EXPECT_DEATH(cache->GetScore(3, 8), "NumStates");
  // Frame 2 is still in the batch but is no longer the current frame, and only that one may be
  // read.
  EXPECT_DEATH(cache->GetScore(2, 0), "current_frame_");
  // A count other than 0 must equal the number of frames in the source, which is 8.
  EXPECT_DEATH(cache->NumFramesReady(false, 7), "final_frame == frame_source_");
}

// --- The batch score cache ---------------------------------------------------------

TEST_F(NNScoreCacheTest, BatchCacheReadsTheFrames) {
  // A null net is allowed, because the costs come from the frames. The 2 is the number of leading
  // values to skip.
  NNBatchScoreCache<FloatScoreCacheParamType> float_cache(nullptr, 2);
  NNBatchScoreCache<IntegerScoreCacheParamType> int_cache(nullptr, 2);
  FrameBuffer buffer(20);
  float_cache.SetFeatureSource(&buffer);
  int_cache.SetFeatureSource(&buffer);
  std::vector<float> values(42);
  for (int i = 0; i < 42; ++i) values[i] = 0.5f * i;
  // Value 2 belongs to state 0, value 3 to state 1 and so on; these four probe the conversion to
  // int.
  values[2] = -3.7f;
  values[3] = 5.9f;
  values[4] = NAN;
  values[5] = 1e10f;
  for (int f = 0; f < 17; ++f) buffer.AddFrame(MakeFrame(values));
  EXPECT_EQ(float_cache.NumStates(), 40);
  // No batch has to fill, so each frame present is ready, whatever count the caller passes.
  EXPECT_EQ(float_cache.NumFramesReady(false, 3), 17);
  EXPECT_EQ(float_cache.NumFramesReady(true, 0), 17);
  // Jumps straight to frame 16: this cache does not insist on visiting the frames in order as the
  // neural net cache does.
  float_cache.SetCurrentFrame(16);
  EXPECT_EQ(float_cache.GetScore(16, 0), -3.7f);
  EXPECT_EQ(float_cache.GetScore(16, 39), 0.5f * 41);
  // The conversion cuts toward zero; rounding down would give −4.
  EXPECT_EQ(int_cache.GetIntegerScore(16, 0), -3);
  EXPECT_EQ(int_cache.GetIntegerScore(16, 1), 5);
  // A NaN has no integer value, so the state gets the impossible cost. The 1e10 in the next state
  // is clamped instead.
  EXPECT_EQ(int_cache.GetIntegerScore(16, 2),
            speech::ScoreCacheInterface::kImpossibleIntegerScore);
  EXPECT_EQ(int_cache.GetIntegerScore(16, 3), std::numeric_limits<int32_t>::max());
  // Without a net there is no OutputScale to invert, and the scale is 1.
  EXPECT_EQ(int_cache.IntegerScoreScale(), 1);
  EXPECT_DEATH(float_cache.GetScore(16, 40), "NumStates");
  EXPECT_DEATH(float_cache.GetScore(17, 0), "NumFrames");
  EXPECT_DEATH(float_cache.GetBestScoreBuffer(),
               "Scoring stats not implemented in NNBatchScoreCache");

  // With a net whose OutputScale is 0.25 the integer scale is 4.
  DnnModel model = Model(NeuralNetConfig::FLOAT, 10);
  // Model adds scales to integer nets only, so the FLOAT net gets its own here.
  for (float s : {1.0f, 1.0f, 0.25f}) model.config.add_int_scale(s);
  const NeuralNet* net = AddNet("nn", model, "SlowFloatMatrixCore");
  NNBatchScoreCache<IntegerScoreCacheParamType> scaled(net, 2);
  EXPECT_EQ(scaled.IntegerScoreScale(), 4);
}

// --- The precompute stream ------------------------------------------------------

struct NotAFrame : public Object {};

// Frames as their index, signals as "S"/"E".
std::string Kind(const ObjectPtr& object) {
  if (auto* f = dynamic_cast<const Frame*>(object.get())) return std::to_string(f->index);
  if (dynamic_cast<const UtteranceStartSignal*>(object.get())) return "S";
  if (dynamic_cast<const UtteranceEndSignal*>(object.get())) return "E";
  return "?";
}

// Adds a scripted upstream to the fixture. It is kept as a member so that a test can count how
// many reads the stream made; each call of Stream replaces it.
class NNPrecomputeStreamTest : public NNScoreCacheTest {
 protected:
  // A stream over objects with the parameters in text; Init's status in
  // *status.
  std::shared_ptr<NNPrecomputeStream> Stream(const std::string& text,
                                             std::vector<ObjectPtr> objects,
                                             Res* status = nullptr) {
    auto stream = std::make_shared<NNPrecomputeStream>();
    // The manager and the name come before Init, which looks up the net and puts the name into its
    // messages.
    stream->SetResourceManager(&manager_);
    stream->set_name("nn_precompute");
    const Res init = stream->Init(
        testing_util::ParamsWith<NNPrecomputeStreamParams>(text));
    // A caller that passes status expects to examine the result itself; without it, a failing Init
    // fails the test.
    if (status != nullptr) {
      *status = init;
    } else {
      EXPECT_TRUE(init.ok()) << init;
    }
    upstream_ = std::make_shared<testing_util::ScriptedStream>(std::move(objects));
    EXPECT_TRUE(stream->Connect(upstream_).ok());
    return stream;
  }
  // Everything the stream hands out until its end (whose status is *end).
  static std::vector<ObjectPtr> Drain(InputStream* stream, Res* end = nullptr) {
    std::vector<ObjectPtr> out;
    // The bound keeps a stream that never reports its end from hanging the test. The first error
    // stops the loop, END_OF_STREAM included.
    for (int i = 0; i < 100; ++i) {
      ObjectPtr object;
      Res res = stream->Read(&object);
      if (res.IsError()) {
        if (end != nullptr) *end = res;
        break;
      }
      out.push_back(object);
    }
    return out;
  }
  static std::vector<ObjectPtr> FrameObjects(const std::vector<std::vector<float>>& v) {
    std::vector<ObjectPtr> out;
    for (size_t t = 0; t < v.size(); ++t) {
      out.push_back(testing_util::MakeFrame(static_cast<int>(t), "", v[t]));
    }
    return out;
  }
  static std::vector<std::shared_ptr<const Frame>> AsFrames(
      const std::vector<ObjectPtr>& objects) {
    std::vector<std::shared_ptr<const Frame>> frames;
    // The cast gives null for a signal, so this is meant for lists that hold nothing but frames.
    for (const auto& o : objects) frames.push_back(std::dynamic_pointer_cast<const Frame>(o));
    return frames;
  }

  std::shared_ptr<testing_util::ScriptedStream> upstream_;
};

TEST_F(NNPrecomputeStreamTest, SamplingSignalsAndEnd) {
  AddNet("nn", Model(NeuralNetConfig::FLOAT, 10), "SlowFloatMatrixCore");
  const auto input = Features(8);
  {
    SCOPED_TRACE("sample 2");
    auto stream = Stream("neural_net_ref: 'nn' sample_every_n: 2", FrameObjects(input));
    ObjectPtr first;
    ASSERT_TRUE(stream->Read(&first).ok());
    // The micro-batch of 4 evaluated frames, times one evaluated frame in every 2.
    EXPECT_EQ(upstream_->reads(), 8);  // one fill reads 8 frames
    std::vector<ObjectPtr> out = {first};
    for (const auto& o : Drain(stream.get())) out.push_back(o);
    ASSERT_EQ(out.size(), 8u);
    for (int k = 0; k < 8; ++k) {
      const auto* frame = dynamic_cast<const Frame*>(out[k].get());
      EXPECT_EQ(frame->index, k);
      EXPECT_EQ(frame->timestamp, 1000 * k);
      // Five values are the activations of layer h, neither the 3 inputs nor the 10 outputs.
      EXPECT_EQ(frame->GetFrame().size(), 5u);
      // The frame whose activations are shared: k = 5 looks at 4, k = 4 at itself. Index and
      // timestamp still come from the frame's own input.
      const auto* evaluated = dynamic_cast<const Frame*>(out[k - k % 2].get());
      EXPECT_EQ(frame->GetFrame(), evaluated->GetFrame());
      if (k % 2 == 0 && k > 0) {
        // Neighbouring groups must differ, otherwise a stream that evaluated the net once and
        // repeated the result would pass.
        EXPECT_NE(frame->GetFrame(), dynamic_cast<const Frame*>(out[k - 2].get())->GetFrame());
      }
    }
  }
  struct Case {
    std::string params;
    std::vector<ObjectPtr> objects;
    std::vector<std::string> kinds;
  };
  auto frames = FrameObjects(input);
  const Case cases[] = {
      // A signal after 3 frames: the 3 frames, then the signal.
      {"sample_every_n: 2", {frames[0], frames[1], frames[2], testing_util::End(), frames[3]},
       {"0", "1", "2", "E", "3"}},
      // A signal first: alone, before anything further is read.
      {"", {testing_util::Start(), frames[0]}, {"S", "0"}},
      // An end after 5 frames: a batch of 4, then one of 1.
      {"", {frames[0], frames[1], frames[2], frames[3], frames[4]},
       {"0", "1", "2", "3", "4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    auto stream = Stream("neural_net_ref: 'nn' " + c.params, c.objects);
    Res end;
    std::vector<std::string> kinds;
    for (const auto& o : Drain(stream.get(), &end)) kinds.push_back(Kind(o));
    EXPECT_EQ(kinds, c.kinds);
    // The end is reported after the frames of the last, partly filled batch have been handed out,
    // not in place of them.
    EXPECT_EQ(end.code(), END_OF_STREAM);
  }
  // The signal first is handed out after one upstream read.
  auto stream = Stream("neural_net_ref: 'nn'", {testing_util::Start(), frames[0]});
  ObjectPtr object;
  ASSERT_TRUE(stream->Read(&object).ok());
  // A frame follows the signal, but it must not be waited for: a live caller gets the start signal
  // at once.
  EXPECT_EQ(upstream_->reads(), 1);
}

TEST_F(NNPrecomputeStreamTest, LastLayerValues) {
  const NeuralNet* net =
      AddNet("float", Model(NeuralNetConfig::FLOAT, 10), "SlowFloatMatrixCore");
  const NeuralNet* int_net = AddNet("int", Model(NeuralNetConfig::UNSIGNED_INT, 10),
                                    "SlowUnsignedIntMatrixCore");
  const auto input = Features(3);
  NeuralNet::Frames frames;
  for (const auto& v : input) frames.push_back(MakeFrame(v));
  {
    SCOPED_TRACE("FLOAT, lm_weight 2, softmax");
    auto stream = Stream(
        "neural_net_ref: 'float' include_last_layer: true "
        "last_layer_params { lm_weight: 2 use_softmax: true }",
        FrameObjects(input));
    const auto out = Drain(stream.get());
    ASSERT_EQ(out.size(), 3u);
    auto activations = net->ComputeActivations(frames);
    for (int f = 0; f < 3; ++f) {
      const std::vector<float>& v = dynamic_cast<const Frame*>(out[f].get())->GetFrame();
      // The last layer delivers each output of the net, including the first two that are no
      // states.
      ASSERT_EQ(v.size(), 10u);
      std::vector<double> costs;
      for (int u = 0; u < 10; ++u) {
        std::vector<float> o;
        net->GetOutput(activations, u, &o);
        costs.push_back(-o[f] / 2);
      }
      // The reference applies the softmax to the scaled costs. Subtracting the largest cost first
      // keeps each exponential at 1 or below, so nothing overflows, and the common factor cancels
      // in the division by z.
      const double m = *std::max_element(costs.begin(), costs.end());
      double z = 0;
      for (double c : costs) z += std::exp(c - m);
      float sum = 0;
      for (int u = 0; u < 10; ++u) {
        // The reference is computed in double, so the float results are compared with a tolerance.
        EXPECT_NEAR(v[u], std::exp(costs[u] - m) / z, 1e-6);
        sum += v[u];
      }
      EXPECT_NEAR(sum, 1.0f, 1e-6);
    }
  }
  {
    SCOPED_TRACE("INT32, lm_weight 0.5");
    auto stream = Stream(
        "neural_net_ref: 'int' include_last_layer: true "
        "last_layer_params { type: INT32 lm_weight: 0.5 }",
        FrameObjects(input));
    const auto out = Drain(stream.get());
    ASSERT_EQ(out.size(), 3u);
    auto activations = int_net->ComputeActivations(frames);
    for (int u = 0; u < 10; ++u) {
      std::vector<int32_t> o;
      int_net->GetIntOutput(activations, u, &o);
      for (int f = 0; f < 3; ++f) {
        // Frames carry floats, yet the comparison can be exact: the costs stay near 54 × 2048 =
        // 110592 at most, and a float holds integers exactly up to 2^24.
        EXPECT_EQ(dynamic_cast<const Frame*>(out[f].get())->GetFrame()[u],
                  static_cast<float>(((-o[f]) >> 10) * 2048));
      }
    }
  }
}

TEST_F(NNPrecomputeStreamTest, InitAndReadFailures) {
  AddNet("float", Model(NeuralNetConfig::FLOAT, 10), "SlowFloatMatrixCore");
  struct Case {
    std::string params;
    int32_t code;
    std::string message;
  };
  const Case cases[] = {
      {"neural_net_ref: 'float' sample_every_n: 0", INITIALIZATION_ERROR,
       "sample_every_n must be non-negative: 0"},
      {"neural_net_ref: 'float' micro_batch_size: -1", INITIALIZATION_ERROR,
       "micro_batch_size must be non-negative: -1"},
      {"neural_net_ref: 'float' dequantize_activations: true include_last_layer: true",
       INITIALIZATION_ERROR,
       "dequantize_activations and include_last_layer are mutually exclusive"},
      {"neural_net_ref: 'float' include_last_layer: true last_layer_params { lm_weight: -1 }",
       INITIALIZATION_ERROR, "lm_weight must be positive"},
      {"neural_net_ref: 'float' include_last_layer: true last_layer_params { type: INT32 }",
       INITIALIZATION_ERROR, "a FLOAT net has no integer outputs"},
      {"neural_net_ref: 'absent'", RESOURCE_NOT_DEFINED, "absent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    Res status;
    // The returned stream is dropped; the status of Init is what counts.
    Stream(c.params, {}, &status);
    EXPECT_EQ(status.code(), c.code);
    EXPECT_THAT(std::string(status.Message()), HasSubstr(c.message));
  }
  {
    // An output type outside the enumeration (kept among the unknown
    // fields) is not read as FLOAT.
    Params params = testing_util::ParamsWith<NNPrecomputeStreamParams>(
        "neural_net_ref: 'float' include_last_layer: true");
    auto* last =
        params.MutableExtension(NNPrecomputeStreamParams::id)->mutable_last_layer_params();
    // The field itself stays unset, as after parsing a value the enumeration does not know, so
    // reading just the field would give its default.
    last->GetReflection()->MutableUnknownFields(last)->AddVarint(
        NNPrecomputeStreamParams::LastLayerParams::kTypeFieldNumber, 2);
    // Built by hand, because the helper takes its parameters as text, and text cannot name a value
    // outside the enumeration.
    NNPrecomputeStream stream;
    stream.SetResourceManager(&manager_);
    stream.set_name("nn_precompute");
    const Res status = stream.Init(params);
    EXPECT_EQ(status.code(), INITIALIZATION_ERROR);
    EXPECT_STREQ(status.Message(), "nn_precompute: unknown last layer output type 2");
  }
  Res end;
  auto stream = Stream("neural_net_ref: 'float'",
                       {testing_util::MakeFrame(0, "", {1, 2, 3}),
                        testing_util::MakeFrame(1, "", {1, 2})});
  // Init can't see the frames, so a wrong size shows up only as the error that ends reading.
  Drain(stream.get(), &end);
  EXPECT_EQ(end.code(), STREAM_INVALID_FRAME_DIMENSION);
  EXPECT_THAT(std::string(end.Message()), HasSubstr("frame 1 has 2 values"));
  EXPECT_THAT(std::string(end.Message()), HasSubstr("reads 3"));
  // An object that is neither a frame nor a signal means that the streams were connected wrongly,
  // and it has an error code of its own.
  stream = Stream("neural_net_ref: 'float'", {std::make_shared<NotAFrame>()});
  Drain(stream.get(), &end);
  EXPECT_EQ(end.code(), UNEXPECTED_INPUT);
  EXPECT_THAT(std::string(end.Message()),
              HasSubstr("Object is not a frame kind, nn_precompute is misconnected."));
}

// Activations through the stream and the cache with precomputed_frontend,
// and costs through include_last_layer and the batch cache, give the plain
// cache's costs.
TEST_F(NNPrecomputeStreamTest, RoundTripsGiveThePlainCachesCosts) {
  AddNet("float", Model(NeuralNetConfig::FLOAT, 10), "SlowFloatMatrixCore");
  AddNet("int", Model(NeuralNetConfig::UNSIGNED_INT, 10), "SlowUnsignedIntMatrixCore");
  const auto input = Features(10);
  for (const char* net : {"float", "int"}) {
    SCOPED_TRACE(net);
    const bool integer = std::string(net) == "int";
    const std::string ref = std::string("neural_net_ref: '") + net + "' ";
    // Held through the interface so that the same Decode drives float and integer caches.
    std::unique_ptr<speech::ScoreCacheInterface> plain, precomputed;
    if (integer) {
      plain = MakeCache<IntegerScoreCacheParamType>(ref + "lm_weight: 0.5");
      precomputed = MakeCache<IntegerScoreCacheParamType>(
          ref + "lm_weight: 0.5 precomputed_frontend: true");
    } else {
      plain = MakeCache<FloatScoreCacheParamType>(ref + "lm_weight: 2");
      precomputed = MakeCache<FloatScoreCacheParamType>(
          ref + "lm_weight: 2 precomputed_frontend: true");
    }
    const auto expected = Decode(plain.get(), input);
    // The stream's batch of 3 differs from the cache's 4 on purpose: the activations must not
    // depend on where a batch begins.
    auto activations = Stream(ref + "micro_batch_size: 3", FrameObjects(input));
    // These frames hold the 5 activations of h, so the cache has just the output layer left to
    // evaluate.
    EXPECT_EQ(Decode(precomputed.get(), AsFrames(Drain(activations.get()))), expected);

    // The weight is the plain cache's, because here the stream applies it; the batch cache reads
    // finished costs.
    auto costs = Stream(ref + "include_last_layer: true last_layer_params { " +
                            (integer ? "type: INT32 lm_weight: 0.5" : "lm_weight: 2") + " }",
                        FrameObjects(input));
    std::unique_ptr<speech::ScoreCacheInterface> batch;
    if (integer) {
      // The offset of 2 skips the costs of the two outputs that are no states, which lines up
      // state s with output s + 2 as in the plain cache.
      batch = std::make_unique<NNBatchScoreCache<IntegerScoreCacheParamType>>(nullptr, 2);
    } else {
      batch = std::make_unique<NNBatchScoreCache<FloatScoreCacheParamType>>(nullptr, 2);
    }
    EXPECT_EQ(Decode(batch.get(), AsFrames(Drain(costs.get()))), expected);
  }
}

}  // namespace
}  // namespace vesko
