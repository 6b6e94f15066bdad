/*
 * Computes each reachable state's highest level by a depth-first walk on an explicit stack, then
 * adds the back arcs in a second pass. Keeping the passes apart means new arcs are never walked.
 * It also means no arc iterator is open while AddArc changes a state.
 */
#include "speech/vesko3/fst/back_arcs.h"

#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"

namespace vesko {

using nlp_fst::StdArc;
using StateId = StdArc::StateId;

void AddBackArcs(int64_t back_label, const absl::flat_hash_set<int64_t>& exempt_labels,
                 nlp_fst::MutableFst<StdArc>* clg) {
  CHECK_NOTNULL(clg);
  const StateId start = clg->Start();
  if (start == nlp_fst::kNoStateId) return;
  absl::flat_hash_map<StateId, int> level;
  absl::flat_hash_set<StateId> reads_input;
  std::vector<std::pair<StateId, int>> stack = {{start, 0}};
  while (!stack.empty()) {
    const auto [s, l] = stack.back();
    stack.pop_back();
    const auto it = level.find(s);
    // A state is expanded again only when its level rises, at most three times in all, so the walk
    // ends even on cycles.
    if (it != level.end() && it->second >= l) continue;
    level[s] = l;
    for (nlp_fst::ArcIterator<nlp_fst::MutableFst<StdArc>> aiter(*clg, s); !aiter.Done();
         aiter.Next()) {
      const StdArc& arc = aiter.Value();
      int w = l;
      if (arc.ilabel != 0) {
        reads_input.insert(s);
        if (w == 0) w = 1;
      }
      // Comes after the input test so that an arc with both input and a word gives level 2.
      if (arc.olabel != 0 && !exempt_labels.contains(arc.olabel)) w = 2;
      stack.emplace_back(arc.nextstate, w);
    }
  }
  const StateId num_states = clg->NumStates();
  for (StateId s = 0; s < num_states; ++s) {
    const auto it = level.find(s);
    if (it == level.end() || it->second != 1 || !reads_input.contains(s)) continue;
    clg->AddArc(s, StdArc(0, static_cast<StdArc::Label>(back_label), StdArc::Weight::One(),
                          start));
  }
}

}  // namespace vesko
