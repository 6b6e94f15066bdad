// Member definitions of ExpandedSearchSpaceTpl; included only by the files
// that instantiate it.
#ifndef SPEECH_DECODER2_EXPANDED_SEARCH_SPACE_INL_H_
#define SPEECH_DECODER2_EXPANDED_SEARCH_SPACE_INL_H_

#include <algorithm>
#include <string>

#include "absl/strings/str_cat.h"

#include "speech/decoder2/expanded_search_space.h"
#include "speech/decoder2/word_prefix_check.h"

namespace speech_decoder {

namespace expanded_search_internal {
// Every buffer entry opens with a StateRecord pointer of this size. After it come an optional loop
// record, the arc records in rising arc position, and a terminator record.
constexpr size_t kPointerBytes = sizeof(void*);
// How far ahead of the entry or record being expanded the walks fetch state
// records, arcs and state-table slots into the cache: at wide beams the
// active set does not fit in the cache, and each step would otherwise wait
// on memory in turn.
constexpr int kRecordLookahead = 16;
// Shorter than the record lookahead, because finding a state's arcs means reading its record,
// which should have arrived in the cache by then.
constexpr int kArcLookahead = 8;
// The gap between two neighbouring stages of the walk in ExpandArcEnds, whose three cursors start
// 12, 8 and 4 live records ahead.
constexpr int kArcEndLookahead = 4;
// Buffers smaller than this (active sets that stay in the cache) are walked
// without the cursors, which would only add work.
constexpr size_t kPrefetchBufferBytes = 1 << 20;

// The arguments ask for a read with high locality. A prefetch is a hint and does not fault on a
// bad address.
inline void Prefetch(const void* p) { __builtin_prefetch(p, 0, 3); }

inline std::string BadLabelMessage(int64_t state, int64_t ilabel) {
  return absl::StrCat("decoder graph state ", state, " has an arc with input label ",
                      ilabel,
                      ", which names no acoustic state (labels from 2; an HMM-label "
                      "graph needs expand_decoder_graph)");
}
}  // namespace expanded_search_internal

// Keeps the first fault and drops later ones, so that a graph with many bad arcs logs one line and
// the status names the place where the trouble was first met.
template <typename G, typename S, typename P>
void ExpandedSearchSpaceTpl<G, S, P>::NoteGraphFault(const std::string& message) {
  if (!graph_status_.ok()) return;
  LOG(ERROR) << message;
  graph_status_ = speech::Res(INITIALIZATION_ERROR, message);
}

template <typename G, typename S, typename P>
ExpandedSearchSpaceTpl<G, S, P>::StateRecord::~StateRecord() {
  // A non-null base is an iterator the FST allocated for this record, so the record deletes it.
  // Otherwise the arcs are borrowed from the FST, and the count is lowered to let a caching FST
  // drop them again.
  if (arcs.base != nullptr) {
    delete arcs.base;
  } else if (arcs.ref_count != nullptr) {
    --(*arcs.ref_count);
  }
}

template <typename G, typename S, typename P>
ExpandedSearchSpaceTpl<G, S, P>::~ExpandedSearchSpaceTpl() {
  // The heap points at records the table owns, so it is emptied first.
  heap_.Clear();
  table_.Clear();
}

// Sets up buffers, heap and histograms, and returns an error status at the first unusable graph or
// parameter. The strategy's histograms are initialised only after their ranges and the bucket
// count have passed.
template <typename G, typename S, typename P>
speech::Res ExpandedSearchSpaceTpl<G, S, P>::InitFromParams(
    const FstSearchParams& params, S scale) {
  const int32_t loop =
      params.GetExtension(ExpandedFstSearchParams::id).implicit_loop_model() -
      2;
  // The parameter counts like an arc label, two above the acoustic state: 2 means state 0, 5 means
  // state 3. Anything below 2 turns the implicit loop off, which is kept as -1.
  implicit_loop_state_ = loop < 0 ? -1 : loop;
  const size_t bytes =
      static_cast<size_t>(std::max<int32_t>(0, params.search_buffer_size()));
  current_.Resize(bytes);
  next_.Resize(bytes);
  heap_.Init(this->epsilon_words_, this->word_penalty_, this->ilabel_sorted_);
  // The graph comes from the caller's files: an arc whose input label names
  // no acoustic state (1 is an HMM graph's label, not a state's) fails the
  // session here rather than the search. Lazily expanded graphs are not
  // walked, which would expand them whole.
  {
    const auto& graph = this->decoder_graph_->fst();
    graph_status_ = speech::Res();
    // When the graph is lazily expanded this flag moves the same arc checks to GetOrCreateState,
    // which makes them as each state is first reached.
    check_new_states_ = graph.Properties(fst::kExpanded, false) == 0;
    if (!check_new_states_) {
      for (fst::StateIterator<typename G::FstType> s(graph); !s.Done();
           s.Next()) {
        const auto state = s.Value();
        if (graph.NumArcs(state) > static_cast<size_t>(kMaxArcs)) {
          return speech::Res(
              INITIALIZATION_ERROR,
              absl::StrCat("decoder graph state ", state, " has ",
                           graph.NumArcs(state),
                           " arcs; the expanded-graph search takes at most ",
                           kMaxArcs));
        }
        for (fst::ArcIterator<typename G::FstType> a(graph, state); !a.Done();
             a.Next()) {
          const auto ilabel = a.Value().ilabel;
          // Label 0 is an epsilon and passes; 1 and negative labels are rejected; 2 is the first
          // label that names an acoustic state.
          if (ilabel != 0 && ilabel < 2) {
            return speech::Res(INITIALIZATION_ERROR, expanded_search_internal::BadLabelMessage(state, ilabel));
          }
        }
      }
    }
  }
  // Checked here so that a bad session configuration is an error status,
  // not the histogram's fatal check.
  const int32_t buckets = params.histogram_buckets();
  // Must come before the range tests, which divide by the bucket count.
  if (buckets <= 0) {
    return speech::Res(INITIALIZATION_ERROR,
                       "histogram_buckets must be positive");
  }
  const S range = Traits::FromFloat(static_cast<float>(scale) *
                                    params.histogram_scale());
  // With integer scores the division truncates: a range of 100 over 256 buckets gives 0 and is
  // refused, while 512 over 256 gives 2 and passes.
  if (!(range / static_cast<S>(buckets) > 0)) {
    return speech::Res(INITIALIZATION_ERROR,
                       "histogram range too small for histogram_buckets");
  }
  if constexpr (P::kProspective) {
    // Search parameters can be session resources: a bad value is an error
    // status, not a fatal check.
    if (!(params.rescoring_beam() > 0)) {
      return speech::Res(INITIALIZATION_ERROR,
                         "prospective pruning requires a positive "
                         "rescoring_beam");
    }
    const S rescoring_range = Traits::FromFloat(static_cast<float>(scale) *
                                                params.rescoring_beam());
    if (!(rescoring_range / static_cast<S>(buckets) > 0)) {
      return speech::Res(INITIALIZATION_ERROR,
                         "rescoring_beam too small for histogram_buckets");
    }
    strategy_.arc_histogram.Init(range, buckets);
    strategy_.rescoring_histogram.Init(rescoring_range, buckets);
    strategy_.rescoring_beam = rescoring_range;
    strategy_.max_rescoring_arcs = params.max_rescoring_arcs();
    strategy_.backtrace = this->backtrace_;
    // The window beams start out equal to the normal ones; ExpandArcEnds and ExpandEpsilons derive
    // their limits from them.
    strategy_.window_rescoring_beam = rescoring_range;
    strategy_.window_beam = this->beam_;
    strategy_.narrowed = false;
  } else {
    strategy_.histogram.Init(range, buckets);
  }
  table_.UseDirectIndex(this->DirectIndexStates());
  return speech::Res::OK();
}

// Returns the state's record, making it on first use. A new record also gets an entry in current_
// made of its pointer and a terminator, so that a walk over the buffer finds the state although it
// has no arc records yet.
template <typename G, typename S, typename P>
typename ExpandedSearchSpaceTpl<G, S, P>::StateRecord*
ExpandedSearchSpaceTpl<G, S, P>::GetOrCreateState(int32_t state) {
  bool inserted = false;
  StateRecord*& slot = table_.FindOrInsert(state, &inserted);
  if (!inserted) return slot;
  StateRecord* record = table_.NewRecord();
  slot = record;
  record->state = state;
  auto* span = table_.Span(state);
  // The graph is asked for the arcs only when they were not learnt earlier. Arcs read from the
  // graph are checked first and offered for learning afterwards, with num_arcs already settled.
  if (!this->TakeLearntArcs(record, span)) {
    const auto& fst = this->decoder_graph_->fst();
    fst.InitArcIterator(state, &record->arcs);
    // When the FST supplies an iterator object, the plain arc count in the iterator data is not
    // filled in, so the count comes from the FST.
    const size_t num_arcs =
        record->arcs.base != nullptr ? fst.NumArcs(state) : record->arcs.narcs;
    // An expanded graph passed these checks at Init.
    if (num_arcs > static_cast<size_t>(kMaxArcs)) {
      CHECK(check_new_states_) << "graph state " << state << " has " << num_arcs
                               << " arcs; the expanded search space takes at most "
                               << kMaxArcs;
      NoteGraphFault(absl::StrCat("decoder graph state ", state, " has ", num_arcs,
                                  " arcs; the expanded-graph search takes at most ",
                                  kMaxArcs));
      // With no arcs the state becomes a dead end: the search goes on, and graph_status_ carries
      // the error.
      record->num_arcs = 0;
    } else {
      record->num_arcs = static_cast<int32_t>(num_arcs);
    }
    if (check_new_states_) {
      for (int32_t a = 0; a < record->num_arcs; ++a) {
        const auto ilabel = record->ArcAt(a).ilabel;
        if (ilabel != 0 && ilabel < 2) {
          NoteGraphFault(expanded_search_internal::BadLabelMessage(state, ilabel));
          // Also ends the loop, whose condition reads num_arcs again.
          record->num_arcs = 0;
        }
      }
    }
    this->LearnArcs(record, span);
  }
  current_.AppendState(record);
  current_.Store(current_.AppendRaw(1, sizeof(Record)),
                 Record::Make(nullptr, 0, kTerminatorPosition, 0));
  return record;
}

template <typename G, typename S, typename P>
void ExpandedSearchSpaceTpl<G, S, P>::Clear() {
  current_.Reset();
  next_.Reset();
  this->backtrace_->Clear();
  heap_.Clear();
  table_.Clear();
  if constexpr (P::kProspective) {
    strategy_.narrowed = false;
    strategy_.kept_records = 0;
    strategy_.candidate_records = 0;
    strategy_.reachability_queries = 0;
    strategy_.cached_answers = 0;
  }
}

// Places the first token at cost 0. It is marked as owned, so a later arrival at the same state
// can be merged into its trace, and the epsilon closure runs with an infinite threshold.
template <typename G, typename S, typename P>
void ExpandedSearchSpaceTpl<G, S, P>::AddStartToken(int32_t state,
                                                    Trace* trace) {
  StateRecord* record = GetOrCreateState(state);
  record->trace = trace;
  record->cost = 0;
  record->owns_trace = true;
  if (record->has_input_epsilons) {
    heap_.PushOrUpdate(record);
    ExpandEpsilons(kInfinity);
  }
}

template <typename G, typename S, typename P>
S ExpandedSearchSpaceTpl<G, S, P>::Acoustic(int32_t acoustic_state) {
  const S score =
      Traits::Score(this->score_cache_, this->current_frame_, acoustic_state);
  // The frame's best acoustic score is gathered as a side effect, for ExpandEmitting to pass to
  // the frame score window.
  best_acoustic_ = std::min(best_acoustic_, score);
  return score;
}

// Sorts a cost into one of three bands. With lower 10 and upper 14, a cost of 9 extends and 14 is
// refused; 12 extends as a marked candidate only if the backtrace says the state is reachable from
// the trace. Without prospective pruning the callers pass no middle band.
template <typename G, typename S, typename P>
typename ExpandedSearchSpaceTpl<G, S, P>::Decision
ExpandedSearchSpaceTpl<G, S, P>::Decide(S c, Trace* t, int32_t state, S lower,
                                        S upper, uint8_t* cache, uint8_t taken,
                                        uint8_t reachable, bool update) {
  if (c < lower) return Decision::kExtend;
  if (!(c < upper)) return Decision::kRefuse;
  bool answer = false;
  if constexpr (P::kProspective) {
    // One bit says that the question was asked and the other holds the answer. Both are needed,
    // since an unset answer bit alone could mean either no or not yet asked.
    if ((*cache & taken) != 0) {
      answer = (*cache & reachable) != 0;
      ++strategy_.cached_answers;
    } else {
      answer = strategy_.backtrace->IsReachable(t, state);
      ++strategy_.reachability_queries;
      if (update) *cache |= taken | (answer ? reachable : 0);
    }
  }
  return answer ? Decision::kMark : Decision::kRefuse;
}

// Returns the beam for the next expansion, relative to previous_best. The beam is left as it is
// unless a count exceeds its maximum or a minimum is set; then the live records of current_ are
// counted by cost. Tokens held in the state records are not counted.
template <typename G, typename S, typename P>
S ExpandedSearchSpaceTpl<G, S, P>::ComputeThreshold(int32_t active, S beam,
                                                    S previous_best) {
  using expanded_search_internal::kPointerBytes;
  bool over_max = this->max_arcs_ < active;
  bool over_rescoring = false;
  if constexpr (P::kProspective) {
    strategy_.narrowed = false;
    // The counts come from the last ExpandTokens, not from the active argument, because that
    // function also tells ordinary records from rescoring candidates.
    over_max = this->max_arcs_ < strategy_.kept_records;
    over_rescoring =
        strategy_.max_rescoring_arcs < strategy_.candidate_records;
    if (!over_max && this->min_arcs_ <= 0 && !over_rescoring) return beam;
    strategy_.arc_histogram.Clear();
    strategy_.rescoring_histogram.Clear();
  } else {
    if (!over_max && this->min_arcs_ <= 0) return beam;
    strategy_.histogram.Clear();
  }
  const SearchBuffer& buffer = current_;
  size_t pos = 0;
  while (pos < buffer.size()) {
    pos += kPointerBytes;
    for (;; pos += sizeof(Record)) {
      const Record r = buffer.Load<Record>(pos);
      const int32_t position = r.position();
      if (position == kTerminatorPosition) break;
      // Records emptied by KeepHypothesesWithWordPrefix hold no hypothesis and must not count
      // towards the limits.
      if (r.trace == nullptr) continue;
      const S cost = r.cost - previous_best;
      if constexpr (P::kProspective) {
        // Candidates admitted only by reachability have a limit of their own, so they are kept out
        // of the ordinary histogram. Loop records count as ordinary.
        if (position >= 0 && (r.flags() & kOwnDecisionMarked) != 0) {
          strategy_.rescoring_histogram.Add(cost);
        } else {
          strategy_.arc_histogram.Add(cost);
        }
      } else {
        strategy_.histogram.Add(cost);
      }
    }
    pos += sizeof(Record);
  }
  const ScoreHistogram<S>* histogram;
  if constexpr (P::kProspective) {
    histogram = &strategy_.arc_histogram;
  } else {
    histogram = &strategy_.histogram;
  }
  if (over_max) {
    const S t_max = histogram->Threshold(this->max_arcs_);
    if (t_max < beam) beam = t_max;
  }
  if (this->min_arcs_ > 0) {
    // Applied after the maximum, so the minimum wins when they conflict: from a beam of 10, a
    // maximum threshold of 6 and a minimum threshold of 8 give 8.
    beam = std::max(beam, histogram->Threshold(this->min_arcs_));
  }
  if constexpr (P::kProspective) {
    if (over_rescoring) {
      const S t = strategy_.rescoring_histogram.Threshold(
          strategy_.max_rescoring_arcs);
      if (t < strategy_.rescoring_beam) {
        // Used by the next ExpandTokens in place of the full rescoring beam; each call clears the
        // flag first, so a narrowing lasts for one expansion.
        strategy_.narrowed = true;
        strategy_.narrowed_rescoring_beam = t;
      }
    }
  }
  return beam;
}

// Moves all tokens over one frame and returns the number of records kept. Both minima are reset
// first because the expansion only lowers them.
template <typename G, typename S, typename P>
int32_t ExpandedSearchSpaceTpl<G, S, P>::ExpandEmitting(S threshold) {
  this->frame_best_ = kInfinity;
  best_acoustic_ = kInfinity;
  next_.Reset();
  const int32_t n = ExpandTokens(&current_, &next_, threshold);
  // From here current_ holds the new frame's records, which ExpandArcEnds reads.
  current_.Swap(&next_);
  if (this->frame_score_window_ != nullptr) {
    this->frame_score_window_->Update(this->current_frame_,
                                      static_cast<float>(best_acoustic_));
  }
  return n;
}

// Reads every entry of source once and writes the surviving ones to dest. For each arc, the
// state's token may enter it and the arc's old record may stay on it; the cheaper one becomes the
// arc's new record. A state that keeps no record loses its entry and is removed from the table.
template <typename G, typename S, typename P>
int32_t ExpandedSearchSpaceTpl<G, S, P>::ExpandTokens(SearchBuffer* source,
                                                      SearchBuffer* dest,
                                                      S threshold) {
  using expanded_search_internal::kPointerBytes;
  const S previous_best = this->previous_best_;
  const S loop_penalty = this->loop_penalty_;
  const bool implicit_loop = implicit_loop_state_ >= 0;
  // Scored once, since every state shares the same loop model in this frame.
  const S loop_score =
      implicit_loop ? Acoustic(implicit_loop_state_) : kInfinity;
  S lower = threshold;
  S upper = threshold;
  if constexpr (P::kProspective) {
    upper = strategy_.narrowed ? strategy_.narrowed_rescoring_beam
                               : strategy_.rescoring_beam;
  }
  int32_t kept_records = 0;
  int32_t candidates = 0;
  pruned_.clear();
  const size_t end = source->size();
  size_t pos = 0;
  using expanded_search_internal::kArcLookahead;
  using expanded_search_internal::kPrefetchBufferBytes;
  using expanded_search_internal::kRecordLookahead;
  using expanded_search_internal::Prefetch;
  // Two cursors run ahead: the far one fetches state records, the near one
  // (whose records are in the cache by then) their arcs.
  auto skip_entry = [&](size_t at) {
    at += kPointerBytes;
    while (source->Load<Record>(at).position() != kTerminatorPosition) {
      at += sizeof(Record);
    }
    return at + sizeof(Record);
  };
  // A zero end switches both cursors off for small buffers, as every test against it then fails.
  const size_t ahead_end = end >= kPrefetchBufferBytes ? end : 0;
  size_t record_ahead = 0;
  size_t arc_ahead = 0;
  // Gives the cursors their lead: up to 16 entries for state records and 8 for arcs. Each round of
  // the main loop then moves both on by one entry, which keeps the distance.
  for (int i = 0; i < kRecordLookahead && record_ahead < ahead_end; ++i) {
    if (i < kArcLookahead) arc_ahead = skip_entry(arc_ahead);
    Prefetch(source->Load<StateRecord*>(record_ahead));
    record_ahead = skip_entry(record_ahead);
  }
  while (pos < end) {
    if (record_ahead < ahead_end) {
      Prefetch(source->Load<StateRecord*>(record_ahead));
      record_ahead = skip_entry(record_ahead);
    }
    if (arc_ahead < ahead_end) {
      const StateRecord* ahead = source->Load<StateRecord*>(arc_ahead);
      // Only arcs held in a plain array can be fetched by address; arcs behind an iterator object
      // have no such array.
      if (ahead->arcs.base == nullptr && ahead->num_arcs > 0) {
        Prefetch(ahead->arcs.arcs);
      }
      arc_ahead = skip_entry(arc_ahead);
    }
    StateRecord* record = source->Load<StateRecord*>(pos);
    pos += kPointerBytes;
    Trace* trace0 = record->trace;
    S cost0 = record->cost;
    Record old = source->Load<Record>(pos);
    if (old.position() == kLoopPosition) {
      // The token that arrived at the state competes with the one that stayed on its implicit
      // loop. An equal cost favours the arrived token.
      if (old.trace != nullptr && (trace0 == nullptr || old.cost < cost0)) {
        trace0 = old.trace;
        cost0 = old.cost;
      }
      pos += sizeof(Record);
      old = source->Load<Record>(pos);
    }
    // Costs are carried relative to the best of the previous frame: with a best of 100, a token at
    // 105 continues from 5. This keeps the values from growing with the length of the input.
    const S base = cost0 - previous_best;
    const size_t entry_start = dest->size();
    dest->AppendState(record);
    // The token has been copied, so the record is emptied for this frame's arrivals. Left in
    // place, it would beat new tokens in Arrive with a cost from the frame before.
    record->trace = nullptr;
    record->cost = kInfinity;
    record->owns_trace = false;
    bool kept = false;
    auto append = [&](const Record& r, S unsaturated) {
      dest->Store(dest->AppendRaw(1, sizeof(Record)), r);
      // Takes the value before saturation, so the frame's best is not affected by the clamping of
      // stored costs.
      if (unsaturated < this->frame_best_) this->frame_best_ = unsaturated;
      ++kept_records;
      kept = true;
    };

    // Whether a transition of the state's token at cost c extends, and
    // whether it is a rescoring candidate.
    auto decide_token = [&](S c, int32_t state) {
      if constexpr (P::kProspective) {
        return Decide(c, trace0, state, lower, upper, &record->decision_flags,
                      kStateDecisionTaken, kStateReachable, true);
      } else {
        return c < threshold ? Decision::kExtend : Decision::kRefuse;
      }
    };

    // The loop record goes first, directly behind the pointer, because the next ExpandTokens and
    // StateToken look for it in that place alone.
    if (implicit_loop && trace0 != nullptr) {
      const S c = base + loop_penalty;
      if (decide_token(c, record->state) != Decision::kRefuse) {
        const S total = c + loop_score;
        append(Record::Make(trace0, Traits::Saturate(total), kLoopPosition, 0),
               total);
      }
    }

    // Continues or enters the arc at position a.
    auto expand_arc = [&](int32_t a, const Arc& arc, bool has_old) {
      // The sum is formed in float and converted once, so that with integer scores a fractional
      // weight is not rounded on its own.
      const S c_enter =
          trace0 != nullptr
              ? Traits::FromFloat(static_cast<float>(base) +
                                  arc.weight.Value())
              : kInfinity;
      const Decision enter =
          trace0 != nullptr ? decide_token(c_enter, record->state)
                            : Decision::kRefuse;
      Decision loop = Decision::kRefuse;
      S c_loop = kInfinity;
      uint8_t old_flags = 0;
      if (has_old) {
        c_loop = (old.cost - previous_best) + loop_penalty;
        old_flags = old.flags();
        if constexpr (P::kProspective) {
          // A copy is enough, since this call does not store its answer. It reuses the one that
          // ExpandArcEnds wrote into the record's flags.
          uint8_t cache = old_flags;
          loop = Decide(c_loop, old.trace, arc.nextstate, lower, upper, &cache,
                        kContinuationTaken, kContinuationReachable, false);
        } else {
          loop = c_loop < threshold ? Decision::kExtend : Decision::kRefuse;
        }
      }
      const bool enter_extends = enter != Decision::kRefuse;
      const bool loop_extends = loop != Decision::kRefuse;
      if (!enter_extends && !loop_extends) return;
      // The old record wins only if strictly cheaper: at 3 against an entry cost of 4 its trace
      // stays, while at 4 against 4 the state's token takes over.
      const bool take_loop =
          loop_extends && (!enter_extends || c_loop < c_enter);
      Trace* trace = take_loop ? old.trace : trace0;
      const S cost = take_loop ? c_loop : c_enter;
      // A new trace starts without flags, because answers about reachability belong to the trace
      // they were asked for.
      uint8_t flags = take_loop ? old_flags : 0;
      bool marked = false;
      if constexpr (P::kProspective) {
        // The decision is made when a token enters the arc and kept while it stays there. If both
        // transitions extend, the record counts as a candidate only when both needed reachability;
        // one that passed on cost alone makes it ordinary.
        if ((flags & kOwnDecisionTaken) == 0) {
          const bool me = enter == Decision::kMark;
          const bool ml = loop == Decision::kMark;
          if (enter_extends && loop_extends) {
            marked = me && ml;
          } else {
            marked = enter_extends ? me : ml;
          }
          flags |= kOwnDecisionTaken | (marked ? kOwnDecisionMarked : 0);
        }
        if ((flags & kOwnDecisionMarked) != 0) ++candidates;
      }
      CHECK(arc.ilabel >= 2) << "input label " << arc.ilabel
                             << " of graph state " << record->state
                             << " names no acoustic state";
      const S total = cost + Acoustic(arc.ilabel - 2);
      append(Record::Make(trace, Traits::Saturate(total), a, flags), total);
    };

    // Arcs and old records are both in rising position, so one pass pairs them. With old records
    // at positions 2 and 5, arcs 0 and 1 can only be entered, arc 2 may also continue, and the
    // reader then moves on to 5.
    if (trace0 != nullptr) {
      for (int32_t a = 0; a < record->num_arcs; ++a) {
        const Arc& arc = record->ArcAt(a);
        if (arc.ilabel == 0) continue;
        const bool has_old = old.position() == a;
        expand_arc(a, arc, has_old);
        if (has_old) {
          pos += sizeof(Record);
          old = source->Load<Record>(pos);
        }
      }
    } else {
      // Without a token only the old records continue.
      while (old.position() >= 0) {
        expand_arc(old.position(), record->ArcAt(old.position()), true);
        pos += sizeof(Record);
        old = source->Load<Record>(pos);
      }
    }
    pos += sizeof(Record);  // the terminator
    // An entry is closed with a terminator if something was written. Otherwise its pointer is cut
    // off again and the count that AppendState raised is lowered, so that no empty entry remains.
    if (kept) {
      dest->Store(dest->AppendRaw(1, sizeof(Record)),
                  Record::Make(nullptr, 0, kTerminatorPosition, 0));
    } else {
      dest->Shrink(dest->size() - entry_start);
      dest->DecrementCount();
      pruned_.push_back(record->state);
    }
  }
  for (const int32_t state : pruned_) {
    // The record is released before its slot is erased, because Find needs the slot to reach it.
    table_.FreeRecord(table_.Find(state));
    table_.Erase(state);
  }
  if constexpr (P::kProspective) {
    // Read by the next ComputeThreshold, which compares them with the limits on arcs and rescoring
    // arcs.
    strategy_.kept_records = kept_records;
    strategy_.candidate_records = candidates;
  }
  return kept_records;
}

// Delivers a token to a state and returns true if it lowered the state's cost. Extend may make a
// trace, merge into the one the state owns, or hand back the source's trace unchanged; the two
// branches below tell these apart.
template <typename G, typename S, typename P>
bool ExpandedSearchSpaceTpl<G, S, P>::Arrive(StateRecord* dest, Trace* from,
                                             int32_t ilabel, int32_t olabel,
                                             float weight, S cost) {
  const bool owned = dest->owns_trace;
  // Only a trace made for this state may be merged into. A borrowed one still belongs to the state
  // or arc it came from.
  Trace* to = owned ? dest->trace : nullptr;
  // Traces carry absolute costs, so the offset is added here and taken off again when the cost is
  // read back.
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
    // An owned trace is replaced even when the cost does not fall, because merging may have
    // returned a different trace that now stands for both paths.
    if (owned || dest->trace == nullptr || c < dest->cost) {
      dest->trace = trace;
      dest->owns_trace = true;
    }
    if (!(c < dest->cost)) return false;
  }
  dest->cost = c;
  if (c < this->frame_best_) this->frame_best_ = c;
  // Queued again on every improvement, so that the lower cost also travels along the state's
  // epsilon arcs. The caller has to run ExpandEpsilons to empty the heap.
  if (dest->has_input_epsilons) heap_.PushOrUpdate(dest);
  return true;
}

