/*
 * Tests the detailed lattice weight from single operations up to whole files. The weight tests
 * cover the semiring operations and the byte layout, and a combiner with a preset answer drives
 * the rescoring helpers. The FST tests write a sample lattice, read it back from a file, a string
 * stream and a buffer that refuses to seek, and compare the two field by field. The damage test
 * patches single fields of a good file at computed offsets. Weight equality sees costs only, so
 * details are compared through their serialized bytes.
 */
#include "speech/portable/fst/detailed_lattice_fst.h"

#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/decoder2/rescoring/weight_combiner.h"
#include "speech/portable/fst/testing/detailed_lattices.h"

namespace speech {
namespace {

using speech_decoder::IndexedCost;
using speech_decoder::kNoWeight;
using speech_decoder::RescoringWeights;
using Weight = DetailedLatticeWeight;

using testing::InfoWithLm;

// Both with and other carry details, so their product must have none, while a single detailed
// operand must pass its details on from either side.
TEST(DetailedLatticeWeightTest, TimesKeepsTheDetailsOfTheOneOperandWithAny) {
  const Weight with(nlp_fst::StdLatticeWeight(1, 2, 3, 4), InfoWithLm(0, 2));
  const Weight other(nlp_fst::StdLatticeWeight(0.5, 1, 7, 9), InfoWithLm(1, 5));
  const Weight none(0.5, 1, 7, 9);
  struct Case {
    const char* name;
    Weight a, b;
    bool has_info;
  };
  for (const Case& c : std::vector<Case>{{"details x none", with, none, true},
                                         {"none x details", none, with, true},
                                         {"details x details", with, other,
                                          false},
                                         {"none x none", none, none, false}}) {
    SCOPED_TRACE(c.name);
    const Weight product = Times(c.a, c.b);
    EXPECT_EQ(product.HasInfo(), c.has_info);
    if (c.has_info) {
      EXPECT_EQ(product.info().SerializeAsString(),
                with.info().SerializeAsString());
    }
    // Costs add component by component, with x none giving 1.5 and 3, while start and end come
    // from the left operand: 3 and 4 there, 7 and 9 for none x with.
    EXPECT_FLOAT_EQ(product.Value1(), c.a.Value1() + c.b.Value1());
    EXPECT_FLOAT_EQ(product.Value2(), c.a.Value2() + c.b.Value2());
    EXPECT_EQ(product.lattice().Start(), c.a.lattice().Start());
    EXPECT_EQ(product.lattice().End(), c.a.lattice().End());
  }
  EXPECT_EQ(Times(with, Weight::Zero()), Weight::Zero());
}

TEST(DetailedLatticeWeightTest, EqualityAndPlusSeeTheLatticeCostsOnly) {
  // a and b share the costs 1 and 2 but differ in start, end and details, so each check that
  // treats them as equal shows that those parts are ignored.
  const Weight a(nlp_fst::StdLatticeWeight(1, 2, 0, 5), InfoWithLm(0, 2));
  const Weight b(1, 2, 6, 9);
  EXPECT_EQ(a, b);
  // Equal weights must hash alike, or hashed containers would keep them apart.
  EXPECT_EQ(a.Hash(), b.Hash());
  EXPECT_NE(a, Weight(1, 2.5, 0, 5));
  EXPECT_TRUE(ApproxEqual(a, Weight(1, 2.0000001, 0, 0)));
  // Ties go to the second operand, whole.
  EXPECT_FALSE(Plus(b, a).info().rescoring_lm_info().empty());
  EXPECT_TRUE(Plus(a, b).info().rescoring_lm_info().empty());
  const Weight cheaper(nlp_fst::StdLatticeWeight(0, 1, 0, 0),
                       InfoWithLm(3, 1));
  // The cheaper operand wins from the second place here; its LM index 3 tells its details from
  // those of a, which use index 0.
  EXPECT_EQ(Plus(b, cheaper).info().rescoring_lm_info(0).rescoring_lm_index(),
            3);
  // Zero yields the other operand whole, and NoWeight on either side spoils the result.
  EXPECT_EQ(Plus(Weight::Zero(), a).lattice().Start(), 0);
  EXPECT_FALSE(Plus(Weight::NoWeight(), a).Member());
  EXPECT_EQ(Weight::Type(), "detailed tropical lattice");
  EXPECT_EQ(DetailedLatticeArc::Type(), "detailed tropical lattice");
}

TEST(DetailedLatticeWeightTest, BinaryForm) {
  std::ostringstream out;
  Weight(1.5, -2, 3, 4).Write(out);
  const std::string bytes = out.str();
  // Five fields of 4 bytes: two costs, start, end and a details length of 0 with nothing after it.
  ASSERT_EQ(bytes.size(), 20u);
  float v1, v2;
  int32_t start, end, length;
  std::memcpy(&v1, bytes.data(), 4);
  std::memcpy(&v2, bytes.data() + 4, 4);
  std::memcpy(&start, bytes.data() + 8, 4);
  std::memcpy(&end, bytes.data() + 12, 4);
  std::memcpy(&length, bytes.data() + 16, 4);
  EXPECT_EQ(v1, 1.5f);
  EXPECT_EQ(v2, -2.0f);
  EXPECT_EQ(start, 3);
  EXPECT_EQ(end, 4);
  EXPECT_EQ(length, 0);

  const DetailedArcInfo info = InfoWithLm(2, 7.5);
  std::ostringstream detailed;
  Weight(nlp_fst::StdLatticeWeight(1, 2, 3, 4), info).Write(detailed);
  // The serialized message starts right after the 20 fixed bytes, with no framing besides the
  // length.
  EXPECT_EQ(detailed.str().substr(20), info.SerializeAsString());
  std::istringstream in(detailed.str());
  Weight back;
  ASSERT_TRUE(back.Read(in));
  EXPECT_EQ(back.info().SerializeAsString(), info.SerializeAsString());
  EXPECT_EQ(back.lattice().End(), 4);
}

// A combiner over two models whose Combine answers what the test sets.
class FixedCombiner : public speech_decoder::WeightCombiner {
 public:
  // The two models match the two-element cost vectors that the tests pass in.
  FixedCombiner()
      : WeightCombiner({"a", "b"},
                       std::vector<speech_decoder::WeightCombinationParams>(2)) {}
  bool IsInvertible() const override { return false; }
  // Ignores its arguments, so a test controls both the deciding LM and the cost through result,
  // which it must set before the call.
  IndexedCost Combine(const RescoringWeights&, int, float) const override {
    return result;
  }
  IndexedCost Invert(const RescoringWeights&, int, float c) const override {
    return {-1, c};
  }
  IndexedCost result{0, 0};
};

TEST(ApplyRescoringLmWeightsTest, PlainWeightTakesTheScaledCombinedCost) {
  FixedCombiner combiner;
  combiner.result = {1, 4};
  nlp_fst::StdLatticeWeight w(1, 2, 3, 4);
  // The combined cost 4 times the scale 0.5 gives 2, both returned and stored as value2; value1
  // stays 1.
  EXPECT_FLOAT_EQ(ApplyRescoringLmWeights({2, 4}, combiner, 0, &w, 0.5), 2);
  EXPECT_FLOAT_EQ(w.Value2(), 2);
  EXPECT_FLOAT_EQ(w.Value1(), 1);
}

TEST(ApplyRescoringLmWeightsTest, DetailedWeightRecordsLmsAndPasses) {
  struct Case {
    const char* name;
    RescoringWeights lm;
    float old_cost;
    IndexedCost combined;
    int lm_infos;
    int passes;
  };
  // The near-equal cases sit on both sides of the 2^-18 tolerance. At 1000 about 0.0038 is
  // allowed, so a difference of 0.001 adds no second pass; near 0 the bound is about 3.8e-6, so
  // 1e-5 does add one.
  const std::vector<Case> cases = {
      {"no LM gave a cost", {kNoWeight, kNoWeight}, 3, {0, 5}, 0, 0},
      {"combined equals old", {2, kNoWeight}, 3, {0, 3}, 1, 1},
      {"combined differs", {2, kNoWeight}, 3, {0, 5}, 1, 2},
      {"1000 and 1000.001 count as equal", {2, kNoWeight}, 1000,
       {0, 1000.001f}, 1, 1},
      {"0 and 1e-5 differ", {2, kNoWeight}, 0, {1, 1e-5f}, 1, 2},
      {"costs without value", {kNoWeight, kNoWeight}, 3, {0, kNoWeight}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixedCombiner combiner;
    combiner.result = c.combined;
    // The first-pass cost 9 differs from every old and combined cost in the table, so a mix-up of
    // the recorded values would show.
    const Weight first_pass(0, 9, 0, 0);
    Weight w(1, c.old_cost, 0, 0);
    // With scale 2 the stored value2 is double the combined cost, while the passes must record it
    // unscaled: for 3 rescored to 5, value2 is 10 and the second pass holds 5.
    ApplyRescoringLmWeights(first_pass, c.lm, combiner, 0, &w, 2);
    // Asked of the same combiner with the same input, so the check holds whatever the base class
    // does around Combine.
    const float expected = combiner.CombinedWeight(c.lm, 0, c.old_cost);
    EXPECT_FLOAT_EQ(w.Value2(), 2 * expected);
    // These two are assertions because the indexed accesses below need the entries to exist.
    ASSERT_EQ(w.info().rescoring_lm_info_size(), c.lm_infos);
    ASSERT_EQ(w.info().rescoring_pass_size(), c.passes);
    if (c.lm_infos > 0) {
      EXPECT_EQ(w.info().rescoring_lm_info(0).rescoring_lm_index(), 0);
      EXPECT_EQ(w.info().rescoring_lm_info(0).weight(), 2);
    }
    if (c.passes > 0) {
      const WeightModificationPass& first = w.info().rescoring_pass(0);
      EXPECT_EQ(first.name(), FIRST);
      EXPECT_EQ(first.rescored_weight(), 9);
      // The first pass only states a cost: it has neither a cost before it nor a deciding LM.
      EXPECT_FALSE(first.has_base_weight());
      EXPECT_EQ(first.identifier_case(),
                WeightModificationPass::IDENTIFIER_NOT_SET);
    }
    if (c.passes > 1) {
      const WeightModificationPass& second = w.info().rescoring_pass(1);
      EXPECT_EQ(second.name(), SECOND);
      EXPECT_EQ(second.rescoring_lm_index(), c.combined.first);
      EXPECT_EQ(second.base_weight(), c.old_cost);
      EXPECT_EQ(second.rescored_weight(), c.combined.second);
    }
  }
}

// Symbol tables are included so that reading also goes through the part of the body walk that
// skips them.
std::unique_ptr<DetailedLatticeFst> MakeLattice() {
  return testing::SampleDetailedLattice(/*with_symbols=*/true);
}

std::string Written(const DetailedLatticeFst& fst) {
  return testing::WrittenLattice(fst);
}

// Compares the fields one by one, since weight equality would miss differences in start, end and
// details. A failed ASSERT leaves only this helper, not the test that called it.
void ExpectSameLattice(const fst::Fst<DetailedLatticeArc>& a,
                       const fst::Fst<DetailedLatticeArc>& b) {
  ASSERT_EQ(a.Start(), b.Start());
  ASSERT_EQ(fst::CountStates(a), fst::CountStates(b));
  for (int s = 0; s < fst::CountStates(a); ++s) {
    const Weight fa = a.Final(s), fb = b.Final(s);
    EXPECT_EQ(fa, fb);
    EXPECT_EQ(fa.lattice().Start(), fb.lattice().Start());
    EXPECT_EQ(fa.info().SerializeAsString(), fb.info().SerializeAsString());
    fst::ArcIterator<fst::Fst<DetailedLatticeArc>> ia(a, s), ib(b, s);
    // Stops at the shorter arc list; the check after the loop catches a state with extra arcs on
    // one side.
    for (; !ia.Done() && !ib.Done(); ia.Next(), ib.Next()) {
      const DetailedLatticeArc& x = ia.Value();
      const DetailedLatticeArc& y = ib.Value();
      EXPECT_EQ(x.ilabel, y.ilabel);
      EXPECT_EQ(x.olabel, y.olabel);
      EXPECT_EQ(x.nextstate, y.nextstate);
      EXPECT_EQ(x.weight.Value1(), y.weight.Value1());
      EXPECT_EQ(x.weight.Value2(), y.weight.Value2());
      EXPECT_EQ(x.weight.lattice().Start(), y.weight.lattice().Start());
      EXPECT_EQ(x.weight.lattice().End(), y.weight.lattice().End());
      EXPECT_EQ(x.weight.info().SerializeAsString(),
                y.weight.info().SerializeAsString());
    }
    EXPECT_TRUE(ia.Done() && ib.Done());
  }
}

TEST(DetailedLatticeFstTest, GenericReadOfAWrittenVectorFileKeepsTheDetails) {
  const auto lattice = MakeLattice();
  const std::string path = ::testing::TempDir() + "/detailed_lattice.fst";
  ASSERT_TRUE(lattice->Write(path));
  // Uses the generic read on purpose, so the test also depends on the "vector" reader being
  // registered for this arc type.
  std::unique_ptr<fst::Fst<DetailedLatticeArc>> back(
      fst::Fst<DetailedLatticeArc>::Read(path));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->Type(), "vector");
  ASSERT_NE(back->InputSymbols(), nullptr);
  EXPECT_EQ(back->InputSymbols()->Find(5), "c");
  ExpectSameLattice(*lattice, *back);

  // A stream that cannot seek reads the same.
  std::istringstream in(Written(*lattice));
  std::unique_ptr<fst::Fst<DetailedLatticeArc>> streamed(
      ReadDetailedLatticeFst(in, "stream"));
  ASSERT_NE(streamed, nullptr);
  ExpectSameLattice(*lattice, *streamed);
}

// A stream buffer that reports every seek as failed, like a pipe.
class PipeBuf : public std::stringbuf {
 public:
  explicit PipeBuf(const std::string& s) : std::stringbuf(s) {}

