// The phone recognizer's search driver and basic inspector: a named
// inspector wins over the caller's and sees the search parameters before it
// wraps the backtrace; the resumed search starts anew; the basic inspector
// writes one verbose line per frame.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/vlog_is_on.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/decoder2/fst_search.h"
#include "speech/decoder2/inspectors.h"
#include "speech/decoder2/testing/vector_hmm_list.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/portable/fst/nlp_fst.h"

namespace speech_decoder {
namespace {

using nlp_fst::StdArc;
using nlp_fst::StdVectorFst;
using search_testing::VectorHmmList;
using ::testing::Each;
using ::testing::Eq;
using ::testing::Not;
using ::testing::IsEmpty;
using ::testing::HasSubstr;

// The favoured acoustic state costs 0, the others 5, whatever the frame.
class FavouringCache : public speech::ScoreCacheInterface {
 public:
  void Reset() override {}
  float GetScore(int32_t, int32_t state) override { return state == favoured ? 0.0f : 5.0f; }
  int32_t GetIntegerScore(int32_t frame, int32_t state) override {
    return static_cast<int32_t>(GetScore(frame, state));
  }
  int32_t NumFramesReady(bool, int32_t) override { return 100; }
  int32_t NumStates() const override { return 3; }
  void SetCurrentFrame(int32_t) override {}
  void SetFeatureSource(speech::FeatureInterface<float>*) override {}
  int32_t IntegerScoreScale() const override { return 1; }
  bool UsesIntegerScores() const override { return false; }

  int32_t favoured = 1;
};

// State 0 loops on word 1 (acoustic state 1) and goes on to state 1 with
// word 2 (acoustic state 2), which loops on it; both are final.
StdVectorFst TwoLoopGraph() {
  StdVectorFst g;
  g.AddState();
  g.AddState();
  g.SetStart(0);
  g.AddArc(0, StdArc(1, 1, 0.0f, 0));
  g.AddArc(0, StdArc(2, 2, 0.0f, 1));
  g.AddArc(1, StdArc(2, 2, 0.0f, 1));
  g.SetFinal(0, StdArc::Weight::One());
  g.SetFinal(1, StdArc::Weight::One());
  return g;
}

// The calls of every recorded inspector, in order, tagged by who made it.
std::vector<std::string>& Calls() {
  static auto* calls = new std::vector<std::string>;
  return *calls;
}

class PhoneRecordingInspector : public Inspector {
 public:
  PhoneRecordingInspector() : tag_("named") {}
  explicit PhoneRecordingInspector(std::string tag) : tag_(std::move(tag)) {}
  void SetSearchParams(const FstSearchParams& params) override {
    Calls().push_back(tag_ + " SetSearchParams beam " +
                      std::to_string(static_cast<int>(params.local_beam())));
  }
  Backtrace* CreateBacktrace(Backtrace* backtrace) override {
    Calls().push_back(tag_ + " CreateBacktrace");
    return backtrace;
  }

 private:
  std::string tag_;
};
REGISTER_INSPECTOR(PhoneRecordingInspector);

struct Rig {
  Rig() : graph(&fst), options(&graph, &cache, &epsilon_words, &hmms) {}
  StdVectorFst fst = TwoLoopGraph();
  VectorHmmList hmms{{{0}, {1}, {2}}};
  FavouringCache cache;
  EpsilonWordSet epsilon_words;
  StdFstDecoderGraph graph;
  FstSearchOptions options;
  FstSearch search;
};

TEST(PhoneFstSearchTest, NamedInspectorFirstAndParamsBeforeTheBacktrace) {
  const struct {
    const char* name;
    const char* class_name;
    std::vector<std::string> want;
  } cases[] = {
      {"caller's inspector alone", "",
       {"caller SetSearchParams beam 7", "caller CreateBacktrace"}},
      {"the named inspector wins", "PhoneRecordingInspector",
       {"named SetSearchParams beam 7", "named CreateBacktrace"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Calls().clear();
    Rig rig;
    PhoneRecordingInspector caller("caller");
    rig.options.inspector = &caller;
    FstSearch::SetInspectorClassName(c.class_name);
    FstSearchParams params;
    params.set_local_beam(7);
    const speech::Res status = rig.search.Init(params, rig.options);
    FstSearch::SetInspectorClassName("");
    ASSERT_TRUE(status.ok()) << status;
    EXPECT_EQ(Calls(), c.want);
  }
}

// The words of the search's best result.
std::vector<int32_t> BestWords(FstSearch* search) {
  FstSearchResult result;
  search->GetResult(true, &result);
  std::vector<int32_t> words;
  if (result.final_traces().empty()) return words;
  for (const Trace* t = result.final_traces()[0]; t != nullptr; t = t->predecessor) {
    if (t->olabel > 0) words.insert(words.begin(), t->olabel);
  }
  return words;
}

TEST(PhoneFstSearchTest, ResumedSearchDecodesTheRestAsAFreshOne) {
  // The first segment ends in state 1, which only word 2 leaves; the rest
  // favours word 1, which a search carried over from there could not take.
  Rig resumed;
  ASSERT_TRUE(resumed.search.Init(FstSearchParams(), resumed.options).ok());
  resumed.search.Reset();
  // No token beyond the start yet: the resume is a plain reset.
  resumed.search.ResumeSearch();
  resumed.cache.favoured = 2;
  for (int32_t t = 0; t < 3; ++t) resumed.search.ProcessFrame(DecoderFrame(t, t * 10000000LL));
  const std::vector<int32_t> first = BestWords(&resumed.search);
  EXPECT_THAT(first, Not(IsEmpty()));
  EXPECT_THAT(first, Each(Eq(2)));
  resumed.search.ResumeSearch();
  resumed.cache.favoured = 1;
  Rig fresh;
  ASSERT_TRUE(fresh.search.Init(FstSearchParams(), fresh.options).ok());
  fresh.search.Reset();
  for (int32_t t = 0; t < 4; ++t) {
    resumed.search.ProcessFrame(DecoderFrame(t, (t + 3) * 10000000LL));
    fresh.search.ProcessFrame(DecoderFrame(t, (t + 3) * 10000000LL));
  }
  const std::vector<int32_t> rest = BestWords(&fresh.search);
  EXPECT_THAT(rest, Not(IsEmpty()));
  EXPECT_THAT(rest, Each(Eq(1)));
  EXPECT_EQ(BestWords(&resumed.search), BestWords(&fresh.search));
}

TEST(PhoneBasicInspectorTest, VerboseLinePerFrameAtLevelThree) {
  for (int level : {2, 3}) {
    SCOPED_TRACE(level);
    SetModuleVerboseLevel("inspectors", level);
    speech::TestLogCapture log;
    BasicInspector inspector;
    inspector.Reset();
    inspector.StartFrame(4, 40000000000LL);
    inspector.OnState(0);
    inspector.OnArc(0, 1, 1, 0, nullptr, 0.0f);
    inspector.OnArc(1, 2, 2, 1, nullptr, 0.0f);
    const InspectorToken tokens[] = {{nullptr, 0.0f}, {nullptr, 1.0f}};
    inspector.OnTokens(tokens, 2);
    inspector.FinalizeFrame();
    SetModuleVerboseLevel("inspectors", 0);
    if (level < 3) {
      EXPECT_EQ(log.Text(), "");
    } else {
      EXPECT_THAT(log.Text(), HasSubstr("frame = 4 time = 40000000000: states=1 arcs=2 "
                                        "tokens=2 active=0"));
    }
  }
}

}  // namespace
}  // namespace speech_decoder
