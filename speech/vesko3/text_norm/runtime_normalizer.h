// vesko::RuntimeNormalizer: the interface of every runtime text normalizer,
// and vesko::RuntimeNormalizerList, which chains normalizers held as shared
// resources.
//
// A normalizer rewrites one vesko::NormalizedText in place. It accepts both
// forms of the message: timed (decoded_words not empty; text empty or the
// words joined with single spaces) and text-only (no decoded words). It keeps
// the form it receives: a timed input gives a timed output whose text equals
// JoinWordsWithSpace of its words, one word per space-separated token, each
// with frames taken from the input words it was made from.
//
// Normalizers are built once by their resource builders, stored as
// std::shared_ptr<const RuntimeNormalizer> and shared by every session:
// Normalize is const and keeps all working state in the call, so it may run
// on several threads at once.
#ifndef SPEECH_VESKO3_TEXT_NORM_RUNTIME_NORMALIZER_H_
#define SPEECH_VESKO3_TEXT_NORM_RUNTIME_NORMALIZER_H_

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "google/protobuf/repeated_field.h"
#include "speech/common/status.h"
#include "speech/decoder/common/decoded_word.pb.h"
#include "speech/vesko3/text_norm/runtime_normalizer.pb.h"

namespace vesko {

class Params;
class ResourceManager;

class RuntimeNormalizer {
 public:
  virtual ~RuntimeNormalizer() = default;

  // One-time set-up from the resource's parameters; search_path lists the
  // directories in which relative file names are resolved. The default
  // ignores both and succeeds.
  virtual Res Init(const Params& params, const std::list<std::string>& search_path);

  // Rewrites *text in place. After an error the text may be partly rewritten.
  virtual Res Normalize(NormalizedText* text) const = 0;

  // Further virtual operations are added only after Normalize.

  // The normalizer's name, for the phone recognizer's logs; "unnamed"
  // unless a normalizer names itself.
  virtual std::string Name() const { return "unnamed"; }
};

using SharedRuntimeNormalizer = std::shared_ptr<const RuntimeNormalizer>;

// Runs normalizers in order on one text and stops at the first error. The
// members are not owned: the resource manager that holds them outlives the
// list. The list is filled in its owner's Init and read-only afterwards.
class RuntimeNormalizerList : public RuntimeNormalizer {
 public:
  RuntimeNormalizerList() = default;
  ~RuntimeNormalizerList() override = default;

  using RuntimeNormalizer::Init;

  // Appends, in order, the normalizer resource of each name. The first lookup
  // that fails (undefined name, or a resource of another type) is returned
  // unchanged; the normalizers appended before it stay in the list.
  Res InitFromResources(const ResourceManager* manager,
                        const std::vector<std::string>& names);

  // Appends `leading`, the normalizer resource of each of `refs`, then
  // `trailing`; the list shares ownership of them all. A null leading or
  // trailing normalizer is INITIALIZATION_ERROR "input normalizer is
  // nullptr."; a failing lookup is returned unchanged. What was appended
  // before a failure stays.
  Res Init(const std::vector<SharedRuntimeNormalizer>& leading, const ResourceManager* manager,
           const std::vector<std::string>& refs,
           const std::vector<SharedRuntimeNormalizer>& trailing);

  // Each member's Normalize on the same text; the first error is returned at
  // once and later members do not run. An empty list leaves the text alone.
  Res Normalize(NormalizedText* text) const override;

  const std::vector<const RuntimeNormalizer*>& normalizers() const { return normalizers_; }

 private:
  Res Append(const SharedRuntimeNormalizer& normalizer);

  std::vector<const RuntimeNormalizer*> normalizers_;
  // Keeps the members that Init appended alive.
  std::vector<SharedRuntimeNormalizer> owned_;
};

// Writes the words' texts into *out, separated by single spaces (no leading
// or trailing space; no words give the empty string).
void JoinWordsWithSpace(const google::protobuf::RepeatedPtrField<speech::DecodedWord>& words,
                        std::string* out);

}  // namespace vesko

#endif  // SPEECH_VESKO3_TEXT_NORM_RUNTIME_NORMALIZER_H_
