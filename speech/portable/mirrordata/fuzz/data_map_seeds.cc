// Seeds of the container fuzzer: the seed containers and the model files.
#include "fuzz/fuzz_support.h"
#include "speech/portable/mirrordata/fuzz/seed_corpus.h"
#include "speech/vesko3/acoustic_model/testing/model_seeds.h"

std::vector<fuzz::Seed> fuzz::Seeds() {
  auto seeds = mirrordata::SeedContainers();
  for (const auto& seed : vesko::testing::ModelFileSeeds()) {
    seeds.emplace_back(seed.name, seed.bytes);
  }
  return seeds;
}
