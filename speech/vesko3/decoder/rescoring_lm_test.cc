/*
 * Drives the factory from text-format parameters to finished bundles and compares the LM tree,
 * weights, costs, log records and errors with values worked out by hand. The factory tests share a
 * fixture that fills a resource manager with small FSTs, a word table and a logger, and puts a
 * marker bundle into the output so that an untouched result can be recognized. The pipeline tests
 * load their resources from files in a temporary directory and then score sentences. Where a test
 * needs a partial LM or a decorator, it registers a class for its own duration under a type that
 * otherwise has no builder.
 */
#include "speech/vesko3/decoder/rescoring_lm.h"

#include <any>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/decoder2/rescoring/ngram_fst_rescoring_lm.h"
#include "speech/decoder2/rescoring/padding_rescoring_lm.h"
#include "speech/decoder2/rescoring/replace_rescoring_lm.h"
#include "speech/decoder2/rescoring/testing/backoff_fst.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/fst/testing/fst_test_files.h"
#include "speech/vesko3/logs/logger.h"
#include "speech/vesko3/pipeline/pipeline.pb.h"
#include "speech/vesko3/pipeline/pipeline_builder.h"
#include "speech/vesko3/resource/mmap_loudslm_base.h"
#include "speech/vesko3/resource/testing/loudslm_test_files.h"
#include "speech/vesko3/rescoring/lattice_lm_rescorer.pb.h"
#include "speech/vesko3/rescoring/multiple_rescoring_lm.h"
#include "speech/vesko3/rescoring/non_terminal_tuple.pb.h"

namespace vesko {
namespace {

using speech_decoder::NgramFstRescoringLm;
using speech_decoder::PaddingRescoringLm;
using speech_decoder::ReplaceRescoringLm;
using speech_decoder::RescoringComponents;
using speech_decoder::RescoringLm;
using speech_decoder::RescoringWeights;
using speech_decoder::WeightCombinationParams;
using ::testing::ElementsAre;
using ::testing::FloatEq;
using ::testing::HasSubstr;

// These must match the order in which the fixture adds its words: "<eps>" takes 0, "a" 1, "b" 2,
// "</s>" 3 and so on up to "</c>" with 6.
constexpr int kA = 1, kB = 2, kEnd = 3, kClass = 4, kOpen = 5, kClose = 6;

// <s> (0) --a/1--> 2, --eps/0.5--> unigram (1);
// 1: a/2 --> 2, b/3 --> 3, $CLASS/4 --> 1, final 1.5;
// 2: b/0.25 --> 3, --eps/0.75--> 1; 3: --eps/0.1--> 1, final 0.2.
std::unique_ptr<nlp_fst::StdVectorFst> TestFst() {
  using speech_decoder::testing::MakeBackoffFst;
  // The row number is the state. A row holds the arcs as label, cost and next state, then the
  // back-off state (-1 for none), its cost and, where given, the final cost. Thus b from state 0
  // has no arc and costs 0.5 + 3 = 3.5 through state 1.
  return MakeBackoffFst({
      {{{kA, 1.0f, 2}}, 1, 0.5f},
      {{{kA, 2.0f, 2}, {kB, 3.0f, 3}, {kClass, 4.0f, 1}}, -1, 0, 1.5f},
      {{{kB, 0.25f, 3}}, 1, 0.75f},
      {{}, 1, 0.1f, 0.2f},
  });
}

// A parse error is only recorded, with the text, and the test goes on with whatever was read,
// since the function has to return a value.
RescoringParams Parse(const std::string& text) {
  RescoringParams params;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &params))
      << text;
  return params;
}

// Takes ownership of value. T is part of the stored type and must be the one that is looked up,
// which is why an StdVectorFst is stored with T given explicitly as StdFst.
template <typename T>
void Store(ResourceManager* manager, const std::string& name, T* value) {
  manager->StoreResource(name, std::any(std::shared_ptr<const T>(value)));
}

void StoreLogger(ResourceManager* manager, std::shared_ptr<Logger> logger) {
  // The pointer to the logger is itself the resource, so it is wrapped in a second shared_ptr to
  // match the type CreateSingle asks for.
  manager->StoreResource(
      "logger",
      std::any(std::make_shared<const std::shared_ptr<Logger>>(std::move(logger))));
}

// The weights and histories of LM lm along labels from its initial history.
std::vector<float> Score(RescoringLm* lm, const std::vector<int>& labels) {
  std::vector<float> costs;
  int32_t history = lm->InitialHistory();
  for (int label : labels) {
    RescoringWeights weights;
    // history goes in by value and comes back through the pointer, so the next label continues
    // from the state this one reached.
    EXPECT_TRUE(lm->Transition(history, label, &weights, &history, 0))
        << label;
    // Appends whatever weights the LM filled for this label; the n-gram LMs scored here give one
    // number for each label.
    costs.insert(costs.end(), weights.begin(), weights.end());
  }
  return costs;
}

// An n-gram LM that says its Transition may fail.
class PartialLm : public NgramFstRescoringLm {
 public:
  using NgramFstRescoringLm::NgramFstRescoringLm;
  // Only the answer changes, the scoring stays that of the base class. It is enough to make Create
  // add padding unless allow_partial is set.
  bool IsPartial() const override { return true; }
};

// Does what the STD_FST_LM builder does but makes a PartialLm, which gives the tests a registered
// type whose LM is partial.
class PartialLmBuilder : public RescoringLmBuilder {
 public:
  Res Build(const ResourceManager& manager, const RescoringParams& params,
            std::unique_ptr<RescoringLm>* lm) override {
    const nlp_fst::StdFst* fst = nullptr;
    RETURN_IF_ERROR(manager.GetResource(params.model_ref(), &fst));
    *lm = std::make_unique<PartialLm>(fst);
    return Res();
  }
};

// A decorator created by the registry; it is never asked to build.
class TestDecorator : public RescoringLmBuilder,
                      public speech_decoder::RescoringLmDecorator {
 public:
  // Both bases are needed: the registry creates the object as a builder, and Decorate then casts
  // it to a decorator. The error returned here shows when the class is used as an LM type instead.
  Res Build(const ResourceManager&, const RescoringParams&,
            std::unique_ptr<RescoringLm>*) override {
    return Res(NOT_IMPLEMENTED, "not a builder");
  }
};

// Registered only while the test that needs it runs.
template <typename X>
using ScopedBuilder =
    speech::KeyedRegistrar<RescoringParams_RescoreLmType, RescoringLmBuilder, X>;

class RescoringLmFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Labels are given in order from 0, in step with the constants at the top. Words that a test
    // adds later start at 7.
    for (const char* w : {"<eps>", "a", "b", "</s>", "$CLASS", "<c>", "</c>"}) {
      words_.AddSymbol(w);
    }
    // Two separate FST objects with the same content, so a test can give its components different
    // model resources.
    Store<nlp_fst::StdFst>(&manager_, "lm", TestFst().release());
    Store<nlp_fst::StdFst>(&manager_, "lm2", TestFst().release());
    // A start state without arcs: not a valid LM.
    auto invalid = new nlp_fst::StdVectorFst;
    invalid->SetStart(invalid->AddState());
    Store<nlp_fst::StdFst>(&manager_, "invalid", invalid);
    StoreLogger(&manager_, logger_);
    // The marker bundle. Create has to leave it in place on an error and when there is no LM.
    bundle_ = std::make_unique<RescoringComponents>();
    sentinel_ = bundle_.get();
  }

  void AddParams(const std::string& name, const std::string& text) {
    // Stored as a resource because a multiple LM names its components by reference.
    Store(&manager_, name, new RescoringParams(Parse(text)));
  }

  // The default allow_partial is true, so a test sees no padding around the LM unless it asks for
  // it.
  Res Create(const std::string& text, bool with_words = true,
             bool allow_partial = true) {
    return RescoringLmFactory::Create(manager_, Parse(text),
                                      with_words ? &words_ : nullptr,
                                      allow_partial, &bundle_);
  }

  // Compares addresses, not contents. A test that installs a new marker has to set sentinel_ along
  // with it.
  bool Untouched() const { return bundle_.get() == sentinel_; }

  // Returns the names in logging order and skips records of other kinds. The logger lives as long
  // as the test, so names from earlier Create calls are included.
  std::vector<std::string> LoggedModelNames() const {
    std::vector<std::string> names;
    for (const Loggable& item : logger_->Snapshot()) {
      if (item.HasExtension(RescoringLmLog::log_id)) {
        names.push_back(item.GetExtension(RescoringLmLog::log_id).model_name());
      }
    }
    return names;
  }

  ResourceManager manager_;
  nlp_fst::SymbolTable words_;
  std::shared_ptr<Logger> logger_ = std::make_shared<Logger>(-1);
  std::unique_ptr<RescoringComponents> bundle_;
  // Only an address to compare with; bundle_ owns the object, which is gone once a new bundle
  // replaces it.
  const RescoringComponents* sentinel_ = nullptr;
};

