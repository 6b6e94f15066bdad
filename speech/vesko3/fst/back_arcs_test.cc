// Back arcs out of a partly read first word.
#include "speech/vesko3/fst/back_arcs.h"

#include <string>
#include <tuple>
#include <vector>

#include "gtest/gtest.h"

namespace vesko {
namespace {

using nlp_fst::StdArc;
using nlp_fst::StdVectorFst;

constexpr int64_t kBack = 99;
constexpr int kWord = 7;

// (from, ilabel, olabel, to); start state 0, the last state final.
using ArcSpec = std::tuple<int, int, int, int>;

StdVectorFst MakeFst(int num_states, const std::vector<ArcSpec>& arcs) {
  StdVectorFst fst;
  for (int i = 0; i < num_states; ++i) fst.AddState();
  fst.SetStart(0);
  fst.SetFinal(num_states - 1, StdArc::Weight::One());
  for (const auto& [from, in, out, to] : arcs) fst.AddArc(from, StdArc(in, out, 0.5, to));
  return fst;
}

// The states that got a back arc, in order.
std::vector<int> BackArcStates(const StdVectorFst& before, const StdVectorFst& after) {
  std::vector<int> states;
  for (int s = 0; s < after.NumStates(); ++s) {
    const size_t added = after.NumArcs(s) - before.NumArcs(s);
    if (added == 0) continue;
    EXPECT_EQ(added, 1u) << "state " << s;
    nlp_fst::ArcIterator<StdVectorFst> aiter(after, s);
    aiter.Seek(before.NumArcs(s));  // appended after the state's own arcs
    EXPECT_EQ(aiter.Value().ilabel, 0);
    EXPECT_EQ(aiter.Value().olabel, kBack);
    EXPECT_EQ(aiter.Value().weight, StdArc::Weight::One());
    EXPECT_EQ(aiter.Value().nextstate, after.Start());
    states.push_back(s);
  }
  return states;
}

TEST(BackArcsTest, StatesInsideTheFirstWord) {
  struct Case {
    std::string name;
    int num_states;
    std::vector<ArcSpec> arcs;
    absl::flat_hash_set<int64_t> exempt;
    std::vector<int> back_arc_states;
  };
  const std::vector<Case> cases = {
      {"a word ends the first word", 3, {{0, 1, 0, 1}, {1, 2, kWord, 2}}, {}, {1}},
      {"the start reached again after input without a word",
       3,
       {{0, 1, 0, 1}, {1, 2, 0, 0}, {1, 3, kWord, 2}},
       {},
       {0, 1}},
      {"a state reached with and without a word has level 2",
       4,
       {{0, 1, kWord, 2}, {0, 2, 0, 1}, {1, 3, 0, 2}, {2, 4, 0, 3}},
       {},
       {1}},
      {"input-epsilon-only states at level 1 get none",
       4,
       {{0, 1, 0, 1}, {1, 0, 0, 2}, {1, 0, 5, 2}, {2, 2, kWord, 3}},
       {5},
       {2}},
      {"an exempt output label is no word", 3, {{0, 1, 5, 1}, {1, 2, 0, 2}}, {5}, {1}},
      {"the same label not exempt", 3, {{0, 1, 5, 1}, {1, 2, 0, 2}}, {}, {}},
      {"nothing read, nothing added", 2, {{0, 0, 0, 1}}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StdVectorFst before = MakeFst(c.num_states, c.arcs);
    StdVectorFst after = before;
    AddBackArcs(kBack, c.exempt, &after);
    EXPECT_EQ(BackArcStates(before, after), c.back_arc_states);
  }
}

TEST(BackArcsTest, BackArcsAreNotFollowed) {
  // The start is reached again after input without a word (level 1). Were
  // state 1's new back arc, which emits kBack, followed, the start would be
  // reached with level 2 and get no back arc.
  const StdVectorFst before = MakeFst(3, {{0, 1, 0, 1}, {1, 2, 0, 0}, {1, 3, kWord, 2}});
  StdVectorFst after = before;
  AddBackArcs(kBack, {}, &after);
  EXPECT_EQ(BackArcStates(before, after), (std::vector<int>{0, 1}));
}

TEST(BackArcsTest, NoStartStateLeavesTheFstUnchanged) {
  StdVectorFst fst;
  fst.AddState();
  fst.AddArc(0, StdArc(1, 0, 0, 0));
  AddBackArcs(kBack, {}, &fst);
  EXPECT_EQ(fst.NumArcs(0), 1u);
}

TEST(BackArcsDeathTest, NullFstIsFatal) {
  EXPECT_DEATH(AddBackArcs(kBack, {}, nullptr), "'clg' Must be non NULL");
}

}  // namespace
}  // namespace vesko
