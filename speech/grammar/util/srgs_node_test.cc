// SRGS node emission: the arcs each node kind adds, and the languages (with
// their costs) of repeats inside alternatives and sequences.
#include "speech/grammar/util/srgs_node.h"

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace speech {
namespace {

using nlp_fst::StdArc;
using nlp_fst::StdVectorFst;
using nlp_fst::SymbolTable;
using testing::ElementsAre;
using testing::ElementsAreArray;

// Stands for a rejected string: PathCost returns it when no path reads the text, and the language
// tables list it as the expected cost of a text outside the grammar.
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Cost of a probability as the nodes compute it.
double Cost(double probability) { return -std::log(std::max(probability, 1e-5)); }

// Node builders, so that trees read like the grammar text.
SrgsNode* Text(const std::string& word) { return new SrgsTextNode(word, word); }

// Returns the node with its own type, so Item, OneOf and Repeat can build and hand back a tree in
// one expression. Tests hold just the root in a unique_ptr, so the raw child pointers belong to
// the parent once appended.
template <typename Branch>
Branch* With(Branch* node, std::initializer_list<SrgsNode*> children) {
  for (SrgsNode* child : children) node->AppendChild(child);
  return node;
}
SrgsItemNode* Item(std::initializer_list<SrgsNode*> children) {
  return With(new SrgsItemNode(""), children);
}
SrgsOneOfNode* OneOf(std::initializer_list<SrgsNode*> children) {
  return With(new SrgsOneOfNode(), children);
}
// The fixed 1.0 is the node's own weight, which costs nothing, so every cost in the expected arcs
// comes from the repeat probability p. A max of 32 is expected to give a loop with no upper bound,
// as the a+ and a* rows show, while smaller maxima give one copy per count.
SrgsRepeatNode* Repeat(int min, int max, double p, std::initializer_list<SrgsNode*> children) {
  return With(new SrgsRepeatNode("", min, max, 1.0, p), children);
}

class RecordingSink : public SrgsErrorSink {
 public:
  // Keeps messages in arrival order, so a test can check both that nothing was reported and the
  // exact text of what was.
  void AddError(const std::string& message) override { errors.push_back(message); }
  std::vector<std::string> errors;
};

// One emission as the assembly does it: states 0 (start) and 1 (final) of
// a fresh FST, then the node between them.
struct Emitted {
  // The order matters: the first symbol added gets label 0, which the FST library reserves for
  // epsilon. The opening brace is there for rules emitted with script semantics; a closing symbol
  // such as "}r" depends on the rule and is added by the test that needs it.
  Emitted() : symbols("all") {
    symbols.AddSymbol("<epsilon>");
    symbols.AddSymbol("{");
  }
  SymbolTable symbols;
  StdVectorFst fst;
  RecordingSink sink;
};

// States 0 and 1 are taken before the node runs, so states the node adds are numbered from 2 in
// the expected arcs. State 1 is made final because PathCost needs complete paths. The default
// weight 0 is the free tropical cost.
std::unique_ptr<Emitted> Emit(const SrgsNode& node, bool semantic = false,
                              bool script_tags = true, float weight = 0) {
  auto out = std::make_unique<Emitted>();
  out->fst.AddState();
  out->fst.AddState();
  out->fst.SetStart(0);
  out->fst.SetFinal(1, StdArc::Weight::One());
  node.BuildFst(0, 1, StdArc::Weight(weight), semantic, script_tags, &out->symbols,
                &out->fst, &out->sink);
  return out;
}

std::string LabelName(const SymbolTable& symbols, int64_t label) {
  // Tested before the lookup, as label 0 would otherwise print as "<epsilon>".
  if (label == 0) return "eps";
  std::string name = symbols.Find(label);
  // Labels without a symbol print as numbers, which is how -1 for an unknown rule reference and -4
  // for sigma show up in the tables.
  return name.empty() ? std::to_string(label) : name;
}

// Every arc as "from-to in:out cost", states in order.
std::vector<std::string> Arcs(const Emitted& e) {
  std::vector<std::string> arcs;
  for (int s = 0; s < e.fst.NumStates(); ++s) {
    // Arcs of one state come out in the order they were added, so the expected lists also pin the
    // order in which a node emits them.
    for (nlp_fst::ArcIterator<StdVectorFst> it(e.fst, s); !it.Done(); it.Next()) {
      const StdArc& arc = it.Value();
      // %g keeps six significant digits: ln 2 prints as 0.693147, and 2 + ln 2 as 2.69315.
      arcs.push_back(absl::StrFormat("%d-%d %s:%s %g", s, arc.nextstate,
                                     LabelName(e.symbols, arc.ilabel),
                                     LabelName(e.symbols, arc.olabel), arc.weight.Value()));
    }
  }
  return arcs;
}

// The cost of the cheapest path that reads the words (blank separated) on
// the input side; infinite when none does.
float PathCost(const Emitted& e, const std::string& text) {
  // The text becomes a straight chain of states, one arc per word. Composing it with the grammar
  // keeps just the paths that read exactly these words, with epsilons allowed in between.
  StdVectorFst input;
  input.AddState();
  input.SetStart(0);
  int state = 0;
  for (absl::string_view word : absl::StrSplit(text, ' ', absl::SkipEmpty())) {
    const int64_t label = e.symbols.Find(std::string(word));
    // Find gives a negative label for a word no node has added to the table, so no arc can read
    // it.
    if (label < 0) return kInfinity;
    input.AddState();
    input.AddArc(state, StdArc(label, label, StdArc::Weight::One(), state + 1));
    ++state;
  }
  // For an empty text this is state 0, both start and final, so the chain accepts just the empty
  // string.
  input.SetFinal(state, StdArc::Weight::One());
  // Compose needs one side sorted on the labels being matched. The copy leaves the emitted FST
  // with its original arc order.
  StdVectorFst sorted(e.fst);
  nlp_fst::ArcSort(&sorted, nlp_fst::ILabelCompare<StdArc>());
  StdVectorFst composed;
  nlp_fst::Compose(input, sorted, &composed);
  // In the tropical semiring the sum over all paths is their minimum, hence the cheapest path; an
  // empty composition yields infinity.
  return nlp_fst::ShortestDistance(composed).Value();
}

// Ten states exist beforehand and the item runs from 0 to 9, which shows that it joins the two
// states it is given, whatever their numbers. Three words need two states in between, 10 and 11,
// so the total is 12. The incoming 0.5 is paid once, on the first word.
TEST(SrgsNodeTest, SequenceOfThreeWordsPutsTheCostOnTheFirstArc) {
  std::unique_ptr<SrgsNode> item(Item({Text("a"), Text("b"), Text("c")}));
  Emitted e;
  for (int i = 0; i < 10; ++i) e.fst.AddState();
  item->BuildFst(0, 9, StdArc::Weight(0.5f), false, true, &e.symbols, &e.fst, &e.sink);
  EXPECT_EQ(e.fst.NumStates(), 12);
  EXPECT_THAT(Arcs(e), ElementsAre("0-10 a:a 0.5", "10-11 b:b 0", "11-9 c:c 0"));
}

struct StructureCase {
  const char* name;
  // A factory rather than a node: the loop calls it once per row and owns the tree it gets.
  std::function<SrgsNode*()> tree;
  bool semantic;
  bool script_tags;
  std::vector<std::string> arcs;
};

TEST(SrgsNodeTest, ArcsOfEachNodeKind) {
  // Costs are -ln(p) with p floored at 1e-5, so a probability of 0 costs 11.5129 instead of
  // infinity. Going on costs -ln(p) and stopping -ln(1-p). In a<0-2>, reading "a a" takes 0-2, 2-3
  // and 3-1, three times ln 2. In a<3> the exit is free, since there is no choice left. In a+ the
  // stop cost is paid once on the entry epsilon, so a single "a" costs 2 ln 2.
  const StructureCase cases[] = {
      {"[a]: two paths of ln 2", [] { return Repeat(0, 1, 0.5, {Text("a")}); }, false, true,
       {"0-1 eps:eps 0.693147", "0-1 a:a 0.693147"}},
      {"repeat probability 0", [] { return Repeat(0, 1, 0.0, {Text("a")}); }, false, true,
       {"0-1 eps:eps 0", "0-1 a:a 11.5129"}},
      {"repeat probability 1", [] { return Repeat(0, 1, 1.0, {Text("a")}); }, false, true,
       {"0-1 eps:eps 11.5129", "0-1 a:a 0"}},
      {"a<0-2>: exit after every count", [] { return Repeat(0, 2, 0.5, {Text("a")}); }, false,
       true,
       {"0-1 eps:eps 0.693147", "0-2 a:a 0.693147", "2-1 eps:eps 0.693147",
        "2-3 a:a 0.693147", "3-1 eps:eps 0.693147"}},
      {"a<3>: three copies and a free exit", [] { return Repeat(3, 3, 0.5, {Text("a")}); },
       false, true,
       {"0-2 a:a 0.693147", "2-3 a:a 0.693147", "3-4 a:a 0.693147", "4-1 eps:eps 0"}},
      {"a+: the loop leaves from a state of its own",
       [] { return Repeat(1, 32, 0.5, {Text("a")}); }, false, true,
       {"0-2 eps:eps 0.693147", "2-3 a:a 0.693147", "3-2 eps:eps 0", "3-1 eps:eps 0"}},
      {"a*: loop through its own states", [] { return Repeat(0, 32, 0.5, {Text("a")}); },
       false, true,
       {"0-2 eps:eps 0.693147", "2-1 eps:eps 0", "2-3 a:a 0.693147", "3-2 eps:eps 0"}},
      {"$VOID blocks its alternative",
       [] { return OneOf({Item({new SrgsRuleRefNode("VOID")}), Item({Text("b")})}); }, false,
       true, {"0-1 b:b 0"}},
      {"$NULL is epsilon", [] { return Item({new SrgsRuleRefNode("NULL")}); }, false, true,
       {"0-1 eps:eps 0"}},
      {"rule reference missing from the table", [] { return new SrgsRuleRefNode("#r"); },
       false, true, {"0-1 -1:-1 0"}},
      {"rule reference in the semantics FST reads nothing",
       [] { return new SrgsRuleRefNode("#r"); }, true, true, {"0-1 eps:-1 0"}},
      {"sigma", [] { return new SrgsSigmaNode(); }, true, true, {"0-1 -4:-4 0"}},
      {"grammar mode leaves tags out",
       [] { return Item({Text("a"), new SrgsTagNode("x"), Text("b")}); }, false, true,
       {"0-2 a:a 0", "2-1 b:b 0"}},
      {"a lone tag in grammar mode is epsilon", [] { return new SrgsTagNode("x"); }, false,
       true, {"0-1 eps:eps 0"}},
      {"semantics with script tags",
       [] { return Item({Text("a"), new SrgsTagNode("x"), Text("b")}); }, true, true,
       {"0-2 a:a 0", "2-3 eps:.script=x 0", "3-1 b:b 0"}},
      {"semantics without script tags",
       [] { return Item({Text("a"), new SrgsTagNode("x"), Text("b")}); }, true, false,
       {"0-2 a:eps 0", "2-3 eps:x 0", "3-1 b:eps 0"}},
      {"a text of several words maps only its first",
       [] { return new SrgsTextNode("a b", "a"); }, true, true, {"0-2 a:a 0", "2-1 b:eps 0"}},
      {"text split at spaces, quotes, tabs and newlines",
       [] { return Text(" a\"b\"\tc\n\nd "); }, false, true,
       {"0-2 a:a 0", "2-3 b:b 0", "3-4 c:c 0", "4-1 d:d 0"}},
      {"text without a word adds nothing", [] { return Text(" \t"); }, false, true, {}},
      {"empty item is one epsilon", [] { return Item({}); }, false, true, {"0-1 eps:eps 0"}},
      {"item of tags only in grammar mode", [] { return Item({new SrgsTagNode("x")}); }, false,
       true, {"0-1 eps:eps 0"}},
      {"empty one-of adds nothing", [] { return OneOf({}); }, false, true, {}},
  };
  for (const StructureCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<SrgsNode> tree(c.tree());
    std::unique_ptr<Emitted> e = Emit(*tree, c.semantic, c.script_tags);
    // Compares the whole list in order, so an extra arc, a missing one or a different state number
    // fails the row.
    EXPECT_THAT(Arcs(*e), ElementsAreArray(c.arcs));
    EXPECT_TRUE(e->sink.errors.empty());
  }
}

TEST(SrgsNodeTest, IncomingCostOfARepeat) {
  // Bounded repeats put the incoming cost on an epsilon of their own.
  std::unique_ptr<SrgsNode> bounded(Repeat(2, 2, 0.5, {Text("a")}));
  // The epsilon to state 2 exists only because the incoming cost is not zero; the a<3> row above,
  // emitted with weight 0, starts its first copy straight from state 0.
  EXPECT_THAT(Arcs(*Emit(*bounded, false, true, 2.0f)),
              ElementsAre("0-2 eps:eps 2", "2-3 a:a 0.693147", "3-4 a:a 0.693147",
                          "4-1 eps:eps 0"));
  // [a] puts it on both paths.
  std::unique_ptr<SrgsNode> optional(Repeat(0, 1, 0.5, {Text("a")}));
  // Taking or skipping the word are separate arcs out of state 0, so each must carry 2 + 0.693147,
  // or one choice would escape the incoming cost.
  EXPECT_THAT(Arcs(*Emit(*optional, false, true, 2.0f)),
              ElementsAre("0-1 eps:eps 2.69315", "0-1 a:a 2.69315"));
}

TEST(SrgsNodeTest, RuleIsBracketedOnlyInScriptSemantics) {
  std::unique_ptr<SrgsRuleNode> rule(new SrgsRuleNode("r", "g#r", 1));
  rule->AppendChild(Item({Text("a")}));
  auto bracketed = std::make_unique<Emitted>();
  // Set up by hand rather than through Emit, because the closing symbol has to be in the table
  // before the rule is emitted.
  bracketed->symbols.AddSymbol("}r");
  bracketed->fst.AddState();
  bracketed->fst.AddState();
  rule->BuildFst(0, 1, StdArc::Weight(1.5f), true, true, &bracketed->symbols,
                 &bracketed->fst, nullptr);
  // The incoming 1.5 lands on the rule's body, not on the brackets, which stay free.
  EXPECT_THAT(Arcs(*bracketed), ElementsAre("0-2 eps:{ 0", "2-3 a:a 1.5", "3-1 eps:}r 0"));

  // Neither mode looks for a closing bracket, so Emit's plain table is enough. Semantics without
  // script tags drops the word from the output, while grammar mode copies it.
  EXPECT_THAT(Arcs(*Emit(*rule, true, false)), ElementsAre("0-1 a:eps 0"));
  EXPECT_THAT(Arcs(*Emit(*rule, false, true)), ElementsAre("0-1 a:a 0"));
}

TEST(SrgsNodeTest, GarbageIsReportedAndAddsNothing) {
  std::unique_ptr<SrgsNode> tree(OneOf({new SrgsRuleRefNode("GARBAGE"), Text("b")}));
  std::unique_ptr<Emitted> e = Emit(*tree);
  // The blocked alternative leaves no arc behind, so the other one is still usable and costs
  // nothing.
  EXPECT_THAT(Arcs(*e), ElementsAre("0-1 b:b 0"));
  EXPECT_THAT(e->sink.errors, ElementsAre("GARBAGE special rules not handled"));
  // Without a sink it is only logged.
  std::unique_ptr<SrgsNode> alone(new SrgsRuleRefNode("GARBAGE"));
  Emitted quiet;
  quiet.fst.AddState();
  quiet.fst.AddState();
  alone->BuildFst(0, 1, StdArc::Weight::One(), false, true, &quiet.symbols, &quiet.fst,
                  nullptr);
  // Passing a null sink must not crash, and the node still adds no arc.
  EXPECT_EQ(quiet.fst.NumArcs(0), 0u);
}

TEST(SrgsNodeTest, GrammarNodeAddsItsOwnStartAndFinal) {
  SrgsGrammarNode grammar({"semantics/1.0", "", "", "", "", ""});
  auto* rule = new SrgsRuleNode("r", "#r", 1);
  rule->AppendChild(Item({Text("a")}));
  grammar.AppendChild(rule);
  SymbolTable symbols("all");
  StdVectorFst fst;
  // The FST has no states yet, so the two state arguments cannot name real ones; the grammar node
  // creates state 0 as start and state 1 as final and emits the rule between them.
  grammar.BuildFst(0, 0, StdArc::Weight::One(), false, true, &symbols, &fst, nullptr);
  ASSERT_EQ(fst.NumStates(), 2);
  EXPECT_EQ(fst.Start(), 0);
  EXPECT_EQ(fst.Final(1), StdArc::Weight::One());
  ASSERT_EQ(fst.NumArcs(0), 1u);
}

TEST(SrgsNodeTest, SpecialKindFollowsTheWholeName) {
  EXPECT_EQ(SrgsRuleRefNode("NULL").special(), SrgsRuleRefNode::NULL_RULE);
  EXPECT_EQ(SrgsRuleRefNode("VOID").special(), SrgsRuleRefNode::VOID_RULE);
  EXPECT_EQ(SrgsRuleRefNode("GARBAGE").special(), SrgsRuleRefNode::GARBAGE_RULE);
  // A leading '#' marks an ordinary reference to a rule that happens to be called NULL, and a
  // longer name such as NULLS does not match by prefix.
  EXPECT_EQ(SrgsRuleRefNode("#NULL").special(), SrgsRuleRefNode::NONE);
  EXPECT_EQ(SrgsRuleRefNode("NULLS").special(), SrgsRuleRefNode::NONE);
  SrgsRuleRefNode renamed("#VOID");
  // The kind has to be worked out again when the name changes, not just in the constructor.
  renamed.SetName("VOID");
  EXPECT_EQ(renamed.special(), SrgsRuleRefNode::VOID_RULE);
  EXPECT_EQ(SrgsSigmaNode().name(), "SIGMA");
  EXPECT_EQ(SrgsSigmaNode().sigma_label(), -4);
}

TEST(SrgsNodeTest, SetWeightFloorsTheProbability) {
  SrgsItemNode item("");
  // A node whose weight was never set costs nothing, the same as probability 1.
  EXPECT_EQ(item.weight(), 0.0f);
  item.SetWeight(0.25);
  EXPECT_FLOAT_EQ(item.weight(), std::log(4.0));
  // 1e-9 and 0 both fall below the floor of 1e-5, so both give -ln(1e-5), about 11.5129, and the
  // cost stays finite.
  item.SetWeight(1e-9);
  EXPECT_FLOAT_EQ(item.weight(), 11.512925f);
  item.SetWeight(0.0);
  EXPECT_FLOAT_EQ(item.weight(), 11.512925f);
  // The fourth argument is the node's own probability and goes through the same conversion as
  // SetWeight: 0.5 becomes ln 2.
  SrgsRepeatNode repeat("", 0, 1, 0.5, 0.5);
  EXPECT_FLOAT_EQ(repeat.weight(), std::log(2.0));
}

TEST(SrgsNodeDeathTest, MisuseOfWeightsAndRepeatProbabilities) {
  // Each statement must end the process with a message matching the pattern. The bounds 0 and 1
  // themselves are legal, as rows of the arc table use them.
  EXPECT_DEATH(SrgsOneOfNode().SetWeight(0.5),
               "Can only call SetWeight from Item or Repeat Node");
  EXPECT_DEATH(SrgsRepeatNode("", 0, 1, 1.0, -0.1), "repeat_prob >= 0.0");
  EXPECT_DEATH(SrgsRepeatNode("", 0, 1, 1.0, 1.5), "repeat_prob <= 1.0");
}

// A language row: a tree, then strings with the cost the test expects
// (infinity: rejected).
struct Accepted {
  const char* text;
  // Total cost of the cheapest path, in the same -ln units as the arcs.
  double cost;
};
struct LanguageCase {
  const char* grammar;
  std::function<SrgsNode*()> tree;
  std::vector<Accepted> strings;
};

TEST(SrgsNodeTest, RepeatsInsideAlternativesAcceptOnlyTheirLanguage) {
  const double rep = Cost(0.5), stop = Cost(0.5);
  // Nested repeats with probabilities of their own, so that mixed-up costs
  // show.
  const double rep_in = Cost(0.3), stop_in = Cost(0.7);
  const double rep_out = Cost(0.6), stop_out = Cost(0.4);
  const double inf = kInfinity;
  // The "b c" rows guard the loop's placement: if c* looped on the final state shared by both
  // alternatives, a path could read "b" and then go round the loop. With states of its own, the
  // loop is reachable only through its alternative. For (b | c*), "c c" costs one stop and two
  // repeats, 3 ln 2 or about 2.079.
  const LanguageCase cases[] = {
      {"(b | c*)",
       [] { return OneOf({Item({Text("b")}), Item({Repeat(0, 32, 0.5, {Text("c")})})}); },
       {{"b", 0},
        {"", stop},
        {"c", stop + rep},
        {"c c", stop + 2 * rep},
        {"c c c", stop + 3 * rep},
        {"b c", inf},
        {"b c c", inf},
        {"c b", inf},
        {"b b", inf}}},
      {"(b | c+)",
       [] { return OneOf({Item({Text("b")}), Item({Repeat(1, 32, 0.5, {Text("c")})})}); },
       {{"b", 0}, {"", inf}, {"c", stop + rep}, {"c c", stop + 2 * rep}, {"b c", inf},
        {"c b", inf}}},
      {"(b | c<2->)",
       [] { return OneOf({Item({Text("b")}), Item({Repeat(2, 32, 0.5, {Text("c")})})}); },
       {{"b", 0}, {"c", inf}, {"c c", stop + 2 * rep}, {"c c c", stop + 3 * rep},
        {"b c", inf}, {"b c c", inf}}},
      {"x c* y",
       [] { return Item({Text("x"), Repeat(0, 32, 0.5, {Text("c")}), Text("y")}); },
       {{"x y", stop}, {"x c y", stop + rep}, {"x c c y", stop + 2 * rep}, {"x", inf},
        {"c y", inf}}},
      {"a (b | c*) d",
       [] {
         // Here the alternatives end in a middle state with "d" after it, so a loop leaking onto
         // that state would accept "a b c d".
         return Item({Text("a"),
                      OneOf({Item({Text("b")}), Item({Repeat(0, 32, 0.5, {Text("c")})})}),
                      Text("d")});
       },
       {{"a b d", 0}, {"a d", stop}, {"a c c d", stop + 2 * rep}, {"a b c d", inf}}},
      {"(c<+ /0.3/>)<* /0.6/>",
       [] {
         // "c c" in one outer pass costs about 4.19 (0.916 + 0.511 + 0.357 + 2 * 1.204). Two
         // passes with one "c" each pay the outer repeat and inner stop twice, about 5.06, so the
         // minimum is the former.
         return Repeat(0, 32, 0.6, {Item({Repeat(1, 32, 0.3, {Text("c")})})});
       },
       // One pass of the outer loop is cheapest for any count.
       {{"", stop_out},
        {"c", stop_out + rep_out + stop_in + rep_in},
        {"c c", stop_out + rep_out + stop_in + 2 * rep_in},
        {"c c c", stop_out + rep_out + stop_in + 3 * rep_in}}},
      {"((b | c*) | d+)",
       [] {
         // The inner one-of shares its end states with the outer one, so loops at both levels must
         // stay apart. The empty text is accepted through c* alone, for one stop cost.
         return OneOf({Item({OneOf({Item({Text("b")}),
                                    Item({Repeat(0, 32, 0.5, {Text("c")})})})}),
                       Item({Repeat(1, 32, 0.5, {Text("d")})})});
       },
       {{"b", 0}, {"c", stop + rep}, {"d d", stop + 2 * rep}, {"", stop}, {"b c", inf},
        {"c d", inf}, {"b d", inf}, {"d b", inf}}},
  };
  for (const LanguageCase& c : cases) {
    SCOPED_TRACE(c.grammar);
    std::unique_ptr<SrgsNode> tree(c.tree());
    std::unique_ptr<Emitted> e = Emit(*tree);
    for (const Accepted& s : c.strings) {
      SCOPED_TRACE(std::string("\"") + s.text + "\"");
      const float cost = PathCost(*e, s.text);
      // Infinity needs its own check, because the difference of two infinities is NaN and says
      // nothing about closeness.
      if (std::isinf(s.cost)) {
        EXPECT_TRUE(std::isinf(cost)) << cost;
      } else {
        // Path costs are summed in float while the expected ones are doubles, so a small tolerance
        // is needed.
        EXPECT_NEAR(cost, s.cost, 1e-5);
      }
    }
  }
}

// Records the callbacks of a walk.
class RecordingVisitor : public SrgsVisitor {
 public:
  void GrammarBegin(const SrgsGrammarNode::Attributes& a) override {
    // Records just the first attribute, enough to tell that the grammar's attributes arrive.
    Add("grammar " + a[0]);
  }
  void GrammarEnd() override { Add("/grammar"); }
  void RuleBegin(const std::string& id, const std::string& scope) override {
    Add("rule " + id + " " + scope);
  }
  void RuleEnd() override { Add("/rule"); }
  void OneOfBegin() override { Add("one-of"); }
  void OneOfEnd() override { Add("/one-of"); }
  void ItemBegin(const std::string& label, double p) override {
    // The visitor gets a probability, not the -ln cost: an item set to 0.25 is recorded as 0.25.
    Add(absl::StrFormat("item '%s' %g", label, p));
  }
  void ItemEnd() override { Add("/item"); }
  void RepeatBegin(int32_t min, int32_t max, double p) override {
    Add(absl::StrFormat("repeat %d %d %g", min, max, p));
  }
  void RepeatEnd() override { Add("/repeat"); }
  void RuleRef(const std::string& name) override { Add("ref " + name); }
  void RuleRefEnd() override { Add("/ref"); }
  void Sigma(int32_t label) override { Add(absl::StrFormat("sigma %d", label)); }
  void SigmaEnd() override { Add("/sigma"); }
  void Token(const std::string& token) override { Add("token " + token); }
  void TokenEnd() override { Add("/token"); }

  std::vector<std::string> calls;

 private:
  void Add(std::string call) { calls.push_back(std::move(call)); }
};

TEST(SrgsNodeTest, VisitorOrder) {
  SrgsGrammarNode grammar({"semantics/1.0", "", "", "", "", ""});
  // Scope 0 is reported to the visitor as "private".
  auto* rule = new SrgsRuleNode("r", "#r", 0);
  // The two strings differ so that the record shows which one the visitor receives: the second,
  // "HI".
  SrgsItemNode* weighted = Item({new SrgsTextNode("hi", "HI"), new SrgsTagNode("t")});
  weighted->SetWeight(0.25);
  rule->AppendChild(OneOf({weighted, Repeat(0, 32, 0.5, {new SrgsRuleRefNode("#s")}),
                           new SrgsSigmaNode()}));
  grammar.AppendChild(rule);
  RecordingVisitor visitor;
  grammar.Accept(&visitor);
  // Begin and end calls must nest like the tree, with children in the order they were appended. A
  // tag has no callback of its own and arrives as a token, and the repeat brings no item call
  // around it.
  EXPECT_THAT(visitor.calls,
              ElementsAre("grammar semantics/1.0", "rule r private", "one-of", "item '' 0.25",
                          "token HI", "/token", "token t", "/token", "/item", "repeat 0 32 0.5",
                          "ref #s", "/ref", "/repeat", "sigma -4", "/sigma", "/one-of", "/rule",
                          "/grammar"));
}

}  // namespace
}  // namespace speech
