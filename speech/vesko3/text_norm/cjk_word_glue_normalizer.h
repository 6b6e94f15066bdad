// vesko::CJKWordGlueNormalizer: the word-glue normalizer whose rule joins
// two neighbouring words when the last byte of the left one and the first
// byte of the right one are both non-ASCII (0x80 or above), without a space
// between them. Underscores are left alone. Registered as
// "CJKWordGlueNormalizerResourceBuilder".
#ifndef SPEECH_VESKO3_TEXT_NORM_CJK_WORD_GLUE_NORMALIZER_H_
#define SPEECH_VESKO3_TEXT_NORM_CJK_WORD_GLUE_NORMALIZER_H_

#include "speech/vesko3/text_norm/word_glue_normalizer.h"

namespace vesko {

class CJKWordGlueNormalizer : public WordGlueNormalizer {
 public:
  CJKWordGlueNormalizer() : WordGlueNormalizer(false) {}

  // A left word with empty text counts as ending in an ASCII byte, and a
  // right word with empty text as starting with one: neither is glued.
  void GlueWords(NormalizedText* text) const override;
};

class CJKWordGlueNormalizerResourceBuilder
    : public ResourceBuilderBase<CJKWordGlueNormalizer, const RuntimeNormalizer> {
 public:
  CJKWordGlueNormalizerResourceBuilder();
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_TEXT_NORM_CJK_WORD_GLUE_NORMALIZER_H_
