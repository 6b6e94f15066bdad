/*
 * Tests a table that layers added symbols over an untouched base. Most cases start from
 * ThousandSymbols, whose keys 0 to 999 make 1000 the first key an added symbol can get, so the
 * expected numbers follow from that border. They cover key assignment, removal, what each way of
 * writing lists, the independence of copies, and the joined checksum.
 */
#include "speech/portable/fst/augmented-symbol-table.h"

#include <memory>
#include <sstream>
#include <string>

#include "base/vlog_is_on.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace speech {
namespace {

using testing::HasSubstr;

// "<epsilon>" at 0 and "w1" .. "w999": the first free key is 1000.
nlp_fst::SymbolTable ThousandSymbols() {
  nlp_fst::SymbolTable base("base");
  base.AddSymbol("<epsilon>", 0);
  for (int i = 1; i < 1000; ++i) base.AddSymbol("w" + std::to_string(i), i);
  return base;
}

// The parameter is the base class and WriteText is not virtual, so this lists the whole table even
// when given an augmented one.
std::string Text(const nlp_fst::SymbolTable& table) {
  std::ostringstream out;
  table.WriteText(out);
  return out.str();
}

TEST(AugmentedSymbolTableTest, EpsilonOnlyBase) {
  nlp_fst::SymbolTable base;
  base.AddSymbol("<epsilon>", 0);
  AugmentedSymbolTable table(base);
  EXPECT_EQ(table.Find("<epsilon>"), 0);
  EXPECT_EQ(table.AvailableKey(), 1);
  EXPECT_EQ(table.AddSymbol("a"), 1);
  EXPECT_EQ(table.AddSymbol("b"), 2);
  EXPECT_EQ(table.NumSymbols(), 3u);
  EXPECT_TRUE(table.Member(1));
  EXPECT_TRUE(table.Member("b"));
  EXPECT_FALSE(table.Member(7));
  EXPECT_FALSE(table.Member("c"));
}

// The steps run in order on one table, and each expected key depends on the additions before it.
// For example, "new3" asks for 5, is refused, and gets 1002 because 1000 and 1001 are taken.
TEST(AugmentedSymbolTableTest, KeysStartAtTheBasesFirstFreeKey) {
  const nlp_fst::SymbolTable base = ThousandSymbols();
  AugmentedSymbolTable table(base);
  const struct {
    const char* symbol;
    int64_t key;  // requested key, or -1 for AddSymbol(symbol)
    int64_t expected;
  } kSteps[] = {
      {"new1", -1, 1000},
      {"new2", -1, 1001},
      {"new1", -1, 1000},   // again: same key
      {"w5", -1, 5},        // in the base: nothing added
      {"new3", 5, 1002},    // a refused key
      {"w7", 2000, 2000},   // a base symbol under a key above the base's
      {"new1", 3000, 1000}, // already added: keeps its key
  };
  for (const auto& step : kSteps) {
    const int64_t key = step.key < 0 ? table.AddSymbol(step.symbol)
                                     : table.AddSymbol(step.symbol, step.key);
    EXPECT_EQ(key, step.expected) << step.symbol;
  }
  EXPECT_EQ(table.Find(1000), "new1");
  EXPECT_EQ(table.Find(5), "w5");
  EXPECT_EQ(table.Find(2000), "w7");
  EXPECT_EQ(table.Find("w7"), 7);  // the base answers first
  EXPECT_EQ(table.Find(4000), "");
  EXPECT_EQ(table.Find("absent"), -1);
  // The four additions are new1, new2, new3 and the second entry for w7; the repeated and refused
  // requests add no extra entries.
  EXPECT_EQ(table.NumSymbols(), base.NumSymbols() + 4);
  // The next key follows the highest one in use, 2000, and does not fill the gap after 1002.
  EXPECT_EQ(table.AvailableKey(), 2001);
  // Positions run through the base, then the added symbols.
  EXPECT_EQ(table.GetNthKey(999), 999);
  // Position 1000 is past the base's 1000 symbols, so it becomes position 0 of the added table,
  // which holds key 1000.
  EXPECT_EQ(table.GetNthKey(1000), 1000);
  EXPECT_EQ(base.NumSymbols(), 1000u);  // the base is never written
}

TEST(AugmentedSymbolTableTest, RefusedKeyIsLoggedAtVerboseLevelOne) {
  AugmentedSymbolTable table(ThousandSymbols());
  // The module name is the source file's name without its extension. The old level is put back
  // before the final check, so that later tests do not inherit the verbose setting.
  const int old_level = SetModuleVerboseLevel("augmented-symbol-table", 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(table.AddSymbol("x", 5), 1000);
  const std::string logged = testing::internal::GetCapturedStderr();
  SetModuleVerboseLevel("augmented-symbol-table", old_level);
  EXPECT_THAT(logged, HasSubstr("Ignoring invalid key 5 for symbol x"));
}

TEST(AugmentedSymbolTableTest, RemoveSymbolLeavesTheBaseAlone) {
  AugmentedSymbolTable table(ThousandSymbols());
  table.AddSymbol("new");
  table.RemoveSymbol(5);
  EXPECT_EQ(table.Find(5), "w5");
  // Key 1000 is at the border and so belongs to the added table, which makes it removable, unlike
  // key 5.
  table.RemoveSymbol(1000);
  EXPECT_EQ(table.Find(1000), "");
  EXPECT_EQ(table.Find("new"), -1);
  EXPECT_EQ(table.NumSymbols(), 1000u);
}

TEST(AugmentedSymbolTableTest, WritesTheAddedSymbolsOnly) {
  AugmentedSymbolTable table(ThousandSymbols());
  {
    std::stringstream binary;
    ASSERT_TRUE(table.Write(binary));
    std::unique_ptr<nlp_fst::SymbolTable> read(nlp_fst::SymbolTable::Read(binary, "t"));
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->NumSymbols(), 0u);
  }
  table.AddSymbol("new1");
  table.AddSymbol("new2");
  std::stringstream binary;
  ASSERT_TRUE(table.Write(binary));
  std::unique_ptr<nlp_fst::SymbolTable> read(nlp_fst::SymbolTable::Read(binary, "t"));
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->NumSymbols(), 2u);
  // The keys survive the round trip: "new2" comes back under 1001 and is not renumbered from 0.
  EXPECT_EQ(read->Find(1001), "new2");

