/*
 * Tests the chunk index and the scalar readers against containers built with the writer or spelled
 * out byte by byte. Most tests copy a container into AlignedBytes, index it with DataMap::Init,
 * and then check lookups, offsets and sizes. Failure tests also hold a TestLogCapture while the
 * call runs, since the logged reason is part of what they check. The index points into the buffer,
 * so each buffer has to stay alive for as long as its map is queried. The scalar tests share one
 * indexed container through a fixture.
 */
#include "speech/portable/mirrordata/data_map.h"

#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/android_log.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/portable/core/aligned_alloc.h"
#include "speech/portable/core/mmap_handle.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/portable/mirrordata/fuzz/seed_corpus.h"
#include "speech/portable/mirrordata/string.h"
#include "speech/portable/mirrordata/writer.h"

namespace {

using ::speech::TestLogCapture;
using ::testing::HasSubstr;

// A 16-byte aligned copy of some bytes, exactly as long as they are.
class AlignedBytes {
 public:
  // The allocation has no slack after the bytes, so a memory checker can notice a read past the
  // container's end. An empty string still requests one byte, which avoids a zero-size allocation,
  // while size() reports 0.
  explicit AlignedBytes(const std::string& bytes)
      : size_(bytes.size()),
        data_(static_cast<char*>(
            AlignedAlloc(16, bytes.empty() ? 1 : bytes.size()))) {
    if (!bytes.empty()) std::memcpy(data_.get(), bytes.data(), bytes.size());
  }
  const char* data() const { return data_.get(); }
  size_t size() const { return size_; }

