// Writes the random test tables of a seed as a weights file:
//   write_random_music_weights SEED OUTPUT
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "audio/aurl/musdet/music_weights_file.h"
#include "audio/aurl/musdet/testing/music_test_tables.h"

// Exits with 2 on a wrong argument count, 1 when the file cannot be written and 0 on success.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SEED OUTPUT\n", argv[0]);
    return 2;
  }
  const uint32_t seed = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10));
  const std::string bytes = audio_aurl::SerializeMusicWeightsFile(
      *audio_aurl::testing::RandomMusicTables(seed));
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes what is still buffered and records a failure in the stream, so the one check
  // below covers opening, writing and closing.
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
