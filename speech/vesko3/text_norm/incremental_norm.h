// vesko::IncrementalNorm ("IncrementalNorm"): a pass-through stream after the
// decoder that rewrites recognition events for display. The hypotheses of
// every final and preliminary result become the normalized n-best of the
// result's lattice (with alternates on the top hypothesis when the session
// asks for them); the parts of every partial result are renormalized as one
// text and mapped back onto parts, so each part's stability stays with the
// words that came from it; with partial n-best, a partial's hypotheses
// become the normalized n-best of its lattice. Each segment is normalized in
// the context of the last committed one. Events are copied, never changed;
// every other object passes unchanged.
//
// Parameters: vesko.IncrementalNormParams and vesko.RecognizerSessionParams
// (both required). Read by one thread.
#ifndef SPEECH_VESKO3_TEXT_NORM_INCREMENTAL_NORM_H_
#define SPEECH_VESKO3_TEXT_NORM_INCREMENTAL_NORM_H_

#include <memory>
#include <string>

#include "speech/vesko3/api/recognizer.pb.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/fst/normalized_nbest.h"
#include "speech/vesko3/pipeline/stream.h"
#include "speech/vesko3/text_norm/incremental_norm_params.pb.h"
#include "speech/vesko3/text_norm/runtime_normalizer.h"

namespace vesko {

class IncrementalNorm : public TransitStream {
 public:
  // The synthetic length in frames of each part of a partial result.
  static constexpr int kFramesPerWord = 100;

  // INITIALIZATION_ERROR without either parameter extension, without
  // symbol_table_ref or without alternates_config.generator_config; resource
  // errors unchanged. Init may run again: it starts afresh.
  Res Init(const Params& params) override;
  // UNEXPECTED_INPUT for a lattice that cannot be read or is cyclic;
  // normalizer and alternates errors unchanged.
  Res Read(ObjectPtr* out) override;

 private:
  InputStream* input_stream() const { return input().get(); }

  Res CheckParams(const Params& params) const;
  Res NormalizeResult(NormalizationContext* context, bool with_alternates,
                      RecognitionResult* result);
  Res NormalizePartial(PartialResult* partial_result);
  Res BuildPartialText(const PartialResult& partial_result, std::string* prenorm,
                       NormalizedText* output) const;

  RuntimeNormalizerList normalizers_;
  RuntimeNormalizerList offensive_word_normalizers_;
  bool has_normalizers_ = false;
  IncrementalNormParams params_;
  RecognizerSessionParams session_params_;
  std::unique_ptr<NormalizedNbest> nbest_;
  const fst::SymbolTable* symbols_ = nullptr;
  std::unique_ptr<NormalizationContext> committed_context_;
  std::unique_ptr<NormalizationContext> pending_context_;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_TEXT_NORM_INCREMENTAL_NORM_H_
