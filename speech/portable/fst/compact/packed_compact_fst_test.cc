// The packed-label and quantized compactors, their FST types and the
// registered types of the generic reader.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>

#include "gtest/gtest.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/portable/fst/compact/quantized_packed_fst.h"
#include "speech/portable/fst/compact/unweighted_packed_labels_fst.h"
#include "speech/portable/fst/fst_image_check.h"
#include "speech/portable/fst/nlp_fst.h"

namespace speech {
namespace {

using nlp_fst::StdArc;
using nlp_fst::StdVectorFst;

// The constructor runs before each test. With the flag set, OpenFst's FSTERROR would end the
// process, and the tests that provoke errors could not look at the log or the error property.
class PackedCompactFstTest : public ::testing::Test {
 protected:
  PackedCompactFstTest() { FLAGS_fst_error_fatal = false; }
};

// A small unweighted transducer: a chain with a loop, two final states.
StdVectorFst Unweighted(int ilabel_top = 254, int olabel_top = 16777214) {
  StdVectorFst fst;
  for (int i = 0; i < 4; ++i) fst.AddState();
  fst.SetStart(0);
  fst.AddArc(0, StdArc(0, 0, StdArc::Weight::One(), 1));
  // The default 254 is the largest input label that packs: stored as label + 1, it is 255 and
  // fills the 8 bits.
  fst.AddArc(0, StdArc(ilabel_top, 7, StdArc::Weight::One(), 2));
  // Likewise 16777214 + 1 is 2^24 - 1, the most that 24 bits hold.
  fst.AddArc(1, StdArc(3, olabel_top, StdArc::Weight::One(), 3));
  fst.AddArc(2, StdArc(1, 0, StdArc::Weight::One(), 2));
  fst.SetFinal(2, StdArc::Weight::One());
  fst.SetFinal(3, StdArc::Weight::One());
  return fst;
}

// The process id keeps test processes that run side by side from sharing a file. Within one
// process the same name gives the same path, so each test removes its file before reusing it.
std::string TempPath(const std::string& name) {
  return ::testing::TempDir() + "/" + name + "." + std::to_string(getpid());
}

TEST_F(PackedCompactFstTest, PackingAndItsLimits) {
  const StdUnweightedPackedLabelsCompactor compactor;
  // Each label is stored plus one, input in the low 8 bits and output above: (0 + 1) + ((0 + 1) <<
  // 8) = 257.
  EXPECT_EQ(compactor.Compact(0, StdArc(0, 0, 0.0f, 3)).labels, 257u);
  const StdArc back = compactor.Expand(0, compactor.Compact(0, StdArc(0, 0, 0.0f, 3)));
  EXPECT_EQ(back.ilabel, 0);
  EXPECT_EQ(back.olabel, 0);
  EXPECT_EQ(back.nextstate, 3);
  EXPECT_EQ(back.weight, StdArc::Weight::One());
  // The final-weight element.
  const auto final_element = compactor.Compact(0, StdArc(-1, -1, 0.0f, -1));
  // Labels of -1 are stored as 0 in both fields, which no ordinary arc produces, since an epsilon
  // arc already gives 257.
  EXPECT_EQ(final_element.labels, 0u);
  EXPECT_EQ(final_element.nextstate, -1);
  EXPECT_EQ(compactor.Expand(0, final_element).ilabel, -1);
  EXPECT_EQ(compactor.Expand(0, final_element).olabel, -1);

  const struct {
    int ilabel, olabel;
    const char* error;  // null: packs
  } cases[] = {
      {254, 0, nullptr},
      {255, 0, "Input label 255 is too big to be packed"},
      {0, 16777214, nullptr},
      {0, 16777215, "Output label 16777215 is too big to be packed"},
      {-1, -1, nullptr},
      {-2, 0, "Input label -2 is less then -1"},
      {0, -2, "Output label -2 is less then -1"},
      // The size tests come first.
      {300, -5, "Input label 300 is too big to be packed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.ilabel) + ":" + std::to_string(c.olabel));
    // Declared before IsArcCompatible runs, as that call both answers and logs the reason.
    TestLogCapture log;
    const StdArc arc(c.ilabel, c.olabel, 0.0f, 1);
    EXPECT_EQ(StdUnweightedPackedLabelsCompactor::IsArcCompatible(arc), c.error == nullptr);
    if (c.error != nullptr) {
      EXPECT_NE(log.Text().find(c.error), std::string::npos) << log.Text();
    } else {
      // The accepted rows sit on the edges of each field, so the round trip shows that a full
      // field does not spill into its neighbour.
      const StdArc unpacked = compactor.Expand(0, compactor.Compact(0, arc));
      EXPECT_EQ(unpacked.ilabel, c.ilabel);
      EXPECT_EQ(unpacked.olabel, c.olabel);
    }
  }
}

TEST_F(PackedCompactFstTest, PackedCompactFstEqualsItsSource) {
  const StdVectorFst source = Unweighted();
  const StdUnweightedPackedLabelsCompactFst compact(source);
  EXPECT_EQ(compact.Type(), "compact_unweighted_i8 bit_o24bit");
  // Passing false reads the stored property bits without computing others; the constructor records
  // an incompatible source there.
  EXPECT_FALSE(compact.Properties(nlp_fst::kError, false));
  EXPECT_TRUE(nlp_fst::Equal(compact, source));
  // A state whose final weight is Zero starts with an arc.
  EXPECT_EQ(compact.Final(0), StdArc::Weight::Zero());
  // State 3 has no arcs, so its final weight is the single element it stores.
  EXPECT_EQ(compact.Final(3), StdArc::Weight::One());

  for (const bool align : {false, true}) {
    SCOPED_TRACE(align);
    const std::string path = TempPath(align ? "packed_aligned" : "packed");
    nlp_fst::FstWriteOptions wopts(path);
    wopts.align = align;
    {
      // The inner block closes the stream, so the whole file is on disk before it is opened for
      // reading.
      std::ofstream out(path, std::ios::binary);
      ASSERT_TRUE(compact.Write(out, wopts));
    }
    for (const auto mode : {nlp_fst::FstReadOptions::READ, nlp_fst::FstReadOptions::MAP}) {
      std::ifstream in(path, std::ios::binary);
      // The path is given as the source because OpenFst maps a file by opening it again under that
      // name; the stream alone would not do for MAP.
      nlp_fst::FstReadOptions ropts(path);
      ropts.mode = mode;
      std::unique_ptr<StdUnweightedPackedLabelsCompactFst> read(
          StdUnweightedPackedLabelsCompactFst::Read(in, ropts));
      ASSERT_NE(read, nullptr);
      EXPECT_TRUE(nlp_fst::Equal(*read, source));
    }
    std::remove(path.c_str());
  }
}

TEST_F(PackedCompactFstTest, IncompatibleSourcesCarryTheErrorProperty) {
  StdVectorFst weighted = Unweighted();
  // Labels 2:2 would pack, so the weight 0.5 is the only reason for refusal: an element has room
  // for labels and a next state, not for a weight.
  weighted.AddArc(3, StdArc(2, 2, 0.5f, 0));
  const struct {
    const char* name;
    StdVectorFst fst;
    const char* line;  // logged besides OpenFst's report, or empty
  } cases[] = {
      {"weighted", weighted, ""},
      {"input label 255", Unweighted(255), "Input label 255 is too big to be packed"},
      {"output label 2^24 - 1", Unweighted(254, 16777215),
       "Output label 16777215 is too big to be packed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestLogCapture log;
    // Construction always yields an object, so a refused source shows only in the error property
    // and the log. Label 255 fails because 255 + 1 = 256 needs a ninth bit.
    const StdUnweightedPackedLabelsCompactFst compact(c.fst);
    EXPECT_TRUE(compact.Properties(nlp_fst::kError, false));
    EXPECT_NE(log.Text().find("CompactFstImpl: Input Fst incompatible with compactor"),
              std::string::npos)
        << log.Text();
    EXPECT_NE(log.Text().find(c.line), std::string::npos) << log.Text();
  }
}

TEST_F(PackedCompactFstTest, Quantizing) {
  const QuantizedPackedCompactor tenth(0.0f, 10.0f);
  const float inf = std::numeric_limits<float>::infinity();
  // Levels are cut, not rounded: 5 in 0 to 10 gives 0.5 x 255 = 127.5, so 127, which expands to
  // about 4.98. For the range 2 to 2 the divisor is raised to 0.00001, so a weight just above 2
  // already reaches level 255 and one below falls to 0; the step is 0, so both expand to 2.
  const struct {
    float min, max, weight;
    uint32_t level;
    float expanded;
  } cases[] = {
      {0, 10, 10, 255, 10},
      {0, 10, 5, 127, 127 * 10.0f / 255},
      {0, 10, -3, 0, 0},
      {0, 10, inf, 255, 10},
      {2, 2, 2.00001f, 255, 2},
      {2, 2, 2.5f, 255, 2},
      {2, 2, 1, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.min) + " " + std::to_string(c.max) + " " +
                 std::to_string(c.weight));
    const QuantizedPackedCompactor compactor(c.min, c.max);
    const auto element = compactor.Compact(0, StdArc(5, 9, c.weight, 4));
    EXPECT_EQ(element.packed & 255u, c.level);
    // Input label 5 is stored as 6 above the 8 level bits.
    EXPECT_EQ(element.packed >> 8, 6u);
    const StdArc arc = compactor.Expand(0, element);
    EXPECT_EQ(arc.ilabel, 5);
    EXPECT_EQ(arc.olabel, 9);
    EXPECT_EQ(arc.nextstate, 4);
    EXPECT_FLOAT_EQ(arc.weight.Value(), c.expanded);
  }
  // The final-weight element: only the level is left in the packed word.
  const auto final_element = tenth.Compact(0, StdArc(-1, -1, 4.0f, -1));
  EXPECT_LT(final_element.packed, 256u);
  EXPECT_EQ(tenth.Expand(0, final_element).ilabel, -1);

  TestLogCapture log;
  const QuantizedPackedCompactor unranged;
  EXPECT_NE(log.Text().find("QuantizedPackedCompactor: No default constructor"),
            std::string::npos);
  EXPECT_EQ(unranged.weight_range().min_weight, 0.0f);
  EXPECT_EQ(unranged.weight_range().max_weight, 0.0f);
  // Weight 7 is far above the empty range and takes level 255, but the step is 0, so it expands to
  // 0 + 255 x 0 = 0.
  EXPECT_EQ(unranged.Expand(0, unranged.Compact(0, StdArc(1, 1, 7.0f, 0))).weight.Value(), 0.0f);
}

// Three states with five elements: two arcs for state 0, a final weight and an arc for state 1, a
// final weight for state 2. The image checks rely on these counts. Input label 16777214 is the
// largest that packs.
StdVectorFst Weighted() {
  StdVectorFst fst;
  for (int i = 0; i < 3; ++i) fst.AddState();
  fst.SetStart(0);
  fst.AddArc(0, StdArc(1, 2, 0.0f, 1));
  fst.AddArc(0, StdArc(16777214, 5, 10.0f, 2));
  fst.AddArc(1, StdArc(0, 0, 10.0f, 2));
  fst.SetFinal(2, 0.0f);
  fst.SetFinal(1, 10.0f);
  return fst;
}

// The range has to be handed in through a ready-made compactor, because building the FST from the
// source alone would default-construct one with the range 0 to 0. The outer compactor lays out the
// source's offsets and elements with it.
std::unique_ptr<StdQuantizedPackedCompactFst> QuantizedOf(const StdVectorFst& fst, float min,
                                                          float max) {
  using Compactor = StdQuantizedPackedCompactFst::Compactor;
  return std::make_unique<StdQuantizedPackedCompactFst>(
      fst, std::make_shared<Compactor>(fst, std::make_shared<QuantizedPackedCompactor>(min, max)));
}

TEST_F(PackedCompactFstTest, QuantizedFstReadsBackThroughTheGenericReader) {
  // Weights 0 and 10 are the range's ends, so they survive exactly.
  const StdVectorFst source = Weighted();
  const auto compact = QuantizedOf(source, 0.0f, 10.0f);
  EXPECT_EQ(compact->Type(), "compact_quantized_8bit_packed_to_ilabel");
  EXPECT_TRUE(nlp_fst::Equal(*compact, source));
  for (const bool align : {false, true}) {
    SCOPED_TRACE(align);
    const std::string path = TempPath("quantized");
    nlp_fst::FstWriteOptions wopts(path);
    wopts.align = align;
    {
      std::ofstream out(path, std::ios::binary);
      ASSERT_TRUE(compact->Write(out, wopts));
    }
    std::ifstream in(path, std::ios::binary);
    nlp_fst::FstReadOptions ropts(path);
    ropts.mode = nlp_fst::FstReadOptions::MAP;
    // The base class reader picks the reader by the type name in the header, so this works only
    // while the quantized type is registered.
    std::unique_ptr<nlp_fst::StdFst> read(nlp_fst::StdFst::Read(in, ropts));
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->Type(), "compact_quantized_8bit_packed_to_ilabel");
    EXPECT_TRUE(nlp_fst::Equal(*read, source));
    std::remove(path.c_str());
  }

  // Input label 2^24 - 1 does not fit.
  StdVectorFst too_big = source;
  // 16777215 + 1 = 2^24 does not fit in 24 bits. The arc leaves state 2 for state 0, which the
  // expected message names.
  too_big.AddArc(2, StdArc(16777215, 1, 0.0f, 0));
  TestLogCapture log;
  EXPECT_TRUE(QuantizedOf(too_big, 0.0f, 10.0f)->Properties(nlp_fst::kError, false));
  EXPECT_NE(log.Text().find("Input label 16777215 on arc from state 2 to state 0 is outside "
                            "of range [-1, 16777214]"),
            std::string::npos)
      << log.Text();
}

TEST_F(PackedCompactFstTest, ReversedOrNotANumberRangeFailsTheRead) {
  std::ostringstream good;
  QuantizedOf(Weighted(), 0.0f, 10.0f)->Write(good, nlp_fst::FstWriteOptions());
  std::string image = good.str();
  // The range follows the header.
  std::istringstream header_strm(image);
  nlp_fst::FstHeader hdr;
  ASSERT_TRUE(hdr.Read(header_strm, ""));
  // Reading the header leaves the stream at the compactor's data, so this is the offset of the
  // minimum, with the maximum 4 bytes later.
  const size_t at = static_cast<size_t>(header_strm.tellg());
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    float min, max;
    const char* shown;
  } cases[] = {{10.0f, 0.0f, "(10 vs. 0)"}, {nan, 10.0f, "(nan vs. 10)"}, {0.0f, nan, "(0 vs. nan)"}};
  // A comparison with NaN is false, so the reader's test for min <= max rejects NaN on either side
  // as it does 10 to 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    std::string damaged = image;
    std::memcpy(&damaged[at], &c.min, 4);
    std::memcpy(&damaged[at + 4], &c.max, 4);
    TestLogCapture log;
    std::istringstream strm(damaged);
    std::unique_ptr<nlp_fst::StdFst> read(nlp_fst::StdFst::Read(strm, nlp_fst::FstReadOptions()));
    EXPECT_EQ(read, nullptr);
    EXPECT_NE(log.Text().find("weight_range_.min_weight <= weight_range_.max_weight"),
              std::string::npos)
        << log.Text();
    EXPECT_NE(log.Text().find(c.shown), std::string::npos) << log.Text();
  }
}

