// vesko::FstTextTransformer: a text transformer whose rules are weighted
// byte transducers in one memory-mapped rule archive. The text is composed
// with each rule in archive order, connected after each step, and the best
// distinct outputs are read off by n-best search, each with exp(-cost).
//
// The resource "FstTextTransformer" (FstTextTransformerParams) is stored as
// a shared const TextTransformer; its prefetcher touches the archive's
// pages. Transform may be called from several threads at once.
#ifndef SPEECH_VESKO3_CONTEXT_FST_TEXT_TRANSFORMER_H_
#define SPEECH_VESKO3_CONTEXT_FST_TEXT_TRANSFORMER_H_

#include <list>
#include <string>
#include <utility>
#include <vector>

#include "speech/common/status.h"
#include "speech/vesko3/context/text_transformer.h"
#include "speech/vesko3/fst/mmap_fst.h"
#include "speech/vesko3/resource/resource_builder.h"

namespace vesko {

class FstTextTransformer : public TextTransformer {
 public:
  FstTextTransformer() = default;
  ~FstTextTransformer() override;

  // Appends at most max_results (text, probability) pairs, best first, with
  // distinct non-empty texts. A cascade that makes the text FST cyclic
  // gives INVALID_PARAMETER and appends nothing.
  speech::Status Transform(
      const std::string& text, int max_results,
      std::vector<std::pair<std::string, float>>* results) const override;

  // Reads the archive FstTextTransformerParams.filename names, found on
  // search_path; every rule must be input-label sorted.
  speech::Status Init(const Params& params,
                      const std::list<std::string>& search_path);

  const speech::MMapHandle& handle() const { return rules_.mapping_; }

 private:
  nlp_fst::MMapFstArchive rules_;
};

Res CreateFstTextTransformer(const Params& params, const Dirs& dirs,
                             const ResourceManager& manager,
                             FstTextTransformer** out);

class FstTextTransformerResourceBuilder
    : public ResourceBuilderBase<FstTextTransformer, const TextTransformer> {
 public:
  FstTextTransformerResourceBuilder();
};

class FstTextTransformerRegisteredResourcePrefetcher
    : public RegisteredResourcePrefetcher {
 public:
  void Prefetch(const speech::InterruptedCallback* callback) override;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_CONTEXT_FST_TEXT_TRANSFORMER_H_