 private:
  // Memory from AlignedAlloc has to go back through AlignedFree, so the default delete of
  // unique_ptr would not do.
  struct Free {
    void operator()(char* p) const { AlignedFree(p); }
  };
  size_t size_;
  std::unique_ptr<char, Free> data_;
};

// The value's bytes in memory order. They match the container's little-endian fields because
// data_map.h refuses to compile for any other byte order.
template <typename T>
std::string Bytes(T value) {
  std::string s(sizeof(value), '\0');
  std::memcpy(&s[0], &value, sizeof(value));
  return s;
}

TEST(DataMapTest, OneChunkOfThreeBytesTakes32Bytes) {
  const std::string expected(
      "a\0\0\0"                      // name, NUL, padding to 4
      "\x03\0\0\0"                   // size 3
      "\0\0\0\0\0\0\0\0"             // padding to 16
      "xyz"                          // data at 16
      "\0\0\0\0\0\0\0\0\0\0\0\0\0",  // padding to 32
      32);
  std::string container;
  // The 13 equals the padding after the data: the 3 bytes at offset 16 end at 19, and the next
  // multiple of 16 is 32.
  EXPECT_EQ(mirrordata::AppendChunk("a", "xyz", &container), 13);
  EXPECT_EQ(container, expected);

  AlignedBytes bytes(container);
  DataMap map;
  ASSERT_TRUE(map.Init(bytes.data(), bytes.size()));
  EXPECT_EQ(map.size(), 1u);
  const char* data = nullptr;
  int32_t size = 0;
  ASSERT_TRUE(map.Find("a", &data, &size));
  EXPECT_EQ(data - bytes.data(), 16);
  EXPECT_EQ(size, 3);
  EXPECT_FALSE(map.Find("b", &data, &size));
  EXPECT_FALSE(map.Find("", nullptr, nullptr));
  EXPECT_EQ(data - bytes.data(), 16);  // Untouched by a failed Find.
}

TEST(DataMapTest, EmptyNameAndEmptyDataTake16Bytes) {
  std::string container;
  // The lone NUL is padded to 4, the size field ends at 8, and padding leads to 16, where zero
  // bytes of data need no more.
  mirrordata::AppendChunk("", "", &container);
  EXPECT_EQ(container, std::string("\0\0\0\0"
                                   "\0\0\0\0"
                                   "\0\0\0\0\0\0\0\0",
                                   16));
  AlignedBytes bytes(container);
  DataMap map;
  ASSERT_TRUE(map.Init(bytes.data(), bytes.size()));
  int32_t size = -1;
  const char* data = nullptr;
  ASSERT_TRUE(map.Find("", &data, &size));
  EXPECT_EQ(size, 0);
  EXPECT_EQ(data - bytes.data(), 16);  // Data starts at the very end.
}

// With length 0 the walk never starts, so both a null pointer and a real allocation give a
// successful, empty index.
TEST(DataMapTest, EmptyContainerIsValid) {
  DataMap map;
  EXPECT_TRUE(map.Init(nullptr, 0));
  EXPECT_TRUE(map.empty());
  AlignedBytes bytes("");
  EXPECT_TRUE(map.Init(bytes.data(), 0));
  EXPECT_TRUE(map.empty());
}

TEST(DataMapTest, ManyChunksRoundTripThroughAMappedFile) {
  std::string container;
  std::vector<std::pair<std::string, std::string>> chunks;
  // Data lengths run from 0 to 36, which covers every remainder modulo 16 as well as empty chunks,
  // and the names grow from 7 to 9 characters, so the padding varies too.
  for (int i = 0; i < 200; ++i) {
    chunks.emplace_back("chunk_" + std::to_string(i),
                        std::string(i % 37, static_cast<char>('a' + i % 26)));
    mirrordata::AppendChunk(chunks.back().first, chunks.back().second,
                            &container);
  }
  EXPECT_EQ(container.size() % 16, 0u);
  // mkdtemp replaces the X characters in place, so it needs a writable string, and dir holds the
  // real directory name afterwards.
  std::string dir = ::testing::TempDir() + "data_map_XXXXXX";
  ASSERT_NE(mkdtemp(&dir[0]), nullptr);
  const std::string path = dir + "/container.bin";
  {
    // The stream lives in its own scope so that it is closed, and its buffered bytes written out,
    // before the file is mapped below.
    std::ofstream out(path, std::ios::binary);
    for (const auto& [name, data] : chunks)
      mirrordata::WriteChunk(name, data, &out);
    ASSERT_TRUE(out.good());
  }
  speech::MMapHandle handle;
  ASSERT_TRUE(handle.Open(path).ok());
  // Comparing with the string built by AppendChunk shows that WriteChunk produces the same bytes,
  // padding included.
  ASSERT_EQ(std::string(handle.data(), handle.size()), container);
  DataMap map;
  ASSERT_TRUE(map.Init(handle.data(), handle.size()));
  ASSERT_EQ(map.size(), chunks.size());
  for (const auto& [name, expected] : chunks) {
    const char* data = nullptr;
    // Starting at -1 makes it visible that Find stores a size even for the chunks whose size is 0.
    int32_t size = -1;
    ASSERT_TRUE(map.Find(name, &data, &size)) << name;
    EXPECT_TRUE(mirrordata::IsAligned(data, 16));
    EXPECT_EQ(std::string(data, size), expected);
  }
  std::filesystem::remove_all(dir);
}

TEST(DataMapTest, InitAgainReplacesTheIndex) {
  std::string first, second;
  mirrordata::AppendChunk("a", "1", &first);
  mirrordata::AppendChunk("b", "2", &second);
  AlignedBytes one(first), two(second);
  DataMap map;
  ASSERT_TRUE(map.Init(one.data(), one.size()));
  ASSERT_TRUE(map.Init(two.data(), two.size()));
  // The second Init has to drop the first container's entries, not merge with them; otherwise "a"
  // would still be found, pointing into the other buffer.
  EXPECT_FALSE(map.Find("a", nullptr, nullptr));
  EXPECT_TRUE(map.Find("b", nullptr, nullptr));
}

TEST(DataMapTest, MisalignedBufferFails) {
  std::string container(32, '\0');
  mirrordata::AppendChunk("a", "x", &container);
  AlignedBytes bytes(container);
  TestLogCapture log;
  DataMap map;
  // Four bytes into a 16-byte aligned buffer is aligned to 4 but not to 16. Init refuses it before
  // looking at the contents, hence the single log entry below.
  EXPECT_FALSE(map.Init(bytes.data() + 4, 16));
  EXPECT_TRUE(map.empty());
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.entries()[0].priority, ANDROID_LOG_ERROR);
  EXPECT_THAT(log.entries()[0].text,
              HasSubstr("Starting buffer was not 16-byte aligned: 0x"));
}