TEST_F(PackedCompactFstTest, RegisteredLookAheadTypes) {
  EXPECT_EQ(nlp_fst::olabel_lookahead_flags, 1760u);
  const StdVectorFst source = Unweighted();
  // Conversion looks the target type up by name, so it also covers the registration.
  std::unique_ptr<nlp_fst::StdFst> converted(
      nlp_fst::Convert(source, kStdUnweightedPackedLabelsLookAheadFstType));
  ASSERT_NE(converted, nullptr);
  EXPECT_EQ(converted->Type(), "unweighted_8bit_ilabel_24bit_olabel_lookahead");
  EXPECT_TRUE(nlp_fst::Equal(*converted, source));
  // Convert returns the base type; the cast holds only because the registered name belongs to this
  // class, and the add-on can't be reached without it.
  const auto& lookahead = static_cast<const StdUnweightedPackedLabelsLookAheadFst&>(*converted);
  ASSERT_NE(lookahead.GetAddOn(), nullptr);
  // The add-on is a pair, input side first. An output-label look-ahead FST has data for the output
  // side alone.
  EXPECT_EQ(lookahead.GetAddOn()->First(), nullptr);
  EXPECT_NE(lookahead.GetAddOn()->Second(), nullptr);
  EXPECT_EQ(lookahead.GetFst().Type(), "compact_unweighted_i8 bit_o24bit");

  std::ostringstream out;
  ASSERT_TRUE(converted->Write(out, nlp_fst::FstWriteOptions()));
  std::istringstream in(out.str());
  std::unique_ptr<nlp_fst::StdFst> read(nlp_fst::StdFst::Read(in, nlp_fst::FstReadOptions()));
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->Type(), "unweighted_8bit_ilabel_24bit_olabel_lookahead");
  EXPECT_TRUE(nlp_fst::Equal(*read, source));

  // The quantized converter has no range: every weight becomes 0.
  TestLogCapture log;
  std::unique_ptr<nlp_fst::StdFst> quantized(
      nlp_fst::Convert(Weighted(), "compact_quantized_8bit_packed_to_ilabel"));
  ASSERT_NE(quantized, nullptr);
  EXPECT_NE(log.Text().find("QuantizedPackedCompactor: No default constructor"),
            std::string::npos);
  // State 1's final weight was 10 in the source.
  EXPECT_EQ(quantized->Final(1), StdArc::Weight(0.0f));

  // OpenFst keeps a separate registry for each arc type, so the standard-arc types above say
  // nothing about this one.
  nlp_fst::VectorFst<nlp_fst::Log64Arc> log64;
  log64.AddState();
  log64.AddState();
  log64.SetStart(0);
  log64.AddArc(0, nlp_fst::Log64Arc(1, 2, 0.5, 1));
  log64.SetFinal(1, 0.0);
  std::unique_ptr<nlp_fst::Fst<nlp_fst::Log64Arc>> log_lookahead(
      nlp_fst::Convert(log64, "olabel_lookahead"));
  ASSERT_NE(log_lookahead, nullptr);
  EXPECT_EQ(log_lookahead->Type(), "olabel_lookahead");
}

