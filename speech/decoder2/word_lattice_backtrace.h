// WordLatticeBacktrace (WORD_LATTICE): besides the best path, keeps every
// competing word sequence within the lattice beam.
//
// Every trace that ends a word owns a state of a word lattice construction,
// and every arrival at such a trace, not only the best one, adds an arc
// from the state of its predecessor. A trace created by an arc that emits
// nothing shares the state of its predecessor until a second arrival needs
// an arc into it. Sweep prunes the construction against the states of the
// marked traces; GetLattice copies what leads to the final traces into an
// FST and post-processes it as the WordLatticeBacktraceParams extension of
// the search parameters asks.
#ifndef SPEECH_DECODER2_WORD_LATTICE_BACKTRACE_H_
#define SPEECH_DECODER2_WORD_LATTICE_BACKTRACE_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "speech/decoder2/backtrace.h"
#include "speech/decoder2/internal/mem_chunk.h"
#include "speech/decoder2/internal/word_lattice_construction.h"

namespace speech_decoder {

struct WordLatticeTrace : Trace {
  WordLatticeState* state;  // own or shared
  bool owns_state;
};

class WordLatticeBacktrace : public Backtrace {
 public:
  WordLatticeBacktrace();
  ~WordLatticeBacktrace() override;

  void Init(const FstSearchParams& params) override;
  Trace* StartTrace(int32_t start_state) override;
  Trace* Extend(Trace* from, Trace* to, int32_t ilabel, int32_t olabel,
                int32_t frame, float graph_cost, float cost) override;
  bool GetLattice(const std::vector<Trace*>& finals,
                  LatticeFst* lattice) override;
  void Mark(Trace* trace) override;
  void Sweep(float beam) override;
  void Clear() override;
  int32_t NumTraces() override;

  WordLatticeConstructionInterface* construction() {
    return construction_.get();
  }

 private:
  WordLatticeTrace* NewTrace(int32_t frame);
  // Gives a trace that shares its predecessor's state a state of its own,
  // joined to the shared one by an epsilon arc.
  void OwnState(WordLatticeTrace* trace);

  WordLatticeTrace* live_ = nullptr;
  MemChunk chunk_;
  std::unique_ptr<WordLatticeConstructionInterface> construction_;
  WordLatticeBacktraceParams params_;
  bool use_input_labels_ = false;
};

}  // namespace speech_decoder

#endif  // SPEECH_DECODER2_WORD_LATTICE_BACKTRACE_H_