// Lets each token at the end of an arc pass to the arc's destination state. The arc record stays
// where it is, since the same token may also remain on the arc in the next frame.
template <typename G, typename S, typename P>
void ExpandedSearchSpaceTpl<G, S, P>::ExpandArcEnds(S threshold) {
  using expanded_search_internal::kPointerBytes;
  S lower = threshold;
  S upper = threshold;
  if constexpr (P::kProspective) {
    // With a threshold of 110, a window beam of 10 and a rescoring beam of 25, costs below 100
    // pass outright, those from 100 to below 125 need reachability, and the rest are refused.
    lower = threshold - strategy_.window_beam;
    upper = lower + strategy_.window_rescoring_beam;
  }
  SearchBuffer& buffer = current_;
  size_t pos = 0;
  using expanded_search_internal::kArcEndLookahead;
  using expanded_search_internal::kPrefetchBufferBytes;
  using expanded_search_internal::Prefetch;
  // Cursors run ahead over the records present at the start: they fetch
  // the arcs, then the state-table slots of the arcs' destinations, then
  // the destinations' records.
  struct Cursor {
    size_t pos = 0;
    const StateRecord* record = nullptr;
  };
  constexpr int kStages = 3;
  // Fixed before the walk, so the cursors stop at the old end and do not run into entries added
  // meanwhile.
  const size_t ahead_end =
      buffer.size() >= kPrefetchBufferBytes ? buffer.size() : 0;
  Cursor ahead[kStages];
  constexpr int kLead[kStages] = {3 * kArcEndLookahead, 2 * kArcEndLookahead,
                                  kArcEndLookahead};
  // Moves a cursor past its next live arc record and fetches for it.
  auto step = [&](int stage) {
    Cursor& c = ahead[stage];
    while (c.pos < ahead_end) {
      if (c.record == nullptr) {
        c.record = buffer.Load<StateRecord*>(c.pos);
        c.pos += kPointerBytes;
      }
      const Record r = buffer.Load<Record>(c.pos);
      c.pos += sizeof(Record);
      const int32_t p = r.position();
      // The next value is another entry's pointer, so the cursor forgets its record and loads the
      // new one in the next round.
      if (p == kTerminatorPosition) {
        c.record = nullptr;
        continue;
      }
      // Dead and loop records do not count as a step, just as the main walk skips them; this keeps
      // each cursor's lead steady.
      if (p < 0 || r.trace == nullptr) continue;
      // The arc cannot be fetched by address here, but the record still counts as a step.
      if (c.record->arcs.base != nullptr) return;
      const Arc* arc = c.record->arcs.arcs + p;
      if (stage == 0) {
        Prefetch(arc);
      } else if (stage == 1) {
        table_.Prefetch(arc->nextstate);
      } else {
        table_.PrefetchRecord(arc->nextstate);
      }
      return;
    }
  };
  for (int stage = 0; stage < kStages; ++stage) {
    for (int i = 0; i < kLead[stage] && ahead[stage].pos < ahead_end; ++i) {
      step(stage);
    }
  }
  // States appended during the walk are walked too; they hold no records.
  while (pos < buffer.size()) {
    StateRecord* record = buffer.Load<StateRecord*>(pos);
    pos += kPointerBytes;
    for (;; pos += sizeof(Record)) {
      Record r = buffer.Load<Record>(pos);
      const int32_t position = r.position();
      if (position == kTerminatorPosition) break;
      // A token on the implicit loop already stands at its state and has no arc to leave.
      if (position == kLoopPosition || r.trace == nullptr) continue;
      for (int stage = 0; stage < kStages; ++stage) {
        if (ahead[stage].pos < ahead_end) step(stage);
      }
      const Arc arc = record->ArcAt(position);
      S cost = r.cost + this->next_penalty_;
      if (!IsNoWord(arc.olabel)) cost += this->word_penalty_;
      Decision decision;
      if constexpr (P::kProspective) {
        uint8_t flags = r.flags();
        decision = Decide(cost, r.trace, arc.nextstate, lower, upper, &flags,
                          kContinuationTaken, kContinuationReachable, true);
        // A new answer is written back to the buffer, where the next ExpandTokens finds it when it
        // decides whether the token may stay on the arc.
        if (flags != r.flags()) {
          r.set_flags(flags);
          buffer.Store(pos, r);
        }
      } else {
        decision = cost < threshold ? Decision::kExtend : Decision::kRefuse;
      }
      if (decision == Decision::kRefuse) continue;
      StateRecord* dest = GetOrCreateState(arc.nextstate);
      if (decision == Decision::kMark) {
        // Reachability was just confirmed for this destination, so the state's own transitions in
        // the next ExpandTokens need not ask again.
        dest->decision_flags = kStateDecisionTaken | kStateReachable;
      }
      Arrive(dest, r.trace, arc.ilabel, arc.olabel, arc.weight.Value(), cost);
    }
    pos += sizeof(Record);
  }
}

