/*
 * Turns decoder parameters into a dual-search graph by resolving resources, making network
 * runners, creating the label model and, if asked, wrapping it with a rescoring LM. The steps run
 * from cheap lookups to costlier construction, and the first error status ends the build. The
 * finished model is handed to the graph, which owns it, while the FST is passed on as a plain
 * pointer obtained from the resource manager.
 */
#include "speech/decoder2/contrib/dual/kefo/kefo_rnn_fst_decoder_graph.h"

#include <utility>

#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/decoder2/contrib/dual/dual_decoder_graph.h"
#include "speech/decoder2/contrib/dual/influenced_stateful_model.h"
#include "speech/decoder2/contrib/dual/kefo/kefo_rnn_fst_decoder_params.pb.h"
#include "speech/decoder2/contrib/dual/kefo/kefo_rnnt_model.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/decoder/rescoring_lm.h"
#include "speech/vesko3/lstm/lstm_resources.h"

namespace speech {

vesko::Res KefoRnnFstDecoderGraphBuilder::Build(
    const vesko::ResourceManager& manager, const vesko::DecoderParams& params,
    std::unique_ptr<speech_decoder::DecoderGraph>* out) {
  const vesko::FstDecoderParams& fst_params = params.GetExtension(vesko::FstDecoderParams::id);
  const nlp_fst::StdFst* fst = nullptr;
  // The graph FST is looked up first, so a missing FST is reported even when the model type is
  // wrong as well.
  vesko::Res status = manager.GetResource(fst_params.decoder_fst_ref(), &fst);
  if (status.IsError()) return status;

  const auto& kefo_params =
      params.GetExtension(speech_decoder::KefoRnnFstDecoderParams::id);
  if (kefo_params.model_type() != speech_decoder::KefoRnnFstDecoderParams::RNNT) {
    return vesko::Res(vesko::INITIALIZATION_ERROR, "Cannot create model.");
  }
  const auto& model_params = kefo_params.GetExtension(speech_decoder::KefoRnntModelParams::id);
  const vesko::NeuralNetworkResource* decoder_network = nullptr;
  status = manager.GetResource(model_params.decoder_network_ref(), &decoder_network);
  if (status.IsError()) return status;
  const vesko::NeuralNetworkResource* joint_network = nullptr;
  // Both networks are resolved before a runner is made from either, so a missing joint network
  // costs no runner.
  status = manager.GetResource(model_params.joint_network_ref(), &joint_network);
  if (status.IsError()) return status;

  // A network the kefo engine refuses, or an accelerator's model, has no
  // runner here: a configuration error of the request.
  std::unique_ptr<kefo::InferenceRunner> decoder_runner;
  status =
      decoder_network->MakeInferenceRunner(model_params.decoder_network_ref(), &decoder_runner);
  if (status.IsError()) return status;
  std::unique_ptr<kefo::InferenceRunner> joint_runner;
  status = joint_network->MakeInferenceRunner(model_params.joint_network_ref(), &joint_runner);
  if (status.IsError()) return status;

  // Create validates the parameters against the prediction network's
  // input count before it builds anything.
  std::unique_ptr<speech_decoder::KefoRnntModel> rnnt_model;
  // Both runners are moved away here and must not be used below, whether or not Create succeeds.
  status = speech_decoder::KefoRnntModel::Create(kefo_params, std::move(decoder_runner),
                                                 std::move(joint_runner), &rnnt_model);
  if (status.IsError()) return status;
  // Covers an OK status that comes without a model, which would otherwise put a null model into
  // the graph.
  if (rnnt_model == nullptr) {
    return vesko::Res(vesko::INITIALIZATION_ERROR, "Cannot create model.");
  }
  // Held through the base type so that the influenced wrapper can take the plain model's place
  // below.
  std::unique_ptr<speech_decoder::StatefulModel> model = std::move(rnnt_model);

  if (kefo_params.has_rescoring()) {
    std::unique_ptr<speech_decoder::RescoringComponents> components;
    status = vesko::RescoringLmFactory::Create(manager, kefo_params.rescoring(),
                                               /*word_symbols=*/nullptr,
                                               /*allow_partial=*/true, &components);
    if (status.IsError()) return status;
    // An OK status does not promise a usable LM, since partial components are allowed. Unless both
    // the LM and the weight combiner are present, the plain model is kept and the build still
    // succeeds; a rescoring type of NONE ends this way.
    if (components != nullptr && components->rescoring_lm() != nullptr &&
        components->weight_combiner() != nullptr) {
      model = std::make_unique<speech_decoder::InfluencedStatefulModel>(std::move(model),
                                                                        std::move(components));
    }
  }

  *out = std::make_unique<speech_decoder::DualDecoderGraph>(std::move(model), fst);
  // *out is assigned only on this path, so after an error the caller's pointer is as it was.
  return vesko::Res::OK();
}

// Registers the builder during static initialisation, so lookups by type work only in binaries
// that link this object file. A second registration under the same key is asked to be fatal.
static const KeyedRegistrar<vesko::FstDecoderParams_DecoderGraphType,
                            vesko::DecoderGraphBuilder, KefoRnnFstDecoderGraphBuilder>
    kefo_rnn_fst_decoder_graph_builder_registrar(vesko::FstDecoderParams::KEFO_RNN_FST,
                                                 OnDuplicateKey::kFatal, __FILE__, __LINE__);

}  // namespace speech
