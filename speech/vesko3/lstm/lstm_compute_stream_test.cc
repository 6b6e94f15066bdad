/*
 * Checks the recurrent scoring stream end to end: what its Init refuses, how network outputs
 * become scores, where signals land among frames, and when the recurrent state is kept or reset. A
 * fixture writes small networks to a temporary directory and stores networks, symbol tables,
 * priors and normalisation tables in one resource manager, from which Init then looks them up by
 * name. So a test first adds its resources, then builds a stream from text parameters, then feeds
 * it frames and signals and inspects the output queue. Tests at the end, outside the fixture,
 * drive a fuzzer entry point with hand-packed inputs and check how signals print to a text stream.
 */
#include "speech/vesko3/lstm/lstm_compute_stream.h"

#include <any>
#include <cmath>
#include <filesystem>
#include <iomanip>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/android_log.h"
#include "google/protobuf/text_format.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/kefo/engines/net/testing/config_writer.h"
#include "speech/portable/fst/nlp_fst.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/frontend/base/stream_test_util.h"
#include "speech/vesko3/lstm/testing/lstm_fixtures.h"
#include "speech/vesko3/resource/resource.pb.h"

namespace vesko {
namespace {

using ::testing::HasSubstr;
using testing_util::MakeFrame;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Streams are locals of the test bodies, so they are destroyed before the fixture and its resource
// manager. Keep that order in new tests, because the stream class holds raw pointers to resources.
class LstmComputeStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name keeps directories apart, so tests run at the same time do not overwrite or
    // remove each other's network files. It leaves out the suite name, so another suite using this
    // prefix would need different test names.
    dir_ = ::testing::TempDir() + "/lstm_stream_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(dir_);
    // The identity network with 3 inputs and outputs lets tests write expected scores by hand,
    // since the raw activations equal the input frame.
    AddNetwork("net", *lstm_testing::IdentityNetwork(3));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The name serves as both file name and resource name and is pasted between single quotes in the
  // text proto, so it must not contain a quote or a backslash. A failing ASSERT returns from this
  // helper but does not stop the test that called it.
  void AddNetwork(const std::string& name, const kefo::NeuralNetworkConfig& config) {
    ASSERT_TRUE(lstm_testing::WriteFile(dir_ + "/" + name, kefo::testing::Write(config)));
    ResourceDef def;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
        "name: '" + name + "' classname: 'NeuralNetworkResource' params { "
        "[vesko.NeuralNetworkResourceParams.id] { filename: '" + name + "' } }",
        &def));
    ASSERT_TRUE(ResourceManager::BuildResource(def, {dir_}, &manager_).ok());
  }
  // Takes ownership of value. The any holds exactly a shared_ptr<const T>, and any_cast matches on
  // the exact type, so T must be the resource type that the reader asks for, not a base or derived
  // class.
  template <typename T>
  void Store(const std::string& name, T* value) {
    manager_.StoreResource(name, std::any(std::shared_ptr<const T>(value)));
  }
  // Keys are given explicitly instead of being assigned in sequence, so a table can have gaps or
  // keys beyond the network's outputs.
  void AddSymbols(const std::string& name, const std::vector<std::pair<std::string, int>>& keys) {
    auto* table = new nlp_fst::SymbolTable(name);
    for (const auto& [symbol, key] : keys) table->AddSymbol(symbol, key);
    Store(name, table);
  }
  // Checks that the text parses, not that the priors make sense. Entries lacking a label or a
  // prior get through here, which leaves it to Init to refuse them.
  void AddPrior(const std::string& name, const std::string& text) {
    auto* prior = new LstmPrior();
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text, prior)) << text;
    Store(name, prior);
  }
  // The two lists may differ in length, so that mismatched tables can be built for the error
  // cases.
  void AddMeanStdDev(const std::string& name, const std::vector<float>& mean,
                     const std::vector<float>& std_dev) {
    auto* table = new lstm::MeanStdDev();
    for (float v : mean) table->add_mean(v);
    for (float v : std_dev) table->add_std_dev(v);
    Store(name, table);
  }

  // A stream named "lstm" initialised with the parameters in text.
  std::unique_ptr<LstmComputeStream> Stream(const std::string& text, Res* status = nullptr) {
    auto stream = std::make_unique<LstmComputeStream>();
    // Manager and name are set before Init, which needs the first to look up references and puts
    // the second into its error messages.
    stream->SetResourceManager(&manager_);
    stream->set_name("lstm");
    const Res init = stream->Init(testing_util::ParamsWith<LstmComputeStreamParams>(text));
    // Without a status pointer a failed Init fails the test. With one, the caller judges the
    // result, and the stream is returned even if Init failed.
    if (status != nullptr) {
      *status = init;
    } else {
      EXPECT_TRUE(init.ok()) << init;
    }
    return stream;
  }
  // Output frame values of each frame of `frames` fed through a stream of
  // `text`, with an utterance end after them.
  std::vector<std::vector<float>> Run(LstmComputeStream* stream,
                                      const std::vector<std::vector<float>>& frames) {
    // EXPECT is used throughout because a gtest ASSERT cannot appear in a function that returns a
    // value.
    OutputQueue queue;
    for (size_t t = 0; t < frames.size(); ++t) {
      auto frame = std::static_pointer_cast<const Frame>(MakeFrame(int(t), "", frames[t]));
      EXPECT_TRUE(stream->ProcessData(frame, &queue).ok());
    }
    // The utterance end makes a stream with a longer sequence length emit its pending frames. It
    // also resets the recurrent state, so a second Run on the same stream starts a new segment.
    EXPECT_TRUE(stream->ProcessSignal(std::make_shared<UtteranceEndSignal>(), &queue).ok());
    std::vector<std::vector<float>> out;
    for (const ObjectPtr& o : queue) {
      // The end signal shares the queue with the frames and is skipped here, so the count compared
      // below is of frames alone.
      if (auto* f = dynamic_cast<const Frame*>(o.get())) out.push_back(f->GetFrame());
    }
    EXPECT_EQ(out.size(), frames.size());
    return out;
  }

  std::string dir_;
  ResourceManager manager_;
};

