// Member definitions of SearchSpace; included only by the files that
// instantiate it.
#ifndef SPEECH_DECODER2_HMM_SEARCH_SPACE_INL_H_
#define SPEECH_DECODER2_HMM_SEARCH_SPACE_INL_H_

#include <algorithm>

#include "absl/strings/str_cat.h"

#include "speech/decoder2/hmm_search_space.h"
#include "speech/decoder2/word_prefix_check.h"

namespace speech_decoder {

namespace hmm_search_internal {
constexpr size_t kPointerBytes = sizeof(void*);
constexpr size_t kHeaderBytes = 2 * sizeof(int32_t);

// How many state entries ahead of the one being expanded the walks fetch
// records and arcs into the cache: at wide beams the active states do not
// fit in the cache, and each expansion would otherwise wait on a record
// and on the graph's arcs in turn.
constexpr int kRecordLookahead = 16;
constexpr int kArcLookahead = 8;
constexpr int kArcEndLookahead = 8;
// Buffers smaller than this (active sets that stay in the cache) are walked
// without the cursors, which would only add work.
constexpr size_t kPrefetchBufferBytes = 1 << 20;

inline void Prefetch(const void* p) { __builtin_prefetch(p, 0, 3); }

// The offset past the state entry that starts at pos.
template <size_t kHypBytes>
size_t SkipStateEntry(const SearchBuffer& buffer, size_t pos) {
  pos += kPointerBytes;
  for (;;) {
    const int32_t position = buffer.Load<int32_t>(pos);
    const int32_t count = buffer.Load<int32_t>(pos + sizeof(int32_t));
    pos += kHeaderBytes;
    if (position < 0) return pos;
    pos += static_cast<size_t>(count) * kHypBytes;
  }
}
}  // namespace hmm_search_internal

template <typename G, typename S>
SearchSpace<G, S>::StateRecord::~StateRecord() {
  if (arcs.base != nullptr) {
    delete arcs.base;
  } else if (arcs.ref_count != nullptr) {
    --(*arcs.ref_count);
  }
}

template <typename G, typename S>
SearchSpace<G, S>::SearchSpace(const G* graph) : BasicSearchSpace<G, S>(graph) {}

template <typename G, typename S>
SearchSpace<G, S>::~SearchSpace() {
  heap_.Clear();
  table_.Clear();
}

template <typename G, typename S>
speech::Res SearchSpace<G, S>::InitFromParams(const FstSearchParams& params,
                                              S scale) {
  if (this->hmm_list_ == nullptr) {
    return speech::Res(INITIALIZATION_ERROR,
                       "cannot initialize without an hmm_list");
  }
  num_hmms_ = this->hmm_list_->NumHmms();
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
  partitions_.clear();
  auto partition = std::make_unique<Partition>();
  const size_t bytes =
      static_cast<size_t>(std::max<int32_t>(0, params.search_buffer_size()));
  partition->current.Resize(bytes);
  partition->next.Resize(bytes);
  partitions_.push_back(std::move(partition));
  table_.UseDirectIndex(this->DirectIndexStates());
  if (params.num_threads() >= 2) {
    return speech::Res(INITIALIZATION_ERROR,
                       "multi-thread decoder implementation is not available");
  }
  return speech::Res::OK();
}

template <typename G, typename S>
const speech::HmmEntry& SearchSpace<G, S>::Hmm(int32_t ilabel,
                                                int32_t state) const {
  CHECK(ilabel >= 0 && ilabel < num_hmms_)
      << "input label " << ilabel << " of graph state " << state
      << " names no HMM (the HMM list has " << num_hmms_ << ")";
  return this->hmm_list_->GetHmm(ilabel);
}

template <typename G, typename S>
typename SearchSpace<G, S>::StateRecord* SearchSpace<G, S>::GetOrCreateState(
    int32_t state, SearchBuffer* buffer) {
  bool inserted = false;
  StateRecord*& slot = table_.FindOrInsert(state, &inserted);
  if (!inserted) return slot;
  StateRecord* record = table_.NewRecord();
  slot = record;
  record->state = state;
  auto* span = table_.Span(state);
  if (!this->TakeLearntArcs(record, span)) {
    const auto& fst = this->decoder_graph_->fst();
    fst.InitArcIterator(state, &record->arcs);
    record->num_arcs = static_cast<int32_t>(record->arcs.base != nullptr
                                                ? fst.NumArcs(state)
                                                : record->arcs.narcs);
    this->LearnArcs(record, span);
  }
  buffer->AppendState(record);
  buffer->AppendInt32(-1);
  buffer->AppendInt32(-1);
  return record;
}

template <typename G, typename S>
void SearchSpace<G, S>::Clear() {
  heap_.Clear();
  for (auto& partition : partitions_) {
    partition->current.Reset();
    partition->next.Reset();
  }
  exits_.clear();
  table_.Clear();
  this->backtrace_->Clear();
}

template <typename G, typename S>
void SearchSpace<G, S>::AddStartToken(int32_t state, Trace* trace) {
  StateRecord* record = GetOrCreateState(state, &current());
  record->trace = trace;
  record->cost = 0;
  record->owns_trace = true;
  if (record->has_input_epsilons) {
    heap_.PushOrUpdate(record);
    ExpandEpsilons(kInfinity);
  }
}

template <typename G, typename S>
S SearchSpace<G, S>::ComputeThreshold(int32_t active, S beam,
                                      S previous_best) {
  using hmm_search_internal::kHeaderBytes;
  using hmm_search_internal::kPointerBytes;
  const bool over_max = this->max_arcs_ < active;
  if (!over_max && this->min_arcs_ <= 0) return beam;
  histogram_.Clear();
  const SearchBuffer& buffer = current();
  size_t pos = 0;
  while (pos < buffer.size()) {
    pos += kPointerBytes;
    for (;;) {
      const int32_t position = buffer.Load<int32_t>(pos);
      const int32_t count = buffer.Load<int32_t>(pos + sizeof(int32_t));
      pos += kHeaderBytes;
      if (position < 0) break;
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
  using hmm_search_internal::kArcLookahead;
  using hmm_search_internal::kHeaderBytes;
  using hmm_search_internal::kPointerBytes;
  using hmm_search_internal::kPrefetchBufferBytes;
  using hmm_search_internal::kRecordLookahead;
  using hmm_search_internal::Prefetch;
  using hmm_search_internal::SkipStateEntry;
  Partition& part = *partitions_[0];
  SearchBuffer& cur = part.current;
  SearchBuffer& next = part.next;
  part.pruned.clear();
  next.Reset();
  score_frame_ = this->current_frame_;
  S best = kInfinity;
  S best_acoustic = kInfinity;
  int32_t kept_arcs = 0;
  const S previous_best = this->previous_best_;
  const S loop_penalty = this->loop_penalty_;
  const S next_penalty = this->next_penalty_;
  const float activation = this->activate_with_lm_ ? 1.0f : 0.0f;

  // Adds the acoustic score of `acoustic_state` to a kept hypothesis.
  auto score = [&](Hyp& hyp, int32_t acoustic_state) {
    const S acoustic = Acoustic(acoustic_state);
    const S total = hyp.cost + acoustic;
    best = std::min(best, total);
    best_acoustic = std::min(best_acoustic, acoustic);
    hyp.cost = Traits::Saturate(total);
  };
  // Prunes a hypothesis on the threshold and scores it when it survives;
  // true when it does.
  auto finish = [&](Hyp& hyp, int32_t acoustic_state) {
    if (hyp.trace == nullptr || !(hyp.cost < threshold)) {
      hyp = Hyp{nullptr, kInfinity};
      return false;
    }
    score(hyp, acoustic_state);
    return true;
  };
  // The hypothesis of an arc's last HMM state leaves the arc in
  // ExpandArcEnds, which reads it from here rather than from the buffer, the
  // state record and the graph again.
  exits_.clear();
  auto add_exit = [&](const Arc& arc, const Hyp& last) {
    exits_.push_back(Exit{arc.nextstate, arc.ilabel, arc.olabel,
                          arc.weight.Value(), last.trace, last.cost});
  };
  // Starts an entry of `count` hypotheses in next; returns the offset of
  // the first.
  auto begin_entry = [&](int32_t position, int32_t count) {
    next.AppendInt32(position);
    next.AppendInt32(count);
    return next.AppendRaw(count, sizeof(Hyp));
  };

  const size_t end = cur.size();
  size_t pos = 0;
  // Two cursors run ahead: the far one fetches state records, the near one
  // (whose records are in the cache by then) the arcs they expand first.
  const size_t ahead_end = end >= kPrefetchBufferBytes ? end : 0;
  size_t record_ahead = 0;
  size_t arc_ahead = 0;
  for (int i = 0; i < kRecordLookahead && record_ahead < ahead_end; ++i) {
    if (i < kArcLookahead) {
      arc_ahead = SkipStateEntry<sizeof(Hyp)>(cur, arc_ahead);
    }
    Prefetch(cur.Load<StateRecord*>(record_ahead));
    record_ahead = SkipStateEntry<sizeof(Hyp)>(cur, record_ahead);
  }
  while (pos < end) {
    if (record_ahead < ahead_end) {
      Prefetch(cur.Load<StateRecord*>(record_ahead));
      record_ahead = SkipStateEntry<sizeof(Hyp)>(cur, record_ahead);
    }
    if (arc_ahead < ahead_end) {
      const StateRecord* ahead = cur.Load<StateRecord*>(arc_ahead);
      const int32_t first = ahead->trace != nullptr
                                ? 0
                                : cur.Load<int32_t>(arc_ahead + kPointerBytes);
      if (ahead->arcs.base == nullptr && first >= 0) {
        Prefetch(ahead->arcs.arcs + first);
      }
      arc_ahead = SkipStateEntry<sizeof(Hyp)>(cur, arc_ahead);
    }
    StateRecord* record = cur.Load<StateRecord*>(pos);
    pos += kPointerBytes;
    const size_t entry_start = next.size();
    next.AppendState(record);
    Trace* source = record->trace;
    const S base = record->cost - previous_best;
    const int32_t kept_before = kept_arcs;
    int32_t old_position = cur.Load<int32_t>(pos);

    // Continues the old entry at pos (arc `arc`, HMM `hmm`) into a new one,
    // written in place; an entry left without a live hypothesis is dropped.
    auto continue_entry = [&](int32_t position, const Arc& arc,
                              const speech::HmmEntry& hmm) {
      const int32_t n = cur.Load<int32_t>(pos + sizeof(int32_t));
      pos += kHeaderBytes;
      const size_t old_hyps = pos;
      pos += n * sizeof(Hyp);
      const size_t at = begin_entry(position, n);
      // The hypothesis moving forward into state i.
      Hyp carry{nullptr, kInfinity};
      if (source != nullptr) {
        carry = Hyp{source, base + Traits::FromFloat(arc.weight.Value())};
      }
      bool any = false;
      for (int32_t i = 0; i < n; ++i) {
        Hyp hyp = carry;
        carry = Hyp{nullptr, kInfinity};
        const Hyp old = cur.Load<Hyp>(old_hyps + i * sizeof(Hyp));
        if (old.trace != nullptr) {
          const S relative = old.cost - previous_best;
          const S loop = relative + loop_penalty;
          // The self-loop must be strictly cheaper than entering or
          // moving forward.
          if (loop < hyp.cost) hyp = Hyp{old.trace, loop};
          if (i + 1 < n) carry = Hyp{old.trace, relative + next_penalty};
        }
        if (finish(hyp, hmm.states[i])) any = true;
        next.Store(at + i * sizeof(Hyp), hyp);
        if (i + 1 == n && hyp.trace != nullptr) add_exit(arc, hyp);
      }
      if (any) {
        ++kept_arcs;
      } else {
        next.Shrink(kHeaderBytes + n * sizeof(Hyp));
      }
      old_position = cur.Load<int32_t>(pos);
    };

    if (source != nullptr) {
      for (int32_t a = 0; a < record->num_arcs; ++a) {
        const Arc& arc = record->ArcAt(a);
        if (arc.ilabel == 0) continue;
        const speech::HmmEntry& hmm = Hmm(arc.ilabel, record->state);
        if (old_position == a) {
          continue_entry(a, arc, hmm);
          continue;
        }
        // An HMM without states (malformed list) has nothing to enter.
        if (hmm.num_states <= 0) continue;
        const float weight = arc.weight.Value();
        if (Traits::FromFloat(static_cast<float>(base) + weight * activation) <
            threshold) {
          // The activation test alone decides: the entering cost is not
          // tested again (with activate_with_lm false it counts no weight,
          // and an int cost truncates the weight apart from base).
          const size_t at = begin_entry(a, hmm.num_states);
          Hyp hyp{source, base + Traits::FromFloat(weight)};
          score(hyp, hmm.states[0]);
          next.Store(at, hyp);
          if (hmm.num_states == 1) add_exit(arc, hyp);
          for (int32_t i = 1; i < hmm.num_states; ++i) {
            next.Store(at + i * sizeof(Hyp), Hyp{nullptr, kInfinity});
          }
          ++kept_arcs;
        }
      }
    } else {
      // Without a token only the old entries continue.
      while (old_position >= 0) {
        const int32_t a = old_position;
        const Arc& arc = record->ArcAt(a);
        continue_entry(a, arc, Hmm(arc.ilabel, record->state));
      }
    }
    pos += kHeaderBytes;  // the terminator
    next.AppendInt32(-1);
    next.AppendInt32(-1);
    if (kept_arcs > kept_before || record->cost < threshold) {
      record->trace = nullptr;
      record->cost = kInfinity;
      record->owns_trace = false;
    } else {
      next.Shrink(next.size() - entry_start);
      next.DecrementCount();
      part.pruned.push_back(record->state);
    }
  }
  for (const int32_t state : part.pruned) {
    table_.FreeRecord(table_.Find(state));
    table_.Erase(state);
  }
  cur.Swap(&next);
  part.kept_arcs = kept_arcs;
  part.best = best;
  part.best_acoustic = best_acoustic;
  this->frame_best_ = best;
  if (this->frame_score_window_ != nullptr) {
    this->frame_score_window_->Update(this->current_frame_,
                                      static_cast<float>(best_acoustic));
  }
  return kept_arcs;
}

template <typename G, typename S>
bool SearchSpace<G, S>::Arrive(StateRecord* dest, Trace* from, int32_t ilabel,
                               int32_t olabel, float weight, S cost) {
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
  if (dest->has_input_epsilons) heap_.PushOrUpdate(dest);
  return true;
}

template <typename G, typename S>
void SearchSpace<G, S>::ExpandArcEnds(S threshold) {
  using hmm_search_internal::kArcEndLookahead;
  // The exits are in buffer order, the order of the arc entries they leave.
  // Cursors run ahead of them: the far one fetches the destinations' table
  // slots, the near one their records.
  SearchBuffer& buffer = current();
  const size_t n = exits_.size();
  const Exit* exits = exits_.data();
  for (size_t i = 0; i < n; ++i) {
    if (i + 2 * kArcEndLookahead < n) {
      table_.Prefetch(exits[i + 2 * kArcEndLookahead].nextstate);
    }
    if (i + kArcEndLookahead < n) {
      table_.PrefetchRecord(exits[i + kArcEndLookahead].nextstate);
    }
    const Exit& exit = exits[i];
    S cost = exit.cost + this->next_penalty_;
    if (!IsNoWord(exit.olabel)) cost += this->word_penalty_;
    if (!(cost < threshold)) continue;
    StateRecord* dest = GetOrCreateState(exit.nextstate, &buffer);
    Arrive(dest, exit.trace, exit.ilabel, exit.olabel, exit.weight, cost);
  }
}

template <typename G, typename S>
void SearchSpace<G, S>::ExpandEpsilons(S threshold) {
  const S limit = this->epsilon_prune_ ? threshold : kInfinity;
  while (!heap_.Empty()) {
    StateRecord* record = heap_.Pop();
    for (int32_t a = 0; a < record->num_arcs; ++a) {
      const Arc arc = record->ArcAt(a);
      if (arc.ilabel != 0) {
        if (this->ilabel_sorted_) break;
        continue;
      }
      const float weight = arc.weight.Value();
      S cost = Traits::FromFloat(static_cast<float>(record->cost) + weight);
      if (!IsNoWord(arc.olabel)) cost += this->word_penalty_;
      if (!(cost < limit)) continue;
      StateRecord* dest = GetOrCreateState(arc.nextstate, &current());
      Arrive(dest, record->trace, 0, arc.olabel, weight, cost);
    }
  }
}

template <typename G, typename S>
void SearchSpace<G, S>::CollectGarbage() {
  using hmm_search_internal::kHeaderBytes;
  using hmm_search_internal::kPointerBytes;
  const SearchBuffer& buffer = current();
  Backtrace* backtrace = this->backtrace_;
  size_t pos = 0;
  while (pos < buffer.size()) {
    StateRecord* record = buffer.Load<StateRecord*>(pos);
    pos += kPointerBytes;
    if (record->trace != nullptr) backtrace->Mark(record->trace);
    for (;;) {
      const int32_t position = buffer.Load<int32_t>(pos);
      const int32_t count = buffer.Load<int32_t>(pos + sizeof(int32_t));
      pos += kHeaderBytes;
      if (position < 0) break;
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
  using hmm_search_internal::kPointerBytes;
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
    StateRecord* record = buffer.Load<StateRecord*>(pos);
    pos += kPointerBytes;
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
      pos += kHeaderBytes;
      if (position < 0) break;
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
      const Arc arc = best_state->ArcAt(best_position);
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
  using hmm_search_internal::kPointerBytes;
  const SearchBuffer& buffer = current();
  size_t pos = 0;
  while (pos < buffer.size()) {
    StateRecord* record = buffer.Load<StateRecord*>(pos);
    pos += kPointerBytes;
    for (;;) {
      const int32_t position = buffer.Load<int32_t>(pos);
      const int32_t count = buffer.Load<int32_t>(pos + sizeof(int32_t));
      pos += kHeaderBytes + (position < 0 ? 0 : count * sizeof(Hyp));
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
  using hmm_search_internal::kPointerBytes;
  WordPrefixCheck check(words);
  SearchBuffer& buffer = current();
  size_t pos = 0;
  while (pos < buffer.size()) {
    StateRecord* record = buffer.Load<StateRecord*>(pos);
    pos += kPointerBytes;
    if (record->trace != nullptr && !check.Matches(record->trace)) {
      record->trace = nullptr;
      record->cost = kInfinity;
      record->owns_trace = false;
    }
    for (;;) {
      const int32_t position = buffer.Load<int32_t>(pos);
      const int32_t count = buffer.Load<int32_t>(pos + sizeof(int32_t));
      pos += kHeaderBytes;
      if (position < 0) break;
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
  using hmm_search_internal::kPointerBytes;
  const bool arc_tokens = inspector->WantsArcTokens();
  const bool epsilon_arcs = inspector->WantsEpsilonArcs();
  const float offset = static_cast<float>(this->offset_);
  const SearchBuffer& buffer = current();
  size_t pos = 0;
  while (pos < buffer.size()) {
    StateRecord* record = buffer.Load<StateRecord*>(pos);
    pos += kPointerBytes;
    inspector->OnState(record->state);
    inspector->OnToken(record->trace,
                       static_cast<float>(record->cost + this->offset_));
    for (;;) {
      const int32_t position = buffer.Load<int32_t>(pos);
      const int32_t count = buffer.Load<int32_t>(pos + sizeof(int32_t));
      pos += kHeaderBytes;
      if (position < 0) break;
      const Arc arc = record->ArcAt(position);
      const speech::HmmEntry& hmm = Hmm(arc.ilabel, record->state);
      inspector->OnArc(position, arc.ilabel, arc.olabel, arc.nextstate, &hmm,
                       arc.weight.Value());
      inspector_tokens_.resize(count);
      for (int32_t i = 0; i < count; ++i) {
        const Hyp hyp = buffer.Load<Hyp>(pos + i * sizeof(Hyp));
        inspector_tokens_[i] =
            InspectorToken{hyp.trace, static_cast<float>(hyp.cost) + offset};
      }
      pos += count * sizeof(Hyp);
      inspector->OnTokens(inspector_tokens_.data(), count);
      if (arc_tokens) {
        for (const InspectorToken& token : inspector_tokens_) {
          inspector->OnArcToken(token.trace, token.cost);
        }
      }
    }
    if (epsilon_arcs) {
      for (int32_t a = 0; a < record->num_arcs; ++a) {
        const Arc arc = record->ArcAt(a);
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

#endif  // SPEECH_DECODER2_HMM_SEARCH_SPACE_INL_H_
