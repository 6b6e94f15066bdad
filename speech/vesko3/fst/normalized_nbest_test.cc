/*
 * Checks how hypotheses are drawn from small hand-built lattices, normalized, joined to an earlier
 * context and aligned to frames. The fixture fills a symbol table, turns lists of timed arcs into
 * a branching lattice or a plain arc list, and builds generators that share the table. Some tests
 * run Generate end to end; others call NormalizeInContext or AlignNormalizedWords alone, so that
 * one rule can be tried on inputs a lattice would not easily give. Most are tables of cases, each
 * traced by its description when an expectation fails.
 */
#include "speech/vesko3/fst/normalized_nbest.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/portable/fst/nlp_fst.h"
#include "speech/vesko3/text_norm/testing/toy_normalizers.h"

namespace vesko {
namespace {

using nlp_fst::StdLatticeArc;
using nlp_fst::StdLatticeWeight;
using text_norm_testing::Capitalizer;
using text_norm_testing::Joiner;
using text_norm_testing::WordMap;

// One arc of a test path. The word supplies both the input and the output label, and the four
// numbers go into the arc's StdLatticeWeight in this order.
struct TimedArc {
  std::string word;
  float am;
  float lm;
  uint32_t start;
  uint32_t end;
};
using Path = std::vector<TimedArc>;

// Generators are given the address of symbols_, so the fixture's table has to stay in place while
// they run.
class NormalizedNbestTest : public testing::Test {
 protected:
  NormalizedNbestTest() {
    // The order matters: labels are handed out from 0, so <epsilon> is 0, <S> is 1 and </S> is 2,
    // the values epsilons_ spells out. Add new words after these three.
    for (const char* w : {"<epsilon>", "<S>", "</S>", "a", "b", "c", "two", "2", "hello", "world",
                          "new", "york", "new_york", "<ne>", "</ne>"}) {
      symbols_.AddSymbol(w);
    }
  }

  int32_t Label(const std::string& w) const { return static_cast<int32_t>(symbols_.Find(w)); }

  // One branch per path from the start; the last state of each is final with
  // `final_weight`.
  nlp_fst::VectorFst<StdLatticeArc> Lattice(const std::vector<Path>& paths,
                                            StdLatticeWeight final_weight = StdLatticeWeight::One()) {
    nlp_fst::VectorFst<StdLatticeArc> lattice;
    const int start = lattice.AddState();
    lattice.SetStart(start);
    // Paths share only the start state, so each can be ranked by its own costs. Two paths of 2 and
    // 1 arcs give 1 + 2 + 1 = 4 states. An empty path would make the start state itself final.
    for (const Path& path : paths) {
      int from = start;
      for (const TimedArc& a : path) {
        const int to = lattice.AddState();
        lattice.AddArc(from, StdLatticeArc(Label(a.word), Label(a.word),
                                           StdLatticeWeight(a.am, a.lm, a.start, a.end), to));
        from = to;
      }
      lattice.SetFinal(from, final_weight);
    }
    return lattice;
  }

  // The same arcs as Lattice makes, but as a list for calls that take one path. The vector's order
  // is the path, and the target state is a filler 0.
  std::vector<StdLatticeArc> Arcs(const Path& path) const {
    std::vector<StdLatticeArc> arcs;
    for (const TimedArc& a : path) {
      arcs.emplace_back(Label(a.word), Label(a.word),
                        StdLatticeWeight(a.am, a.lm, a.start, a.end), 0);
    }
    return arcs;
  }

  // With a null main the words come out as they went in, as the "a b|a b" case expects.
  NormalizedNbest Generator(const RuntimeNormalizer* main, int num_nbest = 3,
                            int max_paths = 30) const {
    return NormalizedNbest(&symbols_, epsilons_, max_paths, num_nbest, true, false, main,
                           nullptr);
  }

