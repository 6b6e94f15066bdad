/*
 * Fills an ordered chain of text normalizers and runs it over one NormalizedText in place.
 * InitFromResources stores raw pointers looked up in the manager, while Init goes through Append,
 * which also holds a shared reference; both feed the same vector, whose order Normalize follows.
 * Nothing here locks, so filling must end before threads share the list.
 */
#include "speech/vesko3/text_norm/runtime_normalizer.h"

#include <any>

#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/api/resource_manager.h"

namespace vesko {

Res RuntimeNormalizer::Init(const Params& /*params*/,
                            const std::list<std::string>& /*search_path*/) {
  return Res();
}

Res RuntimeNormalizerList::InitFromResources(const ResourceManager* manager,
                                             const std::vector<std::string>& names) {
  // Checked before the loop, so a null manager aborts even when names is empty; Init needs one
  // only when refs has entries.
  CHECK(manager != nullptr);
  for (const std::string& name : names) {
    const RuntimeNormalizer* normalizer = nullptr;
    RETURN_IF_ERROR(manager->GetResource(name, &normalizer));
    normalizers_.push_back(normalizer);
  }
  return Res();
}

Res RuntimeNormalizerList::Append(const SharedRuntimeNormalizer& normalizer) {
  if (normalizer == nullptr) return Res(INITIALIZATION_ERROR, "input normalizer is nullptr.");
  normalizers_.push_back(normalizer.get());
  owned_.push_back(normalizer);
  return Res();
}

Res RuntimeNormalizerList::Init(const std::vector<SharedRuntimeNormalizer>& leading,
                                const ResourceManager* manager,
                                const std::vector<std::string>& refs,
                                const std::vector<SharedRuntimeNormalizer>& trailing) {
  for (const SharedRuntimeNormalizer& normalizer : leading) RETURN_IF_ERROR(Append(normalizer));
  if (!refs.empty()) CHECK(manager != nullptr);
  for (const std::string& name : refs) {
    std::any holder;
    RETURN_IF_ERROR(manager->GetResource(name, &holder));
    // The type check has to come first: any_cast to a reference throws on a mismatch, and the
    // check turns that into a returned status.
    RETURN_IF_ERROR(ResourceManager::CheckResourceType(holder, name,
                                                       typeid(SharedRuntimeNormalizer)));
    RETURN_IF_ERROR(Append(std::any_cast<const SharedRuntimeNormalizer&>(holder)));
  }
  for (const SharedRuntimeNormalizer& normalizer : trailing) RETURN_IF_ERROR(Append(normalizer));
  return Res();
}

Res RuntimeNormalizerList::Normalize(NormalizedText* text) const {
  for (const RuntimeNormalizer* normalizer : normalizers_) {
    RETURN_IF_ERROR(normalizer->Normalize(text));
  }
  return Res();
}

void JoinWordsWithSpace(const google::protobuf::RepeatedPtrField<speech::DecodedWord>& words,
                        std::string* out) {
  out->clear();
  for (int i = 0; i < words.size(); ++i) {
    // The space depends on the index, not on what is already written, so an empty first word still
    // counts: "" and "a" give " a".
    if (i > 0) out->push_back(' ');
    out->append(words.Get(i).text());
  }
}

}  // namespace vesko
