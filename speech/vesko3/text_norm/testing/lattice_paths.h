// Test helpers of the phone recognizer's normalization code: lattices made
// of word paths, and a resource manager holding a word table, toy
// normalizers and the session logger.
#ifndef SPEECH_VESKO3_TEXT_NORM_TESTING_LATTICE_PATHS_H_
#define SPEECH_VESKO3_TEXT_NORM_TESTING_LATTICE_PATHS_H_

#include <any>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "speech/portable/fst/nlp_fst.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/logs/logger.h"
#include "speech/vesko3/text_norm/runtime_normalizer.h"

namespace vesko {
namespace text_norm_testing {

// One arc of a path: its word and weight.
struct PathArc {
  std::string word;
  float am = 1;
  float lm = 0;
  int32_t start = 0;
  int32_t end = 0;
};

// A lattice of paths from one start state; a path given as plain words
// gets 10 frames per word and cost (its index + 1) on its first arc.
inline nlp_fst::VectorFst<nlp_fst::StdLatticeArc> LatticeOf(
    const nlp_fst::SymbolTable& symbols, const std::vector<std::vector<PathArc>>& paths) {
  using nlp_fst::StdLatticeArc;
  using nlp_fst::StdLatticeWeight;
  nlp_fst::VectorFst<StdLatticeArc> lattice;
  const int start = lattice.AddState();
  lattice.SetStart(start);
  for (const std::vector<PathArc>& path : paths) {
    int from = start;
    for (const PathArc& arc : path) {
      const int to = lattice.AddState();
      const int label = static_cast<int>(symbols.Find(arc.word));
      lattice.AddArc(from, StdLatticeArc(label, label,
                                         StdLatticeWeight(arc.am, arc.lm, arc.start, arc.end), to));
      from = to;
    }
    lattice.SetFinal(from, StdLatticeWeight::One());
  }
  return lattice;
}

inline std::vector<PathArc> Words(const std::vector<std::string>& words, float cost) {
  std::vector<PathArc> path;
  int32_t frame = 0;
  for (const std::string& w : words) {
    path.push_back({w, path.empty() ? cost : 0.0f, 0, frame, frame + 10});
    frame += 10;
  }
  return path;
}

inline nlp_fst::VectorFst<nlp_fst::StdLatticeArc> LatticeOfWords(
    const nlp_fst::SymbolTable& symbols, const std::vector<std::vector<std::string>>& paths) {
  std::vector<std::vector<PathArc>> arcs;
  for (size_t i = 0; i < paths.size(); ++i) arcs.push_back(Words(paths[i], i + 1.0f));
  return LatticeOf(symbols, arcs);
}

inline std::string Serialized(const nlp_fst::VectorFst<nlp_fst::StdLatticeArc>& lattice) {
  std::ostringstream out;
  lattice.Write(out, nlp_fst::FstWriteOptions());
  return out.str();
}

// A resource manager with the word table "words", named normalizers and
// the session logger.
class NormalizationResources {
 public:
  NormalizationResources() {
    for (const char* w : {"<epsilon>", "<S>", "</S>", "{pause}", "hello", "world", "a", "b", "c",
                          "new", "york", "<tag>"}) {
      symbols_->AddSymbol(w);
    }
    manager_.StoreResource("words",
                           std::any(std::shared_ptr<const nlp_fst::SymbolTable>(symbols_)));
    manager_.StoreResource("logger",
                           std::any(std::make_shared<const std::shared_ptr<Logger>>(logger_)));
  }

  void Store(const std::string& name, RuntimeNormalizer* normalizer) {
    manager_.StoreResource(name, std::any(SharedRuntimeNormalizer(normalizer)));
  }

  ResourceManager& manager() { return manager_; }
  const nlp_fst::SymbolTable& symbols() const { return *symbols_; }
  Logger& logger() { return *logger_; }

 private:
  ResourceManager manager_;
  std::shared_ptr<nlp_fst::SymbolTable> symbols_ = std::make_shared<nlp_fst::SymbolTable>();
  std::shared_ptr<Logger> logger_ = std::make_shared<Logger>(-1);
};

}  // namespace text_norm_testing
}  // namespace vesko

#endif  // SPEECH_VESKO3_TEXT_NORM_TESTING_LATTICE_PATHS_H_
