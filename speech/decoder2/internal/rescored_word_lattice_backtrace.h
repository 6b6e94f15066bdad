// RescoredWordLatticeBacktraceTpl (RESCORED_WORD_LATTICE): the word lattice
// backtrace with a rescoring LM applied while the search runs.
//
// Every word trace carries a set of at most N = num_word_tokens LM
// histories, each with its own state in the word lattice under
// construction, its LM state and the graph cost pending since its last
// word. Crossing a word arc advances every history through the rescoring
// LM and replaces the word's graph cost by the combined cost, so distinct
// LM contexts of one graph path stay apart in the lattice. A full set is a
// heap with the worst total on top. A trace made by a silent arc shares the
// set of its holder (the nearest trace of its chain that owns one) until a
// second arrival needs arcs into it.
#ifndef SPEECH_DECODER2_INTERNAL_RESCORED_WORD_LATTICE_BACKTRACE_H_
#define SPEECH_DECODER2_INTERNAL_RESCORED_WORD_LATTICE_BACKTRACE_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "speech/decoder2/backtrace.h"
#include "speech/decoder2/internal/mem_chunk.h"
#include "speech/decoder2/internal/word_lattice_construction.h"
#include "speech/decoder2/rescoring/rescoring_components.h"

namespace speech_decoder {

struct LmHistory {
  WordLatticeState* state;
  int32_t lm_state;
  float pending;  // graph cost since the history's last word
};

// A pooled record: the count, then room for N histories.
struct LmHistorySet {
  int32_t count;
  int32_t padding;  // keeps the histories aligned
  int32_t NumHistories() const { return count; }
  LmHistory* histories() { return reinterpret_cast<LmHistory*>(this + 1); }
  const LmHistory* histories() const {
    return reinterpret_cast<const LmHistory*>(this + 1);
  }
};
static_assert(sizeof(LmHistorySet) % alignof(LmHistory) == 0,
              "histories follow the count");

struct RescoredWordLatticeBacktraceState : Trace {
  bool HasLatticeStates() const { return owns_histories; }
  // The trace that owns the histories this one uses.
  RescoredWordLatticeBacktraceState* Holder() {
    return owns_histories ? this : holder;
  }

  bool owns_histories;
  LmHistorySet* histories;                  // when owns_histories
  RescoredWordLatticeBacktraceState* holder;  // otherwise
};

template <typename T>
class RescoredWordLatticeBacktraceTpl : public Backtrace {
 public:
  // Borrows the components, which may be null (no rescoring: every history
  // has LM state 0).
  explicit RescoredWordLatticeBacktraceTpl(RescoringComponents* components);
  ~RescoredWordLatticeBacktraceTpl() override;

  void Init(const FstSearchParams& params) override;
  Trace* StartTrace(int32_t start_state) override;
  Trace* Extend(Trace* from, Trace* to, int32_t ilabel, int32_t olabel,
                int32_t frame, float graph_cost, float cost) override;
  bool GetLattice(const std::vector<Trace*>& finals,
                  LatticeFst* lattice) override;
  void Mark(Trace* trace) override;
  void Sweep(float beam) override;
  void Clear() override;
  int32_t NumTraces() override { return num_traces_; }

  int32_t num_word_tokens() const { return num_word_tokens_; }
  WordLatticeConstructionInterface* construction() {
    return construction_.get();
  }

 private:
  struct Weights {
    float total;
    float acoustic;
    float graph;
  };

  T* NewTrace(int32_t frame);
  LmHistorySet* NewHistorySet();
  // Gives a trace that shares its holder's histories a set of its own,
  // joined to the holder's states by epsilon arcs.
  void Materialize(T* trace);
  // Offers a history to a set; the lattice state that takes the arrival, or
  // null when none does.
  WordLatticeState* Offer(LmHistorySet* set, int32_t lm_state,
                          const Weights& w, float pending, int32_t frame);
  // Seeds the lattice states of the trace's histories for pruning.
  void SeedHistories(T* trace);

  std::unique_ptr<MemChunk> history_chunk_;
  std::unique_ptr<WordLatticeConstructionInterface> construction_;
  WordLatticeBacktraceParams params_;
  int32_t num_word_tokens_ = 1;
  bool use_input_labels_ = false;
  RescoringComponents* components_;
  T* live_ = nullptr;
  MemChunk chunk_;
  int32_t num_traces_ = 0;
};

using RescoredWordLatticeBacktrace =
    RescoredWordLatticeBacktraceTpl<RescoredWordLatticeBacktraceState>;

}  // namespace speech_decoder

#endif  // SPEECH_DECODER2_INTERNAL_RESCORED_WORD_LATTICE_BACKTRACE_H_
