// Writes ABNF grammars over lowercase words (the fuzzer's generator spells
// them) into a directory, one file each, as the seed corpus of
// grammar_decoder_graph_fuzzer. Lengths vary, so the seeds reach every
// switch combination.
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output directory>\n", argv[0]);
    return 1;
  }
  const char* grammars[] = {
      "$root = yes | no;",
      "$root = call (mom | dad) [now];",
      "$root = (one | two | three)+;",
      "$root = $digit $digit;\n$digit = one | two {out=2} | three;",
      "public $root = go <1-3> home;",
      "$root = stop {halt} | start;\n ",
      "$root = a | ab | abc | abcd;  ",
      "tag-semantics <literal>;\n$root = left {l} | right {r};",
      // $SIGMA's negative label in the semantic FST, with and without the
      // semantic graph.
      "public $root = go $SIGMA;",
      "public $root = go $SIGMA; ",
      "public $root = go $SIGMA;  ",
      "public $root = go $SIGMA;   ",
  };
  int count = 0;
  for (const char* text : grammars) {
    const std::string path = std::string(argv[1]) + "/seed_" + std::to_string(count++);
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) return 1;
    const std::string bytes(text);
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    if (std::fclose(out) != 0 || !ok) return 1;
  }
  std::printf("%d seeds\n", count);
  return 0;
}
