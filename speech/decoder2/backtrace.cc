/*
 * Maps response types to factories and builds a Backtrace through the matching one. Both
 * registration functions and CreateBacktrace share one registry, created by whichever call comes
 * first; a type must be registered before it can be created.
 */
#include "speech/decoder2/backtrace.h"

#include <map>
#include <utility>

#include "base/once.h"

namespace speech_decoder {

namespace {

struct Factories {
  std::map<int, BacktraceFactory> plain;
  std::map<int, ProspectiveBacktraceFactory> prospective;
};

base::OnceControl factories_once{base::kOnceInit};
Factories* factories = nullptr;

Factories* GetFactories() {
  base::CallOnce(&factories_once, [] { factories = new Factories; });
  return factories;
}

}  // namespace

// The first registration of a type wins; a later one changes nothing and returns false.
bool RegisterBacktrace(int response_type, BacktraceFactory factory) {
  return GetFactories()->plain.emplace(response_type, std::move(factory)).second;
}

bool RegisterProspectiveBacktrace(int response_type,
                                  ProspectiveBacktraceFactory factory) {
  return GetFactories()
      ->prospective.emplace(response_type, std::move(factory))
      .second;
}

Backtrace* CreateBacktrace(int response_type, RescoringComponents* components,
                           const RescoringReachability* reachability,
                           const FstTupleStateMapper* state_mapper) {
  const Factories& all = *GetFactories();
  // Once this branch is taken there is no fallback to the plain factories. If either pointer is
  // null, the plain one is used and both are ignored.
  if (response_type == FstSearchParams::RESCORED_WORD_LATTICE &&
      reachability != nullptr && state_mapper != nullptr) {
    auto it = all.prospective.find(response_type);
    if (it == all.prospective.end() || !it->second) return nullptr;
    return it->second(components, reachability, state_mapper);
  }
  auto it = all.plain.find(response_type);
  if (it == all.plain.end() || !it->second) return nullptr;
  return it->second(components);
}

}  // namespace speech_decoder
