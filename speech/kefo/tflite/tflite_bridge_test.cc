/*
 * Exercises the model loader, the operator resolver, the error reporter and the inference runner
 * against a fake interpreter backend. A FakeModelDesc is registered with the backend, its bytes
 * are written masked to a temporary file, LoadTfLiteModel reads them back, and
 * CreateTfLiteInferenceRunner builds a runner on the result. The fixture keeps the backend, the
 * byte buffer and the model alive for the runner, while tests look into the fake interpreter to
 * count calls and read variable tensors. The later tests follow the state block through its stamp
 * and the runner's generation counter.
 */
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/kefo/tflite/testing/fake_tflite_backend.h"
#include "speech/kefo/tflite/tflite_inference_runner.h"
#include "speech/kefo/tflite/tflite_model.h"

namespace kefo {

// Declared in namespace kefo rather than in the unnamed namespace below, because the runner's
// friend declaration names kefo::TfLiteInferenceRunnerPeer. Setting the counter lets a test start
// just before the 32-bit wrap instead of making four billion calls.
class TfLiteInferenceRunnerPeer {
 public:
  static uint32_t generation(const TfLiteInferenceRunner& r) { return r.generation_; }
  static void set_generation(TfLiteInferenceRunner* r, uint32_t g) { r->generation_ = g; }
};

namespace {

using kefo_tflite::BuiltinOperator;
using kefo_tflite::kTfLiteFloat32;
using kefo_tflite::kTfLiteInt32;
using kefo_tflite::kTfLiteUInt8;
using kefo_tflite::testing::FakeInterpreter;
using kefo_tflite::testing::FakeModelDesc;
using kefo_tflite::testing::ScopedFakeBackend;
using kefo_tflite::testing::WriteScrambledModel;
using ::testing::HasSubstr;

std::string TempPath(const std::string& name) {
  const char* dir = std::getenv("TEST_TMPDIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/kefo_tflite_" +
         std::to_string(getpid()) + "_" + name;
}

// Input "input" [time][1][3], an auxiliary input "aux_feature" [2], output
// "logits" [time][1][4], variables "state_c" [2] (float) and "state_h" [3]
// (float).
FakeModelDesc StatefulModel(std::vector<int> input_dims = {2, 1, 3}) {
  // Tensor indices are positions in this list, and the inputs, outputs and variables below refer
  // to them. Runner positions are one step further away: output position 1 is tensor 5, the int32
  // one. The variables sit at tensors 3 and 4, the indices that appear in state blocks.
  FakeModelDesc desc;
  desc.tensors = {{"input", kTfLiteFloat32, input_dims},
                  {"aux_feature", kTfLiteFloat32, {2}},
                  {"logits", kTfLiteFloat32, {2, 1, 4}},
                  {"state_c", kTfLiteFloat32, {2}},
                  {"state_h", kTfLiteFloat32, {3}},
                  {"logits_int", kTfLiteInt32, {4}}};
  desc.inputs = {0, 1};
  desc.outputs = {2, 5};
  desc.variables = {3, 4};
  desc.builtin_ops = {kefo_tflite::BuiltinOperator_LSTM,
                      kefo_tflite::BuiltinOperator_FULLY_CONNECTED};
  desc.custom_ops = {"LayerNormLstm"};
  return desc;
}

class TfLiteBridgeTest : public ::testing::Test {
 protected:
  // Loads `desc` through a scrambled file, as the resource does.
  std::unique_ptr<kefo_tflite::FlatBufferModel> Load(const FakeModelDesc& desc) {
    const std::string path = TempPath("model.tflite");
    EXPECT_TRUE(WriteScrambledModel(path, backend_->AddModel(desc)));
    auto model = LoadTfLiteModel(path, &buffer_);
    std::remove(path.c_str());
    return model;
  }
  std::unique_ptr<TfLiteInferenceRunner> Runner(const FakeModelDesc& desc, int input_index = 0,
                                                int output_index = 0) {
    model_ = Load(desc);
    if (model_ == nullptr) return nullptr;
    auto resolver = CreateOpResolver();
    return CreateTfLiteInferenceRunner(*model_, *resolver, input_index, output_index);
  }
  FakeInterpreter* interpreter() { return backend_->last_interpreter(); }
  // `index` is a tensor index such as 3 or 4, not a position in the variable list.
  float* Variable(TfLiteInferenceRunner* runner, int index) {
    return static_cast<float*>(interpreter()->tensor(index)->data);
  }
  std::vector<float> Output(TfLiteInferenceRunner* runner) {
    const float* out = runner->GetOutputBuffer(0);
    // Eight is 2 * 1 * 4, the element count of the "logits" tensor.
    return std::vector<float>(out, out + 8);
  }

  // Members are destroyed in reverse order: the model goes first, then the bytes it was loaded
  // from, then the backend. Reordering them would change that.
  ScopedFakeBackend backend_;
  TfLiteModelBuffer buffer_;
  std::unique_ptr<kefo_tflite::FlatBufferModel> model_;
};

// --- Operator set -----------------------------------------------------------

TEST_F(TfLiteBridgeTest, ResolverRegistersTheNineteenOperatorsInOrder) {
  // Besides `custom`, builtin rows are compared only by `code` and custom rows only by `name` and
  // `kernel`, so the code of a custom row has no effect on the result.
  struct Row {
    bool custom;
    int code;
    const char* name;
    const char* kernel;
  };
  const Row kRows[] = {{false, 9, "", nullptr},   {false, 25, "", nullptr},
                       {false, 50, "", nullptr},  {false, 7, "", nullptr},
                       {false, 27, "", nullptr},  {false, 24, "", nullptr},
                       {false, 16, "", nullptr},  {false, 35, "", nullptr},
                       {false, 44, "", nullptr},  {false, 46, "", nullptr},
                       {false, 52, "", nullptr},  {false, 0, "", nullptr},
                       {false, 22, "", nullptr},  {false, 3, "", nullptr},
                       {false, 17, "", nullptr},  {false, 28, "", nullptr},
                       {true, 32, "LayerNormLstm", "layer_norm_lstm"},
                       {true, 32, "Relu1", "relu1"},
                       {true, 32, "SparseOutputFullyConnected", "sparse_output_fully_connected"}};
  auto resolver = CreateOpResolver();
  const auto& entries = resolver->entries();
  // Has to stop the test on a mismatch, since the loop uses the entry index to read kRows.
  ASSERT_EQ(entries.size(), 19u);
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& e = entries[i];
    EXPECT_EQ(e.custom, kRows[i].custom);
    EXPECT_EQ(e.min_version, 1);
    EXPECT_EQ(e.max_version, 1);
    ASSERT_NE(e.registration, nullptr);
    if (kRows[i].custom) {
      EXPECT_EQ(e.name, kRows[i].name);
      EXPECT_STREQ(e.registration->custom_name, kRows[i].kernel);
      EXPECT_EQ(resolver->FindOp(kRows[i].name, 1), e.registration);
      EXPECT_EQ(resolver->FindOp(kRows[i].name, 2), nullptr);
    } else {
      EXPECT_EQ(static_cast<int>(e.code), kRows[i].code);
      EXPECT_EQ(e.registration->builtin_code, kRows[i].code);
      EXPECT_EQ(resolver->FindOp(e.code, 1), e.registration);
    }
  }
}

// --- Loader -----------------------------------------------------------------

TEST_F(TfLiteBridgeTest, LoaderRoundTripsThroughTheScramblerAndVerifies) {
  const std::string bytes = backend_->AddModel(StatefulModel());
  const std::string path = TempPath("roundtrip.tflite");
  ASSERT_TRUE(WriteScrambledModel(path, bytes));
  // The holder's earlier buffer is replaced (and freed: LeakSanitizer).
  buffer_ = std::make_unique<std::vector<char>>(1234, 'x');
  auto model = LoadTfLiteModel(path, &buffer_);
  std::remove(path.c_str());
  ASSERT_NE(model, nullptr);
  EXPECT_NE(model->GetModel(), nullptr);
  ASSERT_NE(buffer_, nullptr);
  EXPECT_EQ(std::string(buffer_->begin(), buffer_->end()), bytes);
  EXPECT_EQ(backend_->verify_calls(), 1);
}

TEST_F(TfLiteBridgeTest, LoaderFailuresLogThePath) {
  struct Case {
    const char* name;
    bool scramble;
    bool write;
    bool no_root;
    bool reject_in_verifier;
  };
  // "missing" fails at the first stat. "unscrambled" is read in full, but the loader's XOR garbles
  // the plain bytes, so the verifier gets something that is not the model. "verifier_rejects" has
  // the right bytes and is turned down in the build step, while "no_root" aims at the separate
  // check for a null GetModel().
  const Case kCases[] = {
      {"unscrambled", false, true, false, false},
      {"missing", true, false, false, false},
      {"no_root", true, true, true, false},
      {"verifier_rejects", true, true, false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeModelDesc desc = StatefulModel();
    desc.no_root = c.no_root;
    const std::string bytes = backend_->AddModel(desc);
    // Set on every pass, so that a rejection asked for by one case does not carry over to the
    // next.
    backend_->set_reject_in_verifier(c.reject_in_verifier);
    const std::string path = TempPath(c.name);
    if (c.write && c.scramble) ASSERT_TRUE(WriteScrambledModel(path, bytes));
    if (c.write && !c.scramble) {
      std::FILE* f = std::fopen(path.c_str(), "wb");
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
    ::testing::internal::CaptureStderr();
    auto model = LoadTfLiteModel(path, &buffer_);
    const std::string log = ::testing::internal::GetCapturedStderr();
    std::remove(path.c_str());
    EXPECT_EQ(model, nullptr);
    EXPECT_THAT(log, HasSubstr("Failed to load the model at " + path));
  }
}

// A plain TEST has no fixture and so no ScopedFakeBackend. The file itself can be read, so the
// loader gets as far as building the model; that step logs the reason and LoadFailed adds the
// path, which is why both messages are expected.
TEST(TfLiteAbsentBackendTest, NoModelLoadsInThisBuild) {
  const std::string path = TempPath("absent.tflite");
  ASSERT_TRUE(WriteScrambledModel(path, "TFL3 whatever"));
  TfLiteModelBuffer buffer;
  ::testing::internal::CaptureStderr();
  auto model = LoadTfLiteModel(path, &buffer);
  const std::string log = ::testing::internal::GetCapturedStderr();
  std::remove(path.c_str());
  EXPECT_EQ(model, nullptr);
  EXPECT_THAT(log, HasSubstr("TensorFlow Lite is not available in this build."));
  EXPECT_THAT(log, HasSubstr("Failed to load the model at " + path));
}

TEST(LoggingErrorReporterTest, FormatsCutsAt2048AndReturnsTheFullLength) {
  LoggingErrorReporter* reporter = LoggingErrorReporter::Get();
  EXPECT_EQ(reporter, LoggingErrorReporter::Get());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(reporter->Report("op %d of %s", 7, "LSTM"), 12);
  const std::string long_text(3000, 'a');
  // vsnprintf returns the length the full text would have, 3000, although the 2048-byte buffer
  // keeps only 2047 characters and the terminator. The two checks on the log pin that cut: a run
  // of 2047 is there, a run of 2048 is not.
  EXPECT_EQ(reporter->Report("%s", long_text.c_str()), 3000);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("op 7 of LSTM"));
  EXPECT_THAT(log, HasSubstr(std::string(2047, 'a')));
  EXPECT_THAT(log, ::testing::Not(HasSubstr(std::string(2048, 'a'))));
}

// --- Runner construction ------------------------------------------------------

TEST_F(TfLiteBridgeTest, ConstructionAcceptsOneBatchRowAndTwoDimensionalInputs) {
  // Only a three-dimensional input with a middle dimension above 1 is refused. {5, 3} passes
  // although its second dimension is 3, because with two dimensions that one counts features.
  for (const std::vector<int>& dims :
       {std::vector<int>{2, 1, 3}, std::vector<int>{5, 3}, std::vector<int>{1, 1, 3}}) {
    auto runner = Runner(StatefulModel(dims));
    ASSERT_NE(runner, nullptr);
    int n = 0;
    const int* d = runner->GetInputDims(&n);
    EXPECT_EQ(std::vector<int>(d, d + n), dims);
    EXPECT_EQ(runner->GetMaxBatchSize(), 1);
    EXPECT_TRUE(runner->IsStateful());
  }
}

TEST_F(TfLiteBridgeTest, ConstructionFailures) {
  EXPECT_DEATH(Runner(StatefulModel({4, 2, 3})),
               "Runner instances does not support both sequences and batches.");
  FakeModelDesc unknown_op = StatefulModel();
  unknown_op.custom_ops = {"NoSuchOp"};
  // The expected text is the condition of the CHECK in CreateTfLiteInferenceRunner, so renaming
  // its local variable `interpreter_` would break this match. EXPECT_DEATH runs the statement in a
  // child process, which leaves the fixture's members here as they were.
  EXPECT_DEATH(Runner(unknown_op), "interpreter_ != nullptr");
  // An input position the model does not have is an error, not a crash.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Runner(StatefulModel(), 2), nullptr);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("The model has no input 2."));
}

// --- Runner operations ----------------------------------------------------------

TEST_F(TfLiteBridgeTest, SetSequenceLength) {
  auto runner = Runner(StatefulModel());
  FakeInterpreter* fake = interpreter();
  // Construction already allocates and resets, so the counts are compared with these starting
  // values.
  const int allocs = fake->allocate_calls();
  const int resets = fake->reset_calls();
  // The current length: no resize, no reallocation, but the reset.
  EXPECT_TRUE(runner->SetSequenceLength(2, true));
  EXPECT_EQ(fake->resize_calls(), 0);
  EXPECT_EQ(fake->allocate_calls(), allocs);
  EXPECT_EQ(fake->reset_calls(), resets + 1);
  // Another length resizes the input, keeping the other dimensions.
  EXPECT_TRUE(runner->SetSequenceLength(7, false));
  EXPECT_EQ(fake->allocate_calls(), allocs + 1);
  EXPECT_EQ(fake->reset_calls(), resets + 1);
  int n = 0;
  const int* d = runner->GetInputDims(&n);
  EXPECT_EQ(std::vector<int>(d, d + n), (std::vector<int>{7, 1, 3}));
  // Seven steps of three floats, 84 bytes: the reallocation has to follow the new shape.
  EXPECT_EQ(interpreter()->tensor(0)->bytes, 7 * 3 * sizeof(float));
  // A length the interpreter refuses.
  EXPECT_FALSE(runner->SetSequenceLength(-1, false));

  auto flat = Runner(StatefulModel({5, 3}));
  EXPECT_DEATH(flat->SetSequenceLength(3, false),
               "Input tensor is expected to have a sequence dimension.");
}

TEST_F(TfLiteBridgeTest, OutputsByIndexAndByName) {
  auto runner = Runner(StatefulModel());
  runner->GetInputBuffer(0)[0] = 1.0f;
  ASSERT_TRUE(runner->Run());
  // Variables: 0.5 * 0 + 1 + 1 = 2 each; outputs j + 2 + 2.
  EXPECT_EQ(Output(runner.get()), (std::vector<float>{4, 5, 6, 7, 8, 9, 10, 11}));
  int n = 0;
  const int* d = runner->GetOutputDims(&n);
  EXPECT_EQ(std::vector<int>(d, d + n), (std::vector<int>{2, 1, 4}));

  int size = -1;
  // The first output whose name begins with the given one.
  EXPECT_EQ(runner->GetOutputBuffer("logits", 0, &size), runner->GetOutputBuffer(0));
  EXPECT_EQ(size, 8);
  // "logits" is a prefix of both output names and the earlier one in the output list wins, with 2
  // * 1 * 4 = 8 elements. "logits_i" fits only "logits_int"; the lookup by name does not check the
  // type, so this int32 tensor is returned with its 4 elements.
  EXPECT_NE(runner->GetOutputBuffer("logits_i", 0, &size), nullptr);
  EXPECT_EQ(size, 4);
  EXPECT_EQ(runner->GetOutputBuffer("state", 0, &size), nullptr);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(static_cast<void*>(runner->GetAuxDataBuffer("aux", &size)),
            interpreter()->tensor(1)->data);
  EXPECT_EQ(size, 2);
  EXPECT_EQ(runner->GetAuxDataBuffer("logits", &size), nullptr);
  EXPECT_EQ(size, 0);

  // Not float32, or no such output: null.
  auto int_out = Runner(StatefulModel(), 0, 1);
  // Output position 1 is tensor 5, which is int32; the lookup by position does check the type.
  EXPECT_EQ(int_out->GetOutputBuffer(0), nullptr);
  auto no_out = Runner(StatefulModel(), 0, 5);
  EXPECT_EQ(no_out->GetOutputBuffer(0), nullptr);
  EXPECT_EQ(no_out->GetOutputDims(&n), nullptr);
  EXPECT_EQ(n, 0);

  // The index checks come before any tensor is read, so these calls need nothing from the first
  // model, which the Runner calls above have replaced.
  EXPECT_DEATH(runner->GetInputBuffer(1), "max_batch_size_ > index");
  EXPECT_DEATH(runner->GetOutputBuffer(-1), "index >= 0");
  EXPECT_DEATH(runner->ResetState(1), "max_batch_size_ > index");
}

TEST_F(TfLiteBridgeTest, InvokeFailureReturnsFalseAndAdvancesTheGeneration) {
  auto runner = Runner(StatefulModel());
  interpreter()->set_fail_invoke(true);
  // A failed Invoke may already have changed the variable tensors, so the counter moves on just as
  // it does after a success.
  const uint32_t g = TfLiteInferenceRunnerPeer::generation(*runner);
  EXPECT_FALSE(runner->Run());
  EXPECT_EQ(TfLiteInferenceRunnerPeer::generation(*runner), g + 1);
}

TEST_F(TfLiteBridgeTest, GenerationWrapsWithoutReachingZero) {
  auto runner = Runner(StatefulModel());
  TfLiteInferenceRunnerPeer::set_generation(runner.get(), 0xFFFFFFFFu);
  int size = 0;
  // Fills the block with the stamp 0xFFFFFFFF, equal to the counter, so the Run below takes it as
  // current. The counter then goes to 0 and straight on to 1, since 0 is kept for blocks that are
  // out of date.
  runner->GetStateBuffer(&size);
  ASSERT_TRUE(runner->Run());
  EXPECT_EQ(TfLiteInferenceRunnerPeer::generation(*runner), 1u);
  // The block is out of date after the Run, so it is refilled, not restored.
  const void* block = runner->GetStateBuffer(&size);
  int32_t stamp;
  std::memcpy(&stamp, block, 4);
  EXPECT_EQ(stamp, 1);
}

// --- State ------------------------------------------------------------------------

// The block: stamp, then index 3 and 2 floats, then index 4 and 3 floats.
TEST_F(TfLiteBridgeTest, StateBlockLayoutAndLazyRefresh) {
  auto runner = Runner(StatefulModel());
  runner->GetInputBuffer(0)[0] = 1.0f;
  ASSERT_TRUE(runner->Run());
  int size = 0;
  char* block = static_cast<char*>(runner->GetStateBuffer(&size));
  // Offsets: 0 stamp, 4 index 3, 8 two floats, 16 index 4, 20 three floats, ending at 32.
  ASSERT_EQ(size, 4 + 4 + 8 + 4 + 12);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
  int32_t header[2];
  std::memcpy(header, block, 8);
  EXPECT_EQ(header[0], static_cast<int32_t>(TfLiteInferenceRunnerPeer::generation(*runner)));
  EXPECT_EQ(header[1], 3);
  float c0;
  std::memcpy(&c0, block + 8, 4);
  EXPECT_EQ(c0, 2.0f);
  int32_t second_index;
  std::memcpy(&second_index, block + 16, 4);
  EXPECT_EQ(second_index, 4);
  // A second call without a Run returns the same block without copying.
  Variable(runner.get(), 3)[0] = 99.0f;
  int size2 = 0;
  EXPECT_EQ(runner->GetStateBuffer(&size2), block);
  std::memcpy(&c0, block + 8, 4);
  EXPECT_EQ(c0, 2.0f);
}

TEST_F(TfLiteBridgeTest, StatelessModelHasAStampOnlyBlock) {
  FakeModelDesc desc = StatefulModel();
  desc.variables.clear();
  auto runner = Runner(desc);
  EXPECT_FALSE(runner->IsStateful());
  int size = 0;
  EXPECT_NE(runner->GetStateBuffer(&size), nullptr);
  // Just the stamp, as there are no variables to add. The Run then finds the stamp equal to the
  // counter and has nothing to restore.
  EXPECT_EQ(size, 4);
  EXPECT_TRUE(runner->Run());
}

TEST_F(TfLiteBridgeTest, SavedStatesAreRestoredBeforeTheNextRun) {
  struct Case {
    const char* name;
    int runs_between;
    bool reset_between;
  };
  const Case kCases[] = {{"runs", 3, false}, {"reset", 0, true}, {"runs_then_reset", 2, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto runner = Runner(StatefulModel());
    runner->GetInputBuffer(0)[0] = 1.0f;
    ASSERT_TRUE(runner->Run());
    int size = 0;
    void* block = runner->GetStateBuffer(&size);
    // A copy is needed because later calls overwrite the runner's block in place. It carries stamp
    // 2, the counter after the first Run.
    const std::string saved(static_cast<char*>(block), size);
    // This Run goes on from the saved state, so its output is what a restored runner must
    // reproduce.
    ASSERT_TRUE(runner->Run());
    const std::vector<float> expected = Output(runner.get());
    for (int i = 0; i < c.runs_between; ++i) ASSERT_TRUE(runner->Run());
    if (c.reset_between) runner->ResetState();
    // Load: copy the saved block over the runner's block.
    block = runner->GetStateBuffer(&size);
    std::memcpy(block, saved.data(), size);
    // In "runs" the counter stands at 6 by now: it starts at 1 and five Runs have raised it. The
    // copied stamp 2 is neither 0 nor 6, so the variables are restored before Invoke. In "reset"
    // two Runs and one reset give 4, and in "runs_then_reset" four Runs and one reset give 6.
    ASSERT_TRUE(runner->Run());
    EXPECT_EQ(Output(runner.get()), expected);
  }
}

TEST_F(TfLiteBridgeTest, BlocksOfAnotherModelAreNotApplied) {
  // Blocks of the runner's size filled from other models: per variable its
  // index and its float count.
  struct Case {
    const char* name;
    std::vector<std::pair<int32_t, int>> variables;
  };
  // All three add up to the runner's own 32 bytes, so the size alone cannot tell them apart. The
  // first two fail at once, with 6 or 4 where index 3 is expected. In "other_sizes" index 3 fits,
  // but the runner then steps 4 + 8 bytes on to offset 16, where this block has its third float;
  // the bits of 7.0f read as 1088421888, not 4.
  const Case kCases[] = {{"other_indices", {{6, 2}, {4, 3}}},
                         {"other_order", {{4, 2}, {3, 3}}},
                         {"other_sizes", {{3, 3}, {4, 2}}}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string foreign(4, '\0');
    // Neither 0 nor the counter, which is 2 after the one Run below, so the block counts as a
    // pending load.
    const int32_t stamp = 12345;
    std::memcpy(foreign.data(), &stamp, 4);
    for (const auto& [index, floats] : c.variables) {
      foreign.append(reinterpret_cast<const char*>(&index), 4);
      const std::vector<float> values(floats, 7.0f);
      foreign.append(reinterpret_cast<const char*>(values.data()), floats * 4);
    }
    auto runner = Runner(StatefulModel());
    ASSERT_TRUE(runner->Run());
    int size = 0;
    char* block = static_cast<char*>(runner->GetStateBuffer(&size));
    ASSERT_EQ(static_cast<int>(foreign.size()), size);
    std::memcpy(block, foreign.data(), size);
    const std::vector<float> before(Variable(runner.get(), 3), Variable(runner.get(), 3) + 2);
    const int invokes = interpreter()->invoke_calls();
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(runner->Run());
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                HasSubstr("The state block does not match the model's variable tensors."));
    // The rejection comes before Invoke and before any variable is written.
    EXPECT_EQ(interpreter()->invoke_calls(), invokes);
    EXPECT_EQ(std::vector<float>(Variable(runner.get(), 3), Variable(runner.get(), 3) + 2),
              before);
    // The rejected block is out of date: the next Run goes ahead.
    EXPECT_TRUE(runner->Run());
  }
}

}  // namespace
}  // namespace kefo
