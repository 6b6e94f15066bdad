/*
 * Tests the array, list and nested-container views on payloads made by the testing writers. Valid
 * payloads are checked for layout and contents; damaged ones must be refused, mostly with a
 * particular log message. Payloads are copied into AlignedBytes before a view reads them, and that
 * buffer stays in scope while the view is used because views point into it. TestLogCapture is
 * created just before the call whose messages are examined.
 */
#include "speech/portable/mirrordata/arrays.h"

#include <cstdint>
#include <string>
#include <vector>

#include "base/android_log.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/portable/mirrordata/testing/payload_writers.h"

namespace mirrordata {
namespace {

using ::speech::TestLogCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::AlignedBytes;
using testing::Array2DPayload;
using testing::ArrayPayload;
using testing::Container;
using testing::ListPayload;
using testing::ScalarPayload;

// Copies the bytes out because a position in a std::string need not be aligned for an int32_t.
int32_t IntAt(const std::string& bytes, size_t offset) {
  int32_t value;
  std::memcpy(&value, bytes.data() + offset, 4);
  return value;
}

// Two entries of 40 and 24 bytes: count at 0, sizes at 4 and 56, entries at
// 16 and 64, zero padding between.
TEST(ListTest, WritesAndReadsTheFortyAndTwentyFourByteExample) {
  // The running offset goes from 4 past the size field to 8, up to 16, past the 40-byte entry to
  // 56, past the next size field to 60, up to 64, and ends at 64 + 24 = 88.
  const std::string first = ArrayPayload<int32_t>({1, 2, 3, 4, 5, 6});
  const std::string second = ArrayPayload<int32_t>({7, 8});
  ASSERT_EQ(first.size(), 40u);
  ASSERT_EQ(second.size(), 24u);
  const std::string list = ListPayload({first, second});
  ASSERT_EQ(list.size(), 88u);
  EXPECT_EQ(IntAt(list, 0), 2);
  EXPECT_EQ(IntAt(list, 4), 40);
  EXPECT_EQ(list.substr(8, 8), std::string(8, '\0'));
  EXPECT_EQ(list.substr(16, 40), first);
  EXPECT_EQ(IntAt(list, 56), 24);
  EXPECT_EQ(list.substr(60, 4), std::string(4, '\0'));
  EXPECT_EQ(list.substr(64, 24), second);

  AlignedBytes bytes(list);
  List<Array<int32_t>> view;
  ASSERT_TRUE(view.Init(bytes.data(), bytes.size()));
  ASSERT_EQ(view.size(), 2);
  EXPECT_THAT(view[0].ToVector(), ElementsAre(1, 2, 3, 4, 5, 6));
  // The second entry starts at byte 64 and its elements follow a 16-byte header, hence the address
  // at byte 80 below.
  EXPECT_THAT(view[1].ToVector(), ElementsAre(7, 8));
  // The views point into the buffer.
  EXPECT_EQ(reinterpret_cast<const char*>(view[1].data()), bytes.data() + 80);
}

TEST(ArrayTest, ReadsEachElementWidth) {
  // Three int8_t elements need 16 + 3 = 19 bytes; the size must match exactly, so the payload
  // carries no tail padding.
  AlignedBytes bytes8(ArrayPayload<int8_t>({-1, 2, 3}));
  Array<int8_t> a8;
  ASSERT_TRUE(a8.Init(bytes8.data(), bytes8.size()));
  EXPECT_THAT(a8.ToVector(), ElementsAre(-1, 2, 3));

  AlignedBytes bytes16(ArrayPayload<uint16_t>({65535, 7}));
  Array<uint16_t> a16;
  ASSERT_TRUE(a16.Init(bytes16.data(), bytes16.size()));
  EXPECT_THAT(a16.ToVector(), ElementsAre(65535, 7));

  // An empty array is still a valid chunk: a 16-byte header with count 0.
  AlignedBytes bytes32(ArrayPayload<float>({}));
  Array<float> a32;
  ASSERT_TRUE(a32.Init(bytes32.data(), bytes32.size()));
  EXPECT_TRUE(a32.empty());

  AlignedBytes bytes2d(Array2DPayload<float>(2, 3, {1, 2, 3, 4, 5, 6}));
  Array2D<float> a2d;
  ASSERT_TRUE(a2d.Init(bytes2d.data(), bytes2d.size()));
  EXPECT_EQ(a2d.rows(), 2);
  EXPECT_EQ(a2d.cols(), 3);
  // Row 1 starts at element 1 * 3 + 0 = 3, which holds 4; mixing up rows and columns would pick
  // another value.
  EXPECT_EQ(a2d.at(1, 0), 4.0f);
}

// A negative count with a size that matches it in 32-bit wrap-around.
std::string NegativeCountArray() {
  // Sixteen bytes are enough to pass the header length check, so the refusal comes from the sign
  // of the count.
  std::string data = ScalarPayload<int32_t>(-4);
  data.resize(16, '\0');
  return data;
}

TEST(ArrayTest, RefusesMalformedData) {
  struct Case {
    const char* name;
    std::string payload;
    int shift;  // bytes added before the payload (misalignment)
    const char* log;
  };
  // 28 bytes in all, while the count of 2 implies 24: surplus bytes are refused just as missing
  // ones are.
  std::string long_array = ArrayPayload<int32_t>({1, 2});
  long_array += std::string(4, '\0');
  const Case cases[] = {
      {"misaligned", ArrayPayload<int32_t>({1}), 4,
       "Starting buffer was not 16-byte aligned: "},
      {"size beyond count", long_array, 0, "its header implies 24 bytes"},
      {"size below count", ArrayPayload<int32_t>({1, 2}).substr(0, 20), 0,
       "its header implies 24 bytes"},
      {"negative count", NegativeCountArray(), 0, "negative count"},
      {"short header", std::string(8, '\0'), 0, "shorter than its 16-byte header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The shift moves the payload 4 bytes off the buffer's aligned start; the size passed to Init
    // leaves those bytes out.
    AlignedBytes bytes(std::string(c.shift, '\0') + c.payload);
    TestLogCapture log;
    Array<int32_t> view;
    EXPECT_FALSE(view.Init(bytes.data() + c.shift, c.payload.size()));
    EXPECT_TRUE(view.empty());
    // Exactly one entry shows that Init stops at the first failed check.
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].priority, ANDROID_LOG_ERROR);
    EXPECT_THAT(log.Text(), HasSubstr(c.log));
  }
  struct Case2D {
    const char* name;
    std::string payload;
  };
  // With both dimensions at -2 the product is 4, which fits the four values present, so the signs
  // must be tested before multiplying. Three values for a 2 by 2 array give 28 bytes instead of
  // 32.
  const Case2D cases2d[] = {
      {"negative rows", Array2DPayload<float>(-1, 2, {})},
      {"negative cols", Array2DPayload<float>(2, -1, {})},
      {"both negative", Array2DPayload<float>(-2, -2, {1, 2, 3, 4})},
      {"too few values", Array2DPayload<float>(2, 2, {1, 2, 3})},
      // rows * cols * 4 beyond 64 bits.
      {"huge product", Array2DPayload<float>(0x7FFFFFFF, 0x7FFFFFFF, {})},
  };
  for (const Case2D& c : cases2d) {
    SCOPED_TRACE(c.name);
    AlignedBytes bytes(c.payload);
    Array2D<float> view;
    EXPECT_FALSE(view.Init(bytes.data(), bytes.size()));
  }
}

// Each payload damages one field or length of a valid list. With one 24-byte entry the list is 40
// bytes long: the count at 0, the entry size at 4 and the entry from 16 to 40.
TEST(ListTest, EveryEntryStaysInsideTheChunk) {
  const std::string entry = ArrayPayload<int32_t>({1, 2});  // 24 bytes
  std::string past_end = ListPayload({entry});
  past_end.resize(past_end.size() - 4);  // the entry runs 4 bytes past
  std::string negative_size = ListPayload({entry});
  const int32_t minus = -24;
  std::memcpy(&negative_size[4], &minus, 4);
  // A 40-byte list has room for at most (40 - 4) / 4 = 9 size fields, so this count is refused
  // before memory is reserved for it.
  std::string huge_count = ListPayload({entry});
  const int32_t many = 1 << 30;
  std::memcpy(&huge_count[0], &many, 4);
  std::string negative_count = ListPayload({});
  const int32_t minus_one = -1;
  std::memcpy(&negative_count[0], &minus_one, 4);
  // A count of 2 passes that early limit of 9. The loop then reads the first entry and finds that
  // the second size field would end at byte 44 of 40.
  std::string no_size_field = ListPayload({entry});
  const int32_t two = 2;
  std::memcpy(&no_size_field[0], &two, 4);  // a second entry with no room
  struct Case {
    const char* name;
    std::string payload;
    const char* log;
  };
  const Case cases[] = {
      {"entry past the chunk", past_end, "element 0 runs to byte 40"},
      {"negative entry size", negative_size, "element 0"},
      {"count beyond the chunk", huge_count, "count is negative or needs"},
      {"negative count", negative_count, "count is negative or needs"},
      {"size field past the chunk", no_size_field, "element 1 runs to byte"},
      {"shorter than the count", std::string(2, '\0'), "needs 4 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AlignedBytes bytes(c.payload);
    TestLogCapture log;
    List<Array<int32_t>> view;
    EXPECT_FALSE(view.Init(bytes.data(), bytes.size()));
    // A refused list is left empty, even when earlier entries had already been accepted.
    EXPECT_TRUE(view.empty());
    EXPECT_THAT(log.Text(), HasSubstr(c.log));
  }
}

TEST(ListTest, ABadElementIsNamedThenTheChunk) {
  std::string bad = ArrayPayload<int32_t>({1, 2});
  // The list records 20 bytes for this entry and has room for them, so the list's own bounds
  // checks pass and the array view is what refuses it.
  bad.resize(20);  // header says 24 bytes
  Container container;
  container.Set("l", ListPayload({ArrayPayload<int32_t>({5}), bad}));
  AlignedBytes bytes(container.Serialize());
  DataMap map;
  ASSERT_TRUE(map.Init(bytes.data(), bytes.size()));
  TestLogCapture log;
  List<Array<int32_t>> view;
  EXPECT_FALSE(DataMapReadChunk(map, "l", &view));
  // The messages run from the inside out: the array's size error, the list's warning naming the
  // element, then the chunk warning.
  ASSERT_EQ(log.entries().size(), 3u);
  EXPECT_THAT(log.entries()[1].text,
              HasSubstr("Failed to initialize element 1 in list."));
  EXPECT_EQ(log.entries()[1].priority, ANDROID_LOG_WARN);
  EXPECT_THAT(log.entries()[2].text,
              HasSubstr("Failed to initialize chunk \"l\"."));
}

TEST(NestedTest, ReadsAContainerInsideAChunk) {
  Container inner;
  inner.Set("x", ScalarPayload<int32_t>(42));
  Container outer;
  // The three bytes of "junk" cannot be parsed as a container, while the lookup of the chunk
  // itself succeeds.
  outer.SetNested("inner", inner).Set("junk", "abc");
  AlignedBytes bytes(outer.Serialize());
  DataMap map;
  ASSERT_TRUE(map.Init(bytes.data(), bytes.size()));
  DataMap nested;
  ASSERT_TRUE(DataMapReadNested(map, "inner", &nested));
  const int32_t* x = nullptr;
  ASSERT_TRUE(DataMapReadScalar32(nested, "x", &x));
  // The value is checked before nested is reused as the target of the failing reads below.
  EXPECT_EQ(*x, 42);
  EXPECT_FALSE(DataMapReadNested(map, "absent", &nested));
  // Capture starts after the absent-chunk read, so the text examined comes from the unparsable
  // chunk alone.
  TestLogCapture log;
  EXPECT_FALSE(DataMapReadNested(map, "junk", &nested));
  EXPECT_THAT(log.Text(), HasSubstr("Failed to initialize chunk \"junk\"."));
}

}  // namespace
}  // namespace mirrordata
