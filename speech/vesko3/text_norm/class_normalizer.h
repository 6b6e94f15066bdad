// vesko::ClassNormalizer: rewrites each class span of the words (an opening
// class tag word, the words spoken for the class, the matching closing tag
// word) with one class rewriter, and drops tag words that form no complete
// span. The rewriter is a normalizer resource named by ClassNormalizerParams
// or, without that extension, an FST normalizer built here from a rule file
// with exactly one rule.
//
// Registered as "ClassNormalizerResourceBuilder" (dependent: it may look up
// the referenced resource), with the prefetcher
// "ClassNormalizerRegisteredResourcePrefetcher" for its own rule file.
#ifndef SPEECH_VESKO3_TEXT_NORM_CLASS_NORMALIZER_H_
#define SPEECH_VESKO3_TEXT_NORM_CLASS_NORMALIZER_H_

#include <list>
#include <memory>
#include <string>
#include <utility>

#include "speech/vesko3/resource/resource_builder.h"
#include "speech/vesko3/text_norm/fst_normalizer.h"
#include "speech/vesko3/text_norm/runtime_normalizer.h"

namespace vesko {

class ClassNormalizer : public RuntimeNormalizer {
 public:
  using TagPair = std::pair<std::string, std::string>;

  ClassNormalizer() = default;
  ~ClassNormalizer() override = default;

  // Builds the own FST normalizer from params (FstNormalizerParams); it must
  // hold exactly one rule. Refused once a rewriter is set.
  Res Init(const Params& params, const std::list<std::string>& search_path) override;
  // Uses normalizer (not owned) as the class rewriter. Refused once a
  // rewriter is set.
  Res InitWithExternalNormalizer(const RuntimeNormalizer* normalizer);

  // OK, or the class rewriter's failure (the message then holds the input
  // with its text and words brought in line).
  Res Normalize(NormalizedText* text) const override;

  // The own FST normalizer, or null when a referenced one is used.
  const FstNormalizer* own_fst_normalizer() const { return own_fst_normalizer_.get(); }

  // The tag pair of the first class whose opening or closing tag equals
  // word; false when none does. An empty word matches the class without
  // tags (two empty tags).
  static bool LookUpClassTag(const std::string& word, TagPair* tags);

 private:
  std::unique_ptr<FstNormalizer> own_fst_normalizer_;
  const RuntimeNormalizer* class_rewriter_ = nullptr;
};

class ClassNormalizerResourceBuilder
    : public ResourceBuilderBase<ClassNormalizer, const RuntimeNormalizer> {
 public:
  ClassNormalizerResourceBuilder();
};

// Touches every page of the own FST normalizer's rule file; nothing for a
// class normalizer with a referenced rewriter.
class ClassNormalizerRegisteredResourcePrefetcher : public RegisteredResourcePrefetcher {
 public:
  void Prefetch(const speech::InterruptedCallback* callback) override;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_TEXT_NORM_CLASS_NORMALIZER_H_
