/*
 * Turns resource parameters into FstLm objects by two routes that share one set of helpers. The
 * shared route takes a file name from whichever parameter extension is present, finds the file on
 * the search path and reads the FST from it; the session route starts from an FST held by the
 * resource manager and works on a copy. For FstRescoringLmParams, ModelParts resolves symbols,
 * modifier and sentence end before the FstLm is made. Work stops at the first failing step, and
 * the FstLm output pointer is written only once the LM is complete.
 */
#include "speech/vesko3/rescoring/fst_lm_resource.h"

#include <fstream>
#include <memory>
#include <string>

#include "file/file.h"
#include "speech/portable/core/path.h"
#include "speech/portable/fst/fst_image_check.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/decoder/rescoring_lm.h"
#include "speech/vesko3/resource/fst_params.pb.h"

namespace vesko {
namespace fst_lm_resource_internal {

Res CreateLmModifier(const ResourceManager& manager,
                     const FstRescoringLmParams& params,
                     const nlp_fst::SymbolTable* symbols,
                     std::unique_ptr<speech_decoder::RescoringComponents>* out) {
  // Cleared first, so that the early return for absent parameters gives an OK status with a null
  // modifier.
  out->reset();
  if (!params.has_lm_modifier() && !params.has_lm_modifier_ref()) return Res();
  const RescoringParams* rescoring = &params.lm_modifier();
  // The reference is looked at after the inline message and overrides it.
  if (params.has_lm_modifier_ref()) {
    RETURN_IF_ERROR(manager.GetResource(params.lm_modifier_ref(), &rescoring));
  }
  return RescoringLmFactory::Create(manager, *rescoring, symbols,
                                    /*allow_partial=*/true, out);
}

Res SentenceEndLabel(const nlp_fst::SymbolTable* symbols, int32_t* label) {
  static constexpr char kSentenceEnd[] = "</S>";
  if (symbols == nullptr) {
    return Res(INITIALIZATION_ERROR,
               "Invalid FstRescoringParams - symbols need to be specified when "
               "implicit_sentence_end is set to true");
  }
  // Testing the key before the cast keeps the kNoSymbol sentinel from being stored as a label;
  // *label is written only on success.
  const int64_t key = symbols->Find(kSentenceEnd);
  if (key == nlp_fst::kNoSymbol) {
    return Res(INITIALIZATION_ERROR, std::string("No sentence end ") +
                                         kSentenceEnd + " in symbol table");
  }
  *label = static_cast<int32_t>(key);
  return Res();
}

}  // namespace fst_lm_resource_internal

namespace {

using fst_lm_resource_internal::CreateLmModifier;
using fst_lm_resource_internal::SentenceEndLabel;

// 1 - rescoring weight where the lattice weight is negative.
float LatticeWeight(const FstRescoringLmParams& p) {
  // Only a negative weight asks for the derived value: a rescoring weight of 0.7 then gives 1 -
  // 0.7 = 0.3, while an explicit 0 is kept as 0.
  return p.lattice_lm_weight() < 0 ? 1 - p.rescoring_lm_weight()
                                   : p.lattice_lm_weight();
}

// The symbols, modifier and sentence end of p.
Res ModelParts(const ResourceManager& manager, const FstRescoringLmParams& p,
               std::unique_ptr<speech_decoder::RescoringComponents>* modifier,
               int32_t* sentence_end) {
  // Stays null without symbols_ref. CreateLmModifier accepts that, but SentenceEndLabel turns it
  // into an error.
  const nlp_fst::SymbolTable* symbols = nullptr;
  if (p.has_symbols_ref()) {
    RETURN_IF_ERROR(manager.GetResource(p.symbols_ref(), &symbols));
  }
  RETURN_IF_ERROR(CreateLmModifier(manager, p, symbols, modifier));
  // With the flag off, *sentence_end is left untouched, so callers must initialize it; both use
  // -1.
  if (p.implicit_sentence_end()) {
    RETURN_IF_ERROR(SentenceEndLabel(symbols, sentence_end));
  }
  return Res();
}

std::string BaseName(const std::string& path) {
  // "models/lm.fst" gives "lm.fst"; a path without a slash is returned whole.
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Res BuildShared(const Params& params, const Dirs& dirs,
                const ResourceManager& manager, FstLm** out) {
  // These defaults serve plain FstParams, which supply only a file name: no sentence end, no
  // modifier, lattice weight 0 and rescoring weight 1.
  int32_t sentence_end = -1;
  std::string filename;
  std::unique_ptr<speech_decoder::RescoringComponents> modifier;
  float lattice_weight = 0;
  float rescoring_weight = 1;
  // Tested first, so FstRescoringLmParams decides when params carry both extensions.
  if (params.HasExtension(FstRescoringLmParams::id)) {
    const FstRescoringLmParams& p =
        params.GetExtension(FstRescoringLmParams::id);
    filename = p.fst_file();
    lattice_weight = LatticeWeight(p);
    rescoring_weight = p.rescoring_lm_weight();
    RETURN_IF_ERROR(ModelParts(manager, p, &modifier, &sentence_end));
  } else if (params.HasExtension(FstParams::id)) {
    filename = params.GetExtension(FstParams::id).filename();
  } else {
    return Res(INITIALIZATION_ERROR,
               "Invalid parameter - does not contain FstParams or "
               "FstRescoringLmParams");
  }
  if (filename.empty()) {
    return Res(INITIALIZATION_ERROR,
               "Invalid FstParams - filename not specified");
  }
  std::string path;
  RETURN_IF_ERROR(FindFileOnPath(filename, dirs, &path));
  if (!file::IsRegularFile(path).ok()) {
    return Res(INITIALIZATION_ERROR, "Not a regular file: '" + path + "'");
  }
  std::unique_ptr<nlp_fst::StdFst> fst;
  std::ifstream in(path, std::ios::in | std::ios::binary);
  // A failed open, a failed count check and a failed Read each leave fst null, so all three end in
  // the same error below.
  if (in && speech::internal::FstCountsFit(in)) {
    fst.reset(nlp_fst::StdFst::Read(in, nlp_fst::FstReadOptions(path)));
  }
  if (fst == nullptr) {
    return Res(INITIALIZATION_ERROR, "unable to read fst from file " + path);
  }
  // release() gives up ownership of the modifier, so modifier is null from here on.
  auto lm = std::make_unique<FstLm>(*fst, modifier.release(), sentence_end,
                                    rescoring_weight, lattice_weight);
  lm->set_model_name(BaseName(filename));
  *out = lm.release();
  return Res();
}

Res BuildSession(const Params& params, const ResourceManager& manager,
                 FstLm** out) {
  if (!params.HasExtension(FstRescoringLmParams::id)) {
    return Res(INITIALIZATION_ERROR,
               "Invalid parameter - does not contain FstRescoringLmParams");
  }
  const FstRescoringLmParams& p = params.GetExtension(FstRescoringLmParams::id);
  // fst_file is not consulted on this route; without fst_ref there is no FST to start from.
  if (!p.has_fst_ref()) {
    return Res(INITIALIZATION_ERROR, "fst_ref required for session resource");
  }
  std::unique_ptr<nlp_fst::StdFst> copy;
  RETURN_IF_ERROR(
      FstLmSessionResource::FetchAndCopyFst(manager, p.fst_ref(), &copy));
  return FstLmSessionResource::CreateFstLm(manager, p, *copy, out);
}

}  // namespace

Res FstLmSessionResource::FetchAndCopyFst(
    const ResourceManager& manager, const std::string& fst_ref,
    std::unique_ptr<nlp_fst::StdFst>* copy) {
  const nlp_fst::StdFst* fst = nullptr;
  RETURN_IF_ERROR(manager.GetResource(fst_ref, &fst));
  // With safe set, the copy can be used in a different thread from its source; a plain Copy may
  // share lazily filled state with it.
  copy->reset(fst->Copy(/*safe=*/true));
  if (*copy == nullptr) return Res(INITIALIZATION_ERROR, "Fst::Copy failed");
  return Res();
}

Res FstLmSessionResource::CreateFstLm(const ResourceManager& manager,
                                      const FstRescoringLmParams& params,
                                      const nlp_fst::StdFst& fst, FstLm** out) {
  std::unique_ptr<speech_decoder::RescoringComponents> modifier;
  int32_t sentence_end = -1;
  RETURN_IF_ERROR(ModelParts(manager, params, &modifier, &sentence_end));
  auto lm = std::make_unique<FstLm>(fst, modifier.release(), sentence_end,
                                    params.rescoring_lm_weight(),
                                    LatticeWeight(params));
  // The reference name is used as it stands, without the BaseName step of the file route.
  lm->set_model_name(params.fst_ref());
  *out = lm.release();
  return Res();
}

FstLmResourceBuilder::FstLmResourceBuilder()
    : ResourceBuilderBase("FstLm", DependentFactory<FstLm>(&BuildShared)) {}

// BuildSession has no Dirs parameter, unlike BuildShared, so a session build cannot search for
// files.
FstLmSessionResourceBuilder::FstLmSessionResourceBuilder()
    : SessionResourceBuilderBase("FstLm", SessionFactory<FstLm>(&BuildSession)) {}

REGISTER_CLASS(FstLmResourceBuilder);
REGISTER_CLASS(FstLmSessionResourceBuilder);

}  // namespace vesko