// Most of the cases leave out the type, which then reads as STD_FST_LM. PROD_LM, LSTM_LM and
// GEO_LM have no builder here and fail in the registry lookup.
TEST_F(RescoringLmFactoryTest, ConfigurationEdgeCases) {
  AddParams("none", "type: NONE");
  AddParams("std", "type: STD_FST_LM model_ref: 'lm'");
  AddParams("multi", "type: MULTI_RESCORING_LM");
  struct Case {
    const char* name;
    std::string params;
    bool with_words;
    int32_t code;     // 0: success
    std::string message;  // expected exactly
    // False covers two outcomes: an error, and a success that yields no LM. In both the marker
    // must still be in place.
    bool bundle;
  };
  const std::string multi = "type: MULTI_RESCORING_LM ";
  const std::vector<Case> cases = {
      {"top-level NONE", "type: NONE", true, 0, "", false},
      {"PROD_LM", "type: PROD_LM model_ref: 'lm'", true, UNREGISTERED_CLASS,
       "Type '2' is not registered.", false},
      {"LSTM_LM", "type: LSTM_LM", true, UNREGISTERED_CLASS,
       "Type '4' is not registered.", false},
      {"GEO_LM", "type: GEO_LM", true, UNREGISTERED_CLASS,
       "Type '7' is not registered.", false},
      {"multi whose only component is NONE",
       multi + "[vesko.MultipleRescoringParams.id] { rescoring_params_ref: 'none' "
               "mixture_weight: 1 }",
       true, 0, "", false},
      {"multi without its extension", multi, true, INITIALIZATION_ERROR,
       "MULTI_RESCORING_LM must have MultipleRescoringParams extension.", false},
      {"SUM with two components and one mixture weight",
       multi + "[vesko.MultipleRescoringParams.id] { rescoring_params_ref: 'std' "
               "rescoring_params_ref: 'std' mixture_weight: 0.5 }",
       true, INITIALIZATION_ERROR,
       "MultiRescoringLm must either have use_min_weight() = true or "
       "mixture_weight (1) must be the same size as rescoring_params_ref (2)",
       false},
      {"MIN with a mixture weight",
       multi + "[vesko.MultipleRescoringParams.id] { rescoring_params_ref: 'std' "
               "mixture_weight: 1 weight_mixing_method: MIN }",
       true, INITIALIZATION_ERROR,
       "MultiRescoringLM should not have mixture_weight components when "
       "weight_mixing_method != SUM",
       false},
      {"use_min_weight with a mixture weight",
       multi + "[vesko.MultipleRescoringParams.id] { rescoring_params_ref: 'std' "
               "mixture_weight: 1 use_min_weight: true }",
       true, INITIALIZATION_ERROR,
       "MultiRescoringLM should not have mixture_weight components when "
       "weight_mixing_method != SUM",
       false},
      {"a multiple component",
       multi + "[vesko.MultipleRescoringParams.id] { rescoring_params_ref: 'multi' "
               "mixture_weight: 1 }",
       true, INITIALIZATION_ERROR,
       "Only top-level RescoringParams can be of type MULTI_RESCORING_LM.", false},
      {"a missing component",
       multi + "[vesko.MultipleRescoringParams.id] { rescoring_params_ref: 'nope' "
               "mixture_weight: 1 }",
       true, RESOURCE_NOT_DEFINED, "Resource 'nope' not defined", false},
      {"a component of another type",
       multi + "[vesko.MultipleRescoringParams.id] { rescoring_params_ref: 'lm' "
               "mixture_weight: 1 }",
       true, RESOURCE_TYPE_MISMATCH, "", false},
      {"sentence-end symbol without word table",
       "model_ref: 'lm' lm_params { sentence_end_symbol: '</s>' }", false,
       INITIALIZATION_ERROR,
       "word_symbols are required if sentence_end_symbol is set.", false},
      {"sentence-end symbol missing from the word table",
       "model_ref: 'lm' lm_params { sentence_end_symbol: '<none>' }", true, 0, "",
       true},
      {"non-terminals without word table",
       "model_ref: 'lm' nonterminals { start_symbol: '<c>' stop_symbol: '</c>' "
       "reference_symbol: '$CLASS' }",
       false, INITIALIZATION_ERROR,
       "word_symbols are required if nonterminals are specified", false},
      {"non-terminal stop symbol missing from the word table",
       "model_ref: 'lm' nonterminals { start_symbol: '<c>' stop_symbol: '</x>' "
       "reference_symbol: '$CLASS' }",
       true, INITIALIZATION_ERROR, "Unknown symbol '</x>'", false},
      {"non-terminal reference looked up first",
       "model_ref: 'lm' nonterminals { start_symbol: '<y>' stop_symbol: '</x>' "
       "reference_symbol: '$NONE' }",
       true, INITIALIZATION_ERROR, "Unknown symbol '$NONE'", false},
      {"missing model", "model_ref: 'nope'", true, RESOURCE_NOT_DEFINED,
       "Resource 'nope' not defined", false},
      {"missing vocabulary", "model_ref: 'lm' vocabulary_ref: 'vocab'", true,
       RESOURCE_NOT_DEFINED, "Resource 'vocab' not defined", false},
      {"missing label set", "model_ref: 'lm' label_set_ref: 'labels'", true,
       RESOURCE_NOT_DEFINED, "Resource 'labels' not defined", false},
      {"decorator that is not a decorator",
       "model_ref: 'lm' decorator_type: STD_FST_LM", true, INITIALIZATION_ERROR,
       "Type '0' is not a rescoring LM decorator.", false},
      {"unregistered decorator", "model_ref: 'lm' decorator_type: GEO_LM", true,
       UNREGISTERED_CLASS, "Type '7' is not registered.", false},
      {"a single LM that is not valid", "model_ref: 'invalid'", true, 0, "",
       false},
      {"a plain n-gram LM", "model_ref: 'lm'", true, 0, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new marker for each case, because a successful case has replaced and deleted the previous
    // one.
    bundle_ = std::make_unique<RescoringComponents>();
    sentinel_ = bundle_.get();
    Res status = Create(c.params, c.with_words);
    EXPECT_EQ(status.code(), c.code) << status;
    // An empty message means that only the code is checked, as for the component that has the
    // wrong resource type.
    if (!c.message.empty()) EXPECT_EQ(std::string(status.Message()), c.message);
    if (c.bundle) {
      EXPECT_FALSE(Untouched());
      ASSERT_NE(bundle_, nullptr);
      EXPECT_TRUE(bundle_->IsValid());
    } else {
      EXPECT_TRUE(Untouched());
    }
  }
}

// Types outside this library's enumerations (the phone library's STD_FST
// is 8) arrive among the unknown fields: refused, not read as STD_FST_LM,
// as no decorator or as SUM.
TEST_F(RescoringLmFactoryTest, EnumNumbersArrivingUnknownAreRefused) {
  AddParams("std", "type: STD_FST_LM model_ref: 'lm'");
  struct Case {
    const char* name;
    std::string params;
    bool in_multi;  // the number goes into the MultipleRescoringParams
    int field;
    int32_t code;
    const char* message;
  } cases[] = {
      {"type", "model_ref: 'lm'", false, RescoringParams::kTypeFieldNumber,
       UNREGISTERED_CLASS, "Type '8' is not registered."},
      {"decorator", "model_ref: 'lm'", false, RescoringParams::kDecoratorTypeFieldNumber,
       UNREGISTERED_CLASS, "Type '8' is not registered."},
      {"weight mixing",
       "type: MULTI_RESCORING_LM [vesko.MultipleRescoringParams.id] { "
       "rescoring_params_ref: 'std' }",
       true, MultipleRescoringParams::kWeightMixingMethodFieldNumber,
       INITIALIZATION_ERROR, "Unknown weight_mixing_method 8"},
  };
  // The mixing method of a model's weights, alone and at the top of a
  // multiple LM.
  for (const std::string& text :
       {std::string("model_ref: 'lm'"),
        std::string("type: MULTI_RESCORING_LM [vesko.MultipleRescoringParams.id] { "
                    "rescoring_params_ref: 'std' mixture_weight: 1 }")}) {
    SCOPED_TRACE(text);
    // The text parser would reject a number it does not know, so the message is parsed first and
    // the number added to its unknown fields, where the binary parser puts such a value.
    RescoringParams params = Parse(text);
    WeightCombinationParams* weights = params.mutable_weight_combination_params();
    weights->GetReflection()->MutableUnknownFields(weights)->AddVarint(
        WeightCombinationParams::kLmMixingMethodFieldNumber, 8);
    bundle_ = std::make_unique<RescoringComponents>();
    sentinel_ = bundle_.get();
    // In the second text the number sits at the top of a multiple LM, which does not go through
    // CreateSingle, so this covers the separate check in Create.
    const Res status =
        RescoringLmFactory::Create(manager_, params, &words_, true, &bundle_);
    EXPECT_EQ(status.code(), INITIALIZATION_ERROR);
    EXPECT_STREQ(status.Message(), "Unknown lm_mixing_method 8");
    EXPECT_TRUE(Untouched());
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RescoringParams params = Parse(c.params);
    // The weight mixing method belongs to the extension. MutableExtension points into params
    // itself, so the number added through holder travels with the message passed to Create.
    google::protobuf::Message* holder =
        c.in_multi ? static_cast<google::protobuf::Message*>(
                         params.MutableExtension(MultipleRescoringParams::id))
                   : &params;
    holder->GetReflection()->MutableUnknownFields(holder)->AddVarint(c.field, 8);
    bundle_ = std::make_unique<RescoringComponents>();
    sentinel_ = bundle_.get();
    const Res status =
        RescoringLmFactory::Create(manager_, params, &words_, true, &bundle_);
    EXPECT_EQ(status.code(), c.code) << status;
    // The exact text matters for the weight mixing case: read as SUM, it would fail with the same
    // code, but for having one component and no mixture weight.
    EXPECT_EQ(std::string(status.Message()), c.message);
    EXPECT_TRUE(Untouched());
  }
}

TEST_F(RescoringLmFactoryTest, MissingLoggerFailsAValidLm) {
  ResourceManager session;
  // session holds nothing of its own and finds both "lm" and "logger" in the fixture's manager.
  // bare has no parent and starts without a logger.
  session.set_parent(&manager_);
  ResourceManager bare;
  Store<nlp_fst::StdFst>(&bare, "lm", TestFst().release());
  // An FST without any state, and so without a start state: another kind of LM that is not valid.
  Store<nlp_fst::StdFst>(&bare, "invalid", new nlp_fst::StdVectorFst);
  std::unique_ptr<RescoringLm> lm;
  Res status = RescoringLmFactory::CreateSingle(bare, Parse("model_ref: 'lm'"),
                                                &words_, &lm);
  // The LM itself was built and is valid; the lookup that follows fails, and since the output is
  // assigned after it, lm stays null.
  EXPECT_EQ(status.code(), RESOURCE_NOT_DEFINED);
  EXPECT_STREQ(status.Message(), "Resource 'logger' not defined");
  EXPECT_EQ(lm, nullptr);
  // An LM that is not valid writes no record and needs no logger.
  EXPECT_TRUE(RescoringLmFactory::CreateSingle(bare, Parse("model_ref: 'invalid'"),
                                               &words_, &lm)
                  .ok());
  EXPECT_EQ(lm, nullptr);
  // A logger of the wrong type is a type mismatch.
  Store(&bare, "logger", new int(3));
  EXPECT_EQ(RescoringLmFactory::CreateSingle(bare, Parse("model_ref: 'lm'"),
                                             &words_, &lm)
                .code(),
            RESOURCE_TYPE_MISMATCH);
  // Through a session manager, the parent's logger is found.
  EXPECT_TRUE(RescoringLmFactory::CreateSingle(session, Parse("model_ref: 'lm'"),
                                               &words_, &lm)
                  .ok());
  // The first success in this test, so this is the first time lm is set.
  EXPECT_NE(lm, nullptr);
}

TEST_F(RescoringLmFactoryTest, SentenceEndSymbolIsResolved) {
  struct Case {
    std::string symbol;
    int32_t label;
  };
  for (const Case& c : std::vector<Case>{{"</s>", kEnd}, {"<none>", -1}}) {
    SCOPED_TRACE(c.symbol);
    ASSERT_TRUE(Create("model_ref: 'lm' lm_params { sentence_end_symbol: '" +
                       c.symbol + "' }")
                    .ok());
    // The cast also shows that the bundle holds the bare n-gram LM, without a wrapper.
    auto* lm = dynamic_cast<NgramFstRescoringLm*>(bundle_->rescoring_lm());
    ASSERT_NE(lm, nullptr);
    EXPECT_EQ(lm->sentence_end_label(), c.label);
  }
  // The resolved label wins over a configured one.
  ASSERT_TRUE(Create("model_ref: 'lm' lm_params { sentence_end_symbol: '</s>' "
                     "sentence_end_label: 9 }")
                  .ok());
  // The 9 from the parameters has been overwritten by the label of "</s>", 3.
  EXPECT_EQ(dynamic_cast<NgramFstRescoringLm*>(bundle_->rescoring_lm())
                ->sentence_end_label(),
            kEnd);
}

TEST_F(RescoringLmFactoryTest, ComponentWeightsAreScaled) {
  // c1 sets both scales. c2 leaves out rescore_lm_scale, which then counts as 1 in the products
  // below.
  AddParams("c1",
            "model_ref: 'lm' lm_params { model_name: 'one' } "
            "weight_combination_params { lattice_lm_scale: 0.5 rescore_lm_scale: 3 }");
  AddParams("c2",
            "model_ref: 'lm2' lm_params { model_name: 'two' } "
            "weight_combination_params { lattice_lm_scale: 0.25 }");
  AddParams("none", "type: NONE");
  struct Case {
    const char* name;
    std::string top;  // the top-level weight_combination_params, if any
    std::string method;
    std::vector<std::pair<float, float>> scales;  // (lattice, rescore)
  };
  // With a top lattice scale of 4 and no top rescore scale, c1 gets 0.2 * 0.5 * 4 = 0.4 and 0.2 *
  // 3 * 1 = 0.6, and c2 gets 0.5 * 0.25 * 4 = 0.5 and 0.5 * 1 * 1 = 0.5. The absent top scales do
  // not count alike: lattice as 0, rescore as 1. The mixture weight 0.7 belongs to the NONE
  // component and must not turn up in any product.
  const std::vector<Case> cases = {
      // 0.2 * 0.5 * 0 (absent top lattice scale) and 0.2 * 3 * 2.
      {"top rescore scale present", "weight_combination_params { rescore_lm_scale: 2 }",
       "mixture_weight: 0.2 mixture_weight: 0.7 mixture_weight: 0.5",
       {{0.0f, 1.2f}, {0.0f, 0.5f * 1.0f * 2}}},
      {"top lattice scale present", "weight_combination_params { lattice_lm_scale: 4 }",
       "mixture_weight: 0.2 mixture_weight: 0.7 mixture_weight: 0.5",
       {{0.2f * 0.5f * 4, 0.2f * 3}, {0.5f * 0.25f * 4, 0.5f}}},
      {"no top scales", "",
       "mixture_weight: 0.2 mixture_weight: 0.7 mixture_weight: 0.5",
       {{0.1f, 0.6f}, {0.125f, 0.5f}}},
      {"MIN keeps the component weights", "", "weight_mixing_method: MIN",
       {{0.5f, 3.0f}, {0.25f, 1.0f}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The NONE component in the middle is skipped with its mixture weight.
    ASSERT_TRUE(Create("type: MULTI_RESCORING_LM " + c.top +
                       " [vesko.MultipleRescoringParams.id] { "
                       "rescoring_params_ref: 'c1' rescoring_params_ref: 'none' "
                       "rescoring_params_ref: 'c2' " +
                       c.method + " }")
                    .ok());
    ASSERT_FALSE(Untouched());
    EXPECT_NE(dynamic_cast<speech_decoder::MultipleRescoringLm*>(
                  bundle_->rescoring_lm()),
              nullptr);
    const auto& params = bundle_->weight_combiner()->params();
    // Two entries for three listed components: the weights shrink together with the LMs.
    ASSERT_EQ(params.size(), c.scales.size());
    for (size_t i = 0; i < params.size(); ++i) {
      // Create writes both scales into its copy, so they are present even where the component left
      // one out, as c2 does.
      EXPECT_TRUE(params[i].has_lattice_lm_scale());
      EXPECT_TRUE(params[i].has_rescore_lm_scale());
      EXPECT_FLOAT_EQ(params[i].lattice_lm_scale(), c.scales[i].first) << i;
      EXPECT_FLOAT_EQ(params[i].rescore_lm_scale(), c.scales[i].second) << i;
    }
    // The combiner's identifiers come from the model names of the LM tree and must be in the same
    // order as the weights just checked.
    EXPECT_THAT(bundle_->weight_combiner()->identifiers(),
                ElementsAre("one", "two"));
  }
}

TEST_F(RescoringLmFactoryTest, ContextComponentsFollowTheNamedOnes) {
  AddParams("c1", "model_ref: 'lm' lm_params { model_name: 'one' }");
  // Context components are one resource holding a whole vector, unlike the named ones, which are a
  // resource each.
  auto* context = new std::vector<RescoringParams>{
      Parse("model_ref: 'lm2' lm_params { model_name: 'ctx' }")};
  Store(&manager_, "context", context);
  const std::string text =
      "type: MULTI_RESCORING_LM [vesko.MultipleRescoringParams.id] { "
      "rescoring_params_ref: 'c1' context_rescoring_params_ref: 'context' ";
  // The mixture weights follow the combined order: 1 is for the named component and 0.5 for the
  // context one.
  ASSERT_TRUE(Create(text + "mixture_weight: 1 mixture_weight: 0.5 }").ok());
  EXPECT_THAT(bundle_->rescoring_lm()->ModelNames(), ElementsAre("one", "ctx"));
  EXPECT_FLOAT_EQ(bundle_->weight_combiner()->params()[1].rescore_lm_scale(), 0.5f);
  // The size error counts context components, but names only the others.
  Res status = Create(text + "mixture_weight: 1 }");
  EXPECT_THAT(status.Message(),
              HasSubstr("mixture_weight (1) must be the same size as "
                        "rescoring_params_ref (1)"));
  // Cuts the text before the context reference and puts in one that does not exist. The lookup
  // fails before the sizes are compared, so the error is the missing resource.
  EXPECT_EQ(Create(text.substr(0, text.find("context_rescoring")) +
                   "context_rescoring_params_ref: 'missing' mixture_weight: 1 }")
                .code(),
            RESOURCE_NOT_DEFINED);
}

TEST_F(RescoringLmFactoryTest, EachValidSingleLmLogsItsFirstModelName) {
  AddParams("c1", "model_ref: 'lm' lm_params { model_name: 'one' }");
  // Built from the start state without arcs, so CreateSingle succeeds but gives no LM for it.
  AddParams("c2", "model_ref: 'invalid' lm_params { model_name: 'bad' }");
  AddParams("c3", "model_ref: 'lm2' lm_params { model_name: 'three' }");
  ASSERT_TRUE(Create("model_ref: 'lm' lm_params { model_name: 'single' }").ok());
  EXPECT_THAT(LoggedModelNames(), ElementsAre("single"));
  // use_min_weight lets the list hold three components, one of which drops out, without mixture
  // weights to match.
  ASSERT_TRUE(Create("type: MULTI_RESCORING_LM lm_params { model_name: 'top' } "
                     "[vesko.MultipleRescoringParams.id] { "
                     "rescoring_params_ref: 'c1' rescoring_params_ref: 'c2' "
                     "rescoring_params_ref: 'c3' use_min_weight: true }")
                  .ok());
  // The invalid component is dropped unlogged; the multiple LM logs nothing.
  EXPECT_THAT(LoggedModelNames(), ElementsAre("single", "one", "three"));
  // The two names are distinct: model_name is the multiple LM's own, from the top-level lm_params,
  // while ModelNames lists those of its components.
  EXPECT_EQ(bundle_->rescoring_lm()->model_name(), "top");
  EXPECT_THAT(bundle_->rescoring_lm()->ModelNames(), ElementsAre("one", "three"));
}

TEST_F(RescoringLmFactoryTest, DynamicNonTerminalFailureIsLoggedOncePer100) {
  // Has to exist before the first Create so that it sees the whole run of failures.
  speech::TestLogCapture log;
  int logged = 0;
  for (int i = 0; i < 200; ++i) {
    // The missing resource does not fail the call; the LM is built as if no dynamic list had been
    // named.
    ASSERT_TRUE(Create("model_ref: 'lm' dynamic_non_terminals_ref: 'dyn'").ok());
    ASSERT_FALSE(Untouched());
    // Still a bare n-gram LM: with neither configured nor dynamic non-terminals there is no
    // replace wrapper.
    EXPECT_NE(dynamic_cast<NgramFstRescoringLm*>(bundle_->rescoring_lm()), nullptr);
  }
  for (const auto& e : log.entries()) {
    // Other log lines may be captured as well, so only those with this text are counted.
    if (e.text.find("Failed to populate dynamic non terminals due to ") !=
        std::string::npos) {
      EXPECT_EQ(e.priority, ANDROID_LOG_ERROR);
      EXPECT_THAT(e.text, HasSubstr("Resource 'dyn' not defined"));
      ++logged;
    }
  }
  // Any 200 consecutive failures at one call site log exactly twice.
  EXPECT_EQ(logged, 2);
}

TEST_F(RescoringLmFactoryTest, DynamicNonTerminalsFollowTheConfiguredOnes) {
  words_.AddSymbol("$OTHER");   // 7
  words_.AddSymbol("<d>");      // 8
  NonTerminalTuple tuple;
  tuple.set_start_symbol("<d>");
  tuple.set_stop_symbol("</c>");
  tuple.set_reference_symbol("$OTHER");
  // The same tuple twice, to show what a duplicate does to the label lists.
  Store(&manager_, "dyn", new std::vector<NonTerminalTuple>{tuple, tuple});
  ASSERT_TRUE(Create("model_ref: 'lm' dynamic_non_terminals_ref: 'dyn' "
                     "nonterminals { start_symbol: '<c>' stop_symbol: '</c>' "
                     "reference_symbol: '$CLASS' }")
                  .ok());
  auto* replace = dynamic_cast<ReplaceRescoringLm*>(bundle_->rescoring_lm());
  ASSERT_NE(replace, nullptr);
  // Configured first, then dynamic: "<c>" is 5 and "<d>" is 8. The repeated tuple adds no second
  // 8, and the closing label 6, shared by both non-terminals, is listed once.
  EXPECT_THAT(replace->open_labels().labels(), ElementsAre(kOpen, 8));
  EXPECT_THAT(replace->close_labels().labels(), ElementsAre(kClose));
  // Only a dynamic list: still replaced; an empty one adds nothing.
  ASSERT_TRUE(Create("model_ref: 'lm' dynamic_non_terminals_ref: 'dyn'").ok());
  EXPECT_NE(dynamic_cast<ReplaceRescoringLm*>(bundle_->rescoring_lm()), nullptr);
  Store(&manager_, "empty", new std::vector<NonTerminalTuple>);
  // The false leaves out the word table. An empty list must not ask for one, so this still
  // succeeds.
  ASSERT_TRUE(Create("model_ref: 'lm' dynamic_non_terminals_ref: 'empty'", false).ok());
  EXPECT_NE(dynamic_cast<NgramFstRescoringLm*>(bundle_->rescoring_lm()), nullptr);
}

TEST_F(RescoringLmFactoryTest, ReplaceThenPaddingOnlyWhereNeeded) {
  // Gives PROD_LM a builder for this test only. Other tests expect that type to be unregistered,
  // so the registration must end with this object.
  ScopedBuilder<PartialLmBuilder> partial(RescoringParams::PROD_LM,
                                          speech::OnDuplicateKey::kKeepFirst,
                                          __FILE__, __LINE__);
  // With kKeepFirst a key that was already taken would keep its old builder, and the cases below
  // would test the wrong LM.
  ASSERT_TRUE(partial.inserted());
  const std::string tuple =
      " nonterminals { start_symbol: '<c>' stop_symbol: '</c>' "
      "reference_symbol: '$CLASS' }";
  enum Shape { kPlain, kReplaced, kPadded, kPaddedReplaced };
  struct Case {
    const char* type;
    bool nonterminals;
    bool allow_partial;
    Shape shape;
  };
  // Padding needs both a partial LM and allow_partial false, so STD_FST_LM is not padded even
  // where partial LMs are not allowed. The last case shows that a replaced LM stays partial if the
  // LM inside is.
  const std::vector<Case> cases = {
      {"STD_FST_LM", false, false, kPlain},
      {"STD_FST_LM", true, false, kReplaced},
      {"PROD_LM", false, true, kPlain},
      {"PROD_LM", true, true, kReplaced},
      {"PROD_LM", false, false, kPadded},
      {"PROD_LM", true, false, kPaddedReplaced},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << " nonterminals "
                                    << c.nonterminals << " allow_partial "
                                    << c.allow_partial);
    ASSERT_TRUE(Create(std::string("model_ref: 'lm' type: ") + c.type +
                           (c.nonterminals ? tuple : ""),
                       true, c.allow_partial)
                    .ok());
    RescoringLm* lm = bundle_->rescoring_lm();
    // Unwraps from the outside in, padding before replace. An unexpected wrapper makes the last
    // cast of the loop fail.
    if (c.shape == kPadded || c.shape == kPaddedReplaced) {
      auto* padding = dynamic_cast<PaddingRescoringLm*>(lm);
      ASSERT_NE(padding, nullptr);
      lm = padding->rescoring_lm();
    }
    if (c.shape == kReplaced || c.shape == kPaddedReplaced) {
      auto* replace = dynamic_cast<ReplaceRescoringLm*>(lm);
      ASSERT_NE(replace, nullptr);
      lm = replace->rescoring_lm();
    }
    EXPECT_NE(dynamic_cast<NgramFstRescoringLm*>(lm), nullptr);
  }
  // The padded, replaced LM scores a class instance as its reference word
  // and never fails; the padding table is built by the first Reset.
  ASSERT_TRUE(Create("model_ref: 'lm' type: PROD_LM" + tuple, true, false).ok());
  RescoringLm* lm = bundle_->rescoring_lm();
  lm->Reset();
  // Opening the class is charged like "$CLASS" from state 0: back-off 0.5 plus 4 gives 4.5. The
  // labels up to the closing one are expected to carry kNoWeight, and b then costs 3 from state 1,
  // where the "$CLASS" arc leads.
  const float n = speech_decoder::kNoWeight;
  // <c> = $CLASS from <s>: back-off 0.5 + 4; a and </c> inside; then b from
  // the unigram state.
  EXPECT_THAT(Score(lm, {kOpen, kA, kClose, kB}),
              ElementsAre(4.5f, n, n, 3.0f));
}

TEST_F(RescoringLmFactoryTest, RegisteredDecoratorWrapsTheLm) {
  // GEO_LM has no class of its own here, so it is free to stand for a decorator while this test
  // runs.
  ScopedBuilder<TestDecorator> decorator(RescoringParams::GEO_LM,
                                         speech::OnDuplicateKey::kKeepFirst,
                                         __FILE__, __LINE__);
  ASSERT_TRUE(Create("model_ref: 'lm' decorator_type: GEO_LM "
                     "lm_params { model_name: 'wrapped' }")
                  .ok());
  // The registered object itself is now the LM of the bundle, seen through its decorator side.
  auto* wrapper = dynamic_cast<TestDecorator*>(bundle_->rescoring_lm());
  ASSERT_NE(wrapper, nullptr);
  auto* inner = dynamic_cast<NgramFstRescoringLm*>(wrapper->rescoring_lm());
  ASSERT_NE(inner, nullptr);
  // Init reached the wrapped LM through the decorator.
  EXPECT_EQ(inner->model_name(), "wrapped");
  // State 1 is where the start state of the test FST backs off to.
  EXPECT_EQ(inner->unigram_state(), 1);
  EXPECT_THAT(LoggedModelNames(), ElementsAre("wrapped"));
  // An LM of the decorator type itself cannot be built.
  EXPECT_EQ(Create("model_ref: 'lm' type: GEO_LM").code(), NOT_IMPLEMENTED);
}

TEST_F(RescoringLmFactoryTest, VocabularyAndLabelSetReachTheLm) {
  // Gives label 7 a meaning in the word table only; neither the vocabulary nor the FST has it.
  words_.AddSymbol("<unk>");  // 7
  // The vocabulary knows a and b only; the FST knows $CLASS.
  nlp_fst::SymbolTable known;
  known.AddSymbol("a", kA);
  known.AddSymbol("b", kB);
  // The second argument is the label that stands for unknown words. Label 7 is therefore scored as
  // "$CLASS", label 4, which costs 0.5 + 4 = 4.5 from the start through the back-off.
  Store(&manager_, "vocab", new speech_decoder::Vocabulary(known, kClass));
  auto* labels = new speech::LabelSet;
  ASSERT_TRUE(labels->Parse(std::string("\x02\x00\x00\x00", 4)));
  Store(&manager_, "labels", labels);
  ASSERT_TRUE(Create("model_ref: 'lm' vocabulary_ref: 'vocab' "
                     "label_set_ref: 'labels'")
                  .ok());
  RescoringLm* lm = bundle_->rescoring_lm();
  EXPECT_NE(lm->vocabulary(), nullptr);
  // The very same object, not a copy: the LM points into the manager, which has to outlive it.
  EXPECT_EQ(lm->label_set(), labels);
  EXPECT_EQ(lm->LabelStatus(kB), 1);
  EXPECT_EQ(lm->LabelStatus(kA), 2);
  // An unknown word is scored as the vocabulary's unknown word, $CLASS.
  EXPECT_THAT(Score(lm, {7}), ElementsAre(4.5f));
}

TEST_F(RescoringLmFactoryTest, ErrorsLeaveAnOldBundleAlone) {
  ASSERT_TRUE(Create("model_ref: 'lm'").ok());
  // Plain pointers kept for comparison. They stay usable because the bundle must not be replaced
  // in the loop below.
  RescoringComponents* old = bundle_.get();
  RescoringLm* old_lm = old->rescoring_lm();
  // These stop at different stages: the label set after the LM is built, the symbol after it is
  // wrapped for replacement, and the vocabulary reference inside CreateSingle, as "lm" is an FST.
  // NONE is a success that yields no LM.
  for (const char* bad :
       {"model_ref: 'lm' label_set_ref: 'missing'",
        "model_ref: 'lm' nonterminals { start_symbol: '<c>' stop_symbol: '</x>' "
        "reference_symbol: '$CLASS' }",
        "model_ref: 'lm' weight_combination_params { lattice_lm_scale: 1 } "
        "vocabulary_ref: 'lm'",
        "type: NONE"}) {
    SCOPED_TRACE(bad);
    // The status is not looked at, because three of the calls fail and one succeeds, and the
    // expectation is the same for all.
    Create(bad);
    EXPECT_EQ(bundle_.get(), old);
    // Checks the LM inside as well, since the same bundle could have been given a different one.
    EXPECT_EQ(bundle_->rescoring_lm(), old_lm);
  }
  // A new bundle replaces the old one.
  ASSERT_TRUE(Create("model_ref: 'lm2'").ok());
  EXPECT_NE(bundle_.get(), nullptr);
  EXPECT_TRUE(bundle_->IsValid());
}

// The resources of a text pipeline definition, read from files on a
// directory, with a logger stored among them and the parameters of their
// "rescoring" resource.
class RescoringLmFromPipelineTest : public ::testing::Test {
 protected:
  // The assertions here only leave this function, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  void Load(const std::string& pipeline_text, const std::string& dir) {
    PipelineDef pipeline;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(pipeline_text, &pipeline));
    // LoadResources hands over a plain pointer, and manager_ takes ownership right after the call.
    ResourceManager* raw = nullptr;
    ASSERT_TRUE(PipelineBuilder::LoadResources(pipeline, {dir}, &raw).ok());
    manager_.reset(raw);
    // The pipeline text defines no logger, so it is added here, before a test creates its LM.
    StoreLogger(manager_.get(), logger_);
    // params_ points into manager_ and is good only as long as that manager is kept.
    ASSERT_TRUE(manager_->GetResource("rescoring", &params_).ok());
  }

  std::shared_ptr<Logger> logger_ = std::make_shared<Logger>(-1);
  std::unique_ptr<ResourceManager> manager_;
  const RescoringParams* params_ = nullptr;
};