TEST(DataMapTest, DuplicateNamesFail) {
  std::string container;
  mirrordata::AppendChunk("a", "1", &container);
  mirrordata::AppendChunk("b", "2", &container);
  // The repeated name comes third, when two chunks are already indexed, so the empty map below
  // shows that a late failure discards earlier entries.
  mirrordata::AppendChunk("a", "3", &container);
  AlignedBytes bytes(container);
  TestLogCapture log;
  DataMap map;
  EXPECT_FALSE(map.Init(bytes.data(), bytes.size()));
  EXPECT_TRUE(map.empty());  // Nothing of an unusable container is offered.
  EXPECT_THAT(log.Text(), HasSubstr("DataMap with duplicate keys: a\n"));
}

// Containers that end early or hold impossible sizes: each fails with its
// reason and offers no chunk at all.
TEST(DataMapTest, CorruptContainersFailWithTheReason) {
  // This chunk takes 32 bytes: "ok" and its NUL pad to 4, the data lies at 16, and its 4 bytes pad
  // to 32. Cases that append to it therefore have their bad chunk at offset 32.
  std::string good;
  mirrordata::AppendChunk("ok", "fine", &good);
  // Builds a chunk named "a" with the given size field at offset 4. The resize either zero-fills
  // or cuts the result to length, so the claimed size and the bytes present can disagree.
  auto chunk_with_size = [](const std::string& size_field, size_t length) {
    std::string c = std::string("a\0\0\0", 4) + size_field;
    c.resize(length, '\0');
    return c;
  };
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;
  };
  // The final offsets in the messages are the data's start plus its size, rounded up to 16. Size
  // 100 gives 16 + 100 = 116, so 128. The largest size gives 2147483663, so 2147483664, which no
  // longer fits in 32 signed bits. In the last case the data starts at 32 + 16 = 48, and 48 + 17 =
  // 65 rounds up to 80.
  const Case cases[] = {
      {"name without NUL", "abc",
       "Corrupted file: name of the chunk at offset 0 has no NUL before the "
       "end of the file (3 bytes)."},
      {"name without NUL after a good chunk", good + "name",
       "Corrupted file: name of the chunk at offset 32 has no NUL"},
      {"size field cut", std::string("a\0\0\0\x03\0", 6),
       "Corrupted file: size of the chunk at offset 0 runs past file size of "
       "6 bytes."},
      {"size field missing", std::string("abc\0", 4),
       "Corrupted file: size of the chunk at offset 0 runs past"},
      {"negative size", chunk_with_size(Bytes<int32_t>(-1), 32),
       "Corrupted file: the chunk at offset 0 has negative size -1."},
      {"most negative size", chunk_with_size(Bytes<int32_t>(INT32_MIN), 32),
       "has negative size -2147483648."},
      {"data past the end", chunk_with_size(Bytes<int32_t>(100), 32),
       "Corrupted file: Final offset 128 past file size of 32 bytes."},
      {"largest size", chunk_with_size(Bytes<int32_t>(INT32_MAX), 32),
       "Corrupted file: Final offset 2147483664 past file size of 32 bytes."},
      {"final padding missing", chunk_with_size(Bytes<int32_t>(3), 19),
       "Corrupted file: Final offset 32 past file size of 19 bytes."},
      {"data start past the end", chunk_with_size(Bytes<int32_t>(0), 8),
       "Corrupted file: Final offset 16 past file size of 8 bytes."},
      {"second chunk past the end",
       good + chunk_with_size(Bytes<int32_t>(17), 32),
       "Corrupted file: Final offset 80 past file size of 64 bytes."},
  };
  for (const Case& c : cases) {
    AlignedBytes bytes(c.bytes);
    // A new capture for each case keeps the count of entries below from including messages of
    // earlier cases.
    TestLogCapture log;
    DataMap map;
    EXPECT_FALSE(map.Init(bytes.data(), bytes.size())) << c.what;
    EXPECT_TRUE(map.empty()) << c.what;
    // Init returns at the first problem it meets, so a corrupt container logs one reason and no
    // follow-on errors.
    ASSERT_EQ(log.entries().size(), 1u) << c.what;
    EXPECT_EQ(log.entries()[0].priority, ANDROID_LOG_ERROR) << c.what;
    EXPECT_THAT(log.entries()[0].text, HasSubstr(c.message)) << c.what;
  }
}

