// vesko::IncrementalResult: the normalization state of one recognition
// session of the phone recognizer, and the rewriting of its recognition
// events for display. Each result and partial result is normalized with the
// committed context (the texts of the last committed top hypothesis) on its
// left; a final result commits its new context at once, a preliminary result
// holds it pending until the recognizer's submit event. Without a usable
// lattice, a result's top hypothesis is normalized on its own.
//
// Parameters: vesko.IncrementalNormParams and vesko.RecognizerSessionParams
// (both required). Used by one pipeline thread.
#ifndef SPEECH_VESKO3_TEXT_NORM_INCREMENTAL_RESULT_H_
#define SPEECH_VESKO3_TEXT_NORM_INCREMENTAL_RESULT_H_

#include <memory>
#include <vector>

#include "speech/common/status.h"
#include "speech/vesko3/api/recognizer.pb.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/fst/normalized_nbest.h"
#include "speech/vesko3/text_norm/incremental_norm_params.pb.h"
#include "speech/vesko3/text_norm/normalized_hypothesis_generator.h"
#include "speech/vesko3/text_norm/runtime_normalizer.h"

namespace vesko {

class Params;
class ResourceManager;

class IncrementalResult {
 public:
  // INITIALIZATION_ERROR without either extension, symbol_table_ref,
  // alternates_config or its generator_config (each logged), and with
  // hotword_normalizer_resource set; the generator's errors unchanged.
  Res Init(const Params& params, const std::vector<SharedRuntimeNormalizer>& leading,
           const std::vector<SharedRuntimeNormalizer>& trailing, const ResourceManager* manager);

  // Rewrites *event in place. A submit without a preceding preliminary
  // result is GENERIC_STREAM_FAILURE.
  Res ProcessEvent(RecognitionEvent* event);

  // Normalizes the result from its lattice against *new_context (a copy of
  // *old_context, updated); without a readable lattice, or when the n-best
  // fails, the error is logged and the top hypothesis is normalized alone
  // against a fresh copy of *old_context.
  Res NormalizeResult(const NormalizationContext* old_context, NormalizationContext* new_context,
                      bool with_alternates, RecognitionResult* result);
  Res NormalizeResult(const NormalizationContext* old_context, NormalizationContext* new_context,
                      bool with_alternates, PartialResult* result);

  const NormalizationContext* committed_context() const { return committed_context_.get(); }
  const NormalizationContext* pending_context() const { return pending_context_.get(); }

 private:
  Res ValidateParams(const Params& params) const;
  template <typename R>
  Res Normalize(const NormalizationContext* old_context, NormalizationContext* new_context,
                bool with_alternates, R* result);

  IncrementalNormParams params_;
  RecognizerSessionParams session_params_;
  NormalizedHypothesisGenerator generator_;
  std::unique_ptr<NormalizationContext> committed_context_;
  std::unique_ptr<NormalizationContext> pending_context_;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_TEXT_NORM_INCREMENTAL_RESULT_H_
