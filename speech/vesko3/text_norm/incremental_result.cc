/*
 * Rewrites the results and partial results of recognition events for display, using a hypothesis
 * generator and the text context left by earlier results. Init checks and translates the
 * parameters and starts with an empty committed context, so it must come before events.
 * ProcessEvent works on a pending copy of that context and commits it at once or, after a
 * preliminary result, when a submit event arrives. Results and partials share one template, which
 * generates hypotheses from the lattice and otherwise normalizes the top hypothesis already there.
 */
#include "speech/vesko3/text_norm/incremental_result.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "speech/alternates/util/alternates_nbest_builder.h"
#include "speech/common/error_codes.h"
#include "speech/portable/fst/lattice_bytes.h"
#include "speech/portable/fst/nlp_fst.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/text_norm/normalized_hypothesis_generator_params.pb.h"

namespace vesko {
namespace {

// The hypothesis the fallback normalizes. A non-speech hypothesis of rank 0
// is the top one; when it holds no hypothesis there is nothing to rewrite.
Hypothesis* FallbackHypothesis(RecognitionResult* result) {
  if (result->has_nonspeech_hypothesis() && result->nonspeech_hypothesis().rank() == 0) {
    if (!result->nonspeech_hypothesis().has_hypothesis()) return nullptr;
    return result->mutable_nonspeech_hypothesis()->mutable_hypothesis();
  }
  // A non-speech hypothesis of another rank does not count: at rank 1, the first ordinary
  // hypothesis is still the top one. Null tells the caller there is nothing to normalize.
  return result->hypothesis_size() > 0 ? result->mutable_hypothesis(0) : nullptr;
}

// An overload, so that the shared template can call the same name for both result types. Partial
// results are judged by their hypothesis list alone.
Hypothesis* FallbackHypothesis(PartialResult* result) {
  return result->hypothesis_size() > 0 ? result->mutable_hypothesis(0) : nullptr;
}

}  // namespace

// Stops at the first missing piece and changes no member, so a failed check leaves an earlier
// successful Init in force. It tests presence, not content; whether a reference resolves is left
// to the generator's Init.
Res IncrementalResult::ValidateParams(const Params& params) const {
  if (!params.HasExtension(RecognizerSessionParams::id)) {
    LOG(ERROR) << "Must specify a RecognizerSessionParams extension";
    return Res(INITIALIZATION_ERROR);
  }
  if (!params.HasExtension(IncrementalNormParams::id)) {
    LOG(ERROR) << "Must specify IncrementalNormParams extension";
    return Res(INITIALIZATION_ERROR);
  }
  const IncrementalNormParams& own = params.GetExtension(IncrementalNormParams::id);
  if (!own.has_symbol_table_ref()) {
    LOG(ERROR) << "Must specify symbol_table_ref";
    return Res(INITIALIZATION_ERROR);
  }
  if (!own.has_alternates_config()) {
    LOG(ERROR) << "Must specify alternates_config";
    return Res(INITIALIZATION_ERROR);
  }
  if (!own.alternates_config().has_generator_config()) {
    LOG(ERROR) << "Must specify alternates_config.generator_config()";
    return Res(INITIALIZATION_ERROR);
  }
  if (own.has_hotword_normalizer_resource()) {
    return Res(INITIALIZATION_ERROR, "hotword_normalizer_resource is set but will not be used.");
  }
  return Res();
}

Res IncrementalResult::Init(const Params& params,
                            const std::vector<SharedRuntimeNormalizer>& leading,
                            const std::vector<SharedRuntimeNormalizer>& trailing,
                            const ResourceManager* manager) {
  RETURN_IF_ERROR(ValidateParams(params));
  params_ = params.GetExtension(IncrementalNormParams::id);
  session_params_ = params.GetExtension(RecognizerSessionParams::id);

  // Works on a copy that still carries the session extension along with the rest. The references
  // are appended to this local copy, so a repeated Init does not add to the lists of the one
  // before.
  Params generator_params = params;
  NormalizedHypothesisGeneratorParams* own =
      generator_params.MutableExtension(NormalizedHypothesisGeneratorParams::id);
  for (const std::string& ref : params_.normalizer_ref()) own->add_normalizer_ref(ref);
  for (const std::string& ref : params_.offensive_word_normalizer_ref()) {
    own->add_offensive_word_normalizer_ref(ref);
  }
  if (params_.has_symbol_table_ref()) own->set_symbol_table_ref(params_.symbol_table_ref());
  own->set_num_nbest(params_.num_nbest());
  const IncrementalAlternatesConfig& alternates = params_.alternates_config();
  // The limit on lattice paths comes from the alternates generator's n-best size and is set
  // whether or not the session enables alternates.
  own->set_max_paths(alternates.generator_config().max_nbest());
  own->set_pretextnorm_alternates(alternates.pretextnorm_alternates());
  if (params_.has_space_symbol()) own->set_space_symbol(params_.space_symbol());
  RETURN_IF_ERROR(generator_.Init(generator_params, leading, trailing, manager));

  session_params_.mutable_alternate_params();
  // Reached only after the generator is ready. A new Init forgets the text so far, and a submit
  // right after it fails for lack of a pending context.
  committed_context_ = std::make_unique<NormalizationContext>();
  pending_context_.reset();
  return Res();
}

Res IncrementalResult::ProcessEvent(RecognitionEvent* event) {
  CHECK(event != nullptr);
  // Runs before the result is handled, so a result inside the submit event already continues the
  // preliminary text: after a preliminary "hello", a submitted "world" is normalized as its
  // continuation.
  if (event->event_type() == RecognitionEvent::RECOGNITION_SUBMIT_RESULT) {
    if (pending_context_ == nullptr) {
      return Res(GENERIC_STREAM_FAILURE,
                 "Empty pending_context. We got RECOGNITION_SUBMIT_RESULT without preceding "
                 "RECOGNITION_PRELIMINARY_RESULT recognition event.");
    }
    committed_context_ = std::move(pending_context_);
  }
  if (event->has_result()) {
    CHECK(committed_context_ != nullptr) << "IncrementalResult used before Init";
    // Starts from the committed context each time, so a second preliminary result replaces the
    // first one's pending text instead of extending it. If normalization fails, the committed
    // context is untouched.
    pending_context_ = std::make_unique<NormalizationContext>(*committed_context_);
    RETURN_IF_ERROR(NormalizeResult(committed_context_.get(), pending_context_.get(),
                                    session_params_.enable_alternates(),
                                    event->mutable_result()));
    // Moving leaves the pending context null, so a submit that follows a final result is refused.
    if (event->event_type() != RecognitionEvent::RECOGNITION_PRELIMINARY_RESULT) {
      committed_context_ = std::move(pending_context_);
    }
  }
  // Comes after the result, so a partial in the same event reads the context which that result may
  // just have committed.
  if (event->has_partial_result()) {
    if (committed_context_ == nullptr) {
      return Res(UNEXPECTED_INPUT, "Unable to Normalize Partial Parts, no context set.");
    }
    PartialResult* partial = event->mutable_partial_result();
    RETURN_IF_ERROR(generator_.NormalizePartialParts(*committed_context_, partial));
    if (session_params_.enable_partial_nbest() && partial->has_lattice_fst()) {
      // Generating hypotheses writes to the context it is given. The scratch copy takes those
      // changes and is dropped, because partial text may still change and must not be committed.
      NormalizationContext scratch = *committed_context_;
      RETURN_IF_ERROR(NormalizeResult(committed_context_.get(), &scratch, false, partial));
    }
  }
  return Res();
}

template <typename R>
Res IncrementalResult::Normalize(const NormalizationContext* old_context,
                                 NormalizationContext* new_context, bool with_alternates,
                                 R* result) {
  CHECK(new_context != nullptr);
  CHECK(result != nullptr);
  // Starts as an error, so a missing lattice takes the same fallback path as one that cannot be
  // read or processed.
  Res status(GENERIC_STREAM_FAILURE, "Result lattice is not set.");
  std::unique_ptr<fst::Fst<nlp_fst::StdLatticeArc>> lattice;
  if (result->has_lattice_fst()) {
    // The bytes come from upstream: bytes that do not read are no lattice.
    lattice = ReadLatticeBytes(result->lattice_fst());
    if (lattice == nullptr) {
      status = Res(GENERIC_STREAM_FAILURE,
                   absl::StrCat("Result lattice cannot be read (", result->lattice_fst().size(),
                                " bytes)."));
    }
  }
  if (lattice != nullptr) {
    std::unique_ptr<speech::AlternatesNbestBuilder> builder;
    // Without alternates the builder stays null and the generator receives an empty pointer.
    if (with_alternates) {
      const IncrementalAlternatesConfig& alternates = params_.alternates_config();
      builder = std::make_unique<speech::AlternatesNbestBuilder>(
          alternates.generator_config(), alternates.max_span_length(),
          session_params_.alternate_params());
    }
    status = generator_.GenerateFromLattice(*lattice, new_context, std::move(builder), result);
    lattice.reset();
  } else if (result->hypothesis_size() > 0 && !result->hypothesis(0).has_prenorm_text()) {
    // Saves the decoder's text before the fallback below overwrites it. A prenorm text that is
    // already set is kept.
    result->mutable_hypothesis(0)->set_prenorm_text(result->hypothesis(0).text());
  }
  if (status.IsError()) {
    LOG(ERROR) << status;
    // The failure is logged and not returned; only an error of the fallback itself reaches the
    // caller. The new context is first set back to the old one, since generation may have changed
    // it before failing, and the top hypothesis would then follow text that was not accepted. A
    // null old context means starting from an empty one.
    if (Hypothesis* top = FallbackHypothesis(result)) {
      *new_context = old_context != nullptr ? *old_context : NormalizationContext();
      RETURN_IF_ERROR(generator_.NormalizeHypothesis(new_context, top));
    }
  }
  return Res();
}

// The two overloads instantiate the template in this file, which keeps its body out of the header.
Res IncrementalResult::NormalizeResult(const NormalizationContext* old_context,
                                       NormalizationContext* new_context, bool with_alternates,
                                       RecognitionResult* result) {
  return Normalize(old_context, new_context, with_alternates, result);
}

Res IncrementalResult::NormalizeResult(const NormalizationContext* old_context,
                                       NormalizationContext* new_context, bool with_alternates,
                                       PartialResult* result) {
  return Normalize(old_context, new_context, with_alternates, result);
}

}  // namespace vesko
