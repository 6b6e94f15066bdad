/*
 * Checks the memory-mapped FST format from both ends: the bytes the writer lays down, and what the
 * reader returns or refuses for intact and altered images. Most tests build a small vector FST,
 * serialize it, copy the image to an aligned buffer or a temporary file, read it back and compare
 * it with its source. Damage is made by splitting an image into named chunks, changing one and
 * joining them again, so the helpers depend on the chunk order that the layout tests pin down.
 * FSTs read from a buffer point into it, so the buffer has to outlive them. Later tests cover
 * matchers, the 8-bit element forms and files that hold several named FSTs.
 */
#include "speech/vesko3/fst/mmap_fst.h"

#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/vesko3/fst/testing/fst_test_files.h"

namespace nlp_fst {
namespace {

using fst_testing::Chunk;
using ::testing::HasSubstr;
using StateId = StdArc::StateId;
using Label = StdArc::Label;

// Bytes copied to a 16-byte-aligned buffer (std::string gives no alignment).
class AlignedBytes {
 public:
  // A non-zero shift makes the address misaligned on purpose. The 32 spare bytes pay for up to 15
  // bytes of alignment plus the shift, so a shift of up to 17 stays inside the storage.
  explicit AlignedBytes(const std::string& bytes, size_t shift = 0)
      : storage_(bytes.size() + 32) {
    char* base = storage_.data();
    // The outer modulo handles a base that is already aligned: a remainder of 8 advances by 8,
    // while a remainder of 0 gives 16 % 16 = 0 and not a wasted 16.
    base += (16 - reinterpret_cast<uintptr_t>(base) % 16) % 16;
    data_ = base + shift;
    std::memcpy(data_, bytes.data(), bytes.size());
    size_ = bytes.size();
  }
  const char* data() const { return data_; }
  uint32_t size() const { return size_; }

