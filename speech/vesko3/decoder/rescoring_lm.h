// vesko::RescoringLmFactory: turns a vesko.RescoringParams into the
// rescoring components of a decoder or of a lattice rescorer: an LM tree (a
// registered n-gram LM, possibly several combined into a multiple LM,
// possibly wrapped by the replace and padding decorators) and the weight
// combiner that merges its costs with lattice costs.
//
// The LMs are built by stateless builders registered by RescoreLmType in
// RescoringLmBuilderRegistry (a taken key keeps its first builder). Every LM
// keeps plain pointers into the manager's resources (FSTs, vocabularies,
// label sets), which must outlive it.
//
// Each created single LM that is valid adds a vesko.RescoringLmLog record
// with its first model name to the session logger, the resource "logger".
#ifndef SPEECH_VESKO3_DECODER_RESCORING_LM_H_
#define SPEECH_VESKO3_DECODER_RESCORING_LM_H_

#include <memory>

#include "speech/common/status.h"
#include "speech/decoder2/rescoring/rescoring_components.h"
#include "speech/decoder2/rescoring/rescoring_lm.h"
#include "speech/portable/fst/nlp_fst.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/decoder/decoder_component_initializer.h"
#include "speech/vesko3/decoder/rescoring_params.pb.h"

namespace vesko {

using RescoringLmBuilder =
    DecoderComponentInitializer<speech_decoder::RescoringLm, RescoringParams>;
using RescoringLmBuilderRegistry =
    speech::Registry<RescoringParams_RescoreLmType, RescoringLmBuilder>;

// Registers builder class X under key, from X's source file, at namespace
// scope; a key registered before keeps its first builder.
#define REGISTER_RESCORING_LM_BUILDER(key, X)                              \
  static const ::speech::KeyedRegistrar<                                   \
      ::vesko::RescoringParams_RescoreLmType, ::vesko::RescoringLmBuilder, \
      X>                                                                   \
      X##_rescoring_lm_registrar(key, ::speech::OnDuplicateKey::kKeepFirst, \
                                 __FILE__, __LINE__)

class RescoringLmFactory {
 public:
  RescoringLmFactory() = delete;

  // Builds the LM tree and combiner of params. word_symbols (may be null) is
  // needed to resolve a sentence-end symbol and non-terminals; unless
  // allow_partial, an LM whose Transition may fail is padded. On success
  // *rescoring_components is replaced by a new, valid bundle, or left
  // untouched when params yield no LM (type NONE, an LM that is not valid,
  // a multiple LM without components). On error it is left untouched and
  // everything built is deleted.
  static Res Create(
      const ResourceManager& manager, const RescoringParams& params,
      const nlp_fst::SymbolTable* word_symbols, bool allow_partial,
      std::unique_ptr<speech_decoder::RescoringComponents>* rescoring_components);

  // Builds one LM that is not a multiple LM: the registered builder's LM,
  // its decorator, vocabulary and model name. *lm is replaced only by a
  // valid LM; type NONE and an LM that is not valid leave it untouched.
  // params is a copy: the resolved sentence-end label is written into it.
  static Res CreateSingle(const ResourceManager& manager, RescoringParams params,
                          const nlp_fst::SymbolTable* word_symbols,
                          std::unique_ptr<speech_decoder::RescoringLm>* lm);

  // The LM built by the builder registered under type.
  static Res CreateFromRegistry(RescoringParams_RescoreLmType type,
                                const ResourceManager& manager,
                                const RescoringParams& params,
                                std::unique_ptr<speech_decoder::RescoringLm>* lm);
};

// STD_FST_LM: an n-gram FST rescoring LM over the FST resource model_ref.
class StdFstRescoringLmBuilder : public RescoringLmBuilder {
 public:
  Res Build(const ResourceManager& manager, const RescoringParams& params,
            std::unique_ptr<speech_decoder::RescoringLm>* lm) override;
};

// MMAP_LOUDS_LM: an n-gram FST rescoring LM over the adjusted FST of the
// LOUDS LM resource model_ref. A loaded LOUDS LM always has that FST; one
// without it stops the process.
class MMapLoudsRescoringLmBuilder : public RescoringLmBuilder {
 public:
  Res Build(const ResourceManager& manager, const RescoringParams& params,
            std::unique_ptr<speech_decoder::RescoringLm>* lm) override;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_DECODER_RESCORING_LM_H_
