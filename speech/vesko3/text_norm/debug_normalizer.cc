/*
 * Puts a configured marker in front of a message, in its text and as an extra first word, so that
 * a run of this normalizer shows in the output.
 */
#include "speech/vesko3/text_norm/debug_normalizer.h"

#include <memory>
#include <utility>

#include "base/logging.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/core/registry.h"

namespace vesko {

Res DebugNormalizer::Init(const Params& params, const std::list<std::string>& /*search_path*/) {
  if (!params.HasExtension(DebugNormalizerParams::id)) {
    return Res(INITIALIZATION_ERROR, "Must supply DebugNormalizerParams");
  }
  // A copy, so the normalizer does not depend on the caller's params after Init.
  params_ = params.GetExtension(DebugNormalizerParams::id);
  return Res();
}

Res DebugNormalizer::Normalize(NormalizedText* text) const {
  // With prefix "dbg", the text "a b" becomes "dbg a b".
  if (params_.has_debug_prefix()) {
    text->set_text(params_.debug_prefix() + " " + text->text());
  }
  // A repeated field appends at its end, so a new list is started with the marker and the old
  // words are moved in behind it. They keep their own frames, so the marker's 0 to 1 may overlap
  // the first word.
  google::protobuf::RepeatedPtrField<speech::DecodedWord> output;
  speech::DecodedWord* prefix = output.Add();
  CHECK(prefix != nullptr) << "'output.Add()' Must be non NULL";
  prefix->set_text(params_.debug_prefix());
  prefix->set_start_frame(0);
  prefix->set_end_frame(1);
  for (speech::DecodedWord& word : *text->mutable_decoded_words()) {
    *output.Add() = std::move(word);
  }
  text->mutable_decoded_words()->Swap(&output);
  return Res();
}

DebugNormalizerResourceBuilder::DebugNormalizerResourceBuilder()
    : ResourceBuilderBase("DebugNormalizer",
                          IndependentFactory<DebugNormalizer>(
                              [](const Params& params, const Dirs& dirs, DebugNormalizer** out) {
                                auto normalizer = std::make_unique<DebugNormalizer>();
                                RETURN_IF_ERROR(normalizer->Init(params, dirs));
                                *out = normalizer.release();
                                return Res();
                              })) {}

REGISTER_CLASS(DebugNormalizerResourceBuilder);

}  // namespace vesko
