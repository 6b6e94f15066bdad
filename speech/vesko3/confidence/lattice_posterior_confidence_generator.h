// vesko::LatticePosteriorConfidenceGenerator: word and hypothesis
// confidences of a normalized hypothesis from lattice posteriors. Each word's
// posterior (stored with the hypothesis, or computed from the lattice) goes
// through a binary classifier resource whose class 1 means "the word is
// right"; the hypothesis gets the mean of the non-zero word confidences.
#ifndef SPEECH_VESKO3_CONFIDENCE_LATTICE_POSTERIOR_CONFIDENCE_GENERATOR_H_
#define SPEECH_VESKO3_CONFIDENCE_LATTICE_POSTERIOR_CONFIDENCE_GENERATOR_H_

#include <memory>
#include <vector>

#include "speech/portable/fst/lattice_arc.h"
#include "speech/common/status.h"

namespace fst {
template <class A>
class Fst;
}  // namespace fst

class AlignmentProto;

namespace speech {
class Classifier;
}  // namespace speech

namespace vesko {

class Hypothesis;
class Params;
class ResourceManager;

class LatticePosteriorConfidenceGenerator {
 public:
  // None without a vesko.ConfidenceParams extension (silently), or when the
  // classifier named by word_conf_params.model_ref is missing or not binary
  // (logged at ERROR).
  static std::unique_ptr<LatticePosteriorConfidenceGenerator> Create(
      const Params& params, const ResourceManager& manager);

  // Sets the confidences of the word segments of hypothesis's phone_align
  // and the hypothesis confidence. When the stored word_conf_feature list is
  // as long as the alignment, its lat_posterior values are used; otherwise
  // they come from `lattice` and replace the list.
  Res ComputeConfidences(const fst::Fst<nlp_fst::StdLatticeArc>& lattice,
                         Hypothesis* hypothesis) const;

  // Class-1 probabilities of the posteriors; 0 for a posterior that is not
  // above 0, without asking the classifier.
  Res ClassifyPosteriors(const std::vector<float>& posteriors,
                         std::vector<float>* probabilities) const;
  // Gives the word segments (non-zero olabel) of `alignment` the
  // probabilities of `posteriors` in turn, every other segment 0; *average
  // is the mean of the non-zero ones assigned (0 when none).
  Res AssignConfidences(const std::vector<float>& posteriors, AlignmentProto* alignment,
                        float* average) const;
  // The lattice posteriors of the alignment's words, in order.
  static Res PosteriorsFromLattice(const fst::Fst<nlp_fst::StdLatticeArc>& lattice,
                                   const AlignmentProto& alignment,
                                   std::vector<float>* posteriors);

 private:
  explicit LatticePosteriorConfidenceGenerator(
      std::shared_ptr<const speech::Classifier> classifier)
      : classifier_(std::move(classifier)) {}

  std::shared_ptr<const speech::Classifier> classifier_;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_CONFIDENCE_LATTICE_POSTERIOR_CONFIDENCE_GENERATOR_H_