// Spreads tokens along epsilon arcs until the heap is empty. Arrive puts a destination back on the
// heap only when its cost drops and it has epsilon arcs, so the work ends once nothing improves.
template <typename G, typename S, typename P>
void ExpandedSearchSpaceTpl<G, S, P>::ExpandEpsilons(S threshold) {
  // Without epsilon pruning every epsilon arc is followed, whatever its cost. Prospective pruning
  // replaces this limit with its upper bound below.
  S limit = this->epsilon_prune_ ? threshold : kInfinity;
  S lower = threshold;
  S upper = threshold;
  if constexpr (P::kProspective) {
    lower = threshold - strategy_.window_beam;
    upper = lower + strategy_.window_rescoring_beam;
    limit = upper;
  }
  while (!heap_.Empty()) {
    StateRecord* record = heap_.Pop();
    for (int32_t a = 0; a < record->num_arcs; ++a) {
      const Arc arc = record->ArcAt(a);
      if (arc.ilabel != 0) {
        // In a sorted graph the epsilon arcs come first, so the first labelled arc ends the search
        // for them.
        if (this->ilabel_sorted_) break;
        continue;
      }
      const float weight = arc.weight.Value();
      S cost = Traits::FromFloat(static_cast<float>(record->cost) + weight);
      if (!IsNoWord(arc.olabel)) cost += this->word_penalty_;
      if (!(cost < limit)) continue;
      bool marked = false;
      if constexpr (P::kProspective) {
        // Epsilon transitions always ask: no decision is cached for them.
        uint8_t none = 0;
        const Decision d = Decide(cost, record->trace, arc.nextstate, lower,
                                  upper, &none, kStateDecisionTaken,
                                  kStateReachable, false);
        if (d == Decision::kRefuse) continue;
        marked = d == Decision::kMark;
      }
      StateRecord* dest = GetOrCreateState(arc.nextstate);
      if (marked) dest->decision_flags = kStateDecisionTaken | kStateReachable;
      Arrive(dest, record->trace, 0, arc.olabel, weight, cost);
    }
  }
}

