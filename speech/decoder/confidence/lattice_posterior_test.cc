// Arc and word posteriors on lattices built here.
#include "speech/decoder/confidence/lattice_posterior.h"

#include <cmath>
#include <vector>

#include "base/android_log.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/portable/fst/link_posterior.h"
#include "speech/portable/fst/nlp_fst.h"

namespace speech {
namespace {

using Lattice = nlp_fst::VectorFst<nlp_fst::StdLatticeArc>;
using nlp_fst::StdLatticeArc;
using nlp_fst::StdLatticeWeight;
using ::testing::ElementsAre;
using ::testing::FloatNear;

// The label serves as both input and output label. An arc costs value1 + value2 and covers the
// frames from start up to but not including end.
StdLatticeArc Arc(int olabel, float value1, float value2, int start, int end, int next) {
  return StdLatticeArc(olabel, olabel, StdLatticeWeight(value1, value2, start, end), next);
}

// A lattice of n states, state 0 the start, the last one final with cost 0.
Lattice Chain(int n) {
  Lattice fst;
  for (int s = 0; s < n; ++s) fst.AddState();
  fst.SetStart(0);
  fst.SetFinal(n - 1, StdLatticeWeight::One());
  return fst;
}

// Each inner vector must hold at least three numbers: output label, start frame and end frame.
Alignment Words(const std::vector<std::vector<int>>& segments) {
  Alignment align;
  for (const std::vector<int>& s : segments) {
    Segment segment;
    segment.olabel = s[0];
    segment.start = s[1];
    segment.end = s[2];
    align.AddSegment(segment);
  }
  return align;
}

// Uses a new LatticePosterior for each call, since Init adds to whatever the table already holds.
std::vector<float> WordPosteriors(const Lattice& lattice, const Alignment& words) {
  LatticePosterior posterior;
  EXPECT_TRUE(posterior.Init(lattice));
  std::vector<float> values;
  posterior.WordPosteriors(words, &values);
  return values;
}

TEST(LinkPosteriorTest, SinglePathHasPosteriorOneAndKeepsArcCosts) {
  Lattice fst = Chain(3);
  fst.AddArc(0, Arc(5, 1.5f, 0.5f, 0, 3, 1));
  fst.AddArc(1, Arc(7, 2.0f, 1.25f, 3, 5, 2));
  // Replaces the free final weight set by Chain, so that the final cost of 0.75 has to show up in
  // the total.
  fst.SetFinal(2, StdLatticeWeight(0.5f, 0.25f, 0, 0));
  LinkPosterior link(fst);
  std::unique_ptr<Lattice> posterior = link.Compute();
  // With one path the total is simply that path's cost, 6.0 including the final weight.
  EXPECT_NEAR(link.total(), 1.5 + 0.5 + 2.0 + 1.25 + 0.75, 1e-6);
  ASSERT_EQ(posterior->NumStates(), 3);
  for (int s = 0; s < 2; ++s) {
    const StdLatticeArc& before = nlp_fst::ArcIterator<Lattice>(fst, s).Value();
    const StdLatticeArc& after = nlp_fst::ArcIterator<Lattice>(*posterior, s).Value();
    // Probability 1 has a negative log of 0, which lands in Value1. Value2 takes up the rest, so
    // the two still add up to the input arc's cost: 2.0 for the first arc and 3.25 for the second.
    EXPECT_NEAR(after.weight.Value1(), 0.0f, 1e-5f) << s;
    EXPECT_FLOAT_EQ(after.weight.Value1() + after.weight.Value2(), before.weight.Value())
        << s;
    EXPECT_EQ(after.weight.Start(), before.weight.Start());
    EXPECT_EQ(after.weight.End(), before.weight.End());
    EXPECT_EQ(after.olabel, before.olabel);
    EXPECT_EQ(after.nextstate, before.nextstate);
  }
  // Every labelled word gets 1; the unlabelled segment 0.
  EXPECT_THAT(WordPosteriors(fst, Words({{5, 0, 3}, {0, 3, 3}, {7, 3, 5}})),
              ElementsAre(FloatNear(1.0f, 1e-5f), 0.0f, FloatNear(1.0f, 1e-5f)));
}

TEST(LatticePosteriorTest, AlternativesShareTheMassAndSumsAreCapped) {
  // Word 5 twice (costs 1 and 2) beside word 6 (cost 3), all over frames
  // [0, 4), then word 8 over [4, 6) and, on the same path, word 8 again over
  // [5, 7).
  Lattice fst = Chain(4);
  // The two parts of each cost count equally: 0.5 + 0.5 = 1, 1 + 1 = 2 and 3 + 0 = 3 are the costs
  // that enter the expected masses below.
  fst.AddArc(0, Arc(5, 0.5f, 0.5f, 0, 4, 1));
  fst.AddArc(0, Arc(5, 1.0f, 1.0f, 0, 4, 1));
  fst.AddArc(0, Arc(6, 3.0f, 0.0f, 0, 4, 1));
  fst.AddArc(1, Arc(8, 1.0f, 0.0f, 4, 6, 2));
  fst.AddArc(2, Arc(8, 1.0f, 0.0f, 5, 7, 3));
  // Both arcs of word 8 lie on every path, so their common factor exp(-2) cancels and is left out.
  // This gives p5 of about 0.91 and p6 of about 0.09.
  const double z = std::exp(-1.0) + std::exp(-2.0) + std::exp(-3.0);
  const float p5 = static_cast<float>((std::exp(-1.0) + std::exp(-2.0)) / z);
  const float p6 = static_cast<float>(std::exp(-3.0) / z);

  LatticePosterior posterior;
  ASSERT_TRUE(posterior.Init(fst));
  // The parallel arcs of word 5 add up per frame.
  const auto& map = posterior.posteriors();
  ASSERT_EQ(map.count({5, 3}), 1u);
  EXPECT_NEAR(map.at({5, 3}), p5, 1e-5f);
  // Frame 5 lies in both [4, 6) and [5, 7), and each arc has posterior 1. The map keeps the plain
  // sum of 2; the cap is applied only in WordPosteriors.
  EXPECT_NEAR(map.at({8, 5}), 2.0f, 1e-5f);
  // The end frame of an arc is exclusive, so word 5 has no entry at frame 4.
  EXPECT_EQ(map.count({5, 4}), 0u);

  std::vector<float> values;
  // Word 8 over [4, 7) averages (1 + 2 + 1) / 3 and is capped at 1. Word 5
  // over [0, 9) has entries only on [0, 4): the other frames do not lower
  // its mean. Word 9 has no entry at all.
  posterior.WordPosteriors(Words({{5, 0, 9}, {6, 0, 4}, {8, 4, 7}, {9, 0, 4}, {6, 2, 2}}),
                           &values);
  // The last segment has a label with entries in the map but spans no frames, so nothing is
  // averaged and it stays 0.
  EXPECT_THAT(values, ElementsAre(FloatNear(p5, 1e-5f), FloatNear(p6, 1e-5f), 1.0f, 0.0f,
                                  0.0f));
}

TEST(LatticePosteriorTest, UnsortedLatticeIsSortedFirst) {
  // State 2 is the start, state 1 final: 2 -> 0 -> 1.
  Lattice fst;
  for (int s = 0; s < 3; ++s) fst.AddState();
  fst.SetStart(2);
  // The arcs into state 0 lead to a lower state number, which breaks topological order. Both cost
  // 1 and so share the mass equally, while word 7 lies on both paths and gets 1.
  fst.AddArc(2, Arc(4, 1.0f, 0.0f, 0, 2, 0));
  fst.AddArc(2, Arc(3, 1.0f, 0.0f, 0, 2, 0));
  fst.AddArc(0, Arc(7, 0.0f, 1.0f, 2, 3, 1));
  fst.SetFinal(1, StdLatticeWeight::One());
  // Guards the premise of the test: a lattice known to be sorted would skip the branch that copies
  // and sorts.
  ASSERT_FALSE(fst.Properties(nlp_fst::kTopSorted, false));
  EXPECT_THAT(WordPosteriors(fst, Words({{4, 0, 2}, {3, 0, 2}, {7, 2, 3}})),
              ElementsAre(FloatNear(0.5f, 1e-5f), FloatNear(0.5f, 1e-5f),
                          FloatNear(1.0f, 1e-5f)));
}

TEST(LatticePosteriorTest, CyclicLatticeFails) {
  Lattice fst = Chain(2);
  fst.AddArc(0, Arc(5, 1.0f, 0.0f, 0, 1, 1));
  // This arc back to state 0 closes the cycle, so no topological order exists.
  fst.AddArc(1, Arc(6, 1.0f, 0.0f, 1, 2, 0));
  // Has to be in place before Init runs, so that the error it logs is captured.
  TestLogCapture log;
  LatticePosterior posterior;
  EXPECT_FALSE(posterior.Init(fst));
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.entries()[0].priority, ANDROID_LOG_ERROR);
  EXPECT_THAT(log.entries()[0].text, ::testing::HasSubstr("Lattice is cyclic"));
}

TEST(LatticePosteriorTest, KeyHashWrapsInThirtyTwoBits) {
  // 7853 * 400000 lies beyond the int32 range.
  const LatticePosterior::KeyHash hash;
  // The value 3141200003 is above the int32 maximum but still fits in 32 unsigned bits. The label
  // -1 below must become 0xffffffff and not be sign-extended to a 64-bit size_t.
  EXPECT_EQ(hash({3, 400000}), static_cast<size_t>((3u + 7853u * 400000u) & 0xffffffffu));
  EXPECT_EQ(hash({-1, 0}), static_cast<size_t>(0xffffffffu));
}

TEST(LinkPosteriorDeathTest, UnsortedLatticeIsFatal) {
  Lattice fst;
  fst.AddState();
  fst.AddState();
  fst.SetStart(1);
  fst.AddArc(1, Arc(5, 1.0f, 0.0f, 0, 1, 0));
  fst.SetFinal(0, StdLatticeWeight::One());
  // LinkPosterior does not sort by itself and insists on a sorted input, which is why Init sorts
  // first. The braces matter: with parentheses the statement would declare a new variable named
  // fst.
  EXPECT_DEATH(LinkPosterior{fst}, "Check failed: fst.Properties\\(kTopSorted, false\\) ");
}

}  // namespace
}  // namespace speech
