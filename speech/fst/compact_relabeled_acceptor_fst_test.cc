// The relabeled acceptor compactor over standard and log arcs: compaction
// and its refusals, the file form, the generic reader.
#include "speech/fst/compact_relabeled_acceptor_fst.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "gtest/gtest.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/portable/fst/fst_image_check.h"

namespace nlp_fst {
namespace {

using speech::TestLogCapture;

// Checks that an FST whose output label is a function of its input label survives compaction,
// writing and reading back, and that conflicting or negative labels and damaged images give null.
// Transducer builds the sources as chains, one arc per label pair: {{1, 5}, {3, 4}} becomes 0 -> 1
// with 1:5 and weight 0.25, then 1 -> 2 with 3:4 and weight 0.5, state 2 being final with 0.5. The
// later tests poke bytes at offsets computed from the header, so they depend on the exact order of
// the written fields.
template <class Arc>
VectorFst<Arc> Transducer(const std::vector<std::pair<int, int>>& labels) {
  VectorFst<Arc> fst;
  fst.AddState();
  fst.SetStart(0);
  for (size_t k = 0; k < labels.size(); ++k) {
    const auto next = fst.AddState();
    // State ids are handed out in order from 0, so k is both the pair's index and the arc's source
    // state.
    fst.AddArc(k, Arc(labels[k].first, labels[k].second, 0.25f * (k + 1), next));
  }
  fst.SetFinal(labels.size(), 0.5f);
  return fst;
}

template <class Arc>
class RelabeledAcceptorTest : public ::testing::Test {
 protected:
  // With fatal errors on, OpenFst would abort the process at the first refusal instead of letting
  // the caller see a null result.
  RelabeledAcceptorTest() { FLAGS_fst_error_fatal = false; }
};

using ArcTypes = ::testing::Types<StdArc, LogArc>;
TYPED_TEST_SUITE(RelabeledAcceptorTest, ArcTypes);

TYPED_TEST(RelabeledAcceptorTest, CompactsAndExpands) {
  using Arc = TypeParam;
  // Labels 0 and 1 repeat, but each time with the same output label, so the mapping stays a
  // function and compaction must accept it.
  const VectorFst<Arc> source = Transducer<Arc>({{1, 5}, {2, 5}, {1, 5}, {0, 7}, {0, 7}});
  std::unique_ptr<CompactRelabeledAcceptorFst<Arc>> compact(ConvertToRelabeledAcceptor(source));
  ASSERT_NE(compact, nullptr);
  EXPECT_EQ(compact->Type(), "compact_relabeled_acceptor");
  EXPECT_TRUE(Equal(*compact, source));
  const auto& compactor = *compact->GetCompactor()->GetArcCompactor();
  // The table is indexed by input label and reaches up to the largest one seen: 0 gives 7, 1 gives
  // 5, 2 gives 5.
  EXPECT_EQ(compactor.table(), (std::vector<int32_t>{7, 5, 5}));
  using Element = typename RelabeledAcceptorCompactor<Arc>::Element;
  const auto expand = [&](int label, uint8_t flags) {
    return compactor.Expand(0, Element(std::make_pair(label, Arc::Weight::One()), 3), flags);
  };
  EXPECT_EQ(expand(2, kArcValueFlags).olabel, 5);
  EXPECT_EQ(expand(0, kArcValueFlags).olabel, 7);
  // Without the output-label flag the table is not read.
  EXPECT_EQ(expand(2, kArcILabelValue).olabel, kNoLabel);
  // The final-weight element, and labels beyond the table.
  EXPECT_EQ(expand(kNoLabel, kArcValueFlags).olabel, kNoLabel);
  // 3 equals the table's size, so it is the first label out of range.
  EXPECT_EQ(expand(3, kArcValueFlags).olabel, kNoLabel);
  EXPECT_EQ(expand(1 << 30, kArcValueFlags).olabel, kNoLabel);

  for (const bool align : {false, true}) {
    SCOPED_TRACE(align);
    // The arc type and process id keep the two typed runs, and test processes running at the same
    // time, off each other's files.
    const std::string path = ::testing::TempDir() + "/relabeled." + Arc::Type() + "." +
                             std::to_string(getpid());
    FstWriteOptions wopts(path);
    wopts.align = align;
    {
      // The inner scope closes the stream, which flushes the file before it is opened for reading.
      std::ofstream out(path, std::ios::binary);
      ASSERT_TRUE(compact->Write(out, wopts));
    }
    std::ifstream in(path, std::ios::binary);
    FstReadOptions ropts(path);
    ropts.mode = FstReadOptions::MAP;
    std::unique_ptr<Fst<Arc>> read(Fst<Arc>::Read(in, ropts));
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->Type(), "compact_relabeled_acceptor");
    EXPECT_TRUE(Equal(*read, source));
    // The mapping may still be held by read here; on POSIX systems removing the name leaves it
    // valid.
    std::remove(path.c_str());
  }
  // The registered converter.
  std::unique_ptr<Fst<Arc>> converted(Convert(source, "compact_relabeled_acceptor"));
  ASSERT_NE(converted, nullptr);
  EXPECT_TRUE(Equal(*converted, source));
}

TYPED_TEST(RelabeledAcceptorTest, RefusedSourcesGiveNoFst) {
  using Arc = TypeParam;
  const struct {
    const char* name;
    VectorFst<Arc> fst;
    const char* message;
  } cases[] = {
      {"two output labels", Transducer<Arc>({{1, 5}, {2, 5}, {1, 6}}),
       "RelabeledAcceptorCompactor::Compact: input Fst  is not a relabeled acceptor "
       "(ilabel = 1, olabel = 6 <> 5)"},
      {"negative label", Transducer<Arc>({{1, 5}, {-3, 5}}),
       "RelabeledAcceptorCompactor::Compact: negative labels not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps a message logged by an earlier case from satisfying this
    // one.
    TestLogCapture log;
    EXPECT_EQ(ConvertToRelabeledAcceptor(c.fst), nullptr);
    std::unique_ptr<Fst<Arc>> converted(Convert(c.fst, "compact_relabeled_acceptor"));
    EXPECT_EQ(converted, nullptr);
    EXPECT_NE(log.Text().find(c.message), std::string::npos) << log.Text();
  }
}

// The compactor's data follows the header: version, table size, table.
template <class Arc>
std::pair<std::string, size_t> ImageAndTableAt(const VectorFst<Arc>& source) {
  // The source must be one the compactor accepts, since the result is used without a null check.
  std::unique_ptr<CompactRelabeledAcceptorFst<Arc>> compact(ConvertToRelabeledAcceptor(source));
  std::ostringstream out;
  compact->Write(out, FstWriteOptions());
  std::istringstream in(out.str());
  FstHeader hdr;
  // Reading the header leaves the stream just past it, so tellg gives the offset of the
  // compactor's data. The sources carry no symbol tables that could come in between.
  CHECK(hdr.Read(in, ""));
  return {out.str(), static_cast<size_t>(in.tellg())};
}

TYPED_TEST(RelabeledAcceptorTest, FileForm) {
  using Arc = TypeParam;
  // Label 2 is never seen: its entry stays -1 in the file.
  const auto image_and_at = ImageAndTableAt(Transducer<Arc>({{1, 5}, {3, 4}}));
  const std::string& image = image_and_at.first;
  const size_t at = image_and_at.second;
  int32_t version = 0;
  int64_t entries = 0;
  std::memcpy(&version, &image[at], 4);
  std::memcpy(&entries, &image[at + 4], 8);
  EXPECT_EQ(version, 1);
  // Must hold before the copy below, which takes 4 entries of 4 bytes, 16 in all.
  ASSERT_EQ(entries, 4);
  std::vector<int32_t> table(4);
  std::memcpy(table.data(), &image[at + 12], 16);
  EXPECT_EQ(table, (std::vector<int32_t>{-1, 5, -1, 4}));
  std::istringstream strm(image);
  std::unique_ptr<Fst<Arc>> read(Fst<Arc>::Read(strm, FstReadOptions()));
  ASSERT_NE(read, nullptr);
  // The downcast relies on the reader registered under this type name building exactly this class.
  const auto& compactor = *static_cast<const CompactRelabeledAcceptorFst<Arc>&>(*read)
                               .GetCompactor()
                               ->GetArcCompactor();
  EXPECT_EQ(compactor.table(), table);

  // The type of value decides how many bytes are overwritten, so callers spell out int32_t for the
  // version and int64_t for the table size.
  const auto poked = [&](size_t offset, auto value) {
    std::string damaged = image;
    std::memcpy(&damaged[offset], &value, sizeof(value));
    return damaged;
  };
  const struct {
    const char* name;
    std::string image;
    const char* message;  // or empty
    bool counts_fit;      // what the image check made before reading says
  } cases[] = {
      {"version 2", poked(at, int32_t{2}),
       "RelabeledAcceptorCompactor::Read: wrong file version: 2, expecting: 1", true},
      {"table of 2^40 entries", poked(at + 4, int64_t{1} << 40), "", false},
      {"negative table size", poked(at + 4, int64_t{-1}), "", false},
      {"cut in the table", image.substr(0, at + 14), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestLogCapture log;
    std::istringstream damaged(c.image);
    std::unique_ptr<Fst<Arc>> none(Fst<Arc>::Read(damaged, FstReadOptions()));
    EXPECT_EQ(none, nullptr);
    // An empty message is found at position 0 of any text, so those cases check only the null
    // result.
    EXPECT_NE(log.Text().find(c.message), std::string::npos) << log.Text();
    if (Arc::Type() == StdArc::Type()) {
      // The reader has already consumed the other stream, so the check gets its own.
      std::istringstream checked(c.image);
      EXPECT_EQ(speech::internal::FstCountsFit(checked), c.counts_fit);
    }
  }
  std::istringstream good(image);
  if (Arc::Type() == StdArc::Type()) EXPECT_TRUE(speech::internal::FstCountsFit(good));
}

// OpenFst reads a compact file of version 1 as aligned whether or not its
// header says so: the image check finds the offsets and elements where the
// reader does, and refuses an element count past the end there.
TEST(RelabeledAcceptorImageTest, VersionOneFilesAreAligned) {
  std::unique_ptr<StdCompactRelabeledAcceptorFst> compact(
      ConvertToRelabeledAcceptor(Transducer<StdArc>({{1, 5}, {3, 4}, {2, 6}})));
  std::ostringstream out;
  compact->Write(out, FstWriteOptions("", true, true, true, /*align=*/true));
  const std::string aligned = out.str();
  std::istringstream in(aligned);
  FstHeader hdr;
  ASSERT_TRUE(hdr.Read(in, ""));
  ASSERT_EQ(hdr.Version(), 1);
  // Skips the magic number, the two type strings with their 4-byte lengths, and the version; the
  // flags come next.
  const size_t flags_at = 4 + 4 + hdr.FstType().size() + 4 + hdr.ArcType().size() + 4;
  // Version (4 bytes), table size (8) and four table entries of 4 bytes, for labels 0 to 3.
  const size_t table_end = static_cast<size_t>(in.tellg()) + 4 + 8 + 4 * 4;
  // Rounds up to a multiple of 16: 100 would become 112, while 96 would stay 96.
  const size_t offsets_at = (table_end + 15) / 16 * 16;
  // The padding before the offsets is what tells the two layouts apart.
  ASSERT_NE(offsets_at, table_end);
  const auto poked = [](std::string image, size_t at, auto value) {
    std::memcpy(&image[at], &value, sizeof(value));
    return image;
  };
  const std::string unflagged = poked(aligned, flags_at, int32_t{0});
  // There is one 4-byte offset per state and a closing one, which holds the total element count.
  // With 4 states it lies 16 bytes after the first.
  const size_t last_offset_at = offsets_at + 4 * hdr.NumStates();
  const struct {
    const char* name;
    std::string image;
    bool fits;
  } cases[] = {
      {"aligned and flagged", aligned, true},
      {"version 1 without the flag", unflagged, true},
      {"elements past the end", poked(unflagged, last_offset_at, uint32_t{0xffffff00}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream checked(c.image);
    // An assertion rather than an expectation, because going on after a wrong answer could hand
    // the reader the huge count.
    ASSERT_EQ(speech::internal::FstCountsFit(checked), c.fits);
    if (!c.fits) continue;  // OpenFst would allocate what the count says
    std::istringstream strm(c.image);
    std::unique_ptr<StdFst> read(StdFst::Read(strm, FstReadOptions()));
    ASSERT_NE(read, nullptr);
    EXPECT_TRUE(Equal(*read, *compact));
  }
}

}  // namespace
}  // namespace nlp_fst
