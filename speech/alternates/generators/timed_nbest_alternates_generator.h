// speech::TimedNbestAlternatesGenerator ("TimedNbestAlternatesGenerator"):
// alternates found by time. A span of the top path covers the time range from
// the start of its first word to the end of its last; from each lower n-best
// path it collects the words inside that range, covering it, starting with
// it, or overlapping an edge by at least minimum_overlap of their own
// duration. Needs word times in the lattice's arc weights; a top path without
// any time gives no alternates.
#ifndef SPEECH_ALTERNATES_GENERATORS_TIMED_NBEST_ALTERNATES_GENERATOR_H_
#define SPEECH_ALTERNATES_GENERATORS_TIMED_NBEST_ALTERNATES_GENERATOR_H_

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

class TimedNbestAlternatesGenerator : public UtteranceAlternatesGenerator {
 public:
  TimedNbestAlternatesGenerator();
  ~TimedNbestAlternatesGenerator() override;

  // INITIALIZATION_ERROR when minimum_overlap lies outside [0, 1].
  Res Init(const AlternatesGeneratorConfig& config) override;
  std::string SetLattice(const AlternatesLattice& lattice,
                         const std::set<int64_t>& epsilons) override;
  void GetAlternates(uint64_t start, uint64_t length,
                     std::vector<std::string>* alternates) override;
  std::string ReplacePhrase(uint64_t start, uint64_t length,
                            const std::string& replacement) override;
  void Finish() override {}

 private:
  struct WordTime {
    float cost1;
    float cost2;
    uint32_t start;
    uint32_t end;
  };

  // The label's text; empty (and an ERROR line) when it has none.
  std::string GetWord(int32_t label) const;

  // The words of `path` that fall in [span_start, span_end], joined, or empty
  // when there are none or they begin with first_word or end with last_word
  // (both empty for one-word spans). The two libraries decide differently,
  // see the _engine and _phone sources.
  void GetAlternateFromPath(uint32_t span_start, uint32_t span_end, const std::string& first_word,
                            const std::string& last_word,
                            const std::vector<nlp_fst::StdLatticeArc>& path,
                            std::string* alternate) const;

  void UpdateHasTimes();

  std::string TopText() const;

  std::unique_ptr<nlp_fst::NbestFst<nlp_fst::StdLatticeArc>> nbest_;
  std::unique_ptr<fst::SymbolTable> symbols_;  // the lattice's output symbols
  std::set<int64_t> epsilons_;
  std::vector<std::string> phrases_;  // the top path's words
  std::vector<WordTime> times_;       // one per entry of phrases_
  bool has_times_ = true;
  int64_t num_paths_ = 0;
  float minimum_overlap_ = 0;
};

}  // namespace speech

#endif  // SPEECH_ALTERNATES_GENERATORS_TIMED_NBEST_ALTERNATES_GENERATOR_H_
