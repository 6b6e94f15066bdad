// Writes the grammar texts of the parser and compiler tests into a
// directory, one file each, and one that includes the parser fuzzer's own
// include files, as the seed corpus of abnf_parser_fuzzer and abnf_fuzzer.
#include <cstdio>
#include <string>

#include "speech/grammar/internal/abnf/testing/abnf_cases.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output directory>\n", argv[0]);
    return 1;
  }
  int count = 0;
  auto write = [&](const char* text) {
    const std::string path = std::string(argv[1]) + "/seed_" + std::to_string(count++);
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) return false;
    const std::string bytes(text);
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    return std::fclose(out) == 0 && ok;
  };
  for (const auto& c : speech::abnf_testing::TokenCases()) {
    if (!write(c.text)) return 1;
  }
  for (const auto& c : speech::abnf_testing::MessageCases()) {
    if (!write(c.grammar)) return 1;
  }
  for (const auto& c : speech::abnf_testing::CompileCases()) {
    if (!write(c.grammar)) return 1;
  }
  // Reaches the grammars the fuzzer keeps in its include directory.
  if (!write("$main = $fa;\n#include \"a.abnf\"\n;\n$after = w;\n")) return 1;
  std::printf("%d seeds\n", count);
  return 0;
}
