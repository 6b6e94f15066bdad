// speech::AcousticModelInterface: a Gaussian-mixture acoustic model that,
// for every acoustic state, scores feature frames of type F as costs of
// type S (scaled negative log-likelihoods; smaller is better).
//
// Models are shared read-only between pipelines and threads through shared
// pointers to const. Operations these models do not provide are fatal.
#ifndef SPEECH_VESKO3_ACOUSTIC_MODEL_ACOUSTIC_MODEL_INTERFACE_H_
#define SPEECH_VESKO3_ACOUSTIC_MODEL_ACOUSTIC_MODEL_INTERFACE_H_

#include <string>
#include <vector>

#include "base/logging.h"
#include "speech/decoder/interfaces/hmm_list.h"
#include "speech/vesko3/acoustic_model/acoustic_scorer_interface.h"

namespace speech {

class AcousticModelInterfaceBase {
 public:
  virtual ~AcousticModelInterfaceBase() = default;
};

template <typename F, typename S>
class AcousticModelInterface : public AcousticModelInterfaceBase {
 public:
  using FeatureType = F;
  using ScoreType = S;

  ~AcousticModelInterface() override = default;

  virtual std::string GetName() const {
    LOG(FATAL) << "GetName() is unimplemented.";
    return std::string();
  }
  virtual std::string GetFrontendConfig() const {
    LOG(FATAL) << "GetFrontendConfig() is unimplemented.";
    return std::string();
  }
  virtual std::string GetFeatureType() const {
    LOG(FATAL) << "GetFeatureType() is unimplemented.";
    return std::string();
  }
  // The model's HMM list; empty when the model has none.
  virtual const HmmList& GetHmmList() const = 0;
  virtual const void* GetLookAheadScorer() const {
    LOG(FATAL) << "GetLookAheadScorer() is unimplemented.";
    return nullptr;
  }
  virtual const std::vector<int>* GetBase2LookAheadMapping() const {
    LOG(FATAL) << "GetBase2LookAheadMapping() is unimplemented.";
    return nullptr;
  }
  virtual AcousticModelInterface* Copy() const {
    LOG(FATAL) << "Copy() is unimplemented.";
    return nullptr;
  }
  // The model's shared scorer, created on first use; a prototype that users
  // clone.
  virtual const AcousticScorerInterface<F, S>* GetScorer() const = 0;
  virtual const void* GetLookAheadScorer(int level) const {
    LOG(FATAL) << "GetLookAheadScorer() is unimplemented.";
    return nullptr;
  }
  // The model's shared Gaussian selection, or null without one.
  virtual const GaussSelectionInterface<F>* GetGaussSelection() const = 0;
  virtual const std::vector<float>* GetDurationTable() const {
    LOG(FATAL) << "GetDurationTable() is unimplemented.";
    return nullptr;
  }
};

}  // namespace speech

#endif  // SPEECH_VESKO3_ACOUSTIC_MODEL_ACOUSTIC_MODEL_INTERFACE_H_
