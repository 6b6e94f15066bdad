/*
 * Tests the offset helpers and then both chunk writers built on them. The string and stream
 * writers are run on the same inputs and compared byte for byte, so a layout change made to one of
 * them alone fails here. The last two tests cover their different failure styles: stream state for
 * one, process death for the other.
 */
#include "speech/portable/mirrordata/writer.h"

#include <cstdint>
#include <sstream>
#include <string>

#include "gtest/gtest.h"
#include "speech/portable/mirrordata/alignment.h"

namespace mirrordata {
namespace {

TEST(AlignmentTest, OffsetArithmetic) {
  struct Case {
    int32_t offset;
    int32_t alignment;
    int32_t skipped;
  };
  // Alignments need not be powers of two: with alignment 3, offset 6 stays and offset 7 moves by 2
  // to 9.
  const Case cases[] = {
      {0, 16, 0}, {1, 16, 15}, {15, 16, 1}, {16, 16, 0},
      {17, 4, 3}, {5, 1, 0},   {6, 3, 0},   {7, 3, 2},
  };
  for (const Case& c : cases) {
    int32_t offset = c.offset;
    EXPECT_EQ(Realign(&offset, c.alignment), c.skipped) << c.offset;
    EXPECT_EQ(offset, c.offset + c.skipped);
  }
  int64_t offset = 2;
  // 2 + 3 = 5, and reaching the next multiple of 4 skips 3 more; only the skipped bytes are
  // returned.
  EXPECT_EQ(IncrementAndRealign(&offset, 3, 4), 3);
  EXPECT_EQ(offset, 8);
  AdvanceOffset(&offset, 5);
  EXPECT_EQ(offset, 13);

  alignas(16) char bytes[32];
  EXPECT_TRUE(IsAligned(bytes, 16));
  EXPECT_TRUE(IsAligned(bytes + 4, 4));
  EXPECT_FALSE(IsAligned(bytes + 4, 8));
  EXPECT_TRUE(IsAligned(bytes + 3, 1));
}

TEST(WriterTest, PadToAlignment) {
  struct Case {
    size_t length;
    int alignment;
    int added;
  };
  const Case cases[] = {
      {0, 16, 0}, {1, 4, 3}, {4, 4, 0}, {17, 16, 15}, {9, 1, 0}};
  for (const Case& c : cases) {
    std::string s(c.length, 'x');
    EXPECT_EQ(PadToAlignment(&s, c.alignment), c.added);
    EXPECT_EQ(s, std::string(c.length, 'x') + std::string(c.added, '\0'));
  }
}

// The stream writer counts offsets from the stream's position and the string
// writer from the start of the string, so after the same prefix both write
// the same bytes.
TEST(WriterTest, StreamAndStringWritersAgree) {
  const std::string names[] = {"", "a", "abc", "abcd", "name_12"};
  const std::string datas[] = {"", "x", std::string(15, 'y'),
                               std::string(16, 'z'), std::string(33, '\0')};
  // Prefixes 0 to 19 cover each remainder modulo 16, so the chunk also starts at unaligned
  // offsets.
  for (size_t prefix = 0; prefix < 20; ++prefix) {
    for (const std::string& name : names) {
      for (const std::string& data : datas) {
        std::string appended(prefix, 'p');
        std::ostringstream stream;
        // Streamed in rather than passed to the constructor, which would leave the write position
        // at 0 and let the chunk overwrite the prefix.
        stream << std::string(prefix, 'p');
        const int from_string = AppendChunk(name, data, &appended);
        const int from_stream = WriteChunk(name, data, &stream);
        ASSERT_TRUE(stream.good());
        EXPECT_EQ(stream.str(), appended) << prefix << " " << name;
        EXPECT_EQ(from_stream, from_string);
        // Holds for unaligned prefixes too, because padding counts the prefix as part of the
        // offset.
        EXPECT_EQ(appended.size() % 16, 0u);
      }
    }
  }
}

TEST(WriterTest, StreamErrorsAreReportedThroughTheStream) {
  std::ostringstream failed;
  failed.setstate(std::ios::failbit);
  // The stream has failed before the call, so the valid chunk must be dropped and the state left
  // as it is.
  EXPECT_EQ(WriteChunk("a", "x", &failed), 0);
  EXPECT_TRUE(failed.fail());
  EXPECT_EQ(failed.str(), "");

  std::ostringstream bad_name;
  WriteChunk(std::string("a\0b", 3), "x", &bad_name);
  EXPECT_TRUE(bad_name.fail());
  // The name is checked before anything is written, so not even its first byte reaches the stream.
  EXPECT_EQ(bad_name.str(), "");
}

TEST(WriterDeathTest, NameWithNulIsFatal) {
  std::string out;
  // The expected text is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(AppendChunk(std::string("a\0b", 3), "x", &out),
               "Check failed: IsValidName\\(name\\)");
}

}  // namespace
}  // namespace mirrordata
