/*
 * Tests the twiddler resource builders from text parameters to the stored result. The fixture
 * fills a shared ResourceManager with FSTs, vocabularies and maps, and a builder then writes its
 * product into a session manager whose parent is the shared one. The tables read the product back
 * by name and compare it with the one-line text from DescribeFst, which shows labels, costs and
 * arc order at once.
 */
#include "speech/vesko3/twiddler/ngram_twiddler_resource.h"

#include <any>
#include <memory>
#include <string>
#include <vector>

#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/twiddler/ngram_twiddler_map_params.pb.h"
#include "speech/vesko3/twiddler/ngram_twiddler_params.pb.h"
#include "speech/vesko3/twiddler/testing/describe_fst.h"

namespace vesko {
namespace {

using testing::DescribeFst;

Params Parse(const std::string& text) {
  Params params;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &params))
      << text;
  return params;
}

// Word 1 costs -1 and word 2 costs -2, in the order 2, 1 (not sorted).
std::unique_ptr<nlp_fst::StdVectorFst> PlainFst() {
  auto fst = std::make_unique<nlp_fst::StdVectorFst>();
  fst->SetStart(fst->AddState());
  fst->SetFinal(0, 0);
  // Arc order is part of what the tests compare: DescribeFst gives "start=0 | 0: 2/-2>0 1/-1>0 F0"
  // for this FST.
  fst->AddArc(0, nlp_fst::StdArc(2, 2, -2, 0));
  fst->AddArc(0, nlp_fst::StdArc(1, 1, -1, 0));
  return fst;
}

// Maps 1 to 3 and 2 to 4.
class ShiftVocabulary : public speech_decoder::Vocabulary {
 public:
  // The new labels 3 and 4 do not overlap the old 1 and 2, so a relabelled arc cannot be mistaken
  // for an untouched one.
  ShiftVocabulary() : Vocabulary(0) { label_pairs_ = {{1, 3}, {2, 4}}; }
};

// The arcs of state 0 of fst, as OpenFst stores them.
const nlp_fst::StdArc* ArcData(const nlp_fst::StdFst& fst) {
  // The pointer serves to compare identity: two FSTs that return the same address share one arc
  // array. It is valid while the FST lives and is not modified.
  nlp_fst::ArcIteratorData<nlp_fst::StdArc> data;
  fst.InitArcIterator(0, &data);
  return data.arcs;
}

// Resources in a shared manager; the twiddlers go to a session manager over
// it.
class TwiddlerResourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lets a builder that is given the session manager find the inputs stored in the shared one.
    session_.set_parent(&shared_);
    auto fst = PlainFst();
    // Taken before release() gives the FST away; from then on the shared manager owns it and
    // plain_ merely points to it.
    plain_ = fst.get();
    shared_.StoreResource("fst", std::any(std::shared_ptr<const nlp_fst::StdFst>(
                                     fst.release())));
    shared_.StoreResource(
        "vocabulary", std::any(std::shared_ptr<const speech_decoder::Vocabulary>(
                          new ShiftVocabulary)));
    auto fsts = std::make_shared<NgramTwiddlerFstMap>();
    (*fsts)["a"] = PlainFst();
    (*fsts)["b"] = PlainFst();
    shared_.StoreResource("fst_map",
                          std::any(std::shared_ptr<const NgramTwiddlerFstMap>(fsts)));
    auto holes = std::make_shared<NgramTwiddlerFstMap>();
    (*holes)["a"] = nullptr;
    shared_.StoreResource("null_fst_map",
                          std::any(std::shared_ptr<const NgramTwiddlerFstMap>(holes)));
    shared_.StoreResource("empty_fst_map",
                          std::any(std::make_shared<const NgramTwiddlerFstMap>()));
    // Key "a" is left out on purpose of the comparison: one build then shows both a relabelled and
    // an unchanged entry.
    auto vocabularies = std::make_shared<NgramTwiddlerVocabularyMap>();
    (*vocabularies)["b"] = std::make_unique<ShiftVocabulary>();
    shared_.StoreResource(
        "vocabulary_map",
        std::any(std::shared_ptr<const NgramTwiddlerVocabularyMap>(vocabularies)));
  }

  // Declared before session_, so it is destroyed after it and the parent outlives its child.
  ResourceManager shared_;
  ResourceManager session_;
  const nlp_fst::StdFst* plain_ = nullptr;
};

