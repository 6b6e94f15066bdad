// Seeds of the FST image fuzzer: one file of each FST type the generic reader
// knows, a memory-mapped image, and FST-set files, from our own writers.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "fuzz/fuzz_support.h"
#include "speech/vesko3/fst/mmap_fst.h"
#include "speech/vesko3/fst/testing/fst_test_files.h"

std::vector<fuzz::Seed> fuzz::Seeds() {
  std::vector<Seed> seeds;
  const nlp_fst::StdVectorFst small = fst_testing::SmallAcceptor();
  for (const auto& typed : fst_testing::WriteTypedFiles(TempDir())) {
    std::ifstream in(typed.path, std::ios::binary);
    seeds.emplace_back(typed.type, std::string(std::istreambuf_iterator<char>(in), {}));
  }
  nlp_fst::FstWriteOptions aligned;
  aligned.align = true;
  std::ostringstream stream;
  nlp_fst::StdConstFst(small).Write(stream, aligned);
  seeds.emplace_back("aligned_const", stream.str());
  std::string image;
  nlp_fst::StdMMapFst::SerializeMirrordata(small, &image);
  seeds.emplace_back("mmap", image);
  const std::string rule = fst_testing::Uint8RuleImage(small);
  seeds.emplace_back("fst_set", fst_testing::FstSet({{"a", rule}, {"b", rule}}));
  std::string weightless;
  nlp_fst::StdWeightlessUint8MMapFst::SerializeMirrordata(small, &weightless);
  seeds.emplace_back("fst_set_weightless", fst_testing::FstSet({{"w", weightless}}));
  return seeds;
}