// The image checks made before OpenFst reads a file: OpenFst's compact store
// allocates what the counts say and trusts the offsets and targets.
TEST_F(PackedCompactFstTest, ImageChecksCoverTheNewTypes) {
  const auto image_of = [](const nlp_fst::StdFst& fst) {
    std::ostringstream strm;
    fst.Write(strm, nlp_fst::FstWriteOptions());
    return strm.str();
  };
  std::unique_ptr<nlp_fst::StdFst> lookahead(
      nlp_fst::Convert(Unweighted(), kStdUnweightedPackedLabelsLookAheadFstType));
  // Must come before image_of dereferences the pointer below.
  ASSERT_NE(lookahead, nullptr);
  const std::string quantized = image_of(*QuantizedOf(Weighted(), 0.0f, 10.0f));
  const std::string packed = image_of(*lookahead);
  const auto header_end = [](const std::string& image, int headers) {
    std::istringstream strm(image);
    nlp_fst::FstHeader hdr;
    for (int i = 0; i < headers; ++i) {
      // CHECK, not ASSERT_TRUE: gtest's fatal assertions return without a value, which a lambda
      // returning an offset can't do.
      CHECK(hdr.Read(strm, ""));
      if (i + 1 < headers) strm.seekg(4, std::ios::cur);  // the add-on magic
    }
    return static_cast<size_t>(strm.tellg());
  };
  // Quantized: header, range (8), 4 offsets (16), elements (12 each); the
  // final weight of state 1 comes first among its elements.
  const size_t q = header_end(quantized, 1) + 8;
  // Packed look-ahead: header, magic, inner header, 5 offsets (20), elements
  // (8 each).
  const size_t p = header_end(packed, 2);
  // The image is taken by value, so each case damages its own copy. The argument's type sets how
  // many bytes are overwritten, hence the explicit uint32_t and int32_t in the rows.
  const auto poked = [](std::string image, size_t at, auto value) {
    std::memcpy(&image[at], &value, sizeof(value));
    return image;
  };
  // The quantized offsets are 0, 2, 4, 5. Writing 7 at q + 4 makes them 0, 7, 4, 5, which falls
  // back; q + 12 holds the last one, which is also the element count. q + 16 + 8 is the first
  // element's next state, where 3 is one past the last state, 2. The cut image lacks the last
  // element's final 4 bytes.
  const struct {
    const char* name;
    std::string image;
    bool fits;
  } cases[] = {
      {"quantized", quantized, true},
      {"packed look-ahead", packed, true},
      {"quantized offsets not rising", poked(quantized, q + 4, uint32_t{7}), false},
      {"quantized element count past the file", poked(quantized, q + 12, uint32_t{1} << 30),
       false},
      {"quantized arc past the states", poked(quantized, q + 16 + 8, int32_t{3}), false},
      {"quantized cut", quantized.substr(0, quantized.size() - 4), false},
      {"packed arc past the states", poked(packed, p + 20 + 4, int32_t{99}), false},
      {"packed state count 2^40",
       poked(packed, packed.find("compact_unweighted_i8 bit_o24bit") + 33 + 4 + 8 + 4 + 4 + 8 + 8,
             int64_t{1} << 40),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream strm(c.image);
    EXPECT_EQ(internal::FstCountsFit(strm), c.fits);
  }
}

}  // namespace
}  // namespace speech