  // The class's own WriteText lists the added symbols; OpenFst's, reached
  // through the base class, lists the whole table.
  std::ostringstream own;
  table.WriteText(own);
  EXPECT_EQ(own.str(), "new1\t1000\nnew2\t1001\n");
  const nlp_fst::SymbolTable& as_base = table;
  const std::string whole = Text(as_base);
  EXPECT_THAT(whole, testing::StartsWith("<epsilon>\t0\nw1\t1\n"));
  EXPECT_THAT(whole, testing::EndsWith("w999\t999\nnew1\t1000\nnew2\t1001\n"));
}

TEST(AugmentedSymbolTableTest, CopiesStayIndependent) {
  AugmentedSymbolTable table(ThousandSymbols());
  table.AddSymbol("shared");
  std::unique_ptr<nlp_fst::SymbolTable> copy(table.Copy());
  // Copy returns a base-class pointer, so the cast checks that the copy is still an augmented
  // table and was not sliced.
  ASSERT_NE(dynamic_cast<AugmentedSymbolTable*>(copy.get()), nullptr);
  // Both sides hold "shared" at 1000, so each gives 1001 to its own next symbol. Equal keys with
  // different symbols show that the first change separated them.
  EXPECT_EQ(copy->AddSymbol("only_copy"), 1001);
  EXPECT_EQ(table.AddSymbol("only_original"), 1001);
  EXPECT_EQ(copy->Find(1001), "only_copy");
  EXPECT_EQ(table.Find(1001), "only_original");
  EXPECT_EQ(copy->Find("shared"), 1000);
}

TEST(AugmentedSymbolTableTest, CheckSumJoinsBothLabeledCheckSums) {
  const nlp_fst::SymbolTable base = ThousandSymbols();
  AugmentedSymbolTable table(base);
  table.AddSymbol("new");
  nlp_fst::SymbolTable added;
  // The key has to be 1000 as in the augmented table, because a labeled checksum covers keys as
  // well as symbols.
  added.AddSymbol("new", 1000);
  const std::string expected = base.LabeledCheckSum() + added.LabeledCheckSum();
  EXPECT_EQ(table.LabeledCheckSum(), expected);
  EXPECT_EQ(table.CheckSum(), expected);
}

// "w3" is already in the base, so its key 50 is ignored and nothing is added. "fresh" drops its
// key 60 and gets 1000, which brings the count to 1001.
TEST(AugmentedSymbolTableTest, AddTableTakesSymbolsNotKeys) {
  AugmentedSymbolTable table(ThousandSymbols());
  nlp_fst::SymbolTable other;
  other.AddSymbol("w3", 50);
  other.AddSymbol("fresh", 60);
  table.AddTable(other);
  EXPECT_EQ(table.Find("w3"), 3);
  EXPECT_EQ(table.Find("fresh"), 1000);
  EXPECT_EQ(table.NumSymbols(), 1001u);
}

}  // namespace
}  // namespace speech
