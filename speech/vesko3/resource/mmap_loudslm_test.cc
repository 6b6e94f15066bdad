/*
 * Checks the LOUDS language model loaders by writing small hand-made models to files, loading them
 * through Init and comparing the adjusted FST with the source model. Variants() supplies the three
 * stored arc types, and nearly every test loops over it, so a rule tested here is tested for each
 * type. The data path is the same throughout: Fields() fills a LoudsLmFields from a model, a test
 * changes some of it, LoudsLmFile() turns it into bytes, Write() stores them and the variant's
 * init loads them. The fixture's temporary directory is the only state shared within a test.
 */
#include "speech/vesko3/resource/mmap_loudslm_resource.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/portable/core/interrupted_callback.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/fst/testing/fst_test_files.h"
#include "speech/vesko3/resource/resource.pb.h"
#include "speech/vesko3/resource/testing/loudslm_test_files.h"

namespace vesko {
namespace {

using ::loudslm_testing::LoudsLmFields;
using ::testing::HasSubstr;
using nlp_fst::StdArc;
using nlp_fst::StdVectorFst;

// Labels outside the word ids 1 to 3 that the tests use, so a start or final arc cannot be
// mistaken for a word arc.
constexpr int kStart = 10;
constexpr int kFinal = 11;

// One stored arc type: its resource class, the image of a hand-made model,
// the weight scale its file must carry, and a loader.
struct Variant {
  std::string classname;
  std::function<std::string(const StdVectorFst&)> image;
  float scale;
  std::function<Res(const std::string&, std::unique_ptr<MMapLoudsLmBase>*)> init;
};

// Hands the object over even when Init fails, because BadFilesFailInit looks inside the failed
// loader to see that it stayed empty.
template <class L>
Res InitAs(const std::string& path, std::unique_ptr<MMapLoudsLmBase>* out) {
  auto lm = std::make_unique<L>();
  Res status = lm->Init(path);
  *out = std::move(lm);
  return status;
}

// The "d_" image of a hand-made model with arcs A, its costs stored at a
// scale of 1 / per_unit.
template <class A, int per_unit>
std::string Image(const StdVectorFst& lm) {
  // With per_unit = 100 the scale is 0.01, so a cost of 2.5 is stored as 250; with 1 the number
  // stored is the cost itself.
  return loudslm_testing::NGramImage(loudslm_testing::ConvertToNGram<A>(lm, 1.0f / per_unit));
}

const std::vector<Variant>& Variants() {
  // Each scale must equal 1 / per_unit of its image function, or the loaded costs would be off by
  // that factor. The order matters too: InitAgain takes element 0 as the match for MMapLoudsLm32.
  static const auto* const variants = new std::vector<Variant>{
      {"MMapLoudsLm32", &Image<StdArc, 1>, 1.0f, &InitAs<MMapLoudsLm32>},
      {"MMapLoudsLm16", &Image<speech::ShortArc, 1>, 1.0f, &InitAs<MMapLoudsLm16>},
      {"MMapQLoudsLm16", &Image<speech::ShortQuantizedArc, 100>, 0.01f,
       &InitAs<MMapQLoudsLm16>},
  };
  return *variants;
}

class MMapLoudsLmTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = fst_testing::MakeTempDir("loudslm"); }
  // The loaded models are locals of the test bodies, so they are destroyed before the directory
  // with their files is removed.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Returns the full path that Init takes. The loops reuse one file name, which works because the
  // model loaded in the previous round is destroyed before the file is written again.
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    EXPECT_TRUE(fst_testing::WriteFile(path, bytes));
    return path;
  }
  // Describes a file that should load and give back the costs of lm. Version, closure and optional
  // start keep the defaults of LoudsLmFields; tests set them where they matter.
  LoudsLmFields Fields(const Variant& v, const StdVectorFst& lm) {
    LoudsLmFields fields;
    fields.start_label = kStart;
    fields.final_label = kFinal;
    fields.weight_scale = v.scale;
    fields.image = v.image(lm);
    return fields;
  }

  std::string dir_;
};

