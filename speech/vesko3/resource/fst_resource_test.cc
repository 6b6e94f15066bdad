/*
 * Runs the FST builders on real files and checks the FST or the error that comes out. SetUp writes
 * good, empty and damaged images into a subdirectory; the tests name them in text definitions,
 * build through ResourceManager and fetch the result through the common StdFst interface. Good
 * files are compared with the acceptor or language model they were made from, bad ones must give
 * an exact code and message. Damage is done by overwriting fields at computed byte offsets, so
 * these tests depend on OpenFst's file layout.
 */
#include "speech/vesko3/resource/fst_resource.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/portable/core/interrupted_callback.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/fst/testing/fst_test_files.h"
#include "speech/vesko3/pipeline/pipeline.pb.h"
#include "speech/vesko3/pipeline/pipeline_builder.h"
#include "speech/vesko3/resource/fst_params.pb.h"
#include "speech/vesko3/resource/resource.pb.h"
#include "speech/vesko3/resource/symbol_table_params.pb.h"
#include "speech/vesko3/resource/testing/loudslm_test_files.h"

namespace vesko {
namespace {

using ::testing::HasSubstr;

// Definitions name files without a directory, and the files lie in the second directory of dirs_,
// so each successful load also shows that the search goes on past the first.
class FstResourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fst_testing::MakeTempDir("fst_resource");
    other_ = dir_ + "/other";
    std::filesystem::create_directory(other_);
    const nlp_fst::StdVectorFst small = fst_testing::SmallAcceptor();
    small.Write(other_ + "/small.vector");
    nlp_fst::StdConstFst(small).Write(other_ + "/small.const");
    nlp_fst::FstWriteOptions aligned;
    // Pads the file so that the arrays of the "const" FST start at aligned offsets, as mapping
    // them with read_mode 'map' requires.
    aligned.align = true;
    std::ofstream out(other_ + "/aligned.const", std::ios::binary);
    nlp_fst::StdConstFst(small).Write(out, aligned);
    // The stream lives until SetUp ends, so it is closed here to have the whole file on disk.
    out.close();
    // A well-formed file whose FST has no states: reading succeeds, and the check for a start
    // state has to refuse it.
    nlp_fst::StdVectorFst().Write(other_ + "/empty.vector");
    std::string image;
    nlp_fst::StdMMapFst::SerializeMirrordata(small, &image);
    fst_testing::WriteFile(other_ + "/small.mmap", image);
    fst_testing::WriteFile(other_ + "/garbage", std::string(100, 'x'));
    speech::LMAdjustFstOptions adjust;
    // AdjustedNGramFst passes the same two labels, 10 and 11, when it computes sentence costs;
    // change them together.
    adjust.start_label = 10;
    adjust.final_label = 11;
    speech::StdLMAdjustFst(nlp_fst::NGramFst<nlp_fst::StdArc>(fst_testing::SmallBigramLm()),
                           adjust)
        .Write(other_ + "/lm.lmadjust");
    // The same bigram model with the other arc type, so both adjusted FSTs can be checked against
    // one set of expected costs.
    const auto short_model =
        loudslm_testing::ConvertToNGram<speech::ShortArc>(fst_testing::SmallBigramLm(), 1.0f);
    const speech::ShortLMAdjustFst short_fst(short_model, adjust);
    short_fst.Write(other_ + "/short.lmadjust");
    // The same stream with one future too many in the model's futures
    // bitmap (image word 4).
    std::ostringstream stream;
    short_fst.Write(stream, nlp_fst::FstWriteOptions("short"));
    std::string bad_short = stream.str();
    // The find call locates the model's image inside the stream. Word 4 of 8 bytes each starts at
    // byte 4 * 8 = 32, and the XOR flips its lowest bit; the length and the headers around it stay
    // valid.
    bad_short[bad_short.find(loudslm_testing::NGramImage(short_model)) + 32] ^= 1;
    fst_testing::WriteFile(other_ + "/bad_short.lmadjust", bad_short);
    // Headers that promise more than the file holds: 2^40 states, and an
    // FST type name of 2^31 - 1 bytes.
    WriteWithHeaderField(small, false, kNumStatesOffset, int64_t{1} << 40,
                         other_ + "/huge_states.vector");
    WriteWithHeaderField(nlp_fst::StdConstFst(small), false, kNumStatesOffset,
                         int64_t{1} << 40, other_ + "/huge_states.const");
    // An absolute offset: the length of the type name comes right after the 4-byte magic number,
    // whatever the FST type is.
    WriteWithHeaderField(nlp_fst::StdConstFst(small), true, 4, int32_t{0x7fffffff},
                         other_ + "/long_type.const");
    // Search order. The message for a missing file lists the directories in this order too.
    dirs_ = {dir_, other_};
  }

