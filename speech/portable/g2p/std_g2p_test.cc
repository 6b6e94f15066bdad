// The FST grapheme-to-phoneme cascade.
#include "speech/portable/g2p/std_g2p.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/portable/fst/nlp_fst.h"

namespace speech {
namespace {

using nlp_fst::StdArc;
using nlp_fst::StdVectorFst;

// One state, final, with the given loop arcs.
StdVectorFst Loop(const std::vector<StdArc>& arcs) {
  StdVectorFst fst;
  fst.SetStart(fst.AddState());
  fst.SetFinal(0, StdArc::Weight::One());
  for (StdArc arc : arcs) {
    arc.nextstate = 0;
    fst.AddArc(0, arc);
  }
  return fst;
}

class StdG2PTest : public ::testing::Test {
 protected:
  StdG2PTest() : phones_("phones"), phone_util_(&phones_, " ") {
    phones_.AddSymbol("<eps>");
    phones_.AddSymbol("p1");
    phones_.AddSymbol("p2");
    // Letters to an intermediate alphabet: a is X (1, cost 0) or Y (2, cost
    // 1), b is Z (3); the second FST makes X p1 at cost 5, Y p2 for free and
    // deletes Z.
    letters_ = Loop({StdArc('a', 1, 0, 0), StdArc('a', 2, 1, 0), StdArc('b', 3, 0, 0)});
    phones_fst_ = Loop({StdArc(1, 1, 5, 0), StdArc(2, 2, 0, 0), StdArc(3, 0, 0, 0)});
  }

  nlp_fst::SymbolTable phones_;
  ByteLabelUtil bytes_;
  SymbolLabelUtil phone_util_;
  StdVectorFst letters_;
  StdVectorFst phones_fst_;
};

TEST_F(StdG2PTest, Cascade) {
  StdG2P g2p(&bytes_, &phone_util_);
  g2p.AddFst(letters_);
  g2p.AddFst(phones_fst_);
  struct Case {
    std::string word;
    bool ok;
    std::string pron;
  };
  const std::vector<Case> cases = {
      // The first FST alone prefers X (p1); the whole cascade prefers Y.
      {"a", true, "p2"},
      // b's output is deleted and leaves no trace.
      {"ab", true, "p2"},
      {"bab", true, "p2"},
      {"", true, ""},
      // No path of the first FST accepts c.
      {"ac", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    std::vector<std::string> prons = {"one", "two"};
    ASSERT_EQ(g2p.Lookup(c.word, &prons), c.ok);
    if (c.ok) {
      EXPECT_EQ(prons, std::vector<std::string>{c.pron});
    } else {
      EXPECT_EQ(prons, (std::vector<std::string>{"one", "two"}));
    }
  }
}

TEST_F(StdG2PTest, FirstFstAloneTakesItsOwnCheapestPath) {
  StdG2P g2p;
  g2p.set_ilabel_util(&bytes_);
  g2p.AddFst(letters_);
  std::vector<int32_t> olabels;
  ASSERT_TRUE(g2p.LookupLabels({'a', 'b'}, &olabels));
  EXPECT_EQ(olabels, (std::vector<int32_t>{1, 3}));
}

TEST_F(StdG2PTest, EmptyCascadeReturnsTheInput) {
  StdG2P g2p(&bytes_, &bytes_);
  std::vector<std::string> prons;
  ASSERT_TRUE(g2p.Lookup("cat", &prons));
  EXPECT_EQ(prons, std::vector<std::string>{"cat"});
}

TEST_F(StdG2PTest, OutputLabelWithoutAPhoneFails) {
  StdVectorFst unknown = Loop({StdArc(1, 7, 0, 0)});
  StdG2P g2p(&bytes_, &phone_util_);
  g2p.AddFst(letters_);
  g2p.AddFst(unknown);
  std::vector<std::string> prons;
  // a goes X then label 7, which the phone table lacks.
  EXPECT_FALSE(g2p.Lookup("a", &prons));
}

}  // namespace
}  // namespace speech
