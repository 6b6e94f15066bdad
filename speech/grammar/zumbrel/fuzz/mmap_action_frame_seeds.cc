// Seeds of the memory-mapped action-frame fuzzer: FST-set files of our own
// byte grammars, written by the memory-mapped FST writer.
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "speech/grammar/zumbrel/testing/byte_grammar.h"
#include "speech/vesko3/fst/mmap_fst.h"
#include "speech/vesko3/fst/testing/fst_test_files.h"

namespace {

// Serializes a grammar to the bytes of a memory-mapped FST; a failure stops the program, so no
// seed holds a broken image.
std::string Image(const nlp_fst::StdVectorFst& grammar) {
  std::string image;
  fuzz::Require(nlp_fst::StdWeightlessUint8MMapFst::SerializeMirrordata(grammar, &image));
  return image;
}

}  // namespace

std::vector<fuzz::Seed> fuzz::Seeds() {
  using speech::zumbrel::testing::ByteGrammarBuilder;
  // The tag has the form that ParseArgumentTag splits: type TIME, word limit 2, name "when".
  // "NAME:who" below has no limit.
  const std::string alarm =
      Image(ByteGrammarBuilder().Text("wake me at ").Argument("TIME(2):when", "seven").Build());
  const std::string call =
      Image(ByteGrammarBuilder().Text("call ").Argument("NAME:who", "bob").Text(" ").Build());
  // Two alternatives, the second of which continues the first.
  const std::string either = Image(ByteGrammarBuilder().Text("wake ").Or().Text("wake me ").Build());
  std::vector<Seed> seeds;
  seeds.emplace_back("empty_set", fst_testing::FstSet({}));
  seeds.emplace_back("one_action", fst_testing::FstSet({{"alarm", alarm}}));
  seeds.emplace_back("two_actions", fst_testing::FstSet({{"alarm", alarm}, {"call", call}}));
  // Two different FSTs under one name, so the manager meets a duplicate.
  seeds.emplace_back("shared_name", fst_testing::FstSet({{"alarm", either}, {"alarm", call}}));
  return seeds;
}
