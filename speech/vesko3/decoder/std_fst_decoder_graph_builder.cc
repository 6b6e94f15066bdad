/*
 * Resolves the FST named in the decoder parameters and wraps it in a decoder graph, while a static
 * registrar makes the builder obtainable by its graph type.
 */
#include "speech/vesko3/decoder/std_fst_decoder_graph_builder.h"

#include "speech/vesko3/api/resource_manager.h"

namespace vesko {

Res StdFstDecoderGraphBuilder::Build(const ResourceManager& manager,
                                     const DecoderParams& params,
                                     std::unique_ptr<speech_decoder::DecoderGraph>* out) {
  const FstDecoderParams& fst_params = params.GetExtension(FstDecoderParams::id);
  const nlp_fst::StdFst* fst = nullptr;
  Res status = manager.GetResource(fst_params.decoder_fst_ref(), &fst);
  // Returning before the assignment leaves the caller's graph untouched on failure.
  if (status.IsError()) return status;
  *out = std::make_unique<speech_decoder::StdFstDecoderGraph>(fst);
  return Res::OK();
}

// Runs during static initialisation; if STD_FST already has a factory, that one stays.
static const speech::KeyedRegistrar<FstDecoderParams_DecoderGraphType,
                                    DecoderGraphBuilder,
                                    StdFstDecoderGraphBuilder>
    std_fst_decoder_graph_builder_registrar(FstDecoderParams::STD_FST,
                                            speech::OnDuplicateKey::kKeepFirst,
                                            __FILE__, __LINE__);

}  // namespace vesko
