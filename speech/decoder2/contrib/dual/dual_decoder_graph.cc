#include "speech/decoder2/contrib/dual/dual_decoder_graph.h"

#include "base/logging.h"
#include "speech/decoder2/contrib/dual/dual_search_space.h"

namespace speech_decoder {

DualDecoderGraph::DualDecoderGraph(std::unique_ptr<StatefulModel> model,
                                   const nlp_fst::StdFst* fst)
    : FstDecoderGraphBase<nlp_fst::StdFst>(fst), model_(std::move(model)) {
  CHECK(model_ != nullptr) << "'model' Must be non-null";
}

AbstractSearchSpace* DualDecoderGraph::CreateSearchSpace(bool float_scores, bool expand_graph,
                                                         bool prospective_pruning) {
  // Search parameters come from the application; a configuration the dual
  // search cannot serve is refused, not fatal.
  if (!float_scores || expand_graph || prospective_pruning) {
    LOG(ERROR) << "The dual search needs score_type FLOAT, expand_decoder_graph false and a "
                  "backtrace without prospective pruning";
    return nullptr;
  }
  return new DualSearchSpace(this);
}

}  // namespace speech_decoder