// The whole path from a text pipeline definition: an FST file read by a
// "StdFst" resource, a "RescoringParams" resource naming it, and the bundle
// scoring a sentence to the costs of the FST.
TEST_F(RescoringLmFromPipelineTest, StdFstLmScoresAKnownSentence) {
  const std::string dir = fst_testing::MakeTempDir("rescoring_lm");
  // The file name has to match the one in the pipeline text, which is looked up relative to the
  // directory given to Load.
  ASSERT_TRUE(TestFst()->Write(dir + "/lm.fst"));
  ASSERT_NO_FATAL_FAILURE(
      Load("resource { name: 'lm' classname: 'StdFst' params { "
           "  [vesko.FstParams.id] { filename: 'lm.fst' } } }"
           "resource { name: 'rescoring' classname: 'RescoringParams' params { "
           "  [vesko.RescoringParams.id] { type: STD_FST_LM model_ref: 'lm' "
           "    lm_params { model_name: 'static' sentence_end_symbol: '</s>' "
           "                lm_cache: 4 } } } }",
           dir));
  nlp_fst::SymbolTable words;
  // Only the first four words of the fixture, in the same order, so the label constants still fit.
  for (const char* w : {"<eps>", "a", "b", "</s>"}) words.AddSymbol(w);

  std::unique_ptr<RescoringComponents> bundle;
  // allow_partial is false, yet no padding is expected, because the n-gram LM does not call itself
  // partial.
  ASSERT_TRUE(RescoringLmFactory::Create(*manager_, *params_, &words, false, &bundle)
                  .ok());
  ASSERT_NE(bundle, nullptr);
  // a from <s>: 1; b after a: 0.25; </s> after b: its final cost 0.2.
  EXPECT_THAT(Score(bundle->rescoring_lm(), {kA, kB, kEnd}),
              ElementsAre(1.0f, 0.25f, 0.2f));
  // b from <s> backs off: 0.5 + 3.
  EXPECT_THAT(Score(bundle->rescoring_lm(), {kB}), ElementsAre(3.5f));
  // With the default weights the combined cost is the LM cost.
  float cost = 7.0f;
  int32_t next = -1;
  // cost goes in as 7 and comes out as 1, the cost of a from the start state, so the 7 has no
  // share in the result under the default weights.
  ASSERT_TRUE(bundle->Transition(bundle->rescoring_lm()->InitialHistory(), kA,
                                 &cost, &next));
  EXPECT_FLOAT_EQ(cost, 1.0f);
  // One record for the whole test: it is written when the LM is created, not when it scores.
  ASSERT_EQ(logger_->Snapshot().size(), 1u);
  EXPECT_EQ(logger_->Snapshot()[0].GetExtension(RescoringLmLog::log_id).model_name(),
            "static");
  std::filesystem::remove_all(dir);
}

