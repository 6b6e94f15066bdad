/*
 * Builds the twiddler in place on one FST: a trie of the n-grams, back-off arcs between its
 * states, sentence boundaries, and the removal of states that add nothing. Each step relies on the
 * one before. The trie's arcs are in label order because the n-grams come sorted, which the
 * matcher of the back-off step needs. The removal recognises its states by their back-off arc, so
 * it runs last. Until the back-off step, a word arc of cost 0 means that no n-gram gave it a
 * score.
 */
#include "speech/vesko3/twiddler/ngram_twiddler_builder_utils.h"

#include <string>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "base/logging.h"

namespace vesko {

namespace {

using nlp_fst::StdArc;
using StateId = StdArc::StateId;

// The symbol of label, "" when the table lacks it.
std::string SymbolText(const nlp_fst::SymbolTable& symbols, int32_t label) {
  return symbols.Find(label);
}

}  // namespace

// Follows the previous n-gram's path while the words agree and adds states from the first
// difference on. After {5} with state 1, {5, 6} reuses state 1 and adds only state 2 behind an arc
// for word 6.
Res AddNgramsToTwiddlerFst(
    const std::vector<std::pair<std::vector<int32_t>, double>>& ngrams,
    const nlp_fst::SymbolTable& symbols, nlp_fst::StdVectorFst* fst) {
  const StateId start = fst->Start();
  // The states of the last n-gram that created states, word by word.
  std::vector<StateId> previous_path;
  const std::vector<int32_t>* previous_words = nullptr;
  std::vector<StateId> path;
  for (const auto& [words, score] : ngrams) {
    if (words.empty()) continue;
    path.clear();
    std::string text;
    bool created = false;
    for (size_t j = 0; j < words.size(); ++j) {
      const int32_t word = words[j];
      absl::StrAppend(&text, SymbolText(symbols, word), " ");
      // Once a word differed, later words need new states even if they match by position: {1, 3}
      // and {2, 3} share no state, since word 3 follows another history.
      if (!created && previous_words != nullptr && j < previous_path.size() &&
          (*previous_words)[j] == word) {
        path.push_back(previous_path[j]);
        continue;
      }
      const bool last = j + 1 == words.size();
      // A cost of 0 marks an arc that may inherit from a shorter history, so a score of 0 could
      // not be told from a missing one.
      if (last && score == 0.0) {
        return Res(INITIALIZATION_ERROR,
                   absl::StrFormat("ngram (%s) has a score of 0.0. non-zero "
                                   "score required.",
                                   text));
      }
      created = true;
      const StateId next = fst->AddState();
      fst->AddArc(j == 0 ? start : path[j - 1],
                  StdArc(word, word, last ? static_cast<float>(score) : 0.0f,
                         next));
      path.push_back(next);
    }
    // In sorted input a prefix comes before its extensions, so only a repeated word sequence gets
    // here.
    if (!created) {
      return Res(INITIALIZATION_ERROR,
                 absl::StrFormat("ngram (%s: %.6f) did not require any new "
                                 "states to be created.",
                                 text, score));
    }
    previous_path.swap(path);
    previous_words = &words;
  }
  return Res();
}

// Walks the back-off chain of state for each arc's word; the first hit is the longest suffix, and
// no hit means the start state. With B (-1) and A B C (-3), the B arc after A finds B at the start
// state: it takes cost -1, and the state after A B backs off to the state after B.
void ComputeChildBackoffStates(int32_t state, nlp_fst::StdVectorFst* fst,
                               std::vector<int32_t>* next_level,
                               std::vector<int32_t>* backoff_states) {
  const StateId start = fst->Start();
  // Reads the FST in place, so that costs inherited at shorter histories are
  // seen by the longer ones of later levels.
  nlp_fst::SortedMatcher<nlp_fst::StdFst> matcher(fst, nlp_fst::MATCH_INPUT);
  CHECK(static_cast<size_t>(state) < backoff_states->size());
  for (nlp_fst::MutableArcIterator<nlp_fst::StdVectorFst> aiter(fst, state);
       !aiter.Done(); aiter.Next()) {
    StdArc arc = aiter.Value();
    StateId target = start;
    StateId bo_st = (*backoff_states)[state];
    while (bo_st != nlp_fst::kNoStateId) {
      CHECK(static_cast<size_t>(bo_st) < backoff_states->size());
      matcher.SetState(bo_st);
      if (matcher.Find(arc.ilabel)) {
        const StdArc& found = matcher.Value();
        target = found.nextstate;
        // Only the cost depends on this test; an arc with its own score still takes the back-off
        // target found.
        if (arc.weight.Value() == 0.0f) {
          arc.weight = found.weight;
          aiter.SetValue(arc);
        }
        break;
      }
      bo_st = (*backoff_states)[bo_st];
    }
    // A state backing off to itself would form an endless loop of label 0 arcs.
    if (target == arc.nextstate) target = start;
    (*backoff_states)[arc.nextstate] = target;
    next_level->push_back(arc.nextstate);
  }
}

// Works breadth first, since a state backs off to a shorter history whose own back-off state and
// inherited costs must be settled by then.
void AddTwiddlerBackoffArcs(nlp_fst::StdVectorFst* fst) {
  const StateId start = fst->Start();
  std::vector<int32_t> backoff_states(fst->NumStates(), -1);
  std::vector<int32_t> level;
  for (nlp_fst::ArcIterator<nlp_fst::StdVectorFst> aiter(*fst, start);
       !aiter.Done(); aiter.Next()) {
    const StateId child = aiter.Value().nextstate;
    backoff_states[child] = start;
    level.push_back(child);
  }
  std::vector<int32_t> next_level;
  while (!level.empty()) {
    next_level.clear();
    for (const int32_t state : level) {
      ComputeChildBackoffStates(state, fst, &next_level, &backoff_states);
    }
    level.swap(next_level);
  }
  // The arcs are added only after all levels are done. Earlier, ComputeChildBackoffStates would
  // take them for word arcs, and label 0 at the end would break the order its matcher needs.
  for (StateId state = 0; state < fst->NumStates(); ++state) {
    const StateId st = state;
    CHECK(static_cast<size_t>(st) < backoff_states.size());
    const int32_t bo_st = backoff_states[st];
    if (bo_st == -1) {
      CHECK(state == fst->Start())
          << "Non-start-state (" << state << ") with no backoff arc!";
      continue;
    }
    fst->AddArc(state, StdArc(0, 0, StdArc::Weight::One(), bo_st));
  }
}

Res AddTwiddlerSentenceBoundaries(nlp_fst::StdVectorFst* fst,
                                  const nlp_fst::SymbolTable& symbols,
                                  int32_t start_state) {
  const int64_t sentence_start = symbols.Find("<S>");
  const int64_t sentence_end = symbols.Find("</S>");
  if (sentence_start == nlp_fst::kNoSymbol) return Res();
  // Reads the recorded property without computing it, so the caller has to sort with ArcSort
  // first.
  if (fst->Properties(nlp_fst::kILabelSorted, false) == 0) {
    return Res(INITIALIZATION_ERROR, "Twiddler Fst not properly sorted!");
  }
  StateId after_start = nlp_fst::kNoStateId;
  {
    nlp_fst::SortedMatcher<nlp_fst::StdFst> matcher(fst, nlp_fst::MATCH_INPUT);
    matcher.SetState(start_state);
    if (!matcher.Find(static_cast<int32_t>(sentence_start))) return Res();
    after_start = matcher.Value().nextstate;
  }
  const StateId new_start = fst->AddState();
  fst->AddArc(new_start, StdArc(0, 0, StdArc::Weight::One(), after_start));
  const int32_t s = static_cast<int32_t>(sentence_start);
  fst->AddArc(new_start, StdArc(s, s, StdArc::Weight::One(), after_start));
  fst->SetStart(new_start);
  // No new sort is needed: the new state got label 0 before "<S>", and the other states kept their
  // arcs.
  fst->SetProperties(nlp_fst::kILabelSorted, nlp_fst::kILabelSorted);
  if (sentence_end != nlp_fst::kNoSymbol) {
    const int32_t end = static_cast<int32_t>(sentence_end);
    for (StateId state = 0; state < fst->NumStates(); ++state) {
      for (nlp_fst::MutableArcIterator<nlp_fst::StdVectorFst> aiter(fst, state);
           !aiter.Done(); aiter.Next()) {
        StdArc arc = aiter.Value();
        if (arc.ilabel != end) continue;
        // Only the target changes, so the label order holds. The state formerly behind "</S>"
        // loses this arc, and Connect in RemoveBackoffOnlyStates drops it once nothing reaches it.
        arc.nextstate = new_start;
        aiter.SetValue(arc);
        break;
      }
    }
    fst->SetProperties(nlp_fst::kILabelSorted, nlp_fst::kILabelSorted);
  }
  return Res();
}

// First notes where each such state backs off to, then redirects arcs, back-off arcs included, and
// finally lets Connect delete what is no longer reached. Connect renumbers states, so ids held
// from before are stale afterwards.
Res RemoveBackoffOnlyStates(nlp_fst::StdVectorFst* fst) {
  const StateId start = fst->Start();
  std::vector<StateId> replacement(fst->NumStates(), nlp_fst::kNoStateId);
  for (StateId state = 0; state < fst->NumStates(); ++state) {
    if (state == start || fst->NumArcs(state) != 1) continue;
    nlp_fst::ArcIterator<nlp_fst::StdVectorFst> aiter(*fst, state);
    if (aiter.Value().ilabel == 0) replacement[state] = aiter.Value().nextstate;
  }
  for (StateId state = 0; state < fst->NumStates(); ++state) {
    if (replacement[state] != nlp_fst::kNoStateId) continue;
    for (nlp_fst::MutableArcIterator<nlp_fst::StdVectorFst> aiter(fst, state);
         !aiter.Done(); aiter.Next()) {
      StdArc arc = aiter.Value();
      if (replacement[arc.nextstate] == nlp_fst::kNoStateId) continue;
      // The back-off target may itself be going away. With {5, 6, 7} and {6, 7}, the state after 5
      // 6 7 backs off to the one after 6 7, which backs off to the start state, so the arc for 7
      // ends there. The chain ends because each step shortens the history.
      while (replacement[arc.nextstate] != nlp_fst::kNoStateId) {
        arc.nextstate = replacement[arc.nextstate];
      }
      aiter.SetValue(arc);
    }
  }
  nlp_fst::Connect(fst);
  return Res();
}

}  // namespace vesko
