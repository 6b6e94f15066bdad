/*
 * Tests the WAV parser in memory and the frontend_features program as a separate process. The
 * parser tests take the bytes that MakeWav builds, rearrange or patch them at known header
 * offsets, and check the parsed audio or the error message. The tool tests write a generated tone
 * to a temporary file, start the program through RunTool, and judge it by its exit status, its
 * captured standard error and the feature file it leaves. Input files must be fully written before
 * RunTool is called, and output is read only after it returns, since it waits for the process to
 * end.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "tools/wav_file.h"

// Passed to posix_spawn so that the tool runs with the environment of the test.
extern char** environ;

namespace vesko {
namespace {

using ::testing::HasSubstr;

// The samples argument counts per channel, and the result is interleaved: 16000 samples of 2
// channels give 32000 values. The main tone of channel c advances 0.07 * (c + 1) radians a sample,
// so the channels differ. The peak is at most 8000 + 100, well inside int16_t.
std::vector<int16_t> Tone(int32_t samples, int32_t channels) {
  std::vector<int16_t> out;
  for (int32_t i = 0; i < samples; ++i) {
    for (int32_t c = 0; c < channels; ++c) {
      out.push_back(static_cast<int16_t>(
          8000.0 * std::sin(0.07 * i * (c + 1)) + 100.0 * std::sin(1.3 * i)));
    }
  }
  return out;
}

void Put16(std::string* s, size_t at, uint16_t v) {
  (*s)[at] = static_cast<char>(v & 0xff);
  (*s)[at + 1] = static_cast<char>(v >> 8);
}

// Little-endian like Put16, low half first: 1000 (0x3E8) is stored as E8 03 00 00. Bytes are
// overwritten in place, so the string must already reach at + 4.
void Put32(std::string* s, size_t at, uint32_t v) {
  Put16(s, at, static_cast<uint16_t>(v & 0xffff));
  Put16(s, at + 2, static_cast<uint16_t>(v >> 16));
}

// Offsets in the canonical 44-byte header of MakeWav.
constexpr size_t kRiffSize = 4, kFormatTag = 20, kChannels = 22, kByteRate = 28,
                 kBlockAlign = 32, kBits = 34, kDataSize = 40;

TEST(WavFileTest, ReadsCanonicalAndVariantLayouts) {
  // Six values that include both int16_t extremes; they make 3 frames when read as stereo and 6
  // when read as mono.
  const std::vector<int16_t> samples = {1, -2, 300, -32768, 32767, 0};
  WavAudio audio;
  ASSERT_TRUE(ParseWav(MakeWav(samples, 2, 22050), &audio).ok());
  EXPECT_EQ(audio.channels, 2);
  EXPECT_EQ(audio.sample_rate, 22050);
  EXPECT_EQ(audio.frames(), 3);
  EXPECT_EQ(audio.pcm, MakeWav(samples, 2, 22050).substr(44));

  // An odd-sized unknown chunk (with its pad byte) before "fmt ", and the
  // data chunk first.
  const std::string canonical = MakeWav(samples, 1, 16000);
  // The 12-byte RIFF header is followed by LIST (size 3, three bytes and a pad), the data chunk
  // from offset 36, and the 24-byte "fmt " chunk from offset 12. The literal needs its explicit
  // length of 8 because it contains zero bytes.
  std::string reordered = canonical.substr(0, 12) + "LIST" +
                          std::string("\x03\0\0\0abc\0", 8) +
                          canonical.substr(36) + canonical.substr(12, 24);
  // The pieces add up to 12 + 12 + 20 + 24 = 68 bytes, so the RIFF size becomes 60; it leaves out
  // its own field and the tag before it.
  Put32(&reordered, kRiffSize, static_cast<uint32_t>(reordered.size() - 8));
  ASSERT_TRUE(ParseWav(reordered, &audio).ok());
  EXPECT_EQ(audio.frames(), 6);
  EXPECT_EQ(audio.pcm, canonical.substr(44));

  // WAVE_FORMAT_EXTENSIBLE with the PCM sub-format.
  std::string fmt(40, '\0');
  // The fields must agree with each other: mono at 8000 Hz with 2-byte frames gives a byte rate of
  // 16000, and the extension size of 22 is what remains of the 40 bytes after the first 18.
  Put16(&fmt, 0, 0xFFFE);
  Put16(&fmt, 2, 1);
  Put32(&fmt, 4, 8000);
  Put32(&fmt, 8, 16000);
  Put16(&fmt, 12, 2);
  Put16(&fmt, 14, 16);
  Put16(&fmt, 16, 22);
  Put16(&fmt, 18, 16);
  Put16(&fmt, 24, 1);
  // These 14 bytes fill offsets 26 to 39 and complete the 16-byte sub-format, whose first two
  // bytes hold the format tag 1 set above.
  std::memcpy(&fmt[26], "\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  // The four '0' characters only hold the place of the RIFF size, which is patched in below once
  // the length is known. \x28 is 40, the size of fmt.
  std::string extensible = "RIFF0000WAVEfmt " + std::string("\x28\0\0\0", 4) +
                           fmt + canonical.substr(36);
  Put32(&extensible, kRiffSize, static_cast<uint32_t>(extensible.size() - 8));
  ASSERT_TRUE(ParseWav(extensible, &audio).ok()) << ParseWav(extensible, &audio);
  EXPECT_EQ(audio.sample_rate, 8000);
  EXPECT_EQ(audio.frames(), 6);
}

TEST(WavFileTest, RejectsMalformedFiles) {
  const std::string good = MakeWav({1, 2, 3, 4}, 1, 16000);
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  };
  // Applies the change to a fresh copy of good, so no case sees the damage of another.
  auto with = [&good](auto change) {
    std::string s = good;
    change(&s);
    return s;
  };
  const std::vector<Case> cases = {
      {"empty", "", "shorter than"},
      {"not RIFF", with([](std::string* s) { (*s)[0] = 'X'; }), "no RIFF/WAVE"},
      {"truncated file", good.substr(0, good.size() - 1), "truncated"},
      {"data beyond RIFF",
       with([](std::string* s) { Put32(s, kDataSize, 1000); }), "truncated \"data\""},
      {"chunk header cut", with([](std::string* s) {
         // The RIFF size is raised to 46 to cover the two extra bytes, which makes them the start
         // of a chunk inside the file and not data after its end.
         s->append("LI");
         Put32(s, kRiffSize, static_cast<uint32_t>(s->size() - 8));
       }),
       "truncated chunk header"},
      {"no fmt", "RIFF" + std::string("\x0c\0\0\0", 4) + "WAVEdata" +
                     std::string(4, '\0'),
       "no \"fmt \""},
      {"no data", good.substr(0, 36).replace(4, 4, std::string("\x1c\0\0\0", 4)),
       "no \"data\""},
      {"float format", with([](std::string* s) { Put16(s, kFormatTag, 3); }),
       "format tag 3"},
      {"8-bit", with([](std::string* s) {
         // Block alignment and byte rate are changed to match 8-bit mono, so the depth is the only
         // thing left to reject.
         Put16(s, kBits, 8);
         Put16(s, kBlockAlign, 1);
         Put32(s, kByteRate, 16000);
       }),
       "bit depth 8"},
      {"24-bit", with([](std::string* s) { Put16(s, kBits, 24); }), "bit depth 24"},
      {"no channels", with([](std::string* s) { Put16(s, kChannels, 0); }),
       "0 channels"},
      {"block align", with([](std::string* s) { Put16(s, kBlockAlign, 4); }),
       "block alignment"},
      {"byte rate", with([](std::string* s) { Put32(s, kByteRate, 1); }),
       "byte rate"},
      {"partial frame", with([](std::string* s) {
         // The header is consistent for stereo (4-byte frames, 16000 * 4 = 64000 bytes a second),
         // but 10 data bytes make 2.5 frames. Two real bytes are appended so that the file is not
         // rejected as truncated first.
         Put16(s, kChannels, 2);
         Put16(s, kBlockAlign, 4);
         Put32(s, kByteRate, 64000);
         s->append(2, '\0');
         Put32(s, kDataSize, 10);
         Put32(s, kRiffSize, static_cast<uint32_t>(s->size() - 8));
       }),
       "whole number"},
  };
  for (const Case& c : cases) {
    WavAudio audio;
    Res status = ParseWav(c.bytes, &audio);
    EXPECT_EQ(status.code(), FILE_READ_ERROR) << c.name;
    // The cases share one error code, so only the message shows that the intended check fired.
    EXPECT_THAT(std::string(status.Message()), HasSubstr(c.message)) << c.name;
  }
}

// Per test and process: CTest runs the cases of this file side by side.
std::string TempPath(const std::string& name) {
  // GoogleTest gives a null pointer when no test is running; the name part is then left empty.
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  return ::testing::TempDir() + "/frontend_features_test_" +
         std::to_string(getpid()) + "_" + (test ? test->name() : "") + "_" + name;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// A file that cannot be opened reads as an empty string, so a missing output shows up in the
// callers' size checks.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the tool with args; its standard error goes to *err. The exit status.
int RunTool(const std::vector<std::string>& args, std::string* err) {
  // Standard error goes to a file, not a pipe, so the tool cannot block on a full pipe while the
  // test waits for it.
  const std::string err_path = TempPath("stderr");
  std::vector<std::string> all = {FRONTEND_FEATURES_BINARY};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of all, which must not be changed or resized from here
  // until the spawn.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid;
  // posix_spawn returns its error number directly and takes argv[0] as a path, without searching
  // PATH.
  const int spawned =
      posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  // A tool killed by a signal also gives -1, a value no exit status can have, and *err is then
  // left unchanged.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  *err = ReadFile(err_path);
  return WEXITSTATUS(status);
}

// Splits each line at whitespace into its fields; an empty line gives an empty row.
std::vector<std::vector<std::string>> Lines(const std::string& text) {
  std::vector<std::vector<std::string>> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> row;
    std::string field;
    while (fields >> field) row.push_back(field);
    lines.push_back(row);
  }
  return lines;
}

const std::string kPipeline = std::string(EXAMPLES_DIR) + "/mfcc_pipeline.txt";

// One second at 16 kHz: 401 samples make the first frame and every 160 more
// the next, 98 frames of 13 cepstral coefficients, 10 ms apart.
TEST(FrontendFeaturesToolTest, WritesTextFramesOfTheLastStream) {
  for (int32_t channels : {1, 2}) {
    SCOPED_TRACE(channels);
    const std::string wav = TempPath("tone.wav");
    WriteFile(wav, MakeWav(Tone(16000, channels), channels, 16000));
    const std::string out = TempPath("features.txt");
    std::string err;
    ASSERT_EQ(RunTool({"--pipeline=" + kPipeline, "--output=" + out, wav}, &err), 0)
        << err;
    const auto lines = Lines(ReadFile(out));
    ASSERT_EQ(lines.size(), 98u);
    for (size_t i = 0; i < lines.size(); ++i) {
      // Index, time in seconds and 13 coefficients make 15 fields; row 50 starts with 50 and a
      // time of 0.5.
      ASSERT_EQ(lines[i].size(), 15u) << i;
      EXPECT_EQ(std::stoi(lines[i][0]), static_cast<int>(i));
      EXPECT_NEAR(std::stod(lines[i][1]), 0.01 * i, 1e-9);
      for (size_t k = 2; k < lines[i].size(); ++k) {
        // std::stod accepts "nan" and "inf" without an error, so they have to be ruled out here.
        EXPECT_TRUE(std::isfinite(std::stod(lines[i][k])));
      }
    }
    // A tone is not silence: c0 is far above that of the floor (0).
    EXPECT_GT(std::stod(lines[50][2]), 10.0);
  }
}

// The endpointer example: its last stream makes events, so the default is
// the endpointer's decision frames, one value of 0 or 1 per 10 ms frame.
TEST(FrontendFeaturesToolTest, PassesOverTheEventStreamByDefault) {
  const std::string wav = TempPath("tone.wav");
  WriteFile(wav, MakeWav(Tone(16000, 1), 1, 16000));
  const std::string out = TempPath("decisions.txt");
  std::string err;
  ASSERT_EQ(RunTool({"--pipeline=" + std::string(EXAMPLES_DIR) + "/pipeline.txt",
                     "--output=" + out, wav},
                    &err),
            0)
      << err;
  const auto lines = Lines(ReadFile(out));
  // Without this check an empty output would pass, as the loop would have nothing to test.
  ASSERT_FALSE(lines.empty());
  for (size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i].size(), 3u) << i;
    EXPECT_EQ(std::stoi(lines[i][0]), static_cast<int>(i));
    // The field is compared as text, so the writer must print whole values without a decimal
    // point.
    EXPECT_TRUE(lines[i][2] == "0" || lines[i][2] == "1") << lines[i][2];
  }
}

// A pipeline whose named stream is not its last one.
constexpr char kChain[] = R"(
stream { name: "input" classname: "AudioDecoderStream" }
stream { name: "framer" classname: "Framer" }
stream { name: "window" classname: "Window" params { [vesko.WindowParams.id] {} } }
stream { name: "fft" classname: "Fft" params { [vesko.FftParams.id] {} } }
stream {
  name: "bank" classname: "FilterBank"
  params { [vesko.FftParams.id] {} [vesko.FilterBankParams.id] {} }
}
connect { from: "input" to: "framer" }
connect { from: "framer" to: "window" }
connect { from: "window" to: "fft" }
connect { from: "fft" to: "bank" }
)";

TEST(FrontendFeaturesToolTest, WritesBinaryFramesOfANamedStream) {
  const std::string wav = TempPath("tone.wav");
  WriteFile(wav, MakeWav(Tone(16000, 1), 1, 16000));
  const std::string pipeline = TempPath("chain.txt");
  WriteFile(pipeline, kChain);
  const std::string out = TempPath("features.bin");
  std::string err;
  // The definition ends in "bank", so frames of "fft" can only come from the --output_stream
  // option.
  ASSERT_EQ(RunTool({"--pipeline=" + pipeline, "--output_stream=fft",
                     "--format=binary", "--output=" + out, wav},
                    &err),
            0)
      << err;
  const std::string bytes = ReadFile(out);
  // A record is a 4-byte index, an 8-byte time, a 4-byte count and 257 floats: 1044 bytes. With
  // the 8-byte file header, 98 records make 102320 bytes.
  const size_t record = 4 + 8 + 4 + 257 * 4;
  ASSERT_EQ(bytes.size(), 8 + 98 * record);
  EXPECT_EQ(bytes.substr(0, 8), std::string("FEAT\x01\0\0\0", 8));
  // Reads n little-endian bytes from the highest down, whatever the byte order of the host: E8 03
  // gives 3 * 256 + 232 = 1000.
  const auto le = [&bytes](size_t at, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
    return v;
  };
  for (size_t i = 0; i < 98; ++i) {
    const size_t at = 8 + i * record;
    EXPECT_EQ(le(at, 4), i);
    // Times are in nanoseconds here, 10 ms apart, so the last frame (97) has 970000000.
    EXPECT_EQ(le(at + 4, 8), i * 10000000u);
    EXPECT_EQ(le(at + 12, 4), 257u);
  }
}

TEST(FrontendFeaturesToolTest, FailsOnBadInput) {
  const std::string wav = TempPath("bad.wav");
  std::string truncated = MakeWav(Tone(1000, 1), 1, 16000);
  // The header still promises the full length, so the missing 3 bytes must be noticed.
  truncated.resize(truncated.size() - 3);
  WriteFile(wav, truncated);
  std::string err;
  EXPECT_EQ(RunTool({"--pipeline=" + kPipeline, "--output=" + TempPath("x"), wav}, &err),
            1);
  EXPECT_THAT(err, HasSubstr("malformed WAV file: truncated"));

  std::string eight_bit = MakeWav(Tone(1000, 1), 1, 16000);
  // Only the depth changes and the block alignment stays at 2, so the expected message also
  // requires the depth to be checked before the alignment.
  Put16(&eight_bit, kBits, 8);
  WriteFile(wav, eight_bit);
  EXPECT_EQ(RunTool({"--pipeline=" + kPipeline, wav}, &err), 1);
  EXPECT_THAT(err, HasSubstr("bit depth 8"));

  WriteFile(wav, MakeWav(Tone(1000, 1), 1, 16000));
  // The WAV file is valid by now, which leaves the unknown stream name as the cause of the
  // failure.
  EXPECT_EQ(RunTool({"--pipeline=" + kPipeline, "--output_stream=nope", wav}, &err), 1);
  EXPECT_THAT(err, HasSubstr("no stream named \"nope\""));
  // Usage errors give 2 and not 1: first the missing --pipeline, then an unknown format.
  EXPECT_EQ(RunTool({wav}, &err), 2);
  EXPECT_EQ(RunTool({"--pipeline=" + kPipeline, "--format=csv", wav}, &err), 2);
}

}  // namespace
}  // namespace vesko
