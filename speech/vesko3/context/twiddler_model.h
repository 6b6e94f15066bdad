// vesko::TwiddlerModel: the context-aware model that selects one of several
// prebuilt twiddler FSTs by the key a recognition context names, and installs
// it for the session.
//
// The key of a context is "client_id:context_id" of the single grammar id of
// its last GRAMMAR_IDS request context ("" when it has none; a GRAMMAR_IDS
// entry without any grammar id leaves the key as it was). The first prebuilt
// twiddler whose key equals it byte for byte is chosen; its FST (a shared
// resource, looked up at each compilation) is added to the session manager
// as a shallow copy under N + ".twiddler_fst", and a copy of its input
// symbol table under N + ".twiddler_wordlist", N being the resource name.
// Compiling to disk is not supported. Parameters: vesko.TwiddlerModelParams.
#ifndef SPEECH_VESKO3_CONTEXT_TWIDDLER_MODEL_H_
#define SPEECH_VESKO3_CONTEXT_TWIDDLER_MODEL_H_

#include <string>

#include "speech/vesko3/context/context_aware_model.h"
#include "speech/vesko3/context/twiddler_model_params.pb.h"
#include "speech/vesko3/resource/resource_builder.h"

namespace vesko {

class TwiddlerModel : public ContextAwareModel {
 public:
  explicit TwiddlerModel(const TwiddlerModelParams& params) : params_(params) {}

  bool CanProcess(const speech::common::RecognitionContext& context) const override;
  // NOT_IMPLEMENTED "Compilation to disk not yet supported.".
  speech::Status CompileToDisk(const speech::common::RecognitionContext& context,
                               const std::string& output_dir,
                               const std::string& second_path) const override;
  speech::Status CompileToResourceManager(
      const std::string& resource_name,
      const speech::common::RecognitionContext& context,
      ResourceManager* manager) const override;

  // The twiddler key of context into *key (which the caller passes empty).
  // NOT_IMPLEMENTED for a GRAMMAR_IDS entry with negative biasing or with
  // two or more grammar ids.
  speech::Status ExtractTwiddlerKey(const speech::common::RecognitionContext& context,
                                    std::string* key) const;
  // The first prebuilt twiddler with key into *twiddler; false when none.
  bool FindTwiddler(const std::string& key, PrebuiltTwiddler* twiddler) const;

 private:
  const TwiddlerModelParams params_;
};

// Reads TwiddlerModelParams (default instance when absent); checks no
// reference.
Res CreateTwiddlerModel(const Params& params, const Dirs& dirs,
                        const ResourceManager& manager, TwiddlerModel** out);

class TwiddlerModelResourceBuilder
    : public ResourceBuilderBase<TwiddlerModel, const ContextAwareModel> {
 public:
  TwiddlerModelResourceBuilder();
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_CONTEXT_TWIDDLER_MODEL_H_
