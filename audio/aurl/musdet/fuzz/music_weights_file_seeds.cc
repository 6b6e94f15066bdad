// Seeds of the music weights fuzzer: weights files of random and of all-zero
// tables from the tables' writer (a file must be exactly the tables' size,
// far above what the fuzzer would grow an input to on its own), and from the
// same writer a file one value short and files with a value that is not
// finite (NaN first, infinity last), which the reader refuses.
#include <cstdint>
#include <memory>
#include <string>

#include "audio/aurl/musdet/music_weights_file.h"
#include "audio/aurl/musdet/testing/music_test_tables.h"
#include "fuzz/fuzz_support.h"

namespace {

// bytes with value index (little-endian float32) replaced by bits.
std::string WithValue(std::string bytes, size_t index, uint32_t bits) {
  for (int k = 0; k < 4; ++k) bytes[4 * index + k] = static_cast<char>((bits >> (8 * k)) & 0xff);
  return bytes;
}

}  // namespace

std::vector<fuzz::Seed> fuzz::Seeds() {
  std::vector<Seed> seeds;
  for (uint32_t seed : {1u, 2u}) {
    seeds.emplace_back("random_" + std::to_string(seed),
                       audio_aurl::SerializeMusicWeightsFile(
                           *audio_aurl::testing::RandomMusicTables(seed)));
  }
  const auto zero = std::make_unique<audio_aurl::MusicClassifierWeights>();
  seeds.emplace_back("zero", audio_aurl::SerializeMusicWeightsFile(*zero));
  const std::string random = seeds.front().second;
  seeds.emplace_back("one_value_short", random.substr(0, random.size() - 4));
  seeds.emplace_back("nan_first", WithValue(random, 0, 0x7fc00000u));
  const size_t last = audio_aurl::kMusicClassifierParameterCount - 1;
  seeds.emplace_back("infinity_last", WithValue(random, last, 0x7f800000u));
  return seeds;
}