// Marks the traces held by state tokens, loop records and arc records, then sweeps the others.
// State records are not freed here; ExpandTokens removes them when nothing of them is kept.
template <typename G, typename S, typename P>
void ExpandedSearchSpaceTpl<G, S, P>::CollectGarbage() {
  using expanded_search_internal::kPointerBytes;
  const SearchBuffer& buffer = current_;
  Backtrace* backtrace = this->backtrace_;
  size_t pos = 0;
  while (pos < buffer.size()) {
    StateRecord* record = buffer.Load<StateRecord*>(pos);
    pos += kPointerBytes;
    if (record->trace != nullptr) backtrace->Mark(record->trace);
    for (;; pos += sizeof(Record)) {
      const Record r = buffer.Load<Record>(pos);
      if (r.position() == kTerminatorPosition) break;
      if (r.trace != nullptr) backtrace->Mark(r.trace);
    }
    pos += sizeof(Record);
  }
  backtrace->Sweep(backtrace->lattice_beam());
}

// Gives the cheaper of the state's arrived token and its loop token, with a null trace when it has
// neither. The position passed in must be the one directly behind the entry's pointer.
template <typename G, typename S, typename P>
void ExpandedSearchSpaceTpl<G, S, P>::StateToken(const StateRecord* record,
                                                 size_t loop_pos,
                                                 Trace** trace,
                                                 S* cost) const {
  *trace = record->trace;
  *cost = record->cost;
  const Record r = current_.Load<Record>(loop_pos);
  if (r.position() == kLoopPosition && r.trace != nullptr &&
      (*trace == nullptr || r.cost < *cost)) {
    *trace = r.trace;
    *cost = r.cost;
  }
}

