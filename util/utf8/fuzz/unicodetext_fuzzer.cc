// UnicodeText over arbitrary bytes: the text is interchange-valid afterwards,
// never longer than the input, and iterates the same code points both ways.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/logging.h"
#include "util/utf8/internal/unicodetext.h"
#include "util/utf8/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  const int length = static_cast<int>(size > (1 << 20) ? (1 << 20) : size);
  UnicodeText text;
  text.ViewUtf8(bytes, length);
  CHECK(Utf8IsInterchangeValid(text.utf8_data(), text.utf8_length()));
  CHECK_LE(text.utf8_length(), length);
  std::vector<char32_t> forward(text.begin(), text.end());
  std::vector<char32_t> backward;
  for (auto it = text.end(); it != text.begin();) backward.push_back(*--it);
  CHECK_EQ(forward.size(), backward.size());
  for (size_t i = 0; i < forward.size(); ++i) {
    CHECK_EQ(forward[i], backward[forward.size() - 1 - i]);
  }
  // The input read as code points appended one by one stays valid too.
  UnicodeText appended;
  for (size_t i = 0; i + 4 <= size && i < 64; i += 4) {
    appended.AppendCodePoint(static_cast<char32_t>(data[i]) << 24 | data[i + 1] << 16 |
                             data[i + 2] << 8 | data[i + 3]);
  }
  CHECK(Utf8IsInterchangeValid(appended.utf8_data(), appended.utf8_length()));
  return 0;
}
