/*
 * Checks pruning, ranking, conversion to result protos and validation on hand-built hypotheses,
 * without running a tagger. The helpers make arguments, hypotheses and actions over an empty FST,
 * since these paths read only names, scores and texts. Each test hands its lists to Set and then
 * looks either at the lists kept inside or at the protos that come out. Scripted validators record
 * their calls, which shows which arguments were offered to them and in what order.
 */
#include "speech/grammar/zumbrel/hypotheses.h"

#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/grammar/zumbrel/action.h"
#include "speech/grammar/zumbrel/testing/scripted_validators.h"

namespace speech {
namespace zumbrel {
namespace {

using testing::ScriptedValidators;

// The canonical value starts out equal to the value, as for an argument no validator has changed.
// Tests that need the two to differ overwrite it afterwards.
std::unique_ptr<Argument> Arg(const std::string& type, const std::string& name,
                              const std::string& value, float score = 0.9f) {
  auto argument = std::make_unique<Argument>();
  argument->type = type;
  argument->name = name;
  argument->value = value;
  argument->canonical_value = value;
  argument->score = score;
  argument->word_count = 1;
  return argument;
}

std::unique_ptr<Hypothesis> Hyp(const std::string& text, float score,
                                std::vector<std::unique_ptr<Argument>> args = {}) {
  return std::make_unique<Hypothesis>(text, score, std::move(args));
}

class HypothesesTest : public ::testing::Test {
 protected:
  std::unique_ptr<Action> MakeAction(const std::string& name) {
    ActionConfig config;
    config.set_action_name(name);
    config.set_export_name("export_" + name);
    // Only "n" has an export name. Other variables, such as "p" or "x", are expected to come out
    // under their own names.
    VariableMapping* var = config.add_var();
    var->set_action_var("n");
    var->set_export_var("number");
    return std::make_unique<Action>(&fst_, config);
  }

  // "action:text@score" of every kept hypothesis, in order.
  static std::vector<std::string> Kept(const Hypotheses& hypotheses) {
    std::vector<std::string> kept;
    for (const auto& entry : hypotheses.actions()) {
      for (const auto& h : entry.second) {
        // DebugString puts the score first, with four decimals, so an entry reads "a:0.5000: a0".
        kept.push_back(entry.first->action_name() + ":" + h->DebugString());
      }
    }
    return kept;
  }

