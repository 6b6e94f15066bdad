/*
 * Expands class instances in three passes over a local list: seed one phrase per instance, run the
 * list through the transformers in order, then split into words and add spoken forms. The caller's
 * list is touched only in the last pass, after the last early return. The factory resolves
 * resource references into the pointers that Extract later uses without owning them, and the
 * builder offers that factory under a resource class name.
 */
#include "speech/vesko3/context/dynamic_class_phrase_extractor.h"

#include <string>
#include <utility>

#include "absl/strings/str_split.h"
#include "base/logging.h"
#include "speech/vesko3/context/dynamic_class_phrase_extractor_params.pb.h"

namespace vesko {

using speech::common::RequestContext_DynamicClassContext;
using speech::common::RequestContext_DynamicClassInstance;

namespace {
using Results = std::vector<std::pair<std::string, float>>;
}  // namespace

Res DynamicClassPhraseExtractor::Extract(
    const RequestContext_DynamicClassContext& class_context,
    std::vector<TranscribablePhrase>* phrases) const {
  // Until the word split each phrase holds its whole text as one word.
  std::vector<WrittenPhrase> written;
  for (const RequestContext_DynamicClassInstance& instance : class_context.instance()) {
    WrittenPhrase& phrase = written.emplace_back();
    phrase.set_original_phrase(instance.value());
    phrase.set_weight(instance.has_affinity() ? instance.affinity() : 1.0f);
    // The position is the instance's index in the class, since written grows by one per instance.
    // Later copies keep it, so variants of one instance share a number, and a dropped instance
    // leaves a gap.
    phrase.set_position(static_cast<int32_t>(written.size() - 1));
    phrase.add_written_word(instance.value());
  }

  for (const TextTransformer* transformer : text_transformers_) {
    std::vector<WrittenPhrase> next;
    for (const WrittenPhrase& phrase : written) {
      Results results;
      RETURN_IF_ERROR(transformer->Transform(phrase.written_word(0),
                                             max_written_variants_per_phrase_, &results));
      for (const auto& [text, probability] : results) {
        // Copying the phrase carries the original text and position over; only the word and the
        // weight are replaced. With weight 2 and probability 0.3 the variant weighs 0.6.
        WrittenPhrase& variant = next.emplace_back(phrase);
        variant.clear_written_word();
        variant.add_written_word(text);
        variant.set_weight(phrase.weight() * probability);
      }
    }
    written = std::move(next);
  }

  for (WrittenPhrase& phrase : written) {
    // A copy is needed, as the pieces are views into the text and the word field is cleared before
    // they are read.
    const std::string text = phrase.written_word(0);
    phrase.clear_written_word();
    for (absl::string_view piece : absl::StrSplit(text, ' ', absl::SkipEmpty())) {
      phrase.add_written_word(std::string(piece));
    }
    TranscribablePhrase& out = phrases->emplace_back();
    if (verbalizer_ != nullptr) {
      // The spoken phrase exists once it has a word's forms.
      for (const std::string& word : phrase.written_word()) {
        Results results;
        const Res status =
            verbalizer_->Transform(word, max_spoken_variants_per_word_, &results);
        if (status.IsError()) LOG(WARNING) << status.Message();
        // The entry is added even when the verbalizer fails or returns nothing, so spoken forms
        // entry i belongs to written word i.
        SpokenForms* forms = out.mutable_spoken_phrase()->add_spoken_forms();
        for (const auto& result : results) forms->add_variant(result.first);
      }
    }
    *out.mutable_written_phrase() = std::move(phrase);
  }
  return Res();
}

Res CreateDynamicClassPhraseExtractor(const Params& params, const Dirs& /*dirs*/,
                                      const ResourceManager& manager,
                                      DynamicClassPhraseExtractor** out) {
  const DynamicClassPhraseExtractorParams& extractor_params =
      params.GetExtension(DynamicClassPhraseExtractorParams::id);
  std::vector<const TextTransformer*> transformers;
  for (const std::string& ref : extractor_params.phrase_level_text_transformer_ref()) {
    const TextTransformer* transformer = nullptr;
    RETURN_IF_ERROR(manager.GetResource(ref, &transformer));
    // List order is the order of application, and a reference named twice runs twice.
    transformers.push_back(transformer);
  }
  const TextTransformer* verbalizer = nullptr;
  if (extractor_params.has_verbalizer_ref()) {
    RETURN_IF_ERROR(manager.GetResource(extractor_params.verbalizer_ref(), &verbalizer));
  }
  *out = new DynamicClassPhraseExtractor(
      std::move(transformers), verbalizer,
      extractor_params.max_written_variants_per_phrase(),
      extractor_params.max_spoken_variants_per_word());
  return Res();
}

DynamicClassPhraseExtractorResourceBuilder::DynamicClassPhraseExtractorResourceBuilder()
    : ResourceBuilderBase("DynamicClassPhraseExtractor",
                          DependentFactory<DynamicClassPhraseExtractor>(
                              &CreateDynamicClassPhraseExtractor)) {}

}  // namespace vesko
