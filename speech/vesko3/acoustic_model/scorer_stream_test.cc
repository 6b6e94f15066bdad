/*
 * Tests the scorer and posterior streams on small models held by a resource manager. Make builds a
 * stream through the registry from text parameters, a scripted source feeds it, and the outputs
 * are compared with reference values computed frame by frame by Costs and Softmax. The tests cover
 * the timing of batches, the cost values, rejected parameters and frames, the sharing of one
 * scorer between streams, and the normalisation of posteriors.
 */
#include "speech/vesko3/acoustic_model/scorer_stream.h"

#include <any>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/vesko3/acoustic_model/posterior_stream.h"
#include "speech/vesko3/acoustic_model/testing/small_model_resources.h"
#include "speech/vesko3/acoustic_model/testing/small_models.h"
#include "speech/vesko3/acoustic_model/testing/vector_frame_source.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/frontend/base/stream_test_util.h"
#include "speech/vesko3/resource/resource.pb.h"

namespace vesko {
namespace {

using speech::SUCCESS;

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::FloatNear;
using ::testing::HasSubstr;
using ::testing::Pointwise;
using testing_util::Describe;
using testing_util::End;
using testing_util::ScriptedStream;
using testing_util::Start;

using Model = speech::AcousticModelInterface<float, float>;

// Feature frame t of the tests: value 0.4 t + 0.1 d in dimension d.
std::vector<float> Features(int t, int dim = testing::kSmallDim) {
  std::vector<float> x(dim);
  // Frame 2 has 0.8 + 0.3 = 1.1 in dimension 3. The values differ by frame and by dimension, so
  // swapped frames or dimensions would change the costs.
  for (int d = 0; d < dim; ++d) x[d] = 0.4f * t + 0.1f * d;
  return x;
}

ObjectPtr FeatureFrame(int t, int dim = testing::kSmallDim) {
  return testing_util::MakeFrame(t, "in", Features(t, dim));
}

// Input frames F0 ... F(n-1) between an utterance start and (with_end) end.
std::vector<ObjectPtr> Utterance(int n, bool with_end = true) {
  // Utterance(2) is four objects: start, frame 0, frame 1, end. The read counts expected by
  // BatchesAndSignals rest on this layout.
  std::vector<ObjectPtr> input = {Start()};
  for (int t = 0; t < n; ++t) input.push_back(FeatureFrame(t));
  if (with_end) input.push_back(End());
  return input;
}

// The shared manager holds "float" (3 states), "six" (6 states), "selected"
// (3 states, 20 centroids) and "hybrid" (3 states with a one-class
// transform); all of dimension 8.
class ScorerStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::BuildModelResources({{"float", "FloatAcousticModel", "float.bin"},
                                  {"six", "FloatAcousticModel", "six.bin"},
                                  {"selected", "FloatAcousticModel", "selected.bin"},
                                  {"hybrid", "HybridIntegerAcousticModel", "quantized.bin"}},
                                 testing::SmallModelDir("scorer_stream_test"), &manager_);
  }

  const Model& GetModel(const std::string& name) {
    const Model* model = nullptr;
    EXPECT_TRUE(manager_.GetResource(name, &model).ok());
    return *model;
  }