  // The state count of a "vector" header of standard arcs follows the magic
  // number, the type and arc type names, version, flags, properties and
  // start; in a "const" header (a name one byte shorter) one byte earlier.
  static constexpr size_t kNumStatesOffset = 4 + 4 + 6 + 4 + 8 + 4 + 4 + 8 + 8;
  // Writes fst with the header field at offset replaced by value; a
  // relative offset is that of a "vector" header.
  template <class F, class T>
  static void WriteWithHeaderField(const F& fst, bool absolute, size_t offset, T value,
                                   const std::string& path) {
    std::ostringstream stream;
    fst.Write(stream, nlp_fst::FstWriteOptions(path));
    std::string image = stream.str();
    // The parts of the sum add up to 50 for "vector"; the name "const" is one byte shorter, so its
    // state count is at byte 49.
    if (!absolute && fst.Type() == "const") offset -= 1;
    // Replaces as many bytes as it writes, so the file keeps its length and only the header's
    // promise changes. The bytes go in as they are in memory, the way OpenFst writes its own
    // fields.
    image.replace(offset, sizeof(value), reinterpret_cast<const char*>(&value),
                  sizeof(value));
    fst_testing::WriteFile(path, image);
  }
  // Runs while manager_ and any FST mapped by it are still alive; on POSIX systems a mapping
  // outlives the removal of its file.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Builds one resource "fst" from the definition text into manager_.
  Res Build(const std::string& text) {
    ResourceDef def;
    // EXPECT and not ASSERT, because a function that returns a value cannot use the latter.
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &def)) << text;
    def.set_name("fst");
    return ResourceManager::BuildResource(def, dirs_, &manager_);
  }
  // more goes into FstParams, extra into the params beside it.
  static std::string Def(const std::string& classname, const std::string& file,
                         const std::string& more = "", const std::string& extra = "") {
    // For example, Def("StdFst", "a", "read_mode: 'map'") puts the mode inside FstParams next to
    // the filename, while extra lands after its closing brace as another extension.
    return "classname: '" + classname + "' params { [vesko.FstParams.id] { filename: '" +
           file + "' " + more + " } " + extra + " }";
  }
  // Fetches what Build stored under "fst", through the interface type that all the builders share.
  const nlp_fst::StdFst* Get() {
    const nlp_fst::StdFst* fst = nullptr;
    EXPECT_TRUE(manager_.GetResource("fst", &fst).ok());
    return fst;
  }

  // The fixture's manager serves tests that build one resource or expect each build to fail; loops
  // over successful builds make a manager per case so that the name "fst" is free.
  std::string dir_;
  std::string other_;
  Dirs dirs_;
  ResourceManager manager_;
};

TEST_F(FstResourceTest, BuildsEachClass) {
  struct Case {
    std::string def;
    // The type name that the loaded FST must report, which shows the concrete class behind the
    // StdFst interface.
    std::string type;
  };
  const std::vector<Case> cases = {
      {Def("StdFst", "small.vector"), "vector"},
      {Def("StdFst", "small.const"), "const"},
      {Def("StdFst", "aligned.const", "read_mode: 'map'"), "const"},
      {Def("StdConstFst", "small.const"), "const"},
      {Def("StdConstFst", "aligned.const", "read_mode: 'map'"), "const"},
      {Def("StdConstFst", "small.const", "read_mode: 'read'"), "const"},
      {Def("StdMMapFst", "small.mmap"), "mmap"},
      // read_mode has no effect on a mapped file.
      {Def("StdMMapFst", "small.mmap", "read_mode: 'read'"), "mmap"},
  };
  const nlp_fst::StdVectorFst small = fst_testing::SmallAcceptor();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.def);
    ResourceManager manager;
    ResourceDef def;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.def, &def));
    def.set_name("fst");
    ASSERT_TRUE(ResourceManager::BuildResource(def, dirs_, &manager).ok());
    const nlp_fst::StdFst* fst = nullptr;
    ASSERT_TRUE(manager.GetResource("fst", &fst).ok());
    EXPECT_EQ(fst->Type(), c.type);
    // Equal compares states, arcs and weights and not the container type, so a single acceptor
    // serves as the reference for all the cases.
    EXPECT_TRUE(nlp_fst::Equal(small, *fst));
  }
}

