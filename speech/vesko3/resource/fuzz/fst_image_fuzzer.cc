// Feeds arbitrary bytes to the FST readers as the engine meets them: as the
// file of each FST resource class (vector and const FSTs through the header
// and count checks, memory-mapped images) and as an FST-set file of 8-bit
// images. Whatever loads is walked the way a search walks it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/resource_fuzzing.h"
#include "speech/portable/core/mmap_handle.h"
#include "speech/vesko3/fst/mmap_fst.h"

namespace {

template <class F>
void ReadSet() {
  speech::MMapHandle handle;
  typename F::FstList fsts;
  std::vector<std::string> names;
  if (F::Read(fuzz::TempDir() + "/input.fst", &handle, &fsts, &names).IsError()) {
    fuzz::Require(fsts.empty() && names.empty());
    return;
  }
  fuzz::Require(fsts.size() == names.size());
  for (const auto& fst : fsts) {
    fuzz::WalkFst(*fst);
    fuzz::WalkAllStates(*fst);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::WriteInput("input.fst", data, size);
  for (const char* def : {
           "classname: 'StdFst' params { [vesko.FstParams.id] { filename: 'input.fst' } }",
           "classname: 'StdConstFst' params { [vesko.FstParams.id] { filename: 'input.fst' } }",
           "classname: 'StdConstFst' params { [vesko.FstParams.id] { filename: 'input.fst' "
           "read_mode: 'map' } }",
           "classname: 'StdMMapFst' params { [vesko.FstParams.id] { filename: 'input.fst' } }",
       }) {
    vesko::ResourceManager manager;
    if (!fuzz::BuildResource(def, &manager)) continue;
    const nlp_fst::StdFst* fst = nullptr;
    fuzz::Require(manager.GetResource("r", &fst).ok() && fst != nullptr);
    fuzz::WalkFst(*fst);
    if (fst->Properties(nlp_fst::kExpanded, false)) fuzz::WalkAllStates(*fst);
  }
  ReadSet<nlp_fst::StdUint8MMapFst>();
  ReadSet<nlp_fst::StdWeightlessUint8MMapFst>();
  return 0;
}
