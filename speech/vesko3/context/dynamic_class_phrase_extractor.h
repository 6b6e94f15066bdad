// vesko::DynamicClassPhraseExtractor: turns the members of a dynamic class
// into transcribable phrases, written variants with the spoken forms of
// their words.
//
// Each instance starts as one written phrase (its value, weighted by its
// affinity, 1 when absent). Every phrase-level transformer in turn replaces
// each phrase by its results, the weight multiplied by each result's
// probability; a phrase without results is dropped, and a transformer error
// fails the whole Extract with nothing appended. Each remaining phrase is
// split at spaces into written words, and the verbalizer, when set, gives
// the spoken forms of each word (an error there is a WARNING and the word
// keeps what was returned). The limits are only passed on to the
// transformers; result lists are not cut here.
//
// The transformers and the verbalizer belong to the resource manager that
// built the extractor, which outlives it. Parameters:
// vesko.DynamicClassPhraseExtractorParams.
#ifndef SPEECH_VESKO3_CONTEXT_DYNAMIC_CLASS_PHRASE_EXTRACTOR_H_
#define SPEECH_VESKO3_CONTEXT_DYNAMIC_CLASS_PHRASE_EXTRACTOR_H_

#include <vector>

#include "speech/common/proto/recognition_context.pb.h"
#include "speech/vesko3/context/text_transformer.h"
#include "speech/vesko3/context/transcribable_phrase.pb.h"
#include "speech/vesko3/resource/resource_builder.h"

namespace vesko {

class DynamicClassPhraseExtractor {
 public:
  // verbalizer may be null.
  DynamicClassPhraseExtractor(std::vector<const TextTransformer*> text_transformers,
                              const TextTransformer* verbalizer,
                              int32_t max_written_variants_per_phrase,
                              int32_t max_spoken_variants_per_word)
      : text_transformers_(std::move(text_transformers)),
        verbalizer_(verbalizer),
        max_written_variants_per_phrase_(max_written_variants_per_phrase),
        max_spoken_variants_per_word_(max_spoken_variants_per_word) {}

  // Appends the phrases of class_context to *phrases.
  speech::Status Extract(
      const speech::common::RequestContext_DynamicClassContext& class_context,
      std::vector<TranscribablePhrase>* phrases) const;

 private:
  const std::vector<const TextTransformer*> text_transformers_;
  const TextTransformer* const verbalizer_;
  const int32_t max_written_variants_per_phrase_;
  const int32_t max_spoken_variants_per_word_;
};

// Fetches the transformers and the verbalizer the params name; the first
// failed lookup is returned and no extractor is made.
Res CreateDynamicClassPhraseExtractor(const Params& params, const Dirs& dirs,
                                      const ResourceManager& manager,
                                      DynamicClassPhraseExtractor** out);

class DynamicClassPhraseExtractorResourceBuilder
    : public ResourceBuilderBase<DynamicClassPhraseExtractor,
                                 const DynamicClassPhraseExtractor> {
 public:
  DynamicClassPhraseExtractorResourceBuilder();
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_CONTEXT_DYNAMIC_CLASS_PHRASE_EXTRACTOR_H_