TEST_F(FstResourceTest, AdjustedNGramFst) {
  // Each builder reads the model of its own arc type only.
  struct Case {
    std::string classname;
    std::string file;
    // A valid file of the other arc type, which this builder must refuse.
    std::string other_file;
  };
  for (const Case& c : {Case{"StdAdjustNGramFst", "lm.lmadjust", "short.lmadjust"},
                        Case{"ShortAdjustNGramFst", "short.lmadjust", "lm.lmadjust"}}) {
    SCOPED_TRACE(c.classname);
    ResourceManager manager;
    ResourceDef def;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
        Def(c.classname, c.file, "read_mode: 'map'"), &def));
    def.set_name("fst");
    ASSERT_TRUE(ResourceManager::BuildResource(def, dirs_, &manager).ok());
    const nlp_fst::StdFst* fst = nullptr;
    ASSERT_TRUE(manager.GetResource("fst", &fst).ok());
    EXPECT_EQ(fst->Type(), "lmadjust");
    EXPECT_EQ(fst->Start(), 4);  // after the model's four states
    // Each sentence must cost the same through the adjusted FST, with its start and final labels,
    // as in the plain model. The tolerance allows for float rounding along different paths.
    for (const std::vector<int>& words : std::vector<std::vector<int>>{{1}, {2, 1}, {1, 2, 2}}) {
      EXPECT_NEAR(loudslm_testing::AdjustedSentenceCost(*fst, words, 10, 11),
                  loudslm_testing::SentenceCost(fst_testing::SmallBigramLm(), words), 1e-5);
    }
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
        Def(c.classname, c.other_file), &def));
    // A second name, since "fst" is already defined in this manager and the failure must come from
    // the file.
    def.set_name("other");
    EXPECT_EQ(ResourceManager::BuildResource(def, dirs_, &manager).code(),
              INITIALIZATION_ERROR);
  }
  // Neither the generic reader nor the other builders know the type.
  ResourceManager other;
  ResourceDef def;
  for (const char* classname : {"StdFst", "StdConstFst", "StdMMapFst"}) {
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
        Def(classname, "lm.lmadjust"), &def));
    def.set_name(classname);
    EXPECT_EQ(ResourceManager::BuildResource(def, dirs_, &other).code(),
              INITIALIZATION_ERROR);
  }
  // The reverse mix-up: an ordinary "const" file given to the builder for adjusted models.
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      Def("StdAdjustNGramFst", "small.const"), &def));
  EXPECT_EQ(ResourceManager::BuildResource(def, dirs_, &other).code(), INITIALIZATION_ERROR);
}

TEST_F(FstResourceTest, EmptyFstReadsNothing) {
  // No params are given, and none are needed: the factory ignores them.
  ASSERT_TRUE(Build("classname: 'StdEmptyFst'").ok());
  const nlp_fst::StdFst* fst = Get();
  ASSERT_NE(fst, nullptr);
  EXPECT_EQ(fst->Type(), "vector");
  // A missing start state is an error for the file-based builders but the expected result here.
  EXPECT_EQ(fst->Start(), nlp_fst::kNoStateId);
  EXPECT_EQ(nlp_fst::CountStates(*fst), 0);
}

