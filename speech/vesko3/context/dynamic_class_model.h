// vesko::DynamicClassModel: the context-aware model that compiles the
// members of one dynamic class (songs, app names, contacts...) of a
// recognition context into a class FST and the symbol table of its labels.
//
// The members come from the context's DYNAMIC_CLASS entry of the model's
// class type or, for CONTACT_NAME, from a TOP_CONTACTS entry, whichever comes
// first. The phrase extractor turns them into transcribable phrases, the
// phrase compiler into the class FST (pronunciation units in, written words
// out); the FST is then optionally reweighted and wrapped in decorator tags.
// For a session the FST and its table are added to the session manager as
// "<prefix>.<output_fst_resource_name>" and
// "<prefix>.<output_syms_resource_name>"; on disk they are written as a
// memory-mapped FST image and an OpenFst binary symbol table, each first to
// "<path>.tmp" and renamed over the old file only when both were written,
// so a reader that mapped the old FST keeps intact bytes and a failure
// leaves the old pair.
//
// Immutable; every operation is const and may run for several sessions at
// once. The tables, generator and extractor belong to the manager that built
// the model (or are process-wide defaults). Parameters:
// vesko.DynamicClassModelParams.
#ifndef SPEECH_VESKO3_CONTEXT_DYNAMIC_CLASS_MODEL_H_
#define SPEECH_VESKO3_CONTEXT_DYNAMIC_CLASS_MODEL_H_

#include <memory>
#include <string>

#include "speech/vesko3/context/context_aware_model.h"
#include "speech/vesko3/context/dynamic_class_model_params.pb.h"
#include "speech/vesko3/context/dynamic_class_phrase_extractor.h"
#include "speech/vesko3/context/phrase_compiler.h"
#include "speech/vesko3/resource/resource_builder.h"

namespace vesko {

using DynamicClassType = speech::common::RequestContext_DynamicClassContext_DynamicClassType;

class DynamicClassModel : public ContextAwareModel {
 public:
  DynamicClassModel(const PronGeneratorInterface* pron_generator,
                    const nlp_fst::SymbolTable* phone_symbols,
                    const nlp_fst::SymbolTable* grapheme_symbols,
                    const nlp_fst::SymbolTable* word_symbols,
                    const DynamicClassPhraseExtractor* phrase_extractor,
                    const DynamicClassParams& params);

  bool CanProcess(const speech::common::RecognitionContext& context) const override;
  // second_path is not read.
  speech::Status CompileToDisk(const speech::common::RecognitionContext& context,
                               const std::string& output_dir,
                               const std::string& second_path) const override;
  speech::Status CompileToResourceManager(const std::string& resource_name,
                                          const speech::common::RecognitionContext& context,
                                          ResourceManager* manager) const override;

  // params with every absent output name set from the class type's name N:
  // N.fst, N.syms, N_FST, N_SYMS.
  static DynamicClassParams DefaultOutputNames(const DynamicClassParams& params);

  const DynamicClassParams& params() const { return params_; }

  // The steps of the compilation, public for tests.

  // The class context of class_type in requests; INVALID_PARAMETER when
  // there is none.
  speech::Status ExtractClassContext(
      const google::protobuf::RepeatedPtrField<speech::common::RequestContext>& requests,
      DynamicClassType class_type,
      speech::common::RequestContext_DynamicClassContext* class_context) const;
  // The class FST of class_context and the table of its labels.
  speech::Status BuildClassFst(
      const speech::common::RequestContext_DynamicClassContext& class_context,
      std::unique_ptr<nlp_fst::StdVectorFst>* fst,
      std::unique_ptr<nlp_fst::SymbolTable>* symbols) const;

 private:
  const PhraseCompiler compiler_;
  const DynamicClassPhraseExtractor* const phrase_extractor_;
  const DynamicClassParams params_;
};

// Every complete path's cost c becomes c - alpha - (beta - 1) * d, d the
// best path's cost. fst may be null.
void ReweightClassFst(nlp_fst::StdMutableFst* fst, float alpha, float beta);

// Adds "<decorator>" and "</decorator>" to symbols and wraps every path of
// fst in them on the output side, then sorts arcs by input label. A null fst
// or table makes it a no-op.
void DecorateClassFst(const std::string& decorator, nlp_fst::StdMutableFst* fst,
                      nlp_fst::SymbolTable* symbols);
// The wrapping step: a new start state with begin:0 into the old start, and
// every final state's weight moved onto an end:0 arc into a new final state.
void AddDecoratorTags(nlp_fst::StdArc::Label begin, nlp_fst::StdArc::Label end,
                      nlp_fst::StdMutableFst* fst);

// Fetches the generator (always), the present tables and extractor, and
// checks the class type.
Res CreateDynamicClassModel(const Params& params, const Dirs& dirs,
                            const ResourceManager& manager, DynamicClassModel** out);

class DynamicClassModelResourceBuilder
    : public ResourceBuilderBase<DynamicClassModel, const ContextAwareModel> {
 public:
  DynamicClassModelResourceBuilder();
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_CONTEXT_DYNAMIC_CLASS_MODEL_H_
