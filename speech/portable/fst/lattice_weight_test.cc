/*
 * Checks two lattice weights, one with a duration and one with start and end frames, first on
 * single operations and then inside FST algorithms. Expected values are worked out by hand from
 * small costs, and tables of cases cover ties, infinities and NaN. Same compares costs together
 * with duration or frames, and serves where == would be too lax or could not hold. The algorithm
 * tests build tiny FSTs whose paths can be summed on paper, and TotalWeight confirms that
 * rewriting the timed ones kept the best path's weight.
 */
#include "speech/portable/fst/lattice_weight.h"

#include <cmath>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/portable/fst/nlp_fst.h"

namespace speech {
namespace {

using nlp_fst::StdLatticeArc;
using nlp_fst::StdLatticeWeight;
using DW = TropicalLatticeDurationWeight;
using TW = fst::TropicalWeight;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

DW D(float v1, float v2, int32_t duration) { return DW(TW(v1), TW(v2), duration); }

// Component-wise identity, NaN included (== is false for NoWeight).
bool Same(const DW& a, const DW& b) {
  // NaN compares unequal even to itself, so the case of two NaNs needs its own test; infinities
  // and signed zeros are left to ==.
  auto same = [](float x, float y) {
    return (std::isnan(x) && std::isnan(y)) || x == y;
  };
  return same(a.Value1().Value(), b.Value1().Value()) &&
         same(a.Value2().Value(), b.Value2().Value()) &&
         a.Duration() == b.Duration();
}

// Unlike ==, this overload also looks at the frames, which is what lets the tests tell which
// operand won a tie.
bool Same(const StdLatticeWeight& a, const StdLatticeWeight& b) {
  auto same = [](float x, float y) {
    return (std::isnan(x) && std::isnan(y)) || x == y;
  };
  return same(a.Value1(), b.Value1()) && same(a.Value2(), b.Value2()) &&
         a.Start() == b.Start() && a.End() == b.End();
}

TEST(LatticeWeightTest, TypeNames) {
  // FST headers store the arc type name and reading looks it up, so changing one of these strings
  // would cut off files already written.
  EXPECT_EQ(StdLatticeWeight::Type(), "tropical lattice");
  EXPECT_EQ(StdLatticeArc::Type(), "tropical lattice");
  EXPECT_EQ(nlp_fst::LogLatticeArc::Type(), "log lattice");
  EXPECT_EQ(DW::Type(), "lattice_duration_tropical");
}

TEST(LatticeWeightTest, ConstantsAndProperties) {
  EXPECT_TRUE(Same(StdLatticeWeight::One(), StdLatticeWeight(0, 0, 0, 0)));
  EXPECT_TRUE(Same(StdLatticeWeight::Zero(), StdLatticeWeight(kInf, kInf, 0, 0)));
  EXPECT_TRUE(Same(StdLatticeWeight::NoWeight(), StdLatticeWeight(kNaN, kNaN, 0, 0)));
  EXPECT_TRUE(Same(DW::One(), D(0, 0, 0)));
  EXPECT_TRUE(Same(DW::Zero(), D(kInf, kInf, 0)));
  EXPECT_FALSE(DW::NoWeight().Member());
  EXPECT_FALSE(StdLatticeWeight::NoWeight().Member());

  // The comparison is exact, so an extra bit fails as well as a lost one. kPath promises that Plus
  // returns one of its operands, which algorithms such as Prune depend on.
  constexpr uint64_t kProperties = fst::kLeftSemiring | fst::kRightSemiring |
                                   fst::kCommutative | fst::kPath |
                                   fst::kIdempotent;
  EXPECT_EQ(StdLatticeWeight::Properties(), kProperties);
  EXPECT_EQ(DW::Properties(), kProperties);
}

TEST(LatticeWeightTest, DurationWeightPlus) {
  struct Case {
    const char* name;
    DW a, b, want;
  };
  // Plus ranks by the smaller value1 + value2, then by the smaller value1, then by the shorter
  // duration. D(1, 3, 5) and D(2, 2, 1) both sum to 4, so value1 decides for the first although it
  // lasts longer. A NaN or minus infinity in either operand turns the result into NoWeight.
  const std::vector<Case> cases = {
      {"smaller sum wins", D(1, 2, 5), D(2, 2, 1), D(1, 2, 5)},
      {"smaller sum wins as b", D(3, 2, 5), D(2, 2, 1), D(2, 2, 1)},
      {"equal sums, smaller value1 of a", D(1, 3, 5), D(2, 2, 1), D(1, 3, 5)},
      {"equal sums, smaller value1 of b", D(3, 1, 1), D(2, 2, 5), D(2, 2, 5)},
      {"equal sums and value1, shorter a", D(2, 2, 1), D(2, 2, 5), D(2, 2, 1)},
      {"equal sums and value1, shorter b", D(2, 2, 5), D(2, 2, 1), D(2, 2, 1)},
      {"complete tie goes to b", D(2, 2, 3), D(2, 2, 3), D(2, 2, 3)},
      {"a is Zero", DW::Zero(), D(7, 7, 2), D(7, 7, 2)},
      {"b is Zero", D(7, 7, 2), DW::Zero(), D(7, 7, 2)},
      {"NaN in a", D(kNaN, 1, 1), D(1, 1, 1), DW::NoWeight()},
      {"NaN in b", D(1, 1, 1), D(1, kNaN, 1), DW::NoWeight()},
      {"minus infinity is no member", D(-kInf, 1, 1), D(1, 1, 1), DW::NoWeight()},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(Same(Plus(c.a, c.b), c.want)) << c.name << ": " << Plus(c.a, c.b);
  }
}

TEST(LatticeWeightTest, DurationWeightTimesDivideApprox) {
  // Times adds each component: 1 + 0.5, 2 + 0.25 and 3 + 4.
  EXPECT_TRUE(Same(Times(D(1, 2, 3), D(0.5, 0.25, 4)), D(1.5, 2.25, 7)));
  // Zero absorbs the other operand completely: the duration 9 must not survive, or the result
  // would differ from Zero under Same.
  EXPECT_TRUE(Same(Times(DW::Zero(), D(1, 2, 9)), DW::Zero()));
  EXPECT_TRUE(Same(Times(D(1, 2, 9), DW::Zero()), DW::Zero()));
  EXPECT_TRUE(Same(Times(D(kNaN, 2, 9), D(1, 1, 1)), DW::NoWeight()));

  // Divide subtracts each component and so undoes the product above: 1.5 - 0.5, 2.25 - 0.25 and 7
  // - 4.
  EXPECT_TRUE(Same(Divide(D(1.5, 2.25, 7), D(0.5, 0.25, 4)), D(1, 2, 3)));
  EXPECT_FALSE(Divide(D(1, 2, 3), DW::Zero()).Member());

  // The tolerance applies to the costs alone: 0.0005 passes under 0.001 and 0.01 does not, while
  // durations 3 and 4 are unequal at the default tolerance too.
  EXPECT_TRUE(ApproxEqual(D(1, 2, 3), D(1.0005, 1.9995, 3), 0.001));
  EXPECT_FALSE(ApproxEqual(D(1, 2, 3), D(1.01, 2, 3), 0.001));
  EXPECT_FALSE(ApproxEqual(D(1, 2, 3), D(1, 2, 4)));
  EXPECT_FALSE(D(1, 2, 3) == D(1, 2, 4));

  // Each cost goes to the nearest multiple of 0.5, so 1.3 rises to 1.5 and 2.6 falls to 2.5; the
  // duration is left as it is.
  EXPECT_TRUE(Same(D(1.3, 2.6, 3).Quantize(0.5), D(1.5, 2.5, 3)));
  EXPECT_TRUE(Same(D(1, 2, 3).Reverse(), D(1, 2, 3)));
}

TEST(LatticeWeightTest, DurationWeightHashAndIo) {
  // Sum 3.0f = 0x40400000, rotated left by 5, then xor the duration.
  const uint64_t want = (uint64_t{0x40400000} << 5) ^ 7;
  EXPECT_EQ(D(1, 2, 7).Hash(), want);
  // A negative sum and duration are sign-extended.
  const uint64_t bits = 0xFFFFFFFFBF800000ULL;  // -1.0f
  // Sign extension sets the top bits, so here the rotation carries five ones round to the bottom;
  // for the positive sum above those bits are zero and a plain shift is enough. Xor with a
  // duration of -1 flips all 64 bits.
  EXPECT_EQ(D(-0.5, -0.5, -1).Hash(),
            ((bits << 5) | (bits >> 59)) ^ 0xFFFFFFFFFFFFFFFFULL);

  std::ostringstream out;
  D(1, 2, 7).Write(out);
  // Two four-byte floats and a four-byte duration, with no header or padding.
  EXPECT_EQ(out.str().size(), 12u);
  std::istringstream in(out.str());
  DW back;
  back.Read(in);
  EXPECT_TRUE(Same(back, D(1, 2, 7)));
}

TEST(LatticeWeightTest, StdLatticeWeightPlusTimes) {
  // a and b both cost 3 but differ in their parts and frames, which makes them a tie; c costs 2
  // and beats both.
  const StdLatticeWeight a(1, 2, 3, 4), b(2, 1, 5, 6), c(1, 1, 7, 8);
  struct Case {
    const char* name;
    StdLatticeWeight x, y, want;
  };
  // Only the cost sum is ranked here. On a tie the second operand wins in either order, where the
  // duration weight would choose by value1, so swapping tied operands changes the parts and frames
  // of the result. An operand with both costs infinite loses even when its frames are 9, 9.
  const std::vector<Case> cases = {
      {"cheaper first operand", c, a, c},
      {"cheaper second operand", a, c, c},
      {"tie goes to the second, frames included", a, b, b},
      {"tie goes to the second, reversed", b, a, a},
      {"first is Zero", StdLatticeWeight(kInf, kInf, 9, 9), a, a},
      {"second is Zero", a, StdLatticeWeight::Zero(), a},
      {"NaN first", StdLatticeWeight(kNaN, 0, 0, 0), a, StdLatticeWeight::NoWeight()},
      {"NaN second", a, StdLatticeWeight(0, kNaN, 0, 0), StdLatticeWeight::NoWeight()},
  };
  for (const Case& k : cases) {
    EXPECT_TRUE(Same(Plus(k.x, k.y), k.want)) << k.name << ": " << Plus(k.x, k.y);
  }
  // An infinite cost orders as infinity, after any finite weight.
  EXPECT_TRUE(Same(Plus(StdLatticeWeight(kInf, 1, 0, 0), a), a));

  // Costs add up, while the frames come from the first operand: swapping a and b changes 3, 4 into
  // 5, 6 and nothing else.
  EXPECT_TRUE(Same(Times(a, b), StdLatticeWeight(3, 3, 3, 4)));
  EXPECT_TRUE(Same(Times(b, a), StdLatticeWeight(3, 3, 5, 6)));
  // Compared with ==, so this settles the costs of the product and leaves its frames open.
  EXPECT_TRUE(Times(a, StdLatticeWeight::Zero()) == StdLatticeWeight::Zero());
  // Frames take no part in equality.
  EXPECT_TRUE(StdLatticeWeight(1, 2, 0, 0) == StdLatticeWeight(1, 2, 8, 9));
  // Weights that compare equal must hash alike, so the hash has to ignore frames too.
  EXPECT_EQ(StdLatticeWeight(1, 2, 0, 0).Hash(), StdLatticeWeight(1, 2, 8, 9).Hash());
  // The two zeros are equal but differ in their bits, so a hash of the raw float bits would
  // separate equal weights.
  EXPECT_TRUE(StdLatticeWeight(-0.0f, 2, 0, 0) == StdLatticeWeight(0.0f, 2, 0, 0));
  EXPECT_EQ(StdLatticeWeight(-0.0f, 2, 0, 0).Hash(), StdLatticeWeight(0.0f, 2, 0, 0).Hash());

  // The costs are 3 - 1 and 3 - 2, and the frames are those of the dividend.
  EXPECT_TRUE(Same(Divide(StdLatticeWeight(3, 3, 5, 6), a), StdLatticeWeight(2, 1, 5, 6)));
  EXPECT_FALSE(Divide(a, StdLatticeWeight::Zero()).Member());
  EXPECT_TRUE(ApproxEqual(StdLatticeWeight(1, 2, 0, 0),
                          StdLatticeWeight(1.0001, 2, 5, 5)));
  EXPECT_TRUE(Same(StdLatticeWeight(1.3, 2.6, 3, 4).Quantize(0.5),
                   StdLatticeWeight(1.5, 2.5, 3, 4)));
  EXPECT_TRUE(Same(a.Reverse(), a));
}

TEST(LatticeWeightTest, StdLatticeWeightIoIsSixteenBytes) {
  std::ostringstream out;
  StdLatticeWeight(1.5, -2, 3, 40).Write(out);
  ASSERT_EQ(out.str().size(), 16u);
  const float v1 = 1.5, v2 = -2;
  const int32_t start = 3, end = 40;
  // The expected bytes are laid out by hand in host byte order: value1, value2, start, end.
  // Reading back alone would not notice a field order changed in both Write and Read.
  std::string want(16, '\0');
  memcpy(&want[0], &v1, 4);
  memcpy(&want[4], &v2, 4);
  memcpy(&want[8], &start, 4);
  memcpy(&want[12], &end, 4);
  EXPECT_EQ(out.str(), want);
  std::istringstream in(out.str());
  StdLatticeWeight back;
  back.Read(in);
  EXPECT_TRUE(Same(back, StdLatticeWeight(1.5, -2, 3, 40)));
}

// A timed acceptor with two paths of label a from the start, an epsilon arc
// and a final state:
//   0 -a/(1,1,3)-> 1    0 -a/(3,0,4)-> 2
//   1 -eps/(0.5,0,2)-> 3    1 -b/(2.5,0,2)-> 3    2 -b/(1,0,1)-> 3
//   3 final One
constexpr int kA = 1, kB = 2;
// The paths weigh (1.5, 1, 5) for a alone, and (3.5, 1, 5) through state 1 or (4, 0, 5) through
// state 2 for a b. The best overall costs 2.5, and for a b the way through state 2 is cheaper, 4
// against 4.5. Labels start at 1 because 0 is epsilon.
fst::VectorFst<LatticeDurationArc> TimedFst() {
  fst::VectorFst<LatticeDurationArc> f;
  for (int i = 0; i < 4; ++i) f.AddState();
  f.SetStart(0);
  f.AddArc(0, LatticeDurationArc(kA, kA, D(1, 1, 3), 1));
  f.AddArc(0, LatticeDurationArc(kA, kA, D(3, 0, 4), 2));
  f.AddArc(1, LatticeDurationArc(0, 0, D(0.5, 0, 2), 3));
  f.AddArc(1, LatticeDurationArc(kB, kB, D(2.5, 0, 2), 3));
  f.AddArc(2, LatticeDurationArc(kB, kB, D(1, 0, 1), 3));
  f.SetFinal(3, DW::One());
  return f;
}

DW TotalWeight(const fst::Fst<LatticeDurationArc>& f) {
  std::vector<DW> distance;
  // In reverse, each entry is the distance from a state to the final states, so the start state's
  // entry is the weight of the whole FST. An empty vector counts as Zero and is not indexed.
  fst::ShortestDistance(f, &distance, /*reverse=*/true);
  return distance.empty() ? DW::Zero() : distance[f.Start()];
}

TEST(LatticeWeightTest, ShortestDistanceOverTimedFst) {
  std::vector<DW> distance;
  fst::ShortestDistance(TimedFst(), &distance);
  ASSERT_EQ(distance.size(), 4u);
  EXPECT_TRUE(Same(distance[0], DW::One()));
  EXPECT_TRUE(Same(distance[1], D(1, 1, 3)));
  EXPECT_TRUE(Same(distance[2], D(3, 0, 4)));
  // Three paths meet in state 3 with sums 2.5, 4.5 and 4; Plus keeps the first one whole, duration
  // included.
  EXPECT_TRUE(Same(distance[3], D(1.5, 1, 5)));
  EXPECT_TRUE(Same(TotalWeight(TimedFst()), D(1.5, 1, 5)));
}

TEST(LatticeWeightTest, RmEpsilonDeterminizeMinimizeOverTimedFst) {
  fst::VectorFst<LatticeDurationArc> f = TimedFst();
  fst::RmEpsilon(&f);
  for (fst::StateIterator<fst::Fst<LatticeDurationArc>> s(f); !s.Done(); s.Next()) {
    for (fst::ArcIterator<fst::Fst<LatticeDurationArc>> a(f, s.Value()); !a.Done(); a.Next()) {
      EXPECT_NE(a.Value().ilabel, 0);
    }
  }
  // The epsilon arc became the final weight of state 1.
  EXPECT_TRUE(Same(f.Final(1), D(0.5, 0, 2)));
  EXPECT_TRUE(Same(TotalWeight(f), D(1.5, 1, 5)));

  fst::VectorFst<LatticeDurationArc> det;
  // Both a arcs become one that carries the better weight, (1, 1, 3) with sum 2 over (3, 0, 4)
  // with sum 3. State 2 keeps the remainder (2, -1, 1) for its later arcs.
  fst::Determinize(f, &det);
  // 0 -a/(1,1,3)-> A, A final (0.5,0,2), A -b/(3,-1,2)-> B, B final One.
  ASSERT_EQ(det.NumStates(), 3);
  ASSERT_EQ(det.NumArcs(det.Start()), 1u);
  fst::ArcIterator<fst::Fst<LatticeDurationArc>> first(det, det.Start());
  const LatticeDurationArc a = first.Value();
  EXPECT_EQ(a.ilabel, kA);
  EXPECT_TRUE(Same(a.weight, D(1, 1, 3)));
  EXPECT_TRUE(Same(det.Final(a.nextstate), D(0.5, 0, 2)));
  ASSERT_EQ(det.NumArcs(a.nextstate), 1u);
  fst::ArcIterator<fst::Fst<LatticeDurationArc>> second(det, a.nextstate);
  EXPECT_EQ(second.Value().ilabel, kB);
  // The remainder (2, -1, 1) times state 2's b arc (1, 0, 1) gives (3, -1, 2) with sum 2, which
  // beats state 1's (2.5, 0, 2). The negative value2 is right: with the a arc it adds up to (4, 0,
  // 5), the original path.
  EXPECT_TRUE(Same(second.Value().weight, D(3, -1, 2)));
  EXPECT_TRUE(Same(det.Final(second.Value().nextstate), DW::One()));
  EXPECT_TRUE(Same(TotalWeight(det), D(1.5, 1, 5)));
}

TEST(LatticeWeightTest, MinimizeMergesEquivalentTimedStates) {
  // 0 -a/(1,0,2)-> 1 -c/(1,0,3)-> 3, 0 -b/(1,0,2)-> 2 -c/(1,0,3)-> 3.
  constexpr int kC = 3;
  fst::VectorFst<LatticeDurationArc> f;
  for (int i = 0; i < 4; ++i) f.AddState();
  f.SetStart(0);
  f.AddArc(0, LatticeDurationArc(kA, kA, D(1, 0, 2), 1));
  f.AddArc(0, LatticeDurationArc(kB, kB, D(1, 0, 2), 2));
  f.AddArc(1, LatticeDurationArc(kC, kC, D(1, 0, 3), 3));
  f.AddArc(2, LatticeDurationArc(kC, kC, D(1, 0, 3), 3));
  f.SetFinal(3, DW::One());
  // States 1 and 2 have the same continuation, c with (1, 0, 3), so they merge and four states
  // become three.
  fst::Minimize(&f);
  ASSERT_EQ(f.NumStates(), 3);
  // Minimisation pushes the whole weight, durations included, to the start.
  ASSERT_EQ(f.NumArcs(f.Start()), 2u);
  for (fst::ArcIterator<fst::Fst<LatticeDurationArc>> a(f, f.Start()); !a.Done(); a.Next()) {
    // Each first arc takes in the weight of the c arc behind it: 1 + 1, 0 + 0 and 2 + 3.
    EXPECT_TRUE(Same(a.Value().weight, D(2, 0, 5))) << a.Value().weight;
  }
  EXPECT_TRUE(Same(TotalWeight(f), D(2, 0, 5)));
}

TEST(LatticeWeightTest, DeterminizeAndPruneStdLatticeTransducer) {
  // Two paths 1:10 with different costs: determinisation keeps the cheaper
  // costs. Frames do not survive it (the timed weight exists for that).
  fst::VectorFst<StdLatticeArc> f;
  for (int i = 0; i < 3; ++i) f.AddState();
  f.SetStart(0);
  // With final weights of One, the path through state 1 costs 3 and the one through state 2 costs
  // 2.
  f.AddArc(0, StdLatticeArc(1, 10, StdLatticeWeight(2, 1, 0, 4), 1));
  f.AddArc(0, StdLatticeArc(1, 10, StdLatticeWeight(1, 1, 0, 5), 2));
  f.SetFinal(1, StdLatticeWeight::One());
  f.SetFinal(2, StdLatticeWeight::One());
  fst::VectorFst<StdLatticeArc> det;
  fst::Determinize(f, &det);
  ASSERT_EQ(det.NumArcs(det.Start()), 1u);
  fst::ArcIterator<fst::Fst<StdLatticeArc>> arc(det, det.Start());
  EXPECT_EQ(arc.Value().olabel, 10);
  // == ignores frames, so only the costs of the cheaper arc are required here.
  EXPECT_TRUE(arc.Value().weight == StdLatticeWeight(1, 1, 0, 0))
      << arc.Value().weight;

  // Pruning with a threshold of 0.5 drops the path 1.0 worse than the best.
  fst::Prune(&f, StdLatticeWeight(0.5, 0, 0, 0));
  EXPECT_EQ(f.NumStates(), 2);
}

// A single path with non-zero frames, a negative cost and an epsilon output, so that a round trip
// has each of these to preserve.
fst::VectorFst<StdLatticeArc> SmallLattice() {
  fst::VectorFst<StdLatticeArc> f;
  for (int i = 0; i < 3; ++i) f.AddState();
  f.SetStart(0);
  f.AddArc(0, StdLatticeArc(4, 7, StdLatticeWeight(1.25, 0.5, 0, 12), 1));
  f.AddArc(1, StdLatticeArc(5, 0, StdLatticeWeight(3, -0.75, 12, 30), 2));
  f.SetFinal(2, StdLatticeWeight::One());
  return f;
}

TEST(LatticeWeightTest, VectorFstRoundTripIsByteExact) {
  std::ostringstream first;
  ASSERT_TRUE(SmallLattice().Write(first, fst::FstWriteOptions("lattice")));
  std::istringstream in(first.str());
  // The generic read finds the registered vector FST of this arc type.
  std::unique_ptr<fst::Fst<StdLatticeArc>> back(
      fst::Fst<StdLatticeArc>::Read(in, fst::FstReadOptions("lattice")));
  // Read returns null on failure, and the assertion stops the test before back is dereferenced.
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->Type(), "vector");
  std::ostringstream second;
  ASSERT_TRUE(back->Write(second, fst::FstWriteOptions("lattice")));
  // Equal strings cover the header as well as the states and arcs.
  EXPECT_EQ(first.str(), second.str());
  fst::ArcIterator<fst::Fst<StdLatticeArc>> arc(*back, 1);
  EXPECT_TRUE(Same(arc.Value().weight, StdLatticeWeight(3, -0.75, 12, 30)));
}

}  // namespace
}  // namespace speech
