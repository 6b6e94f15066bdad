// Member definitions of SearchSpace; included only by the files that
// instantiate it.
#ifndef SPEECH_DECODER2_HMM_SEARCH_SPACE_INL_H_
#define SPEECH_DECODER2_HMM_SEARCH_SPACE_INL_H_

#include <algorithm>
#include <cstring>
#include <limits>

#include "absl/strings/str_cat.h"

#include "speech/decoder2/hmm_search_space.h"
#include "speech/decoder2/word_prefix_check.h"

namespace speech_decoder {

namespace hmm_search_internal {
constexpr size_t kIndexBytes = sizeof(int32_t);
// An arc entry's header: position, count, then the arc's input label,
// output label, destination and weight, so that continuing an entry needs
// neither the graph nor the state's arcs.
struct ArcHeader {
  int32_t position;
  int32_t count;
  int32_t ilabel;
  int32_t olabel;
  int32_t nextstate;
  float weight;
};
constexpr size_t kHeaderBytes = sizeof(ArcHeader);
// The terminator: the pair (-1, -1).
constexpr size_t kTerminatorBytes = 2 * sizeof(int32_t);

// An entry whose hypotheses are all out of reach of the next frame (see
// ExpandEmitting) is written as its header alone, with the count negated:
// it continues as an entry of that many hypotheses without a trace.
inline int32_t StoredHyps(int32_t count) { return count < 0 ? 0 : count; }

// The bytes a walk skips from an entry's header: a whole arc entry of
// `count` hypotheses of `hyp_bytes` each, or the terminator.
inline size_t EntryBytes(int32_t position, int32_t count, size_t hyp_bytes) {
  return position < 0
             ? kTerminatorBytes
             : kHeaderBytes + static_cast<size_t>(StoredHyps(count)) * hyp_bytes;
}

// How many records ahead of the one being expanded ExpandEmitting fetches
// the graph's arcs, and how many exits ahead ExpandArcEnds fetches the
// destinations' slots (twice as far) and records: at wide beams the graph
// and the slots do not fit in the cache, and each step would otherwise wait
// on them in turn.
constexpr size_t kArcLookahead = 8;
constexpr size_t kArcEndLookahead = 8;
// Active sets smaller than this many records stay in the cache and are
// walked without fetching ahead, which would only add work.
constexpr size_t kPrefetchRecords = 4096;

inline void Prefetch(const void* p) { __builtin_prefetch(p, 0, 3); }
}  // namespace hmm_search_internal

// The steps of ExpandEmitting's walk are lambdas over its locals; inlined,
// those locals stay in registers instead of being reached through the
// closure after every store into the buffer.
#define SEARCH_INLINE __attribute__((always_inline))

template <typename G, typename S>
SearchSpace<G, S>::SearchSpace(const G* graph) : BasicSearchSpace<G, S>(graph) {}

template <typename G, typename S>
SearchSpace<G, S>::~SearchSpace() {
  heap_.Clear();
  ReleaseAll();
}

template <typename G, typename S>
speech::Res SearchSpace<G, S>::InitFromParams(const FstSearchParams& params,
                                              S scale) {
  if (this->hmm_list_ == nullptr) {
    return speech::Res(INITIALIZATION_ERROR,
                       "cannot initialize without an hmm_list");
  }
  num_hmms_ = this->hmm_list_->NumHmms();
  hmms_.clear();
  hmm_states_.clear();
  int32_t num_acoustic_states = 0;
  int32_t most_states = 0;
  for (int32_t h = 0; h < num_hmms_; ++h) {
    const speech::HmmEntry& hmm = this->hmm_list_->GetHmm(h);
    hmms_.push_back(&hmm);
    hmm_states_.push_back(hmm.states);
    most_states = std::max(most_states, hmm.num_states);
    for (int32_t i = 0; i < hmm.num_states; ++i) {
      num_acoustic_states = std::max(num_acoustic_states, hmm.states[i] + 1);
    }
  }
  null_hyps_.assign(static_cast<size_t>(most_states), Hyp{nullptr, kInfinity});
  scores_.assign(static_cast<size_t>(num_acoustic_states), S());
  score_stamps_.assign(static_cast<size_t>(num_acoustic_states), 0);
  score_epoch_ = 0;
  // Every input label must name an HMM; a graph built over another HMM list
  // is refused here with one scan rather than aborting the first utterance
  // that reaches the label.
  {
    using Fst = typename G::FstType;
    const Fst& graph = this->decoder_graph_->fst();
    int32_t lowest = 0;
    int32_t highest = 0;
    for (fst::StateIterator<Fst> s(graph); !s.Done(); s.Next()) {
      for (fst::ArcIterator<Fst> a(graph, s.Value()); !a.Done(); a.Next()) {
        lowest = std::min<int32_t>(lowest, a.Value().ilabel);
        highest = std::max<int32_t>(highest, a.Value().ilabel);
      }
    }
    if (lowest < 0 || highest >= num_hmms_) {
      return speech::Res(
          INITIALIZATION_ERROR,
          absl::StrCat("the decoder graph's input labels reach ",
                       lowest < 0 ? lowest : highest,
                       ", which names no HMM: the HMM list has ", num_hmms_, " HMMs"));
    }
  }
  heap_.Init(this->epsilon_words_, this->word_penalty_, this->ilabel_sorted_);
  // Checked here so that a bad session configuration is an error status,
  // not the histogram's fatal check.
  const int32_t buckets = params.histogram_buckets();
  if (buckets <= 0) {
    return speech::Res(INITIALIZATION_ERROR,
                       "histogram_buckets must be positive");
  }
  const S range = Traits::FromFloat(static_cast<float>(scale) *
                                    params.histogram_scale());
  if (!(range / static_cast<S>(buckets) > 0)) {
    return speech::Res(INITIALIZATION_ERROR,
                       "histogram range too small for histogram_buckets");
  }
  histogram_.Init(range, buckets);
  // A hypothesis that costs at least this much more than the frame's best
  // cannot be kept by the next frame, however that frame's threshold comes
  // out: neither its self-loop nor its step forward passes the next
  // emitting threshold (at most beam + state penalty without a histogram
  // floor), its exit fails this frame's arc-end threshold, and as an
  // entry's cheapest cost it falls in a histogram bucket at or beyond the
  // beam, so that the next frame's histogram threshold does not depend on
  // it. ExpandEmitting writes such hypotheses without their trace.
  {
    const S beam = this->beam_ + this->state_penalty_;
    const S bucket = histogram_.bucket_size();
    S margin = beam - std::min(this->loop_penalty_, this->next_penalty_);
    margin = std::max<S>(margin, this->beam_ - this->state_penalty_ -
                                     this->next_penalty_ -
                                     std::min<S>(0, this->word_penalty_));
    margin = std::max<S>(margin, beam + 2 * bucket);
    cull_ = this->min_arcs_ <= 0 && margin > 0 && margin < kInfinity;
    cull_margin_ = cull_ ? margin : std::numeric_limits<S>::max();
  }
  best_hyp_valid_ = false;
  partitions_.clear();
  auto partition = std::make_unique<Partition>();
  const size_t bytes =
      static_cast<size_t>(std::max<int32_t>(0, params.search_buffer_size()));
  partition->current.Resize(bytes);
  partition->next.Resize(bytes);
  partitions_.push_back(std::move(partition));
  ReleaseAll();
  slots_.UseDirectIndex(this->DirectIndexStates());
  if (params.num_threads() >= 2) {
    return speech::Res(INITIALIZATION_ERROR,
                       "multi-thread decoder implementation is not available");
  }
  return speech::Res::OK();
}

template <typename G, typename S>
void SearchSpace<G, S>::BeginScoreFrame() {
  if (++score_epoch_ == 0) {
    std::fill(score_stamps_.begin(), score_stamps_.end(), 0u);
    score_epoch_ = 1;
  }
}

template <typename G, typename S>
void SearchSpace<G, S>::NoHmm(int32_t ilabel, int32_t state) const {
  CHECK(ilabel >= 0 && ilabel < num_hmms_)
      << "input label " << ilabel << " of graph state " << state
      << " names no HMM (the HMM list has " << num_hmms_ << ")";
}

template <typename G, typename S>
void SearchSpace<G, S>::InitArcs(StateRecord* record) {
  StateArcSpan* span = slots_.Span(record->state);
  if (span != nullptr && span->num_arcs >= 0) {
    record->arcs = static_cast<const Arc*>(span->arcs);
    record->num_arcs = span->num_arcs;
    record->has_input_epsilons = span->has_input_epsilons;
    return;
  }
  const auto& fst = this->decoder_graph_->fst();
  fst::ArcIteratorData<Arc> data;
  fst.InitArcIterator(record->state, &data);
  if (data.base != nullptr || data.ref_count != nullptr) {
    const size_t slot = static_cast<size_t>(record->slot);
    if (slot >= slot_arcs_.size()) slot_arcs_.resize(slot + 1);
    slot_arcs_[slot] = SlotArcs{data.base, data.base != nullptr ? nullptr : data.ref_count};
  }
  if (data.base != nullptr) {
    record->arcs = nullptr;
    record->num_arcs = static_cast<int32_t>(fst.NumArcs(record->state));
  } else {
    record->arcs = data.arcs;
    record->num_arcs = static_cast<int32_t>(data.narcs);
  }
  if (record->num_arcs > 0) {
    if (this->ilabel_sorted_) {
      record->has_input_epsilons = ArcAt(*record, 0).ilabel == 0;
    } else {
      for (int32_t a = 0; a < record->num_arcs; ++a) {
        if (ArcAt(*record, a).ilabel == 0) {
          record->has_input_epsilons = true;
          break;
        }
      }
    }
  }
  // Arcs that lie in the FST itself stay where they are: the state's next
  // record takes them from the span without asking the FST.
  if (span != nullptr && data.base == nullptr && data.ref_count == nullptr) {
    span->arcs = record->arcs;
    span->num_arcs = record->num_arcs;
    span->has_input_epsilons = record->has_input_epsilons;
  }
}

template <typename G, typename S>
void SearchSpace<G, S>::ReleaseRecord(const StateRecord& record) {
  const size_t slot = static_cast<size_t>(record.slot);
  if (slot < slot_arcs_.size()) {
    SlotArcs& owned = slot_arcs_[slot];
    if (owned.base != nullptr) {
      delete owned.base;
    } else if (owned.ref_count != nullptr) {
      --(*owned.ref_count);
    }
    owned = SlotArcs();
  }
  slots_.Release(record.slot);
}

template <typename G, typename S>
void SearchSpace<G, S>::ReleaseAll() {
  for (const StateRecord& record : records_) ReleaseRecord(record);
  records_.clear();
  next_records_.clear();
  slots_.Clear();
}

template <typename G, typename S>
int32_t SearchSpace<G, S>::GetOrCreateState(int32_t state) {
  bool inserted = false;
  const int32_t slot = slots_.FindOrInsert(state, &inserted);
  if (!inserted) return slots_.value(slot);
  const int32_t index = static_cast<int32_t>(records_.size());
  records_.emplace_back();
  StateRecord& record = records_.back();
  record.state = state;
  record.slot = slot;
  InitArcs(&record);
  slots_.value(slot) = index;
  SearchBuffer& buffer = current();
  buffer.AppendStateIndex(index);
  buffer.AppendInt32(-1);
  buffer.AppendInt32(-1);
  return index;
}

template <typename G, typename S>
void SearchSpace<G, S>::Clear() {
  heap_.Clear();
  for (auto& partition : partitions_) {
    partition->current.Reset();
    partition->next.Reset();
  }
  num_exits_ = 0;
  num_entry_best_ = 0;
  entry_best_valid_ = false;
  best_hyp_valid_ = false;
  ReleaseAll();
  this->backtrace_->Clear();
}

template <typename G, typename S>
void SearchSpace<G, S>::AddStartToken(int32_t state, Trace* trace) {
  const int32_t index = GetOrCreateState(state);
  StateRecord& record = records_[static_cast<size_t>(index)];
  record.trace = trace;
  record.cost = 0;
  record.owns_trace = true;
  if (record.has_input_epsilons) {
    heap_.PushOrUpdate(index);
    ExpandEpsilons(kInfinity);
  }
}

template <typename G, typename S>
S SearchSpace<G, S>::ComputeThreshold(int32_t active, S beam,
                                      S previous_best) {
  using hmm_search_internal::kHeaderBytes;
  using hmm_search_internal::kIndexBytes;
  const bool over_max = this->max_arcs_ < active;
  if (!over_max && this->min_arcs_ <= 0) return beam;
  histogram_.Clear();
  if (entry_best_valid_) {
    const S* entry_best = entry_best_.data();
    for (size_t i = 0; i < num_entry_best_; ++i) {
      histogram_.Add(entry_best[i] - previous_best);
    }
  }
  const SearchBuffer& buffer = current();
  size_t pos = entry_best_valid_ ? buffer.size() : 0;
  while (pos < buffer.size()) {
    pos += kIndexBytes;
    for (;;) {
      const int32_t position = buffer.Load<int32_t>(pos);
      const int32_t count = buffer.Load<int32_t>(pos + sizeof(int32_t));
      if (position < 0) {
        pos += hmm_search_internal::kTerminatorBytes;
        break;
      }
      pos += kHeaderBytes;
      S best = kInfinity;
      for (int32_t i = 0; i < count; ++i, pos += sizeof(Hyp)) {
        best = std::min(best, buffer.Load<Hyp>(pos).cost);
      }
      histogram_.Add(best - previous_best);
    }
  }
  if (over_max) {
    const S t_max = histogram_.Threshold(this->max_arcs_);
    if (t_max < beam) beam = t_max;
  }
  if (this->min_arcs_ > 0) {
    beam = std::max(beam, histogram_.Threshold(this->min_arcs_));
  }
  return beam;
}

template <typename G, typename S>
int32_t SearchSpace<G, S>::ExpandEmitting(S threshold) {
  using hmm_search_internal::ArcHeader;
  using hmm_search_internal::kArcLookahead;
  using hmm_search_internal::kHeaderBytes;
  using hmm_search_internal::kIndexBytes;
  using hmm_search_internal::kPrefetchRecords;
  using hmm_search_internal::kTerminatorBytes;
  using hmm_search_internal::Prefetch;
  Partition& part = *partitions_[0];
  SearchBuffer& cur = part.current;
  SearchBuffer& next = part.next;
  next.Reset();
  score_frame_ = this->current_frame_;
  BeginScoreFrame();
  S best = kInfinity;
  S best_acoustic = kInfinity;
  int32_t kept_arcs = 0;
  const S previous_best = this->previous_best_;
  const S loop_penalty = this->loop_penalty_;
  const S next_penalty = this->next_penalty_;
  const float activation = this->activate_with_lm_ ? 1.0f : 0.0f;

  // Everything the walk writes is reached through locals: its stores into
  // the byte buffer may alias any memory, and members read through `this`
  // would be loaded again after each of them.
  //
  // The records kept for the next frame, each a copy of one of this
  // frame's.
  const size_t num_records = records_.size();
  if (next_records_.size() < num_records) next_records_.resize(num_records);
  StateRecord* const kept_records = next_records_.data();
  const StateRecord* const records = records_.data();
  int32_t num_kept = 0;
  // The next buffer, written at out + w.
  char* out = next.data();
  size_t w = 0;
  size_t capacity = next.capacity();
  auto room = [&](size_t bytes) SEARCH_INLINE {
    if (capacity - w < bytes) {
      next.SetEnd(w, 0);
      next.Reserve(bytes);
      out = next.data();
      capacity = next.capacity();
    }
  };
  // The cheapest hypothesis of each entry written, which the next frame's
  // histogram counts instead of walking the buffer again.
  S* entry_best = entry_best_.data();
  size_t num_entry_best = 0;
  size_t entry_best_capacity = entry_best_.size();
  auto push_entry_best = [&](S cost) SEARCH_INLINE {
    if (num_entry_best == entry_best_capacity) {
      entry_best_.resize(std::max<size_t>(1024, 2 * entry_best_capacity));
      entry_best = entry_best_.data();
      entry_best_capacity = entry_best_.size();
    }
    entry_best[num_entry_best++] = cost;
  };
  // The hypothesis of an arc's last HMM state leaves the arc in
  // ExpandArcEnds, which reads it from here rather than from the buffer, the
  // state record and the graph again.
  Exit* exits = exits_.data();
  size_t num_exits = 0;
  size_t exits_capacity = exits_.size();
  auto add_exit = [&](const ArcHeader& arc, const Hyp& last) SEARCH_INLINE {
    if (num_exits == exits_capacity) {
      exits_.resize(std::max<size_t>(1024, 2 * exits_capacity));
      exits = exits_.data();
      exits_capacity = exits_.size();
    }
    exits[num_exits++] = Exit{arc.nextstate, arc.ilabel, arc.olabel,
                              arc.weight,    last.trace, last.cost};
  };
  const speech::HmmEntry* const* const hmm_table = hmms_.data();
  const int32_t* const* const hmm_states = hmm_states_.data();
  const size_t num_hmm_table = hmms_.size();
  auto hmm_at = [&](int32_t ilabel, int32_t state) SEARCH_INLINE -> const speech::HmmEntry& {
    if (static_cast<size_t>(static_cast<uint32_t>(ilabel)) >= num_hmm_table) {
      NoHmm(ilabel, state);
    }
    return *hmm_table[static_cast<size_t>(ilabel)];
  };
  // Acoustic scores of this frame, each asked of the score cache once.
  speech::ScoreCacheInterface* const cache = this->score_cache_;
  const int32_t frame = score_frame_;
  uint32_t* const score_stamps = score_stamps_.data();
  S* const scores = scores_.data();
  const size_t num_scored = scores_.size();
  const uint32_t epoch = score_epoch_;
  // The frame's best acoustic score is the lowest of those asked: each is
  // asked for a kept hypothesis.
  auto acoustic = [&](int32_t acoustic_state) SEARCH_INLINE {
    const size_t s = static_cast<size_t>(acoustic_state);
    if (s >= num_scored) {
      const S asked = Traits::Score(cache, frame, acoustic_state);
      best_acoustic = std::min(best_acoustic, asked);
      return asked;
    }
    if (score_stamps[s] != epoch) {
      score_stamps[s] = epoch;
      const S asked = Traits::Score(cache, frame, acoustic_state);
      scores[s] = asked;
      best_acoustic = std::min(best_acoustic, asked);
      return asked;
    }
    return scores[s];
  };
  // Adds the acoustic score of `acoustic_state` to a kept hypothesis.
  // An upper bound of this frame's best: the best so far, and from the
  // start the cost that the last frame's cheapest hypothesis reaches by its
  // self-loop (it is kept, and its new cost is at most that). Hypotheses
  // costing cull_margin_ more than it are out of reach of the next frame.
  const S cull_margin = cull_margin_;
  S bound = kInfinity;
  int32_t best_state = -1;
  // Adds the acoustic score of `acoustic_state` to a kept hypothesis.
  auto score = [&](Hyp& hyp, int32_t acoustic_state) SEARCH_INLINE {
    const S acoustic_cost = acoustic(acoustic_state);
    const S total = hyp.cost + acoustic_cost;
    if (total < best) {
      best = total;
      best_state = acoustic_state;
      if (total < bound) bound = total;
    }
    hyp.cost = Traits::Saturate(total);
  };
  // A kept hypothesis that the next frame cannot keep.
  auto out_of_reach = [&](const Hyp& hyp) SEARCH_INLINE {
    return hyp.cost - bound >= cull_margin;
  };
  if (cull_ && best_hyp_valid_) {
    const S loop = (best_hyp_cost_ - previous_best) + loop_penalty;
    if (loop < threshold) {
      Hyp probe{nullptr, loop};
      const S saved_best = best;
      score(probe, best_hyp_state_);
      best = saved_best;
      best_state = -1;
      bound = std::min(bound, probe.cost);
    }
  }
  const Hyp* const null_hyps = null_hyps_.data();

  const char* const in = cur.data();
  const size_t end = cur.size();
  size_t pos = 0;
  // The records lie in the order of their entries, so the arcs that the
  // record kArcLookahead entries on expands first are fetched from it. Only
  // a record with a token reads its state's arcs: the others continue their
  // entries from what the entries hold.
  const size_t ahead_end = num_records >= kPrefetchRecords ? num_records : 0;
  size_t ahead = 0;
  auto prefetch_arcs = [&](const StateRecord& r) SEARCH_INLINE {
    if (r.trace == nullptr || r.arcs == nullptr) return;
    Prefetch(r.arcs);
    if (r.num_arcs > 1) Prefetch(r.arcs + (r.num_arcs - 1));
  };
  for (; ahead < kArcLookahead && ahead < ahead_end; ++ahead) {
    prefetch_arcs(records[ahead]);
  }
  while (pos < end) {
    if (ahead < ahead_end) prefetch_arcs(records[ahead++]);
    int32_t index;
    std::memcpy(&index, in + pos, sizeof(index));
    const StateRecord& record = records[static_cast<size_t>(index)];
    pos += kIndexBytes;
    room(kIndexBytes + kTerminatorBytes);
    const size_t entry_start = w;
    std::memcpy(out + w, &num_kept, sizeof(num_kept));
    w += kIndexBytes;
    Trace* const source = record.trace;
    const S base = record.cost - previous_best;
    const int32_t kept_before = kept_arcs;
    int32_t old_position;
    std::memcpy(&old_position, in + pos, sizeof(old_position));

    // Continues the old entry at pos into a new one; an entry left without
    // a live hypothesis is dropped.
    auto continue_entry = [&]() SEARCH_INLINE {
      ArcHeader arc;
      std::memcpy(&arc, in + pos, sizeof(arc));
      // An entry written without its hypotheses holds none with a trace.
      const bool stub = arc.count < 0;
      const int32_t n = stub ? -arc.count : arc.count;
      const char* const old_hyps =
          stub ? reinterpret_cast<const char*>(null_hyps) : in + pos + kHeaderBytes;
      pos += kHeaderBytes + (stub ? 0 : static_cast<size_t>(n) * sizeof(Hyp));
      if (stub && source == nullptr) {
        std::memcpy(&old_position, in + pos, sizeof(old_position));
        return;
      }
      arc.count = n;
      const size_t bytes = kHeaderBytes + static_cast<size_t>(n) * sizeof(Hyp);
      room(bytes + kTerminatorBytes);
      const size_t at = w;
      std::memcpy(out + w, &arc, sizeof(arc));
      char* const new_hyps = out + w + kHeaderBytes;
      w += bytes;
      // The entry's label named an HMM when the arc was entered.
      const int32_t* const states = hmm_states[static_cast<size_t>(arc.ilabel)];
      // The hypothesis moving forward into state i (entering the arc into
      // state 0).
      Trace* carry_trace = source;
      S carry_cost =
          source != nullptr ? base + Traits::FromFloat(arc.weight) : kInfinity;
      S cheapest = kInfinity;
      bool any = false;
      bool reachable = false;
      // One HMM state; selects rather than branches decide between the
      // self-loop and the step forward, whose winner a branch-predictor
      // cannot learn.
      auto step = [&](int32_t i, bool last) SEARCH_INLINE {
        Hyp old;
        std::memcpy(&old, old_hyps + i * sizeof(Hyp), sizeof(old));
        const bool live = old.trace != nullptr;
        const S relative = old.cost - previous_best;
        const S loop = relative + loop_penalty;
        // The self-loop must be strictly cheaper than entering or moving
        // forward.
        const bool take_loop = live & (loop < carry_cost);
        Hyp hyp{take_loop ? old.trace : carry_trace,
                take_loop ? loop : carry_cost};
        carry_trace = old.trace;
        carry_cost = live ? relative + next_penalty : kInfinity;
        if ((hyp.trace != nullptr) & (hyp.cost < threshold)) {
          score(hyp, states[i]);
          cheapest = std::min(cheapest, hyp.cost);
          any = true;
          if (out_of_reach(hyp)) {
            hyp = Hyp{nullptr, kInfinity};
          } else {
            reachable = true;
            if (last) add_exit(arc, hyp);
          }
        } else {
          hyp = Hyp{nullptr, kInfinity};
        }
        std::memcpy(new_hyps + i * sizeof(Hyp), &hyp, sizeof(hyp));
      };
      if (n == 3) {
        // The common topology, unrolled.
        step(0, false);
        step(1, false);
        step(2, true);
      } else {
        for (int32_t i = 0; i < n; ++i) step(i, i + 1 == n);
      }
      if (any) {
        ++kept_arcs;
        push_entry_best(cheapest);
        if (!reachable) {
          const int32_t stub_count = -n;
          std::memcpy(out + at + sizeof(int32_t), &stub_count, sizeof(stub_count));
          w = at + kHeaderBytes;
        }
      } else {
        w = at;
      }
      std::memcpy(&old_position, in + pos, sizeof(old_position));
    };

    if (source != nullptr) {
      for (int32_t a = 0; a < record.num_arcs; ++a) {
        if (old_position == a) {
          continue_entry();
          continue;
        }
        const Arc& arc = ArcAt(record, a);
        if (arc.ilabel == 0) continue;
        const speech::HmmEntry& hmm = hmm_at(arc.ilabel, record.state);
        // An HMM without states (malformed list) has nothing to enter.
        if (hmm.num_states <= 0) continue;
        const float weight = arc.weight.Value();
        if (Traits::FromFloat(static_cast<float>(base) + weight * activation) <
            threshold) {
          // The activation test alone decides: the entering cost is not
          // tested again (with activate_with_lm false it counts no weight,
          // and an int cost truncates the weight apart from base).
          const int32_t n = hmm.num_states;
          const size_t bytes =
              kHeaderBytes + static_cast<size_t>(n) * sizeof(Hyp);
          room(bytes + kTerminatorBytes);
          const ArcHeader header{a, n, arc.ilabel, arc.olabel, arc.nextstate,
                                 weight};
          std::memcpy(out + w, &header, sizeof(header));
          char* const hyps = out + w + kHeaderBytes;
          w += bytes;
          Hyp hyp{source, base + Traits::FromFloat(weight)};
          score(hyp, hmm.states[0]);
          push_entry_best(std::min(kInfinity, hyp.cost));
          ++kept_arcs;
          if (out_of_reach(hyp)) {
            const int32_t stub_count = -n;
            std::memcpy(out + w - bytes + sizeof(int32_t), &stub_count,
                        sizeof(stub_count));
            w -= bytes - kHeaderBytes;
            continue;
          }
          std::memcpy(hyps, &hyp, sizeof(hyp));
          if (n == 1) add_exit(header, hyp);
          const Hyp empty{nullptr, kInfinity};
          for (int32_t i = 1; i < n; ++i) {
            std::memcpy(hyps + i * sizeof(Hyp), &empty, sizeof(empty));
          }
        }
      }
    } else {
      // Without a token only the old entries continue.
      while (old_position >= 0) continue_entry();
    }
    pos += kTerminatorBytes;
    const int32_t terminator[2] = {-1, -1};
    std::memcpy(out + w, terminator, sizeof(terminator));
    w += kTerminatorBytes;
    if (kept_arcs > kept_before || record.cost < threshold) {
      StateRecord& kept = kept_records[num_kept];
      kept = record;
      kept.trace = nullptr;
      kept.cost = kInfinity;
      kept.owns_trace = false;
      slots_.value(kept.slot) = num_kept;
      ++num_kept;
    } else {
      w = entry_start;
      ReleaseRecord(record);
    }
  }
  next.SetEnd(w, num_kept);
  next_records_.resize(static_cast<size_t>(num_kept));
  records_.swap(next_records_);
  num_entry_best_ = num_entry_best;
  entry_best_valid_ = true;
  num_exits_ = num_exits;
  cur.Swap(&next);
  part.kept_arcs = kept_arcs;
  part.best = best;
  part.best_acoustic = best_acoustic;
  best_hyp_valid_ = best_state >= 0;
  best_hyp_cost_ = Traits::Saturate(best);
  best_hyp_state_ = best_state;
  this->frame_best_ = best;
  if (this->frame_score_window_ != nullptr) {
    this->frame_score_window_->Update(this->current_frame_,
                                      static_cast<float>(best_acoustic));
  }
  return kept_arcs;
}

template <typename G, typename S>
bool SearchSpace<G, S>::Arrive(int32_t dest_index, Trace* from, int32_t ilabel,
                               int32_t olabel, float weight, S cost) {
  StateRecord* dest = &records_[static_cast<size_t>(dest_index)];
  const bool owned = dest->owns_trace;
  Trace* to = owned ? dest->trace : nullptr;
  Trace* trace = this->backtrace_->Extend(
      from, to, ilabel, olabel, this->current_frame_, weight,
      static_cast<float>(cost + this->offset_));
  S c;
  if (trace == from && trace != to) {
    // Nothing was made for dest: the token is the source's trace at the
    // search's own cost.
    c = cost;
    if (!(c < dest->cost)) return false;
    dest->trace = trace;
    dest->owns_trace = false;
  } else {
    c = Traits::Relative(trace->cost, this->offset_);
    if (owned || dest->trace == nullptr || c < dest->cost) {
      dest->trace = trace;
      dest->owns_trace = true;
    }
    if (!(c < dest->cost)) return false;
  }
  dest->cost = c;
  if (c < this->frame_best_) this->frame_best_ = c;
  if (dest->has_input_epsilons) heap_.PushOrUpdate(dest_index);
  return true;
}

template <typename G, typename S>
void SearchSpace<G, S>::ExpandArcEnds(S threshold) {
  using hmm_search_internal::kArcEndLookahead;
  using hmm_search_internal::Prefetch;
  // The exits are in buffer order, the order of the arc entries they leave.
  // Cursors run ahead of them: the far one fetches the destinations' slots,
  // the near one their records, or the arc spans of those without one.
  const size_t n = num_exits_;
  const Exit* exits = exits_.data();
  for (size_t i = 0; i < n; ++i) {
    if (i + 2 * kArcEndLookahead < n) {
      slots_.Prefetch(exits[i + 2 * kArcEndLookahead].nextstate);
    }
    if (i + kArcEndLookahead < n) {
      const int32_t ahead_state = exits[i + kArcEndLookahead].nextstate;
      const int32_t slot = slots_.Find(ahead_state);
      if (slot >= 0) {
        const size_t ahead = static_cast<size_t>(slots_.value(slot));
        if (ahead < records_.size()) Prefetch(&records_[ahead]);
      } else if (const StateArcSpan* span = slots_.Span(ahead_state)) {
        Prefetch(span);
      }
    }
    const Exit& exit = exits[i];
    S cost = exit.cost + this->next_penalty_;
    if (!IsNoWord(exit.olabel)) cost += this->word_penalty_;
    if (!(cost < threshold)) continue;
    const int32_t dest = GetOrCreateState(exit.nextstate);
    Arrive(dest, exit.trace, exit.ilabel, exit.olabel, exit.weight, cost);
  }
}

template <typename G, typename S>
void SearchSpace<G, S>::ExpandEpsilons(S threshold) {
  const S limit = this->epsilon_prune_ ? threshold : kInfinity;
  while (!heap_.Empty()) {
    // The record is named by its index: arrivals may add records and move
    // the array, and may lower this record's own cost on the way.
    const size_t index = static_cast<size_t>(heap_.Pop());
    const int32_t num_arcs = records_[index].num_arcs;
    for (int32_t a = 0; a < num_arcs; ++a) {
      const Arc arc = ArcAt(records_[index], a);
      if (arc.ilabel != 0) {
        if (this->ilabel_sorted_) break;
        continue;
      }
      const float weight = arc.weight.Value();
      S cost = Traits::FromFloat(static_cast<float>(records_[index].cost) + weight);
      if (!IsNoWord(arc.olabel)) cost += this->word_penalty_;
      if (!(cost < limit)) continue;
      const int32_t dest = GetOrCreateState(arc.nextstate);
      Arrive(dest, records_[index].trace, 0, arc.olabel, weight, cost);
    }
  }
}

template <typename G, typename S>
void SearchSpace<G, S>::CollectGarbage() {
  using hmm_search_internal::kHeaderBytes;
  using hmm_search_internal::kIndexBytes;
  const SearchBuffer& buffer = current();
  Backtrace* backtrace = this->backtrace_;
  size_t pos = 0;
  while (pos < buffer.size()) {
    StateRecord* record = &records_[buffer.Load<int32_t>(pos)];
    pos += kIndexBytes;
    if (record->trace != nullptr) backtrace->Mark(record->trace);
    for (;;) {
      const int32_t position = buffer.Load<int32_t>(pos);
      const int32_t count = buffer.Load<int32_t>(pos + sizeof(int32_t));
      if (position < 0) {
        pos += hmm_search_internal::kTerminatorBytes;
        break;
      }
      pos += kHeaderBytes;
      for (int32_t i = 0; i < count; ++i, pos += sizeof(Hyp)) {
        Trace* trace = buffer.Load<Hyp>(pos).trace;
        if (trace != nullptr) backtrace->Mark(trace);
      }
    }
  }
  backtrace->Sweep(backtrace->lattice_beam());
}

template <typename G, typename S>
bool SearchSpace<G, S>::CollectResultTokens(bool close_paths,
                                            std::vector<Trace*>* entries,
                                            float* best_cost,
                                            float* final_cost) {
  using hmm_search_internal::kHeaderBytes;
  using hmm_search_internal::kIndexBytes;
  *best_cost = 1e20f;
  *final_cost = 0;
  // The search's cost of each entry, kept beside it.
  std::vector<float> costs;
  for (const Trace* trace : *entries) costs.push_back(trace->cost);
  Trace* best_trace = nullptr;
  S best_hyp_cost = kInfinity;
  StateRecord* best_state = nullptr;
  int32_t best_position = -1;
  const int32_t frame = this->current_frame_;
  const int32_t sentence_end = this->sentence_end_label_;
  const SearchBuffer& buffer = current();
  size_t pos = 0;
  while (pos < buffer.size()) {
    StateRecord* record = &records_[buffer.Load<int32_t>(pos)];
    pos += kIndexBytes;
    if (record->trace != nullptr &&
        this->decoder_graph_->IsFinal(record->state)) {
      float fw = this->decoder_graph_->FinalCost(record->state);
      const float cost = static_cast<float>(record->cost + this->offset_);
      Trace* trace = record->trace;
      float entry_cost = cost;
      if (close_paths && (fw != 0 || sentence_end > 0)) {
        Trace* closed = this->backtrace_->Extend(trace, nullptr, 0,
                                                 sentence_end, frame, fw,
                                                 cost + fw);
        if (closed != trace) fw = closed->cost - cost;
        trace = closed;
        entry_cost = cost + fw;
      }
      if (entries->empty()) {
        *final_cost = fw;
        entries->push_back(trace);
        costs.push_back(entry_cost);
      } else if (entry_cost < costs[0]) {
        *final_cost = fw;
        entries->push_back((*entries)[0]);
        costs.push_back(costs[0]);
        (*entries)[0] = trace;
        costs[0] = entry_cost;
      } else {
        entries->push_back(trace);
        costs.push_back(entry_cost);
      }
    }
    for (;;) {
      const int32_t position = buffer.Load<int32_t>(pos);
      const int32_t count = buffer.Load<int32_t>(pos + sizeof(int32_t));
      if (position < 0) {
        pos += hmm_search_internal::kTerminatorBytes;
        break;
      }
      pos += kHeaderBytes;
      for (int32_t i = 0; i < count; ++i, pos += sizeof(Hyp)) {
        if (this->require_final_) continue;
        const Hyp hyp = buffer.Load<Hyp>(pos);
        if (hyp.trace != nullptr && hyp.cost < best_hyp_cost) {
          best_trace = hyp.trace;
          best_hyp_cost = hyp.cost;
          best_state = record;
          best_position = position;
        }
      }
    }
  }
  if (!entries->empty()) {
    if (close_paths && entries->size() >= 2) {
      Trace* common = nullptr;
      for (size_t i = 0; i < entries->size(); ++i) {
        common = this->backtrace_->Extend((*entries)[i], common, 0, 0, frame,
                                          0, costs[i]);
      }
      entries->assign(1, common);
    }
    *best_cost = costs[0];
    return true;
  }
  if (!this->require_final_ && best_trace != nullptr) {
    const float cost = static_cast<float>(best_hyp_cost + this->offset_);
    Trace* trace = best_trace;
    if (close_paths) {
      const Arc arc = ArcAt(*best_state, best_position);
      trace = this->backtrace_->Extend(trace, nullptr, arc.ilabel, arc.olabel,
                                       frame, arc.weight.Value(), cost);
    }
    *best_cost = cost;
    entries->push_back(trace);
  }
  return false;
}

template <typename G, typename S>
void SearchSpace<G, S>::GetNBest(
    int32_t n, bool include_final_states,
    std::vector<std::pair<Trace*, int32_t>>* out) {
  out->clear();
  if (n < 1) return;
  struct Candidate {
    S cost;
    Trace* trace;
    int32_t state;
  };
  auto costlier = [](const Candidate& a, const Candidate& b) {
    return a.cost < b.cost;
  };
  std::vector<Candidate> heap;
  using hmm_search_internal::kHeaderBytes;
  using hmm_search_internal::kIndexBytes;
  const SearchBuffer& buffer = current();
  size_t pos = 0;
  while (pos < buffer.size()) {
    StateRecord* record = &records_[buffer.Load<int32_t>(pos)];
    pos += kIndexBytes;
    for (;;) {
      const int32_t position = buffer.Load<int32_t>(pos);
      const int32_t count = buffer.Load<int32_t>(pos + sizeof(int32_t));
      pos += hmm_search_internal::EntryBytes(position, count, sizeof(Hyp));
      if (position < 0) break;
    }
    if (record->trace == nullptr) continue;
    if (!include_final_states && this->decoder_graph_->IsFinal(record->state)) {
      continue;
    }
    const Candidate candidate{record->cost, record->trace, record->state};
    if (static_cast<int32_t>(heap.size()) < n) {
      heap.push_back(candidate);
      if (static_cast<int32_t>(heap.size()) == n) {
        std::make_heap(heap.begin(), heap.end(), costlier);
      }
    } else if (candidate.cost < heap.front().cost) {
      std::pop_heap(heap.begin(), heap.end(), costlier);
      heap.back() = candidate;
      std::push_heap(heap.begin(), heap.end(), costlier);
    }
  }
  if (static_cast<int32_t>(heap.size()) < n) {
    std::make_heap(heap.begin(), heap.end(), costlier);
  }
  for (const Candidate& c : heap) out->emplace_back(c.trace, c.state);
}

template <typename G, typename S>
void SearchSpace<G, S>::KeepHypothesesWithWordPrefix(
    const std::vector<int32_t>& words) {
  if (words.empty()) return;
  using hmm_search_internal::kHeaderBytes;
  using hmm_search_internal::kIndexBytes;
  WordPrefixCheck check(words);
  entry_best_valid_ = false;  // hypotheses may be dropped
  best_hyp_valid_ = false;
  SearchBuffer& buffer = current();
  size_t pos = 0;
  while (pos < buffer.size()) {
    StateRecord* record = &records_[buffer.Load<int32_t>(pos)];
    pos += kIndexBytes;
    if (record->trace != nullptr && !check.Matches(record->trace)) {
      record->trace = nullptr;
      record->cost = kInfinity;
      record->owns_trace = false;
    }
    for (;;) {
      const int32_t position = buffer.Load<int32_t>(pos);
      const int32_t count = buffer.Load<int32_t>(pos + sizeof(int32_t));
      if (position < 0) {
        pos += hmm_search_internal::kTerminatorBytes;
        break;
      }
      pos += kHeaderBytes;
      for (int32_t i = 0; i < count; ++i, pos += sizeof(Hyp)) {
        const Hyp hyp = buffer.Load<Hyp>(pos);
        if (hyp.trace != nullptr && !check.Matches(hyp.trace)) {
          buffer.Store(pos, Hyp{nullptr, kInfinity});
        }
      }
    }
  }
}

template <typename G, typename S>
void SearchSpace<G, S>::WalkForInspector(Inspector* inspector) {
  CHECK(inspector != nullptr);
  if (!inspector->WantsSearchSpace()) return;
  using hmm_search_internal::kHeaderBytes;
  using hmm_search_internal::kIndexBytes;
  const bool arc_tokens = inspector->WantsArcTokens();
  const bool epsilon_arcs = inspector->WantsEpsilonArcs();
  const float offset = static_cast<float>(this->offset_);
  const SearchBuffer& buffer = current();
  size_t pos = 0;
  while (pos < buffer.size()) {
    StateRecord* record = &records_[buffer.Load<int32_t>(pos)];
    pos += kIndexBytes;
    inspector->OnState(record->state);
    inspector->OnToken(record->trace,
                       static_cast<float>(record->cost + this->offset_));
    for (;;) {
      const int32_t position = buffer.Load<int32_t>(pos);
      const int32_t count = buffer.Load<int32_t>(pos + sizeof(int32_t));
      if (position < 0) {
        pos += hmm_search_internal::kTerminatorBytes;
        break;
      }
      pos += kHeaderBytes;
      const Arc arc = ArcAt(*record, position);
      const speech::HmmEntry& hmm = Hmm(arc.ilabel, record->state);
      inspector->OnArc(position, arc.ilabel, arc.olabel, arc.nextstate, &hmm,
                       arc.weight.Value());
      const int32_t stored = hmm_search_internal::StoredHyps(count);
      const int32_t n = count < 0 ? -count : count;
      inspector_tokens_.resize(n);
      for (int32_t i = 0; i < n; ++i) {
        const Hyp hyp = i < stored ? buffer.Load<Hyp>(pos + i * sizeof(Hyp))
                                   : Hyp{nullptr, kInfinity};
        inspector_tokens_[i] =
            InspectorToken{hyp.trace, static_cast<float>(hyp.cost) + offset};
      }
      pos += stored * sizeof(Hyp);
      inspector->OnTokens(inspector_tokens_.data(), n);
      if (arc_tokens) {
        for (const InspectorToken& token : inspector_tokens_) {
          inspector->OnArcToken(token.trace, token.cost);
        }
      }
    }
    if (epsilon_arcs) {
      for (int32_t a = 0; a < record->num_arcs; ++a) {
        const Arc arc = ArcAt(*record, a);
        if (arc.ilabel != 0) {
          if (this->ilabel_sorted_) break;
          continue;
        }
        inspector->OnEpsilonArc(a, arc.ilabel, arc.olabel, arc.nextstate,
                                arc.weight.Value());
      }
    }
  }
}

}  // namespace speech_decoder

#undef SEARCH_INLINE

#endif  // SPEECH_DECODER2_HMM_SEARCH_SPACE_INL_H_
