/*
 * Builds a small lexicon and a random grammar, relabels the pair for output-label look-ahead, and
 * supplies the grammar in the second-FST type each variant takes. MakeComponents comes first; the
 * SecondOf specializations convert its fst2, and Build in the header composes the result with
 * fst1. ExpandStates then fills that composition's cache, which Image serializes with the rest and
 * StoredStates counts.
 */
#include "speech/fst/prewalk/compose-io-test-util.h"

#include <algorithm>
#include <random>
#include <sstream>
#include <vector>

namespace compose_io_testing {

using nlp_fst::StdArc;
using Label = StdArc::Label;

Components MakeComponents(int words, int states, int arcs_per_state, uint32_t seed) {
  Components c;
  StdVectorFst& lexicon = c.lexicon;
  const auto loop = lexicon.AddState();
  lexicon.SetStart(loop);
  lexicon.SetFinal(loop, 0.0);
  for (Label word = 1; word <= words; ++word) {
    const auto mid = lexicon.AddState();
    // Each word is a two-arc loop that emits its label on the first arc and epsilon (0) on the
    // second. Word 3 reads phones 5 and 6 at weights 0.3 and 0.05.
    lexicon.AddArc(loop, StdArc(2 * word - 1, word, 0.1f * (word % 5), mid));
    lexicon.AddArc(mid, StdArc(2 * word, 0, 0.05f, loop));
  }
  // A seed repeats the same grammar only within one standard library, because std::shuffle and the
  // distribution are implementation-defined.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> next(0, states - 1);
  StdVectorFst& grammar = c.grammar;
  for (int s = 0; s < states; ++s) grammar.AddState();
  grammar.SetStart(0);
  for (int s = 0; s < states; ++s) {
    if (s % 3 == 0) grammar.SetFinal(s, 0.5);
    // Distinct words out of each state.
    std::vector<Label> order(words);
    for (Label w = 1; w <= words; ++w) order[w - 1] = w;
    std::shuffle(order.begin(), order.end(), rng);
    // Capped at `words`, the length of `order`. Three arcs get weights 0, 0.25 and 0.5.
    for (int a = 0; a < arcs_per_state && a < words; ++a) {
      grammar.AddArc(s, StdArc(order[a], order[a], 0.25f * a, next(rng)));
    }
  }
  nlp_fst::ArcSort(&grammar, nlp_fst::ILabelCompare<StdArc>());
  // The olabel look-ahead FST relabels the lexicon's output labels and holds
  // the reachability data; the grammar's input labels follow the relabeling.
  const nlp_fst::StdOLabelLookAheadFst lookahead(lexicon);
  c.fst1 = std::make_unique<nlp_fst::ComposeIoFirstFst>(lookahead.GetFst());
  // Sharing ownership keeps the output-side reachability data alive after `lookahead` is
  // destroyed.
  c.data = lookahead.GetSharedAddOn()->SharedSecond();
  // Relabeling works on this copy, so c.grammar keeps the labels that match c.lexicon.
  c.fst2 = grammar;
  nlp_fst::LabelLookAheadRelabeler<StdArc>::Relabel(&c.fst2, lookahead, true);
  // The earlier sort ordered the old labels; the SortedMatcher over fst2 needs the new ones
  // ascending.
  nlp_fst::ArcSort(&c.fst2, nlp_fst::ILabelCompare<StdArc>());
  return c;
}

template <>
std::unique_ptr<StdVectorFst> SecondOf<nlp_fst::PrewalkComposeVectorFst>(const Components& c) {
  return std::make_unique<StdVectorFst>(c.fst2);
}

template <>
std::unique_ptr<nlp_fst::StdConstFst> SecondOf<nlp_fst::PrewalkComposeConstFst>(
    const Components& c) {
  return std::make_unique<nlp_fst::StdConstFst>(c.fst2);
}

template <>
std::unique_ptr<nlp_fst::StdCompactAcceptorFst> SecondOf<nlp_fst::PrewalkComposeCaFst>(
    const Components& c) {
  return std::make_unique<nlp_fst::StdCompactAcceptorFst>(c.fst2);
}

template <>
std::unique_ptr<nlp_fst::StdCompactRelabeledAcceptorFst> SecondOf<nlp_fst::PrewalkComposeCraFst>(
    const Components& c) {
  return std::unique_ptr<nlp_fst::StdCompactRelabeledAcceptorFst>(
      nlp_fst::ConvertToRelabeledAcceptor(c.fst2));
}

int64_t ExpandStates(const nlp_fst::StdFst& fst, int64_t limit) {
  std::vector<StdArc::StateId> queue;
  std::vector<bool> seen;
  const auto start = fst.Start();
  if (start == nlp_fst::kNoStateId) return 0;
  queue.push_back(start);
  seen.assign(start + 1, false);
  seen[start] = true;
  int64_t expanded = 0;
  for (size_t head = 0; head < queue.size() && expanded < limit; ++head) {
    const auto s = queue[head];
    ++expanded;
    // The result is dropped on purpose: asking a lazy FST for it computes and caches the final
    // weight, as the iterator below does for the arcs.
    fst.Final(s);
    for (nlp_fst::ArcIterator<nlp_fst::StdFst> aiter(fst, s); !aiter.Done(); aiter.Next()) {
      const auto next = aiter.Value().nextstate;
      // A lazy FST's state count is unknown beforehand, so `seen` grows with the ids met: reaching
      // state 4 first makes it 5 long.
      if (next >= static_cast<StdArc::StateId>(seen.size())) seen.resize(next + 1, false);
      if (!seen[next]) {
        seen[next] = true;
        queue.push_back(next);
      }
    }
  }
  return expanded;
}

std::string Image(const nlp_fst::StdFst& fst, const nlp_fst::FstWriteOptions& opts) {
  std::ostringstream strm;
  if (!fst.Write(strm, opts)) return "";
  return strm.str();
}

int64_t StoredStates(const nlp_fst::ComposeIoCacheStore& store) {
  const auto& shared = *store.shared();
  int64_t stored = 0;
  for (StdArc::StateId s = 0; s < shared.VectorSize(); ++s) {
    const auto* state = shared.GetState(s);
    // Empty slots and states not yet complete are left out of the count.
    if (state != nullptr && state->IsComplete()) ++stored;
  }
  return stored;
}

}  // namespace compose_io_testing