TEST_F(MMapLoudsLmTest, ScoresSentencesAsTheModel) {
  // The empty sentence passes no words at all, which leaves just the start and final labels. Four
  // of the nine sentences contain word 3 and are passed over for the bigram model.
  const std::vector<std::vector<int>> sentences = {{}, {1}, {2}, {3}, {1, 2}, {1, 2, 1},
                                                   {2, 1, 2, 3}, {3, 3, 1}, {1, 3, 1, 2}};
  for (const Variant& v : Variants()) {
    for (const StdVectorFst& lm :
         {fst_testing::SmallBigramLm(), loudslm_testing::SmallTrigramLm()}) {
      SCOPED_TRACE(v.classname + " with " + std::to_string(lm.NumStates()) + " states");
      const std::string path = Write("lm", loudslm_testing::LoudsLmFile(Fields(v, lm)));
      std::unique_ptr<MMapLoudsLmBase> loaded;
      ASSERT_TRUE(v.init(path, &loaded).ok());
      const nlp_fst::StdFst* fst = loaded->GetAdjustedFst();
      ASSERT_NE(fst, nullptr);
      EXPECT_EQ(fst->Type(), "lmadjust");
      // The states added by the adjuster are numbered after those of the model, so for a model
      // with states 0 to 3 the start is 4.
      EXPECT_EQ(fst->Start(), lm.NumStates());
      // Passing false asks for the stored property bits without computing any, so this reads the
      // error flag as the loader left it.
      EXPECT_EQ(fst->Properties(nlp_fst::kError, false), 0u);
      for (const std::vector<int>& words : sentences) {
        SCOPED_TRACE(::testing::PrintToString(words));
        const float want = loudslm_testing::SentenceCost(lm, words);
        if (!std::isfinite(want)) continue;  // word 3 is not in the bigram model
        EXPECT_NEAR(loudslm_testing::AdjustedSentenceCost(*fst, words, kStart, kFinal), want,
                    1e-4);
      }
    }
  }
}

// Loads one model under different version and scale pairs, leaving the image as it is, so any
// change in the sentence cost comes from how the loader picks the scale.
TEST_F(MMapLoudsLmTest, WeightScaleAndVersions) {
  const StdVectorFst lm = loudslm_testing::SmallTrigramLm();
  const std::vector<int> words = {1, 2, 3};
  const float base = loudslm_testing::SentenceCost(lm, words);
  for (const Variant& v : Variants()) {
    SCOPED_TRACE(v.classname);
    struct Case {
      int version;
      // With nullopt the file has no "sw_" chunk, which version 2 accepts; BadFilesFailInit shows
      // that the same omission fails a file of the default version.
      std::optional<float> scale;
      float factor;  // of the model's cost
    };
    // A version-2 file uses 1.0 whether it has "sw_" or not.
    for (const Case& c : {Case{3, 2 * v.scale, 2.0f}, Case{2, std::nullopt, 1.0f},
                          Case{2, 2 * v.scale, 1.0f}}) {
      SCOPED_TRACE(c.version);
      LoudsLmFields fields = Fields(v, lm);
      fields.version = c.version;
      fields.weight_scale = c.scale;
      std::unique_ptr<MMapLoudsLmBase> loaded;
      ASSERT_TRUE(v.init(Write("lm", loudslm_testing::LoudsLmFile(fields)), &loaded).ok());
      // The quantized image holds a cost of 3.0 as 300. Version 2 multiplies by 1.0 rather than
      // 0.01, so the result is 3.0 / 0.01 = 300; for the two variants of scale 1 it stays 3.0.
      const float quantized = v.scale;  // version 2 reads stored values as costs
      const float want = c.version == 2 ? base / quantized : c.factor * base;
      // The tolerance is relative, since the expected cost can be a hundred times larger for the
      // quantized variant. It needs a positive want.
      EXPECT_NEAR(loudslm_testing::AdjustedSentenceCost(*loaded->GetAdjustedFst(), words,
                                                        kStart, kFinal),
                  want, 1e-3 * want);
    }
  }
}

// Lists the arcs leaving state s as "label->next state", in the order the FST yields them. Weights
// and output labels are left out, so this compares structure only.
std::vector<std::string> ArcTexts(const nlp_fst::StdFst& fst, int s) {
  std::vector<std::string> out;
  for (nlp_fst::ArcIterator<nlp_fst::StdFst> aiter(fst, s); !aiter.Done(); aiter.Next()) {
    const StdArc& arc = aiter.Value();
    out.push_back(std::to_string(arc.ilabel) + "->" + std::to_string(arc.nextstate));
  }
  return out;
}

