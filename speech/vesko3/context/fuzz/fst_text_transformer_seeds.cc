// Seeds of the text-transformer fuzzer: rule archives of letter rules.
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "speech/portable/fst/nlp_fst.h"
#include "speech/vesko3/fst/testing/fst_test_files.h"

namespace {

// Copies every letter and rewrites from into to at cost 0.7.
nlp_fst::StdVectorFst LetterRule(int from, int to) {
  nlp_fst::StdVectorFst rule;
  rule.SetStart(rule.AddState());
  rule.SetFinal(0, nlp_fst::StdArc::Weight::One());
  for (int c = 'a'; c <= 'z'; ++c) rule.AddArc(0, nlp_fst::StdArc(c, c, 0, 0));
  rule.AddArc(0, nlp_fst::StdArc(from, to, 0.7f, 0));
  nlp_fst::ArcSort(&rule, nlp_fst::StdILabelCompare());
  return rule;
}

}  // namespace

std::vector<fuzz::Seed> fuzz::Seeds() {
  std::vector<Seed> seeds;
  seeds.emplace_back("empty", fst_testing::FstSet({}));
  seeds.emplace_back(
      "two_rules",
      fst_testing::FstSet({{"ab", fst_testing::Uint8RuleImage(LetterRule('a', 'b'))},
                           {"lo", fst_testing::Uint8RuleImage(LetterRule('l', 'o'))}}));
  return seeds;
}
