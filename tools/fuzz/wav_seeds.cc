// Seeds of the WAV fuzzer: canonical files of one and two channels, and one
// with an extra chunk before the samples.
#include "fuzz/fuzz_support.h"
#include "tools/wav_file.h"

std::vector<fuzz::Seed> fuzz::Seeds() {
  std::vector<Seed> seeds;
  seeds.emplace_back("mono", vesko::MakeWav({0, 1000, -1000, 32767, -32768}, 1, 16000));
  seeds.emplace_back("stereo", vesko::MakeWav({1, 2, 3, 4, 5, 6}, 2, 8000));
  seeds.emplace_back("empty", vesko::MakeWav({}, 1, 44100));
  std::string listed = vesko::MakeWav({7, 8, 9}, 1, 16000);
  // A "LIST" chunk of 4 bytes between "fmt " and "data"; the RIFF size grows.
  listed.insert(36, std::string("LIST\4\0\0\0abcd", 12));
  listed[4] = static_cast<char>(listed[4] + 12);
  seeds.emplace_back("list_chunk", listed);
  return seeds;
}
