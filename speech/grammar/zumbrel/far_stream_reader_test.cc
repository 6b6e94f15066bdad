/*
 * Checks STTableFarStreamReader on archives held in memory: walking, finding and rewinding, an
 * archive without entries, and damaged bytes. One good three-entry archive serves as the base, and
 * small helpers write or overwrite single words of it to produce each kind of damage. A damaged
 * archive must end with the error latched and the reader done, whether the constructor or a later
 * step meets the damage.
 */
#include "speech/grammar/zumbrel/far_stream_reader.h"

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/grammar/zumbrel/testing/byte_grammar.h"

namespace speech {
namespace zumbrel {
namespace {

using Reader = STTableFarStreamReader<nlp_fst::StdArc, std::istringstream>;
using testing::ByteGrammarBuilder;
using ::testing::HasSubstr;

// The archive is built on the first call and kept for the life of the process; callers get a copy
// they may alter.
std::string ThreeEntries() {
  static const std::string* const kBytes = [] {
    auto a = ByteGrammarBuilder().Text("a").Build();
    auto b = ByteGrammarBuilder().Text("bb").Build();
    auto c = ByteGrammarBuilder().Text("ccc").Build();
    return new std::string(testing::FarBytes({{"a", &a}, {"b", &b}, {"c", &c}}));
  }();
  return *kBytes;
}

std::string Int32(int32_t v) { return std::string(reinterpret_cast<char*>(&v), sizeof(v)); }
std::string Int64(int64_t v) { return std::string(reinterpret_cast<char*>(&v), sizeof(v)); }

// Replaces the 8 bytes at offset (counted from the end when negative).
std::string Patch64(std::string bytes, int64_t offset, int64_t value) {
  // With -8 this lands on the last word, the entry count. The 8 bytes must lie inside the string,
  // as memcpy does not check. The string is a copy, so the caller's archive stays whole.
  if (offset < 0) offset += bytes.size();
  std::memcpy(bytes.data() + offset, &value, sizeof(value));
  return bytes;
}

TEST(FarStreamReaderTest, WalksEveryEntryAndFinds) {
  std::istringstream stream(ThreeEntries());
  Reader reader(&stream);
  ASSERT_FALSE(reader.Error());
  EXPECT_EQ(reader.Type(), nlp_fst::FarType::STTABLE);
  std::vector<std::string> keys;
  std::vector<int> states;
  for (; !reader.Done(); reader.Next()) {
    keys.push_back(reader.GetKey());
    // States are counted only for an expanded FST; -1 would make the comparison below fail.
    states.push_back(reader.GetFst()->Properties(nlp_fst::kExpanded, false)
                         ? nlp_fst::CountStates(*reader.GetFst())
                         : -1);
  }
  EXPECT_THAT(keys, ::testing::ElementsAre("a", "b", "c"));
  // One state per byte plus the start: "bb" gives 3.
  EXPECT_THAT(states, ::testing::ElementsAre(2, 3, 4));

  // The loop left the reader done; Find rewinds first, so it works from there and can also go back
  // from "c" to "a".
  EXPECT_TRUE(reader.Find("c"));
  EXPECT_EQ(reader.GetKey(), "c");
  EXPECT_EQ(nlp_fst::CountStates(*reader.GetFst()), 4);
  EXPECT_TRUE(reader.Find("a"));
  EXPECT_EQ(reader.GetKey(), "a");
  // Keys are byte strings: case matters. An absent key ends done, not in error.
  EXPECT_FALSE(reader.Find("C"));
  EXPECT_TRUE(reader.Done());
  EXPECT_FALSE(reader.Error());
  reader.Reset();
  EXPECT_EQ(reader.GetKey(), "a");
}

TEST(FarStreamReaderTest, EmptyIndexIsDoneAtOnce) {
  // 8 bytes of header and 8 of count: 16 bytes, the smallest size the index check lets through.
  std::istringstream stream(Int32(nlp_fst::kSTTableMagicNumber) + Int32(1) + Int64(0));
  Reader reader(&stream);
  EXPECT_FALSE(reader.Error());
  EXPECT_TRUE(reader.Done());
  reader.Reset();
  EXPECT_TRUE(reader.Done());
  EXPECT_FALSE(reader.Find(""));
  EXPECT_FALSE(reader.Error());
}

TEST(FarStreamReaderTest, DamagedArchivesLatchTheError) {
  const std::string good = ThreeEntries();
  const int64_t size = good.size();
  // The archive ends in three offsets and the count, four words of 8 bytes, so the first offset
  // starts 32 bytes before the end.
  const int64_t first_offset = size - 8 * 4;
  struct Case {
    const char* name;
    std::string bytes;
    // A part of the expected log; "" matches any log, where only the latched error matters.
    const char* log;
  };
  // The huge counts test that the reader divides the room left by 8 instead of multiplying the
  // count, as 2^62 * 8 does not fit an int64. In the truncated index, 16 bytes leave room for (16
  // - 16) / 8 = 0 offsets while the count says 3.
  const Case cases[] = {
      {"bad magic", Int32(12345) + good.substr(4), "Wrong file type! expecting 2125656924 got 12345"},
      {"bad version", good.substr(0, 4) + Int32(2) + good.substr(8), "Wrong file version!"},
      {"empty", "", "Wrong file type!"},
      {"no count", good.substr(0, 12), "Error reading file!"},
      // The count survives but the offsets before it were cut off.
      {"truncated index", good.substr(0, 8) + good.substr(size - 8), "Error reading file!"},
      {"count 2^62", Patch64(good, -8, int64_t{1} << 62), "Error reading file!"},
      {"count 2^63-1", Patch64(good, -8, INT64_MAX), "Error reading file!"},
      {"negative count", Patch64(good, -8, -1), "Error reading file!"},
      {"offset past the end", Patch64(good, first_offset, size + 100), "Error reading file!"},
      {"negative offset", Patch64(good, first_offset, -5), "Error reading file!"},
      {"offset into the FST", Patch64(good, first_offset + 8, size - 40), ""},
      {"truncated FST", good.substr(0, 60) + good.substr(size - 32), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream stream(c.bytes);
    ::testing::internal::CaptureStderr();
    // The constructor reads the index and the first entry and may log already, so the capture has
    // to start before it.
    Reader reader(&stream);
    // With a bad second offset the reader opens well and fails only here, on the step from "a" to
    // "b".
    bool found = reader.Find("b");
    while (!reader.Done()) reader.Next();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(reader.Error());
    EXPECT_FALSE(found);
    // A latched error counts as done, which is what ends the loop above.
    EXPECT_TRUE(reader.Done());
    EXPECT_THAT(log, HasSubstr(c.log));
  }
}

}  // namespace
}  // namespace zumbrel
}  // namespace speech
