// Seeds of the stored-composition fuzzer: compositions of the four variants
// with and without expanded states, with and without their reachability
// data, and one written without a header.
#include <sstream>

#include "fuzz/fuzz_support.h"
#include "speech/fst/prewalk/compose-io-test-util.h"

namespace {

template <class F>
void AddSeeds(const compose_io_testing::Components& components, std::vector<fuzz::Seed>* seeds) {
  for (const int expand : {0, 6}) {
    for (const bool with_data : {true, false}) {
      const auto fst = compose_io_testing::Build<F>(components, with_data);
      compose_io_testing::ExpandStates(*fst, expand);
      seeds->emplace_back(F::TypeName() + "_" + std::to_string(expand) +
                              (with_data ? "" : "_computed"),
                          compose_io_testing::Image(*fst));
    }
  }
}

}  // namespace

std::vector<fuzz::Seed> fuzz::Seeds() {
  std::vector<Seed> seeds;
  const auto components = compose_io_testing::MakeComponents();
  AddSeeds<nlp_fst::PrewalkComposeVectorFst>(components, &seeds);
  AddSeeds<nlp_fst::PrewalkComposeConstFst>(components, &seeds);
  AddSeeds<nlp_fst::PrewalkComposeCaFst>(components, &seeds);
  AddSeeds<nlp_fst::PrewalkComposeCraFst>(components, &seeds);
  const auto fst = compose_io_testing::Build<nlp_fst::PrewalkComposeConstFst>(components);
  nlp_fst::FstWriteOptions opts("seed");
  opts.write_header = false;
  seeds.emplace_back("headerless", compose_io_testing::Image(*fst, opts));
  return seeds;
}
