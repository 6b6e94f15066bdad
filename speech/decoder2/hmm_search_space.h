// The HMM-expanding search space: every input label of the decoder graph
// names an HMM of the HMM list (a left-to-right chain of acoustic states,
// each with a self-loop). Every active graph arc is expanded on the fly into
// one hypothesis per HMM state, scored by the score cache; hypotheses leave
// the arc's last HMM state into its destination, and input-epsilon arcs are
// followed between states in cost order.
//
// The active states of a frame are records in an array, in the order of
// their entries in the frame's token buffer; the search walks both in that
// order, so a frame costs a stream through them rather than a jump to a
// scattered record per state. A state keeps a slot (StateSlots) while it is
// active; the slot holds the state's index in this frame's array, which is
// rewritten as the array is rebuilt each frame.
//
// Token buffer of one frame, a flat sequence of state entries:
//   int32 index of the state's record;
//   arc entries in increasing arc position: int32 position (counting every
//     arc of the state), int32 hypothesis count n, the arc's int32 input
//     label, output label and destination and its float weight, then n
//     hypotheses {trace, cost}, hypothesis i belonging to HMM state i;
//   terminator: the int32 pair (-1, -1).
// Arcs without a live hypothesis take no space. Positions and counts are
// int32, so states with any number of arcs are searched. An entry holds
// its arc, so a state without a token continues its entries without
// reading the graph: only a state with a token walks its arcs.
//
// Tokens whose backtrace answers an arc with the source trace itself (a
// word backtrace on an arc without a word) keep the search's own cost: the
// source trace's cost is that of an earlier point of the path.
#ifndef SPEECH_DECODER2_HMM_SEARCH_SPACE_H_
#define SPEECH_DECODER2_HMM_SEARCH_SPACE_H_

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "speech/decoder2/decoder_graph.h"
#include "speech/decoder2/internal/epsilon_heap.h"
#include "speech/decoder2/internal/score_histogram.h"
#include "speech/decoder2/internal/search_buffer.h"
#include "speech/decoder2/internal/state_table.h"
#include "speech/decoder2/search_space.h"

namespace speech_decoder {

template <typename G, typename S>
class SearchSpace : public BasicSearchSpace<G, S> {
 public:
  using Arc = typename G::Arc;
  using Traits = ScoreTraits<S>;
  static constexpr S kInfinity = Traits::kInfinity;

  // One hypothesis of an arc entry.
  struct Hyp {
    Trace* trace;
    S cost;
  };

  // One graph state that holds a token or arc hypotheses in the current
  // frame. Records are copied from frame to frame; what a record owns (the
  // arc iterator of a graph whose arcs need one) belongs to its slot.
  struct StateRecord {
    const Arc* arcs = nullptr;  // null: an iterator object reads the arcs
    Trace* trace = nullptr;     // of the state's token; null: no token
    S cost = kInfinity;         // relative to the offset
    int32_t state = -1;
    int32_t num_arcs = 0;
    int32_t slot = -1;
    int32_t heap_index = -1;
    bool has_input_epsilons = false;
    // The trace was made by the backtrace for this state in this frame (so
    // further arrivals may be merged into it).
    bool owns_trace = false;
    uint8_t decision_flags = 0;
  };

  explicit SearchSpace(const G* graph);
  ~SearchSpace() override;

  void GetNBest(int32_t n, bool include_final_states,
                std::vector<std::pair<Trace*, int32_t>>* out) override;
  void KeepHypothesesWithWordPrefix(const std::vector<int32_t>& words) override;
  int32_t NumActiveStates() override { return slots_.NumActive(); }

 protected:
  speech::Res InitFromParams(const FstSearchParams& params, S scale) override;
  void Clear() override;
  void AddStartToken(int32_t state, Trace* trace) override;
  S ComputeThreshold(int32_t active, S beam, S previous_best) override;
  int32_t ExpandEmitting(S threshold) override;
  void ExpandArcEnds(S threshold) override;
  void ExpandEpsilons(S threshold) override;
  void CollectGarbage() override;
  bool CollectResultTokens(bool close_paths, std::vector<Trace*>* entries,
                           float* best_cost, float* final_cost) override;
  void WalkForInspector(Inspector* inspector) override;

 private:
  // The hypothesis of an arc's last HMM state as it leaves the arc.
  struct Exit {
    int32_t nextstate;
    int32_t ilabel;
    int32_t olabel;
    float weight;
    Trace* trace;
    S cost;
  };

