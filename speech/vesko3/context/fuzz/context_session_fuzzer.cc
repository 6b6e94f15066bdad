// Feeds arbitrary bytes, parsed as the serialized session parameters a
// recognition request carries (with its recognition context), to the
// "Context" session resource over a model list of a twiddler model, built
// the way the pipeline builder builds session resources. Every build must
// end with a status, and the guaranteed names must then exist. Seeds: the
// text messages in seeds/, encoded as vesko.RecognizerSessionParams.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "google/protobuf/text_format.h"
#include "speech/portable/fst/nlp_fst.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/context/context_aware_model_list_params.pb.h"
#include "speech/vesko3/context/context_session_resource_params.pb.h"
#include "speech/vesko3/context/twiddler_model_params.pb.h"
#include "speech/vesko3/resource/resource.pb.h"

namespace {

vesko::ResourceDef Def(const char* text) {
  vesko::ResourceDef def;
  if (!google::protobuf::TextFormat::ParseFromString(text, &def)) std::abort();
  return def;
}

// The shared manager: one twiddler FST (key "app:music" and the empty key)
// and the models over it.
vesko::ResourceManager* Shared() {
  static vesko::ResourceManager* const kShared = [] {
    auto* shared = new vesko::ResourceManager;
    auto fst = std::make_shared<nlp_fst::StdVectorFst>();
    fst->SetStart(fst->AddState());
    fst->SetFinal(0, 0.0);
    nlp_fst::SymbolTable words("words");
    words.AddSymbol("<eps>");
    fst->SetInputSymbols(&words);
    shared->StoreResource("twiddler",
                          std::any(std::shared_ptr<const nlp_fst::StdFst>(fst)));
    const char* defs[] = {
        "name: 'twiddlers' classname: 'TwiddlerModel' params { "
        "[vesko.TwiddlerModelParams.id] { "
        "prebuilt_twiddler { fst_ref: 'twiddler' key: 'app:music' } "
        "prebuilt_twiddler { fst_ref: 'twiddler' } } }",
        "name: 'models' classname: 'ContextAwareModelList' params { "
        "[vesko.ContextAwareModelListParams.id] { "
        "context_aware_model_ref: 'twiddlers' context_aware_model_ref: 'twiddlers' } }",
    };
    for (const char* text : defs) {
      if (!vesko::ResourceManager::BuildResource(Def(text), {}, shared).ok()) std::abort();
    }
    return shared;
  }();
  return kShared;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesko::Params session_params;
  if (!session_params.MutableExtension(vesko::RecognizerSessionParams::id)
           ->ParseFromArray(data, static_cast<int>(size))) {
    return 0;
  }
  static const vesko::ResourceDef kContext = Def(
      "name: 'ctx' classname: 'Context' params { [vesko.ContextParams.id] { "
      "context_model_ref: 'models' "
      "backoff_alias { alias: 'ctx.twiddler_fst' null_type: NULL_FST } "
      "backoff_alias { alias: 'ctx.twiddler_wordlist' null_type: NULL_WORDLIST } } }");
  vesko::ResourceManager session;
  session.set_parent(Shared());
  const vesko::Res status =
      vesko::ResourceManager::BuildSessionResource(kContext, session_params, &session);
  if (status.ok() && (!session.HasResource("ctx.twiddler_fst") ||
                      !session.HasResource("ctx.twiddler_wordlist"))) {
    std::abort();
  }
  return 0;
}