  // The actions take a pointer to this FST. As a fixture member it outlives the actions, which are
  // locals of the test bodies.
  nlp_fst::StdVectorFst fst_;
};

TEST_F(HypothesesTest, Prune) {
  std::unique_ptr<Action> a = MakeAction("a"), b = MakeAction("b");
  struct Case {
    std::vector<float> a_scores, b_scores;
    bool retain_only_best;
    bool remains;
    std::vector<std::string> kept;
  };
  // In order: the threshold keeps 0.5 itself but not 0.49, and an action left empty goes; a tie
  // for the top survives in both actions; without retain_only_best 0.7 stays too; the best score
  // is sought across actions and may exceed 1, so 2.0 removes 0.9; and when nothing reaches 0.5,
  // Prune returns false.
  const Case cases[] = {
      {{0.5f, 0.49f}, {0.49f}, false, true, {"a:0.5000: a0"}},
      {{0.8f, 0.7f}, {0.8f}, true, true, {"a:0.8000: a0", "b:0.8000: b0"}},
      {{0.8f, 0.7f}, {0.8f}, false, true, {"a:0.8000: a0", "a:0.7000: a1", "b:0.8000: b0"}},
      {{0.9f}, {2.0f}, true, true, {"b:2.0000: b0"}},
      {{0.3f}, {}, false, false, {}},
  };
  for (const Case& c : cases) {
    Hypotheses hypotheses;
    HypothesisList a_list, b_list;
    for (size_t i = 0; i < c.a_scores.size(); ++i) {
      a_list.push_back(Hyp("a" + std::to_string(i), c.a_scores[i]));
    }
    for (size_t i = 0; i < c.b_scores.size(); ++i) {
      b_list.push_back(Hyp("b" + std::to_string(i), c.b_scores[i]));
    }
    // Setting a before b fixes the order in which the kept entries are compared.
    hypotheses.Set(a.get(), std::move(a_list));
    hypotheses.Set(b.get(), std::move(b_list));
    EXPECT_EQ(hypotheses.Prune(c.retain_only_best), c.remains);
    EXPECT_EQ(Kept(hypotheses), c.kept);
  }
}

TEST_F(HypothesesTest, RankingKeys) {
  std::unique_ptr<Action> a = MakeAction("a"), b = MakeAction("b");
  Hypotheses hypotheses;
  HypothesisList a_list, b_list;
  std::vector<std::unique_ptr<Argument>> one;
  one.push_back(Arg("NUM", "n", "5"));
  a_list.push_back(Hyp("x", 0.9f));
  a_list.push_back(Hyp("z", 0.9f));
  // The only hypothesis with an argument also has the top score. It must come first, which shows
  // that score is compared before the number of arguments.
  a_list.push_back(Hyp("w", 1.0f, std::move(one)));
  a_list.push_back(Hyp("t", 0.9f));
  // An exact duplicate: both copies must appear in the results, as ranking merges nothing.
  a_list.push_back(Hyp("t", 0.9f));
  b_list.push_back(Hyp("a", 0.9f));
  hypotheses.Set(b.get(), std::move(b_list));
  hypotheses.Set(a.get(), std::move(a_list));
  ZumbrelTaggerResults results;
  ASSERT_TRUE(hypotheses.GetNBest(10, &results));
  std::vector<std::string> order;
  for (const HypothesisResult& r : results.hypothesis()) {
    order.push_back(r.action_name() + ":" + r.tagged_hypothesis());
  }
  // Score, then fewer arguments, then the greater action name, then the
  // greater tagged text; full ties stay in frame order.
  EXPECT_THAT(order, ::testing::ElementsAre("a:w", "b:a", "a:z", "a:x", "a:t", "a:t"));

  // GetNBest is const and sorts copies, so the same object can be asked again with another n.
  ZumbrelTaggerResults two;
  ASSERT_TRUE(hypotheses.GetNBest(2, &two));
  EXPECT_EQ(two.hypothesis_size(), 2);
  ZumbrelTaggerResults none;
  // The return value tells whether hypotheses existed, not whether one was written: n of 0 gives
  // true and leaves the proto empty, while an object without hypotheses gives false.
  EXPECT_TRUE(hypotheses.GetNBest(0, &none));
  EXPECT_EQ(none.ByteSizeLong(), 0u);
  EXPECT_EQ(none.SerializeAsString(), "");
  EXPECT_FALSE(Hypotheses().GetNBest(5, &none));
}

TEST_F(HypothesesTest, ResultArguments) {
  std::unique_ptr<Action> a = MakeAction("a");
  struct Case {
    const char* type;
    const char* name;
    const char* value;
    const char* canonical;
    ArgumentType expected_type;
    const char* expected_name;
    const char* unnormalized;
  };
  // Type names outside the enum, including the near miss "PHONE_NUM" and the lower-case "num",
  // become USER_DEFINED. The N_: marker is cut only for GRM: "N_:x" leaves an empty text there,
  // while TEXT keeps "a N_:b" whole.
  const Case cases[] = {
      {"PHONE_NUM", "p", "555", "555", USER_DEFINED, "p", "555"},
      {"APP", "x", "maps", "maps", USER_DEFINED, "x", "maps"},
      {"num", "x", "one", "1", USER_DEFINED, "x", "one"},
      {"NUM", "n", "one", "1", NUM, "number", "one"},
      {"PHONE_NUMBER", "p", "5", "5", PHONE_NUMBER, "p", "5"},
      {"DATE_TIME", "d", "now", "t", DATE_TIME, "d", "now"},
      {"GRM", "g", "turn on   N_:turn_on", "turn_on", GRM, "g", "turn on"},
      {"GRM", "g", "N_:x", "x", GRM, "g", ""},
      {"GRM", "g", "plain  ", "plain", GRM, "g", "plain"},
      {"TEXT", "t", "a N_:b", "a N_:b", TEXT, "t", "a N_:b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::vector<std::unique_ptr<Argument>> args;
    args.push_back(Arg(c.type, c.name, c.value, 0.75f));
    // With a canonical value unlike the raw one, a mix-up of value and unnormalized_value in the
    // proto would show.
    args.back()->canonical_value = c.canonical;
    Hypothesis h("<tagged>", 0.6f, std::move(args));
    HypothesisResult result;
    HypothesisToResult(h, *a, &result);
    EXPECT_EQ(result.action_name(), "a");
    EXPECT_EQ(result.action_export_name(), "export_a");
    EXPECT_FLOAT_EQ(result.score(), 0.6f);
    EXPECT_EQ(result.tagged_hypothesis(), "<tagged>");
    ASSERT_EQ(result.action_argument_size(), 1);
    const ActionArgument& arg = result.action_argument(0);
    EXPECT_EQ(arg.type(), c.expected_type);
    // The type field is set explicitly even when it is USER_DEFINED, so readers can rely on its
    // presence.
    EXPECT_TRUE(arg.has_type());
    EXPECT_EQ(arg.name(), c.expected_name);
    EXPECT_EQ(arg.value(), c.canonical);
    EXPECT_EQ(arg.unnormalized_value(), c.unnormalized);
    EXPECT_FLOAT_EQ(arg.score(), 0.75f);
    // The unrecognized type name is not passed on: an "APP" argument leaves user_type unset.
    EXPECT_FALSE(arg.has_user_type());
  }
}

TEST_F(HypothesesTest, Validation) {
  std::unique_ptr<Action> a = MakeAction("a");
  Hypotheses hypotheses;
  HypothesisList list;
  std::vector<std::unique_ptr<Argument>> refused, kept;
  // The refused argument sits in the middle, so the test can tell what happens to the arguments
  // before and after it.
  refused.push_back(Arg("NUM", "n", "one"));
  refused.push_back(Arg("NUM", "m", "bad"));
  refused.push_back(Arg("NUM", "k", "two"));
  kept.push_back(Arg("APP", "x", "maps"));
  list.push_back(Hyp("r", 0.9f, std::move(refused)));
  list.push_back(Hyp("k", 0.8f, std::move(kept)));
  hypotheses.Set(a.get(), std::move(list));

  ScriptedValidators defaults, users;
  // The defaults know nothing of "maps". They neither refuse nor change it, so its hypothesis
  // passes.
  defaults.canonical = {{"one", "1"}, {"two", "2"}};
  defaults.refused = {"bad"};
  users.canonical = {{"maps", "com.maps"}};
  // The refused hypothesis fails; the other passes.
  EXPECT_TRUE(hypotheses.Validate(&defaults));
  // "two" is missing because validation of a hypothesis stops at its first refused argument. The
  // next hypothesis is still validated.
  EXPECT_THAT(defaults.canonicalize_calls,
              ::testing::ElementsAre("NUM|one", "NUM|bad", "APP|maps"));
  // Only the arguments not yet canonicalized reach the next set; "maps"
  // kept its value with the defaults, so the user validators see it.
  EXPECT_TRUE(hypotheses.Validate(&users));
  // "one" is skipped as already canonicalized. This set does not refuse "bad", so the walk now
  // gets as far as "two".
  EXPECT_THAT(users.canonicalize_calls,
              ::testing::ElementsAre("NUM|bad", "NUM|two", "APP|maps"));

  const auto& hyps = hypotheses.actions()[0].second;
  EXPECT_EQ(hyps[0]->arguments()[0]->canonical_value, "1");
  EXPECT_TRUE(hyps[0]->arguments()[0]->canonicalized);
  // Neither set had a canonical form for "bad", so it keeps its raw value and stays open to a
  // later set.
  EXPECT_EQ(hyps[0]->arguments()[1]->canonical_value, "bad");
  EXPECT_FALSE(hyps[0]->arguments()[1]->canonicalized);
  EXPECT_EQ(hyps[1]->arguments()[0]->canonical_value, "com.maps");

  ZumbrelTaggerResults results;
  ASSERT_TRUE(hypotheses.GetNBest(5, &results));
  // The hypothesis that failed the first pass is still there, as Validate removes nothing. Its
  // score of 0.9 ranks it first, so the "1" below is its canonical value.
  EXPECT_EQ(results.hypothesis_size(), 2);
  EXPECT_EQ(results.hypothesis(0).action_argument(0).value(), "1");
}

}  // namespace
}  // namespace zumbrel
}  // namespace speech
