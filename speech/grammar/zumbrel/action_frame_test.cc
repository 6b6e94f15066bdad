/*
 * Checks how frames are filled, shared and merged, using small grammars built in memory instead of
 * real archives. Config and ActionFar make the input, ExportNames reads back a frame's order, and
 * Accepts runs a text through an action to show that its grammar really works. Most cases pass the
 * archive as far_data; the file name test writes real files to a temporary directory. Each test
 * makes its own manager, so no cached action passes from one test to another.
 */
#include "speech/grammar/zumbrel/action_frame.h"

#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/grammar/zumbrel/grammar_compose.h"
#include "speech/grammar/zumbrel/testing/byte_grammar.h"
#include "speech/portable/core/path.h"

namespace speech {
namespace zumbrel {
namespace {

using testing::ByteGrammarBuilder;

// Sets only the two names; each test adds the archive source it needs, bytes or a file name.
ActionConfig Config(const std::string& action, const std::string& export_name) {
  ActionConfig config;
  config.set_action_name(action);
  config.set_export_name(export_name);
  return config;
}

// The archive of one action: "ZUMBREL_<action>" accepting the phrase, and
// the insertion grammars when edited.
std::string ActionFar(const std::string& action, const std::string& phrase, bool edited) {
  // The edited archive holds the marked rule, the other one the plain phrase; both forms are built
  // here, but only one is packed.
  auto rule = ByteGrammarBuilder().Mark(257).Text(phrase).Build();
  auto plain = ByteGrammarBuilder().Text(phrase).Build();
  // Or() with nothing after it adds an empty alternative, which makes "please " optional: an
  // edited "wake me" matches with or without it.
  auto ins_beg = ByteGrammarBuilder().Text("please ").Or().Build();
  auto empty = ByteGrammarBuilder().Build();
  if (!edited) return testing::FarBytes({{"ZUMBREL_" + action, &plain}});
  return testing::FarBytes({{"ZUMBREL_" + action, &rule},
                            {"INS_BEG", &ins_beg},
                            {"INS_MID", &empty},
                            {"INS_END", &empty}});
}

// Names come back in frame order, so ElementsAre checks order as well as content.
std::vector<std::string> ExportNames(const ActionFrame& frame) {
  std::vector<std::string> names;
  for (int i = 0; i < frame.size(); ++i) names.push_back(frame.action(i)->export_name());
  return names;
}

// Text counts as accepted when the composition has a start state; a result with no path through
// the grammar has none.
bool Accepts(Action& action, const std::string& text) {
  nlp_fst::StdVectorFst text_fst;
  CompileText(text, &text_fst);
  ConnectWorkspace workspace;
  ConnectedFst output;
  action.ComposeInto(text_fst, &workspace, &output);
  return output.Start() != nlp_fst::kNoStateId;
}

// Two configs with one export name must end as one action, both within a set and across two sets
// loaded by the same manager.
TEST(ActionFrameTest, ActionsAreSharedByExportName) {
  ActionFrameManager manager;
  ActionSetConfig set;
  *set.add_action() = Config("alarm", "Alarm");
  set.mutable_action(0)->set_far_data(ActionFar("alarm", "wake me", false));
  // Same export name: never loaded (its bytes are no archive).
  *set.add_action() = Config("other", "Alarm");
  // Were these bytes read, the load would fail, so the ok() below shows that the second config
  // came from the cache.
  set.mutable_action(1)->set_far_data("not an archive");
  ActionFrame frame;
  ASSERT_TRUE(manager.LoadActionFrame(set, &frame).ok());
  ASSERT_EQ(frame.size(), 1);
  EXPECT_EQ(frame.action(0)->action_name(), "alarm");
  EXPECT_EQ(frame.action(0)->rule_name(), "ZUMBREL_alarm");
  // Loading forgets the bytes but keeps the field.
  EXPECT_TRUE(frame.action(0)->config().has_far_data());
  // The action's copy of the config no longer holds the archive bytes, though has_far_data still
  // answers true.
  EXPECT_EQ(frame.action(0)->config().far_data(), "");
  // The grammar was built from "wake me", so this also checks that a capital in the text does not
  // prevent a match.
  EXPECT_TRUE(Accepts(*frame.action(0), "Wake me"));

  // A later set reuses the cached action whatever its other fields say.
  ActionSetConfig again;
  *again.add_action() = Config("different", "Alarm");
  again.mutable_action(0)->set_use_edited_fst(true);
  again.mutable_action(0)->set_far_data("junk");
  ActionFrame second;
  ASSERT_TRUE(manager.LoadActionFrame(again, &second).ok());
  ASSERT_EQ(second.size(), 1);
  // Compares pointers, not contents: both frames must hold the very same object.
  EXPECT_EQ(second.action(0), frame.action(0));
  // The frame already lists "Alarm", so adding it by hand is refused too.
  EXPECT_FALSE(second.AddAction(frame.action(0)));
}

// Runs the four combinations of far_filename set or not and edited or not, first on the computed
// name alone, then through a real file of that name.
TEST(ActionFrameTest, FarFileNamesAndPaths) {
  struct Case {
    const char* action;
    const char* far_filename;
    bool edited;
    const char* name;
  };
  const Case cases[] = {
      {"set_alarm", "alarm", true, "alarm_edited.far"},
      {"set_alarm", nullptr, true, "set_alarm_edited.far"},
      {"set_alarm", "alarm", false, "alarm.far"},
      {"set_alarm", nullptr, false, "set_alarm.far"},
  };
  const std::string dir = testing::MakeTempDir();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected file name serves as the export name too.
    ActionConfig config = Config(c.action, c.name);
    if (c.far_filename) config.set_far_filename(c.far_filename);
    config.set_use_edited_fst(c.edited);
    EXPECT_EQ(ActionFrameManager::FarFileName(config), c.name);
    // The file is written under the expected name and found by the manager.
    auto rule = ByteGrammarBuilder().Mark(257).Text("wake me").Build();
    auto plain = ByteGrammarBuilder().Text("wake me").Build();
    auto ins_beg = ByteGrammarBuilder().Text("please ").Or().Build();
    auto empty = ByteGrammarBuilder().Build();
    // The key follows the action name, not the file name: "alarm_edited.far" still holds
    // "ZUMBREL_set_alarm".
    testing::FarEntries entries = {{std::string("ZUMBREL_") + c.action, c.edited ? &rule : &plain}};
    if (c.edited) {
      entries.push_back({"INS_BEG", &ins_beg});
      entries.push_back({"INS_MID", &empty});
      entries.push_back({"INS_END", &empty});
    }
    ASSERT_TRUE(testing::WriteFarFile(dir + "/" + c.name, entries));
    // A new manager for each case, so the action must come from the file just written.
    ActionFrameManager manager;
    ActionFrame frame;
    // The directory has a trailing slash here and none in the failing call below, so both
    // spellings go through JoinPath.
    Status status = manager.AddActionToFrame(config, dir + "/", &frame);
    ASSERT_TRUE(status.ok()) << status;
    EXPECT_TRUE(Accepts(*frame.action(0), "wake me"));
    // Only the edited archives carry the optional "please ", so the longer text must fail for the
    // others.
    EXPECT_EQ(Accepts(*frame.action(0), "please wake me"), c.edited);
    // The file has to go before the next request, which must find nothing to load.
    std::remove((dir + "/" + c.name).c_str());
    // Without the file the action cannot be created, and nothing is cached.
    ActionFrame missing;
    ActionConfig other = config;
    // A new export name is needed: under the old one the manager would return the cached action
    // and never look for the file.
    other.set_export_name(std::string("missing ") + c.name);
    // The message names the archive looked for and the rule's key.
    EXPECT_EQ(std::string(manager.AddActionToFrame(other, dir, &missing).Message()),
              "Unable to create new action: rule ZUMBREL_" + std::string(c.action) + " in " +
                  JoinPath(dir, c.name) + " (Unable to load far file: " +
                  JoinPath(dir, c.name) + ")");
  }
}

// Neither the directory nor the file name exists, so success is possible only if the bytes are
// used.
TEST(ActionFrameTest, BytesArePreferredOverThePath) {
  ActionConfig config = Config("alarm", "Alarm");
  config.set_far_filename("does_not_exist");
  config.set_far_data(ActionFar("alarm", "wake me", true));
  config.set_use_edited_fst(true);
  ActionFrameManager manager;
  ActionFrame frame;
  ASSERT_TRUE(manager.AddActionToFrame(config, "/nonexistent", &frame).ok());
  EXPECT_TRUE(Accepts(*frame.action(0), "please wake me"));
}

// The second of three actions cannot load: the set stops there, the frame keeps the first, and the
// third is never tried.
TEST(ActionFrameTest, AFailingActionStopsTheSet) {
  ActionFrameManager manager;
  ActionSetConfig set;
  *set.add_action() = Config("a", "A");
  set.mutable_action(0)->set_far_data(ActionFar("a", "a", false));
  *set.add_action() = Config("b", "B");
  // The archive itself is readable but holds "ZUMBREL_wrong", so the failure comes from looking up
  // the rule "ZUMBREL_b".
  set.mutable_action(1)->set_far_data(ActionFar("wrong", "b", false));
  *set.add_action() = Config("c", "C");
  set.mutable_action(2)->set_far_data(ActionFar("c", "c", false));
  ActionFrame frame;
  Status status = manager.LoadActionFrame(set, &frame);
  EXPECT_EQ(status.code(), GENERIC_GRAMMAR_SEMANTIC_ERROR);
  EXPECT_EQ(std::string(status.Message()),
            "Unable to create new action: rule ZUMBREL_b in the configured far_data bytes "
            "(Unable to find rule in far: ZUMBREL_b)");
  EXPECT_THAT(ExportNames(frame), ::testing::ElementsAre("A"));

  // Present but empty bytes still select the archive in memory, and fail.
  ActionConfig empty = Config("b", "B");
  empty.set_far_data("");
  empty.set_far_filename("b");
  EXPECT_FALSE(manager.AddActionToFrame(empty, "", &frame).ok());

  // The failure was not cached: mended, the set loads, replacing the frame.
  set.mutable_action(1)->set_far_data(ActionFar("b", "b", false));
  // "A" is served from the cache this time, while "B" and "C" are loaded now. The frame is cleared
  // first, so "A" appears once.
  ASSERT_TRUE(manager.LoadActionFrame(set, &frame).ok());
  EXPECT_THAT(ExportNames(frame), ::testing::ElementsAre("A", "B", "C"));
}

// Overlapping frames must merge into one list without repeats, and a manager that does not hold
// the actions must refuse them.
TEST(ActionFrameTest, CombineKeepsOrderAndUniqueness) {
  ActionFrameManager manager;
  // Builds a set in which each name serves as action name, export name and phrase.
  auto set_of = [](std::vector<std::string> names) {
    ActionSetConfig set;
    for (const auto& name : names) {
      ActionConfig* config = set.add_action();
      *config = Config(name, name);
      config->set_far_data(ActionFar(name, name, false));
    }
    return set;
  };
  ActionFrame ab, bc, out;
  ASSERT_TRUE(manager.LoadActionFrame(set_of({"a", "b"}), &ab).ok());
  ASSERT_TRUE(manager.LoadActionFrame(set_of({"b", "c"}), &bc).ok());
  ASSERT_TRUE(manager.Combine(ab, bc, &out).ok());
  EXPECT_THAT(ExportNames(out), ::testing::ElementsAre("a", "b", "c"));
  // The shared "b" is one object in all three frames, since one manager loaded both sets.
  EXPECT_EQ(out.action(1), ab.action(1));
  EXPECT_EQ(out.action(1), bc.action(0));

  // Frames of another manager: an error, and the output keeps its actions.
  ActionFrameManager other;
  // Never loaded, so it has no list at all; size() gives 0 for it and Combine passes over it.
  ActionFrame empty;
  for (const ActionFrame* first : {&ab, &empty}) {
    // With the empty frame second and then first, the unknown action is found once through each
    // argument: 'a' from ab, then 'b' from bc.
    const Status status = first == &ab ? other.Combine(ab, empty, &out)
                                       : other.Combine(empty, bc, &out);
    EXPECT_EQ(status.code(), GENERIC_GRAMMAR_SEMANTIC_ERROR);
    EXPECT_THAT(status.Message(),
                ::testing::HasSubstr(first == &ab ? "action 'a' is not held by this manager"
                                                  : "action 'b' is not held by this manager"));
    EXPECT_THAT(ExportNames(out), ::testing::ElementsAre("a", "b", "c"));
  }
}

// Covers a name mapped twice, where the later entry wins, a plain mapping, and a name with no
// entry, which is returned as it is.
TEST(ActionFrameTest, VariableMapping) {
  ActionConfig config = Config("alarm", "Alarm");
  for (auto [from, to] : {std::pair("when", "time"), std::pair("when", "at"),
                          std::pair("IE", "error"), std::pair("who", "person")}) {
    VariableMapping* var = config.add_var();
    var->set_action_var(from);
    var->set_export_var(to);
  }
  nlp_fst::StdVectorFst fst = ByteGrammarBuilder().Text("x").Build();
  Action action(&fst, config);
  EXPECT_EQ(action.ExportVariableName("when"), "at");
  EXPECT_EQ(action.ExportVariableName("who"), "person");
  // "IE" keeps its name although the config maps it to "error".
  EXPECT_EQ(action.ExportVariableName("IE"), "IE");
  EXPECT_EQ(action.ExportVariableName("where"), "where");
  EXPECT_TRUE(Accepts(action, "X"));
}

// These calls end the process instead of returning a Status, so each runs as a death test: loading
// an action built from a grammar in memory, and loading one given neither a file nor bytes.
TEST(ActionFrameTest, CallerErrorsAreFatal) {
  nlp_fst::StdVectorFst fst = ByteGrammarBuilder().Text("x").Build();
  Action in_memory(&fst, Config("a", "A"));
  EXPECT_DEATH((void)in_memory.Load(), "can not be re-loaded from FAR data");
  Action nothing("", Config("a", "A"));
  EXPECT_DEATH((void)nothing.Load(), "please provide either a far file or far data");
}

}  // namespace
}  // namespace zumbrel
}  // namespace speech
