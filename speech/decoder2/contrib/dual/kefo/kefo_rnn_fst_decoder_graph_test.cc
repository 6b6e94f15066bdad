/*
 * Exercises the graph builder over an in-memory resource manager whose networks are fake runners,
 * then starts searches on the graphs it builds. The fixture stores the resources and counts the
 * runners requested, which shows how far a build got before it stopped. The table test covers
 * successful and refused builds, and the later tests check that a search turns down configurations
 * with a status and a log entry.
 */
#include "speech/decoder2/contrib/dual/kefo/kefo_rnn_fst_decoder_graph.h"

#include <any>
#include <climits>
#include <memory>
#include <string>

#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/decoder2/contrib/dual/dual_decoder_graph.h"
#include "speech/decoder2/contrib/dual/dual_search_params.pb.h"
#include "speech/decoder2/contrib/dual/influenced_stateful_model.h"
#include "speech/decoder2/contrib/dual/kefo/kefo_rnn_fst_decoder_params.pb.h"
#include "speech/decoder2/contrib/dual/kefo/kefo_rnnt_model.h"
#include "speech/decoder2/epsilon_words.h"
#include "speech/decoder2/fst_search.h"
#include "speech/decoder2/fst_search_params.pb.h"
#include "speech/decoder2/rescoring/fst_rescoring_lm.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/portable/fst/nlp_fst.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/lstm/lstm_resources.h"
#include "speech/vesko3/lstm/testing/fake_inference_runner.h"
#include "speech/vesko3/logs/logger.h"

namespace speech {
namespace {

using speech_decoder::DualDecoderGraph;
using speech_decoder::InfluencedStatefulModel;
using speech_decoder::KefoRnnFstDecoderParams;
using speech_decoder::KefoRnntModel;
using vesko::testing::FakeInferenceRunner;

// Labels are 0, 1 and 2. The same number sizes both fake networks, and the built model's label
// range is expected to end at it.
constexpr int kLabels = 3;

// Two states joined by one arc: the FST accepts just the sequence of the single label 1, at cost
// 0. The return type matters, because std::any records the exact static type it is given and the
// fixture stores this pointer directly.
std::shared_ptr<const nlp_fst::StdFst> OneArcFst() {
  auto fst = std::make_shared<nlp_fst::StdVectorFst>();
  fst->AddState();
  fst->AddState();
  fst->SetStart(0);
  fst->AddArc(0, nlp_fst::StdArc(1, 1, 0.0f, 1));
  fst->SetFinal(1, nlp_fst::StdArc::Weight::One());
  return fst;
}

class KefoRnnFstDecoderGraphTest : public ::testing::Test {
 protected:
  KefoRnnFstDecoderGraphTest() {
    // Kept in a member as well as in the manager, so that a test can compare addresses with the
    // FST inside a built graph.
    graph_fst_ = OneArcFst();
    manager_.StoreResource("graph", std::any(graph_fst_));
    // A second, separate FST serves as the rescoring LM, so its address differs from the graph's.
    manager_.StoreResource("lm", std::any(OneArcFst()));
    auto logger = std::make_shared<vesko::Logger>(-1);
    // The stored pointer leads to another shared_ptr, so the resource type here is itself
    // shared_ptr<Logger>, one level deeper than for the other resources.
    manager_.StoreResource(
        "logger", std::any(std::make_shared<const std::shared_ptr<vesko::Logger>>(logger)));
    // The factory captures the fixture and counts each call, so a runner is counted when it is
    // asked for and not when the resource is stored.
    auto prediction = vesko::NeuralNetworkResource::ForRunnerFactory([this]() {
      ++runners_made_;
      return new FakeInferenceRunner(kLabels, 2, 4);
    });
    auto joint = vesko::NeuralNetworkResource::ForRunnerFactory([this]() {
      ++runners_made_;
      auto* runner = new FakeInferenceRunner(2, kLabels, 0);
      // The joint runner needs a second input, registered under the layer name that the model
      // header exports. Its size of 2 equals the second size given to the prediction runner.
      runner->AddAuxInput(speech_decoder::kJointLayerName, 2);
      return runner;
    });
    // Converted to a pointer to const before it enters std::any, which would otherwise record
    // whatever type ForRunnerFactory returns.
    manager_.StoreResource("prediction", std::any(std::shared_ptr<const vesko::NeuralNetworkResource>(
                                             std::move(prediction))));
    manager_.StoreResource("joint", std::any(std::shared_ptr<const vesko::NeuralNetworkResource>(
                                        std::move(joint))));
    // A network the engine refuses: the resource makes no runner.
    manager_.StoreResource("refused",
                           std::any(std::shared_ptr<const vesko::NeuralNetworkResource>(
                               vesko::NeuralNetworkResource::ForRunnerFactory(
                                   []() -> kefo::InferenceRunner* { return nullptr; }))));
  }