  // A stream of class classname initialised with params given as text.
  std::shared_ptr<ScorerStream<float>> Make(const std::string& params_text,
                                            Res* init = nullptr,
                                            const std::string& classname =
                                                "FloatScorerStream") {
    Params params;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(params_text, &params))
        << params_text;
    std::shared_ptr<ScorerStream<float>> stream(dynamic_cast<ScorerStream<float>*>(
        ObjectRegistry::Instance::get()->Create(classname)));
    EXPECT_NE(stream, nullptr);
    // The stream puts its name in front of its error messages, so the expected texts that begin
    // with "scorer:" depend on it.
    stream->set_name("scorer");
    // Has to come before Init, which looks the model up through the manager and aborts when there
    // is none.
    stream->SetResourceManager(&manager_);
    Res status = stream->Init(params);
    // A caller that passes init gets the status to examine, whatever it is; without it the
    // initialisation must succeed.
    if (init != nullptr) {
      *init = status;
    } else {
      EXPECT_TRUE(status.ok()) << status.Message();
    }
    return stream;
  }

  // The costs of every state of the model for feature frame t, by a fresh
  // scorer (and, with centroids > 0, a fresh selection) of the model.
  std::vector<float> Costs(const Model& model, int t, int centroids = 0) {
    // The source holds only frame t, at position 0, so the range to score is [0, 1) whatever t is.
    // The result is the cost of a frame scored alone, independent of any batch.
    testing::VectorFrameSource source({{Features(t)}});
    std::unique_ptr<speech::AcousticScorerInterface<float, float>> scorer(
        model.GetScorer()->Clone());
    scorer->SetFeatureSource(&source);
    std::unique_ptr<speech::GaussSelectionInterface<float>> selection;
    if (centroids > 0) {
      // The feature source and the cutoff must be set before ComputeActivations, and that must run
      // before the masks are fetched below.
      selection.reset(model.GetGaussSelection()->Clone());
      selection->SetFeatureSource(&source);
      selection->SetCentroidCutoff(centroids);
      selection->ComputeActivations(0, 1, 1);
    }
    std::vector<float> costs(scorer->NumStates());
    for (int j = 0; j < scorer->NumStates(); ++j) {
      scorer->ScoreFrames(j, 0, 1,
                          selection != nullptr ? selection->GetActivations(j) : nullptr,
                          selection != nullptr ? selection->GetActivationsModulus() : 0,
                          &costs[j]);
    }
    return costs;
  }

  // GoogleTest makes a new fixture object for each test, so each starts with its own manager.
  // Streams are locals of the test bodies and are gone before the manager and its models.
  ResourceManager manager_;
};

// Reads stream over input until a failure; each output is described with
// the number of input reads done when it came out ("0@4": frame 0 after the
// fourth read).
std::vector<std::string> ReadTimed(InputStream* stream,
                                   const std::vector<ObjectPtr>& input,
                                   Res* end = nullptr) {
  auto source = std::make_shared<ScriptedStream>(input);
  EXPECT_TRUE(stream->Connect(source).ok());
  std::vector<std::string> out;
  ObjectPtr object;
  Res res;
  // Every status that is not OK ends the loop, the regular end of the stream included; the caller
  // tells them apart through end.
  while ((res = stream->Read(&object)).ok()) {
    const auto* frame = dynamic_cast<const Frame*>(object.get());
    out.push_back(absl::StrCat(frame != nullptr ? absl::StrCat(frame->index)
                                                : Describe(object),
                               "@", source->reads()));
  }
  if (end != nullptr) *end = res;
  return out;
}

