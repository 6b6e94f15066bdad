/*
 * Checks the string chunk from three sides: the exact bytes SerializeString writes, Init on good
 * and malformed bytes, and reading through a DataMap. Data is copied into 16-byte aligned buffers
 * first, because a std::string's own storage does not promise the alignment that Init and DataMap
 * need. Log captures verify that failures are reported as well as returned.
 */
#include "speech/portable/mirrordata/string.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "base/android_log.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/portable/mirrordata/data_map.h"
#include "speech/portable/mirrordata/writer.h"

namespace mirrordata {
namespace {

using ::speech::TestLogCapture;
using ::testing::HasSubstr;

// Bytes at a 16-byte aligned address.
struct alignas(16) Buffer {
  char bytes[64];
};

TEST(StringTest, SerializeLayout) {
  // The sizes are passed explicitly because a string built from a plain literal would end at its
  // first NUL.
  EXPECT_EQ(SerializeString("abc"), std::string("\x03\0\0\0"
                                                "abc\0",
                                                8));
  EXPECT_EQ(SerializeString(""), std::string("\0\0\0\0\0", 5));
  EXPECT_EQ(SerializeString(std::string("a\0b", 3)), std::string("\x03\0\0\0"
                                                                 "a\0b\0",
                                                                 8));
}

// Covers a plain, an empty, an embedded-NUL and a longer text. The pointer comparison proves that
// the view refers to buffer itself.
TEST(StringTest, InitReadsInPlace) {
  for (const std::string& text :
       {std::string("abc"), std::string(), std::string("a\0b", 3),
        std::string(40, 'q')}) {
    const std::string data = SerializeString(text);
    Buffer buffer;
    std::memcpy(buffer.bytes, data.data(), data.size());
    String view;
    ASSERT_TRUE(view.Init(buffer.bytes, static_cast<int32_t>(data.size())));
    EXPECT_EQ(view.length(), static_cast<int32_t>(text.size()));
    EXPECT_EQ(view.view(), text);
    EXPECT_EQ(view.ToString(), text);
    EXPECT_EQ(view.c_str(), buffer.bytes + 4);  // No copy.
    EXPECT_EQ(view.c_str()[text.size()], '\0');
  }
}

// Malformed string data fails its load, leaves the view empty and never
// reads past the given size.
TEST(StringTest, MalformedDataFails) {
  // Puts a chosen length field in front of rest, so the stored length can disagree with the bytes
  // that follow.
  auto with_length = [](int32_t length, std::string rest) {
    std::string d(4, '\0');
    std::memcpy(&d[0], &length, 4);
    return d + rest;
  };
  struct Case {
    const char* what;
    std::string data;
    int offset;  // Of the data from the aligned start.
    std::string message;
  };
  // Init returns at the first check that fails, so each case yields one message. Length -3 gives
  // an expected size of 4 - 3 + 1 = 2. The "no final NUL" data has the right size, 4 + 3 + 1 = 8,
  // so it gets as far as the NUL check and finds 'd' there. The misaligned message is matched only
  // up to "0x", as the address varies.
  const Case cases[] = {
      {"size one too large", SerializeString("abc") + "x", 0,
       "String chunk of 9 bytes holds length 3; expected 8 bytes."},
      {"size one too small", SerializeString("abc").substr(0, 7), 0,
       "String chunk of 7 bytes holds length 3; expected 8 bytes."},
      {"length beyond size", with_length(1000, std::string("abc\0", 4)), 0,
       "String chunk of 8 bytes holds length 1000; expected 1005 bytes."},
      {"negative length", with_length(-3, std::string("abc\0", 4)), 0,
       "holds length -3; expected 2 bytes."},
      {"most negative length", with_length(INT32_MIN, std::string("abc\0", 4)),
       0, "holds length -2147483648; expected -2147483643 bytes."},
      {"no final NUL", with_length(3, "abcd"), 0,
       "String chunk of length 3 does not end in a NUL."},
      {"too short for a length", std::string("\0\0\0", 3), 0,
       "String chunk of 3 bytes is too short for a length and a NUL."},
      {"misaligned", SerializeString("abc"), 2,
       "Starting buffer was not 4-byte aligned: 0x"},
  };
  for (const Case& c : cases) {
    Buffer buffer;
    std::memcpy(buffer.bytes + c.offset, c.data.data(), c.data.size());
    // A fresh capture for each case makes the count below cover this Init alone.
    TestLogCapture log;
    String view;
    EXPECT_FALSE(
        view.Init(buffer.bytes + c.offset, static_cast<int32_t>(c.data.size())))
        << c.what;
    EXPECT_EQ(view.length(), 0) << c.what;
    EXPECT_STREQ(view.c_str(), "") << c.what;
    // An ASSERT, because entries()[0] is read next and must exist.
    ASSERT_EQ(log.entries().size(), 1u) << c.what;
    EXPECT_EQ(log.entries()[0].priority, ANDROID_LOG_ERROR) << c.what;
    EXPECT_THAT(log.entries()[0].text, HasSubstr(c.message)) << c.what;
  }
}

TEST(StringTest, ReadThroughDataMap) {
  std::string container;
  AppendChunk("i_", SerializeString("identity"), &container);
  AppendChunk("bad", SerializeString("abc") + "x", &container);
  // Each chunk takes 32 bytes: a 16-byte header, then 13 or 9 bytes of data padded to 16. The
  // container is therefore 64 bytes and fits.
  alignas(16) char bytes[96];
  ASSERT_LE(container.size(), sizeof(bytes));
  std::memcpy(bytes, container.data(), container.size());
  DataMap map;
  ASSERT_TRUE(map.Init(bytes, container.size()));

  TestLogCapture log;
  String text;
  ASSERT_TRUE(DataMapReadChunk(map, "i_", &text));
  EXPECT_EQ(text.view(), "identity");
  EXPECT_FALSE(DataMapReadChunk(map, "absent", &text));
  // Neither the good read nor the absent name logs anything, so the two entries counted below both
  // come from the malformed chunk.
  EXPECT_TRUE(log.entries().empty());

  EXPECT_FALSE(DataMapReadChunk(map, "bad", &text));
  // Init logs an error for 9 bytes holding length 3, and a warning that names the chunk follows
  // it.
  ASSERT_EQ(log.entries().size(), 2u);
  EXPECT_EQ(log.entries()[1].priority, ANDROID_LOG_WARN);
  EXPECT_THAT(log.entries()[1].text,
              HasSubstr("Failed to initialize chunk \"bad\".\n"));
}

}  // namespace
}  // namespace mirrordata
