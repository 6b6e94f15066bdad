// Writes the seeds of pron_generator_trie_fuzzer into the directory given as
// the only argument: tries of packed pronunciations made by our writer.
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "speech/vesko3/fst/testing/pron_generator_files.h"

// Turns each named list of keys into trie bytes and writes them to a ".trie" file of that name,
// stopping with 1 at the first failure.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 2;
  }
  using pron_testing::TrieKey;
  // In "many_prons", "read" has two keys, phones {5, 2} and {5, 8}, and "red" shares {5, 2} with
  // it.
  const std::vector<std::pair<std::string, std::vector<std::string>>> tries = {
      {"words", pron_testing::TrieKeys()},
      {"empty_word", {TrieKey("", {4}), TrieKey("cat", {1, 2, 3})}},
      {"stray_phone", {TrieKey("cat", {1, 200})}},
      {"many_prons", {TrieKey("read", {5, 2}), TrieKey("read", {5, 8}), TrieKey("red", {5, 2})}},
  };
  for (const auto& [name, keys] : tries) {
    const std::string path = std::string(argv[1]) + "/" + name + ".trie";
    const std::string bytes = pron_testing::TrieBytes(keys);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), bytes.size());
    // Closing flushes the buffered bytes, so the test of out below also sees a write that fails
    // only then.
    out.close();
    if (bytes.empty() || !out) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