 protected:
  // tellg goes through seekoff and so yields -1, which sends the registered reader down its
  // copy-into-memory path.
  pos_type seekoff(off_type, std::ios_base::seekdir,
                   std::ios_base::openmode) override {
    return pos_type(off_type(-1));
  }
  // Absolute seeks come through this second hook, so both have to fail.
  pos_type seekpos(pos_type, std::ios_base::openmode) override {
    return pos_type(off_type(-1));
  }
};

TEST(DetailedLatticeFstTest, StreamThatCannotSeek) {
  const auto lattice = MakeLattice();
  PipeBuf buf(Written(*lattice));
  std::istream in(&buf);
  std::unique_ptr<fst::Fst<DetailedLatticeArc>> back(
      fst::Fst<DetailedLatticeArc>::Read(in, fst::FstReadOptions("pipe")));
  ASSERT_NE(back, nullptr);
  // The whole lattice must survive, which shows that the in-memory copy starts exactly at the
  // body, after the consumed header.
  ExpectSameLattice(*lattice, *back);
}

// Offsets into the written form of MakeLattice without symbol tables.
struct Layout {
  size_t body;        // first state's final weight
  size_t first_arcs;  // arc count of state 0
  size_t first_info;  // details length of state 0's arc
};

Layout Locate(const std::string& bytes) {
  std::istringstream in(bytes);
  fst::FstHeader hdr;
  EXPECT_TRUE(hdr.Read(in, "layout"));
  Layout l;
  // Reading the header leaves the position at the first byte after it, which is state 0's final
  // weight only when no symbol tables follow.
  l.body = static_cast<size_t>(in.tellg());
  // 16 bytes of components and a 4-byte length of 0; details on state 0's final weight would shift
  // both offsets below.
  l.first_arcs = l.body + 20;                  // empty final details
  // Comes to body + 52: 20 for the final weight, 8 for the arc count, 8 for two labels and 16 for
  // the arc's components.
  l.first_info = l.first_arcs + 8 + 8 + 16;    // count, labels, components
  return l;
}

// The width written is that of T, so calls name the type of the field explicitly; at plus that
// width must lie within the string.
template <class T>
void Put(std::string* bytes, size_t at, T value) {
  std::memcpy(&(*bytes)[at], &value, sizeof(value));
}

TEST(DetailedLatticeFstTest, DamagedFilesReadAsNull) {
  // Without symbol tables, because Locate expects the first state right behind the header.
  const auto lattice = testing::SampleDetailedLattice(/*with_symbols=*/false);
  const std::string good = Written(*lattice);
  const Layout l = Locate(good);
  // Relies on state 0's arc in the sample lattice carrying exactly these details; the cut in the
  // details is placed one byte before their end.
  const int32_t info_length = static_cast<int32_t>(
      InfoWithLm(0, 2.5).ByteSizeLong());
  struct Case {
    const char* name;
    std::function<void(std::string*)> damage;
  };
  // Header fields are addressed from its end: the arc count takes the last 8 bytes, the state
  // count starts at body - 16 and the flags at body - 36, where 3 claims both symbol tables.
  // Offset 14 is the arc-type length, after the 4-byte magic number and the length and 6 letters
  // of "vector".
  const std::vector<Case> cases = {
      {"empty", [](std::string* b) { b->clear(); }},
      {"header only", [&](std::string* b) { b->resize(l.body); }},
      {"cut in a final weight", [&](std::string* b) { b->resize(l.body + 9); }},
      {"cut in an arc", [&](std::string* b) { b->resize(l.first_info + 2); }},
      {"cut in the details",
       [&](std::string* b) { b->resize(l.first_info + 4 + info_length - 1); }},
      {"cut before the last state", [&](std::string* b) { b->resize(b->size() - 1); }},
      {"negative details length",
       [&](std::string* b) { Put<int32_t>(b, l.first_info, -5); }},
      {"details length past the end",
       [&](std::string* b) { Put<int32_t>(b, l.first_info, 1 << 30); }},
      {"details length of a final weight past the end",
       [&](std::string* b) { Put<int32_t>(b, l.body + 16, 0x7fffffff); }},
      {"details that do not parse",
       [&](std::string* b) { (*b)[l.first_info + 4] = '\xff'; }},
      {"huge arc count",
       [&](std::string* b) { Put<int64_t>(b, l.first_arcs, int64_t{1} << 50); }},
      {"negative arc count",
       [&](std::string* b) { Put<int64_t>(b, l.first_arcs, -3); }},
      {"huge state count",
       [&](std::string* b) { Put<int64_t>(b, l.body - 16, int64_t{1} << 40); }},
      {"huge arc-type length", [&](std::string* b) { Put<int32_t>(b, 14, 1 << 30); }},
      {"symbol-table flag without table",
       [&](std::string* b) { Put<int32_t>(b, l.body - 36, 3); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages a fresh copy, so cases cannot influence one another.
    std::string bytes = good;
    c.damage(&bytes);
    // Guards against a patch that changes nothing, which would test the good file instead.
    ASSERT_NE(bytes, good);
    std::istringstream in(bytes);
    EXPECT_EQ(ReadDetailedLatticeFst(in, c.name), nullptr);
  }
  // The undamaged bytes must still read; otherwise the null results above would prove nothing
  // about the damage.
  std::istringstream in(good);
  EXPECT_NE(ReadDetailedLatticeFst(in, "good"), nullptr);
}

}  // namespace
}  // namespace speech