// The same through a "compact_lm" file: the costs agree within the
// quantization of its weights (each term within half a step).
TEST_F(RescoringLmFromPipelineTest, CompactLmScoresAKnownSentence) {
  const std::string dir = fst_testing::MakeTempDir("rescoring_compact_lm");
  // Convert returns an object that the caller owns, hence the unique_ptr around it.
  std::unique_ptr<nlp_fst::StdFst> compact(nlp_fst::Convert(*TestFst(), "compact_lm"));
  ASSERT_NE(compact, nullptr);
  ASSERT_TRUE(compact->Write(dir + "/lm.compact"));
  ASSERT_NO_FATAL_FAILURE(
      Load("resource { name: 'lm' classname: 'StdFst' params { "
           "  [vesko.FstParams.id] { filename: 'lm.compact' } } }"
           "resource { name: 'rescoring' classname: 'RescoringParams' params { "
           "  [vesko.RescoringParams.id] { type: STD_FST_LM model_ref: 'lm' "
           "    lm_params { model_name: 'compact' sentence_end_symbol: '</s>' } } } }",
           dir));
  const nlp_fst::StdFst* fst = nullptr;
  ASSERT_TRUE(manager_->GetResource("lm", &fst).ok());
  // Makes sure that the loaded FST still has the compact type; otherwise the test would pass
  // without touching the quantized weights.
  EXPECT_EQ(fst->Type(), "compact_lm");
  nlp_fst::SymbolTable words;
  for (const char* w : {"<eps>", "a", "b", "</s>"}) words.AddSymbol(w);

  std::unique_ptr<RescoringComponents> bundle;
  ASSERT_TRUE(RescoringLmFactory::Create(*manager_, *params_, &words, false, &bundle)
                  .ok());
  ASSERT_NE(bundle, nullptr);
  // About 0.0158, so a single stored cost may be off by about 0.0079.
  const float step = 4.0f / 253;  // the largest cost, 4, is 253 steps
  const std::vector<float> sentence = Score(bundle->rescoring_lm(), {kA, kB, kEnd});
  ASSERT_EQ(sentence.size(), 3u);
  EXPECT_NEAR(sentence[0], 1.0f, step / 2);
  EXPECT_NEAR(sentence[1], 0.25f, step / 2);
  EXPECT_NEAR(sentence[2], 0.2f, step / 2);
  // b from <s> backs off: 0.5 + 3, two quantized terms.
  const std::vector<float> backoff = Score(bundle->rescoring_lm(), {kB});
  ASSERT_EQ(backoff.size(), 1u);
  // Two rounded terms may each be off by half a step, so the bound is a whole step here.
  EXPECT_NEAR(backoff[0], 3.5f, step);
  std::filesystem::remove_all(dir);
}