  struct Partition {
    SearchBuffer current;
    SearchBuffer next;
    S best = kInfinity;
    int32_t kept_arcs = 0;
    S best_acoustic = kInfinity;
  };

  // What a slot owns of a graph whose arcs are read through an iterator
  // object or held by a reference count.
  struct SlotArcs {
    fst::ArcIteratorBase<Arc>* base = nullptr;
    int* ref_count = nullptr;
  };

  // The index of the state's record in the current frame; a new state gets
  // a record and an entry at the end of the current buffer.
  int32_t GetOrCreateState(int32_t state);
  // Fills a new record's arcs from the state's span or the graph.
  void InitArcs(StateRecord* record);
  // Gives back the record's slot and what the slot owns.
  void ReleaseRecord(const StateRecord& record);
  void ReleaseAll();
  const Arc& ArcAt(const StateRecord& record, int32_t position) const {
    if (record.arcs != nullptr) return record.arcs[position];
    fst::ArcIteratorBase<Arc>* base =
        slot_arcs_[static_cast<size_t>(record.slot)].base;
    base->Seek(position);
    return base->Value();
  }
  // A token of relative cost `cost` crosses an arc from trace `from` into
  // the record at dest; true when its cost went down.
  bool Arrive(int32_t dest, Trace* from, int32_t ilabel, int32_t olabel,
              float weight, S cost);
  // The HMM an input label names (looked up once, at initialisation); a
  // label that names none is fatal.
  const speech::HmmEntry& Hmm(int32_t ilabel, int32_t state) const {
    if (static_cast<uint32_t>(ilabel) >= hmms_.size()) NoHmm(ilabel, state);
    return *hmms_[static_cast<size_t>(ilabel)];
  }
  [[gnu::noinline]] void NoHmm(int32_t ilabel, int32_t state) const;
  bool IsNoWord(int32_t olabel) const { return heap_.IsNoWord(olabel); }
  // Starts a frame of remembered acoustic scores.
  void BeginScoreFrame();
  SearchBuffer& current() { return partitions_[0]->current; }

  // The records of the current frame, and those ExpandEmitting writes for
  // the next.
  std::vector<StateRecord> records_;
  std::vector<StateRecord> next_records_;
  StateSlots slots_;
  std::vector<SlotArcs> slot_arcs_;
  EpsilonIndexHeap<S, StateRecord> heap_{&records_};
  ScoreHistogram<S> histogram_;
  std::vector<std::unique_ptr<Partition>> partitions_;
  int32_t num_hmms_ = 0;
  std::vector<const speech::HmmEntry*> hmms_;
  std::vector<const int32_t*> hmm_states_;  // hmms_[i]->states
  int32_t score_frame_ = 0;      // frame whose scores ExpandEmitting reads
  // The scores ExpandEmitting has read in this frame, by acoustic state: a
  // state's score is valid while its stamp is the frame's epoch, which
  // changes every frame (and so every utterance).
  std::vector<S> scores_;
  std::vector<uint32_t> score_stamps_;
  uint32_t score_epoch_ = 0;
  std::vector<InspectorToken> inspector_tokens_;
  // Written by ExpandEmitting, read by ExpandArcEnds in the same frame: the
  // first num_exits_ (the vector's size is its capacity).
  std::vector<Exit> exits_;
  size_t num_exits_ = 0;
  // The cheapest hypothesis of each arc entry ExpandEmitting wrote, which
  // the next frame's histogram counts instead of walking the buffer again:
  // the first num_entry_best_; not valid after hypotheses were dropped
  // since.
  std::vector<S> entry_best_;
  size_t num_entry_best_ = 0;
  bool entry_best_valid_ = false;
  // Hypotheses costing at least cull_margin_ more than an upper bound of the
  // frame's best are written without their trace (when cull_).
  bool cull_ = false;
  S cull_margin_ = 0;
  // The cheapest hypothesis ExpandEmitting wrote (its cost and acoustic
  // state): its self-loop in the next frame bounds that frame's best from
  // the start of the walk. Not valid after hypotheses were dropped since.
  bool best_hyp_valid_ = false;
  S best_hyp_cost_ = kInfinity;
  int32_t best_hyp_state_ = -1;
  // Old hypotheses of an entry written without them: all without a trace.
  std::vector<Hyp> null_hyps_;
};

extern template class SearchSpace<StdFstDecoderGraph, float>;
extern template class SearchSpace<StdFstDecoderGraph, int32_t>;

}  // namespace speech_decoder

#endif  // SPEECH_DECODER2_HMM_SEARCH_SPACE_H_
