/*
 * Exercises the FST on small unit tables with fixed keys, in word-piece and separator mode, with
 * and without enforced structure. The tests move through it with Step, which asks a new matcher
 * for one arc, or list a state's arcs through the generic iterator, and then compare labels, words
 * and prefix texts. One test searches breadth first and holds iterator and matcher against each
 * other. Both routes create states and words as they go, so expected ids, keys and counts depend
 * on the steps taken before.
 */
#include "speech/portable/fst/dynamic_subword_to_word_fst.h"

#include <deque>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/portable/fst/augmented-symbol-table.h"
#include "speech/portable/fst/testing/subword_paths.h"

namespace speech {
namespace {

using nlp_fst::StdArc;
using Weight = StdArc::Weight;
using StateId = StdArc::StateId;

// Word pieces: ▁the 1, ▁cat 2, s 3, </s> 4, ▁ 5.
nlp_fst::SymbolTable Pieces() {
  nlp_fst::SymbolTable table;
  table.AddSymbol("<eps>", 0);
  table.AddSymbol("\u2581the", 1);
  table.AddSymbol("\u2581cat", 2);
  table.AddSymbol("s", 3);
  // The sequence end lies between word starts 2 and 5, so listing the start state has to skip a
  // label in the middle.
  table.AddSymbol("</s>", 4);
  table.AddSymbol("\u2581", 5);
  return table;
}

std::shared_ptr<nlp_fst::SymbolTable> Words() {
  auto words = std::make_shared<nlp_fst::SymbolTable>();
  // Takes key 0, which as an output label means no output; otherwise the first word added would
  // get it.
  words->AddSymbol("<eps>", 0);
  return words;
}

DynamicSubWordToWordFstOptions WordPieces(int32_t max_word_length, bool enforce = true) {
  DynamicSubWordToWordFstOptions options;
  options.word_piece_model = true;
  options.sequence_end = "</s>";
  options.max_word_length = max_word_length;
  options.enforce_structure = enforce;
  return options;
}

std::vector<StdArc> Arcs(const nlp_fst::Fst<StdArc>& fst, StateId s) {
  std::vector<StdArc> arcs;
  // Iterating over the base type goes through InitArcIterator. Listing builds each arc, so it also
  // adds that state's successors and any word it writes.
  for (nlp_fst::ArcIterator<nlp_fst::Fst<StdArc>> it(fst, s); !it.Done(); it.Next()) {
    arcs.push_back(it.Value());
  }
  return arcs;
}

std::vector<int> Labels(const std::vector<StdArc>& arcs) {
  std::vector<int> labels;
  for (const StdArc& arc : arcs) labels.push_back(arc.ilabel);
  return labels;
}

// The arc the matcher finds for label from s (it must find one).
StdArc Step(const DynamicSubWordToWordFst& fst, StateId s, int label) {
  DynamicSubWordToWordFstMatcher matcher(fst, nlp_fst::MATCH_INPUT);
  matcher.SetState(s);
  // A fatal ASSERT cannot be used in a function that returns a value, so a failed match yields a
  // Zero arc without a next state.
  EXPECT_TRUE(matcher.Find(label)) << "label " << label << " from " << s;
  return matcher.Done() ? StdArc(0, 0, Weight::Zero(), nlp_fst::kNoStateId) : matcher.Value();
}

TEST(DynamicSubWordToWordFstTest, WordPiecesEndTheWordBeforeThem) {
  auto words = Words();
  DynamicSubWordToWordFst fst(WordPieces(100), Pieces(), words);
  const auto& impl = fst.impl();
  EXPECT_EQ(fst.Start(), 0);
  // The constructor enters the start state and then the end state, which fixes the ids 0 and 1.
  EXPECT_EQ(impl.End(), 1);

  StdArc the = Step(fst, fst.Start(), 1);
  // The piece is word-initial, but there is no word before it to write.
  EXPECT_EQ(the.olabel, 0);
  EXPECT_EQ(impl.Text(the.nextstate), "the");
  EXPECT_EQ(fst.Final(the.nextstate), Weight::Zero());

  // One arc does two things here: it writes "the" and begins "cat" with the mark stripped.
  StdArc cat = Step(fst, the.nextstate, 2);
  EXPECT_EQ(cat.olabel, words->Find("the"));
  EXPECT_EQ(impl.Text(cat.nextstate), "cat");

  StdArc cats = Step(fst, cat.nextstate, 3);
  EXPECT_EQ(cats.olabel, 0);
  EXPECT_EQ(impl.Text(cats.nextstate), "cats");

  StdArc end = Step(fst, cats.nextstate, 4);
  EXPECT_EQ(end.olabel, words->Find("cats"));
  EXPECT_EQ(end.nextstate, impl.End());
  EXPECT_EQ(fst.Final(end.nextstate), Weight::One());
  EXPECT_EQ(fst.NumArcs(end.nextstate), 0u);

  // The marker alone leads to the empty word, which is not the start state
  // and writes nothing when the next word starts.
  StdArc mark = Step(fst, fst.Start(), 5);
  EXPECT_NE(mark.nextstate, fst.Start());
  EXPECT_EQ(impl.Text(mark.nextstate), "");
  EXPECT_EQ(fst.Final(mark.nextstate), Weight::Zero());
  EXPECT_EQ(Step(fst, mark.nextstate, 2).olabel, 0);

  // From the start: the word starts, without the sequence end.
  EXPECT_EQ(Labels(Arcs(fst, fst.Start())), (std::vector<int>{1, 2, 5}));
  EXPECT_EQ(testing::BestWords({1, 2, 3, 4}, fst, *words), "the cats");
  // Piece 3 has no mark, so the start state refuses it and the input has no path.
  EXPECT_EQ(testing::BestWords({3, 4}, fst, *words), "<none>");
}

TEST(DynamicSubWordToWordFstTest, FullStatesAndTheLengthLimit) {
  auto words = Words();
  {
    // Length 0: every state but the start is full and only ends its word.
    DynamicSubWordToWordFst fst(WordPieces(0), Pieces(), words);
    const StateId the = Step(fst, fst.Start(), 1).nextstate;
    // The start state's text has 0 bytes, which reaches the limit of 0, but it is exempt;
    // otherwise it would count as ending a word.
    EXPECT_FALSE(fst.impl().IsFull(fst.Start()));
    EXPECT_TRUE(fst.impl().IsFull(the));
    // Unlike the start state, a full state also lists the sequence end, label 4.
    EXPECT_EQ(Labels(Arcs(fst, the)), (std::vector<int>{1, 2, 4, 5}));
    EXPECT_FALSE(fst.impl().IsAllowed(the, 3));
  }
  {
    // A word at the limit takes no further inner piece ...
    DynamicSubWordToWordFst fst(WordPieces(3), Pieces(), words);
    const StateId cat = Step(fst, fst.Start(), 2).nextstate;
    // "cat" has 3 bytes, and reaching the limit is enough to be full.
    EXPECT_TRUE(fst.impl().IsFull(cat));
    EXPECT_FALSE(fst.impl().IsAllowed(cat, 3));
    EXPECT_EQ(testing::BestWords({2, 3, 4}, fst, *words), "<none>");
  }
  {
    // ... and without enforcement the piece drops the word.
    DynamicSubWordToWordFst fst(WordPieces(3, /*enforce=*/false), Pieces(), words);
    const StateId cat = Step(fst, fst.Start(), 2).nextstate;
    const StdArc dropped = Step(fst, cat, 3);
    EXPECT_EQ(dropped.olabel, 0);
    EXPECT_EQ(dropped.nextstate, fst.Start());
    EXPECT_EQ(dropped.weight, Weight::One());
    EXPECT_EQ(fst.NumArcs(fst.Start()), 5u);  // every label
    // Piece 3 sends the first "cat" back to the start unwritten; the second is written by the
    // sequence end, so the word appears once.
    EXPECT_EQ(testing::BestWords({2, 3, 2, 4}, fst, *words), "cat");
  }
}

TEST(DynamicSubWordToWordFstTest, SeparatorModeStartStateSkipsBothBoundaries) {
  // Six units; the separator and the sequence end sit at the given keys.
  const struct {
    int separator;
    int sequence_end;
    // With boundaries 3 and 4, position 2 begins as label 3, is shifted to 4 by the first and to 5
    // by the second.
    std::vector<int> start_labels;
    // Ascending by key whatever the roles: separator 6 and sequence end 1 are listed as 1, 6.
    std::vector<int> full_labels;
  } kCases[] = {
      {1, 2, {3, 4, 5, 6}, {1, 2}},
      {6, 1, {2, 3, 4, 5}, {1, 6}},
      {3, 4, {1, 2, 5, 6}, {3, 4}},
      {5, 3, {1, 2, 4, 6}, {3, 5}},
  };
  for (const auto& c : kCases) {
    nlp_fst::SymbolTable units;
    units.AddSymbol("<eps>", 0);
    for (int key = 1; key <= 6; ++key) {
      units.AddSymbol(key == c.separator      ? "_"
                      : key == c.sequence_end ? "</s>"
                                              : std::string(1, 'a' + key),
                      key);
    }
    DynamicSubWordToWordFstOptions options;
    options.word_separator = "_";
    options.sequence_end = "</s>";
    // Ordinary units are one letter long, so a single one fills the word.
    options.max_word_length = 1;
    auto words = Words();
    DynamicSubWordToWordFst fst(options, units, words);
    EXPECT_EQ(Labels(Arcs(fst, fst.Start())), c.start_labels) << c.separator;
    const StateId full = Step(fst, fst.Start(), c.start_labels[0]).nextstate;
    EXPECT_EQ(Labels(Arcs(fst, full)), c.full_labels) << c.separator;
    const StdArc separator = Step(fst, full, c.separator);
    EXPECT_EQ(separator.nextstate, fst.Start());
    // Start label 3 is the unit "d", so the separator must write the word "d".
    EXPECT_EQ(words->Find(separator.olabel), std::string(1, 'a' + c.start_labels[0]));
  }
}

TEST(DynamicSubWordToWordFstTest, MatcherAgreesWithTheArcIterator) {
  for (bool word_piece : {true, false}) {
    for (bool enforce : {true, false}) {
      nlp_fst::SymbolTable units = Pieces();
      // Key 6 is the separator in one mode and a plain inner piece in the other. In separator mode
      // the mark is ordinary text, so "▁the" counts 6 bytes and is already full at limit 4.
      units.AddSymbol("_", 6);
      DynamicSubWordToWordFstOptions options = WordPieces(4, enforce);
      options.word_piece_model = word_piece;
      options.word_separator = word_piece ? "" : "_";
      auto words = Words();
      DynamicSubWordToWordFst fst(options, units, words);
      const int max_label = fst.impl().max_label();
      DynamicSubWordToWordFstMatcher matcher(fst, nlp_fst::MATCH_INPUT);
      EXPECT_EQ(matcher.Type(false), nlp_fst::MATCH_INPUT);
      EXPECT_EQ(DynamicSubWordToWordFstMatcher(fst, nlp_fst::MATCH_OUTPUT).Type(false),
                nlp_fst::MATCH_NONE);

      // Breadth first over the states reached, up to a bound.
      std::set<StateId> seen = {fst.Start()};
      std::deque<StateId> queue = {fst.Start()};
      // The bound is tested between states, so a state taken off the queue still has all its arcs
      // checked.
      while (!queue.empty() && seen.size() < 60) {
        const StateId s = queue.front();
        queue.pop_front();
        const std::vector<StdArc> arcs = Arcs(fst, s);
        EXPECT_EQ(arcs.size(), fst.NumArcs(s));
        size_t output_epsilons = 0;
        for (size_t i = 0; i < arcs.size(); ++i) {
          // Strictly ascending labels back both declared properties, sorted and deterministic on
          // input.
          if (i > 0) EXPECT_LT(arcs[i - 1].ilabel, arcs[i].ilabel);
          EXPECT_EQ(arcs[i].weight, Weight::One());
          if (arcs[i].olabel == 0) ++output_epsilons;
          if (seen.insert(arcs[i].nextstate).second) queue.push_back(arcs[i].nextstate);
        }
        EXPECT_EQ(fst.NumInputEpsilons(s), 0u);
        // NumOutputEpsilons works from counts alone; here it is held against the arcs really
        // built.
        EXPECT_EQ(fst.NumOutputEpsilons(s), output_epsilons) << s;

        matcher.SetState(s);
        // Find(0): the epsilon loop, staying put.
        ASSERT_TRUE(matcher.Find(0));
        EXPECT_EQ(matcher.Value().ilabel, nlp_fst::kNoLabel);
        EXPECT_EQ(matcher.Value().olabel, 0);
        EXPECT_EQ(matcher.Value().nextstate, s);
        matcher.Next();
        EXPECT_TRUE(matcher.Done());
        size_t next = 0;
        // Runs one past each end of the label range, so that -1 and max_label + 1 are seen to be
        // refused.
        for (int label = -1; label <= max_label + 1; ++label) {
          if (label == 0) continue;
          // The arcs are sorted by label, so one index moving along with the label is enough to
          // tell whether it is listed.
          const bool listed = next < arcs.size() && arcs[next].ilabel == label;
          ASSERT_EQ(matcher.Find(label), listed) << "state " << s << " label " << label;
          if (!listed) continue;
          const StdArc& arc = matcher.Value();
          EXPECT_EQ(arc.olabel, arcs[next].olabel);
          // Holds although the arc is built a second time, because known prefixes and words keep
          // their ids.
          EXPECT_EQ(arc.nextstate, arcs[next].nextstate);
          EXPECT_EQ(arc.weight, arcs[next].weight);
          matcher.Next();
          EXPECT_TRUE(matcher.Done());
          ++next;
        }
        // Together with the loop this shows that the matcher finds the listed arcs and no others.
        EXPECT_EQ(next, arcs.size());
      }
    }
  }
}

TEST(DynamicSubWordToWordFstTest, NewWordsGetOneKey) {
  nlp_fst::SymbolTable base;
  base.AddSymbol("<eps>", 0);
  base.AddSymbol("the", 1);
  auto words = std::make_shared<AugmentedSymbolTable>(base);
  DynamicSubWordToWordFst fst(WordPieces(100), Pieces(), words);
  const StateId the = Step(fst, fst.Start(), 1).nextstate;
  const StateId cat = Step(fst, the, 2).nextstate;
  EXPECT_EQ(Step(fst, the, 2).olabel, 1);  // a word of the base keeps its key
  const int key = Step(fst, cat, 4).olabel;
  EXPECT_EQ(key, 2);
  EXPECT_EQ(words->Find("cat"), 2);
  EXPECT_EQ(Step(fst, cat, 4).olabel, key);
  // At limit 100 "cat" is not full, so all labels are listed and index 3 is label 4, the sequence
  // end.
  EXPECT_EQ(Arcs(fst, cat)[3].olabel, key);
  // Listing wrote "cat" on four arcs, labels 1, 2, 4 and 5, yet it took only key 2.
  EXPECT_EQ(words->AvailableKey(), 3);
}

TEST(DynamicSubWordToWordFstTest, FstSurface) {
  auto words = Words();
  DynamicSubWordToWordFst fst(WordPieces(100), Pieces(), words);
  EXPECT_EQ(fst.Type(), "dynamic_subword_to_word");
  // Passing false reads the stored property bits without computing them from the arcs.
  EXPECT_EQ(fst.Properties(nlp_fst::kIDeterministic | nlp_fst::kILabelSorted, false),
            nlp_fst::kIDeterministic | nlp_fst::kILabelSorted);
  EXPECT_EQ(fst.InputSymbols()->Find(3), "s");
  EXPECT_EQ(fst.OutputSymbols(), nullptr);
  // Run only for its side effect: it adds the prefix "the", the third state counted below.
  Step(fst, fst.Start(), 1);
  // Copies share the prefixes; the state iterator covers those known.
  std::unique_ptr<DynamicSubWordToWordFst> copy(fst.Copy(true));
  int states = 0;
  for (nlp_fst::StateIterator<nlp_fst::Fst<StdArc>> it(*copy); !it.Done(); it.Next()) ++states;
  EXPECT_EQ(states, 3);  // start, end, "the"
  std::ostringstream out;
  EXPECT_FALSE(fst.Write(out, nlp_fst::FstWriteOptions()));
}

}  // namespace
}  // namespace speech
