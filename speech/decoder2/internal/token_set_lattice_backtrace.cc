/*
 * Keeps several word histories per search trace and turns them into a lattice. StartTrace makes
 * the first trace; Extend carries a trace's tokens over an arc, either making lattice states
 * through WordStep or only adding weights through Merge. Mark and Sweep drop the traces behind no
 * marked one and prune the lattice, and GetLattice copies out what the first final trace's tokens
 * reach. Init discards existing traces and sizes the records for the configured token count, so it
 * belongs before StartTrace.
 */
#include "speech/decoder2/internal/token_set_lattice_backtrace.h"

#include <cmath>

#include "base/logging.h"
#include "speech/decoder2/internal/lattice_generator.h"

namespace speech_decoder {

namespace {

constexpr int32_t kRecordsPerBlock = 1024;

// The tokens follow the header in the same record. A record has room for n tokens whatever its
// count says, and writing more would run past its end.
int32_t TraceBytes(int32_t n) {
  return static_cast<int32_t>(sizeof(TokenSetTrace) + n * sizeof(WordToken));
}

int32_t SetBytes(int32_t n) {
  return static_cast<int32_t>(sizeof(WordTokenSet) + n * sizeof(WordToken));
}

}  // namespace

TokenSetLatticeBacktrace::TokenSetLatticeBacktrace(bool keep_phones)
    : keep_phones_(keep_phones),
      states_(static_cast<int32_t>(sizeof(WordLatticeState)),
              kRecordsPerBlock),
      arcs_(static_cast<int32_t>(sizeof(InputLatticeArc)), kRecordsPerBlock) {
  traces_ = std::make_unique<MemChunk>(TraceBytes(num_word_tokens_),
                                       kRecordsPerBlock);
  scratch_chunk_ =
      std::make_unique<MemChunk>(SetBytes(num_word_tokens_), kRecordsPerBlock);
  scratch_ = static_cast<WordTokenSet*>(scratch_chunk_->Alloc());
  scratch_->count = 0;
}

TokenSetLatticeBacktrace::~TokenSetLatticeBacktrace() = default;

void TokenSetLatticeBacktrace::Init(const FstSearchParams& params) {
  num_word_tokens_ = params.num_word_tokens();
  // StartTrace and PlainWordStep write the first token without looking at the limit, so room for
  // at least one is required.
  CHECK_GT(num_word_tokens_, 0);
  scratch_chunk_ =
      std::make_unique<MemChunk>(SetBytes(num_word_tokens_), kRecordsPerBlock);
  scratch_ = static_cast<WordTokenSet*>(scratch_chunk_->Alloc());
  scratch_->count = 0;
  traces_ = std::make_unique<MemChunk>(TraceBytes(num_word_tokens_),
                                       kRecordsPerBlock);
  live_ = nullptr;
  ReleaseLattice();
  for (const int32_t word : params.lattice_exclude_words()) {
    excluded_words_.insert(word);
  }
  merge_buffer_.reserve(2 * num_word_tokens_ + 1);
}

TokenSetTrace* TokenSetLatticeBacktrace::NewTrace(int32_t frame) {
  auto* trace = static_cast<TokenSetTrace*>(traces_->Alloc());
  trace->frame = frame;
  trace->cost = 1e20f;
  trace->graph_cost = 0;
  trace->predecessor = nullptr;
  trace->ilabel = -1;
  trace->olabel = -1;
  trace->set.count = 0;
  // New traces go to the head of live_, the list that Sweep walks to find what it can free.
  trace->next = live_;
  live_ = trace;
  return trace;
}

Trace* TokenSetLatticeBacktrace::StartTrace(int32_t /*start_state*/) {
  TokenSetTrace* trace = NewTrace(0);
  trace->cost = 0;  // the cost of its token
  WordLatticeState* state = AddState(0, 0, 0, 0);
  trace->set.count = 1;
  trace->set.tokens()[0] = WordToken{state, start_key_, 0, 0, 0};
  return trace;
}

// Folds the source set into one new state. Tokens are sorted, so the first one gives the state's
// costs and the target's only token, while an arc from every source token's state keeps the dearer
// histories in the lattice.
void TokenSetLatticeBacktrace::PlainWordStep(const WordTokenSet& source,
                                             const ArcWeights& v,
                                             int32_t ilabel, int32_t olabel,
                                             bool word, int32_t frame,
                                             WordTokenSet* target) {
  target->count = 0;
  if (source.count == 0) return;
  const WordToken& first = source.tokens()[0];
  const float total = first.total + v.total;
  const float graph = first.graph + v.graph;
  WordLatticeState* p = AddState(frame, total, total - graph, graph);
  for (int32_t i = 0; i < source.count; ++i) {
    const WordToken& k = source.tokens()[i];
    // A token may have crossed arcs without a state of its own since k.state was made, and that
    // cost belongs on this arc too. A token of total 2.0 on a state of total 1.0, with v.total
    // 1.0, gives an arc of 2.0.
    const float arc_total = (k.total - k.state->total) + v.total;
    const float arc_graph = (k.graph - k.state->graph) + v.graph;
    AddArc(ilabel, olabel, arc_total, arc_total - arc_graph, arc_graph, p,
           k.state);
  }
  // The digest of the recent words: older words fade out of it bit by bit.
  const int32_t key =
      word ? static_cast<int32_t>(static_cast<uint32_t>(olabel) ^
                                  (static_cast<uint32_t>(first.key) << 1))
           : first.key;
  target->count = 1;
  target->tokens()[0] = WordToken{p, key, total, total - graph, graph};
}

void TokenSetLatticeBacktrace::WordStep(const WordTokenSet& source,
                                        const ArcWeights& v, int32_t ilabel,
                                        int32_t olabel, bool word,
                                        int32_t frame, WordTokenSet* target) {
  PlainWordStep(source, v, ilabel, olabel, word, frame, target);
}

// Merges two sorted lists, then drops repeated keys. Adding the same v to every source token keeps
// their order, and in a sorted buffer the first token with a key is also its cheapest.
void TokenSetLatticeBacktrace::Merge(const WordTokenSet& source,
                                     const ArcWeights& v,
                                     WordTokenSet* target) {
  if (source.count == 0) return;
  merge_buffer_.clear();
  const WordToken* s = source.tokens();
  const WordToken* t = target->tokens();
  int32_t i = 0;
  int32_t j = 0;
  auto shifted = [&v](WordToken k) {
    k.total += v.total;
    k.graph += v.graph;
    k.acoustic = k.total - k.graph;
    return k;
  };
  while (i < source.count || j < target->count) {
    // A source token goes first only if it is strictly cheaper, so on equal totals the token
    // already in the target wins.
    if (j < target->count &&
        (i == source.count || !(shifted(s[i]).total < t[j].total))) {
      merge_buffer_.push_back(t[j++]);
    } else {
      merge_buffer_.push_back(shifted(s[i++]));
    }
  }
  // The target is overwritten only now, because the loop above still read its old tokens.
  WordToken* out = target->tokens();
  int32_t kept = 0;
  for (const WordToken& k : merge_buffer_) {
    if (kept == num_word_tokens_) break;
    bool duplicate = false;
    for (int32_t m = 0; m < kept; ++m) {
      if (out[m].key == k.key) {
        duplicate = true;
        break;
      }
    }
    // A duplicate takes no slot: with N = 2, totals 1.0 and 1.5 for key 1 and 2.0 for key 2 keep
    // both keys.
    if (!duplicate) out[kept++] = k;
  }
  target->count = kept;
}

Trace* TokenSetLatticeBacktrace::Extend(Trace* from_trace, Trace* to_trace,
                                        int32_t ilabel, int32_t olabel,
                                        int32_t frame, float graph_cost,
                                        float cost) {
  auto* from = static_cast<TokenSetTrace*>(from_trace);
  auto* to = static_cast<TokenSetTrace*>(to_trace);
  ArcWeights v;
  // `cost` is that of the whole path at the arc's end, so the arc's share is the difference;
  // graph_cost is already the arc's alone.
  v.total = cost - from->cost;
  v.graph = graph_cost;
  v.acoustic = v.total - graph_cost;
  const bool word = olabel != 0 && excluded_words_.count(olabel) == 0;
  const float old_cost = to == nullptr ? 1e20f : to->cost;
  // A predecessor set without tokens contributes nothing.
  bool contributes = from->set.count > 0;
  float extra = 0;
  if (keep_phones_ || word) {
    const int32_t step_ilabel = keep_phones_ ? ilabel : olabel;
    WordTokenSet* out;
    if (to == nullptr) {
      to = NewTrace(frame);
      out = &to->set;
    } else {
      // An existing trace holds tokens that must survive, so the step writes to scratch_ and is
      // merged in afterwards, with zero weights because the step has already added v.
      out = scratch_;
    }
    WordStep(from->set, v, step_ilabel, olabel, word, frame, out);
    if (out->count == 0) {
      contributes = false;
    } else if (contributes) {
      // A rescoring step can change the arc's cost. If an arc of 6 from total 0 ends at 2, extra
      // is -4, and cost + extra below compares the real total.
      extra = out->tokens()[0].total - from->set.tokens()[0].total - v.total;
    }
    if (out == scratch_) Merge(*scratch_, ArcWeights{0, 0, 0}, &to->set);
  } else if (to == nullptr) {
    to = NewTrace(frame);
    to->set.count = 0;
    Merge(from->set, v, &to->set);
  } else {
    Merge(from->set, v, &to->set);
  }
  // The comparison is strict, as in Merge, so on a tie the earlier predecessor stays.
  if (contributes && old_cost > cost + extra) {
    to->predecessor = from;
    to->ilabel = ilabel;
    to->olabel = olabel;
  }
  if (to->set.count > 0) {
    // The next Extend subtracts this cost from the path cost it is given, so it has to equal the
    // first token's total.
    to->cost = to->set.tokens()[0].total;
    to->graph_cost = to->set.tokens()[0].graph;
  } else {
    to->cost = 1e20f;
    to->graph_cost = 0;
  }
  return to;
}

bool TokenSetLatticeBacktrace::GetLattice(const std::vector<Trace*>& finals,
                                          LatticeFst* lattice) {
  CHECK(lattice != nullptr);
  // Both early returns come before DeleteStates and leave the output lattice as it was.
  if (finals.empty()) return false;
  auto* first = static_cast<TokenSetTrace*>(finals[0]);
  CHECK(first != nullptr);
  if (first->set.count == 0) return false;
  lattice->DeleteStates();
  LatticeStateMap<WordLatticeState> states;
  const auto arc_weight = [](const InputLatticeArc& a,
                             const WordLatticeState& source,
                             const WordLatticeState& dest) {
    return nlp_fst::StdLatticeWeight(a.acoustic, a.graph, source.frame,
                                     dest.frame);
  };
  for (int32_t i = 0; i < first->set.count; ++i) {
    const WordToken& k = first->set.tokens()[i];
    // The cost gathered since the token's state was made lies on no arc, so it goes into the final
    // weight.
    const float graph = k.graph - k.state->graph;
    const nlp_fst::StdLatticeWeight final_weight(
        k.total - k.state->total - graph, graph, 0, 0);
    CopyLatticePaths<InputLatticeArc>(k.state, &states, final_weight,
                                      arc_weight, lattice);
  }
  for (WordLatticeState* s = live_states_; s != nullptr; s = s->next) {
    s->heap_index = WordLatticeState::kNotQueued;
  }
  return true;
}

void TokenSetLatticeBacktrace::Mark(Trace* trace) {
  // An earlier call marked the whole chain behind any marked trace, so the walk can stop there.
  // Only the given trace's own tokens seed the heap.
  for (Trace* t = trace; t != nullptr && !t->IsMarked(); t = t->predecessor) {
    t->frame |= Trace::kMarkBit;
  }
  auto* t = static_cast<TokenSetTrace*>(trace);
  if (t == nullptr) return;
  for (int32_t i = 0; i < t->set.count; ++i) {
    WordLatticeState* s = t->set.tokens()[i].state;
    s->beta = -s->total;
    SeedLatticeState(&heap_, s);
  }
}

void TokenSetLatticeBacktrace::Sweep(float beam) {
  // `link` points at the pointer leading to the current trace, so the head of the list is unlinked
  // like any other.
  TokenSetTrace** link = &live_;
  while (*link != nullptr) {
    TokenSetTrace* trace = *link;
    if (trace->IsMarked()) {
      trace->frame &= Trace::kFrameMask;
      link = reinterpret_cast<TokenSetTrace**>(&trace->next);
    } else {
      *link = static_cast<TokenSetTrace*>(trace->next);
      traces_->Free(trace);
    }
  }
  // This works from the heap that Mark filled, so all traces to be kept must be marked before
  // Sweep.
  PruneLattice<InputLatticeArc>(beam, &heap_, &live_states_, &states_,
                                &arcs_);
}

void TokenSetLatticeBacktrace::ReleaseLattice() {
  live_states_ = nullptr;
  states_.Clear();
  heap_.clear();
  arcs_.Clear();
}

void TokenSetLatticeBacktrace::Clear() {
  // The token limit and the excluded words stay, and scratch_ survives because it has a pool of
  // its own, so StartTrace can follow without another Init.
  traces_->Clear();
  live_ = nullptr;
  ReleaseLattice();
}

int32_t TokenSetLatticeBacktrace::NumTraces() {
  int32_t n = 0;
  for (const Trace* t = live_; t != nullptr; t = t->next) ++n;
  return n;
}

int32_t TokenSetLatticeBacktrace::NumStates() const {
  int32_t n = 0;
  for (const WordLatticeState* s = live_states_; s != nullptr; s = s->next) {
    ++n;
  }
  return n;
}

}  // namespace speech_decoder