TEST_F(FstResourceTest, FailuresNameTheResolvedFile) {
  // Definitions give bare names while the messages must give the resolved path: 'garbage' is
  // reported as other_ + "/garbage".
  const std::string o = other_ + "/";
  struct Case {
    std::string def;
    int code;
    std::string message;
  };
  // The cases cover each way a load can end early: no params, no filename, a failed lookup, a
  // reader that returns nothing and an FST without a start state. The files with oversized counts
  // must fail as ordinary read errors, without an attempt to allocate what their headers promise.
  const std::vector<Case> cases = {
      {"classname: 'StdFst' params {}", INITIALIZATION_ERROR,
       "Invalid parameter - does not contain FstParams"},
      {"classname: 'StdMMapFst' params { [vesko.FstParams.id] {} }",
       INITIALIZATION_ERROR, "Invalid FstParams - filename not specified"},
      {Def("StdConstFst", "missing.fst"), speech::FILE_NOT_FOUND,
       "file missing.fst not found on path " + dir_ + ":" + other_},
      {Def("StdFst", "small.mmap"), INITIALIZATION_ERROR,
       "unable to read fst from file " + o + "small.mmap"},
      {Def("StdFst", "garbage"), INITIALIZATION_ERROR,
       "unable to read fst from file " + o + "garbage"},
      {Def("StdConstFst", "small.vector"), INITIALIZATION_ERROR,
       "unable to read fst from file " + o + "small.vector"},
      {Def("StdMMapFst", "small.const"), INITIALIZATION_ERROR,
       "unable to read fst from file " + o + "small.const"},
      {Def("StdFst", "empty.vector"), INITIALIZATION_ERROR,
       "fst read from '" + o + "empty.vector' is empty"},
      {"classname: 'ShortAdjustNGramFst' params {}", INITIALIZATION_ERROR,
       "Invalid parameter - does not contain FstParams"},
      {Def("ShortAdjustNGramFst", "garbage"), INITIALIZATION_ERROR,
       "unable to read fst from file " + o + "garbage"},
      {Def("ShortAdjustNGramFst", "bad_short.lmadjust"), INITIALIZATION_ERROR,
       "unable to read fst from file " + o + "bad_short.lmadjust"},
      {Def("StdFst", "huge_states.vector"), INITIALIZATION_ERROR,
       "unable to read fst from file " + o + "huge_states.vector"},
      {Def("StdFst", "huge_states.const"), INITIALIZATION_ERROR,
       "unable to read fst from file " + o + "huge_states.const"},
      {Def("StdConstFst", "huge_states.const"), INITIALIZATION_ERROR,
       "unable to read fst from file " + o + "huge_states.const"},
      {Def("StdConstFst", "long_type.const"), INITIALIZATION_ERROR,
       "unable to read fst from file " + o + "long_type.const"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.def);
    ResourceManager manager;
    ResourceDef def;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.def, &def));
    def.set_name("fst");
    const Res status = ResourceManager::BuildResource(def, dirs_, &manager);
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(std::string(status.Message()), c.message);
    const nlp_fst::StdFst* fst = nullptr;
    // The exact code matters: the name must be unknown, not merely impossible to fetch as this
    // type.
    EXPECT_EQ(manager.GetResource("fst", &fst).code(), RESOURCE_NOT_DEFINED);
  }
}

// The offset of the body after the header (and its symbol tables) of the
// FST image at offset start.
size_t BodyOffset(const std::string& image, size_t start = 0) {
  std::istringstream strm(image);
  strm.seekg(start);
  nlp_fst::FstHeader hdr;
  EXPECT_TRUE(hdr.Read(strm, "image"));
  // Counted from the beginning of the image and not from start, so the result can be used directly
  // as an index into the image, even for a contained FST.
  return static_cast<size_t>(strm.tellg());
}

// The header of the FST image at offset start.
nlp_fst::FstHeader HeaderAt(const std::string& image, size_t start) {
  // The damage cases take the state and arc counts from here to find arrays that follow others of
  // variable length.
  std::istringstream strm(image);
  strm.seekg(start);
  nlp_fst::FstHeader hdr;
  EXPECT_TRUE(hdr.Read(strm, "image"));
  return hdr;
}

// Overwrites sizeof(T) bytes, so the argument must have exactly the width of the field; this is
// why the callers spell out int32_t, uint32_t or int64_t. The whole value must fit before the end,
// or the image would grow.
template <class T>
void Put(std::string* image, size_t offset, T value) {
  image->replace(offset, sizeof(value), reinterpret_cast<const char*>(&value), sizeof(value));
}

