#include "speech/vesko3/text_norm/cjk_word_glue_normalizer.h"

#include <string>

#include "speech/vesko3/core/registry.h"

namespace vesko {
namespace {

bool IsNonAscii(unsigned char byte) { return byte >= 0x80; }

}  // namespace

void CJKWordGlueNormalizer::GlueWords(NormalizedText* text) const {
  NormalizedText glued;
  glued.set_text("");
  const auto& words = text->decoded_words();
  int next = 0;
  while (next < words.size()) {
    speech::DecodedWord current = words.Get(next++);
    while (next < words.size()) {
      const speech::DecodedWord& following = words.Get(next);
      const std::string& left = current.text();
      const std::string& right = following.text();
      const unsigned char last = left.empty() ? 0 : static_cast<unsigned char>(left.back());
      const unsigned char first = right.empty() ? 0 : static_cast<unsigned char>(right.front());
      if (!IsNonAscii(last) || !IsNonAscii(first)) break;
      current.mutable_text()->append(right);
      current.set_end_frame(following.end_frame());
      ++next;
    }
    glued.mutable_text()->append(current.text());
    if (next < words.size()) glued.mutable_text()->push_back(' ');
    *glued.add_decoded_words() = std::move(current);
  }
  text->Swap(&glued);
}

CJKWordGlueNormalizerResourceBuilder::CJKWordGlueNormalizerResourceBuilder()
    : ResourceBuilderBase(
          "CJKWordGlueNormalizer",
#ifdef SPEECH_PHONE_RECOGNIZER
          // The phone recognizer creates every word-glue normalizer with Init.
          IndependentFactory<CJKWordGlueNormalizer>(&CreateInitialized<CJKWordGlueNormalizer>)) {}
#else
          IndependentFactory<CJKWordGlueNormalizer>(&CreateUninitialized<CJKWordGlueNormalizer>)) {}
#endif

REGISTER_CLASS(CJKWordGlueNormalizerResourceBuilder);

}  // namespace vesko
