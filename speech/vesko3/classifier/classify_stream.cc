/*
 * Picks the probabilities of a chosen set of states for each input frame. Init resolves the
 * classifier and fixes the selection; ComputeFrame then runs the classifier on channel 0 and
 * copies the selected values out, so Init must succeed first. The lookups rely on the index checks
 * in Init and on the class count staying the same.
 */
#include "speech/vesko3/classifier/classify_stream.h"

#include <cstddef>
#include <utility>

#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/core/registry.h"

namespace vesko {

Res ClassifyStream::Init(const Params& params) {
  const ClassifyParams& p = params.GetExtension(ClassifyParams::id);
  if (!p.has_classifier_ref()) {
    return Res(INITIALIZATION_ERROR, "Must set model_ref in ClassifyStreamParams");
  }
  const ResourceManager* rm = GetResourceManager();
  CHECK(rm != NULL) << "Failed to get resource manager";
  const speech::Classifier* classifier = nullptr;
  RETURN_IF_ERROR(rm->GetResource(p.classifier_ref(), &classifier));
  const int n = classifier->NumClasses();
  std::vector<int32_t> selected;
  for (int i = 0; i < p.selected_state_indices_size(); ++i) {
    const int32_t v = p.selected_state_indices(i);
    if (v < 0 || v >= n) {
      return Res(INITIALIZATION_ERROR,
                 absl::StrCat("selected_state_indices[", i, "] (", v,
                              ") is not within 0 and total number of states (",
                              n, ")"));
    }
    // Order and duplicates are kept: [1, 0, 1] gives three outputs, from classes 1, 0 and 1.
    selected.push_back(v);
  }
  if (selected.empty()) {
    for (int32_t k = 0; k < n; ++k) selected.push_back(k);
  }
  // Members change only after the checks have passed, so a failed Init keeps the earlier setup.
  classifier_ = classifier;
  selected_states_ = std::move(selected);
  output_dimension = static_cast<int32_t>(selected_states_.size());
  return Res();
}

Res ClassifyStream::ComputeFrame(const Frame& input, Frame* output) {
  CHECK(classifier_ != nullptr) << "Stream '" << name() << "' is not initialised.";
  static const std::vector<float> kNone;
  const std::vector<float>& features =
      input.channels.empty() ? kNone : input.channels[0];
  // Classify may append to its output, so values left from the previous frame would be read again
  // as this frame's.
  probabilities_.clear();
  RETURN_IF_ERROR(classifier_->Classify(features, &probabilities_));
  const int n = classifier_->NumClasses();
  // Selected indices are below the class count, so n probabilities are enough to keep the lookups
  // below in range; extra values are ignored.
  if (probabilities_.size() < static_cast<size_t>(n)) {
    return Res(GENERIC_STREAM_FAILURE,
               absl::StrCat(name(), ": Classifier gave ", probabilities_.size(),
                            " probabilities for ", n, " classes."));
  }
  std::vector<float>* out = &output->channels[0];
  CHECK(out->size() == selected_states_.size());
  for (size_t i = 0; i < selected_states_.size(); ++i) {
    (*out)[i] = probabilities_[selected_states_[i]];
  }
  return Res();
}

}  // namespace vesko