 private:
  std::vector<char> storage_;
  // Points into storage_, so it is valid just as long as the storage is. FSTs read from it keep
  // using this address.
  char* data_;
  uint32_t size_;
};

// A failed serialization is recorded as a non-fatal test failure, and whatever the writer left in
// the string is still returned.
std::string Image(const Fst<StdArc>& fst) {
  std::string image;
  EXPECT_TRUE(StdMMapFst::SerializeMirrordata(fst, &image));
  return image;
}

// Takes ownership of the raw Impl that Read returns. The null check comes first so that a refused
// image shows up as a null FST and not as an FST around a null Impl. The caller keeps the bytes
// alive while the FST is in use.
std::unique_ptr<StdMMapFst> FromBuffer(const AlignedBytes& bytes) {
  StdMMapFst::Impl* impl = StdMMapFst::Read(bytes.data(), bytes.size());
  if (impl == nullptr) return nullptr;
  return std::make_unique<StdMMapFst>(std::shared_ptr<StdMMapFst::Impl>(impl));
}

// Replaces (or, with an empty payload and drop set, removes) one chunk.
std::string WithChunk(const std::string& image, const std::string& name,
                      const std::string& payload, bool drop = false) {
  std::vector<Chunk> chunks;
  for (Chunk& chunk : fst_testing::SplitContainer(image)) {
    if (chunk.first == name) {
      // Dropping wins over the payload, which is then ignored.
      if (drop) continue;
      chunk.second = payload;
    }
    chunks.push_back(chunk);
  }
  // Joining the chunks anew gives a well-formed container around the altered payload, so a reader
  // gets past the container parsing and has to notice the damage in the chunk itself.
  return fst_testing::Container(chunks);
}

std::string Uint32Array(const std::vector<uint32_t>& values) {
  return internal::ArrayPayload(values);
}

// The image with the next state of element `element` (counted over all
// states, each element `size` bytes, next state in its last 4 bytes) set to
// `next`.
std::string WithNextState(const std::string& image, int element, int32_t next,
                          size_t size = 16) {
  // Index 5 is the "c_" chunk, the last of the six that the writer emits.
  std::string elements = fst_testing::SplitContainer(image)[5].second;
  // The first 16 bytes of the payload hold the element count and its padding. For element 3 of 16
  // bytes the next state is at 16 + 48 + 16 - 4 = 76; for element 0 of 12 bytes it is at 16 + 12 -
  // 4 = 24.
  std::memcpy(&elements[16 + element * size + size - 4], &next, 4);
  return WithChunk(image, "c_", elements);
}

// Gives each test its own temporary directory and removes it with its contents afterwards, so
// tests can reuse file names without seeing each other's files.
class MMapFstTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = fst_testing::MakeTempDir("mmap_fst"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    EXPECT_TRUE(fst_testing::WriteFile(path, bytes));
    return path;
  }
  std::string dir_;
};

// Every observable of an mmap FST agrees with the FST it was written from.
void ExpectSameFst(const StdVectorFst& want, const StdMMapFst& got) {
  EXPECT_EQ(got.Type(), "mmap");
  EXPECT_EQ(got.Start(), want.Start());
  EXPECT_EQ(got.NumStates(), want.NumStates());
  EXPECT_TRUE(Equal(want, got));
  // The counts are asked for separately because Equal walks the states and arcs, while these
  // methods give their own answers about a state.
  for (StateId s = 0; s < want.NumStates(); ++s) {
    EXPECT_EQ(got.Final(s), want.Final(s));
    EXPECT_EQ(got.NumArcs(s), want.NumArcs(s));
    EXPECT_EQ(got.NumInputEpsilons(s), want.NumInputEpsilons(s));
    EXPECT_EQ(got.NumOutputEpsilons(s), want.NumOutputEpsilons(s));
  }
  // Passing false asks for what is already known without computing anything, so the expanded bit
  // has to be set as soon as the FST is read.
  EXPECT_EQ(got.Properties(kExpanded, false), kExpanded);
  EXPECT_EQ(got.InputSymbols(), nullptr);
}

// The image of this FST has three elements: two arcs for state 0, one final weight for state 1 and
// nothing for state 2. That covers an arc-only, a final-only and an empty state at once.
StdVectorFst FinalWithoutArcs() {
  // State 1 is final without arcs; state 2 is neither final nor has arcs.
  StdVectorFst fst;
  for (int i = 0; i < 3; ++i) fst.AddState();
  fst.SetStart(0);
  fst.AddArc(0, StdArc(1, 2, 0.5, 1));
  fst.AddArc(0, StdArc(0, 3, 0.25, 2));
  fst.SetFinal(1, 2.5);
  return fst;
}

TEST_F(MMapFstTest, WriterPadsFromTheStreamPosition) {
  const StdVectorFst fst = fst_testing::SmallAcceptor();
  const std::string image = Image(fst);
  {
    SCOPED_TRACE("aligned start");
    // Sixteen bytes of prefix keep the stream on a 16-byte boundary, so the padding comes out the
    // same as at position 0 and the image follows unchanged.
    std::ostringstream written;
    written << std::string(16, 'x');
    EXPECT_TRUE(StdMMapFst::WriteMirrordata(fst, written));
    EXPECT_EQ(written.str(), std::string(16, 'x') + image);
  }
  {
    SCOPED_TRACE("start 4 bytes into the stream");
    std::ostringstream written;
    // With four bytes already written, the first header starts at 4 and its fields end at 16,
    // which is a boundary already. The version therefore follows with no padding, where an image
    // that starts at 0 needs four bytes of it.
    written << "abcd";
    EXPECT_TRUE(StdMMapFst::WriteMirrordata(fst, written));
    const std::string out = written.str();
    // "mfv_" and its NUL at 4, the size at 12, the version (1) at the
    // stream's next 16-byte boundary.
    ASSERT_GT(out.size(), 20u);
    EXPECT_EQ(out.substr(4, 5), std::string("mfv_\0", 5));
    int32_t version = 0;
    std::memcpy(&version, out.data() + 16, 4);
    EXPECT_EQ(version, 1);
    // Without the prefix the version sits at byte 12, whereas the aligned image has it at byte 16.
    // An image written at an unaligned position therefore can't be cut out and used as a
    // standalone one.
    EXPECT_NE(out.substr(4), image);
  }
}

TEST_F(MMapFstTest, RoundTripsThroughFileAndBuffer) {
  const std::vector<std::pair<const char*, StdVectorFst>> cases = {
      {"empty", StdVectorFst()},
      {"small acceptor", fst_testing::SmallAcceptor()},
      {"final without arcs", FinalWithoutArcs()},
      {"bigram lm", fst_testing::SmallBigramLm()},
  };
  for (const auto& [what, want] : cases) {
    SCOPED_TRACE(what);
    const std::string image = Image(want);
    std::ostringstream written;
    EXPECT_TRUE(StdMMapFst::WriteMirrordata(want, written));
    // Writing to a fresh stream and serializing to a string have to give identical bytes, so the
    // tests may use either one.
    EXPECT_EQ(written.str(), image);

    const std::string path = Write("f.mmap", image);
    StdMMapFst::Impl* impl = StdMMapFst::Read(path);
    ASSERT_NE(impl, nullptr);
    StdMMapFst from_file{std::shared_ptr<StdMMapFst::Impl>(impl)};
    ExpectSameFst(want, from_file);
    // An FST read from a file holds the mapping itself, which is why it needs no buffer from the
    // caller. The one read from memory below has no open handle and relies on the caller's bytes.
    EXPECT_TRUE(from_file.handle().is_open());

    // Declared before from_buffer, so it is destroyed after the FST that reads from it.
    AlignedBytes bytes(image);
    auto from_buffer = FromBuffer(bytes);
    ASSERT_NE(from_buffer, nullptr);
    ExpectSameFst(want, *from_buffer);
    EXPECT_FALSE(from_buffer->handle().is_open());
  }
}

TEST_F(MMapFstTest, WritesTheChunkLayout) {
  // No states: one offset, an empty element array, start -1.
  std::vector<Chunk> chunks = fst_testing::SplitContainer(Image(StdVectorFst()));
  std::vector<std::string> names;
  for (const Chunk& c : chunks) names.push_back(c.first);
  EXPECT_THAT(names, ::testing::ElementsAre("mfv_", "p_", "i_", "0_", "s_", "c_"));
  EXPECT_EQ(chunks[0].second, fst_testing::Int32Payload(1));
  EXPECT_EQ(chunks[2].second, fst_testing::StringPayload(""));
  EXPECT_EQ(chunks[3].second, fst_testing::Int32Payload(-1));
  EXPECT_EQ(chunks[4].second, Uint32Array({0}));
  // A count of 0 and 12 bytes of padding: an empty array still has its 16-byte count block.
  EXPECT_EQ(chunks[5].second, std::string(16, '\0'));

  // A final state without arcs is one element (-1, -1, w, -1); a non-final
  // one without arcs has none.
  chunks = fst_testing::SplitContainer(Image(FinalWithoutArcs()));
  // State s owns the elements from offset s up to offset s + 1, so N states need N + 1 offsets.
  // Here state 0 has elements 0 and 1, state 1 has element 2, and state 2 spans 3 to 3, which is
  // empty.
  EXPECT_EQ(chunks[4].second, Uint32Array({0, 2, 3, 3}));
  const std::string& elements = chunks[5].second;
  ASSERT_EQ(elements.size(), 16u + 3 * 16);
  StdArc final_element;
  // Skips the count block and the two arcs of state 0. The 16 bytes are copied straight into an
  // arc because the stored element has the arc's memory layout.
  std::memcpy(&final_element, elements.data() + 16 + 2 * 16, 16);
  EXPECT_EQ(final_element.ilabel, -1);
  EXPECT_EQ(final_element.olabel, -1);
  EXPECT_EQ(final_element.weight, TropicalWeight(2.5));
  EXPECT_EQ(final_element.nextstate, -1);
}

// Little-endian bytes of a 32-bit or 64-bit value, and runs of zeros.
std::string Le32(int32_t v) {
  std::string out(4, '\0');
  const uint32_t u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((u >> (8 * i)) & 0xff);
  return out;
}
std::string Le64(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}
std::string Zeros(size_t n) { return std::string(n, '\0'); }

// The four chunks every image starts with, up to offset 128: version,
// property word, empty compactor text and start state.
std::string ImageHead(uint64_t properties, int32_t start) {
  std::string out;
  // The explicit length of 5 keeps the NUL, which a plain string literal conversion would drop.
  // Three zeros then bring the size field to offset 8.
  out += std::string("mfv_\0", 5) + Zeros(3) + Le32(4) + Zeros(4);  // 0
  out += Le32(1) + Zeros(12);                                         // 16
  out += std::string("p_\0", 3) + Zeros(1) + Le32(8) + Zeros(8);      // 32
  out += Le64(properties) + Zeros(8);                                 // 48
  out += std::string("i_\0", 3) + Zeros(1) + Le32(5) + Zeros(8);      // 64
  // Five payload bytes, matching the size in the header, and 11 bytes of padding that the size
  // leaves out.
  out += Zeros(5) + Zeros(11);                                        // 80
  out += std::string("0_\0", 3) + Zeros(1) + Le32(4) + Zeros(8);      // 96
  out += Le32(start) + Zeros(12);                                     // 112
  return out;
}

TEST_F(MMapFstTest, WritesTheExampleImagesByteForByte) {
  // The stored property word is the FST's properties under this mask. The tests compute it from
  // the FST and check the bytes around it literally.
  constexpr uint64_t kStoredMask = 0xffffffff0004ULL;
  {
    SCOPED_TRACE("two states, one arc: 240 bytes");
    StdVectorFst fst;
    fst.AddState();
    fst.AddState();
    fst.SetStart(0);
    fst.AddArc(0, StdArc(1, 2, 0.5, 1));
    fst.SetFinal(1, 0);
    // Passing true makes the FST work out properties it does not know yet, so the expected word
    // does not depend on what was asked of it before.
    const uint64_t properties = fst.Properties(kStoredMask, true) & kStoredMask;
    std::string want = ImageHead(properties, 0);
    // 28 bytes are the 16-byte count block and three 4-byte offsets.
    want += std::string("s_\0", 3) + Zeros(1) + Le32(28) + Zeros(8);  // 128
    want += Le32(3) + Zeros(12);                                      // 144
    // Each of the two states owns one element, so the offsets are 0, 1 and 2. The last 4 zeros
    // fill the 12 bytes up to 16.
    want += Le32(0) + Le32(1) + Le32(2) + Zeros(4);                   // 160
    // 48 bytes are the count block and two 16-byte elements.
    want += std::string("c_\0", 3) + Zeros(1) + Le32(48) + Zeros(8);  // 176
    want += Le32(2) + Zeros(12);                                      // 192
    // The arc in memory order: input label 1, output label 2, weight 0.5, next state 1. As a
    // little-endian float 0.5 is 00 00 00 3f.
    want += std::string("\x01\0\0\0\x02\0\0\0\0\0\0\x3f\x01\0\0\0", 16);  // 208
    // The final weight of state 1: both labels -1, weight 0 and next state -1.
    want += std::string(8, '\xff') + Zeros(4) + std::string(4, '\xff');  // 224
    ASSERT_EQ(want.size(), 240u);
    std::ostringstream written;
    EXPECT_TRUE(StdMMapFst::WriteMirrordata(fst, written));
    EXPECT_EQ(written.str(), want);
  }
  {
    SCOPED_TRACE("no states: 208 bytes");
    const StdVectorFst fst;
    const uint64_t properties = fst.Properties(kStoredMask, true) & kStoredMask;
    std::string want = ImageHead(properties, -1);
    // Even without states there is one offset, so the size is 16 + 4 = 20.
    want += std::string("s_\0", 3) + Zeros(1) + Le32(20) + Zeros(8);  // 128
    want += Le32(1) + Zeros(12);                                      // 144
    want += Le32(0) + Zeros(12);                                      // 160
    // Just the count block, with no element after it.
    want += std::string("c_\0", 3) + Zeros(1) + Le32(16) + Zeros(8);  // 176
    want += Le32(0) + Zeros(12);                                      // 192
    ASSERT_EQ(want.size(), 208u);
    std::ostringstream written;
    EXPECT_TRUE(StdMMapFst::WriteMirrordata(fst, written));
    EXPECT_EQ(written.str(), want);
  }
}

TEST_F(MMapFstTest, CopiesShareTheImplementationAndTestedProperties) {
  AlignedBytes bytes(Image(fst_testing::SmallAcceptor()));
  auto fst = FromBuffer(bytes);
  ASSERT_NE(fst, nullptr);
  std::unique_ptr<StdMMapFst> copy(fst->Copy(/*safe=*/true));
  // A copy made with safe set still shares the same implementation object, so anything one of them
  // learns about the properties is visible to the other.
  EXPECT_EQ(copy->GetImpl(), fst->GetImpl());
  // The writer stored the tested bits; an untested bit is computed once and
  // then known to every copy.
  EXPECT_EQ(fst->Properties(kAcceptor, false), kAcceptor);
  // Neither query asks for a computation, so both bits have to come from what the shared
  // implementation already knows.
  EXPECT_EQ(copy->Properties(kEpsilons, false), kEpsilons);
}

TEST_F(MMapFstTest, GenericWriteAndReadAreRefused) {
  const std::string path = Write("f.mmap", Image(fst_testing::SmallAcceptor()));
  speech::TestLogCapture log;
  // The generic reader does not recognize the image and gives null, although the class's own Read
  // opens the same file just below.
  std::unique_ptr<StdFst> generic(StdFst::Read(path));
  EXPECT_EQ(generic, nullptr);
  StdMMapFst fst{std::shared_ptr<StdMMapFst::Impl>(StdMMapFst::Read(path))};
  std::ostringstream out;
  EXPECT_FALSE(fst.Write(out, FstWriteOptions()));
  EXPECT_THAT(log.Text(),
              HasSubstr("Fst::Write: No write stream method for mmap FST type"));
}

// Each damaged image fails with its message and gives no FST.
TEST_F(MMapFstTest, DamagedImagesFailCleanly) {
  const std::string good = Image(fst_testing::SmallAcceptor());
  struct Case {
    const char* what;
    std::string image;
    // Substrings that must each appear in the log; a malformed chunk produces two.
    std::vector<std::string> messages;
  };
  // The good acceptor has 3 states with offsets {0, 3, 4, 5}, and each case breaks one rule while
  // keeping the others. For example, {0, 5, 4, 5} starts at 0 and ends at the element count 5, so
  // it passes the span check and fails because state 1 would run from 5 back to 4. A next state of
  // -1 is refused on an arc even though the final element carries that value.
  const std::vector<Case> cases = {
      {"no version", WithChunk(good, "mfv_", "", true),
       {"MMapFst::Read: bad version.  Expected: 1 but got no version"}},
      {"version 2", WithChunk(good, "mfv_", fst_testing::Int32Payload(2)),
       {"MMapFst::Read: bad version.  Expected: 1 Actual: 2"}},
      {"no properties", WithChunk(good, "p_", "", true),
       {"MMapFst::Read: failed: chunk \"p_\" is missing"}},
      {"no compactor text", WithChunk(good, "i_", "", true),
       {"MMapFst::Read: failed: chunk \"i_\" is missing"}},
      {"no start", WithChunk(good, "0_", "", true),
       {"MMapFst::Read: failed: chunk \"0_\" is missing"}},
      {"no offsets", WithChunk(good, "s_", "", true),
       {"MMapFst::Read: failed: chunk \"s_\" is missing"}},
      {"no elements", WithChunk(good, "c_", "", true),
       {"MMapFst::Read: failed: chunk \"c_\" is missing"}},
      {"short properties", WithChunk(good, "p_", fst_testing::Int32Payload(0)),
       {"Failed to initialize chunk \"p_\".",
        "MMapFst::Read: failed: chunk \"p_\" is malformed"}},
      {"element array one element short",
       WithChunk(good, "c_",
                 fst_testing::SplitContainer(good)[5].second.substr(0, 16 + 3 * 16)),
       {"Failed to initialize chunk \"c_\".",
        "MMapFst::Read: failed: chunk \"c_\" is malformed"}},
      {"negative element count",
       WithChunk(good, "c_", fst_testing::Int32Payload(-1) + std::string(12, '\0')),
       {"Failed to initialize chunk \"c_\".",
        "MMapFst::Read: failed: chunk \"c_\" is malformed"}},
      {"offsets not starting at 0", WithChunk(good, "s_", Uint32Array({1, 3, 4, 5})),
       {"MMapFst::Read: state offsets do not span"}},
      {"offsets not ending at the element count",
       WithChunk(good, "s_", Uint32Array({0, 3, 4, 4})),
       {"MMapFst::Read: state offsets do not span"}},
      {"offsets decreasing", WithChunk(good, "s_", Uint32Array({0, 5, 4, 5})),
       {"MMapFst::Read: state offsets decrease at state 1"}},
      {"no offsets at all", WithChunk(good, "s_", Uint32Array({})),
       {"MMapFst::Read: state offsets do not span"}},
      {"start past the states", WithChunk(good, "0_", fst_testing::Int32Payload(3)),
       {"MMapFst::Read: start state 3 outside the 3 states"}},
      {"start below -1", WithChunk(good, "0_", fst_testing::Int32Payload(-2)),
       {"MMapFst::Read: start state -2 outside the 3 states"}},
      // Elements of the acceptor: arcs 0-2 of state 0, arc 0 of state 1,
      // then state 2's final weight.
      {"next state just past the states", WithNextState(good, 3, 3),
       {"MMapFst::Read: arc 0 of state 1 goes to state 3 outside the 3 states"}},
      {"next state far past the states", WithNextState(good, 1, 100000000),
       {"MMapFst::Read: arc 1 of state 0 goes to state 100000000 outside the 3 "
        "states"}},
      {"negative next state", WithNextState(good, 2, -7),
       {"MMapFst::Read: arc 2 of state 0 goes to state -7 outside the 3 states"}},
      {"arc to no state", WithNextState(good, 0, -1),
       {"MMapFst::Read: arc 0 of state 0 goes to state -1 outside the 3 states"}},
      {"cut in the last chunk", good.substr(0, good.size() - 16),
       {"MMapFst::Read: data.Init failed"}},
      {"cut in a chunk header", good.substr(0, 20), {"MMapFst::Read: data.Init failed"}},
      {"not a container", std::string(64, '\xff'), {"MMapFst::Read: data.Init failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Write("bad.mmap", c.image);
    // A new capture for each case, so a message from an earlier case can't satisfy this one.
    speech::TestLogCapture log;
    EXPECT_EQ(StdMMapFst::Read(path), nullptr);
    for (const std::string& m : c.messages) EXPECT_THAT(log.Text(), HasSubstr(m));
    EXPECT_THAT(log.Text(),
                HasSubstr("MMapFst::Read: Failed to extract fst: '" + path + "'"));
    AlignedBytes bytes(c.image);
    EXPECT_EQ(StdMMapFst::Read(bytes.data(), bytes.size()), nullptr);
  }
}

TEST_F(MMapFstTest, FileAndBufferFailures) {
  speech::TestLogCapture log;
  // An empty path is refused without a word in the log, unlike a path that can't be opened.
  EXPECT_EQ(StdMMapFst::Read(std::string()), nullptr);
  EXPECT_TRUE(log.entries().empty());

  const std::string missing = dir_ + "/missing.mmap";
  EXPECT_EQ(StdMMapFst::Read(missing), nullptr);
  EXPECT_THAT(log.Text(),
              HasSubstr("MMapFst::Read: Open file failed: '" + missing + "'\n"));

  // Clears the open failure so that the checks below see just what the misaligned read logs.
  log.Clear();
  // The bytes are a valid image; the address, 4 past a 16-byte boundary, is the sole reason for
  // the refusal.
  AlignedBytes shifted(Image(fst_testing::SmallAcceptor()), /*shift=*/4);
  EXPECT_EQ(StdMMapFst::Read(shifted.data(), shifted.size()), nullptr);
  EXPECT_THAT(log.Text(), HasSubstr("Starting buffer was not 16-byte aligned: "));
  EXPECT_THAT(log.Text(), HasSubstr("MMapFst::Read: data.Init failed"));
}

// States outside 0..N-1 (say a next state of a damaged file) read as
// states without arcs and final weight Zero.
TEST_F(MMapFstTest, StatesOutsideTheFstAreEmpty) {
  AlignedBytes bytes(Image(fst_testing::SmallAcceptor()));
  auto fst = FromBuffer(bytes);
  ASSERT_NE(fst, nullptr);
  // The FST has states 0 to 2, so this covers the first id past the end, the one after it, the
  // no-state value -1, another negative id and a very large one.
  for (StateId s : {3, 4, -1, -7, 1 << 30}) {
    SCOPED_TRACE(s);
    EXPECT_EQ(fst->Final(s), TropicalWeight::Zero());
    EXPECT_EQ(fst->NumArcs(s), 0u);
    EXPECT_EQ(fst->NumInputEpsilons(s), 0u);
    EXPECT_EQ(fst->NumOutputEpsilons(s), 0u);
    // The iterator made for this FST type and the generic one reach the arcs by different routes,
    // so both are checked.
    EXPECT_TRUE((ArcIterator<StdMMapFst>(*fst, s).Done()));
    EXPECT_TRUE((ArcIterator<StdFst>(*fst, s).Done()));
    SortedMatcher<StdMMapFst> matcher(*fst, MATCH_INPUT);
    matcher.SetState(s);
    EXPECT_FALSE(matcher.Find(1));
    // Done has to be true after a failed Find, so that a loop over the matches ends at once.
    EXPECT_TRUE(matcher.Done());
  }
}

TEST_F(MMapFstTest, EpsilonCountsSkipTheFinalElement) {
  StdVectorFst want;
  want.AddState();
  want.AddState();
  want.SetStart(0);
  // Gives state 0 a fourth element besides its three arcs. The final weight must not be counted as
  // an arc or as an epsilon.
  want.SetFinal(0, 1.0);
  want.AddArc(0, StdArc(0, 5, 0.0, 1));
  want.AddArc(0, StdArc(0, 0, 0.0, 1));
  want.AddArc(0, StdArc(4, 0, 0.0, 1));
  AlignedBytes bytes(Image(want));
  auto fst = FromBuffer(bytes);
  ASSERT_NE(fst, nullptr);
  // The arcs are 0:5, 0:0 and 4:0, so two have input label 0 and two have output label 0; 0:0
  // counts on both sides.
  EXPECT_EQ(fst->NumInputEpsilons(0), 2u);
  EXPECT_EQ(fst->NumOutputEpsilons(0), 2u);
  EXPECT_EQ(fst->NumArcs(0), 3u);
}

TEST_F(MMapFstTest, ArcIteratorReadsInPlace) {
  AlignedBytes bytes(Image(FinalWithoutArcs()));
  auto fst = FromBuffer(bytes);
  ASSERT_NE(fst, nullptr);
  ArcIterator<StdMMapFst> aiter(*fst, 0);
  EXPECT_EQ(aiter.Flags(), kArcValueFlags);
  // Asking for no arc fields changes nothing: the iterator hands out whole stored arcs, so the
  // flags keep reporting every field.
  aiter.SetFlags(0, kArcValueFlags);
  EXPECT_EQ(aiter.Flags(), kArcValueFlags);
  const StdArc* first = &aiter.Value();
  // The address of the value lies inside the caller's buffer, which shows that the arc is not
  // copied or decoded first.
  EXPECT_GE(reinterpret_cast<const char*>(first), bytes.data());
  EXPECT_LT(reinterpret_cast<const char*>(first), bytes.data() + bytes.size());
  aiter.Seek(1);
  EXPECT_EQ(aiter.Position(), 1u);
  EXPECT_EQ(aiter.Value().olabel, 3);
  aiter.Next();
  EXPECT_TRUE(aiter.Done());
  aiter.Reset();
  EXPECT_EQ(aiter.Value().olabel, 2);
  // The generic iterator gets the same arcs straight from the mapping.
  ArcIteratorData<StdArc> data;
  fst->InitArcIterator(0, &data);
  // A null base means there is no iterator object behind the data; the caller walks the arcs array
  // directly.
  EXPECT_EQ(data.base, nullptr);
  EXPECT_EQ(data.arcs, first);
  EXPECT_EQ(data.narcs, 2u);
}

// A random FST whose states have sorted arcs with repeated labels and
// epsilons, and both label sides sorted.
StdVectorFst RandomSortedFst(std::mt19937* rng, bool sort_output) {
  StdVectorFst fst;
  const int num_states = 20;
  for (int s = 0; s < num_states; ++s) fst.AddState();
  fst.SetStart(0);
  // Labels run from 0 to 8, so any state that draws 10 or more arcs must repeat an input label,
  // and 0 supplies the epsilons. A state may also draw no arcs at all.
  std::uniform_int_distribution<int> narcs(0, 12), label(0, 8),
      next(0, num_states - 1);
  for (int s = 0; s < num_states; ++s) {
    const int n = narcs(*rng);
    for (int a = 0; a < n; ++a) {
      // The weight grows with the arc's index, so arcs of one state that share labels and next
      // state still differ, and a wrong order among the matches shows.
      fst.AddArc(s, StdArc(label(*rng), label(*rng), a * 0.5, next(*rng)));
    }
    // Every third state also gets a final element, which the matcher must not report as an arc.
    if (s % 3 == 0) fst.SetFinal(s, 0.5);
  }
  // Sorts by the side that will be matched; the other side need not be in order.
  if (sort_output) {
    ArcSort(&fst, OLabelCompare<StdArc>());
  } else {
    ArcSort(&fst, ILabelCompare<StdArc>());
  }
  return fst;
}

// Records the result of Find and then each matching arc as text, in the order the matcher gives
// them. Comparing two such lists checks the order and number of matches as well as the arcs. The
// matcher is reused from call to call and the state is set anew each time.
template <class M>
std::vector<std::string> FindSequence(M* matcher, StateId s, Label label) {
  std::vector<std::string> out;
  matcher->SetState(s);
  out.push_back(matcher->Find(label) ? "found" : "not found");
  for (; !matcher->Done(); matcher->Next()) {
    const StdArc& arc = matcher->Value();
    std::ostringstream text;
    text << arc.ilabel << ":" << arc.olabel << "/" << arc.weight << "->"
         << arc.nextstate;
    out.push_back(text.str());
  }
  return out;
}

TEST_F(MMapFstTest, MatcherFindsWhatOpenFstsSortedMatcherFinds) {
  // A fixed seed makes a failure repeatable. The generator is not reset between rounds, so each
  // round goes on to a different FST.
  std::mt19937 rng(7);
  for (MatchType type : {MATCH_INPUT, MATCH_OUTPUT}) {
    for (int round = 0; round < 5; ++round) {
      const StdVectorFst want = RandomSortedFst(&rng, type == MATCH_OUTPUT);
      // The reference is OpenFst's own sorted matcher over a const FST built from the same source.
      const StdConstFst reference(want);
      AlignedBytes bytes(Image(want));
      auto fst = FromBuffer(bytes);
      ASSERT_NE(fst, nullptr);
      std::unique_ptr<MatcherBase<StdArc>> ours(fst->InitMatcher(type));
      ASSERT_NE(ours, nullptr);
      SortedMatcher<StdConstFst> theirs(reference, type);
      EXPECT_EQ(ours->Type(false), type);
      // Sequences of Find calls in one state and across states.
      for (StateId s = 0; s < want.NumStates(); ++s) {
        // One label below and one above the range in use. In OpenFst, label 0 also matches an
        // implicit self-loop, while -1 asks for the real epsilon arcs without that loop.
        for (Label label = -1; label <= 9; ++label) {
          SCOPED_TRACE(testing::Message() << "type " << type << " state " << s
                                          << " label " << label);
          EXPECT_EQ(FindSequence(ours.get(), s, label),
                    FindSequence(&theirs, s, label));
        }
      }
      std::unique_ptr<MatcherBase<StdArc>> copy(ours->Copy());
      // The copy is taken from a matcher that has been through every state and label, and must
      // still answer like the reference once its own state is set.
      EXPECT_EQ(FindSequence(copy.get(), 1, 3), FindSequence(&theirs, 1, 3));
    }
  }
}

TEST_F(MMapFstTest, MatcherNeedsTheStoredSortedBit) {
  const StdVectorFst sorted = fst_testing::SmallAcceptor();
  const std::string image = Image(sorted);
  const uint64_t props = sorted.Properties(kFstProperties, true);
  // The arcs stay sorted; only the stored word loses the bit.
  AlignedBytes bytes(WithChunk(image, "p_",
                               fst_testing::Uint64Payload(props & ~kILabelSorted)));
  auto fst = FromBuffer(bytes);
  ASSERT_NE(fst, nullptr);
  // With the bit gone from the stored word, the FST does not know that its arcs are sorted and
  // offers no matcher of its own. It goes by the word and does not inspect the arcs.
  EXPECT_EQ(std::unique_ptr<MatcherBase<StdArc>>(fst->InitMatcher(MATCH_INPUT)),
            nullptr);
  // The output-sorted bit is still in the word, so this side is unaffected.
  EXPECT_NE(std::unique_ptr<MatcherBase<StdArc>>(fst->InitMatcher(MATCH_OUTPUT)),
            nullptr);
  // The library's generic matcher still works over it.
  Matcher<StdFst> generic(*fst, MATCH_INPUT);
  generic.SetState(0);
  EXPECT_TRUE(generic.Find(3));
}

TEST_F(MMapFstTest, MatcherWithBadMatchTypeIsInError) {
  AlignedBytes bytes(Image(fst_testing::SmallAcceptor()));
  auto fst = FromBuffer(bytes);
  ASSERT_NE(fst, nullptr);
  speech::TestLogCapture log;
  // A sorted matcher works on one side, so matching both is refused. The constructor can't return
  // a failure; the matcher reports no match type and the error property, and finds nothing.
  SortedMatcher<StdMMapFst> bad(*fst, MATCH_BOTH);
  EXPECT_THAT(log.Text(), HasSubstr("SortedMatcher: bad match type"));
  EXPECT_EQ(bad.Type(false), MATCH_NONE);
  EXPECT_EQ(bad.Properties(0), kError);
  bad.SetState(0);
  EXPECT_FALSE(bad.Find(1));
  // The error goes along with the copy, so copying can't turn a failed matcher into a usable one.
  std::unique_ptr<SortedMatcher<StdMMapFst>> copy(bad.Copy());
  EXPECT_EQ(copy->Properties(0), kError);

  // A match-none matcher is accepted, and fails on its first state.
  SortedMatcher<StdMMapFst> none(*fst, MATCH_NONE);
  EXPECT_EQ(none.Properties(0), 0u);
  // The error property appears here and not at construction, because setting a state is the first
  // step that needs a side to match on.
  none.SetState(0);
  EXPECT_EQ(none.Properties(0), kError);
}

// 8-bit images, written with the same writer and the 8-bit compactors.
TEST_F(MMapFstTest, EightBitFormsDecodeLabels) {
  StdVectorFst want;
  want.AddState();
  want.AddState();
  want.SetStart(0);
  // Output label -1 is the case of interest: it has to fit in a byte and still come back negative.
  want.AddArc(0, StdArc(7, -1, 0.0, 1));
  want.SetFinal(1, 0.0);

  std::string image;
  ASSERT_TRUE(StdUint8MMapFst::SerializeMirrordata(want, &image));
  AlignedBytes bytes(image);
  StdUint8MMapFst fst{std::shared_ptr<StdUint8MMapFst::Impl>(
      StdUint8MMapFst::Read(bytes.data(), bytes.size()))};
  EXPECT_TRUE(Equal(want, fst));
  ArcIterator<StdUint8MMapFst> aiter(fst, 0);
  EXPECT_EQ(aiter.Value().olabel, -1);  // byte 255

  // The same element bytes under the weightless compactor read as 255.
  StdVectorFst weightless = want;
  weightless.DeleteArcs(0);
  // The arc has weight One because this form does not store weights. Label 255 now stands for
  // itself and not for -1.
  weightless.AddArc(0, StdArc(7, 255, TropicalWeight::One(), 1));
  ASSERT_TRUE(StdWeightlessUint8MMapFst::SerializeMirrordata(weightless, &image));
  const auto chunks = fst_testing::SplitContainer(image);
  // The elements start after the 16-byte count block, and the output label is the second byte of
  // the first one.
  EXPECT_EQ(static_cast<uint8_t>(chunks[5].second[16 + 1]), 255);
  AlignedBytes wbytes(image);
  StdWeightlessUint8MMapFst wfst{std::shared_ptr<StdWeightlessUint8MMapFst::Impl>(
      StdWeightlessUint8MMapFst::Read(wbytes.data(), wbytes.size()))};
  EXPECT_EQ(ArcIterator<StdWeightlessUint8MMapFst>(wfst, 0).Value().olabel, 255);
  EXPECT_EQ(wfst.Final(1), TropicalWeight::One());
  EXPECT_TRUE(Equal(weightless, wfst));

  // Labels without an 8-bit form are refused by the writer.
  StdVectorFst wide = want;
  // In this form byte 255 already means -1, so a real label 255 would read back as a different
  // label.
  wide.AddArc(0, StdArc(255, 1, 0.0, 1));
  EXPECT_FALSE(StdUint8MMapFst::SerializeMirrordata(wide, &image));
  // This FST differs from the accepted weightless one in its output label -1, for which that form
  // has no byte.
  EXPECT_FALSE(StdWeightlessUint8MMapFst::SerializeMirrordata(want, &image));
}

// The counterpart of Image for the 8-bit form, which is what the multi-FST files below contain.
std::string Uint8Image(const StdVectorFst& fst) {
  std::string image;
  EXPECT_TRUE(StdUint8MMapFst::SerializeMirrordata(fst, &image));
  return image;
}

TEST_F(MMapFstTest, LoadsFstSetFiles) {
  const StdVectorFst a = fst_testing::SmallAcceptor();
  const StdVectorFst b = FinalWithoutArcs();
  const std::string path = Write(
      "set.fsts", fst_testing::FstSet({{"first", Uint8Image(a)}, {"second", Uint8Image(b)}}));
  // Holds the mapping for the whole set, and is declared before the list so that the FSTs are
  // destroyed first.
  speech::MMapHandle handle;
  StdUint8MMapFst::FstList fsts;
  std::vector<std::string> names;
  ASSERT_TRUE(StdUint8MMapFst::Read(path, &handle, &fsts, &names).ok());
  EXPECT_THAT(names, ::testing::ElementsAre("first", "second"));
  ASSERT_EQ(fsts.size(), 2u);
  EXPECT_EQ(fsts[0]->Type(), "mmap");
  EXPECT_TRUE(Equal(a, *fsts[0]));
  EXPECT_TRUE(Equal(b, *fsts[1]));
  EXPECT_TRUE(handle.is_open());

  const std::string empty = Write("empty.fsts", fst_testing::FstSet({}));
  // Reuses the handle and lists that the first read filled, so the call must replace their
  // contents and not append to them. A set with no FSTs is valid.
  ASSERT_TRUE(StdUint8MMapFst::Read(empty, &handle, &fsts, &names).ok());
  EXPECT_TRUE(fsts.empty());
  EXPECT_TRUE(names.empty());
}

TEST_F(MMapFstTest, RuleArchiveReadAndDestroyed) {
  const StdVectorFst a = fst_testing::SmallAcceptor();
  const std::string path =
      Write("rules.fsts", fst_testing::FstSet({{"rule", Uint8Image(a)}}));
  MMapFstArchive archive;
  ASSERT_TRUE(ReadMMapFstArchive(&archive, path).ok());
  EXPECT_THAT(archive.names_, ::testing::ElementsAre("rule"));
  ASSERT_EQ(archive.fsts_.size(), 1u);
  EXPECT_TRUE(Equal(a, *archive.fsts_[0]));
  // Empties the FSTs and their names but leaves the mapping open, as checked below.
  FstVectorDestroy(&archive);
  EXPECT_TRUE(archive.fsts_.empty());
  EXPECT_TRUE(archive.names_.empty());
  EXPECT_TRUE(archive.mapping_.is_open());

  // A failed read into an archive that was used before also leaves both lists empty.
  const speech::Res missing = ReadMMapFstArchive(&archive, path + ".missing");
  EXPECT_EQ(missing.code(), vesko::FILE_READ_ERROR);
  EXPECT_TRUE(archive.fsts_.empty());
  EXPECT_TRUE(archive.names_.empty());
}

TEST_F(MMapFstTest, DamagedFstSetFilesLeaveNothing) {
  const std::string good = fst_testing::FstSet(
      {{"first", Uint8Image(fst_testing::SmallAcceptor())},
       {"second", Uint8Image(FinalWithoutArcs())}});
  // The payload of "f_1". It is a complete container of its own, so it can be cut or patched like
  // a single image.
  const std::string second = fst_testing::SplitContainer(good)[5].second;
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;  // %s is the path
  };
  // In the cases that damage the second FST, the first one is still intact, yet the read must hand
  // back neither. A missing version is reported as -1, and a count of 3 fails on index 2, the
  // first FST that is not there.
  const std::vector<Case> cases = {
      {"version 1", WithChunk(good, "v_", fst_testing::Int32Payload(1)),
       "Mmap version mismatch for fst file '%s'.  Found 1, expected 2"},
      {"no version", WithChunk(good, "v_", "", true),
       "Mmap version mismatch for fst file '%s'.  Found -1, expected 2"},
      {"no count", WithChunk(good, "n_", "", true),
       "Error reading num_fsts from fst file '%s'"},
      {"no second name", WithChunk(good, "name_1", "", true),
       "Can't extract fst 1 from '%s'"},
      {"no second fst", WithChunk(good, "f_1", "", true),
       "Can't extract fst 1 from '%s'"},
      {"second fst cut", WithChunk(good, "f_1", second.substr(0, second.size() - 32)),
       "Can't extract fst 1 from '%s'"},
      {"second fst's arc past its states",
       WithChunk(good, "f_1", WithNextState(second, 0, 1000, /*size=*/12)),
       "Can't extract fst 1 from '%s'"},
      {"count past the fsts", WithChunk(good, "n_", fst_testing::Int32Payload(3)),
       "Can't extract fst 2 from '%s'"},
      {"file cut", good.substr(0, good.size() - 40),
       "Couldn't parse contents of mmaped fst file '%s'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Write("bad.fsts", c.bytes);
    speech::MMapHandle handle;
    StdUint8MMapFst::FstList fsts;
    // The leftover name shows that a failed read clears what the caller passed in.
    std::vector<std::string> names = {"stale"};
    const speech::Res status = StdUint8MMapFst::Read(path, &handle, &fsts, &names);
    EXPECT_EQ(status.code(), vesko::FILE_READ_ERROR);
    std::string message = c.message;
    // Puts the path in place of the single %s in each message, since the whole text is compared.
    message.replace(message.find("%s"), 2, path);
    EXPECT_EQ(status.Message(), message);
    EXPECT_TRUE(fsts.empty());
    EXPECT_TRUE(names.empty());
    // The file itself could be opened, so the handle has to be closed again when its contents are
    // refused.
    EXPECT_FALSE(handle.is_open());
  }
  speech::MMapHandle handle;
  StdUint8MMapFst::FstList fsts;
  std::vector<std::string> names;
  const std::string missing = dir_ + "/missing.fsts";
  const speech::Res status = StdUint8MMapFst::Read(missing, &handle, &fsts, &names);
  EXPECT_EQ(status.code(), vesko::FILE_READ_ERROR);
  // For a file that can't be opened, the mapping's own error text is appended to the message.
  EXPECT_EQ(std::string(status.Message()),
            "Couldn't mmap fst file '" + missing + "': Can't open: " + missing +
                ": not found");
}

}  // namespace
}  // namespace nlp_fst
