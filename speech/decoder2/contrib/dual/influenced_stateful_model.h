// speech_decoder::InfluencedStatefulModel: a label model biased by rescoring
// components. Its state spaces pair the wrapped model's state space with an
// InfluenceModel; a pair state is (model state, LM state).
//
// How the influence works in the dual search:
// - GetCosts: the model's costs of a pair's model state, where the best
//   labels (all below 1e20 when max_influenced_labels of DualSearchParams is
//   0, else those below the histogram threshold for max_influenced_labels
//   costs) are re-priced with the LM weights of the pair's LM state. Label 0,
//   the blank, is never re-priced.
// - Expand: the model re-prices the label with the LM weights before its
//   absolute and relative thresholds apply; the LM state advances. A negative
//   label does not reach the model: its costs are the LM's alone and the next
//   model state is 0.
// - Loop: the model takes the blank; the LM state stays.
// Init fails (false) without valid components, and, when
// max_influenced_labels > 0, for a max_model_cost or histogram_buckets that
// leaves no histogram bucket.
#ifndef SPEECH_DECODER2_CONTRIB_DUAL_INFLUENCED_STATEFUL_MODEL_H_
#define SPEECH_DECODER2_CONTRIB_DUAL_INFLUENCED_STATEFUL_MODEL_H_

#include <memory>

#include "speech/decoder2/contrib/dual/influence_model.h"
#include "speech/decoder2/contrib/dual/kefo/basic_rnnt_model.h"
#include "speech/decoder2/contrib/dual/pair_model_state_space.h"
#include "speech/decoder2/rescoring/rescoring_components.h"

namespace speech_decoder {

class InfluencedStatefulModel : public StatefulModel {
 public:
  InfluencedStatefulModel(std::unique_ptr<StatefulModel> model,
                          std::unique_ptr<RescoringComponents> components)
      : model_(std::move(model)), components_(std::move(components)) {}

  // A PairModelStateSpace<ModelStateSpace, InfluenceModel> over a new state
  // space of the wrapped model and a new InfluenceModel over the components.
  ModelStateSpace* CreateStateSpace() override;

  StatefulModel* model() const { return model_.get(); }
  RescoringComponents* components() const { return components_.get(); }

 private:
  std::unique_ptr<StatefulModel> model_;
  std::unique_ptr<RescoringComponents> components_;
};

}  // namespace speech_decoder

#endif  // SPEECH_DECODER2_CONTRIB_DUAL_INFLUENCED_STATEFUL_MODEL_H_
