// Four threads compose texts with one shared action, eagerly and lazily,
// and get the single-threaded results.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "speech/grammar/zumbrel/action_frame.h"
#include "speech/grammar/zumbrel/grammar_compose.h"
#include "speech/grammar/zumbrel/testing/byte_grammar.h"

namespace speech {
namespace zumbrel {
namespace {

using testing::ByteGrammarBuilder;

// The shortest path's output over the composition, or "" when empty.
std::string Best(const nlp_fst::StdFst& composed) {
  // The steps depend on each other: the best path is picked first, then reduced to its output
  // side, then freed of epsilons so that only the bytes to print remain.
  nlp_fst::StdVectorFst path;
  nlp_fst::ShortestPath(composed, &path);
  nlp_fst::Project(&path, nlp_fst::ProjectType::OUTPUT);
  nlp_fst::RmEpsilon(&path);
  std::string out;
  nlp_fst::StringPrinter<nlp_fst::StdArc> printer(nlp_fst::TokenType::BYTE);
  printer(path, &out);
  return out;
}

// Gives the best tagging of text by either route, so that the two can be compared. The text
// grammar and the workspace are local to the call; threads share only the action.
std::string Tag(Action& action, const std::string& text, bool lazy) {
  nlp_fst::StdVectorFst text_fst;
  CompileText(text, &text_fst);
  if (lazy) {
    // Compose hands over ownership of its result. text_fst is declared outside this block and so
    // outlives the composition.
    std::unique_ptr<nlp_fst::StdFst> composed(action.Compose(text_fst));
    return Best(*composed);
  }
  ConnectWorkspace workspace;
  ConnectedFst output;
  action.ComposeInto(text_fst, &workspace, &output);
  return Best(output);
}

TEST(ActionThreadsTest, SharedActionComposesOnFourThreads) {
  // "call bob" fits both branches. The literal one is free and the open one costs 1, so the
  // literal one wins; other names can only take the open branch.
  auto rule = ByteGrammarBuilder()
                  .Mark(257)
                  .Text("call ")
                  .Argument("CONTACT:who", "bob")
                  .Mark(259)
                  .Or()
                  .Mark(257)
                  .Text("call ")
                  .Output("<CONTACT:who>")
                  .Sigma()
                  .SigmaLoop()
                  .Output("</CONTACT>")
                  .Cost(1)
                  .Mark(259)
                  .Build();
  auto ins_beg = ByteGrammarBuilder().Text("please ").Or().Build();
  auto empty = ByteGrammarBuilder().Build();
  // Leaving out " now" costs 0.5. For "call alice now", these costs give 1 when " now" is taken as
  // the insertion and 1.5 when it is swallowed by the argument, so there is no tie.
  auto ins_end = ByteGrammarBuilder().Text(" now").Or().Cost(0.5).Build();
  ActionConfig config;
  config.set_action_name("call");
  config.set_export_name("Call");
  config.set_use_edited_fst(true);
  config.set_far_data(testing::FarBytes({{"ZUMBREL_call", &rule},
                                         {"INS_BEG", &ins_beg},
                                         {"INS_MID", &empty},
                                         {"INS_END", &ins_end}}));
  ActionFrameManager manager;
  ActionFrame frame;
  ASSERT_TRUE(manager.AddActionToFrame(config, "", &frame).ok());
  Action& action = *frame.action(0);

  const std::vector<std::string> texts = {"call bob", "Please call Bob now", "call alice now",
                                          "call", "please call someone else"};
  std::vector<std::string> expected;
  for (const auto& text : texts) expected.push_back(Tag(action, text, false));
  // Fixed answers for one match and one miss; without them, a grammar that matched nothing would
  // pass the comparisons below.
  ASSERT_EQ(expected[0], "call <CONTACT:who>bob</CONTACT>");
  ASSERT_EQ(expected[3], "");
  // Both routes must agree on one thread before threads are involved.
  for (size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(Tag(action, texts[i], true), expected[i]);

  // Sized before the threads start: each one appends to its own element, and the outer vector
  // never moves.
  std::vector<std::vector<std::string>> results(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value, as the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        // The route alternates by round, and neighbouring threads differ: in round 0, threads 0
        // and 2 go eagerly, 1 and 3 lazily.
        for (const auto& text : texts) results[t].push_back(Tag(action, text, (round + t) % 2));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) {
    ASSERT_EQ(result.size(), 20 * texts.size());
    // Results repeat in text order, 20 rounds of 5 texts, so result 7 belongs to text 2.
    for (size_t i = 0; i < result.size(); ++i) EXPECT_EQ(result[i], expected[i % texts.size()]);
  }
}

}  // namespace
}  // namespace zumbrel
}  // namespace speech