TEST_F(ScorerStreamTest, BatchesAndSignals) {
  auto flush = std::make_shared<FlushSignal>();
  struct Case {
    const char* what;
    int batch;
    std::vector<ObjectPtr> input;
    std::vector<std::string> expected;
  };
  std::vector<ObjectPtr> flush_first = {Start(), flush, FeatureFrame(0), End()};
  // In the seven-frame case the start is read 1 and frames 0 to 2 are reads 2 to 4, so all three
  // come out at 4, and frames 3 to 5 at 7. Frame 6 is read 8, but waits for the end signal at read
  // 9. In the flush case frame 0 is read 3 and comes out with the end signal at read 4.
  const std::vector<Case> cases = {
      {"batch 1 outputs every frame at once", 1, Utterance(2),
       {"S@1", "0@2", "1@3", "E@4"}},
      {"batch 3, seven frames, then the end", 3, Utterance(7),
       {"S@1", "0@4", "1@4", "2@4", "3@7", "4@7", "5@7", "6@9", "E@9"}},
      {"a signal with nothing buffered passes at once", 3, flush_first,
       {"S@1", "F@2", "0@4", "E@4"}},
      {"frames buffered at end of stream give nothing", 3, Utterance(2, false),
       {"S@1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto stream = Make(absl::StrCat("[vesko.ScorerParams.id] { acoustic_model_ref: "
                                    "'float' num_batch_frames: ",
                                    c.batch, " }"));
    Res end;
    EXPECT_THAT(ReadTimed(stream.get(), c.input, &end), ElementsAreArray(c.expected));
    // Frames left in the buffer are not an error: the last case ends with the same status as the
    // others.
    EXPECT_EQ(end.code(), END_OF_STREAM);
  }
}

TEST_F(ScorerStreamTest, OutputFramesHoldTheModelCosts) {
  struct Case {
    const char* model;
    int batch;
    int centroids;
  };
  // Five frames are fed to each. Batch 1 scores every frame by itself, batches 2 and 3 leave a
  // remainder for the end signal, 5 fits exactly, and 7 and 16 never fill, so the end signal
  // scores everything. 16 is also the largest batch that the selection allows.
  const Case cases[] = {{"float", 1, 0}, {"float", 3, 0},   {"six", 7, 0},
                        {"hybrid", 2, 0}, {"selected", 16, 2}, {"selected", 3, 0},
                        {"float", 5, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StrCat(c.model, " batch ", c.batch, " centroids ", c.centroids));
    auto stream = Make(absl::StrCat(
        "[vesko.ScorerParams.id] { acoustic_model_ref: '", c.model,
        "' num_batch_frames: ", c.batch, " gauss_selection_centroids: ", c.centroids,
        " }"));
    const Model& model = GetModel(c.model);
    ASSERT_TRUE(stream->Connect(std::make_shared<ScriptedStream>(Utterance(5))).ok());
    std::vector<ObjectPtr> out;
    ObjectPtr object;
    while (stream->Read(&object).ok()) out.push_back(object);
    // The start signal, five cost frames and the end signal. Checked with ASSERT because the loop
    // indexes into out.
    ASSERT_EQ(out.size(), 7u);
    for (int t = 0; t < 5; ++t) {
      const auto& frame = dynamic_cast<const Frame&>(*out[t + 1]);
      EXPECT_EQ(frame.index, t);
      EXPECT_EQ(frame.timestamp, 1000 * t);
      EXPECT_EQ(TagOf(out[t + 1]), "");
      EXPECT_EQ(frame.Dimension(), model.GetScorer()->NumStates());
      EXPECT_EQ(frame.channels.size(), 1u);
      // "float" has no selection: centroids are then ignored.
      const int centroids = std::string(c.model) == "selected" ? c.centroids : 0;
      // Compared for exact equality: scoring in a batch must give the same bits as scoring the
      // frame alone.
      EXPECT_EQ(frame.channels[0], Costs(model, t, centroids)) << t;
    }
  }
}

TEST_F(ScorerStreamTest, InitFailures) {
  struct Case {
    std::string params;
    int code;
    std::string text;  // empty: any text
  };
  // Code -1 stands for any error. 'none' is not stored at all, while 'number' is stored but holds
  // an int instead of a model. The limit of 16 frames applies only when a selection is really
  // used: 17 frames pass with 0 centroids, and with "float", which has no selection.
  const std::vector<Case> cases = {
      {"", INITIALIZATION_ERROR, "Must set acoustic_model_ref in ScorerParams"},
      {"[vesko.ScorerParams.id] { acoustic_model_ref: 'float' num_batch_frames: 0 }",
       INITIALIZATION_ERROR, "ScorerParams.num_batch_frames must be > 0"},
      {"[vesko.ScorerParams.id] { acoustic_model_ref: 'none' }", -1, ""},
      {"[vesko.ScorerParams.id] { acoustic_model_ref: 'number' }", -1, ""},
      // One activation computation covers 16 frames.
      {"[vesko.ScorerParams.id] { acoustic_model_ref: 'selected' "
       "gauss_selection_centroids: 2 num_batch_frames: 17 }",
       INITIALIZATION_ERROR,
       "ScorerParams.num_batch_frames (17) must be <= 16 with Gaussian selection"},
      {"[vesko.ScorerParams.id] { acoustic_model_ref: 'selected' "
       "gauss_selection_centroids: 0 num_batch_frames: 17 }",
       SUCCESS, ""},
      {"[vesko.ScorerParams.id] { acoustic_model_ref: 'float' "
       "gauss_selection_centroids: 2 num_batch_frames: 17 }",
       SUCCESS, ""},
  };
  // Stored before the loop so that the lookup of 'number' finds a resource and fails on its type.
  manager_.StoreResource("number", std::any(std::make_shared<const int>(3)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    Res init;
    Make(c.params, &init);
    if (c.code == -1) {
      EXPECT_TRUE(init.IsError());
    } else {
      EXPECT_EQ(init.code(), c.code);
    }
    if (!c.text.empty()) EXPECT_STREQ(init.Message(), c.text.c_str());
  }
  // A scorer type outside the enumeration (parsed into the unknown fields)
  // is not read as MAX.
  for (int field : {ScorerParams::kScorerTypeFieldNumber,
                    ScorerParams::kGaussSelectionScorerTypeFieldNumber}) {
    SCOPED_TRACE(field);
    Params params;
    ScorerParams* scorer = params.MutableExtension(ScorerParams::id);
    scorer->set_acoustic_model_ref("float");
    // Adds 7, which is no scorer type, straight to the unknown fields, where the parser puts
    // enumeration values it does not know. The typed getter then still returns the default, so
    // only a look at the unknown fields can notice it.
    scorer->GetReflection()->MutableUnknownFields(scorer)->AddVarint(field, 7);
    std::unique_ptr<Object> stream(
        ObjectRegistry::Instance::get()->Create("FloatScorerStream"));
    auto* scorer_stream = dynamic_cast<ScorerStream<float>*>(stream.get());
    ASSERT_NE(scorer_stream, nullptr);
    scorer_stream->SetResourceManager(&manager_);
    const Res init = scorer_stream->Init(params);
    EXPECT_EQ(init.code(), INITIALIZATION_ERROR);
    // The message gives the value but not the field, so it is the same for both fields.
    EXPECT_STREQ(init.Message(), "Invalid scorer type: 7");
  }
}

TEST_F(ScorerStreamTest, FramesThatDoNotCoverTheModelFailBeforeBuffering) {
  // Both lists are emptied, since the stream counts the shorter of the two as the number of
  // channels.
  auto no_channels = std::make_shared<TaggedObject<Frame>>("");
  no_channels->channels.clear();
  no_channels->channel_scalars.clear();
  struct Case {
    const char* model;
    ObjectPtr frame;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"float", FeatureFrame(1, 7),
       "scorer: Frame of 7 values in channel 0 for a model of dimension 8."},
      {"hybrid", FeatureFrame(1, 3),
       "scorer: Frame of 3 values in channel 0 for a model of dimension 8."},
      {"hybrid", no_channels,
       "scorer: Frame of 0 channels for a model of 1 regression classes."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // With a batch of 2 the good frame waits in the buffer. Had the bad frame been buffered too,
    // it would have filled the batch and started scoring.
    auto stream = Make(absl::StrCat("[vesko.ScorerParams.id] { acoustic_model_ref: '",
                                    c.model, "' num_batch_frames: 2 }"));
    Res end;
    // The good frame before it is still buffered, and is scored at the next
    // signal when reading goes on.
    EXPECT_THAT(ReadTimed(stream.get(), {Start(), FeatureFrame(0), c.frame, End()}, &end),
                ElementsAre("S@1"));
    EXPECT_EQ(end.code(), STREAM_INVALID_FRAME_DIMENSION);
    EXPECT_STREQ(end.Message(), c.text.c_str());
    ObjectPtr object;
    // Reading goes on with the end signal, which makes the stream score the one buffered frame; it
    // comes out first, so the failure has not lost it.
    ASSERT_TRUE(stream->Read(&object).ok());
    EXPECT_THAT(Describe(object), ::testing::StartsWith("0="));
  }
}

TEST_F(ScorerStreamTest, ScorerTypeOfTheSharedScorerWins) {
  // The first stream creates the shared scorer as SUM; the second asks for
  // MAX, is told so, and scores with the shared SUM scorer.
  auto sum = Make("[vesko.ScorerParams.id] { acoustic_model_ref: 'float' scorer_type: SUM }");
  // Capturing starts after the first stream is made, so the text can only come from the second
  // request.
  speech::TestLogCapture log;
  auto max = Make("[vesko.ScorerParams.id] { acoustic_model_ref: 'float' scorer_type: MAX }");
  EXPECT_THAT(log.Text(),
              HasSubstr("Shared scorer exists as SUM; keeping it for the request of MAX."));
  const Model& model = GetModel("float");
  std::vector<float> costs[2];
  int i = 0;
  for (auto* stream : {sum.get(), max.get()}) {
    ASSERT_TRUE(stream->Connect(std::make_shared<ScriptedStream>(Utterance(1))).ok());
    ObjectPtr object;
    ASSERT_TRUE(stream->Read(&object).ok());
    // The first read returns the start signal and the second the cost frame. A batch larger than
    // one does not change this, as the end signal then brings the frame out.
    ASSERT_TRUE(stream->Read(&object).ok());
    costs[i++] = dynamic_cast<const Frame&>(*object).channels[0];
  }
  // Costs clones the same shared scorer, so its reference values are SUM costs too.
  EXPECT_EQ(costs[0], Costs(model, 0));
  EXPECT_EQ(costs[1], costs[0]);
  // SUM log-adds both components: lower than the best component alone.
  std::unique_ptr<speech::AcousticScorerInterface<float, float>> scorer(
      model.GetScorer()->Clone());
  testing::VectorFrameSource source({{Features(0)}});
  scorer->SetFeatureSource(&source);
  std::vector<float> components;
  scorer->ScoreStateAtFrame(0, 0, &components);
  // Costs are negated logs, so adding likelihoods lowers them: two components of cost 2 give 2 -
  // ln 2, about 1.307, which is below the smaller of the two.
  EXPECT_LT(costs[0][0], std::min(components[0], components[1]));
}

// --- Posterior stream ---------------------------------------------------

std::vector<float> Softmax(const std::vector<float>& costs) {
  // Negated costs are taken relative to the largest, so the best state contributes exp(0) = 1 and
  // the sum cannot underflow to zero however large the costs are. Costs 10 and 11 give 1 and
  // 0.3679, hence 0.7311 and 0.2689.
  double best = -costs[0];
  for (float c : costs) best = std::max(best, -static_cast<double>(c));
  std::vector<float> p;
  double sum = 0;
  for (float c : costs) sum += std::exp(-c - best);
  for (float c : costs) p.push_back(static_cast<float>(std::exp(-c - best) / sum));
  return p;
}

TEST_F(ScorerStreamTest, PosteriorOfEveryFrame) {
  struct Case {
    std::string posterior;  // PosteriorParams as text; empty: no extension
    std::vector<int> states;
  };
  // The output follows the order of the list: [5, 2] puts state 5 at position 0. A state listed
  // twice appears twice and also counts twice in the normaliser, so [1, 1, 0] still sums to 1.
  const std::vector<Case> cases = {
      {"", {0, 1, 2, 3, 4, 5}},
      {"selected_state_indices: [5, 2]", {5, 2}},
      {"selected_state_indices: [1, 1, 0]", {1, 1, 0}},
  };
  const Model& model = GetModel("six");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.posterior);
    std::string params =
        "[vesko.ScorerParams.id] { acoustic_model_ref: 'six' num_batch_frames: 2 }";
    if (!c.posterior.empty()) {
      params += " [vesko.PosteriorParams.id] { " + c.posterior + " }";
    }
    auto stream = Make(params, nullptr, "PosteriorStream");
    std::vector<ObjectPtr> out;
    ASSERT_TRUE(stream->Connect(std::make_shared<ScriptedStream>(Utterance(3))).ok());
    ObjectPtr object;
    while (stream->Read(&object).ok()) out.push_back(object);
    std::vector<std::string> labels;
    for (const ObjectPtr& o : out) labels.push_back(dynamic_cast<const Frame*>(o.get()) ? "f" : Describe(o));
    // Signals pass through the posterior stream in their places. With a batch of 2 the third frame
    // is scored only when the end signal arrives.
    EXPECT_THAT(labels, ElementsAre("S", "f", "f", "f", "E"));
    for (int t = 0; t < 3; ++t) {
      const auto& frame = dynamic_cast<const Frame&>(*out[t + 1]);
      EXPECT_EQ(frame.index, t);
      EXPECT_EQ(frame.timestamp, 1000 * t);
      const std::vector<float> costs = Costs(model, t);
      // The costs are picked before the softmax, so the reference normalises over the selected
      // states alone and not over all six.
      std::vector<float> kept;
      for (int s : c.states) kept.push_back(costs[s]);
      // Softmax keeps the very unlikely states that the stream sets to 0. Each is below 1e-10 of
      // the best, so the difference vanishes in the tolerance.
      EXPECT_THAT(frame.channels[0], Pointwise(FloatNear(1e-6f), Softmax(kept)));
      const std::vector<float>& p = frame.channels[0];
      EXPECT_NEAR(std::accumulate(p.begin(), p.end(), 0.0), 1.0, 1e-6);
    }
  }
}

