// vesko::NormalizedHypothesisGenerator: the phone recognizer's display text
// of recognizer output. It owns the session's chains of runtime normalizers
// (the main chain, which a request can edit through the session resource
// "contextual_denorm", and the offensive-word chain), builds the normalized
// n-best of a result's lattice with word confidences, normalizes the parts of
// partial results against the committed context and regroups the normalized
// words into parts, and normalizes a single hypothesis when no lattice is
// available. The chain in use is written to the session logger.
//
// Parameters: vesko.NormalizedHypothesisGeneratorParams and the session's
// vesko.RecognizerSessionParams. Used by one pipeline thread; the normalizers
// and symbol tables are shared resources that outlive it.
#ifndef SPEECH_VESKO3_TEXT_NORM_NORMALIZED_HYPOTHESIS_GENERATOR_H_
#define SPEECH_VESKO3_TEXT_NORM_NORMALIZED_HYPOTHESIS_GENERATOR_H_

#include <memory>
#include <string>
#include <vector>

#include "speech/alternates/util/alternates_nbest_builder.h"
#include "speech/common/status.h"
#include "speech/portable/fst/lattice_arc.h"
#include "speech/vesko3/api/recognizer.pb.h"
#include "speech/vesko3/fst/normalized_nbest.h"
#include "speech/vesko3/text_norm/runtime_normalizer.h"
#include "speech/vesko3/text_norm/util.h"

namespace fst {
class SymbolTable;
template <class A>
class Fst;
}  // namespace fst

namespace vesko {

class ContextualDenorm;
class LatticePosteriorConfidenceGenerator;
class NormalizedHypothesisGeneratorParams;
class Params;
class ResourceManager;

class NormalizedHypothesisGenerator {
 public:
  using Lattice = fst::Fst<nlp_fst::StdLatticeArc>;

  NormalizedHypothesisGenerator();
  ~NormalizedHypothesisGenerator();

  // INITIALIZATION_ERROR for num_nbest or max_paths below 1 and for a null
  // leading or trailing normalizer; resource errors unchanged.
  Res Init(const Params& params, const std::vector<SharedRuntimeNormalizer>& leading,
           const std::vector<SharedRuntimeNormalizer>& trailing, const ResourceManager* manager);

  // Replaces the result's hypotheses by the normalized n-best of `lattice`,
  // with word confidences, normalized against *context (updated from the new
  // top hypothesis). The builder, when given, builds the top hypothesis'
  // alternates and is released. A result only also gets the phonemes of its
  // old top hypothesis' state alignment.
  Res GenerateFromLattice(const Lattice& lattice, NormalizationContext* context,
                          std::unique_ptr<speech::AlternatesNbestBuilder> builder,
                          RecognitionResult* result) const;
  Res GenerateFromLattice(const Lattice& lattice, NormalizationContext* context,
                          std::unique_ptr<speech::AlternatesNbestBuilder> builder,
                          PartialResult* result) const;

  // Normalizes the parts of *partial_result as one text against `context`
  // and regroups the words into parts by the stability of the part each
  // word came from. A normalizer that changes the number of words collapses
  // the parts into one (logged).
  Res NormalizePartialParts(const NormalizationContext& context,
                            PartialResult* partial_result) const;

  // Normalizes one hypothesis (its phone alignment's words, or its text)
  // against *context (may be null), which then takes its texts. Nothing for
  // a null hypothesis.
  Res NormalizeHypothesis(NormalizationContext* context, Hypothesis* hypothesis) const;

  // The normalizer names written to the session log by Init.
  const std::vector<std::string>& logged_names() const { return logged_names_; }
  const RuntimeNormalizerList& normalizers() const { return normalizers_; }

  // Frames given to each part of a partial result: the partial's duration in
  // frames per part, or 100 when that is below 1000 or unknown.
  static int64_t FramesPerPart(const PartialResult& partial_result);

 private:
  // Applies the request's edit to the references of the main chain.
  void ApplyContextualDenorm(const ContextualDenorm& denorm, const ResourceManager* manager,
                             std::vector<std::string>* refs) const;
  // Whether a resource of that name exists; otherwise logged.
  bool CheckNormalizerRef(const ResourceManager* manager, const std::string& ref,
                          const std::string& operation) const;
  Res BuildPartsText(const PartialResult& partial_result, int64_t frames_per_part,
                     std::string* prenorm, NormalizedText* output) const;
  Res Generate(const Lattice& lattice, NormalizationContext* context,
               std::unique_ptr<speech::AlternatesNbestBuilder> builder, const Hypothesis* old,
               std::vector<Hypothesis>* hyps) const;

  RuntimeNormalizerList normalizers_;
  RuntimeNormalizerList offensive_word_normalizers_;
  bool has_normalizers_ = false;
  std::unique_ptr<NormalizedNbestGenerator> nbest_;
  std::unique_ptr<LatticePosteriorConfidenceGenerator> confidence_;
  const fst::SymbolTable* symbols_ = nullptr;
  const fst::SymbolTable* hmm_symbols_ = nullptr;
  EpsilonLabelSet skip_labels_;
  std::vector<std::string> logged_names_;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_TEXT_NORM_NORMALIZED_HYPOTHESIS_GENERATOR_H_
