// The dictionary pronunciation generator: the order of its sources, the
// normalization cascade, Init's checks and the "PronGenerator" resource.
#include "speech/vesko3/fst/pron_generator.h"

#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/portable/fst/nlp_fst.h"
#include "speech/vesko3/fst/pron_generator_params.pb.h"
#include "speech/vesko3/fst/testing/fst_test_files.h"
#include "speech/vesko3/fst/testing/pron_generator_files.h"
#include "speech/vesko3/resource/resource.pb.h"

namespace vesko {
namespace {

using pron_testing::Storage;
using Prons = std::vector<std::string>;

// Each test gets its own directory of freshly written model files, so it may add or overwrite
// files there. Generators are initialized directly, with no resource path, so the file names carry
// the directory as '$/...'.
class PronGeneratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fst_testing::MakeTempDir("pron_generator");
    ASSERT_FALSE(dir_.empty());
    ASSERT_TRUE(pron_testing::WriteModelFiles(dir_));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Params from the text of PronGeneratorParams, "$" standing for dir_.
  Params MakeParams(std::string text) const {
    // The search starts over at the front after each replacement, so it ends only if dir_ itself
    // holds no '$'.
    for (size_t at = text.find('$'); at != std::string::npos; at = text.find('$')) {
      text.replace(at, 1, dir_);
    }
    Params params;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(
        text, params.MutableExtension(PronGeneratorParams::id)))
        << text;
    return params;
  }

  // A generator after Init(text), which must succeed.
  std::unique_ptr<PronGenerator> Make(const std::string& text) const {
    auto generator = std::make_unique<PronGenerator>();
    const Res status = generator->Init(MakeParams(text), manager_);
    EXPECT_TRUE(status.ok()) << status;
    return generator;
  }

  std::string dir_;
  ResourceManager manager_;
};

struct LookupCase {
  std::string word;
  int code;  // 0 or NO_PRONUNCIATIONS_FOUND
  Prons prons;
};

void ExpectLookups(const PronGeneratorInterface& generator,
                   const std::vector<LookupCase>& cases) {
  for (const LookupCase& c : cases) {
    SCOPED_TRACE("word '" + c.word + "'");
    Prons prons;
    const Res status = generator.GetProns(c.word, &prons);
    EXPECT_EQ(status.code(), c.code) << status;
    // A miss is an ordinary answer, so its status carries no text; a trie byte without a phone is
    // held to the same rule and explains itself in the log instead.
    if (status.IsError()) EXPECT_STREQ(status.Message(), "");
    EXPECT_EQ(prons, c.prons);
  }
}

// Text dictionary backed by the letter-to-phone FST; normalization is left out so that a test can
// put its own cascade in front by string concatenation.
const char kAllSources[] =
    "dictionary_filename: '$/dict.txt' l2p_fst_filename: '$/l2p.fst'";

// The number of answers for cat tells the text dictionary, which has three, from the FST, which
// gives one. The empty word is a hit with l2p.fst, which maps it to one empty pronunciation, while
// a generator without sources reports it as not found.
TEST_F(PronGeneratorTest, DictionaryOverTrieOverG2P) {
  const auto text = Make(kAllSources);
  const auto trie = Make("dictionary_filename: '$/dict.trie' dictionary_kind: TRIE "
                         "l2p_fst_filename: '$/l2p.fst'");
  const auto g2p = Make("l2p_fst_filename: '$/l2p.fst'");
  const auto nothing = Make("");
  const int kNone = NO_PRONUNCIATIONS_FOUND;
  // The text dictionary answers with all its pronunciations, in order; the
  // FSTs answer with one.
  ExpectLookups(*text, {{"cat", 0, {"k ae t", "k aa t", "k ah t"}},
                        {"tag", 0, {"t ae g"}},
                        // h is deleted by the letter-to-phone FST.
                        {"chat", 0, {"k ae t"}},
                        {"cab", kNone, {}},
                        {"", 0, {""}}});
  // The trie: cats is not an answer for cat (the key ends with the space).
  ExpectLookups(*trie, {{"cat", 0, {"k ae t"}},
                        {"cats", 0, {"k ae t s"}},
                        {"ca", 0, {"k ae"}},  // from the FSTs
                        {"dog", 0, {"d aa g"}},
                        {"x", kNone, {}}});
  ExpectLookups(*g2p, {{"cat", 0, {"k ae t"}}, {"dogs", 0, {"d aa g s"}}});
  ExpectLookups(*nothing, {{"cat", kNone, {}}, {"", kNone, {}}});
}

