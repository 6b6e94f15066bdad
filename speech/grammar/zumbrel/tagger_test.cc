/*
 * Builds small byte grammars in code, wraps them as actions of a frame and checks which hypotheses
 * a Tagger leaves for given texts. The fixture flattens each ranked hypothesis into one line, so a
 * single comparison covers order, score, markup and arguments. Its scripted validators answer from
 * tables and record their calls, which exposes how default and user validation interleave. Two
 * tests run the same texts with on-the-fly composition off and on and expect the same results. The
 * grammars have to outlive the frame, whose actions only point to them.
 */
#include "speech/grammar/zumbrel/tagger.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/grammar/zumbrel/grammar_compose.h"
#include "speech/grammar/zumbrel/testing/byte_grammar.h"
#include "speech/grammar/zumbrel/testing/scripted_validators.h"
#include "speech/grammar/zumbrel/validator_manager.h"

namespace speech {
namespace zumbrel {
namespace {

using testing::ByteGrammarBuilder;
using testing::ScriptedValidators;

TEST(TaggerTest, Normalize) {
  struct Case {
    std::string text;
    std::string normalized;
  };
  // A mixed run keeps its last character: " \t" between a and b leaves the tab, "\t " leaves the
  // space. Runs at either end vanish before the one space is appended, so "" and a blank text both
  // become " ". In "a<b>/c" the escapes "_)_" and "_|_" meet, hence the double underscore.
  const Case cases[] = {
      {"  turn   on  the light ", "turn on the light "},
      {"", " "},
      {" \t\n ", " "},
      {"a<b>/c", "a_(_b_)__|_c "},
      {"a \tb", "a\tb "},
      {"a\t b", "a b "},
      {"one", "one "},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    Tagger::Normalize(&text);
    EXPECT_EQ(text, c.normalized) << "'" << c.text << "'";
  }
  // The whitespace-only text compiles to one arc.
  std::string blank = "   ";
  Tagger::Normalize(&blank);
  nlp_fst::StdVectorFst input;
  // Fatal on failure, because the checks below look into state 0 of the result.
  ASSERT_TRUE(CompileText(blank, &input));
  // The one remaining space is one byte arc, so there is a state before it and a state after it.
  EXPECT_EQ(input.NumStates(), 2);
  EXPECT_EQ(input.NumArcs(0), 1u);
}

// Touches the decoder section only when lazy: calling mutable_decoder_config() creates the
// section, and InitAndDefaults expects it to be absent in the plain configuration.
ZumbrelConfig Config(bool lazy = false) {
  ZumbrelConfig config;
  config.set_language("en-US");
  ValidatorManagerConfig* manager = config.mutable_validator_manager_config();
  manager->set_dot_in_emails("dot");
  manager->set_at_in_emails("at");
  manager->set_dot_in_urls("dot");
  if (lazy) config.mutable_decoder_config()->set_on_the_fly_composition(true);
  return config;
}

// Actions over grammars made in code; the grammars live as long as the
// fixture.
class TaggerFixture : public ::testing::Test {
 protected:
  void AddAction(const std::string& name, nlp_fst::StdVectorFst grammar) {
    // The action gets a plain pointer, so each grammar is its own heap object. Growth of the
    // vector moves the unique_ptr but leaves the FST where it is.
    grammars_.push_back(std::make_unique<nlp_fst::StdVectorFst>(std::move(grammar)));
    ActionConfig config;
    config.set_action_name(name);
    config.set_export_name("export_" + name);
    frame_.AddAction(std::make_shared<Action>(grammars_.back().get(), config));
  }

  // The n best as "action|score|tagged|name=value;...".
  std::vector<std::string> Tag(const Tagger& tagger, const std::string& text, bool* tagged) {
    Hypotheses hypotheses;
    *tagged = tagger.Tag(frame_, text, &users_, &hypotheses);
    ZumbrelTaggerResults results;
    hypotheses.GetNBest(10, &results);
    std::vector<std::string> out;
    for (const HypothesisResult& r : results.hypothesis()) {
      // to_string prints six decimals and substr cuts without rounding, so 0.950000 becomes
      // "0.950".
      std::string line = r.action_name() + "|" + std::to_string(r.score()).substr(0, 5) + "|" +
                         r.tagged_hypothesis() + "|";
      for (const ActionArgument& a : r.action_argument()) line += a.name() + "=" + a.value() + ";";
      out.push_back(line);
    }
    return out;
  }