TEST(DataMapTest, LengthBeyondTheOffsetLimitFails) {
  AlignedBytes bytes(std::string(16, '\0'));
  TestLogCapture log;
  DataMap map;
  // Refused before anything is read, so the buffer's real size does not matter.
  EXPECT_FALSE(map.Init(bytes.data(), kMaxDataMapSize + 1));
  EXPECT_THAT(log.Text(),
              HasSubstr("beyond the container limit of 2147483647 bytes."));
}

TEST(DataMapTest, SeedContainersAreValid) {
  // The seeds must be valid containers, so each is indexed here; its name is printed to identify
  // the one that fails.
  for (const auto& [name, container] : mirrordata::SeedContainers()) {
    AlignedBytes bytes(container);
    DataMap map;
    EXPECT_TRUE(map.Init(bytes.data(), bytes.size())) << name;
    EXPECT_EQ(container.size() % 16, 0u) << name;
  }
}

// A container with one chunk of each scalar kind, and a malformed one.
class ScalarChunkTest : public ::testing::Test {
 protected:
  // The checks use EXPECT because the ASSERT macros return from the function, which a constructor
  // does not allow.
  ScalarChunkTest() {
    std::string c;
    mirrordata::AppendChunk("i32", Bytes<int32_t>(-7), &c);
    mirrordata::AppendChunk("u32", Bytes<uint32_t>(0xFEDCBA98u), &c);
    mirrordata::AppendChunk("f32", Bytes<float>(0.25f), &c);
    mirrordata::AppendChunk("u64", Bytes<uint64_t>(0x0123456789ABCDEFull), &c);
    mirrordata::AppendChunk("u8", Bytes<uint8_t>(200), &c);
    mirrordata::AppendChunk("short", "abc", &c);
    // The local string ends with the constructor, so the map is built over this copy, which the
    // fixture keeps.
    bytes_ = std::make_unique<AlignedBytes>(c);
    EXPECT_TRUE(map_.Init(bytes_->data(), bytes_->size()));
  }
  // Whether the address lies in the container, end excluded; it tells a value read in place from a
  // copy held elsewhere.
  bool Inside(const void* p) const {
    const char* c = static_cast<const char*>(p);
    return c >= bytes_->data() && c < bytes_->data() + bytes_->size();
  }

  // Declared before map_ and so destroyed after it, because the map's names and data pointers
  // refer to these bytes.
  std::unique_ptr<AlignedBytes> bytes_;
  DataMap map_;
};

// Chunk data starts at a multiple of 16, which satisfies the alignment of every width read here.
// The values have high bits set or a sign where a wrong type would show, and 0.25 is exact in
// binary, so plain equality works.
TEST_F(ScalarChunkTest, ReadsValuesInPlace) {
  TestLogCapture log;
  const int32_t* i32 = nullptr;
  ASSERT_TRUE(DataMapReadScalar32(map_, "i32", &i32));
  EXPECT_EQ(*i32, -7);
  EXPECT_TRUE(Inside(i32));
  const uint32_t* u32 = nullptr;
  ASSERT_TRUE(DataMapReadScalar32(map_, "u32", &u32));
  EXPECT_EQ(*u32, 0xFEDCBA98u);
  const float* f32 = nullptr;
  ASSERT_TRUE(DataMapReadScalar32(map_, "f32", &f32));
  EXPECT_EQ(*f32, 0.25f);
  const uint64_t* u64 = nullptr;
  ASSERT_TRUE(DataMapReadScalar64(map_, "u64", &u64));
  EXPECT_EQ(*u64, 0x0123456789ABCDEFull);
  EXPECT_TRUE(Inside(u64));
  const uint8_t* u8 = nullptr;
  ASSERT_TRUE(DataMapReadScalar(map_, "u8", &u8));
  EXPECT_EQ(*u8, 200);
  EXPECT_TRUE(log.entries().empty());
}