// The key of the empty word is the space and byte 4, which the output symbols of l2p.fst turn into
// s; bytes 1, 2, 3 become k, ae, t. Without the space, the empty word would be a prefix of cat's
// key too. The trie's answer hides the FST's empty pronunciation.
TEST_F(PronGeneratorTest, EmptyWordInTheTrie) {
  ASSERT_TRUE(fst_testing::WriteFile(
      dir_ + "/empty.trie",
      pron_testing::TrieBytes({pron_testing::TrieKey("", {4}),
                               pron_testing::TrieKey("cat", {1, 2, 3})})));
  const auto trie = Make("dictionary_filename: '$/empty.trie' dictionary_kind: TRIE "
                         "l2p_fst_filename: '$/l2p.fst'");
  ExpectLookups(*trie, {{"", 0, {"s"}}, {"cat", 0, {"k ae t"}}});
}

// CAT misses as given, becomes cat through lower.fst and gets all three pronunciations, and is
// rejected by letters_only.fst. The order of a cascade therefore matters: DOG passes only because
// lower.fst runs before letters_only.fst, while DOG1 becomes dog1 and is then rejected for its
// digit.
TEST_F(PronGeneratorTest, NormalizationComesFirst) {
  const int kNone = NO_PRONUNCIATIONS_FOUND;
  // Without a cascade the word is looked up as given.
  ExpectLookups(*Make(kAllSources), {{"CAT", kNone, {}},
                                     {"cat ", kNone, {}},
                                     {"cat1", 0, {"k ae t"}}});
  ExpectLookups(*Make(std::string("normalization_fst_filename: '$/lower.fst' ") + kAllSources),
                {{"CAT", 0, {"k ae t", "k aa t", "k ah t"}}, {"TaG", 0, {"t ae g"}}});
  // A rejected word is not looked up, though the dictionary knows it.
  ExpectLookups(
      *Make(std::string("normalization_fst_filename: '$/letters_only.fst' ") + kAllSources),
      {{"cat1", kNone, {}}, {"CAT", kNone, {}}, {"cat", 0, {"k ae t", "k aa t", "k ah t"}}});
  // A cascade of two: lower case, then letters only.
  ExpectLookups(*Make(std::string("normalization_fst_filename: '$/lower.fst' "
                                  "normalization_fst_filename: '$/letters_only.fst' ") +
                      kAllSources),
                {{"DOG", 0, {"d aa g"}}, {"DOG1", kNone, {}}});
}

// No dictionary is named, so each answer has to come through the FST files in the given storage.
// Each round overwrites the files and makes a new generator to read them. Here l2p.fst is loaded
// through g2p_fst_filename.
TEST_F(PronGeneratorTest, CompactModelFilesGiveTheSameAnswers) {
  for (const Storage storage : {Storage::kCompact1102, Storage::kCompact1124}) {
    SCOPED_TRACE(static_cast<int>(storage));
    ASSERT_TRUE(pron_testing::WriteModelFiles(dir_, storage));
    const auto generator = Make(std::string("normalization_fst_filename: '$/lower.fst' ") +
                                "g2p_fst_filename: '$/l2p.fst'");
    ExpectLookups(*generator, {{"CHAT", 0, {"k ae t"}}, {"Dogs", 0, {"d aa g s"}}});
  }
}

TEST_F(PronGeneratorTest, GetPronsForWordsAppends) {
  const auto generator = Make(kAllSources);
  // The entry already present shifts the results by one: the answer for dog lands in lists[1], and
  // xyz leaves an empty list at lists[2], so the words after it stay aligned.
  std::vector<Prons> lists = {{"earlier"}};
  ASSERT_TRUE(generator->GetPronsForWords({"dog", "xyz", "tag"}, &lists).ok());
  EXPECT_EQ(lists, (std::vector<Prons>{{"earlier"}, {"d aa g"}, {}, {"t ae g"}}));
}

