// Writes the files of a two-word recognizer for tests: a word loop over
// "yes" and "no" (yes_no_graph.fst), its word symbols (yes_no_words.txt)
// and an HMM list (yes_no_hmm_list.bin) in which the HMM of "yes" is the
// one acoustic state 0 and that of "no" state 1. With pass-through scores a
// frame's two values are the costs of "yes" and "no".
//
// Usage: yes_no_files_writer <output directory>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "base/logging.h"
#include "speech/portable/fst/nlp_fst.h"
#include "speech/vesko3/acoustic_model/testing/model_writers.h"

namespace {

constexpr int kYes = 1;
constexpr int kNo = 2;
// Paid at every word start, so that a word is not re-entered for nothing.
constexpr float kWordCost = 5.0f;

bool Write(const std::string& dir) {
  using nlp_fst::StdArc;
  nlp_fst::StdVectorFst graph;
  const int loop = graph.AddState();
  graph.SetStart(loop);
  graph.SetFinal(loop, StdArc::Weight::One());
  graph.AddArc(loop, StdArc(kYes, kYes, kWordCost, loop));
  graph.AddArc(loop, StdArc(kNo, kNo, kWordCost, loop));
  if (!graph.Write(dir + "/yes_no_graph.fst")) return false;

  nlp_fst::SymbolTable words("yes_no_words");
  words.AddSymbol("<epsilon>", 0);
  words.AddSymbol("yes", kYes);
  words.AddSymbol("no", kNo);
  if (!words.WriteText(dir + "/yes_no_words.txt")) return false;

  const std::string hmms =
      vesko::testing::HmmListContainer({{0}, {0}, {1}}).Serialize();
  std::ofstream out(dir + "/yes_no_hmm_list.bin", std::ios::binary | std::ios::trunc);
  out.write(hmms.data(), static_cast<std::streamsize>(hmms.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " <output directory>\n";
    return 2;
  }
  std::filesystem::create_directories(argv[1]);
  if (!Write(argv[1])) {
    std::cerr << "cannot write the yes/no files to " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