// An absent chunk may be legitimate, so the reader reports it only through its result: nothing is
// logged and the caller's pointer keeps its null.
TEST_F(ScalarChunkTest, AbsentChunkFailsSilently) {
  TestLogCapture log;
  const int32_t* value = nullptr;
  EXPECT_FALSE(DataMapReadScalar32(map_, "missing", &value));
  EXPECT_EQ(value, nullptr);
  EXPECT_TRUE(log.entries().empty());
}

TEST_F(ScalarChunkTest, WrongSizeFailsWithoutAborting) {
  struct Case {
    std::string name;
    // The readers are templates, so each row carries a lambda that fixes the type; having no
    // captures, it converts to a plain function pointer. The pointer it passes is set only on
    // success, and these reads are meant to fail.
    bool (*read)(const DataMap&, const std::string&);
    std::string error;
  };
  const Case cases[] = {
      {"short",
       [](const DataMap& m, const std::string& n) {
         const int32_t* v;
         return DataMapReadScalar32(m, n, &v);
       },
       "Scalar chunk of 3 bytes; expected 4 bytes."},
      {"i32",
       [](const DataMap& m, const std::string& n) {
         const uint64_t* v;
         return DataMapReadScalar64(m, n, &v);
       },
       "Scalar chunk of 4 bytes; expected 8 bytes."},
      {"u64",
       [](const DataMap& m, const std::string& n) {
         const uint8_t* v;
         return DataMapReadScalar(m, n, &v);
       },
       "Scalar chunk of 8 bytes; expected 1 bytes."},
  };
  for (const Case& c : cases) {
    TestLogCapture log;
    EXPECT_FALSE(c.read(map_, c.name)) << c.name;
    // Two entries are expected in this order: the scalar view logs why it refused the chunk, then
    // DataMapReadChunk logs which chunk it was.
    ASSERT_EQ(log.entries().size(), 2u) << c.name;
    EXPECT_EQ(log.entries()[0].priority, ANDROID_LOG_ERROR);
    EXPECT_THAT(log.entries()[0].text, HasSubstr(c.error));
    // This priority comes from LogChunkInitFailure in failure_logs_engine.cc. The definition in
    // failure_logs_phone.cc logs the same text at ERROR, so the expectation depends on which of
    // the two is linked in.
    EXPECT_EQ(log.entries()[1].priority, ANDROID_LOG_WARN);
    EXPECT_THAT(log.entries()[1].text,
                HasSubstr("Failed to initialize chunk \"" + c.name + "\".\n"));
  }
}

TEST_F(ScalarChunkTest, MisalignedScalarFails) {
  const char* data = nullptr;
  ASSERT_TRUE(map_.Find("u64", &data, nullptr));
  TestLogCapture log;
  mirrordata::Scalar<uint32_t> scalar;
  // The size passed is the right one, so only alignment can cause the refusal. The chunk's data is
  // 16-byte aligned, which leaves data + 2 off a multiple of 4 and, further down, data + 4 off a
  // multiple of 8.
  EXPECT_FALSE(scalar.Init(data + 2, 4));
  // Init stores the pointer only after its checks pass, so a refused view still reports null.
  EXPECT_EQ(scalar.pointer(), nullptr);
  EXPECT_THAT(log.Text(),
              HasSubstr("Starting buffer was not 4-byte aligned: 0x"));
  mirrordata::Scalar<uint64_t> wide;
  EXPECT_FALSE(wide.Init(data + 4, 8));
  EXPECT_THAT(log.Text(),
              HasSubstr("Starting buffer was not 8-byte aligned: 0x"));
}

}  // namespace
