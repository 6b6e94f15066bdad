/*
 * Compiles contact names by configuring a DynamicClassModel and handing each operation on to it.
 * The factory looks up the pronunciation generator, the phone list and the optional normalizer,
 * then overrides the class type and the product resource names in a copy of the parameters. The
 * constructor wraps the normalizer in an adapter, which the phrase extractor asks for spoken
 * forms, and the extractor in turn serves the inner model. Generator, phone list and normalizer
 * are passed as raw pointers that this class does not own.
 */
#include "speech/vesko3/context/contacts_model.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "speech/vesko3/api/resource_manager.h"

namespace vesko {
namespace {

// The contacts normalizer as the phrase extractor's verbalizer: exactly one
// spoken form per text, the text itself without a normalizer.
class NormalizerVerbalizerAdapter : public TextTransformer {
 public:
  explicit NormalizerVerbalizerAdapter(const RuntimeNormalizer* normalizer)
      : normalizer_(normalizer) {}

  // With a null normalizer the record still holds the input, so the text comes back unchanged. A
  // normalizer error returns before the append, so results then gains no pair and the caller has
  // to choose the fallback.
  Res Transform(const std::string& text, int /*max_results*/,
                std::vector<std::pair<std::string, float>>* results) const override {
    NormalizedText record;
    record.set_text(text);
    if (normalizer_ != nullptr) RETURN_IF_ERROR(normalizer_->Normalize(&record));
    results->emplace_back(record.text(), 1.0f);
    return Res();
  }

 private:
  const RuntimeNormalizer* const normalizer_;
};

}  // namespace

// DefaultOutputNames completes the parameters before the inner model gets them. For class
// CONTACT_NAME with no symbols filename set, for example, the inner model's parameters carry
// "CONTACT_NAME.syms".
ContactsModel::ContactsModel(const PronGeneratorInterface* pron_generator,
                             const nlp_fst::SymbolTable* phonelist,
                             const RuntimeNormalizer* contacts_normalizer,
                             const DynamicClassParams& params)
    : verbalizer_(std::make_unique<NormalizerVerbalizerAdapter>(contacts_normalizer)),
      phrase_extractor_(std::make_unique<DynamicClassPhraseExtractor>(
          std::vector<const TextTransformer*>{}, verbalizer_.get(), 1, 1)),
      inner_model_(std::make_unique<DynamicClassModel>(pron_generator, phonelist,
                                                       &empty_symbols_, &empty_symbols_,
                                                       phrase_extractor_.get(),
                                                       DynamicClassModel::DefaultOutputNames(params))),
      empty_symbols_("<unspecified>") {}

ContactsModel::~ContactsModel() = default;

bool ContactsModel::CanProcess(const speech::common::RecognitionContext& context) const {
  return inner_model_->CanProcess(context);
}

Res ContactsModel::CompileToDisk(const speech::common::RecognitionContext& context,
                                 const std::string& output_dir,
                                 const std::string& second_path) const {
  return inner_model_->CompileToDisk(context, output_dir, second_path);
}

// The inner model adds the products to manager under resource_name plus the forced suffixes: "ctx"
// gives "ctx.contacts_fst" and "ctx.contacts_wordlist".
Res ContactsModel::CompileToResourceManager(const std::string& resource_name,
                                            const speech::common::RecognitionContext& context,
                                            ResourceManager* manager) const {
  return inner_model_->CompileToResourceManager(resource_name, context, manager);
}

Res CreateContactsModel(const Params& params, const Dirs& /*dirs*/,
                        const ResourceManager& manager, ContactsModel** out) {
  const ContactsModelParams& model_params = params.GetExtension(ContactsModelParams::id);
  const PronGeneratorInterface* pron_generator = nullptr;
  // A name the manager does not know comes back as an error status, and *out stays unwritten. The
  // CHECK below is reached just when the lookup succeeds, and it ends the process if the pointer
  // is null all the same.
  RETURN_IF_ERROR(manager.GetResource(model_params.pron_generator_ref(), &pron_generator));
  CHECK(pron_generator != nullptr) << "Check failed: pron_generator != nullptr "
                                   << "Can't find pron generator: "
                                   << model_params.pron_generator_ref();
  const nlp_fst::SymbolTable* phonelist = nullptr;
  RETURN_IF_ERROR(manager.GetResource(model_params.phonelist_ref(), &phonelist));
  CHECK(phonelist != nullptr) << "Check failed: phonelist != nullptr "
                              << "Can't find phonelist: " << model_params.phonelist_ref();
  const RuntimeNormalizer* normalizer = nullptr;
  // The normalizer is optional only while its reference is unset. Once a reference is given, a
  // failed lookup fails the whole factory instead of falling back to the text as written.
  if (model_params.has_contacts_normalizer_ref()) {
    RETURN_IF_ERROR(manager.GetResource(model_params.contacts_normalizer_ref(), &normalizer));
  }
  // Works on a copy, since params is const. The three setters come after the copy so that they
  // replace whatever the configuration says for these fields; other fields, such as
  // output_fst_filename, keep their configured values.
  DynamicClassParams class_params = model_params.contacts_params();
  class_params.set_class_type(speech::common::RequestContext_DynamicClassContext::CONTACT_NAME);
  class_params.set_output_fst_resource_name("contacts_fst");
  class_params.set_output_syms_resource_name("contacts_wordlist");
  *out = new ContactsModel(pron_generator, phonelist, normalizer, class_params);
  return Res();
}

ContactsModelResourceBuilder::ContactsModelResourceBuilder()
    : ResourceBuilderBase("ContactsModel",
                          DependentFactory<ContactsModel>(&CreateContactsModel)) {}

}  // namespace vesko
