/*
 * Detects a hotword in a transcript and cuts it out, either with a fixed pattern or through
 * normalizers that the caller supplies. RemoveHotword is the basic step: the base class derives
 * the prefix by comparing the text before and after it, and the denormalizer variant can detect a
 * hotword the same way.
 */
#include "speech/vesko3/decoder_endpointer/preamble_util.h"

#include "absl/strings/match.h"
#include "base/logging.h"
#include "speech/text_norm/normalizers/hotword-normalizer.h"

namespace vesko {
namespace preamble_util {
namespace {

// The text a detector judges: the first hypothesis's, else the non-speech
// hypothesis's (empty when neither exists).
const std::string& TestedText(const RecognitionResult& result) {
  // The reference points into result and is valid only as long as result is.
  if (result.hypothesis_size() > 0) return result.hypothesis(0).prenorm_text();
  // An unset submessage reads as its default instance, so no presence check is needed.
  return result.nonspeech_hypothesis().hypothesis().prenorm_text();
}

}  // namespace

Res HotwordDetector::GetHotwordPrefix(const std::string& transcript,
                                      std::string* prefix) const {
  CHECK(prefix != nullptr);
  std::string remainder = transcript;
  // On an error *prefix keeps its old value.
  RETURN_IF_ERROR(RemoveHotword(&remainder));
  // Rejects text that did not shrink or that changed elsewhere. "ok zorbel play" leaves "play", so
  // the prefix is the first 14 - 4 = 10 characters, including the space.
  if (remainder.size() >= transcript.size() || !absl::EndsWith(transcript, remainder)) {
    prefix->clear();
  } else {
    *prefix = transcript.substr(0, transcript.size() - remainder.size());
  }
  return Res();
}

// The closing group demands a space or the end, so "ok zorbels" does not match.
HotwordDetectorWithRegex::HotwordDetectorWithRegex()
    : pattern_("^(<[^<>]*> )*(ok|hey|okay) (<[^<>]*> )*zorbel( |$)") {
  CHECK(pattern_.ok()) << pattern_.error();
}

Res HotwordDetectorWithRegex::RemoveHotword(std::string* text) const {
  CHECK(text != nullptr);
  // Finding no match is not an error, so the result is ignored.
  RE2::Replace(text, pattern_, "");
  return Res();
}

Res HotwordDetectorWithRegex::ContainsHotword(const RecognitionResult& result,
                                              bool* contains) const {
  CHECK(contains != nullptr);
  *contains = RE2::PartialMatch(TestedText(result), pattern_);
  return Res();
}

HotwordDetectorWithDenormalizer::HotwordDetectorWithDenormalizer(
    const RuntimeNormalizer* denormalizer, const speech::HotwordNormalizer* hotword_normalizer)
    : denormalizer_(hotword_normalizer != nullptr ? hotword_normalizer : denormalizer),
      hotword_normalizer_(hotword_normalizer) {}

Res HotwordDetectorWithDenormalizer::RemoveHotword(std::string* text) const {
  CHECK(text != nullptr);
  if (denormalizer_ == nullptr) return Res();
  NormalizedText normalized;
  normalized.set_text(*text);
  // *text is written only after success.
  RETURN_IF_ERROR(denormalizer_->Normalize(&normalized));
  *text = normalized.text();
  return Res();
}

Res HotwordDetectorWithDenormalizer::ContainsHotword(const RecognitionResult& result,
                                                     bool* contains) const {
  CHECK(contains != nullptr);
  const std::string& text = TestedText(result);
  // StripHotword gets no output string because only its verdict is wanted.
  if (hotword_normalizer_ != nullptr) {
    *contains = hotword_normalizer_->StripHotword(text, nullptr);
    return Res();
  }
  // Any change counts as a hotword; without a denormalizer the answer is false.
  std::string removed = text;
  RETURN_IF_ERROR(RemoveHotword(&removed));
  *contains = removed != text;
  return Res();
}

std::unique_ptr<HotwordDetectorWithRegex> CreateRegexHotwordDetector() {
  return std::make_unique<HotwordDetectorWithRegex>();
}

std::unique_ptr<HotwordDetectorWithDenormalizer> CreateDenormalizerHotwordDetector(
    const RuntimeNormalizer* denormalizer, const speech::HotwordNormalizer* hotword_normalizer) {
  return std::make_unique<HotwordDetectorWithDenormalizer>(denormalizer, hotword_normalizer);
}

}  // namespace preamble_util
}  // namespace vesko