  // Decoder parameters over the resources above, then `extra` (text of
  // KefoRnnFstDecoderParams) merged in.
  static vesko::DecoderParams Params(const std::string& extra) {
    vesko::DecoderParams params;
    params.MutableExtension(vesko::FstDecoderParams::id)->set_decoder_fst_ref("graph");
    KefoRnnFstDecoderParams* kefo = params.MutableExtension(KefoRnnFstDecoderParams::id);
    kefo->set_sos_id(0);
    auto* model = kefo->MutableExtension(speech_decoder::KefoRnntModelParams::id);
    model->set_decoder_network_ref("prediction");
    model->set_joint_network_ref("joint");
    // Merging comes last, so a field in `extra` replaces the default set above and the rest
    // survive: naming only decoder_network_ref 'absent' leaves the joint reference at "joint".
    // EXPECT is used because ASSERT cannot return from a function that yields a value.
    EXPECT_TRUE(google::protobuf::TextFormat::MergeFromString(extra, kefo)) << extra;
    return params;
  }

  vesko::ResourceManager manager_;
  std::shared_ptr<const nlp_fst::StdFst> graph_fst_;
  // Calls to the counting factories since the last reset. The factory behind "refused" does not
  // add to it.
  int runners_made_ = 0;
};

// A dynamic_cast of null gives null, so this one check fails both for a missing registration and
// for a builder of another type.
TEST_F(KefoRnnFstDecoderGraphTest, RegisteredUnderKefoRnnFst) {
  std::unique_ptr<vesko::DecoderGraphBuilder> builder(
      vesko::DecoderGraphBuilderRegistry::Instance::get()->Create(
          vesko::FstDecoderParams::KEFO_RNN_FST));
  EXPECT_NE(dynamic_cast<KefoRnnFstDecoderGraphBuilder*>(builder.get()), nullptr);
}

// Each row names the parameters, the expected outcome and the number of runners requested by then.
// A refused joint network gives 1, because the prediction runner was already made and the refusing
// factory does not count. A start label of -1 gives 2, because the model checks it only after both
// runners exist. A code of -1 marks a failed lookup, whose status is taken from the manager at run
// time.
TEST_F(KefoRnnFstDecoderGraphTest, BuildsOrRefuses) {
  enum Model { kNone, kPlain, kInfluenced };
  // Opens the model extension in protobuf text format; each row that uses it supplies the closing
  // brace.
  const std::string prefix = "[speech_decoder.KefoRnntModelParams.id] { ";
  const struct {
    const char* name;
    std::string extra;
    std::string fst_ref;
    int code;  // 0: built
    std::string message;
    Model model;
    int runners;  // runners asked of the network resources
  } cases[] = {
      {"plain model", "", "graph", 0, "", kPlain, 2},
      {"model type unknown", "model_type: UNKNOWN", "graph", vesko::INITIALIZATION_ERROR,
       "Cannot create model.", kNone, 0},
      {"missing graph fst", "", "absent", -1, "", kNone, 0},
      {"missing prediction network", prefix + "decoder_network_ref: 'absent' }", "graph", -1, "",
       kNone, 0},
      {"missing joint network", prefix + "joint_network_ref: 'absent' }", "graph", -1, "", kNone,
       0},
      {"prediction network makes no runner", prefix + "decoder_network_ref: 'refused' }",
       "graph", vesko::INITIALIZATION_ERROR,
       "Network resource 'refused' makes no inference runner", kNone, 0},
      {"joint network makes no runner", prefix + "joint_network_ref: 'refused' }", "graph",
       vesko::INITIALIZATION_ERROR, "Network resource 'refused' makes no inference runner",
       kNone, 1},
      {"no start label", "sos_id: -1", "graph", vesko::INITIALIZATION_ERROR, "", kNone, 2},
      {"rescoring without components", "rescoring { type: NONE }", "graph", 0, "", kPlain, 2},
      {"rescoring with an fst lm",
       "rescoring { type: STD_FST model_ref: 'lm' lm_params { model_name: 'bias' } }", "graph", 0,
       "", kInfluenced, 2},
      {"rescoring lm missing", "rescoring { type: STD_FST model_ref: 'absent' }", "graph", -1, "",
       kNone, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is shared by all rows, so the count has to start again for each.
    runners_made_ = 0;
    vesko::DecoderParams params = Params(c.extra);
    // The FST reference lives in a different extension from the one `extra` is merged into, so it
    // is set separately.
    params.MutableExtension(vesko::FstDecoderParams::id)->set_decoder_fst_ref(c.fst_ref);
    KefoRnnFstDecoderGraphBuilder builder;
    std::unique_ptr<speech_decoder::DecoderGraph> graph;
    const vesko::Res status = builder.Build(manager_, params, &graph);
    // Checked before the outcomes part ways, so refused builds are held to their count too.
    EXPECT_EQ(runners_made_, c.runners);
    if (c.model == kNone) {
      EXPECT_TRUE(status.IsError());
      // A failed build must leave the output pointer untouched, here still null.
      EXPECT_EQ(graph, nullptr);
      if (c.code == -1) {
        // A lookup failure is the manager's own status.
        const nlp_fst::StdFst* none = nullptr;
        // Every failing row looks up the name 'absent', so one FST lookup gives the expected
        // status for all. For the network rows this relies on the status not depending on the
        // resource type.
        const vesko::Res expected = manager_.GetResource("absent", &none);
        EXPECT_EQ(status.code(), expected.code());
        EXPECT_STREQ(status.Message(), expected.Message());
      } else {
        EXPECT_EQ(status.code(), c.code);
        // A row with an empty message checks only the code, as for the start label of -1.
        if (!c.message.empty()) EXPECT_EQ(std::string(status.Message()), c.message);
      }
      continue;
    }
    // ASSERT rather than EXPECT, because the lines below dereference the graph.
    ASSERT_TRUE(status.ok()) << status.Message();
    auto* dual = dynamic_cast<DualDecoderGraph*>(graph.get());
    ASSERT_NE(dual, nullptr);
    // Compares addresses: the graph must use the manager's FST itself and not a copy.
    EXPECT_EQ(&dual->fst(), graph_fst_.get());
    // The search checks labels against these: the joint's outputs, and
    // for the influenced model also every negative label (the LM's alone).
    std::unique_ptr<speech_decoder::ModelStateSpace> space(dual->model()->CreateStateSpace());
    // A plain model starts at the blank, label 0, while the influenced one reaches down to
    // INT_MIN. Both end at 3, since the wrapper changes only the lower bound.
    EXPECT_EQ(space->Labels().lowest, c.model == kPlain ? 0 : INT_MIN);
    EXPECT_EQ(space->Labels().end, kLabels);
    if (c.model == kPlain) {
      EXPECT_NE(dynamic_cast<KefoRnntModel*>(dual->model()), nullptr);
    } else {
      auto* influenced = dynamic_cast<InfluencedStatefulModel*>(dual->model());
      ASSERT_NE(influenced, nullptr);
      // The wrapper must still hold the RNN-T model it was built around, and its LM must be the
      // FST-backed kind.
      EXPECT_NE(dynamic_cast<KefoRnntModel*>(influenced->model()), nullptr);
      EXPECT_NE(dynamic_cast<speech_decoder::FstRescoringLm*>(
                    influenced->components()->rescoring_lm()),
                nullptr);
    }
  }
}

// A score cache that serves nothing: Init fails before any frame is asked.
class NoScores : public ScoreCacheInterface {
 public:
  void Reset() override {}
  float GetScore(int32_t, int32_t) override { return 0; }
  int32_t NumFramesReady(bool, int32_t) override { return 0; }
  int32_t NumStates() const override { return 2; }
  void SetCurrentFrame(int32_t) override {}
  void SetFeatureSource(FeatureInterface<float>*) override {}
  int32_t IntegerScoreScale() const override { return 1; }
  // The cache reports float scores in every case, so the integer case differs only in the search
  // parameters.
  bool UsesIntegerScores() const override { return false; }
};

// Tries each unsupported setting alone and then both together, over one graph that all cases
// share. The message must list exactly the settings at fault, joined by "and" when there are two.
TEST_F(KefoRnnFstDecoderGraphTest, SearchRefusesConfigurationsTheDualSearchCannotServe) {
  KefoRnnFstDecoderGraphBuilder builder;
  std::unique_ptr<speech_decoder::DecoderGraph> graph;
  ASSERT_TRUE(builder.Build(manager_, Params(""), &graph).ok());
  NoScores cache;
  speech_decoder::EpsilonWordSet epsilon_words;
  // The status says what the search has that the dual search cannot serve.
  const std::string needs =
      "The dual search needs score_type FLOAT, expand_decoder_graph false and a backtrace "
      "without prospective pruning; the search has ";
  const struct {
    const char* name;
    bool int_scores;
    bool expand;
    std::string message;
  } cases[] = {{"integer scores", true, false, needs + "score_type INT"},
               {"default graph expansion", false, true, needs + "expand_decoder_graph true"},
               {"both", true, true, needs + "score_type INT and expand_decoder_graph true"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    speech_decoder::FstSearchParams params;
    params.set_response(speech_decoder::FstSearchParams::WORD_LATTICE);
    if (c.int_scores) params.set_score_type(speech_decoder::FstSearchParams::INT);
    // Set only to turn expansion off; the other cases leave the field unset, which covers its
    // default.
    if (!c.expand) params.set_expand_decoder_graph(false);
    speech_decoder::FstSearchOptions options(graph.get(), &cache, &epsilon_words, nullptr);
    speech_decoder::FstSearch search;
    // Made anew for each case just before Init, so the errors counted below belong to that one
    // call.
    TestLogCapture log;
    const Res status = search.Init(params, options);
    EXPECT_EQ(status.code(), speech_decoder::INITIALIZATION_ERROR);
    EXPECT_EQ(std::string(status.Message()), c.message);
    int errors = 0;
    // Each comparison adds 0 or 1. The total must be exactly 1, so a refusal may not be logged
    // again as an error on its way up.
    for (const auto& entry : log.entries()) errors += entry.priority >= ANDROID_LOG_ERROR;
    EXPECT_EQ(errors, 1) << log.Text();
    EXPECT_NE(log.Text().find(c.message), std::string::npos) << log.Text();
  }
  // Prospective pruning is refused alike; float scores over the unexpanded
  // graph give the dual search space.
  std::unique_ptr<speech_decoder::AbstractSearchSpace> space(
      graph->CreateSearchSpace(true, false, true));
  EXPECT_EQ(space, nullptr);
  // Only the last argument differs from the refused call above, which pins that refusal on
  // prospective pruning.
  space.reset(graph->CreateSearchSpace(true, false, false));
  EXPECT_NE(space, nullptr);
}

// Runs Init twice with the same parameters and options, changing only the inspector name in
// between, so a difference in the message comes from the inspector.
TEST_F(KefoRnnFstDecoderGraphTest, LatticeInspectorWithoutAPathFailsInit) {
  KefoRnnFstDecoderGraphBuilder builder;
  std::unique_ptr<speech_decoder::DecoderGraph> graph;
  ASSERT_TRUE(builder.Build(manager_, Params(""), &graph).ok());
  NoScores cache;
  speech_decoder::EpsilonWordSet epsilon_words;
  speech_decoder::FstSearchParams params;
  params.set_response(speech_decoder::FstSearchParams::WORD_LATTICE);
  params.set_expand_decoder_graph(false);
  params.MutableExtension(speech_decoder::DualSearchParams::id)->set_max_model_cost(10);
  speech_decoder::FstSearchOptions options(graph.get(), &cache, &epsilon_words, nullptr);
  // The working configuration initialises; asking for the lattice inspector
  // while the lattice path is empty is a refusal, not an abort.
  {
    speech_decoder::FstSearch search;
    // Compares the message alone: the point is that no inspector refusal appears when none was
    // asked for.
    EXPECT_NE(std::string(search.Init(params, options).Message()), "unknown inspector class");
  }
  // The name is static state of FstSearch and not of one search object, so it must be set before
  // the Init it should affect.
  speech_decoder::FstSearch::SetInspectorClassName("LatticeInspector");
  speech_decoder::FstSearch search;
  TestLogCapture log;
  const Res status = search.Init(params, options);
  // Set again right after Init and ahead of the checks, so that the requested inspector does not
  // carry over into searches made later in the same process.
  speech_decoder::FstSearch::SetInspectorClassName("");
  EXPECT_EQ(status.code(), speech_decoder::INITIALIZATION_ERROR);
  EXPECT_EQ(std::string(status.Message()), "unknown inspector class");
  // The status text does not say which inspector was refused, so the log has to name it.
  EXPECT_NE(log.Text().find("LatticeInspector"), std::string::npos) << log.Text();
}

}  // namespace
}  // namespace speech
