/*
 * Pairs the borrowed FST with the label model it owns and decides which searches the pair can
 * serve. CreateSearchSpace makes a space only when SearchSpaceRefusal returns OK, so the rule for
 * supported options lives in that one method.
 */
#include "speech/decoder2/contrib/dual/dual_decoder_graph.h"

#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "base/logging.h"
#include "speech/decoder2/contrib/dual/dual_search_space.h"

namespace speech_decoder {

DualDecoderGraph::DualDecoderGraph(std::unique_ptr<StatefulModel> model,
                                   const nlp_fst::StdFst* fst)
    : FstDecoderGraphBase<nlp_fst::StdFst>(fst), model_(std::move(model)) {
  // Tests the member, since the parameter has already been moved from.
  CHECK(model_ != nullptr) << "'model' Must be non-null";
}

AbstractSearchSpace* DualDecoderGraph::CreateSearchSpace(bool float_scores, bool expand_graph,
                                                         bool prospective_pruning) {
  // Search parameters come from the application; a configuration the dual
  // search cannot serve is refused, not fatal.
  const speech::Res refusal = SearchSpaceRefusal(float_scores, expand_graph, prospective_pruning);
  if (refusal.IsError()) {
    LOG(ERROR) << refusal.Message();
    return nullptr;
  }
  // The space keeps using this graph for arcs and final costs, so it must not outlive it.
  return new DualSearchSpace(this);
}

speech::Res DualDecoderGraph::SearchSpaceRefusal(bool float_scores, bool expand_graph,
                                                 bool prospective_pruning) const {
  if (float_scores && !expand_graph && !prospective_pruning) return speech::Res();
  // At least one option is wrong here, so the list is never empty. Integer scores with graph
  // expansion end the message in "score_type INT and expand_decoder_graph true".
  std::vector<std::string> wrong;
  if (!float_scores) wrong.push_back("score_type INT");
  if (expand_graph) wrong.push_back("expand_decoder_graph true");
  if (prospective_pruning) wrong.push_back("a backtrace with prospective pruning");
  return speech::Res(
      INITIALIZATION_ERROR,
      absl::StrCat("The dual search needs score_type FLOAT, expand_decoder_graph false and a "
                   "backtrace without prospective pruning; the search has ",
                   absl::StrJoin(wrong, " and ")));
}

}  // namespace speech_decoder
