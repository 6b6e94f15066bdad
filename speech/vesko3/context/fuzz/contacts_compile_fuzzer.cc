// Feeds arbitrary bytes, parsed as a serialized recognition context, to the
// contacts model's compilation into a session manager: the phrase extractor
// with the ASCII phrase cleaner, the phrase compiler and the lexicon
// transducer compiler over a generator that spells letters as phones. Every
// compile must end with a status; on success both products exist and share
// one table. Seeds: contacts_compile_seeds.cc.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/context/ascii_phrase_cleaner.h"
#include "speech/vesko3/context/contacts_model.h"

namespace {

// a-z: one phone per letter; a word with any other byte has none.
class SpellingGenerator : public vesko::PronGeneratorInterface {
 public:
  vesko::Res Init(const vesko::Params&, const vesko::ResourceManager&) override {
    return vesko::Res();
  }
  vesko::Res GetProns(const std::string& word, std::vector<std::string>* prons) const override {
    std::string pron;
    for (const char c : word) {
      if (c < 'a' || c > 'z') return vesko::Res(vesko::NO_PRONUNCIATIONS_FOUND, "");
      if (!pron.empty()) pron += ' ';
      pron += c;
    }
    prons->push_back(pron);
    return vesko::Res();
  }
};

struct Model {
  SpellingGenerator generator;
  nlp_fst::SymbolTable phones{"phones"};
  vesko::AsciiPhraseCleaner cleaner;
  std::unique_ptr<vesko::ContactsModel> contacts;
  Model() {
    phones.AddSymbol("<epsilon>");
    phones.AddSymbol("sil");
    for (char c = 'a'; c <= 'z'; ++c) phones.AddSymbol(std::string(1, c));
    vesko::DynamicClassParams params;
    params.set_class_type(speech::common::RequestContext_DynamicClassContext::CONTACT_NAME);
    params.set_output_fst_resource_name("contacts_fst");
    params.set_output_syms_resource_name("contacts_wordlist");
    contacts = std::make_unique<vesko::ContactsModel>(&generator, &phones, &cleaner, params);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  speech::common::RecognitionContext context;
  if (!context.ParseFromArray(data, static_cast<int>(size))) return 0;
  // Keep single inputs small: the compile is linear in the contacts.
  int contacts = 0;
  for (const auto& request : context.request_context()) {
    contacts += request.top_contacts_context().top_contact_size() +
                request.dynamic_class_context().instance_size();
  }
  if (contacts > 64) return 0;
  static const Model* const kModel = new Model;
  vesko::ResourceManager session;
  const bool can = kModel->contacts->CanProcess(context);
  const vesko::Res status = kModel->contacts->CompileToResourceManager("ctx", context, &session);
  if (status.ok()) {
    const nlp_fst::StdFst* fst = nullptr;
    const nlp_fst::SymbolTable* words = nullptr;
    if (!can || !session.GetResource("ctx.contacts_fst", &fst).ok() ||
        !session.GetResource("ctx.contacts_wordlist", &words).ok() ||
        fst->InputSymbols() == nullptr ||
        fst->InputSymbols()->LabeledCheckSum() != words->LabeledCheckSum()) {
      std::abort();
    }
  }
  return 0;
}
