/*
 * Exercises the vocabulary and word-reachability builds, from parameters in text form to the
 * finished product or the status of a failed build. Symbol tables are stored in a ResourceManager
 * and reachability files are written to a directory of the running test, so a case depends only on
 * what it sets up. Table-driven tests call BuildVocabulary and BuildWordReachability directly and
 * check the code, the message and the product. Separate tests create the builders by registered
 * name and read the product back from the manager, which covers registration and storing as well.
 */
#include "speech/vesko3/decoder/vocabulary_resource.h"

#include <any>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/portable/fst/compact/marisa_symbol_table.h"
#include "speech/portable/mirrordata/writer.h"
#include "speech/portable/mirrordata/string.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/decoder/lexicon_states_to_word.pb.h"
#include "speech/vesko3/decoder/vocabulary_params.pb.h"
#include "speech/vesko3/decoder/word_reachability_resource.pb.h"
#include "speech/vesko3/decoder/word_reachability_resource_builder.h"
#include "speech/vesko3/fst/mmap_symbol_table.h"

namespace vesko {
namespace {

using ::testing::HasSubstr;

// A typo in a test's parameter text aborts here with that text, so it can't pass for a build
// failure that the test expects.
Params Parse(const std::string& text) {
  Params params;
  CHECK(google::protobuf::TextFormat::ParseFromString(text, &params)) << text;
  return params;
}

// Copies the four bytes as they lie in memory, so the image follows the byte order of the machine
// that runs the test.
std::string Int32(int32_t v) {
  return std::string(reinterpret_cast<const char*>(&v), 4);
}

// A memory-mapped symbol-table image of the symbols of keys 0..N-1.
std::string MMapImage(const std::vector<std::string>& symbols) {
  // The offset chunk opens with the number of offsets, one more than there are symbols, and twelve
  // zero bytes. For "<eps>", "a", "<UNK>" the count is 4, the offsets are 0, 5, 6, 11 and the text
  // is "<eps>a<UNK>".
  std::string offsets =
      Int32(static_cast<int32_t>(symbols.size() + 1)) + std::string(12, '\0');
  std::string text;
  offsets += Int32(0);
  for (const std::string& s : symbols) {
    text += s;
    // The end of one symbol is the start of the next, so symbol k spans offsets k to k+1 and the
    // text needs no separators.
    offsets += Int32(static_cast<int32_t>(text.size()));
  }
  std::string image;
  mirrordata::AppendChunk("mstv_", Int32(1), &image);
  mirrordata::AppendChunk("i_", offsets, &image);
  mirrordata::AppendChunk("s_", mirrordata::SerializeString(text), &image);
  return image;
}

// Gives a test its own directory, emptied before it starts and deleted after it ends. Fixtures
// that override SetUp must call this one before their first Write.
class ResourceFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Suite, test name and process id together keep tests that run in parallel out of each other's
    // files.
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("vocabulary_resource_" +
            std::string(::testing::UnitTest::GetInstance()
                            ->current_test_info()
                            ->test_suite_name()) +
            "_" +
            std::string(::testing::UnitTest::GetInstance()
                            ->current_test_info()
                            ->name()) +
            "_" + std::to_string(::getpid()));
    // An earlier run that was killed skips TearDown, and its process id can come round again, so
    // leftovers are cleared first.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Replaces a file of the same name, which lets a loop over cases reuse one name. The stream is
  // closed when the method returns, so the bytes are on file before the caller opens the path.
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = (dir_ / name).string();
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    return path;
  }

  std::filesystem::path dir_;
};

// Fills manager_ with the tables that the cases refer to by name. The expected labels follow from
// the order of the AddSymbol calls, so reordering or adding a word here changes the numbers in the
// case table.
class VocabularyTest : public ResourceFilesTest {
 protected:
  void SetUp() override {
    ResourceFilesTest::SetUp();
    // Keys 0..4; "c" is not in "other".
    auto words = std::make_shared<nlp_fst::SymbolTable>();
    for (const char* w : {"<eps>", "a", "b", "c", "<UNK>"}) words->AddSymbol(w);
    Store("words", words);
    auto no_unk = std::make_shared<nlp_fst::SymbolTable>();
    for (const char* w : {"<eps>", "a"}) no_unk->AddSymbol(w);
    Store("no_unk", no_unk);
    // Keys 0..2 in another order: b = 1, a = 2.
    auto shared = std::make_shared<nlp_fst::SymbolTable>();
    for (const char* w : {"<eps>", "b", "a"}) shared->AddSymbol(w);
    Store("shared", shared);
    // "zz" is missing from "words".
    auto other = std::make_shared<nlp_fst::SymbolTable>();
    for (const char* w : {"<eps>", "zz", "a"}) other->AddSymbol(w);
    Store("other", other);
    // Built from the same symbols as "words" but with keys of its own, so a case shows whether a
    // label came from the right table.
    Store("marisa", std::make_shared<speech::MarisaSymbolTable>(*words));
    std::shared_ptr<const nlp_fst::SymbolTable> mmap(nlp_fst::MMapSymbolTable::Read(
        Write("t.mst", MMapImage({"<eps>", "a", "<UNK>"}))));
    // A fatal failure in SetUp makes gtest skip the test body, so no case runs with this table
    // missing.
    ASSERT_NE(mmap, nullptr);
    Store("mmap", mmap);
    // Exists under its name but holds a string, so a lookup fails on the type and not on the name.
    manager_.StoreResource(
        "not_a_table",
        std::any(std::make_shared<const std::string>("text")));
  }

