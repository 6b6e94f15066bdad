/*
 * Loads the three kinds of acoustic model from the file named in their params and registers a
 * builder and a prefetcher for each. The three public load functions share one template and differ
 * only in the model type; the builders pass them on as factory functions. The prefetchers likewise
 * share a helper that forwards the interruption callback to the model.
 */
#include "speech/vesko3/resource/acoustic_model_resource.h"

#include <memory>
#include <string>

#include "speech/portable/core/path.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/resource/acoustic_model_params.pb.h"

namespace vesko {
namespace {

// Model is deduced from out, so the wrappers below need not name it. On success the caller owns
// *out; on any error *out is left as it was.
template <typename Model>
Res LoadModel(const Params& params, const Dirs& dirs, Model** out) {
  if (!params.HasExtension(AcousticModelParams::id)) {
    return Res(INITIALIZATION_ERROR,
               "Invalid params - does not contain AcousticModelParams");
  }
  const AcousticModelParams& model_params =
      params.GetExtension(AcousticModelParams::id);
  // An unset filename reads as empty in protobuf, so this covers both a missing and an empty name.
  if (model_params.filename().empty()) {
    return Res(INITIALIZATION_ERROR,
               "Invalid AcousticModelParams - filename not specified");
  }
  std::string path;
  RETURN_IF_ERROR(FindFileOnPath(model_params.filename(), dirs, &path));
  // Held by a unique_ptr until loading has succeeded, so the early return on a Load error frees
  // the model.
  auto model = std::make_unique<Model>();
  RETURN_IF_ERROR(model->Load(path));
  *out = model.release();
  return Res();
}

// A null model is skipped quietly. The callback is passed on unchecked and may be null, as the
// prefetch test does.
template <typename Model>
void PrefetchModel(const Model* model,
                   const speech::InterruptedCallback* callback) {
  if (model != nullptr) model->Prefetch(callback);
}

}  // namespace

Res LoadFloatAcousticModel(const Params& params, const Dirs& dirs,
                           MMapAcousticModel<float>** out) {
  return LoadModel(params, dirs, out);
}

Res LoadHybridIntegerAcousticModel(const Params& params, const Dirs& dirs,
                                   HybridIntegerAcousticModel** out) {
  return LoadModel(params, dirs, out);
}

Res LoadIntegerAcousticModel(const Params& params, const Dirs& dirs,
                             IntegerAcousticModel** out) {
  return LoadModel(params, dirs, out);
}

// The string is the classname by which a ResourceDef selects this builder, so changing it breaks
// existing definitions.
FloatAcousticModelResourceBuilder::FloatAcousticModelResourceBuilder()
    : ResourceBuilderBase(
          "FloatAcousticModel",
          IndependentFactory<MMapAcousticModel<float>>(&LoadFloatAcousticModel)) {}

HybridIntegerAcousticModelResourceBuilder::HybridIntegerAcousticModelResourceBuilder()
    : ResourceBuilderBase("HybridIntegerAcousticModel",
                          IndependentFactory<HybridIntegerAcousticModel>(
                              &LoadHybridIntegerAcousticModel)) {}

IntegerAcousticModelResourceBuilder::IntegerAcousticModelResourceBuilder()
    : ResourceBuilderBase(
          "IntegerAcousticModel",
          IndependentFactory<IntegerAcousticModel>(&LoadIntegerAcousticModel)) {}

void FloatAcousticModelRegisteredResourcePrefetcher::Prefetch(
    const speech::InterruptedCallback* callback) {
  // Asks for the concrete model type, although the header has the builder store the model as a
  // FloatModelInterface.
  PrefetchModel(resource<MMapAcousticModel<float>>(), callback);
}

void HybridIntegerAcousticModelRegisteredResourcePrefetcher::Prefetch(
    const speech::InterruptedCallback* callback) {
  PrefetchModel(resource<HybridIntegerAcousticModel>(), callback);
}

void IntegerAcousticModelRegisteredResourcePrefetcher::Prefetch(
    const speech::InterruptedCallback* callback) {
  PrefetchModel(resource<IntegerAcousticModel>(), callback);
}

// Nothing else in this file creates the builders or prefetchers; these registrations are what ties
// them in.
REGISTER_CLASS(FloatAcousticModelResourceBuilder);
REGISTER_CLASS(FloatAcousticModelRegisteredResourcePrefetcher);
REGISTER_CLASS(HybridIntegerAcousticModelResourceBuilder);
REGISTER_CLASS(HybridIntegerAcousticModelRegisteredResourcePrefetcher);
REGISTER_CLASS(IntegerAcousticModelResourceBuilder);
REGISTER_CLASS(IntegerAcousticModelRegisteredResourcePrefetcher);

}  // namespace vesko
