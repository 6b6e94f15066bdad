/*
 * Tests the rescoring model that wraps an n-gram twiddler FST, from single transitions up to the
 * factory that assembles models from parameters. BuildTwiddler turns a few scored n-grams into an
 * FST, MakeLm wraps one in an initialised model, and Walk takes one step and returns its outcome
 * for a table to compare. The builder tests work by name instead: the fixture stores FSTs and maps
 * in a ResourceManager, and text parameters refer to them. FSTs reach the directly built models as
 * raw pointers, so they are declared first and outlive the model.
 */
#include "speech/vesko3/twiddler/ngram_twiddler_rescoring_lm.h"

#include <any>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/decoder2/rescoring/padding_rescoring_lm.h"
#include "speech/decoder2/rescoring/testing/backoff_fst.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/logs/logger.h"
#include "speech/vesko3/rescoring/multiple_rescoring_lm.h"
#include "speech/vesko3/twiddler/ngram_twiddler_builder.h"
#include "speech/vesko3/twiddler/ngram_twiddler_resource.h"

namespace vesko {
namespace {

using nlp_fst::StdLatticeArc;
using nlp_fst::StdLatticeWeight;
using speech_decoder::kNoWeight;
using speech_decoder::RescoringLm;
using speech_decoder::RescoringLmParams;
using speech_decoder::RescoringWeights;

constexpr int kA = 5, kB = 6, kC = 7, kEnd = 9;

// Vocabulary and source FST are both null, so the word numbers given here become the arc labels
// unchanged. A failed build is reported with EXPECT, since ASSERT cannot be used in a function
// that returns a value, and the caller still gets a non-null FST.
std::unique_ptr<nlp_fst::StdVectorFst> BuildTwiddler(
    const std::vector<std::pair<std::vector<int64_t>, float>>& ngrams) {
  NgramTwiddlerNgramSet set;
  for (const auto& [words, score] : ngrams) {
    NgramTwiddlerNgram* ngram = set.add_ngram();
    for (int64_t w : words) ngram->add_word(w);
    ngram->set_score(score);
  }
  auto fst = std::make_unique<nlp_fst::StdVectorFst>();
  EXPECT_TRUE(BuildNgramTwiddlerFst(set, nullptr, nullptr, fst.get()).ok());
  return fst;
}

// Returns the model after Init, ready to be walked. The test's own unique_ptr goes on owning fst,
// which has to stay alive as long as the model.
std::unique_ptr<NgramTwiddlerRescoringLm> MakeLm(
    const nlp_fst::StdFst* fst, const std::string& lm_params = "") {
  auto lm = std::make_unique<NgramTwiddlerRescoringLm>(fst);
  RescoringLmParams params;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(lm_params, &params));
  EXPECT_TRUE(lm->Init(params).ok());
  return lm;
}

struct Step {
  bool found;
  float value;
  int32_t next;
};

Step Walk(RescoringLm* lm, int32_t history, int label) {
  RescoringWeights weights;
  // -7 marks a history that was not written: no table case expects it from a found word, so an
  // untouched output is recognisable.
  int32_t next = -7;
  const bool found = lm->Transition(history, label, &weights, &next, 0);
  EXPECT_EQ(weights.size(), 1u);
  // EXPECT_EQ lets the function carry on after a mismatch, so back() is guarded against an empty
  // list.
  return {found, weights.empty() ? 0.0f : weights.back(), next};
}

// The two FSTs separate a word with its own score from one that merely opens an n-gram. With the
// bigram kA kB at -1, kA from the start is found with kNoWeight and leads to history 1; kB from
// there gives -1 and returns to history 0. Straight from the start, kB is not found.
TEST(NgramTwiddlerRescoringLmTest, TransitionTable) {
  const auto unigram = BuildTwiddler({{{kA}, -2}});
  const auto context = BuildTwiddler({{{kA, kB}, -1}});
  struct Case {
    const char* name;
    const nlp_fst::StdFst* fst;
    std::string lm_params;
    std::vector<int> labels;  // walked from the start; the last is checked
    Step want;
  };
  const std::vector<Case> cases = {
      {"biased unigram", unigram.get(), "", {kA}, {true, -2, 0}},
      // The next history is left untouched.
      {"unknown word", unigram.get(), "", {kB}, {false, kNoWeight, -7}},
      {"context word without a bias", context.get(), "", {kA},
       {true, kNoWeight, 1}},
      {"biased word in context", context.get(), "", {kA, kB}, {true, -1, 0}},
      {"the bias needs its context", context.get(), "", {kB},
       {false, kNoWeight, -7}},
      // The unigram state's final cost 0 gives no value.
      {"sentence end", context.get(), "sentence_end_label: 9", {kA, kEnd},
       {true, kNoWeight, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto lm = MakeLm(c.fst, c.lm_params);
    int32_t history = lm->InitialHistory();
    // Stops before the last label, whose step is the one compared. These earlier labels must be
    // known words, or Walk would hand on -7 as the next history.
    for (size_t i = 0; i + 1 < c.labels.size(); ++i) {
      history = Walk(lm.get(), history, c.labels[i]).next;
    }
    const Step got = Walk(lm.get(), history, c.labels.back());
    EXPECT_EQ(got.found, c.want.found);
    EXPECT_EQ(got.value, c.want.value);
    EXPECT_EQ(got.next, c.want.next);
  }
}

// Neither model gets an Init call, so both answers have to hold from construction on, even for an
// FST whose start state has no arcs.
TEST(NgramTwiddlerRescoringLmTest, PartialAndMatchingWhateverTheFst) {
  nlp_fst::StdVectorFst no_arcs;
  no_arcs.SetStart(no_arcs.AddState());
  no_arcs.SetFinal(0, 0);
  const auto twiddler = BuildTwiddler({{{kA}, -2}});
  for (const nlp_fst::StdFst* fst :
       {static_cast<const nlp_fst::StdFst*>(&no_arcs),
        static_cast<const nlp_fst::StdFst*>(twiddler.get())}) {
    NgramTwiddlerRescoringLm lm(fst);
    EXPECT_TRUE(lm.IsPartial());
    EXPECT_TRUE(lm.SupportsFstMatch());
  }
}

// A lattice of one path per word list, all from state 0 to one final state;
// every arc carries lattice weight (1, 2).
std::unique_ptr<nlp_fst::VectorFst<StdLatticeArc>> MakeLattice(
    const std::vector<std::vector<int>>& paths) {
  // State 0 is the start and state 1 the shared final state, so inner states count from 2. The
  // paths {kB, kC} and {kC, kA, kB} become 0-2-1 and 0-3-4-1. An empty word list adds no arc.
  auto lattice = std::make_unique<nlp_fst::VectorFst<StdLatticeArc>>();
  const int start = lattice->AddState();
  const int final_state = lattice->AddState();
  lattice->SetStart(start);
  lattice->SetFinal(final_state, StdLatticeWeight(0.5, 0.5, 0, 0));
  for (const std::vector<int>& words : paths) {
    int from = start;
    for (size_t i = 0; i < words.size(); ++i) {
      const int to = i + 1 == words.size() ? final_state : lattice->AddState();
      lattice->AddArc(from, StdLatticeArc(words[i], words[i],
                                          StdLatticeWeight(1, 2, 0, 1), to));
      from = to;
    }
  }
  return lattice;
}

// A match needs one path that contains a whole scored n-gram. For the bigram kB kC, the path {kC,
// kB} has both words in the wrong order and does not count, while {kB, kC} does, even next to a
// path that fails.
TEST(NgramTwiddlerRescoringLmTest, MatchesFst) {
  const auto unigram = BuildTwiddler({{{kA}, -2}});
  const auto context = BuildTwiddler({{{kB, kC}, -1}});
  nlp_fst::StdVectorFst no_arcs;
  no_arcs.SetStart(no_arcs.AddState());
  no_arcs.SetFinal(0, 0);
  struct Case {
    const char* name;
    const nlp_fst::StdFst* fst;
    std::vector<std::vector<int>> paths;
    bool want;
  };
  const std::vector<Case> cases = {
      {"no biased word", unigram.get(), {{kB, kC}, {kC}}, false},
      {"one path with the biased unigram", unigram.get(),
       {{kB, kC}, {kC, kA, kB}}, true},
      {"context word alone", context.get(), {{kB}, {kC, kB}}, false},
      {"the biased bigram", context.get(), {{kC}, {kB, kC}}, true},
      {"no arcs at the start", &no_arcs, {{kA}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NgramTwiddlerRescoringLm lm(c.fst);
    ASSERT_TRUE(lm.Init(RescoringLmParams()).ok());
    EXPECT_EQ(lm.MatchesFst(*MakeLattice(c.paths)), c.want);
  }
}

RescoringParams Parse(const std::string& text) {
  RescoringParams params;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &params))
      << text;
  return params;
}

// std::any gives a value back only under its exact type, so T must be the type that readers ask
// for. SetUp therefore names StdFst explicitly for a StdVectorFst instead of letting T be deduced.
// Ownership moves from value into the stored shared_ptr.
template <typename T>
void Store(ResourceManager* manager, const std::string& name,
           std::unique_ptr<T> value) {
  manager->StoreResource(name,
                         std::any(std::shared_ptr<const T>(value.release())));
}

class TwiddlerLmBuilderTest : public ::testing::Test {
 protected:
  // The FST under "twiddler" scores kA and the one inside "map" scores kB, so the word that a
  // built model accepts tells which of them it was given.
  void SetUp() override {
    Store<nlp_fst::StdFst>(&manager_, "twiddler", BuildTwiddler({{{kA}, -2}}));
    auto map = std::make_unique<NgramTwiddlerMap>();
    (*map)["Alice"] = *BuildTwiddler({{{kB}, -3}});
    Store(&manager_, "map", std::move(map));
    Store(&manager_, "empty_map", std::make_unique<NgramTwiddlerMap>());
    // The name resolves to a resource, but the Logger pointer held in it is null.
    manager_.StoreResource(
        "logger",
        std::any(std::make_shared<const std::shared_ptr<Logger>>(nullptr)));
  }

  ResourceManager manager_;
};

// The string map leaves its brace open, and a case closes it after the map name. A failed build
// must leave lm null, and an empty message on a failing case means that the code alone is
// compared. Map keys must match in upper and lower case too.
TEST_F(TwiddlerLmBuilderTest, BuildTable) {
  const std::string twiddler = "type: TWIDDLER_LM ";
  const std::string map = "[vesko.TwiddlerRescoringParams.id] { twiddler_map_ref: ";
  struct Case {
    const char* name;
    std::string params;
    int32_t code;  // 0: success
    std::string message;
    int biased_word;  // on success: the word the LM biases
  };
  const std::vector<Case> cases = {
      {"FST resource", twiddler + "model_ref: 'twiddler'", 0, "", kA},
      {"map entry", twiddler + "model_ref: 'Alice' " + map + "'map' }", 0, "",
       kB},
      {"empty model_ref", twiddler, INITIALIZATION_ERROR,
       "Failed to construct an NgramTwiddlerRescoringLm. "
       "RescoringParams.model_ref() is empty.",
       0},
      {"missing FST", twiddler + "model_ref: 'nope'", RESOURCE_NOT_DEFINED,
       "Resource 'nope' not defined", 0},
      {"key of another case", twiddler + "model_ref: 'alice' " + map + "'map' }",
       RESOURCE_NOT_DEFINED,
       "Could not find model_ref: \"alice\" in twiddler map.", 0},
      {"empty map", twiddler + "model_ref: 'Alice' " + map + "'empty_map' }",
       RESOURCE_NOT_DEFINED,
       "Could not find model_ref: \"Alice\" in twiddler map.", 0},
      // An explicitly empty map name still selects the map lookup.
      {"empty twiddler_map_ref", twiddler + "model_ref: 'twiddler' " + map + "'' }",
       RESOURCE_NOT_DEFINED, "Resource '' not defined", 0},
      {"map that is an FST", twiddler + "model_ref: 'Alice' " + map + "'twiddler' }",
       RESOURCE_TYPE_MISMATCH, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<RescoringLm> lm;
    NgramTwiddlerRescoringLmBuilder builder;
    const Res status = builder.Build(manager_, Parse(c.params), &lm);
    EXPECT_EQ(status.code(), c.code) << status;
    if (c.code != 0) {
      if (!c.message.empty()) EXPECT_EQ(status.Message(), c.message);
      EXPECT_EQ(lm, nullptr);
      continue;
    }
    ASSERT_NE(lm, nullptr);
    ASSERT_TRUE(lm->Init(RescoringLmParams()).ok());
    RescoringWeights weights;
    int32_t next = 0;
    EXPECT_TRUE(
        lm->Transition(lm->InitialHistory(), c.biased_word, &weights, &next, 0));
  }
}

TEST_F(TwiddlerLmBuilderTest, FactoryBuildsTwiddlers) {
  // An n-gram LM that knows every word.
  Store<nlp_fst::StdFst>(&manager_, "lm",
                         speech_decoder::testing::MakeBackoffFst(
                             {{{{kA, 1.0f, 0}, {kB, 2.0f, 0}}, -1, 0, 0.0f}}));
  // The combined model names its parts through rescoring_params_ref, so the parameters of both
  // parts are stored as resources before Create runs.
  Store(&manager_, "lm_params",
        std::make_unique<RescoringParams>(
            Parse("type: STD_FST_LM model_ref: 'lm'")));
  Store(&manager_, "twiddler_params",
        std::make_unique<RescoringParams>(
            Parse("type: TWIDDLER_LM model_ref: 'twiddler'")));
  const RescoringParams multi = Parse(
      "type: MULTI_RESCORING_LM [vesko.MultipleRescoringParams.id] { "
      "rescoring_params_ref: 'lm_params' rescoring_params_ref: "
      "'twiddler_params' weight_mixing_method: MIN }");
  std::unique_ptr<speech_decoder::RescoringComponents> components;
  ASSERT_TRUE(
      RescoringLmFactory::Create(manager_, multi, nullptr, false, &components)
          .ok());
  ASSERT_NE(components, nullptr);
  RescoringLm* lm = components->rescoring_lm();
  ASSERT_NE(dynamic_cast<speech_decoder::MultipleRescoringLm*>(lm), nullptr);
  EXPECT_EQ(lm->NumLms(), 2);
  EXPECT_FALSE(lm->IsPartial());
  RescoringWeights weights;
  int32_t next = 0;
  lm->Transition(lm->InitialHistory(), kA, &weights, &next, 0);
  // The weights come out unmixed, in the order of the references: 1.0 from the n-gram model, then
  // -2.0 from the twiddler. Taking the minimum here would have left -2.0 alone.
  EXPECT_THAT(weights, ::testing::ElementsAre(1.0f, -2.0f));

  // A twiddler alone is padded unless partial LMs are allowed.
  const RescoringParams alone = Parse("type: TWIDDLER_LM model_ref: 'twiddler'");
  for (const bool allow_partial : {false, true}) {
    SCOPED_TRACE(allow_partial);
    // Cleared so that the null check below speaks for this call and not for the one before.
    components.reset();
    ASSERT_TRUE(RescoringLmFactory::Create(manager_, alone, nullptr,
                                           allow_partial, &components)
                    .ok());
    ASSERT_NE(components, nullptr);
    RescoringLm* single = components->rescoring_lm();
    // The two casts are exact opposites: without allow_partial the outer object is the padding
    // model, with it the bare twiddler.
    EXPECT_EQ(dynamic_cast<speech_decoder::PaddingRescoringLm*>(single) !=
                  nullptr,
              !allow_partial);
    EXPECT_EQ(dynamic_cast<NgramTwiddlerRescoringLm*>(single) != nullptr,
              allow_partial);
  }
}

}  // namespace
}  // namespace vesko
