// Hotword detectors over transcripts, for recognitions that start with a
// preamble: whether a result holds the hotword, the transcript without it,
// and the hotword prefix that removal takes away.
//
// HotwordDetectorWithRegex matches a fixed wake phrase ("ok", "hey" or
// "okay", then "zorbel", optionally after tag tokens; case-sensitive).
// HotwordDetectorWithDenormalizer delegates to a runtime normalizer that
// deletes the hotword, or to a speech::HotwordNormalizer. Detectors keep no
// state besides their pattern or pointers and are used on one thread.
#ifndef SPEECH_VESKO3_DECODER_ENDPOINTER_PREAMBLE_UTIL_H_
#define SPEECH_VESKO3_DECODER_ENDPOINTER_PREAMBLE_UTIL_H_

#include <memory>
#include <string>

#include "re2/re2.h"
#include "speech/common/status.h"
#include "speech/vesko3/api/recognizer.pb.h"
#include "speech/vesko3/text_norm/runtime_normalizer.h"

namespace speech {
class HotwordNormalizer;
}  // namespace speech

namespace vesko {
namespace preamble_util {

class HotwordDetector {
 public:
  virtual ~HotwordDetector() = default;

  // Removes the hotword from *text.
  virtual Res RemoveHotword(std::string* text) const = 0;

  // The leading part of transcript that RemoveHotword takes away; empty when
  // removal does not leave a proper suffix of the transcript.
  virtual Res GetHotwordPrefix(const std::string& transcript, std::string* prefix) const;

  // Whether the top hypothesis of result (or, without hypotheses, the
  // non-speech hypothesis) holds the hotword, judged on its prenorm_text.
  virtual Res ContainsHotword(const RecognitionResult& result, bool* contains) const = 0;
};

class HotwordDetectorWithRegex : public HotwordDetector {
 public:
  HotwordDetectorWithRegex();

  // Removes the first match; always OK.
  Res RemoveHotword(std::string* text) const override;
  Res ContainsHotword(const RecognitionResult& result, bool* contains) const override;

 private:
  RE2 pattern_;
};

class HotwordDetectorWithDenormalizer : public HotwordDetector {
 public:
  // Neither pointer is owned; both may be null. A hotword normalizer also
  // serves as the denormalizer.
  HotwordDetectorWithDenormalizer(const RuntimeNormalizer* denormalizer,
                                  const speech::HotwordNormalizer* hotword_normalizer);

  // The text through the denormalizer as text-only input; unchanged without
  // one. A normalizer error is returned.
  Res RemoveHotword(std::string* text) const override;
  // With a hotword normalizer: whether its hotword strip succeeds. Otherwise
  // whether RemoveHotword changes the text.
  Res ContainsHotword(const RecognitionResult& result, bool* contains) const override;

 private:
  const RuntimeNormalizer* denormalizer_;
  const speech::HotwordNormalizer* hotword_normalizer_;
};

std::unique_ptr<HotwordDetectorWithRegex> CreateRegexHotwordDetector();
std::unique_ptr<HotwordDetectorWithDenormalizer> CreateDenormalizerHotwordDetector(
    const RuntimeNormalizer* denormalizer, const speech::HotwordNormalizer* hotword_normalizer);

}  // namespace preamble_util
}  // namespace vesko

#endif  // SPEECH_VESKO3_DECODER_ENDPOINTER_PREAMBLE_UTIL_H_
