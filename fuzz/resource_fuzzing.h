// Helpers of the fuzzers that reach a reader the way the engine does: a
// resource definition built by the resource manager, and a walk over the
// FST it gives.
#ifndef FUZZ_RESOURCE_FUZZING_H_
#define FUZZ_RESOURCE_FUZZING_H_

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "google/protobuf/text_format.h"
#include "speech/portable/fst/nlp_fst.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/resource/resource.pb.h"

namespace fuzz {

// Builds the resource "r" of the ResourceDef text (without its name) into
// manager, with the files looked up in TempDir(); true when it built.
inline bool BuildResource(const std::string& def_text, vesko::ResourceManager* manager) {
  vesko::ResourceDef def;
  Require(google::protobuf::TextFormat::ParseFromString(def_text, &def));
  def.set_name("r");
  return !vesko::ResourceManager::BuildResource(def, {TempDir()}, manager).IsError();
}

// Reads what a search reads of an FST: from the start, breadth first, every
// reached state's final weight and arcs, for at most max_states states (a
// lazy FST may be large).
template <class Arc>
uint64_t WalkFst(const nlp_fst::Fst<Arc>& fst, int64_t max_states = 100000) {
  using StateId = typename Arc::StateId;
  uint64_t sum = 0;
  const StateId start = fst.Start();
  if (start == nlp_fst::kNoStateId) return sum;
  int64_t num_states = -1;
  if (fst.Properties(nlp_fst::kExpanded, false)) {
    num_states = nlp_fst::CountStates(fst);
    Require(start >= 0 && start < num_states);
  }
  std::vector<bool> seen;
  std::deque<StateId> queue = {start};
  auto mark = [&seen](StateId s) {
    if (static_cast<size_t>(s) >= seen.size()) seen.resize(s + 1, false);
    const bool was = seen[s];
    seen[s] = true;
    return was;
  };
  mark(start);
  int64_t visited = 0;
  while (!queue.empty() && visited < max_states) {
    const StateId s = queue.front();
    queue.pop_front();
    ++visited;
    sum += static_cast<uint64_t>(fst.Final(s).Value() != 0);
    sum += fst.NumArcs(s);
    for (nlp_fst::ArcIterator<nlp_fst::Fst<Arc>> it(fst, s); !it.Done(); it.Next()) {
      const Arc& arc = it.Value();
      sum += static_cast<uint64_t>(arc.ilabel) + arc.olabel;
      // An expanded FST either keeps its arcs among its states or answers
      // safely for a state outside them (as the memory-mapped FST does).
      if (num_states >= 0 && (arc.nextstate < 0 || arc.nextstate >= num_states)) {
        sum += static_cast<uint64_t>(fst.Final(arc.nextstate).Value() != 0);
        sum += fst.NumArcs(arc.nextstate);
        continue;
      }
      Require(arc.nextstate >= 0);
      // Lazy FSTs number states as they make them: bounded by max_states.
      if (num_states < 0 && arc.nextstate > 4 * max_states) continue;
      if (!mark(arc.nextstate)) queue.push_back(arc.nextstate);
    }
  }
  return sum;
}

// Every state and arc of an expanded FST, in state order.
template <class Arc>
uint64_t WalkAllStates(const nlp_fst::Fst<Arc>& fst) {
  uint64_t sum = 0;
  for (nlp_fst::StateIterator<nlp_fst::Fst<Arc>> s(fst); !s.Done(); s.Next()) {
    sum += static_cast<uint64_t>(fst.Final(s.Value()).Value() != 0);
    for (nlp_fst::ArcIterator<nlp_fst::Fst<Arc>> a(fst, s.Value()); !a.Done(); a.Next()) {
      sum += static_cast<uint64_t>(a.Value().ilabel);
    }
  }
  return sum;
}

}  // namespace fuzz

#endif  // FUZZ_RESOURCE_FUZZING_H_
