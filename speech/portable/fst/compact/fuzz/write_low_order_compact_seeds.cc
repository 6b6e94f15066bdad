// Writes the seeds of low_order_compact_fst_fuzzer into the directory given
// as the only argument: the pronunciation generator's model FSTs in both
// low-order compact types, plain and aligned.
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "speech/portable/fst/compact/low_order_compactor.h"
#include "speech/vesko3/fst/testing/pron_generator_files.h"

namespace {

// Converts source to F and writes it to path, replacing any old file. The final stream test also
// catches a path that could not be opened.
template <class F>
bool Write(const nlp_fst::StdVectorFst& source, bool align, const std::string& path) {
  F fst(source);
  // A refused conversion leaves an FST with kError set instead of throwing, so it has to be caught
  // here, before the output file is created or emptied.
  if (fst.Properties(nlp_fst::kError, false)) return false;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  nlp_fst::FstWriteOptions options(path);
  options.align = align;
  return fst.Write(out, options) && static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const std::vector<std::pair<std::string, nlp_fst::StdVectorFst>> fsts = {
      {"lower", pron_testing::LowerCaseFst()},
      {"letters_only", pron_testing::LettersOnlyFst()},
      {"l2p", pron_testing::LetterToPhoneFst()},
  };
  for (const auto& [name, fst] : fsts) {
    // Three models, two alignments and two types give twelve files, such as lower_aligned.1124.
    // The first failure ends the run, leaving the files already written in place; the message
    // gives the base name without the type suffix.
    for (const bool align : {false, true}) {
      const std::string base = dir + "/" + name + (align ? "_aligned" : "");
      if (!Write<nlp_fst::StdLowOrderCompactFst1102>(fst, align, base + ".1102") ||
          !Write<nlp_fst::StdLowOrderCompactFst1124>(fst, align, base + ".1124")) {
        std::fprintf(stderr, "cannot write %s\n", base.c_str());
        return 1;
      }
    }
  }
  return 0;
}