  // Declared before frame_ because members are destroyed in reverse order: the frame and its
  // actions go first, then the grammars they point to.
  std::vector<std::unique_ptr<nlp_fst::StdVectorFst>> grammars_;
  ActionFrame frame_;
  ScriptedValidators users_;
};

TEST_F(TaggerFixture, InitAndDefaults) {
  ZumbrelConfig config = Config();
  EXPECT_FALSE(config.has_decoder_config());
  // Reading an absent section yields the field defaults without creating it, so these checks have
  // to come before the first mutable_decoder_config() call.
  EXPECT_EQ(config.decoder_config().num_of_active_states(), 50);
  EXPECT_FALSE(config.decoder_config().on_the_fly_composition());
  EXPECT_TRUE(config.decoder_config().retain_only_best_hypotheses());
  Tagger tagger(config);
  EXPECT_TRUE(tagger.Init().ok());

  // The first tagger holds its own copy of the configuration, so this change reaches only the
  // taggers made from here on.
  config.mutable_decoder_config()->set_num_of_active_states(0);
  Tagger refused(config);
  Status status = refused.Init();
  EXPECT_EQ(status.code(), vesko::INITIALIZATION_ERROR);
  EXPECT_EQ(std::string(status.Message()), "num_of_active_states must not be 0");
  // A negative bound passes Init; the refusal above is about 0.
  config.mutable_decoder_config()->set_num_of_active_states(-1);
  EXPECT_TRUE(Tagger(config).Init().ok());
}

TEST_F(TaggerFixture, EmptyFrame) {
  Tagger tagger(Config());
  ASSERT_TRUE(tagger.Init().ok());
  // Starts as true so that the false below can only come from the call.
  bool tagged = true;
  EXPECT_THAT(Tag(tagger, "open maps", &tagged), ::testing::IsEmpty());
  EXPECT_FALSE(tagged);
}

TEST_F(TaggerFixture, ValidationOrderAndSharedScores) {
  // Each grammar of this test ends with a space because Normalize appends one to the text; without
  // it no path would read the input to its end. "open" and "launch" accept the same text and
  // differ only in the argument name.
  AddAction("open", ByteGrammarBuilder().Text("open ").Argument("APP:app", "maps").Text(" ")
                        .Build());
  AddAction("launch", ByteGrammarBuilder().Text("open ").Argument("APP:what", "maps").Text(" ")
                          .Build());
  AddAction("mail", ByteGrammarBuilder().Text("mail ").Argument("EMAIL:to", "bob").Text(" ")
                        .Build());
  // EMAIL is listed as well, so a missing call for "bob" cannot be put down to HasValidator
  // returning false.
  users_.types = {"APP", "EMAIL"};
  users_.scores = {{"maps", 0.9f}, {"bob", 0.9f}};
  users_.canonical = {{"maps", "com.maps"}};
  Tagger tagger(Config());
  ASSERT_TRUE(tagger.Init().ok());

  bool tagged = false;
  // Equal scores rank by name in descending order, which puts "open" before "launch". The extra
  // spaces and the capital letter are gone from the tagged text.
  EXPECT_THAT(Tag(tagger, " Open   maps", &tagged),
              ::testing::ElementsAre("open|0.950|open <APP:app>maps</APP> |app=com.maps;",
                                     "launch|0.950|open <APP:what>maps</APP> |what=com.maps;"));
  EXPECT_TRUE(tagged);
  // One score for the (type, value) of both actions; APP has no default
  // validator, so its unchanged value reaches the user validators.
  EXPECT_THAT(users_.score_calls, ::testing::ElementsAre("APP:app|maps"));
  // Canonicalization, unlike scoring, runs once per hypothesis, so the same type and value appear
  // twice.
  EXPECT_THAT(users_.canonicalize_calls, ::testing::ElementsAre("APP|maps", "APP|maps"));

  // The default EMAIL validator refuses "bob": the user validators are not
  // asked, and the hypothesis stays for ranking.
  users_.canonicalize_calls.clear();
  EXPECT_THAT(Tag(tagger, "mail bob", &tagged),
              ::testing::ElementsAre("mail|0.950|mail <EMAIL:to>bob</EMAIL> |to=bob;"));
  EXPECT_FALSE(tagged);
  EXPECT_THAT(users_.canonicalize_calls, ::testing::IsEmpty());

  // Nothing matches.
  EXPECT_THAT(Tag(tagger, "close maps", &tagged), ::testing::IsEmpty());
  EXPECT_FALSE(tagged);
}

TEST_F(TaggerFixture, LazyAndEagerAgree) {
  // The first alternative is a prefix of the second up to its closing space. For "call bob smith "
  // only the longer one reads the whole text.
  AddAction("call", ByteGrammarBuilder().Text("call ").Argument("NAME(2):who", "bob").Text(" ")
                        .Or().Text("call ").Argument("NAME(2):who", "bob smith").Text(" ")
                        .Build());
  // Accepts whatever follows "call " and has no argument, so it competes with the action above on
  // the same texts.
  AddAction("any", ByteGrammarBuilder().Text("call ").SigmaLoop().Build());
  // A tag with a type but no argument name.
  AddAction("play", ByteGrammarBuilder().Text("play ").Argument("SEM_TAG", "music").Text(" ")
                        .Build());
  users_.types = {"NAME"};
  users_.scores = {{"bob", 0.7f}, {"bob smith", 0.8f}};
  // The double space is reduced to one before decoding, and the empty text reaches the decoder as
  // a single space.
  for (const char* text : {"call bob", "call bob smith", "play music", "call  anyone now", ""}) {
    SCOPED_TRACE(text);
    ZumbrelConfig config = Config();
    // With this off, the comparison also covers hypotheses that would otherwise be dropped in
    // favour of the best.
    config.mutable_decoder_config()->set_retain_only_best_hypotheses(false);
    Tagger eager(config);
    config.mutable_decoder_config()->set_on_the_fly_composition(true);
    Tagger lazy(config);
    ASSERT_TRUE(eager.Init().ok());
    ASSERT_TRUE(lazy.Init().ok());
    bool eager_tagged = false, lazy_tagged = false;
    const std::vector<std::string> eager_results = Tag(eager, text, &eager_tagged);
    EXPECT_EQ(Tag(lazy, text, &lazy_tagged), eager_results);
    EXPECT_EQ(lazy_tagged, eager_tagged);
    // Agreement alone would also hold if both modes erred in the same way, so one text has its
    // results spelled out.
    if (std::string(text) == "call bob smith") {
      EXPECT_THAT(eager_results,
                  ::testing::ElementsAre("any|1.000|call bob smith |",
                                         "call|0.866|call <NAME(2):who>bob smith</NAME> |"
                                         "who=bob smith;"));
    }
  }
}

// A frame of 100 actions, half of them sharing the text's first word, each
// with a sigma run around a set-validated argument: every hypothesis the
// tagger keeps, in rank order, eager and lazy.
TEST(TaggerTest, HundredActionFrame) {
  std::vector<std::unique_ptr<nlp_fst::StdVectorFst>> grammars;
  ActionFrame frame;
  for (int i = 0; i < 100; ++i) {
    // Even numbers share "please "; odd ones get a prefix of their own, such as "cancel 7 " for
    // action7. A text therefore matches fifty actions or a single one.
    const std::string prefix = i % 2 == 0 ? "please " : "cancel " + std::to_string(i) + " ";
    // The first loop takes the words between prefix and item, the second takes the rest including
    // the appended space. Both may read nothing.
    grammars.push_back(std::make_unique<nlp_fst::StdVectorFst>(
        ByteGrammarBuilder()
            .Text(prefix)
            .SigmaLoop()
            .Argument("ITEM(3):item", "seven thirty")
            .SigmaLoop()
            .Build()));
    ActionConfig config;
    config.set_action_name("action" + std::to_string(i));
    config.set_export_name(config.action_name());
    frame.AddAction(std::make_shared<Action>(grammars.back().get(), config));
  }
  for (const bool lazy : {false, true}) {
    SCOPED_TRACE(lazy ? "lazy" : "eager");
    Tagger tagger(Config(lazy));
    ASSERT_TRUE(tagger.Init().ok());
    UserValidators users;
    ASSERT_TRUE(users.Init(tagger.config()).ok());
    ASSERT_TRUE(users.AddUserValidator("ITEM", {"seven thirty", "six"}).ok());
    struct Case {
      const char* text;
      bool tagged;
      std::vector<std::string> lines;
    };
    // Equal scores rank the actions by name, last first.
    std::vector<std::string> prefixed;
    for (int i = 0; i < 100; i += 2) prefixed.push_back("action" + std::to_string(i));
    // The names compare as strings, not numbers: action90 is followed by action88, and action80 by
    // action8.
    std::sort(prefixed.rbegin(), prefixed.rend());
    const auto each = [&](const std::string& rest) {
      std::vector<std::string> lines;
      for (const std::string& name : prefixed) lines.push_back(name + "|" + rest);
      return lines;
    };
    // "six" is in the user validator's set but in no grammar, so the last text has no path and the
    // set is of no help. "cancel 7" fits action7 alone.
    const Case cases[] = {
        {"please set the alarm for seven thirty in the morning", true,
         each("0.999933|please set the alarm for <ITEM(3):item>seven thirty</ITEM> in the "
              "morning |item=seven thirty;")},
        {"cancel 7 seven thirty", true,
         {"action7|0.999832|cancel 7 <ITEM(3):item>seven thirty</ITEM> |item=seven thirty;"}},
        {"please Seven THIRTY", true,
         each("0.999776|please <ITEM(3):item>seven thirty</ITEM> |item=seven thirty;")},
        {"please six", false, {}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.text);
      Hypotheses hypotheses;
      EXPECT_EQ(tagger.Tag(frame, c.text, &users, &hypotheses), c.tagged);
      ZumbrelTaggerResults results;
      // The limit is well above the fifty lines expected at most, so surplus hypotheses would show
      // up in the comparison.
      hypotheses.GetNBest(200, &results);
      std::vector<std::string> lines;
      for (const HypothesisResult& r : results.hypothesis()) {
        // Keeps all six decimals, since the expected scores of the texts differ only from the
        // fourth decimal on.
        std::string line = r.action_name() + "|" + std::to_string(r.score()) + "|" +
                           r.tagged_hypothesis() + "|";
        for (const ActionArgument& a : r.action_argument()) {
          line += a.name() + "=" + a.value() + ";";
        }
        lines.push_back(line);
      }
      EXPECT_EQ(lines, c.lines);
    }
  }
}

}  // namespace
}  // namespace zumbrel
}  // namespace speech