  // The parameter type turns each kind of table into a shared_ptr to const SymbolTable before it
  // is wrapped. std::any gives back only the exact type put in, so a Marisa pointer stored as it
  // is would not be found as a SymbolTable.
  void Store(const std::string& name,
             std::shared_ptr<const nlp_fst::SymbolTable> table) {
    manager_.StoreResource(name, std::any(std::move(table)));
  }

  ResourceManager manager_;
};

TEST_F(VocabularyTest, EdgeCases) {
  using Pairs = std::vector<std::pair<int32_t, int32_t>>;
  // Rows that expect a failure leave out the last three fields, because the loop goes on to the
  // next row before it reads them.
  struct Case {
    const char* name;
    std::string params;  // the VocabularyParams; "none": no extension
    int code;
    std::string message;
    std::set<int32_t> known;  // of the labels 0..9
    // Looked up in the table of symbols_ref. It need not be among the known labels: with "shared"
    // as intersection it is 4 while only 0 to 2 are known.
    int32_t unknown;
    // Each pair is (key in the intersection table, key in the symbols table), and the list is
    // empty without an intersection. A word that the symbols table lacks gets that table's next
    // available key: "zz" is 1 in "other" and "words" ends at 4, which gives {1, 5}.
    Pairs pairs;
  };
  const std::vector<Case> cases = {
      {"plain, <UNK> by default", "symbols_ref: 'words'", 0, "",
       {0, 1, 2, 3, 4}, 4, {}},
      {"unknown_word given", "symbols_ref: 'words' unknown_word: 'c'", 0, "",
       {0, 1, 2, 3, 4}, 3, {}},
      {"no <UNK>", "symbols_ref: 'no_unk'", INITIALIZATION_ERROR,
       "missing symbol '<UNK>'"},
      {"unknown_word missing", "symbols_ref: 'words' unknown_word: 'q'",
       INITIALIZATION_ERROR, "missing symbol 'q'"},
      {"no params", "none", INITIALIZATION_ERROR, "VocabularyParams not found"},
      {"no symbols_ref", "unknown_word: 'a'", RESOURCE_NOT_DEFINED,
       "Resource '' not defined"},
      {"empty intersection ref",
       "symbols_ref: 'words' intersection_symbols_ref: ''", RESOURCE_NOT_DEFINED,
       "Resource '' not defined"},
      {"symbols not a table", "symbols_ref: 'not_a_table'",
       RESOURCE_TYPE_MISMATCH, "Error retrieving resource not_a_table"},
      {"intersection, all shared",
       "symbols_ref: 'words' intersection_symbols_ref: 'shared'", 0, "",
       {0, 1, 2}, 4, {{0, 0}, {1, 2}, {2, 1}}},
      {"intersection, a missing word",
       "symbols_ref: 'words' intersection_symbols_ref: 'other'", 0, "",
       {0, 1}, 4, {{0, 0}, {1, 5}, {2, 1}}},
      // The trie decides the marisa table's keys: "<UNK>" is 1 there.
      {"marisa, plain", "symbols_ref: 'marisa'", 0, "", {0, 1, 2, 3, 4}, 1, {}},
      {"marisa as intersection table",
       "symbols_ref: 'words' intersection_symbols_ref: 'marisa'", 0, "",
       {0, 1, 2, 3, 4}, 4, {{0, 0}, {1, 4}, {2, 1}, {3, 2}, {4, 3}}},
      {"marisa as symbols of an intersection",
       "symbols_ref: 'marisa' intersection_symbols_ref: 'shared'",
       INITIALIZATION_ERROR,
       "symbol table 'marisa' cannot report its next available key"},
      {"mmap, plain", "symbols_ref: 'mmap'", INITIALIZATION_ERROR,
       "symbol table 'mmap' cannot enumerate its symbols"},
      {"mmap as intersection table",
       "symbols_ref: 'words' intersection_symbols_ref: 'mmap'",
       INITIALIZATION_ERROR, "symbol table 'mmap' cannot enumerate its symbols"},
      {"mmap as symbols of an intersection",
       "symbols_ref: 'mmap' intersection_symbols_ref: 'shared'",
       INITIALIZATION_ERROR,
       "symbol table 'mmap' cannot report its next available key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empty Params lack the extension altogether. That fails earlier than an extension without
    // symbols_ref, which gets as far as looking up the resource ''.
    const Params params =
        c.params == "none"
            ? Params()
            : Parse("[vesko.VocabularyParams.id] { " + c.params + " }");
    // Starts as null, so the check on a failed build also proves that the build left no product
    // behind.
    speech_decoder::Vocabulary* raw = nullptr;
    const Res status = BuildVocabulary(params, manager_, &raw);
    // Takes ownership before the first check, so leaving the loop body early doesn't leak the
    // vocabulary.
    std::unique_ptr<speech_decoder::Vocabulary> vocabulary(raw);
    EXPECT_EQ(status.code(), c.code) << status;
    if (c.code != 0) {
      EXPECT_THAT(status.Message(), HasSubstr(c.message));
      EXPECT_EQ(vocabulary, nullptr);
      continue;
    }
    ASSERT_NE(vocabulary, nullptr);
    std::set<int32_t> known;
    // Runs past the largest key in use, so the key 5 handed to a missing word is also seen to stay
    // unknown.
    for (int32_t label = 0; label < 10; ++label) {
      if (vocabulary->IsKnown(label)) known.insert(label);
    }
    EXPECT_EQ(known, c.known);
    EXPECT_EQ(vocabulary->unknown_label(), c.unknown);
    EXPECT_EQ(vocabulary->LabelPairs(), c.pairs);
  }
}

// Builds the same vocabulary once with the shared builder and once with the session builder, then
// reads both through the session's manager.
TEST_F(VocabularyTest, BuildersStoreTheVocabulary) {
  const Params params =
      Parse("[vesko.VocabularyParams.id] { symbols_ref: 'words' }");
  std::unique_ptr<Object> shared(
      ObjectRegistry::Instance::get()->Create("VocabularyResourceBuilder"));
  // Create returns the common base type. An object of another kind makes the cast null and ends
  // the test before the call.
  auto* builder = dynamic_cast<ResourceBuilder*>(shared.get());
  ASSERT_NE(builder, nullptr);
  ASSERT_TRUE(builder->Build("vocab", params, Dirs(), &manager_).ok());

  ResourceManager session;
  // The tables live only in manager_, so without the parent the session builder could not resolve
  // 'words' and "vocab" would not be found below.
  session.set_parent(&manager_);
  std::unique_ptr<Object> per_session(ObjectRegistry::Instance::get()->Create(
      "VocabularySessionResourceBuilder"));
  auto* session_builder = dynamic_cast<SessionResourceBuilder*>(per_session.get());
  ASSERT_NE(session_builder, nullptr);
  ASSERT_TRUE(session_builder->Build("session_vocab", params, &session).ok());
  for (const char* name : {"vocab", "session_vocab"}) {
    // Points to an object that the manager keeps, so it must not be deleted here.
    const speech_decoder::Vocabulary* vocabulary = nullptr;
    ASSERT_TRUE(session.GetResource(name, &vocabulary).ok()) << name;
    EXPECT_EQ(vocabulary->unknown_label(), 4);
  }
  // A failed build stores nothing.
  EXPECT_EQ(session_builder->Build("bad", Params(), &session).code(),
            INITIALIZATION_ERROR);
  const speech_decoder::Vocabulary* vocabulary = nullptr;
  EXPECT_EQ(session.GetResource("bad", &vocabulary).code(), RESOURCE_NOT_DEFINED);
}

using WordReachabilityTest = ResourceFilesTest;

// Marks a value the file leaves out.
constexpr int kAbsent = -1000;

// Builds the message without checking it, so that tests can write files whose intervals the
// builder has to refuse.
LexiconStatesToWord File(const std::vector<std::pair<int, int>>& intervals,
                         const std::vector<int32_t>& states) {
  LexiconStatesToWord file;
  for (const auto& [start, end] : intervals) {
    LexiconStatesToWord::Interval* added = file.add_interval();
    // Skipping the setter leaves the field unset in the serialized bytes, which differs from
    // storing a zero.
    if (start != kAbsent) added->set_start(start);
    if (end != kAbsent) added->set_end(end);
  }
  for (int32_t state : states) file.add_state_index(state);
  return file;
}

// Each row is written to disk and built from there, so parsing, interval checks and copying are
// tested together.
TEST_F(WordReachabilityTest, EdgeCases) {
  using Intervals = WordReachability::Intervals;
  struct Case {
    const char* name;
    std::string bytes;
    int code;
    std::string message;
    Intervals intervals;
    std::vector<int32_t> states;
  };
  // Unsorted and with 3 twice, so a build that sorted the states or dropped duplicates would fail
  // the comparison.
  const std::vector<int32_t> states = {7, 3, 9, 3};
  const std::vector<Case> cases = {
      {"valid", File({{0, 2}, {2, 4}, {1, 3}}, states).SerializeAsString(), 0,
       "", {{0, 2}, {2, 4}, {1, 3}}, states},
      {"empty file", "", 0, "", {}, {}},
      {"absent values read as 0, start == end",
       File({{kAbsent, kAbsent}, {2, 2}, {kAbsent, 3}}, states)
           .SerializeAsString(),
       0, "", {{0, 0}, {2, 2}, {0, 3}}, states},
      {"negative start", File({{0, 1}, {-1, 2}}, states).SerializeAsString(),
       INITIALIZATION_ERROR, "word 1 has interval [-1, 2)"},
      {"start after end", File({{3, 2}}, states).SerializeAsString(),
       INITIALIZATION_ERROR, "word 0 has interval [3, 2)"},
      {"end past the states", File({{0, 4}, {2, 5}}, states).SerializeAsString(),
       INITIALIZATION_ERROR, "word 1 has interval [2, 5) outside the 4 state"},
      {"intervals without states", File({{0, 1}}, {}).SerializeAsString(),
       INITIALIZATION_ERROR, "word 0 has interval [0, 1)"},
      {"not a message", "\xff\xff\xff", BAD_PROTO_FILE,
       "unable to parse contents of proto file '"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites the file of the row before, so the parameters can stay the same for each row.
    Write("reach.pb", c.bytes);
    const Params params = Parse(
        "[vesko.WordReachabilityParams.id] { filename: 'reach.pb' }");
    WordReachability* raw = nullptr;
    const Res status = BuildWordReachability(params, {dir_.string()}, &raw);
    std::unique_ptr<WordReachability> reachability(raw);
    EXPECT_EQ(status.code(), c.code) << status;
    if (c.code != 0) {
      EXPECT_THAT(status.Message(), HasSubstr(c.message));
      EXPECT_EQ(reachability, nullptr);
      continue;
    }
    ASSERT_NE(reachability, nullptr);
    EXPECT_EQ(reachability->intervals(), c.intervals);
    EXPECT_EQ(reachability->state_indices(), c.states);
    // Holds the product to vectors without spare capacity. Dropping a reserve in the constructor
    // can break this even though the contents stay right.
    EXPECT_EQ(reachability->intervals().capacity(), c.intervals.size());
    EXPECT_EQ(reachability->state_indices().capacity(), c.states.size());
  }
}

TEST_F(WordReachabilityTest, ParamsAndFileFailures) {
  // Shared by both calls and checked once at the end, so neither failure may set it.
  WordReachability* raw = nullptr;
  const Params other = Parse("[vesko.VocabularyParams.id] { symbols_ref: 'w' }");
  // Passes no directories, since the missing extension must be noticed before any path is looked
  // up.
  Res status = BuildWordReachability(other, {}, &raw);
  EXPECT_EQ(status.code(), INITIALIZATION_ERROR);
  EXPECT_EQ(status.Message(),
            "Couldn't find WordReachabilityParams: " + other.DebugString());

  status = BuildWordReachability(
      Parse("[vesko.WordReachabilityParams.id] { filename: 'absent.pb' }"),
      {dir_.string()}, &raw);
  // This code comes from resolving the file and must reach the caller unchanged, not turned into
  // INITIALIZATION_ERROR.
  EXPECT_EQ(status.code(), speech::FILE_NOT_FOUND);
  EXPECT_EQ(raw, nullptr);
}

TEST_F(WordReachabilityTest, BuilderStoresTheProduct) {
  // The smallest useful file: word 0 owns the range [0, 1), which holds the single state 5.
  Write("reach.pb", File({{0, 1}}, {5}).SerializeAsString());
  std::unique_ptr<Object> object(
      ObjectRegistry::Instance::get()->Create("WordReachabilityResourceBuilder"));
  auto* builder = dynamic_cast<ResourceBuilder*>(object.get());
  ASSERT_NE(builder, nullptr);
  ResourceManager manager;
  ASSERT_TRUE(builder
                  ->Build("wr",
                          Parse("[vesko.WordReachabilityParams.id] { filename: "
                                "'reach.pb' }"),
                          {dir_.string()}, &manager)
                  .ok());
  const WordReachability* reachability = nullptr;
  ASSERT_TRUE(manager.GetResource("wr", &reachability).ok());
  EXPECT_EQ(reachability->state_indices(), std::vector<int32_t>{5});
}

}  // namespace
}  // namespace vesko
