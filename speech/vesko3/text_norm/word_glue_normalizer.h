// Word-glue normalizers: merge runs of adjacent decoded words (word pieces)
// into single words, merging their frame spans, and rebuild the text.
//
// The underscore rule: an "_" at the end of a piece or at the start of the
// next marks a word boundary; the strict form keeps words apart at any mark
// on either side of a junction, the greedy form only at marks on both sides.
// All "_" are removed from the finished words. The non-ASCII rule
// (CJKWordGlueNormalizer) joins neighbours that meet with non-ASCII bytes on
// both sides.
//
// Registered as "StrictWordGlueNormalizerResourceBuilder",
// "GreedyWordGlueNormalizerResourceBuilder" and
// "CJKWordGlueNormalizerResourceBuilder"; none takes parameters.
//
// The phone recognizer creates every word-glue normalizer with Init, which
// reads vesko::WordGlueNormalizerParams: the strict flag (true when absent,
// for the greedy class too), the delimiter in place of "_" and special
// symbols, which are dropped and never glued across. It also registers the
// plain class, strict at construction, as "WordGlueNormalizerResourceBuilder".
// Elsewhere Init is the base's, the delimiter "_" and no symbol is special.
#ifndef SPEECH_VESKO3_TEXT_NORM_WORD_GLUE_NORMALIZER_H_
#define SPEECH_VESKO3_TEXT_NORM_WORD_GLUE_NORMALIZER_H_

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "speech/vesko3/resource/resource_builder.h"
#include "speech/vesko3/text_norm/runtime_normalizer.h"

namespace vesko {

class WordGlueNormalizer : public RuntimeNormalizer {
 public:
  explicit WordGlueNormalizer(bool strict) : strict_(strict) {}
  ~WordGlueNormalizer() override = default;

  // The phone recognizer's parameters (see above); the base's elsewhere.
  Res Init(const Params& params, const std::list<std::string>& search_path) override;

  // Always OK. Timed input: GlueWords. Text-only input: glues the
  // space-separated pieces and rewrites only text.
  Res Normalize(NormalizedText* text) const override;

  // Replaces text and decoded_words by the glued words (the underscore
  // rule).
  virtual void GlueWords(NormalizedText* text) const;

  bool strict() const { return strict_; }
  const std::string& delimiter() const { return delimiter_; }

 private:
  bool IsSpecial(const std::string& word) const;

  bool strict_;
  std::string delimiter_ = "_";
  std::vector<std::string> special_symbols_;
};

class StrictWordGlueNormalizer : public WordGlueNormalizer {
 public:
  StrictWordGlueNormalizer() : WordGlueNormalizer(true) {}
};

class GreedyWordGlueNormalizer : public WordGlueNormalizer {
 public:
  GreedyWordGlueNormalizer() : WordGlueNormalizer(false) {}
};

class StrictWordGlueNormalizerResourceBuilder
    : public ResourceBuilderBase<StrictWordGlueNormalizer, const RuntimeNormalizer> {
 public:
  StrictWordGlueNormalizerResourceBuilder();
};

class GreedyWordGlueNormalizerResourceBuilder
    : public ResourceBuilderBase<GreedyWordGlueNormalizer, const RuntimeNormalizer> {
 public:
  GreedyWordGlueNormalizerResourceBuilder();
};

// The phone recognizer's plain word-glue normalizer, strict at construction.
class WordGlueNormalizerResourceBuilder
    : public ResourceBuilderBase<WordGlueNormalizer, const RuntimeNormalizer> {
 public:
  WordGlueNormalizerResourceBuilder();
};

// Creates a T without Init (for normalizers that take no parameters).
template <typename T>
Res CreateUninitialized(const Params& /*params*/, const Dirs& /*dirs*/, T** out) {
  *out = new T;
  return Res();
}

// Creates a T and runs its Init on the resource's parameters.
template <typename T>
Res CreateInitialized(const Params& params, const Dirs& dirs, T** out) {
  auto created = std::make_unique<T>();
  RETURN_IF_ERROR(created->Init(params, dirs));
  *out = created.release();
  return Res();
}

}  // namespace vesko

#endif  // SPEECH_VESKO3_TEXT_NORM_WORD_GLUE_NORMALIZER_H_