// ext leaves its brace open for the case to close. The n-grams are listed as word 2, then word 1,
// but are expected sorted, as 1/-4 and 2/-5. With an FST and a vocabulary, 2/-2 and 1/-1 become
// 4/-2 and 3/-1, which sort to 3/-1 4/-2; with the FST alone, the order 2, 1 stays.
TEST_F(TwiddlerResourceTest, NgramTwiddlerTable) {
  const std::string ext = "[vesko.NgramTwiddlerParams.id] { ";
  const std::string ngrams =
      "twiddler_ngrams { ngram { word: 2 score: -5 } ngram { word: 1 score: -4 } } ";
  struct Case {
    const char* name;
    std::string params;
    int32_t code;  // 0: success
    std::string want;  // the twiddler, or the error message ("": any)
  };
  const std::vector<Case> cases = {
      {"no parameters", "", INITIALIZATION_ERROR,
       "Invalid params - does not contain NgramTwiddlerParams"},
      {"neither FST nor n-grams", ext + "}", INITIALIZATION_ERROR,
       "Twiddler does not have a twiddler_fst_ref or a set of ngrams to "
       "twiddle."},
      {"empty n-gram set", ext + "twiddler_ngrams {} }", INITIALIZATION_ERROR,
       "Twiddler does not have a twiddler_fst_ref or a set of ngrams to "
       "twiddle."},
      {"n-grams", ext + ngrams + "}", 0, "start=0 | 0: 1/-4>0 2/-5>0 F0"},
      {"n-grams relabelled", ext + ngrams + "vocabulary_ref: 'vocabulary' }", 0,
       "start=0 | 0: 3/-4>0 4/-5>0 F0"},
      {"FST ignores the n-grams", ext + ngrams + "twiddler_fst_ref: 'fst' }", 0,
       "start=0 | 0: 2/-2>0 1/-1>0 F0"},
      {"FST relabelled and sorted",
       ext + ngrams + "twiddler_fst_ref: 'fst' vocabulary_ref: 'vocabulary' }", 0,
       "start=0 | 0: 3/-1>0 4/-2>0 F0"},
      {"rejected n-grams", ext + "twiddler_ngrams { ngram { word: 3 } } }",
       INITIALIZATION_ERROR,
       "ngram ( ) has a score of 0.0. non-zero score required."},
      {"missing vocabulary", ext + ngrams + "vocabulary_ref: 'nope' }",
       RESOURCE_NOT_DEFINED, "Resource 'nope' not defined"},
      {"FST of another type", ext + "twiddler_fst_ref: 'vocabulary' }",
       RESOURCE_TYPE_MISMATCH, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh session for each case, so that a lookup cannot find the product of an earlier one.
    ResourceManager session;
    session.set_parent(&shared_);
    NgramTwiddlerSessionResourceBuilder builder;
    const Res status = builder.Build("twiddler", Parse(c.params), &session);
    EXPECT_EQ(status.code(), c.code) << status;
    const nlp_fst::StdFst* twiddler = nullptr;
    // Looked up before the code is checked, because a failed build also has to prove that it
    // stored nothing.
    const Res lookup = session.GetResource("twiddler", &twiddler);
    if (c.code != 0) {
      if (!c.want.empty()) EXPECT_EQ(status.Message(), c.want);
      EXPECT_TRUE(lookup.IsError());  // nothing stored
      continue;
    }
    ASSERT_TRUE(lookup.ok()) << lookup;
    EXPECT_EQ(DescribeFst(*twiddler), c.want);
    EXPECT_FALSE(shared_.HasResource("twiddler"));
  }
}

// The resource must be a new FST object over the same arc array. Comparing addresses catches a
// deep copy, which a comparison of contents would let through.
TEST_F(TwiddlerResourceTest, NgramTwiddlerSharesTheFstResource) {
  NgramTwiddlerSessionResourceBuilder builder;
  ASSERT_TRUE(builder
                  .Build("twiddler",
                         Parse("[vesko.NgramTwiddlerParams.id] { "
                               "twiddler_fst_ref: 'fst' }"),
                         &session_)
                  .ok());
  const nlp_fst::StdFst* twiddler = nullptr;
  ASSERT_TRUE(session_.GetResource("twiddler", &twiddler).ok());
  EXPECT_NE(twiddler, plain_);
  EXPECT_EQ(ArcData(*twiddler), ArcData(*plain_));
}

// An empty input map is a success with an empty result, whereas a key without an FST fails the
// whole build. Where the vocabulary map is given, "a" keeps 2/-2 1/-1 and "b" turns into 3/-1
// 4/-2. Messages are not compared here, only codes.
TEST_F(TwiddlerResourceTest, NgramTwiddlerMapTable) {
  const std::string ext = "[vesko.NgramTwiddlerMapParams.id] { ";
  const std::string plain = "start=0 | 0: 2/-2>0 1/-1>0 F0";
  const std::string shifted = "start=0 | 0: 3/-1>0 4/-2>0 F0";
  struct Case {
    const char* name;
    std::string params;
    int32_t code;  // 0: success
    std::vector<std::pair<std::string, std::string>> want;  // key, twiddler
  };
  const std::vector<Case> cases = {
      {"no parameters", "", INITIALIZATION_ERROR, {}},
      {"no FST map", ext + "vocabulary_map_ref: 'vocabulary_map' }",
       INITIALIZATION_ERROR, {}},
      {"copies", ext + "twiddler_fst_map_ref: 'fst_map' }", 0,
       {{"a", plain}, {"b", plain}}},
      // Only the key the vocabulary map holds is relabelled.
      {"some keys relabelled",
       ext + "twiddler_fst_map_ref: 'fst_map' vocabulary_map_ref: "
             "'vocabulary_map' }",
       0, {{"a", plain}, {"b", shifted}}},
      {"empty FST map", ext + "twiddler_fst_map_ref: 'empty_fst_map' }", 0, {}},
      {"FST map without an FST", ext + "twiddler_fst_map_ref: 'null_fst_map' }",
       INITIALIZATION_ERROR, {}},
      {"missing FST map", ext + "twiddler_fst_map_ref: 'nope' }",
       RESOURCE_NOT_DEFINED, {}},
      {"vocabulary map of another type",
       ext + "twiddler_fst_map_ref: 'fst_map' vocabulary_map_ref: 'fst' }",
       RESOURCE_TYPE_MISMATCH, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResourceManager session;
    session.set_parent(&shared_);
    NgramTwiddlerMapSessionResourceBuilder builder;
    const Res status = builder.Build("map", Parse(c.params), &session);
    EXPECT_EQ(status.code(), c.code) << status;
    const NgramTwiddlerMap* map = nullptr;
    const Res lookup = session.GetResource("map", &map);
    if (c.code != 0) {
      EXPECT_TRUE(lookup.IsError());
      continue;
    }
    ASSERT_TRUE(lookup.ok()) << lookup;
    std::vector<std::pair<std::string, std::string>> got;
    // std::map iterates in key order, so the want lists have to be written in key order as well.
    for (const auto& [key, fst] : *map) got.emplace_back(key, DescribeFst(fst));
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace vesko
