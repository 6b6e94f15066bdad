// The static sub-word to word FST without a prefix dictionary (the
// dictionary's paths are tested through the session builder).
#include "speech/portable/fst/subword_to_word_fst.h"

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/portable/fst/testing/subword_paths.h"

namespace speech {
namespace {

using nlp_fst::StdArc;
using Weight = StdArc::Weight;

// a 1, b 2, the separator "_" 3 and, optionally, "</s>" 4.
nlp_fst::SymbolTable Units(bool sequence_end) {
  nlp_fst::SymbolTable table;
  table.AddSymbol("<eps>", 0);
  table.AddSymbol("a", 1);
  table.AddSymbol("b", 2);
  table.AddSymbol("_", 3);
  if (sequence_end) table.AddSymbol("</s>", 4);
  return table;
}

// Key 0 is taken by epsilon, so the first word an expansion adds gets key 1 and cannot be mistaken
// for an arc without output.
std::shared_ptr<nlp_fst::SymbolTable> Words() {
  auto words = std::make_shared<nlp_fst::SymbolTable>();
  words->AddSymbol("<eps>", 0);
  return words;
}

// Listing the arcs expands s, which also enters its successors' prefixes and, past the start
// state, adds the word of s to the word table.
std::vector<StdArc> Arcs(const nlp_fst::Fst<StdArc>& fst, StdArc::StateId s) {
  std::vector<StdArc> arcs;
  for (nlp_fst::ArcIterator<nlp_fst::Fst<StdArc>> it(fst, s); !it.Done(); it.Next()) {
    arcs.push_back(it.Value());
  }
  return arcs;
}

TEST(SubWordToWordFstTest, SeparatorJoinsUnitsUpToTheLength) {
  auto words = Words();
  // No dictionary is given, so the limit of 4 counts bytes of the joined text.
  auto fst = CreateSubWordToWordFst(Units(false), words, "_", "", 4);
  ASSERT_NE(fst, nullptr);
  EXPECT_EQ(fst->Final(fst->Start()), Weight::One());

  // a, b, separator: the separator arc writes "ab" and returns to the start.
  StdArc::StateId s = fst->Start();
  for (int unit : {1, 2}) {
    std::vector<StdArc> arcs = Arcs(*fst, s);
    auto it = std::find_if(arcs.begin(), arcs.end(),
                           [&](const StdArc& arc) { return arc.ilabel == unit; });
    ASSERT_NE(it, arcs.end());
    EXPECT_EQ(it->olabel, 0);
    s = it->nextstate;
  }
  EXPECT_EQ(fst->expander().Prefix(s), "ab");
  // A prefix with an unfinished word is not final; only a boundary arc leads to acceptance.
  EXPECT_EQ(fst->Final(s), Weight::Zero());
  std::vector<StdArc> arcs = Arcs(*fst, s);
  // Arcs follow the key order of the unit table, which puts the separator (key 3) at index 2.
  ASSERT_EQ(arcs.size(), 3u);  // a, b, and the separator
  EXPECT_EQ(arcs[2].ilabel, 3);
  // The lookup succeeds because s has been expanded by now: expanding "a" added "a" as key 1, and
  // expanding "ab" added "ab" as key 2.
  EXPECT_EQ(arcs[2].olabel, words->Find("ab"));
  EXPECT_EQ(arcs[2].nextstate, fst->Start());
  // Key 0 is skipped as an input, so there are no input epsilons; the two output epsilons are the
  // arcs to "aba" and "abb".
  EXPECT_EQ(fst->NumInputEpsilons(s), 0u);
  EXPECT_EQ(fst->NumOutputEpsilons(s), 2u);

  const struct {
    std::vector<int> units;
    const char* words;
  } kCases[] = {
      {{1, 2, 3}, "ab"},
      {{}, ""},
      {{1, 3, 2, 3}, "a b"},
      {{1, 2, 1, 2, 3}, "abab"},     // 4 bytes
      {{1, 2, 1, 2, 1, 3}, "<none>"},  // 5
      {{3}, "<none>"},               // no separator from the start
      {{1, 2}, "<none>"},            // the word is not finished
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(testing::BestWords(c.units, *fst, *words), c.words) << c.words;
  }
}

TEST(SubWordToWordFstTest, LengthZeroAcceptsOnlyTheEmptySequence) {
  auto words = Words();
  auto fst = CreateSubWordToWordFst(Units(true), words, "_", "</s>", 0);
  ASSERT_NE(fst, nullptr);
  // Even "a" has 1 byte, more than 0, so no unit arc is made, and boundary arcs are left out at
  // the start state.
  EXPECT_EQ(fst->NumArcs(fst->Start()), 0u);
  EXPECT_EQ(fst->Final(fst->Start()), Weight::One());
  EXPECT_EQ(testing::BestWords({}, *fst, *words), "");
  EXPECT_EQ(testing::BestWords({1, 4}, *fst, *words), "<none>");
}

TEST(SubWordToWordFstTest, SequenceEndReachesTheEndState) {
  auto words = Words();
  auto fst = CreateSubWordToWordFst(Units(true), words, "_", "</s>", 8);
  ASSERT_NE(fst, nullptr);
  const StdArc::StateId start = fst->Start();
  EXPECT_EQ(start, 0);
  // The end state has its id before anything is expanded, because the constructor enters it right
  // after the start prefix.
  EXPECT_EQ(fst->expander().End(), 1);
  // Neither boundary leaves the start state.
  for (const StdArc& arc : Arcs(*fst, start)) {
    EXPECT_NE(arc.ilabel, 3);
    EXPECT_NE(arc.ilabel, 4);
  }
  EXPECT_EQ(fst->Final(1), Weight::One());
  EXPECT_EQ(fst->NumArcs(1), 0u);
  // The separator writes "ba" and returns to the start, where the next word begins; the sequence
  // end then writes "a".
  EXPECT_EQ(testing::BestWords({2, 1, 3, 1, 4}, *fst, *words), "ba a");
  // The end state has no arcs, so a unit after the sequence end makes the whole input
  // unacceptable.
  EXPECT_EQ(testing::BestWords({1, 4, 1}, *fst, *words), "<none>");
}

TEST(SubWordToWordFstTest, StateIteratorExpandsEveryReachableState) {
  auto words = Words();
  auto fst = CreateSubWordToWordFst(Units(false), words, "_", "", 2);
  ASSERT_NE(fst, nullptr);
  // Copied before any expansion, so that the counts below can show that growth through fst is seen
  // by the copy.
  std::unique_ptr<SubWordToWordFst> copy(fst->Copy());
  // Creation expands nothing: only the start prefix is in the table.
  EXPECT_EQ(fst->expander().NumStates(), 1);
  int visited = 0;
  // The iterator expands each state it passes, so the range grows during the loop until the 2-byte
  // limit stops it: 1 + 2 + 4 states.
  for (nlp_fst::StateIterator<nlp_fst::Fst<StdArc>> it(*fst); !it.Done(); it.Next()) ++visited;
  // "", a, b, aa, ab, ba, bb.
  EXPECT_EQ(visited, 7);
  // The copy shares the prefixes and the words found on the way.
  EXPECT_EQ(copy->expander().NumStates(), 7);
  // "bb" is a longest prefix, with no unit arcs of its own, yet its word is added when its
  // separator arc is made.
  EXPECT_NE(words->Find("bb"), nlp_fst::kNoSymbol);
  EXPECT_EQ(copy->Type(), "expander");
  EXPECT_EQ(copy->InputSymbols()->Find(3), "_");
  EXPECT_EQ(copy->OutputSymbols(), nullptr);

  std::ostringstream out;
  EXPECT_FALSE(fst->Write(out, nlp_fst::FstWriteOptions()));
}

// Each case breaks one precondition: no word table, a separator that is not a unit, and a sequence
// end that this unit table does not hold.
TEST(SubWordToWordFstTest, RefusesABrokenConfiguration) {
  EXPECT_EQ(CreateSubWordToWordFst(Units(false), nullptr, "_", "", 4), nullptr);
  EXPECT_EQ(CreateSubWordToWordFst(Units(false), Words(), "|", "", 4), nullptr);
  EXPECT_EQ(CreateSubWordToWordFst(Units(false), Words(), "_", "</s>", 4), nullptr);
}

}  // namespace
}  // namespace speech
