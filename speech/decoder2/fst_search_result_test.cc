/*
 * Checks what a filled result hands back, with no search running. The fixture builds a chain of
 * three traces in a one-best backtrace, and a test peer places chosen traces into a result, which
 * the tests then read as an alignment or a lattice. Every test gets a freshly built fixture, so
 * one may relink traces without disturbing another.
 */
#include "speech/decoder2/fst_search_result.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/decoder2/onebest_backtrace.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/portable/fst/nlp_fst.h"

namespace speech_decoder {

// The search's filling access, for driving a result without a search.
class FstSearchResultTestPeer {
 public:
  // Sets only the backtrace and the traces, so costs and the final flag keep their defaults. The
  // class sits outside the unnamed namespace because the friend declaration names it in
  // speech_decoder.
  static void Fill(FstSearchResult* result, Backtrace* backtrace,
                   std::vector<Trace*> traces) {
    result->backtrace_ = backtrace;
    result->final_traces_ = std::move(traces);
  }
};

namespace {

using speech::Alignment;
using speech::Segment;

// s (frame 0, cost 0) <- a (frame 3, cost 2.5, graph 1)
//   <- b (frame 7, cost 6, graph 1.5), with the labels of the arcs.
class FstSearchResultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s_ = backtrace_.StartTrace(0);
    s_->cost = 0;
    // The graph argument is the arc's own share, while the last one is the running total: b adds
    // 0.5 to a's 1 for graph 1.5, but passes its full cost 6.
    a_ = backtrace_.Extend(s_, nullptr, 30, 7, 3, 1.0f, 2.5f);
    b_ = backtrace_.Extend(a_, nullptr, 70, 9, 7, 0.5f, 6.0f);
  }

  struct Want {
    int32_t start, end;
    float cost, am, lm;
    int32_t ilabel, olabel;
  };
  static void ExpectSegments(const Alignment& alignment,
                             const std::vector<Want>& want) {
    // Leaves this helper on a count mismatch, before the loop can index past the alignment's
    // segments; the calling test carries on.
    ASSERT_EQ(alignment.num_segments(), static_cast<int>(want.size()));
    for (size_t i = 0; i < want.size(); ++i) {
      const Segment& s = alignment.segments()[i];
      EXPECT_EQ(s.start, want[i].start) << i;
      EXPECT_EQ(s.end, want[i].end) << i;
      EXPECT_FLOAT_EQ(s.cost, want[i].cost) << i;
      EXPECT_FLOAT_EQ(s.am_cost, want[i].am) << i;
      EXPECT_FLOAT_EQ(s.lm_cost, want[i].lm) << i;
      EXPECT_EQ(s.ilabel, want[i].ilabel) << i;
      EXPECT_EQ(s.olabel, want[i].olabel) << i;
      EXPECT_EQ(s.confidence, 0) << i;
      EXPECT_TRUE(s.ilabel_str.empty() && s.olabel_str.empty()) << i;
    }
  }

  OneBestPhoneBacktrace backtrace_;
  Trace* s_ = nullptr;
  Trace* a_ = nullptr;
  Trace* b_ = nullptr;
};

TEST_F(FstSearchResultTest, Initial) {
  FstSearchResult result;
  EXPECT_EQ(result.backtrace(), nullptr);
  EXPECT_TRUE(result.final_traces().empty());
  EXPECT_EQ(result.best_cost(), 1e20f);
  EXPECT_EQ(result.final_cost(), 0);
  EXPECT_FALSE(result.is_final());
}

TEST_F(FstSearchResultTest, AlignmentOfTheBestChain) {
  FstSearchResult result;
  // Only the first trace is used.
  FstSearchResultTestPeer::Fill(&result, &backtrace_, {b_, a_, s_});
  Alignment alignment;
  speech::TestLogCapture log;
  ASSERT_TRUE(result.CreateAlignment(&alignment));
  ExpectSegments(alignment, {{0, 3, 2.5f, 1.5f, 1.0f, 30, 7},
                             {3, 7, 3.5f, 3.0f, 0.5f, 70, 9}});
  // Totals sum the steps: 2.5 + 3.5 = 6, split into 1.5 + 3 acoustic and 1 + 0.5 graph cost.
  EXPECT_FLOAT_EQ(alignment.total_cost, 6.0f);
  EXPECT_FLOAT_EQ(alignment.am_cost, 4.5f);
  EXPECT_FLOAT_EQ(alignment.lm_cost, 1.5f);
  EXPECT_TRUE(log.entries().empty());
}

