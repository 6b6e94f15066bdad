// The acoustic-model resources "FloatAcousticModel", "HybridIntegerAcousticModel"
// and "IntegerAcousticModel": each loads the model file that AcousticModelParams
// names, and each has a prefetcher that pages the file in.
//
// The float and the hybrid model are stored as
// std::shared_ptr<const speech::AcousticModelInterface<float, float>>, so that
// every float consumer takes either; the integer model is stored as
// std::shared_ptr<const IntegerAcousticModel> and found only under that type.
#ifndef SPEECH_VESKO3_RESOURCE_ACOUSTIC_MODEL_RESOURCE_H_
#define SPEECH_VESKO3_RESOURCE_ACOUSTIC_MODEL_RESOURCE_H_

#include "speech/vesko3/acoustic_model/acoustic_model_interface.h"
#include "speech/vesko3/acoustic_model/hybrid_integer_acoustic_model.h"
#include "speech/vesko3/acoustic_model/integer_acoustic_model.h"
#include "speech/vesko3/acoustic_model/mmap_acoustic_model.h"
#include "speech/vesko3/resource/resource_builder.h"

namespace vesko {

using FloatModelInterface = speech::AcousticModelInterface<float, float>;

// Read AcousticModelParams, resolve the file name against dirs and load a
// new model from it.
Res LoadFloatAcousticModel(const Params& params, const Dirs& dirs,
                           MMapAcousticModel<float>** out);
Res LoadHybridIntegerAcousticModel(const Params& params, const Dirs& dirs,
                                   HybridIntegerAcousticModel** out);
Res LoadIntegerAcousticModel(const Params& params, const Dirs& dirs,
                             IntegerAcousticModel** out);

class FloatAcousticModelResourceBuilder
    : public ResourceBuilderBase<MMapAcousticModel<float>,
                                 const FloatModelInterface> {
 public:
  FloatAcousticModelResourceBuilder();
};

class HybridIntegerAcousticModelResourceBuilder
    : public ResourceBuilderBase<HybridIntegerAcousticModel,
                                 const FloatModelInterface> {
 public:
  HybridIntegerAcousticModelResourceBuilder();
};

class IntegerAcousticModelResourceBuilder
    : public ResourceBuilderBase<IntegerAcousticModel, const IntegerAcousticModel> {
 public:
  IntegerAcousticModelResourceBuilder();
};

// Each touches one byte of every page of its model's file, stopping early
// when the callback reports an interruption. They never own the model.
class FloatAcousticModelRegisteredResourcePrefetcher
    : public RegisteredResourcePrefetcher {
 public:
  void Prefetch(const speech::InterruptedCallback* callback) override;
};

class HybridIntegerAcousticModelRegisteredResourcePrefetcher
    : public RegisteredResourcePrefetcher {
 public:
  void Prefetch(const speech::InterruptedCallback* callback) override;
};

class IntegerAcousticModelRegisteredResourcePrefetcher
    : public RegisteredResourcePrefetcher {
 public:
  void Prefetch(const speech::InterruptedCallback* callback) override;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_RESOURCE_ACOUSTIC_MODEL_RESOURCE_H_
