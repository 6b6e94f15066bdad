/*
 * Writes FST-set files to a temporary directory, loads them through MMapActionFrameManager and
 * checks the actions that come out. The images are serialized from small byte grammars, and some
 * are then patched or packed into incomplete containers to reach the failure paths. Successful
 * loads are checked through the internal frame, where the FST type tells a mapped grammar from a
 * copy in memory. The later tests go on to tag texts with a real Tagger, including over a frame
 * that combines the file's actions with one from a FAR.
 */
#include "speech/grammar/zumbrel/mmap_action_frame.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/grammar/zumbrel/tagger.h"
#include "speech/grammar/zumbrel/testing/byte_grammar.h"
#include "speech/grammar/zumbrel/testing/scripted_validators.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/vesko3/fst/mmap_fst.h"
#include "speech/vesko3/fst/testing/fst_test_files.h"

namespace speech {
namespace zumbrel {
namespace {

using ::testing::HasSubstr;
using testing::ByteGrammarBuilder;

// Gives the bytes of one serialized FST, the form stored in a container's "f_" chunks.
std::string Image(const nlp_fst::StdVectorFst& grammar) {
  std::string image;
  EXPECT_TRUE(nlp_fst::StdWeightlessUint8MMapFst::SerializeMirrordata(grammar, &image));
  return image;
}

class MMapFrameTest : public ::testing::Test {
 protected:
  // An English tagger's config, with the spoken forms of "." and "@".
  static ZumbrelConfig EnglishConfig() {
    ZumbrelConfig config;
    config.set_language("en-US");
    ValidatorManagerConfig* validators = config.mutable_validator_manager_config();
    validators->set_dot_in_emails("dot");
    validators->set_at_in_emails("at");
    validators->set_dot_in_urls("dot");
    return config;
  }

  // Callers reuse the name "frames.bin" from case to case. Their managers are locals of the loop
  // body, so a mapping is closed before its file is written again.
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    EXPECT_TRUE(fst_testing::WriteFile(path, bytes));
    return path;
  }

