#include "speech/portable/fst/union_symbol_table.h"

#include <memory>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "gtest/gtest.h"
#include "speech/portable/core/test_log_capture.h"

namespace speech {
namespace {

// A: "<eps>" at 0, a1..a9 at 1..9 but "common" at 7 (available key 10);
// B: "<b-eps>" at 0, b1, "common", b3, b4 at 1..4 (available key 5).
std::unique_ptr<nlp_fst::SymbolTable> TableA() {
  auto table = std::make_unique<nlp_fst::SymbolTable>("A");
  table->AddSymbol("<eps>", 0);
  for (int k = 1; k < 10; ++k) {
    table->AddSymbol(k == 7 ? "common" : "a" + std::to_string(k), k);
  }
  return table;
}

std::unique_ptr<nlp_fst::SymbolTable> TableB() {
  auto table = std::make_unique<nlp_fst::SymbolTable>("B");
  table->AddSymbol("<b-eps>", 0);
  table->AddSymbol("b1", 1);
  table->AddSymbol("common", 2);
  table->AddSymbol("b3", 3);
  table->AddSymbol("b4", 4);
  return table;
}

std::unique_ptr<UnionSymbolTable> UnionAB() {
  auto merged = std::make_unique<UnionSymbolTable>("merged_symbols");
  merged->AddTable(*TableA());
  merged->AddTable(*TableB());
  return merged;
}

// One call on the union and its answer: a key for symbol lookups, GetNthKey
// and AddSymbol, a symbol for key lookups; counts are checked after the call.
struct Call {
  std::string what;
  std::variant<std::string, int64_t> arg;
  std::variant<std::string, int64_t> answer;
  int64_t num_symbols_after;
};

TEST(UnionSymbolTableTest, TwoMembersAnswerAsOneTable) {
  const std::vector<Call> calls = {
      {"find", int64_t{13}, std::string("b3"), 15},
      {"find", std::string("b3"), int64_t{13}, 15},
      {"find", std::string("<eps>"), int64_t{0}, 15},
      // B's key-0 symbol: its union key names it, but it is found as 0.
      {"find", int64_t{10}, std::string("<b-eps>"), 15},
      {"find", std::string("<b-eps>"), int64_t{0}, 15},
      {"find", int64_t{15}, std::string(), 15},
      {"find", int64_t{-1}, std::string(), 15},
      // A word of both members is A's.
      {"find", std::string("common"), int64_t{7}, 15},
      {"find", int64_t{12}, std::string("common"), 15},
      {"find", std::string("nowhere"), int64_t{-1}, 15},
      {"nth", int64_t{12}, int64_t{12}, 15},
      {"nth", int64_t{15}, int64_t{-1}, 15},
      {"nth", int64_t{-1}, int64_t{-1}, 15},
      {"add", std::string("new"), int64_t{16}, 17},
      {"find", int64_t{15}, std::string(), 17},
      {"find", int64_t{16}, std::string("new"), 17},
      // A known word keeps its key; the sum still grows by 2.
      {"add", std::string("a3"), int64_t{3}, 19},
      {"add99", std::string("other"), int64_t{20}, 21},
      // A one-symbol member has a gap at its key 0: positions count like
      // keys, so its symbol is at position 19 and position 20 is empty.
      {"nth", int64_t{19}, int64_t{20}, 21},
      {"nth", int64_t{20}, int64_t{-1}, 21},
  };
  std::unique_ptr<UnionSymbolTable> merged = UnionAB();
  EXPECT_EQ(merged->NumSymbols(), 15u);
  EXPECT_EQ(merged->AvailableKey(), 15);
  for (const Call& call : calls) {
    SCOPED_TRACE(call.what + " " +
                 (call.arg.index() == 0 ? std::get<0>(call.arg)
                                        : std::to_string(std::get<1>(call.arg))));
    if (call.what == "find" && call.arg.index() == 1) {
      EXPECT_EQ(merged->Find(std::get<1>(call.arg)), std::get<0>(call.answer));
    } else if (call.what == "find") {
      const std::string& symbol = std::get<0>(call.arg);
      EXPECT_EQ(merged->Find(symbol), std::get<1>(call.answer));
      EXPECT_EQ(merged->Find(symbol.c_str()), std::get<1>(call.answer));
      // Member tests agree with the lookups.
      EXPECT_EQ(merged->Member(symbol), std::get<1>(call.answer) >= 0);
    } else if (call.what == "nth") {
      EXPECT_EQ(merged->GetNthKey(std::get<1>(call.arg)), std::get<1>(call.answer));
    } else if (call.what == "add") {
      EXPECT_EQ(merged->AddSymbol(std::get<0>(call.arg)), std::get<1>(call.answer));
    } else {
      EXPECT_EQ(merged->AddSymbol(std::get<0>(call.arg), 99), std::get<1>(call.answer));
    }
    EXPECT_EQ(merged->NumSymbols(), static_cast<size_t>(call.num_symbols_after));
    EXPECT_EQ(merged->AvailableKey(), call.num_symbols_after);
  }
  EXPECT_TRUE(merged->Member(int64_t{13}));
  EXPECT_FALSE(merged->Member(int64_t{15}));
}

TEST(UnionSymbolTableTest, ChecksumsNameAndRemoval) {
  const auto a = TableA();
  const auto b = TableB();
  UnionSymbolTable merged("merged_symbols");
  const std::string own = merged.LabeledCheckSum();
  EXPECT_EQ(merged.CheckSum(), "");
  merged.AddTable(*a);
  EXPECT_EQ(merged.CheckSum(), a->LabeledCheckSum());
  merged.AddTable(*b);
  EXPECT_EQ(merged.CheckSum(), a->LabeledCheckSum() + b->LabeledCheckSum());
  EXPECT_EQ(merged.LabeledCheckSum(), own);
  EXPECT_EQ(merged.LabeledCheckSum(),
            nlp_fst::SymbolTable("merged_symbols").LabeledCheckSum());

  EXPECT_EQ(merged.Name(), "merged_symbols");
  std::unique_ptr<nlp_fst::SymbolTable> copy(merged.Copy());
  copy->SetName("renamed");
  EXPECT_EQ(copy->Name(), "renamed");
  EXPECT_EQ(merged.Name(), "merged_symbols");

  // Removal acts on the empty base: members keep their symbols.
  merged.RemoveSymbol(13);
  EXPECT_EQ(merged.Find(13), "b3");
  EXPECT_EQ(merged.NumSymbols(), 15u);
}

TEST(UnionSymbolTableTest, CopiesAreIndependentAndTablesAreCopiedIn) {
  auto a = TableA();
  std::unique_ptr<UnionSymbolTable> merged = UnionAB();
  std::unique_ptr<nlp_fst::SymbolTable> copy(merged->Copy());
  EXPECT_NE(dynamic_cast<UnionSymbolTable*>(copy.get()), nullptr);
  EXPECT_EQ(copy->Find(13), "b3");
  EXPECT_EQ(copy->CheckSum(), merged->CheckSum());
  copy->AddTable(*a);
  EXPECT_EQ(copy->AvailableKey(), 25);
  EXPECT_EQ(copy->Find(18), "a3");
  EXPECT_EQ(merged->AvailableKey(), 15);
  EXPECT_EQ(merged->Find(18), "");
  EXPECT_NE(copy->CheckSum(), merged->CheckSum());
  // A copy of a copy (a union as a member of a union) answers the same.
  UnionSymbolTable outer("outer");
  outer.AddTable(*merged);
  EXPECT_EQ(outer.Find(13), "b3");

  // Later changes of a source table do not show through.
  UnionSymbolTable one("one");
  one.AddTable(*a);
  a->AddSymbol("late", 9);
  a->AddSymbol("later");
  EXPECT_EQ(one.Find("later"), -1);
  EXPECT_EQ(one.AvailableKey(), 10);
}

TEST(UnionSymbolTableTest, TextFormListsUnionKeysAndBinaryWriteFails) {
  UnionSymbolTable merged("merged_symbols");
  nlp_fst::SymbolTable small("small");
  small.AddSymbol("<eps>", 0);
  small.AddSymbol("x", 1);
  merged.AddTable(small);
  merged.AddTable(small);
  std::ostringstream text;
  EXPECT_TRUE(merged.WriteText(text));
  EXPECT_EQ(text.str(), "<eps>\t0\nx\t1\n<eps>\t2\nx\t3\n");

  TestLogCapture log;
  std::ostringstream binary;
  EXPECT_FALSE(merged.Write(binary));
  EXPECT_EQ(binary.str(), "");
  EXPECT_NE(log.Text().find("I/O not yet supported."), std::string::npos);
}

TEST(UnionSymbolTableTest, EmptyUnionAnswersNothing) {
  UnionSymbolTable merged("merged_symbols");
  EXPECT_EQ(merged.Find(0), "");
  EXPECT_EQ(merged.Find("x"), -1);
  EXPECT_EQ(merged.GetNthKey(0), -1);
  EXPECT_EQ(merged.NumSymbols(), 0u);
  EXPECT_TRUE(UnionSymbolTable::CanBeMember(merged));
}

}  // namespace
}  // namespace speech
