// vesko::ContactsModel: the context-aware model of the user's contact names,
// a fixed configuration of the dynamic-class model.
//
// The class is always CONTACT_NAME and the session products are always
// "<prefix>.contacts_fst" and "<prefix>.contacts_wordlist". The inner
// model's word table is empty, so every word of a contact gets its
// pronunciation from the generator. The spoken form of each word is what the
// optional contacts normalizer makes of it (one form per word), else the
// word as written; a normalizer error leaves the word as written. Every
// operation is forwarded to the inner model. Immutable and shareable across
// sessions. Parameters: vesko.ContactsModelParams.
#ifndef SPEECH_VESKO3_CONTEXT_CONTACTS_MODEL_H_
#define SPEECH_VESKO3_CONTEXT_CONTACTS_MODEL_H_

#include <memory>
#include <string>

#include "speech/vesko3/context/contacts_model_params.pb.h"
#include "speech/vesko3/context/dynamic_class_model.h"
#include "speech/vesko3/text_norm/runtime_normalizer.h"

namespace vesko {

class ContactsModel : public ContextAwareModel {
 public:
  // contacts_normalizer may be null; params are used as given.
  ContactsModel(const PronGeneratorInterface* pron_generator,
                const nlp_fst::SymbolTable* phonelist,
                const RuntimeNormalizer* contacts_normalizer, const DynamicClassParams& params);
  ~ContactsModel() override;

  bool CanProcess(const speech::common::RecognitionContext& context) const override;
  speech::Status CompileToDisk(const speech::common::RecognitionContext& context,
                               const std::string& output_dir,
                               const std::string& second_path) const override;
  speech::Status CompileToResourceManager(const std::string& resource_name,
                                          const speech::common::RecognitionContext& context,
                                          ResourceManager* manager) const override;

  const DynamicClassModel& inner_model() const { return *inner_model_; }

 private:
  // Declared in construction order; destroyed in the reverse.
  const std::unique_ptr<const TextTransformer> verbalizer_;
  const std::unique_ptr<const DynamicClassPhraseExtractor> phrase_extractor_;
  const std::unique_ptr<const DynamicClassModel> inner_model_;
  const nlp_fst::SymbolTable empty_symbols_;
};

Res CreateContactsModel(const Params& params, const Dirs& dirs, const ResourceManager& manager,
                        ContactsModel** out);

class ContactsModelResourceBuilder
    : public ResourceBuilderBase<ContactsModel, const ContextAwareModel> {
 public:
  ContactsModelResourceBuilder();
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_CONTEXT_CONTACTS_MODEL_H_
