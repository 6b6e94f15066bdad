// Two parses on two threads keep their error lists apart: the note that a
// statement's error was reported belongs to each compile state.
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "speech/grammar/internal/abnf/abnf_parse.h"
#include "speech/grammar/internal/abnf/testing/abnf_cases.h"

namespace speech {
namespace {

std::string Errors(const char* grammar) {
  AbnfLexerState state;
  state.SetFileName(abnf_testing::kGrammarName);
  ParseAbnf(grammar, &state);
  return state.error_text;
}

TEST(AbnfParserThreadsTest, SideBySideParsesGiveTheirOwnMessages) {
  const std::vector<abnf_testing::MessageCase>& cases = abnf_testing::MessageCases();
  auto run = [&](size_t offset, int* mismatches) {
    for (int round = 0; round < 20; ++round) {
      for (size_t i = 0; i < cases.size(); ++i) {
        const abnf_testing::MessageCase& c = cases[(i + offset) % cases.size()];
        if (Errors(c.grammar) != c.errors) ++*mismatches;
      }
    }
  };
  int first = 0, second = 0;
  std::thread a(run, 0, &first);
  std::thread b(run, cases.size() / 2, &second);
  a.join();
  b.join();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 0);
}

}  // namespace
}  // namespace speech
