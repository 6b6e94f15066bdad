// Seeds of the music weights fuzzer: weights files of random tables from the
// test tables' writer (a file must be exactly the tables' size, far above
// what the fuzzer would grow an input to on its own).
#include "audio/aurl/musdet/music_weights_file.h"
#include "audio/aurl/musdet/testing/music_test_tables.h"
#include "fuzz/fuzz_support.h"

std::vector<fuzz::Seed> fuzz::Seeds() {
  std::vector<Seed> seeds;
  for (uint32_t seed : {1u, 2u}) {
    seeds.emplace_back("random_" + std::to_string(seed),
                       audio_aurl::SerializeMusicWeightsFile(
                           *audio_aurl::testing::RandomMusicTables(seed)));
  }
  return seeds;
}
