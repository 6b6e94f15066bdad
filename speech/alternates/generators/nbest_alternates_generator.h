// speech::NbestAlternatesGenerator ("NbestAlternatesGenerator"): alternates
// found by text. For a span of the top path it takes up to
// left_context_words words before the span and up to right_context_words
// after it (the sentence markers "<S>" and "</S>" count as words), looks for
// the same contexts in each lower n-best path, and offers what lies between
// them. Paths are extracted lazily and kept as word lists, so each costs one
// extraction however many spans ask for it.
#ifndef SPEECH_ALTERNATES_GENERATORS_NBEST_ALTERNATES_GENERATOR_H_
#define SPEECH_ALTERNATES_GENERATORS_NBEST_ALTERNATES_GENERATOR_H_

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "speech/alternates/generators/utterance_alternates_generator.h"

namespace nlp_fst {
template <class A>
class NbestFst;
}  // namespace nlp_fst

namespace fst {
class SymbolTable;
}  // namespace fst

namespace speech {

class NbestAlternatesGenerator : public UtteranceAlternatesGenerator {
 public:
  NbestAlternatesGenerator();
  ~NbestAlternatesGenerator() override;

  // INITIALIZATION_ERROR when a context size is not positive.
  Res Init(const AlternatesGeneratorConfig& config) override;
  std::string SetLattice(const AlternatesLattice& lattice,
                         const std::set<int64_t>& epsilons) override;
  void GetAlternates(uint64_t start, uint64_t length,
                     std::vector<std::string>* alternates) override;
  std::string ReplacePhrase(uint64_t start, uint64_t length,
                            const std::string& replacement) override;
  void Finish() override {}

 private:
  // Whether path i is in paths_; extracts it when i is the next one.
  bool EnsurePath(uint64_t i);

  // The words between the leftmost occurrence of `left` in `path` and the
  // nearest following occurrence of `right`, at least one word.
  static bool FindBetweenContexts(const std::vector<std::string>& left,
                                  const std::vector<std::string>& right,
                                  const std::vector<std::string>& path, std::string* alternate);

  // words_ without the sentence markers, joined.
  std::string TopText() const;

  std::unique_ptr<nlp_fst::NbestFst<nlp_fst::StdLatticeArc>> nbest_;
  std::unique_ptr<fst::SymbolTable> symbols_;  // the lattice's output symbols
  std::set<int64_t> epsilons_;
  std::vector<std::string> words_;  // "<S>", the top path's words, "</S>"
  int64_t num_paths_ = 0;
  std::vector<std::vector<std::string>> paths_;  // each framed by the markers
  bool lattice_set_ = false;
  int32_t left_context_words_ = 0;
  int32_t right_context_words_ = 0;
};

}  // namespace speech

#endif  // SPEECH_ALTERNATES_GENERATORS_NBEST_ALTERNATES_GENERATOR_H_
