// The expanded-graph search space: the decoder graph is already expanded to
// acoustic states. Every arc with a non-zero input label is one emitting
// acoustic state (input label - 2) with an implicit self-loop; input-epsilon
// arcs are followed between states in cost order. One hypothesis per active
// arc is held. An optional implicit loop model gives every state a self-loop
// token of its own (the loop record).
//
// Token buffer of one frame, a flat sequence of state entries:
//   state record pointer;
//   optionally the loop record (arc position -1), directly after the pointer;
//   arc records in increasing arc position;
//   a terminator record (arc position -2, trace null, cost 0, flags 0).
// A record is 16 bytes: trace, cost, and a 32-bit word holding the arc
// position in its low 24 bits (signed) and the flags in its high byte, so
// states with up to 2^23 - 1 arcs are searched.
//
// The pruning strategy P is PruningStrategy<S> (plain histogram pruning) or
// ProspectivePruningStrategy<S>, which keeps tokens beyond the beam but
// inside the rescoring beam when the backtrace says that their state is
// still reachable under the rescoring language model.
#ifndef SPEECH_DECODER2_EXPANDED_SEARCH_SPACE_H_
#define SPEECH_DECODER2_EXPANDED_SEARCH_SPACE_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "speech/decoder2/decoder_graph.h"
#include "speech/decoder2/internal/epsilon_heap.h"
#include "speech/decoder2/internal/score_histogram.h"
#include "speech/decoder2/internal/search_buffer.h"
#include "speech/decoder2/internal/state_table.h"
#include "speech/decoder2/search_space.h"

namespace speech_decoder {

// Flags of an arc record (used by prospective pruning only).
enum ExpandedRecordFlags : uint8_t {
  kOwnDecisionTaken = 1,
  kOwnDecisionMarked = 2,
  kContinuationTaken = 4,
  kContinuationReachable = 8,
};

// Flags of a state record for the transitions out of the state's token.
enum ExpandedStateFlags : uint8_t {
  kStateDecisionTaken = 1,
  kStateReachable = 2,
};

// Plain histogram pruning.
template <typename S>
struct PruningStrategy {
  static constexpr bool kProspective = false;
  ScoreHistogram<S> histogram;
};

// Prospective pruning against the rescoring language model.
template <typename S>
struct ProspectivePruningStrategy {
  static constexpr bool kProspective = true;
  ScoreHistogram<S> arc_histogram;
  ScoreHistogram<S> rescoring_histogram;
  bool narrowed = false;
  S narrowed_rescoring_beam = 0;
  S rescoring_beam = 0;
  int32_t max_rescoring_arcs = 0;
  int32_t kept_records = 0;
  int32_t candidate_records = 0;
  Backtrace* backtrace = nullptr;
  S window_rescoring_beam = 0;
  S window_beam = 0;
  // Reachability questions asked of the backtrace, and those answered from
  // a cached decision, since the last Reset.
  int64_t reachability_queries = 0;
  int64_t cached_answers = 0;
};

template <typename G, typename S, typename P>
class ExpandedSearchSpaceTpl : public BasicSearchSpace<G, S> {
 public:
  using Arc = typename G::Arc;
  using Traits = ScoreTraits<S>;
  static constexpr S kInfinity = Traits::kInfinity;
  static constexpr int32_t kLoopPosition = -1;
  static constexpr int32_t kTerminatorPosition = -2;
  static constexpr int32_t kMaxArcs = (1 << 23) - 1;

  struct Record {
    Trace* trace;
    S cost;
    uint32_t packed;  // position (low 24 bits, signed) and flags (high 8)

    int32_t position() const {
      return static_cast<int32_t>(packed << 8) >> 8;
    }
    uint8_t flags() const { return static_cast<uint8_t>(packed >> 24); }
    void set_flags(uint8_t f) {
      packed = (packed & 0xFFFFFFu) | (static_cast<uint32_t>(f) << 24);
    }
    static Record Make(Trace* t, S c, int32_t position, uint8_t f) {
      return Record{t, c,
                    (static_cast<uint32_t>(position) & 0xFFFFFFu) |
                        (static_cast<uint32_t>(f) << 24)};
    }
  };
  static_assert(sizeof(Record) == 16, "a record is 16 bytes");