TEST(PosteriorStreamTest, ComputePosterior) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> costs;
    std::vector<float> expected;  // ignored when the status is an error
    int code;
  };
  // Costs 10, 11 and 40 differ from the best by 0, 1 and 30: 1 / (1 + e^-1) is 0.731059, and e^-30
  // is under the 1e-10 limit and becomes 0. For 3, 3 and 5 the normaliser is 2 + e^-2 = 2.135335.
  // The limit itself lies at ln(1e10), about 23.026. Two costs of 1e20 differ by 0 and share
  // evenly, since only differences enter.
  const std::vector<Case> cases = {
      {{10, 11, 40}, {0.731059f, 0.268941f, 0.0f}, SUCCESS},
      {{3, 3, 5}, {0.468311f, 0.468311f, 0.063379f}, SUCCESS},
      {{7}, {1.0f}, SUCCESS},
      // 23 below the best is kept, 23.1 is not.
      {{0, 23}, {1.0f, 1.026188e-10f}, SUCCESS},
      {{0, 23.1f}, {1.0f, 0.0f}, SUCCESS},
      {{1e20f, 1e20f}, {0.5f, 0.5f}, SUCCESS},
      {{}, {}, SUCCESS},
      {{1, nan}, {}, UNEXPECTED_INPUT},
      {{inf, inf}, {}, UNEXPECTED_INPUT},
      {{1, -inf}, {}, UNEXPECTED_INPUT},
  };
  // Used without Init: no states are selected, so the whole cost frame is normalised, and no model
  // is needed.
  PosteriorStream stream;
  stream.set_name("posterior");
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.costs));
    Frame scores;
    scores.index = 4;
    scores.timestamp = 40;
    scores.channels[0] = c.costs;
    Frame posterior;
    speech::TestLogCapture log;
    Res status = stream.ComputePosterior(scores, &posterior);
    EXPECT_EQ(status.code(), c.code);
    if (c.code != SUCCESS) {
      EXPECT_THAT(status.Message(), HasSubstr("posterior: Posterior normaliser"));
      // After an error the contents of posterior are left unchecked.
      continue;
    }
    EXPECT_EQ(posterior.index, 4);
    EXPECT_EQ(posterior.timestamp, 40);
    EXPECT_THAT(posterior.channels[0], Pointwise(FloatNear(1e-6f), c.expected));
    // An empty cost frame counts as success: it gives an empty posterior and a log message in
    // place of an error.
    if (c.costs.empty()) {
      EXPECT_THAT(log.Text(),
                  HasSubstr("Receieved empty frame; skipping posterior calculation."));
    }
  }
}