TEST_F(FstSearchResultTest, MarkBitIsMasked) {
  backtrace_.Mark(b_);
  FstSearchResult result;
  FstSearchResultTestPeer::Fill(&result, &backtrace_, {b_});
  Alignment alignment;
  ASSERT_TRUE(result.CreateAlignment(&alignment));
  ExpectSegments(alignment, {{0, 3, 2.5f, 1.5f, 1.0f, 30, 7},
                             {3, 7, 3.5f, 3.0f, 0.5f, 70, 9}});
}

TEST_F(FstSearchResultTest, NoTraceOrNoPredecessor) {
  FstSearchResult empty;
  Alignment untouched;
  // A nonzero preset shows that the failing call leaves the total alone instead of clearing it.
  untouched.total_cost = 1;
  EXPECT_FALSE(empty.CreateAlignment(&untouched));
  EXPECT_EQ(untouched.num_segments(), 0);
  EXPECT_EQ(untouched.total_cost, 1);

  FstSearchResult start_only;
  FstSearchResultTestPeer::Fill(&start_only, &backtrace_, {s_});
  Alignment alignment;
  alignment.total_cost = 2;
  // A lone start trace is a valid, empty answer: it has no predecessor, so no segment is added and
  // the preset 2 stays.
  EXPECT_TRUE(start_only.CreateAlignment(&alignment));
  EXPECT_EQ(alignment.num_segments(), 0);
  EXPECT_EQ(alignment.total_cost, 2);
}

TEST_F(FstSearchResultTest, LoopingChainIsLoggedAndKeptOnce) {
  // Cuts s out of the chain. The step from b back to a now runs from frame 7 to frame 3 and costs
  // 2.5 - 6 = -3.5.
  a_->predecessor = b_;  // b -> a -> b
  FstSearchResult result;
  FstSearchResultTestPeer::Fill(&result, &backtrace_, {b_});
  Alignment alignment;
  speech::TestLogCapture log;
  EXPECT_TRUE(result.CreateAlignment(&alignment));
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_NE(log.entries()[0].text.find("cyclic backtrace detected"),
            std::string::npos);
  // Walked: a -> b, then b -> a back to the repeated trace; reversed.
  ExpectSegments(alignment, {{7, 3, -3.5f, -3.0f, -0.5f, 30, 7},
                             {3, 7, 3.5f, 3.0f, 0.5f, 70, 9}});
}

TEST_F(FstSearchResultTest, CheckedBacktraceCall) {
  FstSearchResult result;
  FstSearchResultTestPeer::Fill(&result, &backtrace_, {b_});
  nlp_fst::VectorFst<nlp_fst::StdLatticeArc> lattice;
  ASSERT_TRUE(result.FstSearchResultCheckedBacktraceCall(&lattice));
  EXPECT_EQ(lattice.NumStates(), 3);

  // With a backtrace but no traces the null check passes, so the false answer comes from
  // GetLattice.
  FstSearchResult no_traces;
  FstSearchResultTestPeer::Fill(&no_traces, &backtrace_, {});
  nlp_fst::VectorFst<nlp_fst::StdLatticeArc> untouched;
  EXPECT_FALSE(no_traces.FstSearchResultCheckedBacktraceCall(&untouched));
  EXPECT_EQ(untouched.NumStates(), 0);

  FstSearchResult unfilled;
  EXPECT_DEATH(unfilled.FstSearchResultCheckedBacktraceCall(&lattice),
               "Check failed: backtrace_ != nullptr");
}

}  // namespace
}  // namespace speech_decoder