  struct StateRecord {
    StateRecord() = default;
    ~StateRecord();
    StateRecord(const StateRecord&) = delete;
    StateRecord& operator=(const StateRecord&) = delete;

    const Arc& ArcAt(int32_t p) {
      if (arcs.base != nullptr) {
        arcs.base->Seek(p);
        return arcs.base->Value();
      }
      return arcs.arcs[p];
    }

    fst::ArcIteratorData<Arc> arcs;
    int32_t num_arcs = 0;
    Trace* trace = nullptr;  // of the state's token; null: no token
    S cost = kInfinity;      // relative to the offset
    int32_t state = -1;
    int32_t heap_index = -1;
    bool has_input_epsilons = false;
    bool owns_trace = false;
    uint8_t decision_flags = 0;
  };

  explicit ExpandedSearchSpaceTpl(const G* graph)
      : BasicSearchSpace<G, S>(graph) {}
  ~ExpandedSearchSpaceTpl() override;

  void GetNBest(int32_t n, bool include_final_states,
                std::vector<std::pair<Trace*, int32_t>>* out) override;
  void KeepHypothesesWithWordPrefix(const std::vector<int32_t>& words) override;
  int32_t NumActiveStates() override { return table_.NumActive(); }

  // Read-outs for tests and tools.
  int32_t implicit_loop_state() const { return implicit_loop_state_; }
  const P& strategy() const { return strategy_; }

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

 public:
  speech::Res GraphStatus() const override { return graph_status_; }

 private:
  enum class Decision { kRefuse, kExtend, kMark };

  StateRecord* GetOrCreateState(int32_t state);
  // Keeps the first graph fault as the search's graph status and logs it.
  void NoteGraphFault(const std::string& message);
  int32_t ExpandTokens(SearchBuffer* source, SearchBuffer* destination,
                       S threshold);
  // The prospective decision for a transition of cost c from trace t
  // towards graph state `state`; *cache holds the cached decision in the
  // bits `taken` and `reachable` and is updated when `update` is true.
  Decision Decide(S c, Trace* t, int32_t state, S lower, S upper,
                  uint8_t* cache, uint8_t taken, uint8_t reachable,
                  bool update);
  bool Arrive(StateRecord* dest, Trace* from, int32_t ilabel, int32_t olabel,
              float weight, S cost);
  bool IsNoWord(int32_t olabel) const { return heap_.IsNoWord(olabel); }
  S Acoustic(int32_t acoustic_state);
  // The token that a state entry contributes to results: the state token,
  // or its loop record when that is cheaper or the state token is empty.
  void StateToken(const StateRecord* record, size_t loop_pos, Trace** trace,
                  S* cost) const;
  // A trace made in an earlier frame, stamped with the current frame.
  Trace* Stamp(Trace* trace, S cost);

  SearchBuffer current_;
  SearchBuffer next_;
  EpsilonHeap<S, StateRecord> heap_;
  StateTable<StateRecord> table_;
  P strategy_;
  int32_t implicit_loop_state_ = -1;
  S best_acoustic_ = kInfinity;
  std::vector<int32_t> pruned_;
  std::vector<InspectorToken> inspector_tokens_;
  // A graph that is not expanded is not walked at Init: its states are
  // checked as records are made for them.
  bool check_new_states_ = false;
  speech::Res graph_status_;
};

template <typename G, typename S>
using ExpandedSearchSpace = ExpandedSearchSpaceTpl<G, S, PruningStrategy<S>>;
template <typename G, typename S>
using ProspectiveExpandedSearchSpace =
    ExpandedSearchSpaceTpl<G, S, ProspectivePruningStrategy<S>>;

extern template class ExpandedSearchSpaceTpl<StdFstDecoderGraph, float,
                                             PruningStrategy<float>>;
extern template class ExpandedSearchSpaceTpl<StdFstDecoderGraph, float,
                                             ProspectivePruningStrategy<float>>;
extern template class ExpandedSearchSpaceTpl<StdFstDecoderGraph, int32_t,
                                             PruningStrategy<int32_t>>;
extern template class ExpandedSearchSpaceTpl<
    StdFstDecoderGraph, int32_t, ProspectivePruningStrategy<int32_t>>;

}  // namespace speech_decoder

#endif  // SPEECH_DECODER2_EXPANDED_SEARCH_SPACE_H_
