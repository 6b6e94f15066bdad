/*
 * Carries a set of word tokens across an arc while a rescoring LM replaces the graph cost of the
 * word. WordStep rebuilds the target set from the source set, keeping it sorted by ascending total
 * and no longer than num_word_tokens_, and links each surviving token's lattice state to the
 * source token's state. Arcs without an output label go to the base class's plain step. While a
 * step runs, token keys are base histories used for merging; at its end they become the full
 * histories that the next step hands to the LM.
 */
#include "speech/decoder2/internal/rescored_token_set_lattice_backtrace.h"

#include <cmath>
#include <limits>

#include "base/logging.h"
#include "speech/decoder2/rescoring/rescoring_components.h"

namespace speech_decoder {

RescoredTokenSetLatticeBacktrace::RescoredTokenSetLatticeBacktrace(
    RescoringComponents* components, bool keep_phones)
    : TokenSetLatticeBacktrace(keep_phones), rescoring_components_(components) {
  CHECK(rescoring_components_ != nullptr);
  CHECK(rescoring_components_->IsValid());
  start_key_ = rescoring_components_->rescoring_lm()->InitialHistory();
}

void RescoredTokenSetLatticeBacktrace::Clear() {
  TokenSetLatticeBacktrace::Clear();
  RescoringLm* lm = rescoring_components_->rescoring_lm();
  lm->Reset();
  // The initial history is fetched again so that no id obtained before Reset stays in use.
  start_key_ = lm->InitialHistory();
}

void RescoredTokenSetLatticeBacktrace::WordStep(
    const WordTokenSet& source, const ArcWeights& v, int32_t ilabel,
    int32_t olabel, bool word, int32_t frame, WordTokenSet* target) {
  if (olabel == 0) {
    PlainWordStep(source, v, ilabel, 0, false, frame, target);
    return;
  }
  const RescoringLm& lm = *rescoring_components_->rescoring_lm();
  const int32_t capacity = num_word_tokens_;
  histories_.resize(capacity);
  WordToken* tokens = target->tokens();
  int32_t& count = target->count;
  // The target is rebuilt from nothing, so it must not be the same set as source, whose count
  // would drop to zero here too.
  count = 0;
  for (int32_t i = 0; i < source.count; ++i) {
    const WordToken& k = source.tokens()[i];
    // The word's graph cost is the arc's plus what the token gathered since its lattice state:
    // v.graph 1.5, k.graph 4 and state graph 3 give c = 2.5. If the LM turns that into 2, the new
    // graph cost is 3 + 2 = 5, and v.total 3.5 with k.total 10 gives a total of 13.
    const float c = v.graph + k.graph - k.state->graph;
    float rescored = c;
    int32_t history = 0;
    if (!rescoring_components_->Transition(k.key, olabel, &rescored,
                                           &history)) {
      continue;
    }
    WordToken token;
    token.state = nullptr;
    token.key = lm.BaseHistory(history);
    token.total = v.total + k.total - c + rescored;
    token.graph = k.state->graph + rescored;
    token.acoustic = token.total - token.graph;

    int32_t same = -1;
    for (int32_t m = 0; m < count; ++m) {
      if (tokens[m].key == token.key) {
        same = m;
        break;
      }
    }
    int32_t slot;
    if (same >= 0 && !(token.total < tokens[same].total)) {
      // The cheaper token of this history stays; the arc still joins its
      // state.
      slot = same;
    } else {
      int32_t pos = 0;
      while (pos < count && !(tokens[pos].total > token.total)) ++pos;
      // A new history that sorts last in a full set is dropped before it gets a state or an arc.
      // With capacity 2 and totals 5 and 7, a 6 pushes out the 7, while another 7 sorts after its
      // equal and is dropped.
      if (same < 0 && count == capacity && pos == capacity) continue;
      WordLatticeState* inherited = nullptr;
      if (same >= 0) {
        // The scan stops at the old, dearer token at the latest, so pos is at most same and stays
        // right after the removal below. The old lattice state is taken over only when the slot is
        // the same.
        if (pos == same) inherited = tokens[same].state;
        for (int32_t m = same; m + 1 < count; ++m) {
          tokens[m] = tokens[m + 1];
          histories_[m] = histories_[m + 1];
        }
        --count;
      } else if (count == capacity) {
        --count;  // the last token falls out
      }
      for (int32_t m = count; m > pos; --m) {
        tokens[m] = tokens[m - 1];
        histories_[m] = histories_[m - 1];
      }
      ++count;
      token.state = inherited;
      tokens[pos] = token;
      histories_[pos] = history;
      slot = pos;
    }
    WordToken& kept = tokens[slot];
    if (kept.state == nullptr) {
      kept.state = AddState(frame, token.total, token.acoustic, token.graph);
    } else {
      WordLatticeState* s = kept.state;
      // A NaN on either side makes all three costs NaN, as a plain comparison would silently keep
      // the old ones.
      if (std::isnan(s->total) || std::isnan(token.total)) {
        constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
        s->total = s->acoustic = s->graph = kNaN;
      } else if (token.total < s->total) {
        s->total = token.total;
        s->acoustic = token.acoustic;
        s->graph = token.graph;
      }
    }
    // The arc covers only the cost since the source token's state. Continuing the numbers above
    // with a state total of 8, path is 5.5, the acoustic part 3 and the arc total 5, which leads
    // from 8 to 13.
    const float path = v.total + k.total - k.state->total;
    AddArc(ilabel, olabel, path - c + rescored, path - c, rescored,
           kept.state, k.state);
  }
  // Merging is over, so the keys can become full histories, which the next Transition starts from.
  for (int32_t m = 0; m < count; ++m) tokens[m].key = histories_[m];
}

// Token-set lattices: rescored when the search has rescoring components.
REGISTER_BACKTRACE(WORD_TOKEN_LATTICE,
                   components != nullptr
                       ? static_cast<Backtrace*>(
                             new RescoredTokenSetLatticeBacktrace(components,
                                                                  false))
                       : new TokenSetLatticeBacktrace(false));
REGISTER_BACKTRACE(WORD_TOKEN_PHONEME_LATTICE,
                   components != nullptr
                       ? static_cast<Backtrace*>(
                             new RescoredTokenSetLatticeBacktrace(components,
                                                                  true))
                       : new TokenSetLatticeBacktrace(true));

}  // namespace speech_decoder