// Brings a trace up to the current frame. A trace that ends at frame 7 gets an extension without
// labels or weight at frame 9; one already at frame 9 is returned as it is.
template <typename G, typename S, typename P>
Trace* ExpandedSearchSpaceTpl<G, S, P>::Stamp(Trace* trace, S cost) {
  if (trace->Frame() >= this->current_frame_) return trace;
  return this->backtrace_->Extend(trace, nullptr, 0, 0, this->current_frame_,
                                  0, static_cast<float>(cost + this->offset_));
}

// Gathers the tokens on final states into entries, which may already hold traces from the caller,
// and keeps the cheapest in front. Returns true if entries is then not empty. Otherwise it returns
// false and, unless a final state is required, offers the best token on another state.
template <typename G, typename S, typename P>
bool ExpandedSearchSpaceTpl<G, S, P>::CollectResultTokens(
    bool close_paths, std::vector<Trace*>* entries, float* best_cost,
    float* final_cost) {
  using expanded_search_internal::kPointerBytes;
  *best_cost = 1e20f;
  *final_cost = 0;
  // Runs parallel to entries; each change to one must be made to the other, since costs[0] decides
  // what counts as the best.
  std::vector<float> costs;
  for (const Trace* trace : *entries) costs.push_back(trace->cost);
  Trace* best_trace = nullptr;
  S best_token_cost = kInfinity;
  const int32_t frame = this->current_frame_;
  const int32_t sentence_end = this->sentence_end_label_;
  // Collected first: stamping and closing may add traces.
  struct Token {
    StateRecord* record;
    Trace* trace;
    S cost;
  };
  std::vector<Token> tokens;
  const SearchBuffer& buffer = current_;
  size_t pos = 0;
  while (pos < buffer.size()) {
    StateRecord* record = buffer.Load<StateRecord*>(pos);
    pos += kPointerBytes;
    Token token{record, nullptr, kInfinity};
    StateToken(record, pos, &token.trace, &token.cost);
    while (buffer.Load<Record>(pos).position() != kTerminatorPosition) {
      pos += sizeof(Record);
    }
    pos += sizeof(Record);
    if (token.trace != nullptr) tokens.push_back(token);
  }
  for (const Token& token : tokens) {
    StateRecord* record = token.record;
    if (!this->decoder_graph_->IsFinal(record->state)) {
      if (token.cost < best_token_cost) {
        best_token_cost = token.cost;
        best_trace = token.trace;
      }
      continue;
    }
    float fw = this->decoder_graph_->FinalCost(record->state);
    const float cost = static_cast<float>(token.cost + this->offset_);
    Trace* trace = token.trace;
    float entry_cost = cost;
    // An extra step is needed only if there is a final weight to add or a sentence-end label to
    // put out; otherwise stamping the trace is enough.
    if (close_paths && (fw != 0 || sentence_end > 0)) {
      Trace* closed = this->backtrace_->Extend(trace, nullptr, 0, sentence_end,
                                               frame, fw, cost + fw);
      // The closing cost is taken from the trace actually made: with a cost of 40 and a closed
      // trace at 41.5, the final cost becomes 1.5 whatever the graph's weight was.
      if (closed != trace) fw = closed->cost - cost;
      trace = closed;
      entry_cost = cost + fw;
    } else {
      trace = Stamp(trace, token.cost);
    }
    if (entries->empty()) {
      *final_cost = fw;
      entries->push_back(trace);
      costs.push_back(entry_cost);
    } else if (entry_cost < costs[0]) {
      *final_cost = fw;
      // The former best moves to the back to make room in front: costs 5 and 7 followed by a 4
      // become 4, 7, 5. The rest is not sorted.
      entries->push_back((*entries)[0]);
      costs.push_back(costs[0]);
      (*entries)[0] = trace;
      costs[0] = entry_cost;
    } else {
      entries->push_back(trace);
      costs.push_back(entry_cost);
    }
  }
  if (!entries->empty()) {
    // Several results are folded into one trace by extending each into the common one, so that the
    // caller gets a single end point through which every path can be followed.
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
  // The result stays false here, which tells the caller that the path does not end in a final
  // state.
  if (!this->require_final_ && best_trace != nullptr) {
    *best_cost = static_cast<float>(best_token_cost + this->offset_);
    entries->push_back(best_trace);
  }
  return false;
}

// Picks the n cheapest states in one pass, holding at most n candidates at a time. The output is
// in heap order with the costliest first, not sorted by cost.
template <typename G, typename S, typename P>
void ExpandedSearchSpaceTpl<G, S, P>::GetNBest(
    int32_t n, bool include_final_states,
    std::vector<std::pair<Trace*, int32_t>>* out) {
  using expanded_search_internal::kPointerBytes;
  out->clear();
  if (n < 1) return;
  struct Candidate {
    S cost;
    Trace* trace;
    int32_t state;
  };
  auto costlier = [](const Candidate& a, const Candidate& b) {
    // The standard heap functions keep the largest element in front under this comparison, so the
    // candidate to drop next is found at once.
    return a.cost < b.cost;
  };
  std::vector<Candidate> heap;
  size_t pos = 0;
  while (pos < current_.size()) {
    StateRecord* record = current_.Load<StateRecord*>(pos);
    pos += kPointerBytes;
    Trace* trace;
    S cost;
    StateToken(record, pos, &trace, &cost);
    while (current_.Load<Record>(pos).position() != kTerminatorPosition) {
      pos += sizeof(Record);
    }
    pos += sizeof(Record);
    if (trace == nullptr) continue;
    if (!include_final_states && this->decoder_graph_->IsFinal(record->state)) {
      continue;
    }
    const Candidate candidate{cost, trace, record->state};
    if (static_cast<int32_t>(heap.size()) < n) {
      heap.push_back(candidate);
      // The heap order is built once, when the n-th candidate arrives; before that nothing has to
      // be dropped.
      if (static_cast<int32_t>(heap.size()) == n) {
        std::make_heap(heap.begin(), heap.end(), costlier);
      }
    } else if (candidate.cost < heap.front().cost) {
      // With n at 3 and costs 5, 9 and 4, a new 6 pushes out the 9: pop_heap moves the 9 to the
      // back, where it is overwritten, and push_heap puts the 6 in its place.
      std::pop_heap(heap.begin(), heap.end(), costlier);
      heap.back() = candidate;
      std::push_heap(heap.begin(), heap.end(), costlier);
    }
  }
  if (static_cast<int32_t>(heap.size()) < n) {
    std::make_heap(heap.begin(), heap.end(), costlier);
  }
  // Stamped after the walk: stamping may add traces, not records.
  for (const Candidate& c : heap) {
    out->emplace_back(Stamp(c.trace, c.cost), c.state);
  }
}

// Drops hypotheses that do not match the given words, leaving the buffer's layout as it is. An
// empty word list keeps them all.
template <typename G, typename S, typename P>
void ExpandedSearchSpaceTpl<G, S, P>::KeepHypothesesWithWordPrefix(
    const std::vector<int32_t>& words) {
  if (words.empty()) return;
  using expanded_search_internal::kPointerBytes;
  WordPrefixCheck check(words);
  size_t pos = 0;
  while (pos < current_.size()) {
    StateRecord* record = current_.Load<StateRecord*>(pos);
    pos += kPointerBytes;
    if (record->trace != nullptr && !check.Matches(record->trace)) {
      record->trace = nullptr;
      record->cost = kInfinity;
      record->owns_trace = false;
    }
    for (;; pos += sizeof(Record)) {
      Record r = current_.Load<Record>(pos);
      if (r.position() == kTerminatorPosition) break;
      if (r.trace != nullptr && !check.Matches(r.trace)) {
        r.trace = nullptr;
        // The infinite cost matters as much as the null trace: ExpandTokens judges an old arc
        // record by its cost, so this is what makes it drop the record in the next frame.
        r.cost = kInfinity;
        current_.Store(pos, r);
      }
    }
    pos += sizeof(Record);
  }
}

// Reports each state with its tokens and active arcs, if the inspector wants them. Stored costs
// are relative, so the offset is added to give absolute ones.
template <typename G, typename S, typename P>
void ExpandedSearchSpaceTpl<G, S, P>::WalkForInspector(Inspector* inspector) {
  CHECK(inspector != nullptr);
  if (!inspector->WantsSearchSpace()) return;
  using expanded_search_internal::kPointerBytes;
  const bool arc_tokens = inspector->WantsArcTokens();
  const bool epsilon_arcs = inspector->WantsEpsilonArcs();
  const float offset = static_cast<float>(this->offset_);
  size_t pos = 0;
  while (pos < current_.size()) {
    StateRecord* record = current_.Load<StateRecord*>(pos);
    pos += kPointerBytes;
    inspector->OnState(record->state);
    inspector->OnToken(record->trace, static_cast<float>(record->cost) + offset);
    for (;; pos += sizeof(Record)) {
      const Record r = current_.Load<Record>(pos);
      const int32_t position = r.position();
      if (position == kTerminatorPosition) break;
      const float cost = static_cast<float>(r.cost) + offset;
      // The loop token belongs to the state and not to an arc, so it is reported as a second token
      // of the state.
      if (position == kLoopPosition) {
        inspector->OnToken(r.trace, cost);
        continue;
      }
      const Arc arc = record->ArcAt(position);
      inspector->OnArc(position, arc.ilabel, arc.olabel, arc.nextstate, nullptr,
                       arc.weight.Value());
      const InspectorToken token{r.trace, cost};
      inspector->OnTokens(&token, 1);
      if (arc_tokens) inspector->OnArcToken(r.trace, cost);
    }
    pos += sizeof(Record);
    // Epsilon arcs never have records in the buffer, so they are read from the state's own arc
    // list.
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

#endif  // SPEECH_DECODER2_EXPANDED_SEARCH_SPACE_INL_H_
