// Writes the seed corpus of far_stream_fuzzer into the directory given as
// the only argument: archives from our own grammar builder and archive
// writer, the ones the tagger's tests use, an STList archive and a single
// FST file.
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "speech/grammar/zumbrel/testing/byte_grammar.h"
#include "speech/portable/fst/nlp_far.h"

namespace {

using speech::zumbrel::testing::ByteGrammarBuilder;
using speech::zumbrel::testing::FarBytes;

bool Write(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <seed directory>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  auto plain = ByteGrammarBuilder().Text("wake me at ").Argument("TIME(2):when", "seven").Build();
  auto sigma = ByteGrammarBuilder().Text("call ").Sigma().SigmaLoop().Build(false);
  auto edited = ByteGrammarBuilder().Mark(257).Text("call ").SigmaLoop().Mark(259).Build();
  auto optional = ByteGrammarBuilder().Text("please ").Or().Build();
  auto empty = ByteGrammarBuilder().Build();
  bool ok = Write(dir + "/one_rule.far", FarBytes({{"ZUMBREL_fuzz", &plain}})) &&
            Write(dir + "/unsorted.far", FarBytes({{"ZUMBREL_fuzz", &sigma}})) &&
            Write(dir + "/three_entries.far",
                  FarBytes({{"A", &plain}, {"B", &sigma}, {"ZUMBREL_fuzz", &empty}})) &&
            Write(dir + "/edited.far", FarBytes({{"ZUMBREL_fuzz", &edited},
                                                 {"INS_BEG", &optional},
                                                 {"INS_MID", &empty},
                                                 {"INS_END", &optional}})) &&
            Write(dir + "/other_key.far", FarBytes({{"ZUMBREL_other", &plain}}));
  // The other forms an archive file may take: an STList archive and a
  // single FST.
  {
    std::unique_ptr<nlp_fst::FarWriter<nlp_fst::StdArc>> list(
        nlp_fst::FarWriter<nlp_fst::StdArc>::Create(dir + "/list.far",
                                                    nlp_fst::FarType::STLIST));
    ok = ok && list != nullptr;
    if (list != nullptr) list->Add("ZUMBREL_fuzz", plain);
  }
  ok = ok && plain.Write(dir + "/single.fst");
  return ok ? 0 : 1;
}
