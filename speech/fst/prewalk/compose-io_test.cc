// Stored compositions of the four variants: reading and writing, the file's
// layout, copies and damaged files.
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>

#include "gtest/gtest.h"
#include "speech/fst/prewalk/compose-io-test-util.h"

namespace nlp_fst {
namespace {

using compose_io_testing::Build;
using compose_io_testing::Components;
using compose_io_testing::ExpandStates;
using compose_io_testing::Image;
using compose_io_testing::MakeComponents;
using compose_io_testing::StoredStates;

constexpr int kPaths = 100;

// The look-ahead weights are pushed through the log accumulator's sums, which
// drift a few 1e-4 per word from the eager weights: bounded paths, and a
// delta above that drift.
constexpr float kPushDelta = 1e-2;
bool Same(const StdFst& lazy, const StdFst& eager) {
  return RandEquivalent(lazy, eager, kPaths, kPushDelta, /*seed=*/7, /*max_length=*/30);
}

template <class F>
std::unique_ptr<F> ReadAs(const std::string& image, const FstHeader* header = nullptr) {
  std::istringstream strm(image);
  FstReadOptions opts("image");
  opts.header = header;
  return std::unique_ptr<F>(F::Read(strm, opts));
}

std::unique_ptr<StdFst> ReadGeneric(const std::string& image) {
  std::istringstream strm(image);
  return std::unique_ptr<StdFst>(StdFst::Read(strm, FstReadOptions("image")));
}

template <class T>
std::string PartImage(const T& part) {
  std::ostringstream strm;
  part.Write(strm);
  return strm.str();
}

// The image of a component, under a header that claims the opposite of each
// of its true properties, and mutability, when `false_claims`.
template <class C>
void WriteComponent(const C& component, bool false_claims, std::ostream& strm) {
  std::ostringstream image;
  component.Write(image, FstWriteOptions("image"));
  if (!false_claims) {
    strm << image.str();
    return;
  }
  std::istringstream in(image.str());
  FstHeader hdr;
  ASSERT_TRUE(hdr.Read(in, "image"));
  const uint64 truth = component.Properties(kTrinaryProperties, true) & kTrinaryProperties;
  ASSERT_NE(truth, 0u);
  // The negative bit of each trinary pair sits just above its positive one.
  hdr.SetProperties(kExpanded | kMutable | ((truth & kPosTrinaryProperties) << 1) |
                    ((truth & kNegTrinaryProperties) >> 1));
  hdr.Write(strm, "image");
  strm << image.str().substr(in.tellg());
}

// The image laid out section by section from the parts of `fst`, with or
// without the reachability data; the components' headers claim false
// properties as `false_claims` says (1 the first, 2 the second).
template <class F>
std::string Assemble(const F& fst, bool with_data, int false_claims = 0) {
  std::ostringstream strm;
  FstHeader hdr;
  hdr.SetFstType(F::TypeName());
  hdr.SetArcType("standard");
  hdr.SetVersion(1);
  hdr.SetFlags(0);
  hdr.SetProperties(fst.Properties(kFstProperties, false));
  hdr.SetStart(kNoStateId);
  hdr.SetNumStates(0);
  hdr.SetNumArcs(0);
  hdr.Write(strm, "image");
  const auto* impl = fst.GetComposeImpl();
  WriteComponent(impl->GetFst1(), (false_claims & 1) != 0, strm);
  WriteComponent(impl->GetFst2(), (false_claims & 2) != 0, strm);
  fst.GetCacheStore().Write(strm);
  WriteType(strm, static_cast<uint8>(with_data ? 1 : 0));
  if (with_data) fst.GetLookAheadMatcher().GetData()->Write(strm, FstWriteOptions("image"));
  fst.GetStateTable().Write(strm);
  return strm.str();
}

template <class F>
class ComposeIoTest : public ::testing::Test {
 protected:
  ComposeIoTest() : parts_(MakeComponents()) {}

  // A composition with its first `expand` states expanded, and its image.
  std::unique_ptr<F> Stored(int expand, bool with_data = true) {
    auto fst = Build<F>(parts_, with_data);
    ExpandStates(*fst, expand);
    return fst;
  }

