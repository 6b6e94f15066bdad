#include "speech/micro/data/local_io_stream.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/android_log.h"
#include "speech/micro/data/memory_io_stream.h"

namespace speech_data {
namespace {

class LocalInputStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Named per test and process: CTest runs the cases side by side.
    path_ = ::testing::TempDir() + "/local_io_stream_test." +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + "." +
            std::to_string(getpid()) + ".bin";
    std::string bytes;
    for (int i = 0; i < 32; ++i) bytes.push_back(static_cast<char>(i));
    FILE* f = std::fopen(path_.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  void TearDown() override { std::remove(path_.c_str()); }

  std::string path_;
};

TEST_F(LocalInputStreamTest, SmallReadsComeFromTheBufferLongReadsBypassIt) {
  // Reading exactly the buffer's capacity goes straight to the file, so
  // nothing stays buffered: cutting the file then makes the next read fail.
  {
    LocalInputStream stream(path_.c_str(), 16);
    unsigned char out[16];
    ASSERT_TRUE(stream.Read(out, 16));
    EXPECT_EQ(out[15], 15);
    ASSERT_EQ(truncate(path_.c_str(), 16), 0);
    EXPECT_FALSE(stream.Read(out, 1));
  }
  SetUp();
  // A shorter read fills the whole buffer: the next byte survives the cut.
  {
    LocalInputStream stream(path_.c_str(), 16);
    unsigned char out[16];
    ASSERT_TRUE(stream.Read(out, 15));
    ASSERT_EQ(truncate(path_.c_str(), 15), 0);
    ASSERT_TRUE(stream.Read(out, 1));
    EXPECT_EQ(out[0], 15);
    EXPECT_EQ(stream.Tell(), 16u);
    EXPECT_FALSE(stream.Read(out, 1));
  }
}

TEST_F(LocalInputStreamTest, SkipAndPeek) {
  LocalInputStream stream(path_.c_str(), 8);
  EXPECT_EQ(stream.Peek(), 0);
  EXPECT_EQ(stream.Peek(), 0);
  ASSERT_TRUE(stream.Skip(3));
  EXPECT_EQ(stream.Peek(), 3);
  unsigned char out[12];
  ASSERT_TRUE(stream.Read(out, 12));  // across a refill
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(out[11], 14);
  EXPECT_EQ(stream.Tell(), 15u);
  EXPECT_EQ(stream.BytesLeft(), 17u);
  ASSERT_TRUE(stream.Skip(10));  // partly from the buffer, partly by seeking
  ASSERT_TRUE(stream.Read(out, 1));
  EXPECT_EQ(out[0], 25);
  // Past the end: the skip succeeds, the read after it fails, Peek gives 0xFF.
  ASSERT_TRUE(stream.Skip(100));
  EXPECT_EQ(stream.Tell(), 126u);
  EXPECT_EQ(stream.Peek(), 0xFF);
  EXPECT_FALSE(stream.Read(out, 1));
  EXPECT_TRUE(stream.Read(out, 0));
}

// The reason is one native error line, "source:line text", as every other.
TEST_F(LocalInputStreamTest, MissingFileIsReportedAndEveryReadFails) {
  std::vector<std::string> log;
  base_logging::SetAndroidLogHook([&](int prio, const char* tag, const char* text) {
    log.push_back(std::to_string(prio) + "/" + tag + ": " + text);
  });
  const std::string missing = path_ + ".missing";
  LocalInputStream stream(missing.c_str(), 16);
  base_logging::SetAndroidLogHook(nullptr);
  EXPECT_FALSE(stream.is_open());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_THAT(log[0], ::testing::MatchesRegex("6/native: local_io_stream:[0-9]+ .*\n"));
  EXPECT_THAT(log[0],
              ::testing::EndsWith(" Failed to open " + missing + " for read: Error 2\n"));
  unsigned char out;
  EXPECT_FALSE(stream.Read(&out, 1));
  EXPECT_EQ(stream.Peek(), 0xFF);
}

TEST(ReadPrimitiveArrayTest, PadsFromTheStreamStartAndRefusesOversizedCounts) {
  // One byte, padding to 16, then two int16 values.
  std::string bytes(16, '\x7f');
  bytes += std::string("\x01\x00\x02\x00", 4);
  MemoryInputStream stream(bytes.data(), bytes.size());
  ASSERT_TRUE(stream.Skip(1));
  void* out = nullptr;
  ASSERT_TRUE(stream.ReadPrimitiveArray(&out, 2, 2, 16));
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(out) % 16, 0u);
  EXPECT_EQ(static_cast<int16_t*>(out)[1], 2);
  FreeArray(out);
  EXPECT_EQ(stream.Tell(), 20u);
  ASSERT_TRUE(stream.ReadPrimitiveArray(&out, 0, 4, 16));
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(stream.Tell(), 20u);

  MemoryInputStream short_stream(bytes.data(), bytes.size());
  EXPECT_FALSE(short_stream.ReadPrimitiveArray(&out, 1000, 4, 16));
  EXPECT_FALSE(short_stream.ReadPrimitiveArray(&out, uint64_t{1} << 62, 4, 16));
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(short_stream.Tell(), 0u);
}

}  // namespace
}  // namespace speech_data