// Every FST type OpenFst registers for standard arcs loads as "StdFst"; the
// same files with a count, an offset or a next state that does not fit
// (OpenFst's readers would allocate for it, or read or index outside their
// arrays) are refused. Found by fuzzing: the look-ahead FST with 2^40
// states in its contained header, and its add-on flag of 5.
TEST_F(FstResourceTest, DamagedBodiesOfEveryTypeFail) {
  // Undamaged file contents by FST type. The first loop fills the map and proves that each file
  // loads, so a later failure can be put down to the edit.
  std::map<std::string, std::string> images;
  for (const auto& typed : fst_testing::WriteTypedFiles(other_)) {
    SCOPED_TRACE(typed.type);
    std::ifstream in(typed.path, std::ios::binary);
    images[typed.type] = std::string(std::istreambuf_iterator<char>(in), {});
    ResourceManager manager;
    ResourceDef def;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
        Def("StdFst", std::filesystem::path(typed.path).filename().string()), &def));
    def.set_name("fst");
    EXPECT_TRUE(ResourceManager::BuildResource(def, dirs_, &manager).ok());
  }
  // Keyed by type, so two files of one type would count once and be noticed here.
  ASSERT_EQ(images.size(), 12u);
  struct Case {
    std::string name;
    std::string type;
    // A plain function pointer is enough, as the lambdas below capture nothing.
    void (*edit)(std::string* image);
  };
  // In a "vector" body a state has a 4-byte final weight, an 8-byte arc count and then its arcs,
  // with the next state 12 bytes into an arc. The first arc's next state is thus 4 + 8 + 12 = 24
  // bytes into the body. In a "const" body the position of a state's arcs follows its 4-byte
  // weight.
  const Case cases[] = {
      {"vector: a state's arc count of 2^40", "vector",
       [](std::string* image) { Put(image, BodyOffset(*image) + 4, int64_t{1} << 40); }},
      {"vector: an arc to a missing state", "vector",
       [](std::string* image) { Put(image, BodyOffset(*image) + 4 + 8 + 12, int32_t{1000}); }},
      {"const: a state's arcs past the arcs", "const",
       [](std::string* image) { Put(image, BodyOffset(*image) + 4, uint32_t{1000}); }},
      {"const: an arc to a missing state", "const",
       [](std::string* image) {
         // State records of 20 bytes come before the arcs, so with 3 states the arcs would start
         // 60 bytes into the body. The next state of the first arc becomes negative, the other
         // side of the range from the 1000 used above.
         const size_t arcs = BodyOffset(*image) + 20 * HeaderAt(*image, 0).NumStates();
         Put(image, arcs + 12, int32_t{-7});
       }},
      {"const8: 2^40 states", "const8",
       [](std::string* image) { Put(image, kNumStatesOffset, int64_t{1} << 40); }},
      {"olabel_lookahead: 2^40 states in the contained header", "olabel_lookahead",
       [](std::string* image) {
         // The contained FST begins 4 bytes into the outer body, with a header of its own. Its
         // type name is one byte shorter than "vector", hence the 1 subtracted below.
         const size_t inner = BodyOffset(*image) + 4;
         Put(image, inner + kNumStatesOffset - 1, int64_t{1} << 40);
       }},
      {"olabel_lookahead: an add-on flag of 5", "olabel_lookahead",
       [](std::string* image) {
         const size_t inner = BodyOffset(*image) + 4;
         const nlp_fst::FstHeader hdr = HeaderAt(*image, inner);
         // The flag follows the contained FST's states of 20 bytes and arcs of 16 bytes. With 3
         // states and 4 arcs it would be 60 + 64 = 124 bytes after the inner body's start. A flag
         // byte should be 0 or 1.
         const size_t end = BodyOffset(*image, inner) + 20 * hdr.NumStates() + 16 * hdr.NumArcs();
         (*image)[end] = 5;
       }},
      {"compact_acceptor: state offsets that fall", "compact_acceptor",
       [](std::string* image) { Put(image, BodyOffset(*image) + 4, uint32_t{0xfffffff0}); }},
      {"ngram: 2^40 states", "ngram",
       [](std::string* image) { Put(image, BodyOffset(*image), uint64_t{1} << 40); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, so the edits of one case do not reach another. A mistyped type name makes at() throw
    // instead of yielding an empty image.
    std::string image = images.at(c.type);
    c.edit(&image);
    ASSERT_TRUE(fst_testing::WriteFile(other_ + "/damaged.fst", image));
    // All cases reuse one file and the name "fst" in the shared manager, which works because each
    // build is expected to fail.
    const Res status = Build(Def("StdFst", "damaged.fst"));
    EXPECT_EQ(status.code(), INITIALIZATION_ERROR);
    EXPECT_EQ(std::string(status.Message()),
              "unable to read fst from file " + other_ + "/damaged.fst");
  }
}

TEST_F(FstResourceTest, UnknownReadModeLogsAndReads) {
  // Has to exist before the build, since the message is logged while the parameters are read.
  speech::TestLogCapture log;
  // The modes are compared case-sensitively, so 'MAP' is unknown; the load goes on in the default
  // mode and still succeeds.
  ASSERT_TRUE(Build(Def("StdConstFst", "aligned.const", "read_mode: 'MAP'")).ok());
  EXPECT_THAT(log.Text(), HasSubstr("Unknown file read mode MAP"));
  EXPECT_EQ(Get()->Type(), "const");
}

// Never asks to stop, and counts how often it was consulted, so a test can see that prefetching
// did some work.
class CountingStop : public speech::InterruptedCallback {
 public:
  bool IsInterrupted() const override {
    ++asked;
    return false;
  }
  // Mutable because IsInterrupted is const in the interface.
  mutable int asked = 0;
};

TEST_F(FstResourceTest, PrefetchOnlyForMappedFsts) {
  // PrefetchParams stands beside FstParams, not inside it, so it goes into the extra argument.
  ASSERT_TRUE(
      Build(Def("StdMMapFst", "small.mmap", "", "[vesko.PrefetchParams.id] { prefetch: true }"))
          .ok());
  std::vector<RegisteredResourcePrefetcher*> prefetchers;
  manager_.ListPrefetchers(&prefetchers);
  ASSERT_EQ(prefetchers.size(), 1u);
  CountingStop stop;
  prefetchers[0]->Prefetch(&stop);
  // The prefetcher returns without using the callback when there is no open mapping, so a count
  // above zero shows that it reached the mapped file.
  EXPECT_GT(stop.asked, 0);

  // Any other class has no prefetcher: the build fails, the FST is stored.
  ResourceManager other;
  ResourceDef def;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      Def("StdFst", "small.const", "", "[vesko.PrefetchParams.id] { prefetch: true }"),
      &def));
  def.set_name("fst");
  const Res status = ResourceManager::BuildResource(def, dirs_, &other);
  EXPECT_EQ(status.code(), UNREGISTERED_CLASS);
  // The prefetcher's class name is the resource's class name with "RegisteredResourcePrefetcher"
  // appended. That name is registered for "StdMMapFst" but not for "StdFst", hence the code for an
  // unregistered class.
  EXPECT_THAT(status.Message(), HasSubstr("StdFstRegisteredResourcePrefetcher"));
  const nlp_fst::StdFst* fst = nullptr;
  EXPECT_TRUE(other.GetResource("fst", &fst).ok());
}