  Components parts_;
};

using Variants = ::testing::Types<PrewalkComposeVectorFst, PrewalkComposeConstFst,
                                  PrewalkComposeCaFst, PrewalkComposeCraFst>;
TYPED_TEST_SUITE(ComposeIoTest, Variants);

TYPED_TEST(ComposeIoTest, ReadCompositionEqualsTheEagerOne) {
  using F = TypeParam;
  const auto fresh = Build<F>(this->parts_);
  const VectorFst<StdArc> eager(*fresh);
  for (const int expand : {0, 1, 5, 1000}) {
    const auto fst = this->Stored(expand);
    const std::string image = Image(*fst);
    ASSERT_FALSE(image.empty());
    // Section by section as the parts write themselves.
    EXPECT_EQ(image, Assemble(*fst, true)) << expand;
    const auto read = ReadGeneric(image);
    ASSERT_NE(read, nullptr) << expand;
    EXPECT_EQ(read->Type(), F::TypeName());
    EXPECT_EQ(read->Start(), fst->Start());
    const auto* typed = dynamic_cast<const F*>(read.get());
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(StoredStates(typed->GetCacheStore()), std::min<int64_t>(expand, CountStates(eager)));
    EXPECT_TRUE(Same(*read, eager)) << expand;
    // The header says nothing of the expansion.
    std::istringstream strm(image);
    FstHeader hdr;
    ASSERT_TRUE(hdr.Read(strm, "image"));
    EXPECT_EQ(hdr.Start(), kNoStateId);
    EXPECT_EQ(hdr.NumStates(), 0);
    EXPECT_EQ(hdr.NumArcs(), 0);
    EXPECT_EQ(hdr.Version(), 1);
  }
}

TYPED_TEST(ComposeIoTest, WithoutStoredDataTheMatcherComputesAndWritesIt) {
  using F = TypeParam;
  const auto fst = this->Stored(5);
  const auto read = ReadAs<F>(Assemble(*fst, false));
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(StoredStates(read->GetCacheStore()), 5);
  ASSERT_NE(read->GetLookAheadMatcher().GetData(), nullptr);
  const std::string again = Image(*read);
  EXPECT_EQ(again, Assemble(*read, true));
  const auto reread = ReadAs<F>(again);
  ASSERT_NE(reread, nullptr);
  EXPECT_EQ(StoredStates(reread->GetCacheStore()), 5);
}

// The components' stored property bits are claims of the file: false ones
// are forgotten, so that the composition matches and writes as the true
// components would, and OpenFst's check of computed against stored
// properties holds.
TYPED_TEST(ComposeIoTest, FalsePropertyClaimsOfTheComponentsAreForgotten) {
  using F = TypeParam;
  const auto fst = this->Stored(3);
  const VectorFst<StdArc> eager(*Build<F>(this->parts_));
  for (const int false_claims : {1, 2, 3}) {
    const auto read = ReadGeneric(Assemble(*fst, true, false_claims));
    ASSERT_NE(read, nullptr) << false_claims;
    EXPECT_FALSE(read->Properties(kMutable, false)) << false_claims;
    // Written back as the file with true claims would be, before any walk.
    const std::string again = Image(*read);
    ASSERT_FALSE(again.empty()) << false_claims;
    EXPECT_EQ(again, Image(*ReadGeneric(Assemble(*fst, true)))) << false_claims;
    EXPECT_TRUE(Same(*read, eager)) << false_claims;
    EXPECT_FALSE(read->Properties(kFstProperties, true) & kError) << false_claims;
  }
}

TYPED_TEST(ComposeIoTest, HeaderlessFilesNeedTheCallersHeader) {
  using F = TypeParam;
  const auto fst = this->Stored(3);
  FstWriteOptions opts("image");
  opts.write_header = false;
  const std::string headerless = Image(*fst, opts);
  ASSERT_FALSE(headerless.empty());
  EXPECT_EQ(ReadAs<F>(headerless), nullptr);
  FstHeader hdr;
  std::istringstream strm(Image(*fst));
  ASSERT_TRUE(hdr.Read(strm, "image"));
  const auto read = ReadAs<F>(headerless, &hdr);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(StoredStates(read->GetCacheStore()), 3);
}

TYPED_TEST(ComposeIoTest, CopiesShareOrKeepTheirExpansion) {
  using F = TypeParam;
  const auto read = ReadAs<F>(Image(*this->Stored(2)));
  ASSERT_NE(read, nullptr);
  const int64_t total = CountStates(VectorFst<StdArc>(*Build<F>(this->parts_)));
  ASSERT_GT(total, 6);
  // A shallow copy shares one implementation both ways.
  std::unique_ptr<F> shallow(read->Copy(false));
  ExpandStates(*shallow, 4);
  EXPECT_EQ(read->GetCacheStore().CountStates(), shallow->GetCacheStore().CountStates());
  EXPECT_EQ(&read->GetCacheStore(), &shallow->GetCacheStore());
  // Expanded before a deep copy: written with the stored states.
  EXPECT_EQ(StoredStates(ReadAs<F>(Image(*read))->GetCacheStore()), 4);
  std::unique_ptr<F> deep(read->Copy(true));
  const auto before = read->GetCacheStore().CountStates();
  ExpandStates(*deep, 1000);
  EXPECT_EQ(read->GetCacheStore().CountStates(), before);
  ExpandStates(*read, 6);
  EXPECT_LT(deep->GetCacheStore().CountStates(), total + 1);
  // After it, new states stay private and are not written.
  EXPECT_EQ(StoredStates(ReadAs<F>(Image(*read))->GetCacheStore()), 4);
  EXPECT_EQ(StoredStates(ReadAs<F>(Image(*deep))->GetCacheStore()), 4);
  const VectorFst<StdArc> eager(*Build<F>(this->parts_));
  EXPECT_TRUE(Same(*deep, eager));
  EXPECT_TRUE(Same(*read, eager));
}

TYPED_TEST(ComposeIoTest, DamagedAndTruncatedFilesFail) {
  using F = TypeParam;
  const auto fst = this->Stored(6);
  const std::string image = Image(*fst);
  // Every cut, from inside the header to the last byte of the table.
  for (size_t cut = 0; cut < image.size(); cut += (cut < 200 ? 1 : 7)) {
    EXPECT_EQ(ReadAs<F>(image.substr(0, cut)), nullptr) << cut;
  }
  EXPECT_EQ(ReadAs<F>(image.substr(0, image.size() - 1)), nullptr);
  // Stored states without the tuples they stand for.
  const std::string header_and_fsts =
      image.substr(0, image.size() - PartImage(fst->GetStateTable()).size() -
                          PartImage(fst->GetCacheStore()).size() - 1 -
                          [&] {
                            std::ostringstream strm;
                            fst->GetLookAheadMatcher().GetData()->Write(strm, FstWriteOptions());
                            return strm.str().size();
                          }());
  EXPECT_EQ(ReadAs<F>(header_and_fsts + PartImage(fst->GetCacheStore()) + std::string(1, '\0') +
                      PartImage(ComposeIoStateTable())),
            nullptr);
}

// Components written aligned carry version 1, which OpenFst reads as
// aligned whatever the header's flags say: with the flags cleared the
// composition still reads, and reads the same.
TYPED_TEST(ComposeIoTest, VersionOneComponentsReadAsAligned) {
  using F = TypeParam;
  const auto fst = this->Stored(4);
  const bool align = FLAGS_fst_align;
  FLAGS_fst_align = true;
  std::string image = Image(*fst);
  FLAGS_fst_align = align;
  // The flags of the components' headers: the const first FST's, and the
  // second's but in the vector variant (a vector file has no aligned form).
  std::istringstream strm(image);
  FstHeader hdr;
  ASSERT_TRUE(hdr.Read(strm, "image"));
  int cleared = 0;
  for (int component = 0; component < 2; ++component) {
    const size_t at = strm.tellg();
    ASSERT_TRUE(hdr.Read(strm, "image"));
    if (hdr.Version() == 1 && (hdr.GetFlags() & FstHeader::IS_ALIGNED)) {
      const size_t flags_at = at + 4 + 4 + hdr.FstType().size() + 4 + hdr.ArcType().size() + 4;
      std::memset(&image[flags_at], 0, 4);
      ++cleared;
    }
    if (component == 0) {  // on to the second component
      strm.seekg(at);
      ASSERT_NE(compose_io_internal::ReadComponent<ComposeIoFirstFst>(strm, FstReadOptions("image")),
                nullptr);
    }
  }
  EXPECT_EQ(cleared, (std::is_same_v<F, PrewalkComposeVectorFst> ? 1 : 2));
  const auto read = ReadAs<F>(image);
  ASSERT_NE(read, nullptr);
  EXPECT_TRUE(Same(*read, *fst));
}

TEST(ComposeIoTypesTest, ReadersCheckTheComponentsAndTheHeaderType) {
  const Components parts = MakeComponents();
  const auto fst = Build<PrewalkComposeConstFst>(parts);
  ExpandStates(*fst, 4);
  const std::string image = Image(*fst);
  // The vector reader fails at the second FST, a "const" one.
  EXPECT_EQ(ReadAs<PrewalkComposeVectorFst>(image), nullptr);
  EXPECT_NE(ReadAs<PrewalkComposeConstFst>(image), nullptr);
  // Components of the variant under a header of another type.
  FstWriteOptions opts("image");
  opts.write_header = false;
  const std::string body = Image(*fst, opts);
  std::istringstream strm(image);
  FstHeader hdr;
  ASSERT_TRUE(hdr.Read(strm, "image"));
  hdr.SetFstType(prewalk_compose_vector);
  std::ostringstream renamed;
  hdr.Write(renamed, "image");
  EXPECT_EQ(ReadAs<PrewalkComposeConstFst>(renamed.str() + body), nullptr);
  EXPECT_EQ(ReadGeneric(renamed.str() + body), nullptr);
  // Another arc type.
  hdr.SetFstType(prewalk_compose_const);
  hdr.SetArcType("log");
  std::ostringstream log_header;
  hdr.Write(log_header, "image");
  EXPECT_EQ(ReadAs<PrewalkComposeConstFst>(log_header.str() + body), nullptr);
}

TEST(ComposeIoTypesTest, TheFourTypesAreRegisteredOnce) {
  auto* reg = FstRegister<StdArc>::GetRegister();
  for (const char* name : {prewalk_compose_vector, prewalk_compose_const, prewalk_compose_ca,
                           prewalk_compose_cra}) {
    EXPECT_NE(reg->GetReader(name), nullptr) << name;
  }
  const auto reader = reg->GetReader(prewalk_compose_const);
  reg->SetEntry(prewalk_compose_const,
                FstRegisterEntry<StdArc>([](std::istream&, const FstReadOptions&) -> StdFst* {
                  return nullptr;
                }, nullptr));
  EXPECT_EQ(reg->GetReader(prewalk_compose_const), reader);
  EXPECT_EQ(PrewalkComposeCraFst().Type(), "prewalk_compose_compact_relabeled_acceptor");
  EXPECT_EQ(PrewalkComposeCaFst().Type(), "prewalk_compose_compact_acceptor");
}

TEST(ComposeIoDeathTest, ConversionIsNotSupported) {
  const StdVectorFst empty;
  EXPECT_DEATH(PrewalkComposeConstFst::Convert(empty),
               "ComposeIoFst::Write: No constructor from Fst<> method for "
               "prewalk_compose_const Fst type");
}

TEST(ComposeIoEagerTest, ComposesLikeOpenFstsEagerComposition) {
  const Components parts = MakeComponents(10, 12, 4, 7);
  const auto fst = Build<PrewalkComposeConstFst>(parts);
  ExpandStates(*fst, 20);
  const auto read = ReadGeneric(Image(*fst));
  ASSERT_NE(read, nullptr);
  VectorFst<StdArc> eager;
  Compose(parts.lexicon, parts.grammar, &eager);
  VectorFst<StdArc> relabeled;
  Compose(VectorFst<StdArc>(*parts.fst1), parts.fst2, &relabeled);
  EXPECT_TRUE(Same(*read, relabeled));
  EXPECT_TRUE(Same(relabeled, eager));
  EXPECT_TRUE(Same(*read, eager));
}

}  // namespace
}  // namespace nlp_fst