// A LOUDS LM file from the test writer, read by an "MMapLoudsLm32" resource,
// and an MMAP_LOUDS_LM bundle over it scoring a sentence to the costs of the
// model it stores. The model's boundaries are labels of its own.
TEST_F(RescoringLmFromPipelineTest, MMapLoudsLmScoresAKnownSentence) {
  // Boundary labels apart from the words 1 to 3 scored below, so a word cannot be taken for a
  // sentence start or end.
  constexpr int kStart = 10, kFinal = 11;
  const std::string dir = fst_testing::MakeTempDir("rescoring_louds");
  const nlp_fst::StdVectorFst model = loudslm_testing::SmallTrigramLm();
  loudslm_testing::LoudsLmFields fields;
  fields.start_label = kStart;
  fields.final_label = kFinal;
  // The model is packed into the n-gram format first, and its image becomes part of the file.
  fields.image =
      loudslm_testing::NGramImage(nlp_fst::NGramFst<nlp_fst::StdArc>(model));
  ASSERT_TRUE(fst_testing::WriteFile(dir + "/lm.louds",
                                     loudslm_testing::LoudsLmFile(fields)));
  ASSERT_NO_FATAL_FAILURE(
      Load("resource { name: 'lm' classname: 'MMapLoudsLm32' params { "
           "  [vesko.MMapLoudsLmParams.id] { filename: 'lm.louds' } } }"
           "resource { name: 'rescoring' classname: 'RescoringParams' params { "
           "  [vesko.RescoringParams.id] { type: MMAP_LOUDS_LM model_ref: 'lm' "
           "    lm_params { model_name: 'louds' lm_cache: 4 } } } }",
           dir));

  std::unique_ptr<RescoringComponents> bundle;
  // The word table may be null, as the parameters name neither a sentence-end symbol nor
  // non-terminals.
  ASSERT_TRUE(
      RescoringLmFactory::Create(*manager_, *params_, nullptr, false, &bundle).ok());
  ASSERT_NE(bundle, nullptr);
  // Expects the plain n-gram LM: allow_partial is false, but there is no reason to pad.
  auto* lm = dynamic_cast<NgramFstRescoringLm*>(bundle->rescoring_lm());
  ASSERT_NE(lm, nullptr);
  // From "<s>": 1 costs 0.8, then 2 after "<s> 1" 0.35, 3 after "1 2" 0.75;
  // the end after "2 3" backs off to the unigram state: 0.6 + 2.
  EXPECT_THAT(Score(lm, {1, 2, 3, kFinal}),
              ElementsAre(FloatEq(0.8f), FloatEq(0.35f), FloatEq(0.75f),
                          FloatEq(2.6f)));
  // 2 from "<s>" backs off: 0.5 + 1.6.
  EXPECT_THAT(Score(lm, {2}), ElementsAre(FloatEq(2.1f)));
  // An explicit sentence start leads to the same history.
  EXPECT_THAT(Score(lm, {kStart, 1}), ElementsAre(0.0f, 0.8f));
  // Compares whole sentences with a cost computed from the model directly, including sentences
  // with repeated words, instead of with hand-made sums.
  for (const std::vector<int>& words :
       std::vector<std::vector<int>>{{1, 2, 1}, {3, 3, 1}, {2, 1, 2, 3}}) {
    std::vector<int> labels = words;
    // SentenceCost is given the words alone, while the LM charges the end of the sentence only
    // when it sees the final label.
    labels.push_back(kFinal);
    float total = 0;
    for (float cost : Score(lm, labels)) total += cost;
    // The total is a sum of rounded floats, so it is compared within a small tolerance.
    EXPECT_NEAR(total, loudslm_testing::SentenceCost(model, words), 1e-4);
  }
  // One Create call, one record, however many sentences were scored.
  ASSERT_EQ(logger_->Snapshot().size(), 1u);
  EXPECT_EQ(logger_->Snapshot()[0].GetExtension(RescoringLmLog::log_id).model_name(),
            "louds");
  // A resource of another type under model_ref is a type mismatch.
  RescoringParams wrong = *params_;
  // "rescoring" exists but holds the parameters themselves, so the lookup finds a resource of the
  // wrong type.
  wrong.set_model_ref("rescoring");
  // Starting from null makes the later null check show that the error did not set the output.
  bundle.reset();
  EXPECT_EQ(RescoringLmFactory::Create(*manager_, wrong, nullptr, false, &bundle).code(),
            RESOURCE_TYPE_MISMATCH);
  EXPECT_EQ(bundle, nullptr);
  std::filesystem::remove_all(dir);
}

// A LOUDS LM resource is stored only once its adjusted FST is built; one
// without it is a broken invariant.
TEST(RescoringLmFactoryDeathTest, LoudsLmWithoutAdjustedFstStops) {
  ResourceManager manager;
  // A default-made object that has not been loaded from a file and so has no adjusted FST.
  Store(&manager, "lm", new MMapLoudsLmBase);
  StoreLogger(&manager, std::make_shared<Logger>(-1));
  std::unique_ptr<RescoringLm> lm;
  // The statement runs in a child process, so the abort does not end the test. The pattern
  // contains the text of the checked expression, so renaming lm_ptr in the builder would break it;
  // the backslashes keep the parentheses literal.
  EXPECT_DEATH(RescoringLmFactory::CreateSingle(
                   manager, Parse("type: MMAP_LOUDS_LM model_ref: 'lm'"), nullptr,
                   &lm),
               "'lm_ptr->GetAdjustedFst\\(\\)' Must be non NULL");
}

}  // namespace
}  // namespace vesko