  const std::string dir_ = testing::MakeTempDir();
  // The grammars end with a space because a rule can match a text only if its input does: the text
  // "wake me" is tagged as "wake me ".
  const nlp_fst::StdVectorFst alarm_ = ByteGrammarBuilder().Text("wake me ").Build();
  const nlp_fst::StdVectorFst call_ =
      ByteGrammarBuilder().Text("call ").Argument("NAME:who", "bob").Text(" ").Build();
};

TEST_F(MMapFrameTest, LoadFailures) {
  using fst_testing::Chunk;
  using fst_testing::Container;
  const std::string image = Image(alarm_);
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;  // "%s": the path
  };
  // A container holds a version chunk "v_", a count "n_", and a "name_" and "f_" chunk per FST.
  // Without "v_" the version is reported as -1. The third case counts two FSTs and has both images
  // but no name_1, so the error names fst 1.
  const Case cases[] = {
      {"version 3", fst_testing::FstSet({{"alarm", image}}, 3),
       "Mmap version mismatch for fst file '%s'.  Found 3, expected 2"},
      {"no version",
       Container({{"n_", fst_testing::Int32Payload(0)}}),
       "Mmap version mismatch for fst file '%s'.  Found -1, expected 2"},
      {"missing name chunk",
       Container({{"v_", fst_testing::Int32Payload(2)},
                  {"n_", fst_testing::Int32Payload(2)},
                  {"name_0", fst_testing::StringPayload("alarm")},
                  {"f_0", image},
                  {"f_1", image}}),
       "Can't extract fst 1 from '%s'"},
      {"not a container", "garbage", "Couldn't parse contents of mmaped fst file '%s'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write("frames.bin", c.bytes);
    MMapActionFrameManager manager(path);
    // The capture has to exist before Init runs, or the logged error would be missed.
    TestLogCapture log;
    Status status = manager.Init();
    EXPECT_EQ(status.code(), vesko::FILE_READ_ERROR);
    std::string expected = c.message;
    expected.replace(expected.find("%s"), 2, path);
    EXPECT_EQ(std::string(status.Message()), expected);
    EXPECT_THAT(log.Text(), HasSubstr("Failed to load mmap from file: " + path));
    EXPECT_EQ(manager.num_fsts(), 0);
    // The frame is created only after the file has been read and its properties checked, so these
    // failures leave it null.
    EXPECT_EQ(manager.internal_frame(), nullptr);
  }
  // A path with no file behind it ends in the same error code as a malformed file.
  MMapActionFrameManager missing(dir_ + "/missing.bin");
  EXPECT_EQ(missing.Init().code(), vesko::FILE_READ_ERROR);
}

TEST_F(MMapFrameTest, PropertiesThatContradictTheArcsAreRefused) {
  // Found by fuzzing: a header that claims the opposite of what the arcs
  // are ended the process when a text was tagged with the action.
  std::string image = Image(call_);
  // The explicit length keeps the two NUL bytes of the tag, which would otherwise end the string
  // literal early.
  const size_t chunk = image.find(std::string("p_\0\0", 4));
  ASSERT_NE(chunk, std::string::npos);
  uint64_t properties;
  // The property word starts 16 bytes after the tag. It is copied with memcpy since its place in
  // the string need not be aligned for a uint64_t.
  std::memcpy(&properties, image.data() + chunk + 16, sizeof(properties));
  // The two bits are opposites, so flipping both turns whichever claim the image made into the
  // contrary one, while the arcs stay as they were.
  properties ^= nlp_fst::kAcceptor | nlp_fst::kNotAcceptor;
  std::memcpy(image.data() + chunk + 16, &properties, sizeof(properties));
  const std::string path = Write("frames.bin", fst_testing::FstSet({{"call", image}}));
  MMapActionFrameManager manager(path);
  TestLogCapture log;
  const Status status = manager.Init();
  EXPECT_EQ(status.code(), vesko::FILE_READ_ERROR);
  // This message comes from the manager's own check. The reader accepted the file, so it is the
  // manager that must clear what was loaded and close the mapping.
  EXPECT_EQ(std::string(status.Message()), "Inconsistent properties of fst 0 in '" + path + "'");
  EXPECT_EQ(manager.num_fsts(), 0);
  EXPECT_EQ(manager.internal_frame(), nullptr);
}

TEST_F(MMapFrameTest, ARuleThatNoTextCanMatchLoadsWithAWarning) {
  const std::string path =
      Write("frames.bin",
            fst_testing::FstSet({{"alarm", Image(ByteGrammarBuilder().Text("wake me").Build())},
                                 {"call", Image(call_)}}));
  MMapActionFrameManager manager(path);
  TestLogCapture log;
  ASSERT_TRUE(manager.Init().ok());
  EXPECT_EQ(manager.num_fsts(), 2);
  EXPECT_THAT(log.Text(), HasSubstr("Action alarm of the frame file " + path +
                                    " can never match a text: none of the inputs it accepts "
                                    "ends with a space"));
  // The warning is given per action, so the usable rule in the same file must not be mentioned.
  EXPECT_THAT(log.Text(), ::testing::Not(HasSubstr("Action call")));
}

TEST_F(MMapFrameTest, ActionsFromTheFile) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> images;
    int fsts;
    std::vector<std::string> cached;
  };
  // num_fsts counts the FSTs in the file, while the frame has one entry per distinct name. Two
  // FSTs both called "alarm" therefore give a count of 2 but a single action. A file without FSTs
  // still loads and yields an empty frame, not a null one.
  const Case cases[] = {
      {"zero fsts", {}, 0, {}},
      {"two fsts", {{"alarm", Image(alarm_)}, {"call", Image(call_)}}, 2, {"alarm", "call"}},
      {"two fsts with one name", {{"alarm", Image(alarm_)}, {"alarm", Image(call_)}}, 2,
       {"alarm"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MMapActionFrameManager manager(Write("frames.bin", fst_testing::FstSet(c.images)));
    ASSERT_TRUE(manager.Init().ok());
    EXPECT_EQ(manager.num_fsts(), c.fsts);
    ASSERT_NE(manager.internal_frame(), nullptr);
    std::vector<std::string> cached;
    for (int i = 0; i < manager.internal_frame()->size(); ++i) {
      const Action& action = *manager.internal_frame()->action(i);
      cached.push_back(action.export_name());
      EXPECT_EQ(action.action_name(), action.export_name());
      // The type shows that the action uses the mapped FST itself and that no copy was made.
      EXPECT_EQ(action.action_fst()->Type(), "mmap");
    }
    EXPECT_EQ(cached, c.cached);
  }
}

TEST_F(MMapFrameTest, FinalElement) {
  // "go " is final and goes on with "on ".
  nlp_fst::StdVectorFst grammar = ByteGrammarBuilder().Text("go ").Or().Text("go on ").Build();
  nlp_fst::StdVectorFst go;
  go.SetStart(go.AddState());
  int state = go.Start();
  // Builds a single chain by hand, one state per character, with equal input and output labels and
  // no cost.
  for (char c : std::string("go on ")) {
    const int next = go.AddState();
    go.AddArc(state, nlp_fst::StdArc(c, c, 0, next));
    state = next;
  }
  // State numbers equal the characters read: state 3 follows "go " and the last one, 6, follows
  // "go on ". A final weight of 0 reads back as One(), whereas a state that is not final has
  // Zero().
  go.SetFinal(3, 0);
  go.SetFinal(state, 0);
  MMapActionFrameManager manager(Write("frames.bin", fst_testing::FstSet({{"go", Image(go)}})));
  ASSERT_TRUE(manager.Init().ok());
  const nlp_fst::StdFst& fst = *manager.internal_frame()->action(0)->action_fst();
  // State 3 must keep both its final weight and its outgoing arc after the round trip. State 2 is
  // the contrast, with one arc but not final.
  EXPECT_EQ(fst.Final(3), nlp_fst::StdArc::Weight::One());
  EXPECT_EQ(fst.NumArcs(3), 1u);
  EXPECT_EQ(fst.Final(2), nlp_fst::StdArc::Weight::Zero());
  EXPECT_EQ(fst.NumArcs(2), 1u);
}

TEST_F(MMapFrameTest, ARuleWithUnsortedArcsTagsAsItsSortedTwin) {
  // The start state's arcs read 'w' and then 'c' unless sorted.
  auto grammar = [](bool sort) {
    return ByteGrammarBuilder()
        .Text("wake me ")
        .Or()
        .Text("call ")
        .Argument("NAME:who", "bob")
        .Text(" ")
        .Build(sort);
  };
  // Clearing the property word leaves an image that claims nothing. That contradicts no arc, so
  // the file is not refused, and Init has to find the wrong order by testing the arcs themselves.
  std::string claims_nothing = Image(grammar(false));
  const size_t chunk = claims_nothing.find(std::string("p_\0\0", 4));
  ASSERT_NE(chunk, std::string::npos);
  std::memset(claims_nothing.data() + chunk + 16, 0, sizeof(uint64_t));
  struct Case {
    const char* name;
    std::string image;
    bool copied;  // held as a sorted copy, with a warning, not in the mapping
  };
  // The three images hold the same grammar, so they must tag alike. Only where the FST lives and
  // whether a warning is logged may differ.
  const Case cases[] = {
      {"sorted", Image(grammar(true)), false},
      {"unsorted", Image(grammar(false)), true},
      {"unsorted, claiming no properties", claims_nothing, true},
  };
  Tagger tagger(EnglishConfig());
  ASSERT_TRUE(tagger.Init().ok());
  testing::ScriptedValidators users;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write("frames.bin", fst_testing::FstSet({{"both", c.image}}));
    MMapActionFrameManager manager(path);
    TestLogCapture log;
    ASSERT_TRUE(manager.Init().ok());
    const std::string warning = "Action both of the frame file " + path +
                                ": its arcs are not sorted by input label";
    // Checks both directions: the warning must appear for a copied rule and must be absent for a
    // sorted one.
    EXPECT_EQ(log.Text().find(warning) != std::string::npos, c.copied) << log.Text();
    const nlp_fst::StdFst& fst = *manager.internal_frame()->action(0)->action_fst();
    EXPECT_EQ(fst.Type(), c.copied ? "vector" : "mmap");
    EXPECT_TRUE(fst.Properties(nlp_fst::kILabelSorted, true));
    // The two texts leave the start state by different arcs, 'w' and 'c'. Both must be found,
    // which a sorted lookup over unsorted arcs would not ensure. "Call Bob" also shows that the
    // tagged text comes out in lower case.
    for (const auto& [text, tagged] :
         {std::pair<std::string, std::string>{"wake me", "wake me "},
          {"Call Bob", "call <NAME:who>bob</NAME> "}}) {
      SCOPED_TRACE(text);
      // Hypotheses borrows its actions from the manager's frame, so it is declared later and
      // destroyed first.
      Hypotheses hypotheses;
      ASSERT_TRUE(tagger.Tag(*manager.internal_frame(), text, &users, &hypotheses));
      ZumbrelTaggerResults results;
      ASSERT_TRUE(hypotheses.GetNBest(1, &results));
      EXPECT_EQ(results.hypothesis(0).action_name(), "both");
      EXPECT_EQ(results.hypothesis(0).tagged_hypothesis(), tagged);
    }
  }
}

TEST_F(MMapFrameTest, FramesFromTheFileAndFromFars) {
  // "alarm" is in the file; "call" only in a FAR beside it.
  const std::string far_dir = testing::MakeTempDir();
  // The FAR is named after the action, but the rule inside it carries the prefix ZUMBREL_.
  ASSERT_TRUE(testing::WriteFarFile(far_dir + "/call.far", {{"ZUMBREL_call", &call_}}));
  MMapActionFrameManager manager(Write("frames.bin", fst_testing::FstSet({{"alarm", Image(alarm_)}})));
  ASSERT_TRUE(manager.Init().ok());

  ActionSetConfig from_file;
  // No FAR could be read from this path, so the load succeeds only if the action is taken from the
  // mapped file.
  from_file.set_resource_path("/nonexistent");
  ActionConfig* alarm = from_file.add_action();
  alarm->set_action_name("alarm");
  alarm->set_export_name("alarm");
  ActionFrame file_frame;
  ASSERT_TRUE(manager.LoadActionFrame(from_file, &file_frame).ok());
  ASSERT_EQ(file_frame.size(), 1);
  EXPECT_EQ(file_frame.action(0)->action_fst()->Type(), "mmap");

  // "call" is not in the mapped file, so the same manager has to load it from the FAR directory.
  ActionSetConfig from_far;
  from_far.set_resource_path(far_dir);
  ActionConfig* call = from_far.add_action();
  call->set_action_name("call");
  call->set_export_name("call");
  ActionFrame far_frame;
  ASSERT_TRUE(manager.LoadActionFrame(from_far, &far_frame).ok());
  // The frames are declared after the manager and so are destroyed before it. They need this order
  // because the "alarm" action points into its mapping.
  ActionFrame both;
  ASSERT_TRUE(manager.Combine(file_frame, far_frame, &both).ok());
  ASSERT_EQ(both.size(), 2);

  Tagger tagger(EnglishConfig());
  ASSERT_TRUE(tagger.Init().ok());
  testing::ScriptedValidators users;
  // Each text matches just one of the two rules, so the winning name shows that the mapped action
  // and the FAR action both work from the combined frame.
  for (const char* text : {"wake me", "call bob"}) {
    SCOPED_TRACE(text);
    Hypotheses hypotheses;
    EXPECT_TRUE(tagger.Tag(both, text, &users, &hypotheses));
    ZumbrelTaggerResults results;
    ASSERT_TRUE(hypotheses.GetNBest(1, &results));
    EXPECT_EQ(results.hypothesis(0).action_name(),
              std::string(text) == "wake me" ? "alarm" : "call");
  }
}

}  // namespace
}  // namespace zumbrel
}  // namespace speech
