// The pronunciation cache: what it asks its generator, and its file.
#include "speech/vesko3/fst/pron_cache.h"

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/core/proto_file_utils.h"
#include "speech/vesko3/fst/pron_cache_file.pb.h"
#include "speech/vesko3/fst/testing/fst_test_files.h"

namespace vesko {
namespace {

using Prons = std::vector<std::string>;

// Answers from a table and counts the calls per word; a word in fail_first
// fails its first call with NO_PRONUNCIATIONS_FOUND.
class CountingGenerator : public PronGeneratorInterface {
 public:
  Res Init(const Params&, const ResourceManager&) override { return Res(); }
  Res GetProns(const std::string& word, Prons* prons) const override {
    const int call = ++calls[word];
    if (fail_first.count(word) != 0 && call == 1) return Res(NO_PRONUNCIATIONS_FOUND);
    const auto it = table.find(word);
    if (it == table.end()) return Res(NO_PRONUNCIATIONS_FOUND);
    *prons = it->second;
    return Res();
  }

  std::map<std::string, Prons> table = {
      {"cat", {"k ae t"}}, {"read", {"r eh d", "r iy d"}}, {"hmm", {}}};
  std::set<std::string> fail_first;
  mutable std::map<std::string, int> calls;
};

class PronCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = fst_testing::MakeTempDir("pron_cache"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The words and prons of a written file, in order.
  std::vector<std::pair<std::string, Prons>> ReadBack(const std::string& path) {
    PronCacheFile file;
    EXPECT_TRUE(ReadBinaryProto(path, &file).ok());
    std::vector<std::pair<std::string, Prons>> entries;
    for (const auto& e : file.entry()) {
      entries.emplace_back(e.word(), Prons(e.pron().begin(), e.pron().end()));
    }
    return entries;
  }

  std::string dir_;
  ResourceManager manager_;
};

TEST_F(PronCacheTest, AsksTheGeneratorOncePerSuccessfulWord) {
  CountingGenerator generator;
  generator.fail_first = {"read"};
  PronCache cache(&generator);
  ASSERT_TRUE(cache.Init(Params(), manager_).ok());
  struct Case {
    std::string word;
    int code;
    Prons prons;
    int calls_after;
  };
  const std::vector<Case> cases = {
      {"cat", 0, {"k ae t"}, 1},
      {"cat", 0, {"k ae t"}, 1},
      // A failure is not cached: the next request asks again.
      {"read", NO_PRONUNCIATIONS_FOUND, {}, 1},
      {"read", 0, {"r eh d", "r iy d"}, 2},
      {"read", 0, {"r eh d", "r iy d"}, 2},
      // Success with no pronunciations is cached too.
      {"hmm", 0, {}, 1},
      {"hmm", 0, {}, 1},
      {"xyz", NO_PRONUNCIATIONS_FOUND, {}, 1},
      {"xyz", NO_PRONUNCIATIONS_FOUND, {}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    Prons prons = {"stale"};
    if (c.code != 0) prons.clear();
    EXPECT_EQ(cache.GetProns(c.word, &prons).code(), c.code);
    EXPECT_EQ(prons, c.prons);
    EXPECT_EQ(generator.calls[c.word], c.calls_after);
  }
  // A batch goes through the cache word by word.
  std::vector<Prons> lists;
  ASSERT_TRUE(cache.GetPronsForWords({"cat", "xyz", "read"}, &lists).ok());
  EXPECT_EQ(lists, (std::vector<Prons>{{"k ae t"}, {}, {"r eh d", "r iy d"}}));
  EXPECT_EQ(generator.calls["cat"], 1);
  EXPECT_EQ(generator.calls["xyz"], 3);
}

TEST_F(PronCacheTest, FileRoundTrips) {
  CountingGenerator generator;
  PronCache cache(&generator);
  Prons prons;
  for (const char* word : {"read", "hmm", "cat", "xyz"}) {
    prons.clear();
    (void)cache.GetProns(word, &prons);
  }
  const std::string path = dir_ + "/prons.cache";
  ASSERT_TRUE(cache.Write(path, /*only_used=*/false).ok());
  // The words in the order they entered; an empty list has no pron.
  const std::vector<std::pair<std::string, Prons>> expected = {
      {"read", {"r eh d", "r iy d"}}, {"hmm", {}}, {"cat", {"k ae t"}}};
  EXPECT_EQ(ReadBack(path), expected);
  // The wire fields: entry = 2, word = 1, pron = 2.
  {
    PronCacheFile one;
    auto* e = one.add_entry();
    e->set_word("a");
    e->add_pron("b");
    EXPECT_EQ(one.SerializeAsString(), std::string("\x12\x06\x0a\x01" "a" "\x12\x01" "b"));
  }

  // A new cache over the file answers without its generator.
  CountingGenerator other;
  PronCache loaded(&other);
  ASSERT_TRUE(loaded.Read(path).ok());
  // Right after Read nothing is used: an empty file.
  const std::string used_path = dir_ + "/used.cache";
  ASSERT_TRUE(loaded.Write(used_path, /*only_used=*/true).ok());
  EXPECT_EQ(std::filesystem::file_size(used_path), 0u);
  prons.clear();
  ASSERT_TRUE(loaded.GetProns("read", &prons).ok());
  EXPECT_EQ(prons, (Prons{"r eh d", "r iy d"}));
  EXPECT_TRUE(other.calls.empty());
  // A word served from the file counts as used.
  ASSERT_TRUE(loaded.Write(used_path, /*only_used=*/true).ok());
  EXPECT_EQ(ReadBack(used_path),
            (std::vector<std::pair<std::string, Prons>>{{"read", {"r eh d", "r iy d"}}}));

  // Reading the file again lists each pronunciation twice.
  ASSERT_TRUE(loaded.Read(path).ok());
  prons.clear();
  ASSERT_TRUE(loaded.GetProns("cat", &prons).ok());
  EXPECT_EQ(prons, (Prons{"k ae t", "k ae t"}));
}

TEST_F(PronCacheTest, FileFailures) {
  CountingGenerator generator;
  PronCache cache(&generator);
  Prons prons;
  ASSERT_TRUE(cache.GetProns("cat", &prons).ok());
  ASSERT_TRUE(fst_testing::WriteFile(dir_ + "/garbage", "\xff\xff\xff"));
  EXPECT_EQ(cache.Read(dir_ + "/missing").code(), FILE_READ_ERROR);
  EXPECT_EQ(cache.Read(dir_ + "/garbage").code(), BAD_PROTO_FILE);
  EXPECT_EQ(cache.Write(dir_ + "/no/such/dir/prons.cache", false).code(), FILE_WRITE_ERROR);
  // The cache is unchanged.
  const std::string path = dir_ + "/prons.cache";
  ASSERT_TRUE(cache.Write(path, false).ok());
  EXPECT_EQ(ReadBack(path), (std::vector<std::pair<std::string, Prons>>{{"cat", {"k ae t"}}}));
}

TEST(PronCacheDeathTest, InitNeedsAGenerator) {
  PronCache cache(nullptr);
  ResourceManager manager;
  EXPECT_DEATH({ const Res r = cache.Init(Params(), manager); (void)r; },
               "'generator_' Must be non NULL");
}

}  // namespace
}  // namespace vesko
