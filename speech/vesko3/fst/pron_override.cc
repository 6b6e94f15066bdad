/*
 * Answers listed words from a map filled by Init and passes the rest to the base generator given
 * at construction. CreatePronOverride resolves the base first, then constructs and initializes the
 * override, and hands it over only when each step succeeded.
 */
#include "speech/vesko3/fst/pron_override.h"

#include <memory>

#include "speech/vesko3/fst/pron_override.pb.h"

namespace vesko {

Res PronOverride::Init(const Params& params, const ResourceManager& /*resource_manager*/) {
  if (!params.HasExtension(PronOverrideParams::id)) {
    return Res(INITIALIZATION_ERROR, "PronOverrideParams required.");
  }
  for (const Pronunciation& entry : params.GetExtension(PronOverrideParams::id).pronunciation()) {
    // Replaces an earlier list for the same word instead of extending it: cat with 'k aa t' and
    // later 'k ah t' keeps only 'k ah t'.
    overrides_[entry.word()].assign(entry.pron().begin(), entry.pron().end());
  }
  return Res();
}

Res PronOverride::GetProns(const std::string& word, std::vector<std::string>* prons) const {
  const auto it = overrides_.find(word);
  if (it != overrides_.end()) {
    *prons = it->second;
    return Res();
  }
  if (base_ != nullptr) return base_->GetProns(word, prons);
  // prons is left as the caller passed it.
  return Res(INVALID_PARAMETER, "No pron found for '" + word + "'");
}

Res CreatePronOverride(const Params& params, const ResourceManager& manager,
                       PronOverride** out) {
  if (!params.HasExtension(PronOverrideParams::id)) {
    return Res(INITIALIZATION_ERROR, "PronOverrideParams required.");
  }
  const PronOverrideParams& p = params.GetExtension(PronOverrideParams::id);
  const PronGeneratorInterface* base = nullptr;
  if (p.has_pron_generator_ref()) {
    RETURN_IF_ERROR(manager.GetResource(p.pron_generator_ref(), &base));
  }
  auto override_generator = std::make_unique<PronOverride>(base);
  // On failure the unique_ptr frees the object and *out stays untouched.
  RETURN_IF_ERROR(override_generator->Init(params, manager));
  *out = override_generator.release();
  return Res();
}

PronOverrideSessionResourceBuilder::PronOverrideSessionResourceBuilder()
    : SessionResourceBuilderBase("PronOverride", SessionFactory<PronOverride>(&CreatePronOverride)) {}

}  // namespace vesko
