// The answer of one search at one moment of an utterance: the traces at
// which the result hypotheses end (the best first), the best cost, the part
// of it that the end state's final weight contributed, whether a final state
// was reached, and the backtrace that recorded the traces.
//
// The search fills it (FstSearch, through its GetResult); the caller reads
// it out as a segment alignment of the best trace's chain (CreateAlignment)
// or as a lattice that the backtrace builds
// (FstSearchResultCheckedBacktraceCall). The traces and the backtrace belong
// to the search: a result is valid only while the search and its backtrace
// live and until the search is reset, collects garbage or processes more
// frames.
#ifndef SPEECH_DECODER2_FST_SEARCH_RESULT_H_
#define SPEECH_DECODER2_FST_SEARCH_RESULT_H_

#include <functional>
#include <vector>

#include "speech/decoder/common/alignment.h"
#include "speech/decoder2/backtrace.h"

namespace speech_decoder {

class FstSearch;

// Calls `segment` for each step of the chain ending in `last`, from the end
// of the utterance backwards (frames without the mark bit; costs are the
// differences between a trace and its predecessor; confidence 0; label
// strings empty). False when the chain meets a trace twice: every step up to
// and including the one back to the repeated trace has been delivered then.
bool WalkBacktraceSegments(
    const Trace* last, const std::function<void(const speech::Segment&)>& segment);

class FstSearchResult {
 public:
  FstSearchResult() = default;

  // Appends one segment per step of the best trace's chain, in time order,
  // and adds their costs to the alignment's totals. False, with the
  // alignment untouched, when the result has no trace. A chain that loops
  // is logged as an error and kept as far as it was walked. Segments the
  // alignment held before end up behind the new ones, reversed: pass an
  // empty alignment.
  bool CreateAlignment(speech::Alignment* alignment) const;

  // The backtrace's lattice of the result traces into `lattice`; what the
  // backtrace's GetLattice answers. The result must have been filled.
  bool FstSearchResultCheckedBacktraceCall(LatticeFst* lattice) const;

  const Backtrace* backtrace() const { return backtrace_; }
  const std::vector<Trace*>& final_traces() const { return final_traces_; }
  float best_cost() const { return best_cost_; }
  float final_cost() const { return final_cost_; }
  bool is_final() const { return is_final_; }

 private:
  // The search fills the members; nothing else writes them.
  friend class FstSearch;
  friend class FstSearchResultTestPeer;

  Backtrace* backtrace_ = nullptr;  // borrowed
  std::vector<Trace*> final_traces_;
  float best_cost_ = 1e20f;
  float final_cost_ = 0;
  bool is_final_ = false;
};

}  // namespace speech_decoder

#endif  // SPEECH_DECODER2_FST_SEARCH_RESULT_H_