TEST_F(MMapLoudsLmTest, OptionsComeFromTheFile) {
  const StdVectorFst lm = fst_testing::SmallBigramLm();
  for (const Variant& v : Variants()) {
    SCOPED_TRACE(v.classname);
    LoudsLmFields fields = Fields(v, lm);
    // Closure off and optional start on: the checks below see the first as a missing arc and the
    // second as an extra one.
    fields.closure = 0;
    fields.optional_start = 1;
    // Labels are truncated to 32 bits on the arcs.
    fields.start_label = (int64_t{1} << 32) + kStart;
    std::unique_ptr<MMapLoudsLmBase> loaded;
    ASSERT_TRUE(v.init(Write("lm", loudslm_testing::LoudsLmFile(fields)), &loaded).ok());
    const nlp_fst::StdFst& fst = *loaded->GetAdjustedFst();
    // The adjusted start is state c, and c + 1 is the other state that the adjuster adds.
    const int c = lm.NumStates();
    const std::string to_start = "->1";  // NGramFst's start state
    // Label 0 is epsilon in OpenFst, so that arc enters the model without reading a start label.
    // The other arc shows 10 because (1 << 32) + 10 keeps just its low 32 bits. ElementsAre also
    // fixes the order.
    EXPECT_THAT(ArcTexts(fst, c), ::testing::ElementsAre("0" + to_start, "10" + to_start));
    // Without closure nothing leads from the end back into the model. The epsilon count is asked
    // separately because an FST answers it through a different method than arc iteration, and the
    // two must agree.
    EXPECT_TRUE(ArcTexts(fst, c + 1).empty());
    EXPECT_EQ(fst.NumInputEpsilons(c + 1), 0u);
    EXPECT_EQ(nlp_fst::CountStates(fst), c + 2);
  }
}