TEST_F(FstResourceTest, MissingFileMayBeSkipped) {
  ASSERT_TRUE(Build(Def("StdFst", "missing.fst", "",
                      "[vesko.ResourceLoadParams.id] { skip_file_not_found: true }"))
                  .ok());
  const nlp_fst::StdFst* fst = nullptr;
  // The skipped build reports success, so a user of an optional FST has to be ready for this code
  // at lookup.
  EXPECT_EQ(manager_.GetResource("fst", &fst).code(), RESOURCE_NOT_DEFINED);
}

// A decoder graph and its word symbols, from one pipeline definition.
TEST_F(FstResourceTest, GraphAndSymbolsFromOnePipelineDefinition) {
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is loaded.
  std::ofstream(other_ + "/words.syms") << "<eps> 0\na 1\nb 2\nc 3\n";
  for (const char* graph_class : {"StdConstFst", "StdFst"}) {
    SCOPED_TRACE(graph_class);
    PipelineDef pipeline;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
        std::string("resource { name: 'graph' classname: '") + graph_class +
            "' params { [vesko.FstParams.id] { filename: 'small.const' } } }"
            "resource { name: 'words' classname: 'SymbolTable' params { "
            "[vesko.SymbolTableParams.id] { filename: 'words.syms' } } }",
        &pipeline));
    ResourceManager* raw = nullptr;
    ASSERT_TRUE(PipelineBuilder::LoadResources(pipeline, dirs_, &raw).ok());
    // LoadResources hands over a raw pointer that the caller has to delete. The graph and the
    // symbols are fetched from this manager and used while it is alive.
    std::unique_ptr<ResourceManager> manager(raw);
    const nlp_fst::StdFst* graph = nullptr;
    const nlp_fst::SymbolTable* words = nullptr;
    ASSERT_TRUE(manager->GetResource("graph", &graph).ok());
    ASSERT_TRUE(manager->GetResource("words", &words).ok());
    // Holds for "StdFst" as well, since the generic reader picks the type by the file's header.
    EXPECT_EQ(graph->Type(), "const");
    // Every arc label of the graph has a word.
    for (nlp_fst::StateIterator<nlp_fst::StdFst> siter(*graph); !siter.Done();
         siter.Next()) {
      for (nlp_fst::ArcIterator<nlp_fst::StdFst> aiter(*graph, siter.Value());
           !aiter.Done(); aiter.Next()) {
        // Find returns an empty string for a label without a symbol. Epsilon, label 0, has an
        // entry of its own in the file, so epsilon arcs would pass too.
        EXPECT_FALSE(words->Find(aiter.Value().olabel).empty());
      }
    }
  }
}

}  // namespace
}  // namespace vesko
