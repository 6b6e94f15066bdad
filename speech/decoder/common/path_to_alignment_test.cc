/*
 * Builds short lattice paths by hand and checks the alignments made from them. One path mixes
 * timed and untimed arcs to cover times, texts, costs and totals; the other covers infinite costs
 * and a null target.
 */
#include "speech/decoder/common/path_to_alignment.h"

#include <cmath>
#include <limits>
#include <vector>

#include "gtest/gtest.h"
#include "speech/portable/fst/nlp_fst.h"

namespace speech {
namespace {

using nlp_fst::StdLatticeArc;
using nlp_fst::StdLatticeWeight;

// The next state is 0 for each arc, since the conversion reads only labels and weight.
StdLatticeArc Arc(int ilabel, int olabel, float am, float lm, int start, int end) {
  return StdLatticeArc(ilabel, olabel, StdLatticeWeight(am, lm, start, end), 0);
}

TEST(PathToAlignmentTest, SegmentsTimesTextsAndTotals) {
  fst::SymbolTable isyms;
  isyms.AddSymbol("<eps>", 0);
  isyms.AddSymbol("ph", 3);
  fst::SymbolTable osyms;
  // Label 0 has a symbol here, so the empty texts expected below show that it is never looked up.
  osyms.AddSymbol("<eps>", 0);
  osyms.AddSymbol("word", 7);
  // A leading untimed arc, a timed word, an untimed epsilon, a timed arc.
  const std::vector<StdLatticeArc> path = {Arc(3, 0, 0.5, 0.25, 0, 0), Arc(3, 7, 1, 2, 4, 9),
                                           Arc(0, 0, 0, 0, 0, 0), Arc(0, 7, 1, 1, 9, 12)};
  const Alignment a = PathToAlignment(path, &isyms, &osyms);
  ASSERT_EQ(a.num_segments(), 4);
  struct Want {
    int start, end;
    const char* itext;
    const char* otext;
    float cost;
  };
  // The leading untimed arc has no earlier end to take and stays at 0. The third row takes 9 from
  // the arc [4, 9] before it. Each cost is the sum of the arc's two costs, as in 0.5 + 0.25 =
  // 0.75.
  const Want want[] = {{0, 0, "ph", "", 0.75f},
                       {4, 9, "ph", "word", 3},
                       {9, 9, "", "", 0},
                       {9, 12, "", "word", 2}};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const Segment& s = a.segments()[i];
    EXPECT_EQ(s.start, want[i].start);
    EXPECT_EQ(s.end, want[i].end);
    EXPECT_EQ(s.ilabel_str, want[i].itext);
    EXPECT_EQ(s.olabel_str, want[i].otext);
    EXPECT_FLOAT_EQ(s.cost, want[i].cost);
    EXPECT_FLOAT_EQ(s.am_cost + s.lm_cost, want[i].cost);
    EXPECT_EQ(s.confidence, 0);
    EXPECT_EQ(s.ilabel, path[i].ilabel);
    EXPECT_EQ(s.olabel, path[i].olabel);
  }
  // The totals add up over the segments: 0.75 + 3 + 0 + 2 = 5.75, made of 0.5 + 1 + 0 + 1 = 2.5
  // and 0.25 + 2 + 0 + 1 = 3.25.
  EXPECT_FLOAT_EQ(a.total_cost, 5.75f);
  EXPECT_FLOAT_EQ(a.am_cost, 2.5f);
  EXPECT_FLOAT_EQ(a.lm_cost, 3.25f);

  // Without tables every text is empty.
  const Alignment bare = PathToAlignment(path, nullptr, nullptr);
  for (const Segment& s : bare.segments()) {
    EXPECT_TRUE(s.ilabel_str.empty());
    EXPECT_TRUE(s.olabel_str.empty());
  }
}

TEST(PathToAlignmentTest, InfiniteCostsAndNullAlignment) {
  const float inf = std::numeric_limits<float>::infinity();
  // One infinite cost makes the segment's sum infinite, and the alignment's total with it.
  const Alignment a = PathToAlignment({Arc(1, 1, inf, 1, 0, 3)}, nullptr, nullptr);
  ASSERT_EQ(a.num_segments(), 1);
  EXPECT_TRUE(std::isinf(a.segments()[0].cost));
  EXPECT_TRUE(std::isinf(a.total_cost));
  AppendAlignmentSegment(StdLatticeWeight(1, 1, 0, 1), "", "", 0, 0, nullptr);  // no effect
}

}  // namespace
}  // namespace speech