TEST_F(PronGeneratorTest, InitChecksInOrderAndFreesOnFailure) {
  ASSERT_TRUE(fst_testing::WriteFile(dir_ + "/not_an.fst", "cat k ae t\n"));
  ASSERT_TRUE(fst_testing::WriteFile(dir_ + "/bad.trie", "not a trie"));
  {
    // A vector FST whose one state claims 2^40 arcs.
    nlp_fst::StdVectorFst one;
    one.SetStart(one.AddState());
    std::ostringstream out;
    ASSERT_TRUE(one.Write(out, nlp_fst::FstWriteOptions()));
    std::string image = out.str();
    std::istringstream in(image);
    nlp_fst::FstHeader hdr;
    // Reading the header back finds where it ends, whatever its length.
    ASSERT_TRUE(hdr.Read(in, ""));
    const int64_t arcs = int64_t{1} << 40;
    // The stream now stands at the first state, whose float final weight is followed by its arc
    // count; the copy overwrites that count. Loading the file has to fail instead of making room
    // for 2^40 arcs.
    std::memcpy(&image[static_cast<size_t>(in.tellg()) + sizeof(float)], &arcs, sizeof(arcs));
    ASSERT_TRUE(fst_testing::WriteFile(dir_ + "/huge.fst", image));
  }
  struct Case {
    std::string params;
    int code;
    std::string message;
  };
  // Where a case holds several faults, the message must name the one checked first: version 1
  // beats a missing normalization FST, for example. The cases with missing.trie and bad.trie also
  // lack a G2P FST but report the trie itself, so the phone table is checked only once the trie
  // has loaded.
  const std::vector<Case> cases = {
      {"version: 1 normalization_fst_filename: '$/missing.fst'", INITIALIZATION_ERROR,
       "Unknown PronGeneratorParams version: 1"},
      {"normalization_fst_filename: '$/missing.fst' dictionary_filename: '$/missing.txt'",
       FILE_READ_ERROR, "Could not read normalization FST: $/missing.fst"},
      {"normalization_fst_filename: '$/lower.fst' dictionary_filename: '$/missing.txt' "
       "g2p_fst_filename: '$/missing.fst'",
       speech::PRONTABLE_OPEN_FAILURE, "$/missing.txt"},
      {"dictionary_filename: '$/missing.trie' dictionary_kind: TRIE", FILE_READ_ERROR,
       "Could not read trie: $/missing.trie"},
      {"dictionary_filename: '$/bad.trie' dictionary_kind: TRIE", INITIALIZATION_ERROR,
       "Error creating trie"},
      // The dictionary and the normalization FST were loaded before.
      {"normalization_fst_filename: '$/lower.fst' dictionary_filename: '$/dict.txt' "
       "g2p_fst_filename: '$/not_an.fst' l2p_fst_filename: '$/missing.fst'",
       FILE_READ_ERROR, "Could not read G2P FST: $/not_an.fst"},
      {"g2p_fst_filename: '$/l2p.fst' l2p_fst_filename: '$/missing.fst'", FILE_READ_ERROR,
       "Could not read L2P FST: $/missing.fst"},
      {"g2p_fst_filename: '$/huge.fst'", FILE_READ_ERROR, "Could not read G2P FST: $/huge.fst"},
      {"dictionary_filename: '$/dict.trie' dictionary_kind: TRIE", INITIALIZATION_ERROR,
       "Trie dictionary needs a phone table: no G2P FST given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    speech::TestLogCapture log;
    // Each case needs its own generator, because a successful Init cannot be repeated on one
    // object. The second Init below is itself a check: had the failed one left impl_ set, it would
    // abort as in SecondInitIsFatal.
    PronGenerator generator;
    const Res status = generator.Init(MakeParams(c.params), manager_);
    EXPECT_EQ(status.code(), c.code) << status;
    std::string message = c.message;
    for (size_t at = message.find('$'); at != std::string::npos; at = message.find('$')) {
      message.replace(at, 1, dir_);
    }
    EXPECT_EQ(status.Message(), message);
    // The generator stayed empty: it can be initialized now.
    ASSERT_TRUE(generator.Init(MakeParams(kAllSources), manager_).ok());
    ExpectLookups(generator, {{"dog", 0, {"d aa g"}}});
  }
}

// Byte 1 is k, but 200 has no symbol in the output table of l2p.fst. Init accepts the trie and the
// lookup finds the fault: no partial 'k' is returned, and the FST, which would answer 'k ae t', is
// not used instead.
TEST_F(PronGeneratorTest, TrieByteWithoutAPhoneFailsTheLookup) {
  ASSERT_TRUE(fst_testing::WriteFile(
      dir_ + "/stray.trie", pron_testing::TrieBytes({pron_testing::TrieKey("cat", {1, 200})})));
  const auto generator = Make("dictionary_filename: '$/stray.trie' dictionary_kind: TRIE "
                              "l2p_fst_filename: '$/l2p.fst'");
  speech::TestLogCapture log;
  ExpectLookups(*generator, {{"cat", NO_PRONUNCIATIONS_FOUND, {}}});
  EXPECT_EQ(log.entries().size(), 1u);
  EXPECT_NE(log.Text().find("'cat'"), std::string::npos) << log.Text();
}

// Even a generator without any source counts as initialized. The second call runs in the death
// test's child process, so the abort does not end the test run.
TEST_F(PronGeneratorTest, SecondInitIsFatal) {
  const auto generator = Make("");
  EXPECT_DEATH({ const Res again = generator->Init(MakeParams(""), manager_); (void)again; },
               "Check failed: impl_ == NULL .*PronGenerator already initialized");
}

// The resource: file names resolved on the resource path.
class PronGeneratorResourceTest : public PronGeneratorTest {
 protected:
  // The path starts with /nonexistent, so the files are found only if the search goes on to dir_.
  // The names hold no '$', so MakeParams only parses them.
  Res Build(const std::string& params_text, bool with_extension = true) {
    ResourceDef def;
    def.set_name("prons");
    def.set_classname("PronGenerator");
    if (with_extension) *def.mutable_params() = MakeParams(params_text);
    return ResourceManager::BuildResource(def, {"/nonexistent", dir_}, &manager_);
  }
};

TEST_F(PronGeneratorResourceTest, BuildsFromRelativeNames) {
  ASSERT_TRUE(Build("normalization_fst_filename: 'lower.fst' dictionary_filename: 'dict.txt' "
                    "g2p_fst_filename: 'l2p.fst'")
                  .ok());
  const PronGeneratorInterface* generator = nullptr;
  ASSERT_TRUE(manager_.GetResource("prons", &generator).ok());
  ExpectLookups(*generator, {{"Cat", 0, {"k ae t", "k aa t", "k ah t"}},
                             {"TAGS", 0, {"t ae g s"}}});
}

TEST_F(PronGeneratorResourceTest, Failures) {
  ASSERT_TRUE(fst_testing::WriteFile(dir_ + "/not_an.fst", "cat k ae t\n"));
  ASSERT_TRUE(fst_testing::WriteFile(dir_ + "/no_phones.txt", "cat k ae t\ndog\n"));
  struct Case {
    std::string name;
    std::string params;
    bool with_extension;
    int code;
    std::string message_start;
  };
  // A file not on the path fails with its own code, before Init. Once Init runs, its codes are
  // replaced: not_an.fst gives FILE_READ_ERROR from Init itself but INITIALIZATION_ERROR here,
  // with Init's message after the prefix.
  const std::vector<Case> cases = {
      {"no extension", "", false, INITIALIZATION_ERROR,
       "Invalid params - does not contain PronGeneratorParams"},
      {"file not on the path", "dictionary_filename: 'dict.txt' g2p_fst_filename: 'nope.fst'",
       true, speech::FILE_NOT_FOUND, "file nope.fst not found on path"},
      // The reason Init gives is kept.
      {"Init fails", "dictionary_filename: 'dict.txt' g2p_fst_filename: 'not_an.fst'", true,
       INITIALIZATION_ERROR,
       "Error in initializing PronGenerator: Could not read G2P FST: " + dir_ + "/not_an.fst"},
      {"a word without phones", "dictionary_filename: 'no_phones.txt'", true,
       INITIALIZATION_ERROR,
       "Error in initializing PronGenerator: Pronunciation dictionary " + dir_ +
           "/no_phones.txt: line 2 'dog': a word and no phones; expected: word [probability] "
           "phone..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    speech::TestLogCapture log;
    const Res status = Build(c.params, c.with_extension);
    EXPECT_EQ(status.code(), c.code) << status;
    // With position 0, rfind can match only at the start, so this compares the prefix and allows
    // more text after it.
    EXPECT_EQ(std::string(status.Message()).rfind(c.message_start, 0), 0u) << status;
    EXPECT_FALSE(manager_.HasResource("prons"));
  }
}

}  // namespace
}  // namespace vesko