// The model file's failures, each with its message; the object stays empty.
TEST_F(MMapLoudsLmTest, BadFilesFailInit) {
  const StdVectorFst lm = fst_testing::SmallBigramLm();
  // A model whose unigram state has no words: the back-off chain from the
  // start ends in a state without arcs.
  StdVectorFst no_words;
  // State 0 is final but has no arcs, and the start state 1 has just an epsilon back-off arc to
  // it. The image is well formed, so the failure is expected from the adjusting step, with its own
  // message.
  no_words.AddState();
  no_words.AddState();
  no_words.SetStart(1);
  no_words.AddArc(1, StdArc(0, 0, 0.5, 0));
  no_words.SetFinal(0, 1.0);
  for (const Variant& v : Variants()) {
    SCOPED_TRACE(v.classname);
    const LoudsLmFields good = Fields(v, lm);
    // Starts from a fresh copy of the good fields each time, so a case differs from a loadable
    // file in one respect only.
    auto with = [&](const std::function<void(LoudsLmFields*)>& change) {
      LoudsLmFields fields = good;
      change(&fields);
      return loudslm_testing::LoudsLmFile(fields);
    };
    // Drops a whole chunk by its name and packs the rest again, for parts that a change to the
    // fields does not leave out.
    auto without = [&](const std::string& chunk) {
      std::vector<fst_testing::Chunk> chunks = loudslm_testing::LoudsLmChunks(good);
      std::vector<fst_testing::Chunk> kept;
      for (auto& c : chunks) {
        if (c.first != chunk) kept.push_back(c);
      }
      return fst_testing::Container(kept);
    };
    std::string malformed = good.image;
    // Byte 24 follows the three 8-byte counts at the head of the image, so this clears image word
    // 3 and leaves the counts intact.
    std::memset(&malformed[24], 0, 8);  // the context bits: no root
    // Bitmaps NGramFst would walk out of its arrays or round in circles:
    // bits of image word 3 (the context tree: root, end of its list, the
    // root's three children, their empty lists), 4 (futures) or 5 (final
    // states) flipped.
    auto flipped = [&](int word, uint64_t flip) {
      // Works on a copy and moves the word through memcpy, since the bytes of a string need not be
      // aligned for uint64_t.
      std::string image = good.image;
      uint64_t w;
      std::memcpy(&w, &image[8 * word], 8);
      w ^= flip;
      std::memcpy(&image[8 * word], &w, 8);
      return with([&](LoudsLmFields* f) { f->image = image; });
    };
    uint64_t context_bits, final_bits;
    std::memcpy(&context_bits, &good.image[24], 8);
    std::memcpy(&final_bits, &good.image[40], 8);
    // The masks below fit this exact tree. Read from bit 0 upwards it is 10, 1110, 0, 0, 0: the
    // root, its three children and their empty lists, nine bits with four ones for four states. If
    // the model changes, the test stops here instead of flipping bits that mean something else.
    ASSERT_EQ(context_bits, 0b000011101u);
    struct Case {
      std::string name;
      std::string bytes;  // empty: no file at all
      std::string message;
    };
    const std::string extracting = "Error extracting data from '";
    const std::string init = "MMapLoudsLm::Init: ";
    // Bit 8 is the last of the nine tree bits, so setting it adds a fifth one; bit 9 lies just
    // past them. "own_parent" turns 000011101 into 010001101, which still has four ones in nine
    // bits, so counting bits cannot reveal it. "final_one_more" sets the lowest zero bit: for 1011
    // the mask is 0100.
    const std::vector<Case> cases = {
        {"missing", "", "Can't open file: '"},
        {"garbage", std::string(40, 'x'), "data.Init failed on: '"},
        {"no_version", without("mllv_"),
         "MMapLoudsLm::Init: bad version.  Expected: 3 but got no version"},
        {"version4", with([](LoudsLmFields* f) { f->version = 4; }),
         "MMapLoudsLm::Init: bad version.  Expected: 3 but got 4"},
        {"version1", with([](LoudsLmFields* f) { f->version = 1; }),
         "MMapLoudsLm::Init: bad version.  Expected: 3 but got 1"},
        {"no_scale", with([](LoudsLmFields* f) { f->weight_scale.reset(); }), extracting},
        {"no_os", without("os_"), extracting},
        {"no_of", without("of_"), extracting},
        {"no_oc", without("oc_"), extracting},
        {"no_oo", without("oo_"), extracting},
        {"no_d", without("d_"), extracting},
        {"start_nolabel", with([](LoudsLmFields* f) { f->start_label = -1; }),
         init + "start and final labels must be set"},
        {"final_nolabel", with([](LoudsLmFields* f) { f->final_label = -1; }),
         init + "start and final labels must be set"},
        {"closure2", with([](LoudsLmFields* f) { f->closure = 2; }),
         init + "closure and optional start must be 0 or 1"},
        {"optional255", with([](LoudsLmFields* f) { f->optional_start = 255; }),
         init + "closure and optional start must be 0 or 1"},
        {"malformed", with([&](LoudsLmFields* f) { f->image = malformed; }),
         init + "the n-gram image is malformed"},
        {"no_words", with([&](LoudsLmFields* f) { f->image = v.image(no_words); }),
         init + "the n-gram model cannot be adjusted"},
        {"context_one_more", flipped(3, 1u << 8), init + "the n-gram image is malformed"},
        {"context_past_end", flipped(3, 1u << 9), init + "the n-gram image is malformed"},
        // 101100010: state 3 lists itself as its child.
        {"own_parent", flipped(3, 0b010010000u), init + "the n-gram image is malformed"},
        {"future_one_more", flipped(4, 1u), init + "the n-gram image is malformed"},
        {"final_one_more", flipped(5, ~final_bits & (final_bits + 1)),
         init + "the n-gram image is malformed"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The file of an empty case is never written, so its path names nothing.
      const std::string path =
          c.bytes.empty() ? dir_ + "/" + c.name : Write(c.name, c.bytes);
      std::unique_ptr<MMapLoudsLmBase> loaded;
      const Res status = v.init(path, &loaded);
      EXPECT_EQ(status.code(), INITIALIZATION_ERROR);
      EXPECT_THAT(std::string(status.Message()), HasSubstr(c.message));
      // The closing quote marks the messages that go on with the path. A new message that ends in
      // a quote is therefore held to this stricter check as well.
      if (c.message.back() == '\'') {
        // The path, then for a file that does not open the mapping's cause.
        EXPECT_THAT(std::string(status.Message()),
                    ::testing::StartsWith(c.message + path + "'"));
        if (c.bytes.empty()) {
          EXPECT_EQ(std::string(status.Message()),
                    c.message + path + "': Can't open: " + path + ": not found");
        }
      }
      // Some of these failures come after the file was mapped, so the mapping must be released
      // too, not just the FST left unset.
      EXPECT_EQ(loaded->GetAdjustedFst(), nullptr);
      EXPECT_FALSE(loaded->handle().is_open());
    }
  }
}

// NGramFst lays itself over the image without a size: an image shorter
// than its counts ask for is refused, wherever it is cut, and so are counts
// too large for the image.
TEST_F(MMapLoudsLmTest, ShortImagesAreRefused) {
  const StdVectorFst lm = loudslm_testing::SmallTrigramLm();
  for (const Variant& v : Variants()) {
    SCOPED_TRACE(v.classname);
    const LoudsLmFields good = Fields(v, lm);
    const size_t n = good.image.size();
    std::vector<std::string> images;
    // The first cuts fall inside or right after the 24 bytes of counts: 23 is one byte short of
    // them and 24 leaves nothing else. The last one lacks a single byte.
    for (size_t cut : {size_t{0}, size_t{8}, size_t{23}, size_t{24}, size_t{40}, n / 2, n - 1}) {
      images.push_back(good.image.substr(0, cut));
    }
    for (int count = 0; count < 3; ++count) {
      // n + 1 exceeds even the number of bytes in the image. The other two are prone to wrap in
      // 64-bit arithmetic: (1 << 62) * 4 and ~0 + 1 both give 0, which would make a huge image
      // look small.
      for (uint64_t value : {uint64_t{n + 1}, uint64_t{1} << 62, ~uint64_t{0}}) {
        std::string image = good.image;
        std::memcpy(&image[8 * count], &value, sizeof(value));
        images.push_back(image);
      }
    }
    for (size_t i = 0; i < images.size(); ++i) {
      // Indices 0 to 6 are the cuts and 7 to 15 the counts, as 7 + 3 * count + value: index 11 is
      // count 1 with 1 << 62.
      SCOPED_TRACE(i);
      LoudsLmFields fields = good;
      fields.image = images[i];
      std::unique_ptr<MMapLoudsLmBase> loaded;
      const Res status = v.init(Write("short", loudslm_testing::LoudsLmFile(fields)), &loaded);
      EXPECT_EQ(status.code(), INITIALIZATION_ERROR);
      EXPECT_THAT(std::string(status.Message()),
                  HasSubstr("MMapLoudsLm::Init: the n-gram image is cut short"));
    }
  }
}

// A failed Init keeps the model already loaded; a good one replaces it.
TEST_F(MMapLoudsLmTest, InitAgain) {
  // Must be the variant whose image suits MMapLoudsLm32, the type loaded below.
  const Variant& v = Variants()[0];
  const std::string bigram =
      Write("bigram", loudslm_testing::LoudsLmFile(Fields(v, fst_testing::SmallBigramLm())));
  // A second file name, because the bigram file is still in use by lm when the trigram is loaded.
  const std::string trigram = Write(
      "trigram", loudslm_testing::LoudsLmFile(Fields(v, loudslm_testing::SmallTrigramLm())));
  MMapLoudsLm32 lm;
  EXPECT_EQ(lm.GetAdjustedFst(), nullptr);
  ASSERT_TRUE(lm.Init(bigram).ok());
  const int bigram_states = nlp_fst::CountStates(*lm.GetAdjustedFst());
  EXPECT_EQ(lm.Init(dir_ + "/missing").code(), INITIALIZATION_ERROR);
  EXPECT_EQ(nlp_fst::CountStates(*lm.GetAdjustedFst()), bigram_states);
  // Scoring walks the arcs, so this shows that the old model is still usable, which the state
  // count alone would not. The comparison is exact: a scale of 1.0 does not alter the stored
  // costs.
  EXPECT_EQ(loudslm_testing::AdjustedSentenceCost(*lm.GetAdjustedFst(), {1, 2}, kStart, kFinal),
            loudslm_testing::SentenceCost(fst_testing::SmallBigramLm(), {1, 2}));
  ASSERT_TRUE(lm.Init(trigram).ok());
  // The bigram model gives 4 + 2 = 6 states, so 10 can only come from the new file.
  EXPECT_EQ(nlp_fst::CountStates(*lm.GetAdjustedFst()), 10);
}

// Never interrupts, so a prefetch runs to its end, and counts how often it was polled.
class CountingStop : public speech::InterruptedCallback {
 public:
  bool IsInterrupted() const override {
    ++asked;
    return false;
  }
  // Mutable because IsInterrupted is const.
  mutable int asked = 0;
};

// Goes through the resource manager rather than Init: the class name picks the builder, the
// parameters name the file and the directories are searched for it.
TEST_F(MMapLoudsLmTest, Resources) {
  // The first directory does not exist, so finding a file requires the search to go on to the
  // second.
  const Dirs dirs = {dir_ + "/none", dir_};
  for (const Variant& v : Variants()) {
    SCOPED_TRACE(v.classname);
    Write("lm.louds", loudslm_testing::LoudsLmFile(Fields(v, fst_testing::SmallBigramLm())));
    Write("bad.louds", "nothing");
    auto def = [&](const std::string& params) {
      ResourceDef d;
      EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(
          "name: 'lm' classname: '" + v.classname + "' params { " + params + " }", &d));
      return d;
    };
    // The trailing space lets another extension be appended directly.
    auto file = [](const std::string& name) {
      return "[vesko.MMapLoudsLmParams.id] { filename: '" + name + "' } ";
    };
    {
      ResourceManager manager;
      ASSERT_TRUE(ResourceManager::BuildResource(
                      def(file("lm.louds") + "[vesko.PrefetchParams.id] { prefetch: true }"),
                      dirs, &manager)
                      .ok());
      // One base type finds the resource for all three classes, so users need not know the stored
      // arc type.
      const MMapLoudsLmBase* lm = nullptr;
      ASSERT_TRUE(manager.GetResource("lm", &lm).ok());
      ASSERT_NE(lm->GetAdjustedFst(), nullptr);
      EXPECT_EQ(lm->GetAdjustedFst()->Type(), "lmadjust");
      std::vector<RegisteredResourcePrefetcher*> prefetchers;
      manager.ListPrefetchers(&prefetchers);
      ASSERT_EQ(prefetchers.size(), 1u);
      CountingStop stop;
      prefetchers[0]->Prefetch(&stop);
      // A prefetch that ignored its callback could not be stopped; a count above zero shows that
      // it asks.
      EXPECT_GT(stop.asked, 0);
    }
    struct Case {
      std::string params;
      // Zero stands for success, as in the last case, whose empty message matches any text.
      int code;
      std::string message;
    };
    const std::vector<Case> cases = {
        {"", INITIALIZATION_ERROR, "Invalid MMapLoudsLmParams: must specify filename"},
        {file(""), INITIALIZATION_ERROR, "Invalid MMapLoudsLmParams: must specify filename"},
        {file("missing.louds"), speech::FILE_NOT_FOUND, "missing.louds"},
        {file("bad.louds"), INITIALIZATION_ERROR, "data.Init failed on: '" + dir_ + "/bad.louds'"},
        // A file that is there but bad is never skipped.
        {file("bad.louds") + "[vesko.ResourceLoadParams.id] { skip_file_not_found: true }",
         INITIALIZATION_ERROR, "data.Init failed"},
        {file("missing.louds") + "[vesko.ResourceLoadParams.id] { skip_file_not_found: true }",
         0, ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.params);
      ResourceManager manager;
      const Res status = ResourceManager::BuildResource(def(c.params), dirs, &manager);
      EXPECT_EQ(status.code(), c.code);
      EXPECT_THAT(std::string(status.Message()), HasSubstr(c.message));
      const MMapLoudsLmBase* lm = nullptr;
      // Holds for the skipped file as well: the build reports success, yet nothing is stored under
      // the name.
      EXPECT_EQ(manager.GetResource("lm", &lm).code(), RESOURCE_NOT_DEFINED);
    }
  }
}

}  // namespace
}  // namespace vesko