// Ends in a space so that further fields can be appended directly. Normalisation is switched off
// because Init otherwise demands a mean and deviation table.
constexpr char kNet[] = "neural_network_config_ref: 'net' normalize_input_frames: false ";

// Each bad resource below breaks one rule and satisfies those checked before it, so that the exact
// message shows which check fired. When adding a check to Init, keep its place in the order in
// mind: an earlier one can hide the message a row expects.
TEST_F(LstmComputeStreamTest, InitErrors) {
  AddSymbols("syms", {{"a", 0}, {"b", 1}, {"sil", 2}});
  AddSymbols("syms2", {{"a", 0}, {"b", 1}});
  // Has the right number of symbols, three, but key 5 lies outside 0 to 2, so a check of the count
  // alone would let it pass.
  AddSymbols("syms_far", {{"a", 0}, {"b", 1}, {"sil", 5}});
  // Names c where the resource 'prior' has sil. Both have three labels, so the counts agree and
  // the failure comes from looking up c by name.
  AddSymbols("syms_abc", {{"a", 0}, {"b", 1}, {"c", 2}});
  AddSymbols("syms_sil", {{"sil", 0}, {"sil2", 1}, {"sil3", 2}});
  AddPrior("prior", "label_prior { label: 'a' prior: 1 } label_prior { label: 'b' prior: 2 } "
                    "label_prior { label: 'sil' prior: 3 }");
  AddPrior("prior2", "label_prior { label: 'a' prior: 1 } label_prior { label: 'b' prior: 2 }");
  AddPrior("no_label", "label_prior { label: 'a' prior: 1 } label_prior { prior: 2 }");
  AddPrior("no_prior", "label_prior { label: 'a' }");
  // All three priors are 0, and the expected message names entry 0: the first bad entry is the one
  // reported.
  AddPrior("zero", "label_prior { label: 'a' prior: 0 } label_prior { label: 'b' prior: 0 } "
                   "label_prior { label: 'c' prior: 0 }");
  // Entry 0 is valid, so the message has to name index 1, which shows that the index is that of
  // the offending entry.
  AddPrior("negative", "label_prior { label: 'a' prior: 1 } label_prior { label: 'b' prior: -1 } "
                       "label_prior { label: 'c' prior: 1 }");
  AddPrior("infinite", "label_prior { label: 'a' prior: inf } label_prior { label: 'b' prior: 1 } "
                       "label_prior { label: 'c' prior: 1 }");
  // Only silence, de-weighted to nothing.
  AddPrior("no_sum", "label_prior { label: 'sil' prior: 1e-30 } label_prior { label: 'sil2' "
                     "prior: 1e-30 } label_prior { label: 'sil3' prior: 1e-30 }");
  AddMeanStdDev("uneven", {0, 0, 0}, {1, 1});
  // Means and deviations are equally many here, so the check that caught 'uneven' passes and the
  // comparison with the network's 3 inputs has to refuse it.
  AddMeanStdDev("short", {0, 0}, {1, 1});
  AddMeanStdDev("zero_dev", {0, 0, 0}, {1, 0, 1});
  AddMeanStdDev("negative_dev", {0, 0, 0}, {1, 1, -0.5f});
  // The resource itself still builds, as AddNetwork asserts; the refusal is expected later, when
  // Init sets up the network to run.
  auto refused = lstm_testing::IdentityNetwork(3);
  refused->n_outputs = 4;  // not the output layer's width
  AddNetwork("refused", *refused);

  const std::string p = kNet;
  struct Row {
    std::string params;  // "-" for no extension at all
    int code;
    std::string message;  // "" for the lookup's own text
  };
  // Some rows sit on a boundary. With 3 outputs the last valid ctc_blank_index is 2, so 3 is
  // refused. An lm_weight of -1 and one of 0 both fail, but with different messages. In the
  // 'no_sum' row each prior is positive and passes the check of single entries; the de-weighting
  // then multiplies 1e-30 by exp(-1000), which underflows to 0, so the sum is 0 and cannot be
  // divided by.
  const std::vector<Row> rows = {
      {"-", INITIALIZATION_ERROR, "No parameters provided for LstmComputeStream: lstm"},
      {p + "ctc_blank_scale: 2 int32_ctc_blank_scale: 2 ctc_blank_index: 0", INITIALIZATION_ERROR,
       "Must specify exactly one of ctc_blank_scale and int32_ctc_blank_scale in params for "
       "LstmComputeStream: lstm"},
      {p + "serialized_model_ref: 'm'", INITIALIZATION_ERROR,
       "Serialized Model is not supported anymore (see deprecated field in protocol buffer). "
       "Instead provide a Neural Network resource via neural_network_config_ref"},
      {"normalize_input_frames: false", INITIALIZATION_ERROR,
       "Must provide a reference to a Neural Network resource in params for LstmComputeStream: "
       "lstm"},
      {p + "normalize_with_ctc_blank: true", INITIALIZATION_ERROR,
       "Must provide a valid ctc_blank_index (provided: -1) if normalize_with_ctc_blank is true."},
      {p + "ctc_blank_scale: 2", INITIALIZATION_ERROR,
       "Must provide a valid ctc_blank_index (provided: -1) if ctc_blank_scale is provided."},
      {p + "ctc_blank_scale: 0 ctc_blank_index: 0", INITIALIZATION_ERROR,
       "Must provide a positive value for ctc_blank_scale"},
      {p + "ctc_blank_scale: nan ctc_blank_index: 0", INITIALIZATION_ERROR,
       "Must provide a positive value for ctc_blank_scale"},
      {p + "lm_weight: -1", INITIALIZATION_ERROR, "lm_weight must be non-negative"},
      {p + "lm_weight: 0.3 output_raw_activations: true", INITIALIZATION_ERROR,
       "Using lm_weight (0.3) but output_raw_activations is true"},
      {p + "output_negative_log_probs: false output_raw_activations: true", INITIALIZATION_ERROR,
       "output_negative_log_probs has a non default value (0) but output_raw_activations is "
       "true"},
      {"neural_network_config_ref: 'absent' normalize_input_frames: false", RESOURCE_NOT_DEFINED,
       ""},
      {p + "lstm_prior_ref: 'absent'", RESOURCE_NOT_DEFINED, ""},
      {p + "lstm_prior_ref: 'prior'", RESOURCE_NOT_DEFINED, ""},  // no symbol table
      {"neural_network_config_ref: 'net'", INITIALIZATION_ERROR,
       "No means and standard deviations have been provided in the parameters."},
      {"neural_network_config_ref: 'net' input_mean_stddev_ref: 'absent'", RESOURCE_NOT_DEFINED,
       ""},
      {p + "normalize_with_ctc_blank: true ctc_blank_index: 3", INITIALIZATION_ERROR,
       "ctc_blank_index (3) must refer to a valid index of the lstm output frame vector (3) "
       "dimensions if using ctc_blank_scale or normalize_with_ctc_blank is true"},
      // What would later crash, divide by zero or score nothing.
      {p + "expected_sequence_length: 0", INITIALIZATION_ERROR,
       "expected_sequence_length must be at least 1 (provided: 0) in params for "
       "LstmComputeStream: lstm"},
      {"neural_network_config_ref: 'refused' normalize_input_frames: false", INITIALIZATION_ERROR,
       "LstmComputeStream lstm: the network of resource 'refused' cannot be run"},
      {p + "lm_weight: 0", INITIALIZATION_ERROR,
       "lm_weight must be positive (provided: 0) in params for LstmComputeStream: lstm"},
      {p + "lm_weight: nan", INITIALIZATION_ERROR,
       "lm_weight must be positive (provided: nan) in params for LstmComputeStream: lstm"},
      {p + "lstm_prior_ref: 'prior2' output_symbol_table_ref: 'syms2'", INITIALIZATION_ERROR,
       "Output symbol table 'syms2' of LstmComputeStream: lstm must have one symbol per network "
       "output, keys 0 to 2"},
      {p + "lstm_prior_ref: 'prior' output_symbol_table_ref: 'syms_far'", INITIALIZATION_ERROR,
       "Output symbol table 'syms_far' of LstmComputeStream: lstm must have one symbol per "
       "network output, keys 0 to 2"},
      {p + "lstm_prior_ref: 'no_label' output_symbol_table_ref: 'syms'", INITIALIZATION_ERROR,
       "LstmPrior resource 'no_label' of LstmComputeStream lstm: label_prior 1 has no label; "
       "every label_prior needs a label and a prior"},
      {p + "lstm_prior_ref: 'no_prior' output_symbol_table_ref: 'syms'", INITIALIZATION_ERROR,
       "LstmPrior resource 'no_prior' of LstmComputeStream lstm: label_prior 0 has no prior; "
       "every label_prior needs a label and a prior"},
      {p + "lstm_prior_ref: 'prior2' output_symbol_table_ref: 'syms'", INITIALIZATION_ERROR,
       "LstmPrior resource 'prior2' of LstmComputeStream lstm: priors of 2 labels for the 3 "
       "symbols of output symbol table 'syms'; they must be as many"},
      {p + "lstm_prior_ref: 'prior' output_symbol_table_ref: 'syms_abc'", INITIALIZATION_ERROR,
       "Could not find symbol: c in prior map"},
      {p + "lstm_prior_ref: 'zero' output_symbol_table_ref: 'syms_abc'", INITIALIZATION_ERROR,
       "LstmPrior resource 'zero' of LstmComputeStream lstm: label_prior 0 ('a') has prior 0; "
       "every prior must be finite and > 0"},
      {p + "lstm_prior_ref: 'negative' output_symbol_table_ref: 'syms_abc'", INITIALIZATION_ERROR,
       "LstmPrior resource 'negative' of LstmComputeStream lstm: label_prior 1 ('b') has prior "
       "-1; every prior must be finite and > 0"},
      {p + "lstm_prior_ref: 'no_sum' output_symbol_table_ref: 'syms_sil' "
           "silence_prior_deweight: 1000",
       INITIALIZATION_ERROR,
       "LstmPrior resource 'no_sum' of LstmComputeStream lstm: the priors sum to 0; their sum "
       "must be > 0"},
      {p + "lstm_prior_ref: 'infinite' output_symbol_table_ref: 'syms_abc'", INITIALIZATION_ERROR,
       "LstmPrior resource 'infinite' of LstmComputeStream lstm: label_prior 0 ('a') has prior "
       "inf; every prior must be finite and > 0"},
      {"neural_network_config_ref: 'net' input_mean_stddev_ref: 'uneven'", INITIALIZATION_ERROR,
       "MeanStdDev resource 'uneven' of LstmComputeStream lstm: 3 means and 2 std_dev values; "
       "they must be as many"},
      {"neural_network_config_ref: 'net' input_mean_stddev_ref: 'short'", INITIALIZATION_ERROR,
       "MeanStdDev resource 'short' of LstmComputeStream lstm: 2 means for a network of 3 inputs "
       "(n_inputs); there must be one per input"},
      {"neural_network_config_ref: 'net' input_mean_stddev_ref: 'zero_dev'",
       INITIALIZATION_ERROR,
       "MeanStdDev resource 'zero_dev' of LstmComputeStream lstm: std_dev(1) is 0; every std_dev "
       "must be > 0"},
      {"neural_network_config_ref: 'net' input_mean_stddev_ref: 'negative_dev'",
       INITIALIZATION_ERROR,
       "MeanStdDev resource 'negative_dev' of LstmComputeStream lstm: std_dev(2) is -0.5; every "
       "std_dev must be > 0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.params);
    auto stream = std::make_unique<LstmComputeStream>();
    stream->SetResourceManager(&manager_);
    stream->set_name("lstm");
    // The "-" row passes bare Params, to test a missing extension; the other rows carry one, even
    // if most of its fields are unset.
    const Res res =
        row.params == "-"
            ? stream->Init(Params())
            : stream->Init(testing_util::ParamsWith<LstmComputeStreamParams>(row.params));
    EXPECT_EQ(res.code(), row.code) << res;
    // Messages are compared in full, so rewording one in Init means changing its row here. Lookup
    // failures leave the message empty and are checked by code alone.
    if (!row.message.empty()) EXPECT_EQ(std::string(res.Message()), row.message);
    // The stream refuses input instead of running without a runner.
    OutputQueue queue;
    // This holds for failed lookups too: whatever code Init returned, later input gets
    // GENERIC_STREAM_FAILURE.
    EXPECT_EQ(stream->ProcessSignal(std::make_shared<UtteranceEndSignal>(), &queue).code(),
              GENERIC_STREAM_FAILURE);
    EXPECT_TRUE(queue.empty());
  }
}

TEST_F(LstmComputeStreamTest, WarningsAndTheIntegerBlankScale) {
  std::string log;
  // The hook captures log by reference, so it has to be removed before log goes out of scope.
  base_logging::SetAndroidLogHook(
      [&](int, const char*, const char* line) { log += std::string(line) + "\n"; });
  Res res;
  // The returned stream is dropped at once; just the status and the logged warning matter. An
  // lm_weight combined with probabilities is accepted with a warning, whereas combined with raw
  // activations it is an Init error.
  Stream(std::string(kNet) + "lm_weight: 0.3 output_negative_log_probs: false", &res);
  EXPECT_TRUE(res.ok()) << res;
  auto integer = Stream(std::string(kNet) + "int32_ctc_blank_scale: 3 ctc_blank_index: 0", &res);
  base_logging::SetAndroidLogHook(nullptr);
  EXPECT_TRUE(res.ok()) << res;
  EXPECT_THAT(log, HasSubstr("Using lm_weight (0.3) but output_negative_log_probs is false"));
  EXPECT_THAT(log,
              HasSubstr("Use of int32_ctc_blank_scale is deprecated. Use ctc_blank_scale instead."));
  // int32_ctc_blank_scale 3 is ctc_blank_scale 3.0.
  auto real = Stream(std::string(kNet) + "ctc_blank_scale: 3 ctc_blank_index: 0");
  const std::vector<std::vector<float>> x = {{-1, -2, -3}};
  // Exact equality is intended: both scales should lead to the same arithmetic, not merely to
  // close results.
  EXPECT_EQ(Run(integer.get(), x), Run(real.get(), x));
}

// Each row feeds one frame through a new stream and compares all three outputs, so a row shows the
// whole effect of its parameters on the identity network's activations.
TEST_F(LstmComputeStreamTest, Conversion) {
  // Normalisation is (x - mean) / std_dev. The frame {3, 2, 2} becomes {(3-1)/2, (2-2)/2,
  // (2-3)/0.5} = {1, 0, -2}, and negating gives the expected {-1, 0, 2}.
  AddMeanStdDev("ms", {1, 2, 3}, {2, 2, 0.5f});
  const float log2 = std::log(2.0f), log3 = std::log(3.0f);
  struct Row {
    std::string params;
    std::vector<float> x;
    std::vector<float> expected;
    int nans;  // entries the ERROR line counts
  };
  const std::string p = kNet;
  // Costs are capped at 30, and the cap is not divided by lm_weight: activation -31 gives 30 with
  // weight 2 as well, not 15.5. Subtracting the blank's -2 from {-1, -2, -3} leaves {1, 0, -1},
  // which negated and halved is {-0.5, 0, 0.5}. A blank scale adds its logarithm to the blank's
  // cost, so 1 becomes 1 + log 2. Probabilities are exp(x) / lm_weight, hence 2 * exp(x) for 0.5.
  // NaN becomes the worst score of the mode, 30 or 0, and raw activations are not capped.
  const std::vector<Row> rows = {
      {p, {-1, 2, -31}, {1, -2, 30}, 0},
      {p + "lm_weight: 2", {-1, 2, -31}, {0.5f, -1, 30}, 0},
      // The blank's log posterior subtracted from every output.
      {p + "normalize_with_ctc_blank: true ctc_blank_index: 1 lm_weight: 2",
       {-1, -2, -3}, {-0.5f, 0, 0.5f}, 0},
      // The blank's cost lowered by log 2; the normalisation spares the blank.
      {p + "ctc_blank_scale: 2 ctc_blank_index: 0 normalize_with_ctc_blank: true",
       {-1, -2, -3}, {1 + log2, 1, 2}, 0},
      {p + "int32_ctc_blank_scale: 3 ctc_blank_index: 0", {-1, -2, -3}, {1 + log3, 2, 3}, 0},
      {p + "output_negative_log_probs: false lm_weight: 0.5",
       {0, -1, 1}, {2, 2 * std::exp(-1.0f), 2 * std::exp(1.0f)}, 0},
      // A NaN input makes every output of the fully connected layer NaN.
      {p, {kNaN, 0, 0}, {30, 30, 30}, 3},
      {p + "output_negative_log_probs: false", {kNaN, 0, 0}, {0, 0, 0}, 3},
      {p + "output_raw_activations: true", {-1, 2, -40}, {-1, 2, -40}, 0},
      {"neural_network_config_ref: 'net' input_mean_stddev_ref: 'ms'", {3, 2, 2}, {-1, 0, 2}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.params);
    auto stream = Stream(row.params);
    std::string log;
    // Installed after the stream is built, so that the log holds what is written while frames run
    // and not what Init writes.
    base_logging::SetAndroidLogHook(
        [&](int, const char*, const char* line) { log += std::string(line) + "\n"; });
    const auto out = Run(stream.get(), {row.x});
    base_logging::SetAndroidLogHook(nullptr);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(out[0][i], row.expected[i], 1e-5) << i;
    // Rows without NaN also check that the message is absent, so a spurious report fails the test.
    if (row.nans > 0) {
      EXPECT_THAT(log, HasSubstr("Nans detected during inference time for " +
                                 std::to_string(row.nans) + " entries in output vector."));
    } else {
      EXPECT_THAT(log, ::testing::Not(HasSubstr("Nans")));
    }
  }
}

// Four similar labels pin down the de-weighting rule: "sil" and "silence" begin with the
// lower-case prefix and are scaled by exp(-1.5), while "SIL" and "si" keep their priors.
TEST_F(LstmComputeStreamTest, PriorsDeweightOnlyLowerCaseSilPrefix) {
  AddNetwork("net4", *lstm_testing::IdentityNetwork(4));
  AddSymbols("syms", {{"sil", 0}, {"silence", 1}, {"SIL", 2}, {"si", 3}});
  // Five entries serve four symbols because "si" appears twice; the number of distinct labels is
  // what must match the table. The entries are also not in key order, so a match by position
  // instead of by label would give wrong scores.
  AddPrior("prior", "label_prior { label: 'si' prior: 0.9 } label_prior { label: 'sil' prior: 0.1 } "
                    "label_prior { label: 'silence' prior: 0.2 } label_prior { label: 'SIL' "
                    "prior: 0.3 } label_prior { label: 'si' prior: 0.4 }");
  auto stream = Stream(
      "neural_network_config_ref: 'net4' normalize_input_frames: false lstm_prior_ref: 'prior' "
      "output_symbol_table_ref: 'syms' silence_prior_deweight: 1.5 prior_smoothing: 0.5 "
      "lm_weight: 2");
  // A later entry of a label replaces an earlier one.
  const std::vector<double> p = {0.1 * std::exp(-1.5), 0.2 * std::exp(-1.5), 0.3, 0.4};
  // The sum is taken after de-weighting and after the repeated label is resolved, so the replaced
  // 0.9 plays no part. It comes to about 0.767.
  const double sum = p[0] + p[1] + p[2] + p[3];
  const std::vector<float> x = {-1, -2, 0, 0.5f};
  const auto out = Run(stream.get(), {x});
  ASSERT_EQ(out.size(), 1u);
  for (int k = 0; k < 4; ++k) {
    // Smoothing multiplies the log prior, and lm_weight divides the whole cost. For k = 3, log(0.4
    // / 0.767) is about -0.651, half of it -0.325, and (-0.5 - 0.325) / 2 gives about -0.413.
    const double log_prior = 0.5 * std::log(p[k] / sum);
    EXPECT_NEAR(out[0][k], (-x[k] + log_prior) / 2, 1e-5) << k;
  }
}

// Kinds of the objects handed out: frame indices, S(tart), E(nd), F(lush),
// X (end-of-segment flush).
std::string Kinds(const OutputQueue& queue) {
  std::string s;
  for (const ObjectPtr& o : queue) {
    // The separator is added before the kind is known, so an object of another kind after the
    // first shows up as an extra space.
    if (!s.empty()) s += " ";
    if (auto* f = dynamic_cast<const Frame*>(o.get())) {
      s += std::to_string(f->index);
    } else if (dynamic_cast<const UtteranceStartSignal*>(o.get())) {
      s += "S";
    } else if (dynamic_cast<const UtteranceEndSignal*>(o.get())) {
      s += "E";
    } else if (auto* flush = dynamic_cast<const FlushSignal*>(o.get())) {
      s += flush->end_of_segment ? "X" : "F";
    }
  }
  return s;
}

// Signals must not overtake frames that are still waiting to be run, nor be held back when nothing
// is waiting for them.
TEST_F(LstmComputeStreamTest, SignalPositions) {
  struct Row {
    int sequence_length;
    std::vector<std::string> input;
    std::vector<std::string> emitted;  // after each input
  };
  // With length 3 a plain flush stays queued behind frame 0, while an end-of-segment flush
  // releases "0 X" at once. In the row with length 4, reaching the fourth frame emits nothing: all
  // five frames come out at the end signal, so the length does not cut a segment.
  const std::vector<Row> rows = {
      {1, {"S", "0", "F", "1", "E"}, {"S", "0", "F", "1", "E"}},
      {3, {"S", "0", "F", "1", "E"}, {"", "", "", "", "S 0 F 1 E"}},
      {3, {"0", "X", "1", "F", "E"}, {"", "0 X", "", "", "1 F E"}},
      {4, {"0", "1", "2", "3", "4", "E"}, {"", "", "", "", "", "0 1 2 3 4 E"}},
      // A segment end with nothing pending.
      {3, {"E", "E"}, {"E", "E"}},
      {3, {"F", "E"}, {"", "F E"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(absl::StrCat(row.sequence_length, ": ", absl::StrJoin(row.input, " ")));
    auto stream =
        Stream(std::string(kNet) + "expected_sequence_length: " + std::to_string(row.sequence_length));
    int t = 0;
    for (size_t i = 0; i < row.input.size(); ++i) {
      // A new queue for each input shows exactly what that input released, not what has gathered
      // so far.
      OutputQueue queue;
      const std::string& in = row.input[i];
      Res res;
      if (in == "S") {
        res = stream->ProcessSignal(std::make_shared<UtteranceStartSignal>(), &queue);
      } else if (in == "E") {
        res = stream->ProcessSignal(std::make_shared<UtteranceEndSignal>(), &queue);
      } else if (in == "F" || in == "X") {
        res = stream->ProcessSignal(std::make_shared<FlushSignal>(in == "X"), &queue);
      } else {
        res = stream->ProcessData(
            std::static_pointer_cast<const Frame>(MakeFrame(t, "", {float(t), 0, 0})), &queue);
        // Advances on frames and not on signals, so the numbers in a row's input match the frame
        // indices.
        ++t;
      }
      ASSERT_TRUE(res.ok()) << res;
      EXPECT_EQ(Kinds(queue), row.emitted[i]) << "after input " << i;
      for (const ObjectPtr& o : queue) {
        if (auto* f = dynamic_cast<const Frame*>(o.get())) {
          // Index and timestamp must be those of the input frame even when the output is produced
          // much later, at the segment end.
          EXPECT_EQ(f->timestamp, 1000 * f->index);
          // The first input value is the frame's index, so a score attached to the wrong frame is
          // noticed. Exact comparison works although negating 0 gives -0, because the two compare
          // equal.
          EXPECT_EQ(f->GetFrame(), (std::vector<float>{-float(f->index), 0, 0}));
        }
      }
    }
  }
}

// Reads through the base class's Connect and Read instead of calling the processing methods
// directly, which checks that the overrides are reached and that their output order survives. The
// loop ends at the first status that is not OK.
TEST_F(LstmComputeStreamTest, ThroughTheStreamBase) {
  auto stream = Stream(kNet);
  auto upstream = std::make_shared<testing_util::ScriptedStream>(std::vector<ObjectPtr>{
      testing_util::Start(), MakeFrame(0, "", {1, 2, 3}), testing_util::End()});
  ASSERT_TRUE(stream->Connect(upstream).ok());
  OutputQueue all;
  ObjectPtr object;
  while (stream->Read(&object).ok()) all.push_back(object);
  EXPECT_EQ(Kinds(all), "S 0 E");
}

TEST_F(LstmComputeStreamTest, WrongFrameSizes) {
  // Length 1 runs a frame at once and length 3 holds it back, and in both cases the size must be
  // checked on arrival instead of when the segment runs.
  for (int length : {1, 3}) {
    auto stream = Stream(std::string(kNet) + "expected_sequence_length: " + std::to_string(length));
    OutputQueue queue;
    Res res = stream->ProcessData(
        std::static_pointer_cast<const Frame>(MakeFrame(0, "", {})), &queue);
    EXPECT_EQ(res.code(), STREAM_INVALID_FRAME_DIMENSION);
    EXPECT_STREQ(res.Message(), "Frame Vector size must be > 0, was 0.");
    res = stream->ProcessData(
        std::static_pointer_cast<const Frame>(MakeFrame(0, "", {1, 2})), &queue);
    EXPECT_EQ(res.code(), STREAM_INVALID_FRAME_DIMENSION);
    EXPECT_STREQ(res.Message(),
                 "Frame Vector dimension must be 3 and is 2; Ensure your configuration is set "
                 "appropriately.");
    // A refused frame must not be left pending either: the Run below expects exactly one output
    // for its one frame, so a leftover would change the count.
    EXPECT_TRUE(queue.empty());
    // A frame that fits still runs.
    EXPECT_EQ(Run(stream.get(), {{1, 2, 3}}).size(), 1u);
  }
}

// Frame t uses seed + t, so Frames(6, 1) and Frames(4, 50) share no seeds. The width of 5 has to
// match the input size given to LstmNetwork below.
std::vector<std::vector<float>> Frames(int n, uint32_t seed) {
  std::vector<std::vector<float>> frames;
  for (int t = 0; t < n; ++t) frames.push_back(kefo::testing::RandomFloats(5, seed + t));
  return frames;
}

// Sizes are asserted before indexing, so a missing frame or value ends the comparison instead of
// reading out of range.
void ExpectNear(const std::vector<std::vector<float>>& a,
                const std::vector<std::vector<float>>& b, float tolerance) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t t = 0; t < a.size(); ++t) {
    ASSERT_EQ(a[t].size(), b[t].size());
    for (size_t i = 0; i < a[t].size(); ++i) EXPECT_NEAR(a[t][i], b[t][i], tolerance) << t;
  }
}

// Runs with float and with 8-bit weights, as the rules for keeping and resetting state must hold
// for both.
TEST_F(LstmComputeStreamTest, RecurrentState) {
  for (int weight_type : {kefo::TYPE_FLOAT, kefo::TYPE_UINT8}) {
    SCOPED_TRACE(weight_type);
    // The weight type is part of the name so that the second network does not collide with the
    // first in the directory or the resource manager.
    const std::string name = "lstm" + std::to_string(weight_type);
    AddNetwork(name, *lstm_testing::LstmNetwork(5, 8, 4, weight_type));
    const std::string p = "neural_network_config_ref: '" + name + "' normalize_input_frames: false ";
    const auto first = Frames(6, 1), second = Frames(4, 50);

    // Per frame: the second segment starts from the initial state.
    auto per_frame = Stream(p);
    const auto out1 = Run(per_frame.get(), first);
    const auto out2 = Run(per_frame.get(), second);
    auto fresh = Stream(p);
    // Both streams perform the same steps from the same state, so the results must be identical,
    // not just near.
    EXPECT_EQ(out2, Run(fresh.get(), second));
    for (const auto& frame : out2) {
      // Equal infinities would pass the comparison above, so the values are checked to be finite
      // as well.
      for (float v : frame) EXPECT_TRUE(std::isfinite(v));
    }
    // The state carries over from frame to frame within a segment.
    auto restart = Stream(p);
    // The same frame is scored once as the first of a segment and once after frame 0. If the
    // results agreed, the network would not be using its state and the other checks here would
    // prove little.
    EXPECT_NE(Run(restart.get(), {first[1]})[0], out1[1]);

    // A flush without end of segment keeps the state.
    auto flushed = Stream(p);
    // Run cannot place a signal between frames, so the frames are fed by hand. No end signal is
    // needed, since each output follows its input at once.
    OutputQueue queue;
    for (size_t t = 0; t < first.size(); ++t) {
      ASSERT_TRUE(flushed
                      ->ProcessData(std::static_pointer_cast<const Frame>(
                                        MakeFrame(int(t), "", first[t])),
                                    &queue)
                      .ok());
      if (t == 2) {
        ASSERT_TRUE(flushed->ProcessSignal(std::make_shared<FlushSignal>(false), &queue).ok());
      }
    }
    std::vector<std::vector<float>> flushed_out;
    for (const ObjectPtr& o : queue) {
      if (auto* f = dynamic_cast<const Frame*>(o.get())) flushed_out.push_back(f->GetFrame());
    }
    // Equality with the run that had no flush shows that the flush after the third frame neither
    // reset the state nor lost a frame.
    EXPECT_EQ(flushed_out, out1);

    // Per segment gives what per frame gives, up to float rounding, in every
    // segment.
    auto per_segment = Stream(p + "expected_sequence_length: 100");
    ExpectNear(Run(per_segment.get(), first), out1, 1e-4f);
    // Reuses the stream of the line above, so it also checks that a whole-segment run leaves no
    // state behind for the next segment.
    ExpectNear(Run(per_segment.get(), second), out2, 1e-4f);
    // Longer than the sequence length the runner was created with.
    auto short_segment = Stream(p + "expected_sequence_length: 2");
    ExpectNear(Run(short_segment.get(), first), out1, 1e-4f);
  }
}

}  // namespace
}  // namespace vesko

