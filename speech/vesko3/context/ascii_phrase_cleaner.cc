/*
 * Cleans text byte by byte, and wraps that function as a normalizer that can be built by class
 * name through the resource system.
 */
#include "speech/vesko3/context/ascii_phrase_cleaner.h"

namespace vesko {
namespace {

// Every printable ASCII byte that is neither a letter, a digit nor a space.
bool IsAsciiPunctuation(unsigned char c) {
  // The four ranges hold 15, 7, 6 and 4 bytes, 32 in total.
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) ||
         (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

}  // namespace

std::string CleanAsciiPhrase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative; unsigned values keep the range
    // comparisons straightforward.
    const unsigned char c = static_cast<unsigned char>(ch);
    if (IsAsciiPunctuation(c)) continue;
    // ASCII capitals lie 0x20 below their small letters: 'A' 0x41 becomes 'a' 0x61.
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : ch);
  }
  return out;
}

Res AsciiPhraseCleaner::Init(const Params& /*params*/,
                             const std::list<std::string>& /*search_path*/) {
  return Res();
}

Res AsciiPhraseCleaner::Normalize(NormalizedText* text) const {
  // Sets the field even when it was absent, leaving it present and empty.
  text->set_text(CleanAsciiPhrase(text->text()));
  return Res();
}

Res CreateAsciiPhraseCleaner(const Params& /*params*/, const Dirs& /*dirs*/,
                             AsciiPhraseCleaner** out) {
  *out = new AsciiPhraseCleaner;
  return Res();
}

AsciiPhraseCleanerResourceBuilder::AsciiPhraseCleanerResourceBuilder()
    : ResourceBuilderBase("AsciiPhraseCleaner",
                          IndependentFactory<AsciiPhraseCleaner>(&CreateAsciiPhraseCleaner)) {}

}  // namespace vesko
