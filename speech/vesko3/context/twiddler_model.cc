/*
 * Chooses a prebuilt twiddler by a key taken from the recognition context and puts copies of its
 * FST and word list into a resource manager. CanProcess and CompileToResourceManager both run
 * ExtractTwiddlerKey and then FindTwiddler, so they agree on which contexts have a twiddler. The
 * FST is looked up only when compiling, so a true CanProcess doesn't promise that compilation
 * succeeds.
 */
#include "speech/vesko3/context/twiddler_model.h"

#include <memory>

#include "speech/portable/fst/nlp_fst.h"

namespace vesko {

using speech::common::RecognitionContext;
using speech::common::RequestContext;

Res TwiddlerModel::ExtractTwiddlerKey(const RecognitionContext& context,
                                      std::string* key) const {
  // A later entry overwrites the key of an earlier one: ids "a:1" and then "b:2" give "b:2". An
  // unsupported entry stops the loop with an error even if a later one would have replaced its
  // key.
  for (const RequestContext& request : context.request_context()) {
    if (request.type() != RequestContext::GRAMMAR_IDS) continue;
    if (request.negative_biasing()) {
      return Res(NOT_IMPLEMENTED, "Negative biasing not yet implemented");
    }
    const auto& ids = request.grammar_ids_context().grammar_id();
    if (ids.size() >= 2) {
      return Res(NOT_IMPLEMENTED, "Multiple prebuilt twiddlers not yet supported");
    }
    // An entry without a grammar id names no twiddler: the key stays.
    if (ids.empty()) continue;
    // The colon is added even when both parts are empty, so such an id gives ":" and not the "" of
    // a context without grammar ids.
    const auto& id = ids[0].client_context_id();
    *key = id.client_id() + ":" + id.context_id();
  }
  return Res();
}

bool TwiddlerModel::FindTwiddler(const std::string& key,
                                 PrebuiltTwiddler* twiddler) const {
  // An empty key is compared like any other, so a twiddler configured with key "" is the one
  // chosen for contexts that name none.
  for (const PrebuiltTwiddler& candidate : params_.prebuilt_twiddler()) {
    if (candidate.key() == key) {
      *twiddler = candidate;
      return true;
    }
  }
  return false;
}

bool TwiddlerModel::CanProcess(const RecognitionContext& context) const {
  std::string key;
  // Unsupported contexts become a plain false here; the reason is reported only by
  // CompileToResourceManager.
  if (ExtractTwiddlerKey(context, &key).IsError()) return false;
  PrebuiltTwiddler twiddler;
  return FindTwiddler(key, &twiddler);
}

Res TwiddlerModel::CompileToDisk(const RecognitionContext& /*context*/,
                                 const std::string& /*output_dir*/,
                                 const std::string& /*second_path*/) const {
  return Res(NOT_IMPLEMENTED, "Compilation to disk not yet supported.");
}

Res TwiddlerModel::CompileToResourceManager(const std::string& resource_name,
                                            const RecognitionContext& context,
                                            ResourceManager* manager) const {
  std::string key;
  RETURN_IF_ERROR(ExtractTwiddlerKey(context, &key));
  PrebuiltTwiddler twiddler;
  if (!FindTwiddler(key, &twiddler)) {
    return Res(INVALID_PARAMETER, "Cannot find twiddler: " + key);
  }
  const nlp_fst::StdFst* fst = nullptr;
  RETURN_IF_ERROR(manager->GetResource(twiddler.fst_ref(), &fst));
  // Comes before both additions, so an FST without input symbols adds nothing to the manager, and
  // the symbol copy below never dereferences null.
  if (fst->InputSymbols() == nullptr) {
    return Res(INITIALIZATION_ERROR, "Twiddler FSTs must contain symbol tables.");
  }
  // fst still belongs to the manager, so a copy is made whose ownership can be handed over under
  // the new name.
  std::unique_ptr<nlp_fst::StdFst> copy(fst->Copy());
  RETURN_IF_ERROR((AddResourceToManager<nlp_fst::StdFst, const nlp_fst::StdFst>(
      resource_name + ".twiddler_fst", &copy, manager)));
  // Reads the symbols through fst because copy was given up to the manager just above.
  std::unique_ptr<nlp_fst::SymbolTable> words(fst->InputSymbols()->Copy());
  return AddResourceToManager<nlp_fst::SymbolTable, const nlp_fst::SymbolTable>(
      resource_name + ".twiddler_wordlist", &words, manager);
}

Res CreateTwiddlerModel(const Params& params, const Dirs& /*dirs*/,
                        const ResourceManager& /*manager*/, TwiddlerModel** out) {
  *out = new TwiddlerModel(params.GetExtension(TwiddlerModelParams::id));
  return Res();
}

TwiddlerModelResourceBuilder::TwiddlerModelResourceBuilder()
    : ResourceBuilderBase("TwiddlerModel",
                          DependentFactory<TwiddlerModel>(&CreateTwiddlerModel)) {}

}  // namespace vesko
