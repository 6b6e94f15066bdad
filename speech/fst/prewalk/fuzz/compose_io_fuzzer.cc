// Feeds arbitrary bytes to the readers of stored compositions: as the file
// of an "StdFst" resource (the generic reader the engine loads FSTs with,
// which picks the variant by the header's type), and to each variant's
// reader directly. A composition that loads is expanded from its start up
// to a bound, and written back.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>

#include "fuzz/fuzz_support.h"
#include "fuzz/resource_fuzzing.h"
#include "speech/fst/prewalk/compose-io.h"

namespace {

template <class F>
void ReadAs(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::unique_ptr<F> fst(F::Read(in, nlp_fst::FstReadOptions(path)));
  if (fst == nullptr) return;
  fuzz::Require(fst->Type() == F::TypeName());
  fuzz::WalkFst(*fst, 2000);
  // The write may fail (a const component whose states share or skip arcs
  // no longer matches its arc count), but not crash.
  std::ostringstream out;
  fst->Write(out, nlp_fst::FstWriteOptions(path));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::WriteInput("input.fst", data, size);
  {
    vesko::ResourceManager manager;
    if (fuzz::BuildResource(
            "classname: 'StdFst' params { [vesko.FstParams.id] { filename: 'input.fst' } }",
            &manager)) {
      const nlp_fst::StdFst* fst = nullptr;
      fuzz::Require(manager.GetResource("r", &fst).ok() && fst != nullptr);
      fuzz::WalkFst(*fst, 2000);
    }
  }
  ReadAs<nlp_fst::PrewalkComposeVectorFst>(path);
  ReadAs<nlp_fst::PrewalkComposeConstFst>(path);
  ReadAs<nlp_fst::PrewalkComposeCaFst>(path);
  ReadAs<nlp_fst::PrewalkComposeCraFst>(path);
  return 0;
}
