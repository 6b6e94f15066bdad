// speech::HotwordNormalizer: removes a spoken hotword from the front of a
// recognized text and drops the decoded words it covered.
//
// The hotword is found either as decoder output enclosed in "<hotword>" ...
// "</hotword>" tags, or by a pattern built from the configured hotword
// phrases that tolerates tag tokens before and between the phrase's words.
// Without a hotword, a configured preamble end frame trims the words that end
// within the preamble. The same helpers tell whether a transcript holds
// speech after the hotword.
//
// Init once (a second Init recompiles the pattern), then Normalize any number
// of times; Normalize keeps no state between calls.
#ifndef SPEECH_TEXT_NORM_NORMALIZERS_HOTWORD_NORMALIZER_H_
#define SPEECH_TEXT_NORM_NORMALIZERS_HOTWORD_NORMALIZER_H_

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "re2/re2.h"
#include "speech/common/status.h"
#include "speech/text_norm/normalizers/hotword-normalizer-params.pb.h"
#include "speech/vesko3/text_norm/runtime_normalizer.h"

namespace speech {

class HotwordNormalizer : public vesko::RuntimeNormalizer {
 public:
  HotwordNormalizer() = default;
  ~HotwordNormalizer() override = default;

  // Reads vesko.HotwordNormalizerParams and compiles the phrase pattern; the
  // search path is not used. Phrases without any word are skipped.
  Res Init(const vesko::Params& params, const std::list<std::string>& search_path) override;

  // Strips the hotword from the text and as many decoded words from the
  // front as it removed tokens; without a hotword, trims by the preamble end.
  Res Normalize(vesko::NormalizedText* text) const override;

  // A tagged hotword first, else the phrase pattern. output may be null.
  bool StripHotword(const std::string& input, std::string* output) const;

  // Drops everything up to the end of the first match of the phrase pattern.
  // On no match *output is the input. Fatal before a successful Init.
  bool RemoveExplicitHotword(const std::string& input, std::string* output) const;

  // The compiled phrase pattern; null before a successful Init.
  const RE2* explicit_hotword_regex() const { return explicit_hotword_regex_.get(); }
  const vesko::HotwordNormalizerParams& params() const { return params_; }
  int32_t preamble_end_frame() const { return preamble_end_frame_; }
  bool phrases_are_case_sensitive() const { return phrases_are_case_sensitive_; }

 private:
  // Keeps the words that end after the preamble.
  void TrimByPreambleEnd(vesko::NormalizedText* text) const;

  vesko::HotwordNormalizerParams params_;
  std::unique_ptr<RE2> explicit_hotword_regex_;
  int32_t preamble_end_frame_ = -1;
  bool phrases_are_case_sensitive_ = false;
};

// Finds the first "</hotword>"-terminated segment that holds "<hotword>" and
// no "<escape>", and gives the text after it without its first whitespace
// character. On no such segment *output is the input. output may be null and
// may be &input.
bool StripTaggedHotword(const std::string& input, std::string* output);

// Whether the transcript holds anything after the hotword: tagged hotwords
// and all tags are removed, then (in preamble mode, when no tagged hotword
// was found) everything up to the first phrase match, then every phrase match
// at the start. A transcript with "{bckgrnd}" holds no speech. The normalizer
// must be initialised.
bool HasSpeechAfterHotword(const HotwordNormalizer& normalizer, const std::string& transcript,
                           bool preamble_mode);

// A new normalizer initialised with params; null (and a WARNING) on failure.
std::unique_ptr<HotwordNormalizer> CreateHotwordNormalizer(const vesko::Params& params);

}  // namespace speech

#endif  // SPEECH_TEXT_NORM_NORMALIZERS_HOTWORD_NORMALIZER_H_
