// Seeds of the UnicodeText fuzzer: text of each UTF-8 length, written by our
// own encoder, and the same text with bytes the repair replaces.
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "util/utf8/utf8.h"

std::vector<fuzz::Seed> fuzz::Seeds() {
  std::string text;
  for (char32_t c : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600', U'\t', U'z'}) {
    char bytes[4];
    text.append(bytes, Utf8EncodeChar(c, bytes));
  }
  std::vector<Seed> seeds;
  seeds.emplace_back("valid", text);
  seeds.emplace_back("stray", text.substr(0, 3) + "\xFF" + text.substr(3));
  seeds.emplace_back("truncated", text.substr(0, text.size() - 2));
  seeds.emplace_back("surrogate", text + "\xED\xA0\x80");
  return seeds;
}