// Declared outside the namespaces with C linkage, because this is the fixed entry point that
// libFuzzer calls.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace vesko {
namespace {

// The tables fuzzer's entry point on fitting tables and on tables that do
// not fit the network (each must be refused, not crash).
TEST(LstmTablesFuzzerTest, EntryPoint) {
  // Packs one fuzzer input: a flags byte, the table's size in two bytes with the low byte first,
  // the serialised table, then the prior text up to the end. A table of 300 bytes would get the
  // size bytes 0x2c and 0x01. Sizes from 65536 up do not fit, as the higher bits are lost.
  auto input = [](int flags, const std::vector<float>& mean, const std::vector<float>& std_dev,
                  const std::string& prior) {
    lstm::MeanStdDev table;
    for (float v : mean) table.add_mean(v);
    for (float v : std_dev) table.add_std_dev(v);
    const std::string bytes = table.SerializeAsString();
    std::string in(1, char(flags));
    in.push_back(char(bytes.size() & 0xff));
    in.push_back(char(bytes.size() >> 8));
    return in + bytes + prior;
  };
  const std::string priors =
      "label_prior { label: 'a' prior: 1 } label_prior { label: 'b' prior: 2 } "
      "label_prior { label: 'sil' prior: 3 }";
  // The sets range from fitting tables to a short mean list, a negative deviation, a label without
  // a prior and priors that are not positive. The input of bytes 1, 255, 255 announces a table of
  // 65535 bytes with nothing after it, so the size must be checked against what is left.
  for (const std::string& in :
       {input(7, {0, 1, 2}, {1, 2, 0.5f}, priors), input(1, {0, 1}, {1, 2}, ""),
        input(1, {0, 1, 2}, {1, -1, 1}, ""), input(2, {}, {}, "label_prior { label: 'a' }"),
        input(6, {}, {}, "label_prior { label: 'a' prior: -1 } label_prior { label: 'b' prior: 0 } "
                         "label_prior { label: 'sil' prior: 0 }"),
        std::string("\x01\xff\xff"), std::string("\x02\x00\x00label_prior {")}) {
    // The return value is 0 for good and bad input alike; what is really tested is that the call
    // returns at all.
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(in.data()), in.size()), 0);
  }
}

// Width and fill must apply to the signal's text as a whole, as they do for a string. The 18
// characters of "UtteranceEndSignal" in a width of 24 leave 6 stars, placed after the text when
// left-aligned and before it otherwise.
TEST(SignalTextTest, InsertionHonoursWidthAndFill) {
  const UtteranceEndSignal signal;
  for (const bool left : {false, true}) {
    std::ostringstream via_signal, via_string;
    // The closing bar shows that the width was used up. String insertion resets it to 0, so an
    // operator that ignored it would leave the bar padded instead.
    via_signal << (left ? std::left : std::right) << std::setfill('*') << std::setw(24) << signal
               << "|";
    via_string << (left ? std::left : std::right) << std::setfill('*') << std::setw(24)
               << std::string("UtteranceEndSignal") << "|";
    EXPECT_EQ(via_signal.str(), via_string.str());
  }
}

}  // namespace
}  // namespace vesko
