// vesko::FstNormalizer: rewrites the recognized words with a cascade of
// byte-level rule transducers read from one memory-mapped FST-set file.
//
// The text is spelled out byte by byte into a linear acceptor (label = byte
// value, 32 = space), composed with each rule in file order and cut to its
// single best path; the output labels of the final path are the new text.
// For timed input the output is cut into words at output spaces, and each
// output word spans the input bytes it was produced from (each input word's
// span is shared evenly among its bytes).
//
// Registered as "FstNormalizerResourceBuilder", with the prefetcher
// "FstNormalizerRegisteredResourcePrefetcher" that pages the rule file in.
#ifndef SPEECH_VESKO3_TEXT_NORM_FST_NORMALIZER_H_
#define SPEECH_VESKO3_TEXT_NORM_FST_NORMALIZER_H_

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "google/protobuf/repeated_field.h"
#include "speech/decoder/common/decoded_word.pb.h"
#include "speech/portable/core/mmap_handle.h"
#include "speech/portable/fst/nlp_fst.h"
#include "speech/vesko3/resource/resource_builder.h"
#include "speech/vesko3/text_norm/runtime_normalizer.h"
#include "speech/vesko3/text_norm/start_end_time_weight.h"

namespace vesko {

class FstNormalizer : public RuntimeNormalizer {
 public:
  using Words = google::protobuf::RepeatedPtrField<speech::DecodedWord>;

  FstNormalizer() = default;
  // Deletes the rules before unmapping the file they point into.
  ~FstNormalizer() override;

  // Reads the FstNormalizerParams rule file (resolved on search_path). Every
  // rule must be stored as input-label sorted; rules are never sorted here.
  Res Init(const Params& params, const std::list<std::string>& search_path) override;

  // Always OK. Writes text; for timed input replaces decoded_words by the
  // output words (text and frames only). Input no rule path accepts gives
  // an empty text and, for timed input, one empty word spanning the input.
  Res Normalize(NormalizedText* text) const override;

  int num_rules() const { return static_cast<int>(rules_.size()); }
  const std::vector<std::string>& rule_names() const { return rule_names_; }
  const speech::MMapHandle& handle() const { return handle_; }

  // The steps of Normalize, public for tests.

  // The byte acceptor of the words joined by spaces, or of text when there
  // are no words.
  static void BuildTextFst(const NormalizedText& text, nlp_fst::StdMutableFst* fst);
  // The output bytes along the first arcs from the start state up to the
  // first final state; labels of 256 or more are logged and skipped.
  static void FstToString(const nlp_fst::StdFst& fst, std::string* out);
  // The byte acceptor of the words with each byte's share of its word's span.
  static void BuildTimedWordFst(const Words& words, nlp_fst::TimedTextFst* fst);
  // The output words of the best path fst, timed from input_words.
  static void AlignWordTimes(const nlp_fst::StdExpandedFst& fst, const Words& input_words,
                             Words* output_words);

 private:
  std::vector<std::unique_ptr<nlp_fst::Fst<nlp_fst::StdArc>>> rules_;
  std::vector<std::string> rule_names_;
  speech::MMapHandle handle_;
};

class FstNormalizerResourceBuilder
    : public ResourceBuilderBase<FstNormalizer, const RuntimeNormalizer> {
 public:
  FstNormalizerResourceBuilder();
};

// Touches every page of the normalizer's mapped rule file.
class FstNormalizerRegisteredResourcePrefetcher : public RegisteredResourcePrefetcher {
 public:
  void Prefetch(const speech::InterruptedCallback* callback) override;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_TEXT_NORM_FST_NORMALIZER_H_
