// The low-order compact FST types: conversion, the generic reader, the
// quantized weight, the converter's refusals and damaged files.
#include "speech/portable/fst/compact/low_order_compactor.h"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/portable/core/test_log_capture.h"

namespace nlp_fst {
namespace {

using Weight = StdArc::Weight;

// A transducer with two final states, an epsilon arc and a cycle; weighted
// or not.
StdVectorFst SmallTransducer(bool weighted) {
  // DamagedFilesAreRefused patches bytes by position and so depends on this exact shape. With each
  // final weight stored ahead of its state's arcs, states 0 to 3 hold 2, 2, 1 and 1 elements,
  // which makes the state offsets 0, 2, 4, 5, 6.
  StdVectorFst fst;
  for (int i = 0; i < 4; ++i) fst.AddState();
  fst.SetStart(0);
  // Every weight used here is a multiple of 1/256, so quantizing loses nothing and the round trips
  // can compare with Equal.
  const auto w = [weighted](float v) { return weighted ? Weight(v) : Weight::One(); };
  fst.AddArc(0, StdArc(1, 2, w(0.5), 1));
  fst.AddArc(0, StdArc(0, 3, w(-1.25), 2));
  // 254 is the largest label that fits, as 255 marks a final weight.
  fst.AddArc(1, StdArc(254, 254, w(2.0), 3));
  fst.AddArc(2, StdArc(7, 0, w(0.0), 0));
  fst.SetFinal(1, w(0.75));
  fst.SetFinal(3, Weight::One());
  return fst;
}

// A failed write marks the test as failed but still returns whatever bytes were produced.
std::string Serialize(const StdFst& fst) {
  std::ostringstream out;
  EXPECT_TRUE(fst.Write(out, FstWriteOptions("test")));
  return out.str();
}

// Goes through the reader registered for the type name in the header, and returns null when the
// file is refused.
std::unique_ptr<StdFst> ReadGeneric(const std::string& bytes) {
  std::istringstream in(bytes);
  return std::unique_ptr<StdFst>(StdFst::Read(in, FstReadOptions("test")));
}

TEST(LowOrderCompactorTest, TypeNamesAndRoundTrips) {
  struct Case {
    std::string type;
    bool weighted;
  };
  for (const Case& c : {Case{"compact_low_order_1102", false},
                        Case{"compact_low_order_1124", true}}) {
    SCOPED_TRACE(c.type);
    const StdVectorFst source = SmallTransducer(c.weighted);
    // Convert finds the type by its name, so this needs the registrations of the engine library
    // linked into the test.
    std::unique_ptr<StdFst> converted(Convert<StdArc>(source, c.type));
    ASSERT_NE(converted, nullptr);
    EXPECT_EQ(converted->Type(), c.type);
    // A failed conversion can still return an FST, so the non-null check above is not enough.
    EXPECT_EQ(converted->Properties(kError, false), 0u);
    EXPECT_TRUE(Equal(source, *converted));

    std::unique_ptr<StdFst> read = ReadGeneric(Serialize(*converted));
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->Type(), c.type);
    EXPECT_TRUE(Equal(source, *read));
    // Aligned files read back too.
    std::ostringstream aligned;
    FstWriteOptions options("test");
    options.align = true;
    ASSERT_TRUE(converted->Write(aligned, options));
    read = ReadGeneric(aligned.str());
    ASSERT_NE(read, nullptr);
    EXPECT_TRUE(Equal(source, *read));
  }
  EXPECT_EQ(LowOrderCompactor1102<StdArc>::Type(), "low_order_1102");
  EXPECT_EQ(LowOrderCompactor1124<StdArc>::Type(), "low_order_1124");
}

TEST(LowOrderCompactorTest, SymbolTablesTravelWithTheFile) {
  StdVectorFst source = SmallTransducer(false);
  SymbolTable phones("phones");
  phones.AddSymbol("<eps>");
  phones.AddSymbol("k");
  source.SetOutputSymbols(&phones);
  StdLowOrderCompactFst1102 compact(source);
  std::unique_ptr<StdFst> read = ReadGeneric(Serialize(compact));
  ASSERT_NE(read, nullptr);
  ASSERT_NE(read->OutputSymbols(), nullptr);
  // Keys are handed out from 0, so "<eps>" is 0 and "k" is 1.
  EXPECT_EQ(read->OutputSymbols()->Find(1), "k");
}

TEST(LowOrderCompactorTest, QuantizedWeights) {
  struct Case {
    float cost;
    float stored;
    bool warns;
  };
  // Worked in steps of 1/256: 1/512 is 0.5 steps and rounds away from zero to 1; 127.99 is
  // 32765.44 and rounds to 32765; 200 is 51200 and saturates at 32766, since 32767 is kept for
  // Zero; -300 saturates at -32768, which is exactly -128. Zero is infinite but raises no warning,
  // because the compactor stores its marker without calling QuantizeWeight.
  const std::vector<Case> cases = {
      {0.5f, 0.5f, false},
      {1.0f / 512, 1.0f / 256, false},  // rounds to the nearest step
      {-128.0f, -128.0f, false},
      {127.99f, 32765.0f / 256, false},
      {200.0f, 32766.0f / 256, true},
      {-300.0f, -128.0f, true},
      {Weight::Zero().Value(), Weight::Zero().Value(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cost);
    StdVectorFst fst;
    fst.AddState();
    fst.AddState();
    fst.SetStart(0);
    fst.AddArc(0, StdArc(1, 1, c.cost, 1));
    fst.SetFinal(1, Weight::One());
    // Must exist before the conversion below, which is where the warning is logged.
    speech::TestLogCapture log;
    StdLowOrderCompactFst1124 compact(fst);
    // Reading the arc expands the stored element, so the weight seen is the dequantized one.
    ArcIterator<StdFst> aiter(compact, 0);
    EXPECT_EQ(aiter.Value().weight, Weight(c.stored));
    EXPECT_EQ(log.Text().find("Problematic weight ") != std::string::npos, c.warns)
        << log.Text();
  }
}

TEST(LowOrderCompactorTest, ConverterRefusals) {
  struct Case {
    std::string name;
    std::string type;
    StdArc arc;  // from state 0
    int extra_states;
    bool weighted_final;
    std::string text;
  };
  // The arcs have weight 0, which is One in this semiring, so the 1102 cases pass the unweighted
  // check and reach the field checks. Only the last case fails the property check, through its
  // final weight, and so no arc is named in its log. Label -2 matters because a plain cast to 8
  // bits would turn it into the valid label 254.
  const std::vector<Case> cases = {
      {"input label 255", "compact_low_order_1102", StdArc(255, 1, 0, 1), 0, false,
       "Incompatible input label 255 on arc from state 0 to state 1"},
      {"output label 300", "compact_low_order_1124", StdArc(1, 300, 0, 1), 0, false,
       "Incompatible output label 300 on arc from state 0 to state 1"},
      {"negative input label", "compact_low_order_1124", StdArc(-2, 1, 0, 1), 0, false,
       "Incompatible input label -2 on arc from state 0 to state 1"},
      {"target 65536", "compact_low_order_1102", StdArc(1, 1, 0, 65536), 65535, false,
       "Incompatible target state id 65536 on arc from state 0 to state 65536"},
      {"weighted FST", "compact_low_order_1102", StdArc(1, 1, 0, 1), 0, true,
       "CompactFstImpl: Input Fst incompatible with compactor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StdVectorFst fst;
    fst.AddState();
    fst.AddState();
    // With 65535 extra states there are 65537 in all, so target 65536 really exists and only its
    // width is at fault.
    for (int i = 0; i < c.extra_states; ++i) fst.AddState();
    fst.SetStart(0);
    fst.AddArc(0, c.arc);
    fst.SetFinal(1, c.weighted_final ? Weight(0.5) : Weight::One());
    speech::TestLogCapture log;
    std::unique_ptr<StdFst> converted(Convert<StdArc>(fst, c.type));
    // A refusal shows up as an FST with kError set, not as a null pointer.
    ASSERT_NE(converted, nullptr);
    EXPECT_NE(converted->Properties(kError, false), 0u);
    EXPECT_NE(log.Text().find(c.text), std::string::npos) << log.Text();
  }
  // The largest 16-bit target is accepted.
  StdVectorFst fst;
  // State ids run from 0 to 65535, the top of the 16-bit field.
  for (int i = 0; i < 65536; ++i) fst.AddState();
  fst.SetStart(0);
  fst.AddArc(0, StdArc(1, 1, 0, 65535));
  fst.SetFinal(65535, Weight::One());
  StdLowOrderCompactFst1102 compact(fst);
  EXPECT_EQ(compact.Properties(kError, false), 0u);
  EXPECT_TRUE(Equal(fst, compact));
}

// Files whose header, offsets or elements do not agree are refused.
TEST(LowOrderCompactorTest, DamagedFilesAreRefused) {
  const std::string good = Serialize(StdLowOrderCompactFst1124(SmallTransducer(true)));
  // The undamaged bytes must load, or the refusals below would prove nothing about the damage.
  ASSERT_NE(ReadGeneric(good), nullptr);
  // The element array sits at the end: 4 arcs and 2 final weights of 8 bytes,
  // after 5 state offsets of 4 bytes.
  const size_t elements = good.size() - 6 * 8;
  // Counting back from the end avoids depending on the length of the header.
  const size_t offsets = elements - 5 * 4;
  struct Case {
    std::string name;
    std::string bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"truncated elements", good.substr(0, good.size() - 3)});
  // Cuts the file in the middle of the second offset.
  cases.push_back({"truncated offsets", good.substr(0, offsets + 6)});
  {
    std::string bytes = good;
    // Changes the low byte of the second offset from 2 to 9, while the third stays 4.
    bytes[offsets + 4] = 9;  // state 1 starts after state 2
    cases.push_back({"offsets not ascending", bytes});
  }
  {
    std::string bytes = good;
    // The last offset doubles as the element count. Raising it from 6 to 100 keeps the offsets
    // ascending, so the refusal has to come from the element array running out of bytes.
    bytes[offsets + 16] = 100;  // more elements than the file holds
    cases.push_back({"element count too large", bytes});
  }
  {
    std::string bytes = good;
    // An element is input label, output label, two bytes of weight, then the target at byte 4.
    // Only states 0 to 3 exist.
    bytes[elements + 4] = 40;  // first arc of state 0 to state 40
    cases.push_back({"target out of range", bytes});
  }
  {
    std::string bytes = good;
    // The second element starts at byte 8 with its input label. 255 there reads as a final weight,
    // which is allowed only at a state's first element.
    bytes[elements + 8] = static_cast<char>(0xFF);  // state 0's second arc marked final
    cases.push_back({"final weight not first", bytes});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    speech::TestLogCapture log;
    EXPECT_EQ(ReadGeneric(c.bytes), nullptr);
  }
}

}  // namespace
}  // namespace nlp_fst
