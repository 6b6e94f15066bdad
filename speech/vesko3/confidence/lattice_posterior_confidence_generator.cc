/*
 * Turns lattice posteriors into confidences by chaining three steps: obtain one posterior per
 * word, map each through the classifier, then write the results into the alignment and average
 * them. ComputeConfidences drives the chain and picks the source of the posteriors; the other
 * methods hold no state between calls and share only the classifier that Create looked up. Errors
 * travel back as Res, while a classifier that returns the wrong number of outputs aborts the
 * process.
 */
#include "speech/vesko3/confidence/lattice_posterior_confidence_generator.h"

#include <any>
#include <string>

#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/decoder/common/alignment.h"
#include "speech/decoder/confidence/classifier.h"
#include "speech/decoder/confidence/lattice_posterior.h"
#include "speech/portable/fst/nlp_fst.h"
#include "speech/vesko3/api/recognizer.pb.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/confidence/confidence_params.pb.h"
#include "speech/vesko3/core/params.pb.h"

namespace vesko {

std::unique_ptr<LatticePosteriorConfidenceGenerator> LatticePosteriorConfidenceGenerator::Create(
    const Params& params, const ResourceManager& manager) {
  if (!params.HasExtension(ConfidenceParams::id)) return nullptr;
  const std::string& name =
      params.GetExtension(ConfidenceParams::id).word_conf_params().model_ref();
  // Must stay alive until the end of Create, because classifier points at the shared_ptr stored
  // inside it.
  std::any holder;
  // The pointer form of any_cast yields null on a type mismatch instead of throwing, so a failed
  // lookup and a resource of another type meet in the same check below.
  const auto* classifier = manager.GetResource(name, &holder).IsError()
                               ? nullptr
                               : std::any_cast<std::shared_ptr<const speech::Classifier>>(&holder);
  if (classifier == nullptr || *classifier == nullptr) {
    LOG(ERROR) << "Failed to get confidence classifier " << name;
    return nullptr;
  }
  // ClassifyPosteriors reads output 1 and insists on two outputs, so other classifiers are turned
  // away here, before they could trip its CHECK.
  if ((*classifier)->NumClasses() != 2) {
    LOG(ERROR) << "Expect binary classifier for confidence computation.";
    return nullptr;
  }
  // The constructor is private, which rules out std::make_unique. Copying the shared_ptr keeps the
  // classifier alive after holder is gone.
  return std::unique_ptr<LatticePosteriorConfidenceGenerator>(
      new LatticePosteriorConfidenceGenerator(*classifier));
}

Res LatticePosteriorConfidenceGenerator::ClassifyPosteriors(
    const std::vector<float>& posteriors, std::vector<float>* probabilities) const {
  probabilities->clear();
  probabilities->reserve(posteriors.size());
  std::vector<float> binary_prob;
  for (float p : posteriors) {
    // Written as a negation so that NaN also gets 0, as zero and negative values do.
    if (!(p > 0)) {
      probabilities->push_back(0);
      continue;
    }
    RETURN_IF_ERROR(classifier_->Classify({p}, &binary_prob));
    CHECK(binary_prob.size() == 2) << "Expected word_conf_classifier_ to be a binary classifier";
    probabilities->push_back(binary_prob[1]);
  }
  return Res();
}

Res LatticePosteriorConfidenceGenerator::AssignConfidences(const std::vector<float>& posteriors,
                                                           AlignmentProto* alignment,
                                                           float* average) const {
  std::vector<float> probabilities;
  RETURN_IF_ERROR(ClassifyPosteriors(posteriors, &probabilities));
  size_t i = 0;
  double sum = 0;
  int counted = 0;
  for (AlignmentProto::Segment& segment : *alignment->mutable_segment()) {
    // Clears any earlier confidence first, so gaps do not keep a stale value.
    segment.set_confidence(0);
    if (segment.olabel() == 0) continue;
    // Posteriors are consumed per word, not per segment; surplus ones are ignored. On this error
    // the segments already visited keep their new values and *average is not written.
    if (i >= probabilities.size()) {
      return Res(UNEXPECTED_INPUT, absl::StrCat("Too few word_confidences values found, ", i,
                                                " vs. ", probabilities.size()));
    }
    const float probability = probabilities[i++];
    segment.set_confidence(probability);
    // Zeros stay out of the mean: 0.6, 0 and 0.8 average to 0.7, not 0.47.
    if (probability != 0) {
      sum += probability;
      ++counted;
    }
  }
  *average = counted == 0 ? 0.0f : static_cast<float>(sum / counted);
  return Res();
}

Res LatticePosteriorConfidenceGenerator::PosteriorsFromLattice(
    const fst::Fst<nlp_fst::StdLatticeArc>& lattice, const AlignmentProto& alignment,
    std::vector<float>* posteriors) {
  speech::Alignment read;
  if (read.ReadFromProto(alignment) != 0) return Res(UNEXPECTED_INPUT, "cannot read alignment");
  speech::LatticePosterior posterior;
  if (!posterior.Init(lattice)) return Res(UNEXPECTED_INPUT, "LatticePosterior::Init failed");
  // One value per segment; the words' values are kept.
  std::vector<float> per_segment;
  posterior.WordPosteriors(read, &per_segment);
  posteriors->clear();
  // Bounded by both lengths, so neither vector is read past its end if they differ.
  for (size_t k = 0; k < per_segment.size() && k < read.segments().size(); ++k) {
    if (read.segments()[k].olabel != 0) posteriors->push_back(per_segment[k]);
  }
  return Res();
}

Res LatticePosteriorConfidenceGenerator::ComputeConfidences(
    const fst::Fst<nlp_fst::StdLatticeArc>& lattice, Hypothesis* hypothesis) const {
  if (!hypothesis->has_phone_align()) return Res();
  AlignmentProto* alignment = hypothesis->mutable_phone_align();
  float average = 0;
  // An empty alignment with an empty list also matches, which gives confidence 0 without touching
  // the lattice.
  if (alignment->segment_size() == hypothesis->word_conf_feature_size()) {
    std::vector<float> posteriors;
    for (const speech::WordConfFeature& feature : hypothesis->word_conf_feature()) {
      posteriors.push_back(feature.lat_posterior());
    }
    RETURN_IF_ERROR(AssignConfidences(posteriors, alignment, &average));
  } else {
    std::vector<float> posteriors;
    RETURN_IF_ERROR(PosteriorsFromLattice(lattice, *alignment, &posteriors));
    RETURN_IF_ERROR(AssignConfidences(posteriors, alignment, &average));
    // Replaced only after both steps succeeded, so a failure leaves the stored list intact. The
    // new list has one entry per word: three segments with one gap give two entries, and a later
    // call would go to the lattice again.
    hypothesis->clear_word_conf_feature();
    for (float p : posteriors) hypothesis->add_word_conf_feature()->set_lat_posterior(p);
  }
  hypothesis->set_confidence(average);
  return Res();
}

}  // namespace vesko
