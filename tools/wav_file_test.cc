/*
 * Checks that WavFileReader and ReadWavFile agree with ParseWav. MakeWav supplies a valid file,
 * and the other cases are cut, spliced or patched from its bytes. Each case is parsed in memory
 * for the expected result, then written to a temporary file and opened from there, comparing
 * either the error or the format and samples.
 */
#include "tools/wav_file.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/common/error_codes.h"

namespace vesko {
namespace {

// Per test and process: CTest runs the cases of this file side by side.
std::string TempPath(const std::string& name) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  return ::testing::TempDir() + "/wav_file_test_" + std::to_string(getpid()) +
         "_" + (test ? test->name() : "") + "_" + name;
}

// The stream's destructor flushes and closes the file, so the bytes are on disk before a reader
// opens the path.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

void SetLe32(std::string* s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*s)[at + i] = static_cast<char>(v >> (8 * i));
}

// The streaming reader accepts and rejects what ParseWav does, with the same
// messages (after the path), and hands out the same samples in any chunking.
TEST(WavFileReaderTest, AgreesWithParseWav) {
  std::vector<int16_t> samples;
  // The values run from -9000 to 28000, so they fit int16_t and cover both signs.
  for (int i = 0; i < 1001; ++i) samples.push_back(static_cast<int16_t>(i * 37 - 9000));
  const std::string mono = MakeWav(samples, 1, 16000);
  // An odd-sized unknown chunk first, then the data chunk before "fmt ".
  std::string reordered = mono.substr(0, 12) + "LIST" +
                          std::string("\x03\0\0\0abc\0", 8) + mono.substr(36) +
                          mono.substr(12, 24);
  // The "LIST" chunk at offset 12 has a 3-byte body at 20 and one pad byte, so "data" starts at
  // 24. The RIFF size must grow with the 12 added bytes, or the final "fmt " chunk would cross its
  // end.
  SetLe32(&reordered, 4, static_cast<uint32_t>(reordered.size() - 8));
  std::string data_too_long = mono;
  // Offset 40 is the data size field. The RIFF size stays valid, so it is the chunk check that
  // fails.
  SetLe32(&data_too_long, 40, 1u << 30);
  std::string two_fmt = mono.substr(0, 36) + mono.substr(12, 24) + mono.substr(36);
  SetLe32(&two_fmt, 4, static_cast<uint32_t>(two_fmt.size() - 8));
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The 1001 samples make 2002 bytes, which is not a whole number of 4-byte stereo frames, so
  // "stereo" is a rejected case. In "no data" the RIFF size becomes 28, matching the 36 bytes
  // kept, so the missing chunk is what gets reported.
  const std::vector<Case> cases = {
      {"mono", mono},
      {"stereo", MakeWav(samples, 2, 8000)},
      {"reordered", reordered},
      {"empty", ""},
      {"short", mono.substr(0, 11)},
      {"truncated", mono.substr(0, mono.size() - 1)},
      {"data beyond RIFF", data_too_long},
      {"two fmt", two_fmt},
      {"no data", mono.substr(0, 36).replace(4, 4, std::string("\x1c\0\0\0", 4))},
  };
  const std::string path = TempPath("audio.wav");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path, c.bytes);
    WavAudio parsed;
    const Res expected = ParseWav(c.bytes, &parsed);
    // Declared inside the loop so that the file is closed before the next case rewrites it.
    WavFileReader reader;
    const Res opened = reader.Open(path);
    ASSERT_EQ(opened.code(), expected.code()) << opened;
    if (expected.IsError()) {
      EXPECT_EQ(std::string(opened.Message()),
                path + ": " + std::string(expected.Message()));
      continue;
    }
    EXPECT_EQ(reader.format().channels, parsed.channels);
    EXPECT_EQ(reader.format().sample_rate, parsed.sample_rate);
    EXPECT_EQ(reader.format().bits_per_sample, parsed.bits_per_sample);
    EXPECT_TRUE(reader.format().pcm.empty());
    EXPECT_EQ(reader.remaining_bytes(), parsed.pcm.size());
    std::string streamed;
    std::string piece;
    for (;;) {
      // 333 is odd, so pieces split samples. The 2002 bytes come as six full pieces and one of 4,
      // then an empty one ends the loop.
      ASSERT_TRUE(reader.Read(333, &piece).ok());
      if (piece.empty()) break;
      EXPECT_LE(piece.size(), 333u);
      streamed += piece;
    }
    EXPECT_EQ(streamed, parsed.pcm);
    EXPECT_EQ(reader.remaining_bytes(), 0u);

    WavAudio whole;
    ASSERT_TRUE(ReadWavFile(path, &whole).ok());
    EXPECT_EQ(whole.pcm, parsed.pcm);
    EXPECT_EQ(whole.channels, parsed.channels);
  }
  std::remove(path.c_str());

  WavFileReader reader;
  const Res missing = reader.Open(TempPath("missing.wav"));
  EXPECT_EQ(missing.code(), FILE_READ_ERROR);
  EXPECT_EQ(std::string(missing.Message()), "cannot open " + TempPath("missing.wav"));
  std::string piece;
  // With no file open, Read fails instead of returning the empty success that marks the end of the
  // samples.
  EXPECT_EQ(reader.Read(10, &piece).code(), FILE_READ_ERROR);
}

}  // namespace
}  // namespace vesko
