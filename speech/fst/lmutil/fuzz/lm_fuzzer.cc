// Feeds arbitrary bytes to the language-model readers as the engine meets
// them: as the file of the LM-adjust FST resources (standard and 16-bit
// models), of the three LOUDS LM resources, and of an "StdFst" resource (the
// n-gram FST read by type). Whatever loads is walked the way a search walks
// it, and the LOUDS models through their adjusted FST.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "fuzz/resource_fuzzing.h"
#include "speech/vesko3/resource/mmap_loudslm_base.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::WriteInput("input.lm", data, size);
  for (const char* def : {
           "classname: 'StdAdjustNGramFst' params { [vesko.FstParams.id] { filename: 'input.lm' } }",
           "classname: 'ShortAdjustNGramFst' params { [vesko.FstParams.id] { filename: 'input.lm' } }",
           "classname: 'StdFst' params { [vesko.FstParams.id] { filename: 'input.lm' } }",
       }) {
    vesko::ResourceManager manager;
    if (!fuzz::BuildResource(def, &manager)) continue;
    const nlp_fst::StdFst* fst = nullptr;
    fuzz::Require(manager.GetResource("r", &fst).ok() && fst != nullptr);
    fuzz::WalkFst(*fst, 5000);
  }
  for (const char* def : {
           "classname: 'MMapLoudsLm32' params { [vesko.MMapLoudsLmParams.id] { filename: 'input.lm' } }",
           "classname: 'MMapLoudsLm16' params { [vesko.MMapLoudsLmParams.id] { filename: 'input.lm' } }",
           "classname: 'MMapQLoudsLm16' params { [vesko.MMapLoudsLmParams.id] { filename: 'input.lm' } }",
       }) {
    vesko::ResourceManager manager;
    if (!fuzz::BuildResource(def, &manager)) continue;
    const vesko::MMapLoudsLmBase* lm = nullptr;
    fuzz::Require(manager.GetResource("r", &lm).ok() && lm != nullptr);
    fuzz::Require(lm->GetAdjustedFst() != nullptr);
    fuzz::WalkFst(*lm->GetAdjustedFst(), 5000);
  }
  return 0;
}