TEST_F(ScorerStreamTest, PosteriorInitFailures) {
  struct Case {
    std::string posterior;
    std::string text;  // of the status, or (log) of the error log
    bool log;
  };
  // The model has states 0 to 2, so 3 and -1 fall just outside at either end. The message names
  // the position in the list first and then the value: entry 1 holds 3. Cases marked log explain
  // themselves in the error log, so their text is looked for there and only the code of the status
  // is checked.
  const std::vector<Case> cases = {
      {"selected_state_indices: [0, 3]",
       "scorer: selected_state_indices[1] (3) is not a state of a model of 3 states",
       false},
      {"selected_state_indices: -1",
       "scorer: selected_state_indices[0] (-1) is not a state of a model of 3 states",
       false},
      {"selected_state_names: 'a'", "Selecting by name isn't supported yet.  Sorry!", true},
      {"selected_state_indices: 1 selected_state_names: 'a'",
       "Cannot select both via index and states: selected_state_indices: 1\n"
       "selected_state_names: \"a\"\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.posterior);
    speech::TestLogCapture log;
    Res init;
    Make("[vesko.ScorerParams.id] { acoustic_model_ref: 'float' } "
         "[vesko.PosteriorParams.id] { " + c.posterior + " }",
         &init, "PosteriorStream");
    EXPECT_EQ(init.code(), INITIALIZATION_ERROR);
    if (c.log) {
      EXPECT_THAT(log.Text(), HasSubstr(c.text));
    } else {
      EXPECT_STREQ(init.Message(), c.text.c_str());
    }
  }
  // The scorer's failures come first.
  Res init;
  // Both parts are wrong here: the model reference is missing and a selection by name is refused.
  // Getting the message about the reference shows that the scorer's Init runs before the selection
  // is read.
  Make("[vesko.PosteriorParams.id] { selected_state_names: 'a' }", &init,
       "PosteriorStream");
  EXPECT_STREQ(init.Message(), "Must set acoustic_model_ref in ScorerParams");
}

}  // namespace
}  // namespace vesko
