// ProspectiveBacktrace (RESCORED_WORD_LATTICE with a reachability and a
// state mapper): the rescored word lattice backtrace that also keeps, for
// every trace, the set of words its best LM history can continue with, so
// that prospective pruning can ask whether a decoder-graph state is still
// reachable under the rescoring LM.
#ifndef SPEECH_DECODER2_INTERNAL_PROSPECTIVE_BACKTRACE_H_
#define SPEECH_DECODER2_INTERNAL_PROSPECTIVE_BACKTRACE_H_

#include <cstdint>
#include <vector>

#include "speech/decoder2/internal/rescored_word_lattice_backtrace.h"
#include "speech/decoder2/tuple_state_mapper.h"

namespace speech_decoder {

struct ProspectiveBacktraceState : RescoredWordLatticeBacktraceState {
  RescoringReachability::Entry* reachable;  // owned by the reachability
};

class ProspectiveBacktrace : public Backtrace {
 public:
  // Borrows all three, which must be non-null. The reachability's cache
  // changes on lookups; it is used from the search's thread only.
  ProspectiveBacktrace(RescoringComponents* rescoring,
                       RescoringReachability* reachability,
                       const FstTupleStateMapper* mapper);

  void Init(const FstSearchParams& params) override { inner_.Init(params); }
  void SetLatticeBeam(float beam) override { inner_.SetLatticeBeam(beam); }
  Trace* StartTrace(int32_t start_state) override;
  Trace* Extend(Trace* from, Trace* to, int32_t ilabel, int32_t olabel,
                int32_t frame, float graph_cost, float cost) override;
  bool GetLattice(const std::vector<Trace*>& finals,
                  LatticeFst* lattice) override {
    return inner_.GetLattice(finals, lattice);
  }
  void Mark(Trace* trace) override;
  void Sweep(float beam) override;
  void Clear() override;
  int32_t NumTraces() override { return inner_.NumTraces(); }
  int32_t ProspectiveMode() override;
  bool IsReachable(Trace* trace, int32_t state) override;

 private:
  const FstTupleStateMapper* mapper_;
  RescoredWordLatticeBacktraceTpl<ProspectiveBacktraceState> inner_;
  RescoringReachability* reachability_;
};

}  // namespace speech_decoder

#endif  // SPEECH_DECODER2_INTERNAL_PROSPECTIVE_BACKTRACE_H_
