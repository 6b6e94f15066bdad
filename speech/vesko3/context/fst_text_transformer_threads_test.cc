// Eight threads transform names with one shared transformer; every thread
// sees the results a single thread gets.
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "speech/vesko3/context/fst_text_transformer.h"
#include "speech/vesko3/context/fst_text_transformer_params.pb.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/fst/testing/fst_test_files.h"

namespace vesko {
namespace {

using nlp_fst::StdArc;
using nlp_fst::StdVectorFst;
using Results = std::vector<std::pair<std::string, float>>;

// Copies every letter; rewrites from to to at the given cost.
StdVectorFst Rewrite(int from, int to, float cost) {
  // One state is both start and final, so any string of a-z passes, the empty one included.
  StdVectorFst rule;
  rule.SetStart(rule.AddState());
  rule.SetFinal(0, StdArc::Weight::One());
  for (int c = 'a'; c <= 'z'; ++c) rule.AddArc(0, StdArc(c, c, 0, 0));
  // A second arc on the same input keeps the copy as an alternative: with a to e at 0.5, "an"
  // gives "an" at cost 0 and "en" at 0.5.
  rule.AddArc(0, StdArc(from, to, cost, 0));
  // Matching by input label needs sorted arcs, and the rewrite arc was appended after z.
  nlp_fst::ArcSort(&rule, nlp_fst::StdILabelCompare());
  return rule;
}

TEST(FstTextTransformerThreadsTest, EightThreadsShareOneTransformer) {
  const std::string dir = fst_testing::MakeTempDir("transformer_threads");
  ASSERT_TRUE(fst_testing::WriteFile(
      dir + "/rules.fsts",
      fst_testing::FstSet({{"ae", fst_testing::Uint8RuleImage(Rewrite('a', 'e', 0.5f))},
                           {"ei", fst_testing::Uint8RuleImage(Rewrite('e', 'i', 0.7f))},
                           {"io", fst_testing::Uint8RuleImage(Rewrite('i', 'o', 0.9f))}})));
  Params params;
  params.MutableExtension(FstTextTransformerParams::id)->set_filename("rules.fsts");
  FstTextTransformer transformer;
  ASSERT_TRUE(transformer.Init(params, {dir}).ok());

  const std::vector<std::string> names = {"anna", "peter", "maria", "ines", "oliver",
                                          "theodora", "ali", "eve"};
  // Filled before the threads start and only read by them, so it needs no lock.
  std::vector<Results> want(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    ASSERT_TRUE(transformer.Transform(names[i], 6, &want[i]).ok());
    ASSERT_FALSE(want[i].empty());
  }

  constexpr int kThreads = 8;
  // One counter per thread, so no two threads write the same element.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it; what is captured by reference outlives the joined
    // threads.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        // Thread 3 in round 6 takes (3 + 6) % 8 = 1, "peter"; 20 rounds bring each thread to every
        // name at least twice.
        const size_t i = (t + round) % names.size();
        Results got;
        if (!transformer.Transform(names[i], 6, &got).ok() || got != want[i]) {
          ++mismatches[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace vesko