  nlp_fst::SymbolTable symbols_;
  EpsilonLabelSet epsilons_{1, 2};  // <S>, </S>
};

speech::AlternatesGeneratorConfig NbestConfig() {
  speech::AlternatesGeneratorConfig config;
  // EXPECT_TRUE rather than ASSERT_TRUE, because ASSERT macros return without a value and cannot
  // be used in a function that returns one.
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(R"pb(name: "NbestAlternatesGenerator")pb",
                                                           &config));
  return config;
}

// Joins the displayed and the unnormalized text so that one comparison covers both. An empty
// hypothesis shows as "|", which keeps it distinct from having no hypothesis.
std::vector<std::string> Texts(const std::vector<Hypothesis>& hyps) {
  std::vector<std::string> texts;
  for (const Hypothesis& h : hyps) texts.push_back(h.text() + "|" + h.prenorm_text());
  return texts;
}

TEST_F(NormalizedNbestTest, GenerateCases) {
  const WordMap two(std::map<std::string, std::string>{{"two", "2"}});
  const Capitalizer capitalizer;
  // use_context tells a null context pointer from a pointer to an empty context, since both have
  // {} in the context field.
  struct Case {
    const char* what;
    std::vector<Path> paths;
    const RuntimeNormalizer* normalizer;
    int num_nbest;
    bool with_builder;
    NormalizationContext context;
    bool use_context;
    std::vector<std::string> expected;  // text|prenorm_text
    bool expect_alternates;
    NormalizationContext expected_context;
  };
  // With the two -> 2 map the first two paths both display "2". The one of cost 1 beats the one of
  // cost 2, so its unnormalized "two" survives and the list is "2|two", then "a|a".
  const std::vector<Path> two_paths = {{{"two", 1, 0, 0, 10}}, {{"2", 2, 0, 0, 10}},
                                       {{"a", 3, 0, 0, 10}}};
  // <S> is an epsilon label, so a best path made of it alone has no text; the expected list then
  // holds just that hypothesis, although "a" is next and three are allowed. In the last case
  // "hello world" capitalizes to "Hello world", so "world" stays lower case and gets a leading
  // space after the earlier "Hello".
  const std::vector<Case> cases = {
      {"duplicates by displayed text keep the better path", two_paths, &two, 3, false, {}, false,
       {"2|two", "a|a"}, false, {}},
      {"num_nbest 1", two_paths, &two, 1, false, {}, false, {"2|two"}, false, {}},
      {"empty best path without a builder", {{{"<S>", 0, 0, 0, 5}}, {{"a", 5, 0, 0, 10}}},
       &two, 3, false, {}, false, {"|"}, false, {}},
      {"empty best path with a builder builds no alternates",
       {{{"<S>", 0, 0, 0, 5}}, {{"a", 5, 0, 0, 10}}, {{"b", 6, 0, 0, 10}}},
       &two, 3, true, {}, false, {"|"}, false, {}},
      {"alternates on the top hypothesis",
       {{{"a", 1, 0, 0, 10}, {"b", 1, 0, 10, 20}}, {{"a", 1, 0, 0, 10}, {"c", 2, 0, 10, 20}}},
       nullptr, 1, true, {}, false, {"a b|a b"}, true, {}},
      {"no context: standalone", {{{"world", 1, 0, 0, 10}}}, &capitalizer, 3, false, {}, false,
       {"World|world"}, false, {}},
      {"empty context: standalone, no space", {{{"world", 1, 0, 0, 10}}}, &capitalizer, 3, false,
       {}, true, {"World|world"}, false, {"world", "World"}},
      {"context continued: combined case and one space", {{{"world", 1, 0, 0, 10}}},
       &capitalizer, 3, false, {"hello", "Hello"}, true, {" world|world"}, false,
       {"world", "world"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const NormalizedNbest generator = Generator(c.normalizer, c.num_nbest);
    const auto lattice = Lattice(c.paths);
    // A copy, because Generate updates the context it is given and the cases are const.
    NormalizationContext context = c.context;
    // Its address is passed even when it stays null, so these cases cover an empty builder
    // pointer; the next test passes no pointer at all.
    std::unique_ptr<speech::AlternatesNbestBuilder> builder;
    if (c.with_builder) {
      builder = std::make_unique<speech::AlternatesNbestBuilder>(NbestConfig(), 1,
                                                                 speech::common::AlternateParams());
    }
    // If these two stale entries were kept, Texts would return two extra items and the comparison
    // would fail.
    std::vector<Hypothesis> hyps(2);  // emptied first
    ASSERT_TRUE(generator
                    .Generate(lattice, c.use_context ? &context : nullptr, &builder, &hyps, 0.01f)
                    .ok());
    EXPECT_EQ(Texts(hyps), c.expected);
    ASSERT_FALSE(hyps.empty());
    // A builder alone is not enough: when the best path is empty the field must stay unset, not
    // merely hold no spans.
    EXPECT_EQ(hyps[0].has_alternates(), c.with_builder && !hyps[0].text().empty());
    if (c.expect_alternates) {
      EXPECT_GT(hyps[0].alternates().span_size(), 0) << hyps[0].alternates().DebugString();
    }
    if (c.use_context) {
      // The context afterwards holds the latest piece, not the whole joined text: {"hello",
      // "Hello"} followed by "world" leaves {"world", "world"}.
      EXPECT_EQ(context.prenorm_text, c.expected_context.prenorm_text);
      EXPECT_EQ(context.normalized_text, c.expected_context.normalized_text);
    }
    EXPECT_FLOAT_EQ(hyps[0].word_align().frame_duration(), 0.01f);
  }
}

// The final weight belongs to no arc, so it has to be added to the last segment or the segment
// costs would not sum to the hypothesis totals.
TEST_F(NormalizedNbestTest, WordAlignmentCarriesTheFinalWeight) {
  const NormalizedNbest generator = Generator(nullptr);
  const auto lattice =
      Lattice({{{"a", 1, 2, 0, 10}, {"<epsilon>", 0, 0, 0, 0}, {"b", 3, 4, 10, 20}}},
              StdLatticeWeight(0.5, 0.25, 0, 0));
  std::vector<Hypothesis> hyps;
  ASSERT_TRUE(generator.Generate(lattice, nullptr, nullptr, &hyps, 0).ok());
  ASSERT_EQ(hyps.size(), 1u);
  const AlignmentProto& align = hyps[0].word_align();
  ASSERT_EQ(align.segment_size(), 3);
  // The untimed arc takes the previous end.
  EXPECT_EQ(align.segment(1).start(), 10);
  EXPECT_EQ(align.segment(1).end(), 10);
  // The last arc's 3 and 4 plus the final weight's 0.5 and 0.25 give 3.5 and 4.25, together 7.75.
  EXPECT_FLOAT_EQ(align.segment(2).am_cost(), 3.5f);
  EXPECT_FLOAT_EQ(align.segment(2).lm_cost(), 4.25f);
  EXPECT_FLOAT_EQ(align.segment(2).cost(), 7.75f);
  // Totals over the segments: 1 + 0 + 3.5 = 4.5 and 2 + 0 + 4.25 = 6.25, together 10.75.
  EXPECT_FLOAT_EQ(hyps[0].am_cost(), 4.5f);
  EXPECT_FLOAT_EQ(hyps[0].lm_cost(), 6.25f);
  EXPECT_FLOAT_EQ(hyps[0].total_cost(), 10.75f);
  EXPECT_FALSE(hyps[0].has_lm_cost_without_rescoring());
  // The epsilon arc has a segment in the word alignment but yields no word, so just "a" and "b"
  // remain here.
  EXPECT_EQ(hyps[0].normalized_word_align().segment_size(), 2);
}

// A new text is normalized together with its context, and the joint result may change its case but
// not its wording. "hello world" gives "Hello world", so "World" becomes "world" after a space. "a
// b" gives "a x", which does not match the supplied "c", so "c" is kept and a space is asked for.
TEST_F(NormalizedNbestTest, NormalizeInContextCaseRule) {
  // Glues the texts: "ab cd" becomes "abcd".
  class Glue : public RuntimeNormalizer {
   public:
    // Removing every space makes the joint text "abcd", where "cd" follows "ab" directly; that is
    // how a case with a context but no space arises.
    Res Normalize(NormalizedText* text) const override {
      std::string t = text->text();
      t.erase(std::remove(t.begin(), t.end(), ' '), t.end());
      text->set_text(t);
      return Res();
    }
  };
  const Capitalizer capitalizer;
  const Glue glue;
  const WordMap rewrite(std::map<std::string, std::string>{{"b", "x"}});
  struct Case {
    const char* what;
    const RuntimeNormalizer* normalizer;
    NormalizationContext context;
    std::string prenorm, normalized;
    std::string output;
    bool prepend;
  };
  const std::vector<Case> cases = {
      {"empty context", &capitalizer, {}, "world", "World", "World", false},
      {"empty new text", &capitalizer, {"hello", "Hello"}, "", "", "", false},
      {"joined after a space", &capitalizer, {"hello", "Hello"}, "world", "World", "world", true},
      {"joined without a space", &glue, {"ab", "ab"}, "cd", "cd", "cd", false},
      {"the joint normalization differs", &rewrite, {"a", "a"}, "b", "c", "c", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const NormalizedNbest generator = Generator(c.normalizer);
    std::string output;
    // Starts as the opposite of the expected value, so a call that leaves it unset fails the
    // check.
    bool prepend = !c.prepend;
    ASSERT_TRUE(
        generator.NormalizeInContext(c.context, c.prenorm, c.normalized, &output, &prepend).ok());
    EXPECT_EQ(output, c.output);
    EXPECT_EQ(prepend, c.prepend);
  }
}

// Costs sit on arcs while times sit on normalized words, and the two need not match one to one.
// The cases pin down which word receives each arc's cost.
TEST_F(NormalizedNbestTest, AlignNormalizedWordsCases) {
  struct Word {
    std::string text;
    uint32_t start, end;
  };
  // The text is compared with both the input and the output label string of the segment.
  struct Segment {
    std::string text;
    uint32_t start, end;
    float am, lm;
  };
  struct Case {
    const char* what;
    Path path;
    StdLatticeWeight final_weight;
    std::vector<Word> words;
    std::vector<Segment> expected;
  };
  // The tagged pair sums four arcs of cost 1 into one word of cost 4. In the case of arcs ending
  // together, all end at frame 10, past the end of "x" at 5, yet "x" takes all 3 and "y" gets 0.
  // In the trailing-cost case "b" collects 3 + 0.5 + 0.125 = 3.625 and 4 + 0.25 + 0.0625 = 4.3125.
  const std::vector<Case> cases = {
      {"sentence markers keep their own segments",
       {{"<S>", 0.5, 0, 0, 0}, {"a", 1, 1, 0, 10}, {"b", 2, 2, 10, 20}, {"</S>", 0.25, 0, 20, 20}},
       StdLatticeWeight::One(),
       {{"A", 0, 10}, {"b", 10, 20}},
       {{"<S>", 0, 0, 0.5, 0}, {"A", 0, 10, 1, 1}, {"b", 10, 20, 2, 2}, {"</S>", 20, 20, 0.25, 0}}},
      {"a tagged pair becomes one word",
       {{"<ne>", 1, 0, 0, 0}, {"new", 1, 0, 0, 10}, {"york", 1, 0, 10, 20}, {"</ne>", 1, 0, 20, 20}},
       StdLatticeWeight::One(),
       {{"new_york", 0, 20}},
       {{"new_york", 0, 20, 4, 0}}},
      {"arcs ending together: all costs on the first word",
       {{"a", 1, 0, 0, 10}, {"b", 1, 0, 0, 10}, {"c", 1, 0, 0, 10}},
       StdLatticeWeight::One(),
       {{"x", 0, 5}, {"y", 5, 10}},
       {{"x", 0, 5, 3, 0}, {"y", 5, 10, 0, 0}}},
      {"costs after the last word end go to the last segment",
       {{"a", 1, 2, 0, 10}, {"b", 3, 4, 10, 20}, {"<epsilon>", 0.5, 0.25, 20, 30}},
       StdLatticeWeight(0.125, 0.0625, 0, 0),
       {{"a", 0, 10}, {"b", 10, 20}},
       {{"a", 0, 10, 1, 2}, {"b", 10, 20, 3.625, 4.3125}}},
      {"words left after the last arc",
       {{"a", 1, 0, 0, 10}},
       StdLatticeWeight::One(),
       {{"a", 0, 10}, {"b", 10, 20}, {"c", 20, 30}},
       {{"a", 0, 10, 1, 0}, {"b", 10, 20, 0, 0}, {"c", 20, 30, 0, 0}}},
  };
  // No normalizer is needed, since each case supplies its normalized words ready made.
  const NormalizedNbest generator = Generator(nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NormalizedText normalized;
    for (const Word& w : c.words) {
      speech::DecodedWord* d = normalized.add_decoded_words();
      d->set_text(w.text);
      d->set_start_frame(w.start);
      d->set_end_frame(w.end);
    }
    AlignmentProto out;
    generator.AlignNormalizedWords(Arcs(c.path), c.final_weight, normalized, &out, 0.03f);
    // Fatal on a mismatch, because the loop below indexes the segments by the expected count.
    ASSERT_EQ(out.segment_size(), static_cast<int>(c.expected.size())) << out.DebugString();
    // Summing the expected segments checks that aligning only moves costs between words: the
    // totals must come out the same, with nothing lost or counted twice.
    float am = 0, lm = 0;
    for (size_t i = 0; i < c.expected.size(); ++i) {
      const Segment& e = c.expected[i];
      const auto& s = out.segment(static_cast<int>(i));
      EXPECT_EQ(s.olabel_str(), e.text) << i;
      EXPECT_EQ(s.ilabel_str(), e.text) << i;
      EXPECT_EQ(s.start(), static_cast<int>(e.start)) << i;
      EXPECT_EQ(s.end(), static_cast<int>(e.end)) << i;
      EXPECT_FLOAT_EQ(s.am_cost(), e.am) << i;
      EXPECT_FLOAT_EQ(s.lm_cost(), e.lm) << i;
      EXPECT_FLOAT_EQ(s.cost(), e.am + e.lm) << i;
      am += e.am;
      lm += e.lm;
    }
    EXPECT_FLOAT_EQ(out.am_cost(), am);
    EXPECT_FLOAT_EQ(out.lm_cost(), lm);
    EXPECT_FLOAT_EQ(out.total_cost(), am + lm);
    EXPECT_FLOAT_EQ(out.frame_duration(), 0.03f);
  }
  // A word the table lacks gets label -1; a known one its own label.
  NormalizedText normalized;
  speech::DecodedWord* d = normalized.add_decoded_words();
  // The table has "a" but not "A". The label is looked up from the normalized text, so the known
  // label of the arc does not help.
  d->set_text("A");
  d->set_end_frame(10);
  AlignmentProto out;
  generator.AlignNormalizedWords(Arcs({{"a", 1, 0, 0, 10}}), StdLatticeWeight::One(), normalized,
                                 &out, 0);
  EXPECT_EQ(out.segment(0).olabel(), -1);
}

TEST_F(NormalizedNbestTest, ContextSetStripsAndIgnoresEmpty) {
  NormalizationContext context;
  // Only the outer spaces go; the one between the words stays.
  context.Set(" a b ", "  A b");
  EXPECT_EQ(context.prenorm_text, "a b");
  EXPECT_EQ(context.normalized_text, "A b");
  // An empty unnormalized text leaves the earlier one in place, even though the other argument has
  // content.
  context.Set("", "x");
  EXPECT_EQ(context.prenorm_text, "a b");
}

}  // namespace
}  // namespace vesko
