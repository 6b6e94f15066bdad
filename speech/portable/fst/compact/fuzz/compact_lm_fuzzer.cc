// Feeds arbitrary bytes to the compact LM reader as the engine meets it: as
// the file of an "StdFst" resource (the FST read by its type name). Whatever
// loads is walked the way a search walks it: arcs, final weights and the
// matcher's lookups of the first states.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/fuzz_support.h"
#include "fuzz/resource_fuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::WriteInput("input.compact_lm", data, size);
  vesko::ResourceManager manager;
  if (!fuzz::BuildResource(
          "classname: 'StdFst' params { [vesko.FstParams.id] { filename: 'input.compact_lm' } }",
          &manager)) {
    return 0;
  }
  const nlp_fst::StdFst* fst = nullptr;
  fuzz::Require(manager.GetResource("r", &fst).ok() && fst != nullptr);
  fuzz::WalkFst(*fst, 5000);
  std::unique_ptr<nlp_fst::MatcherBase<nlp_fst::StdArc>> matcher(
      fst->InitMatcher(nlp_fst::MATCH_INPUT));
  if (matcher == nullptr) return 0;
  const int64_t states = nlp_fst::CountStates(*fst);
  for (int64_t s = 0; s < std::min<int64_t>(states, 50); ++s) {
    matcher->SetState(static_cast<int>(s));
    for (int label = -2; label < 100; ++label) {
      if (!matcher->Find(label)) continue;
      for (; !matcher->Done(); matcher->Next()) {
        fuzz::Require(matcher->Value().nextstate >= 0 && matcher->Value().nextstate < states);
      }
    }
  }
  return 0;
}
