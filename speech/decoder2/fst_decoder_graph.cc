/*
 * Picks the search space class for an FST-backed graph from three flags and returns a new object
 * that the caller must delete. Prospective pruning is available only without expand_graph; asking
 * for both yields null, which FstSearch::Init turns into an error status.
 */
#include "speech/decoder2/decoder_graph.h"

#include "base/logging.h"
#include "speech/decoder2/expanded_search_space.h"
#include "speech/decoder2/hmm_search_space.h"

namespace speech_decoder {

template <typename F>
AbstractSearchSpace* FstDecoderGraph<F>::CreateSearchSpace(
    bool float_scores, bool expand_graph, bool prospective_pruning) {
  if (!expand_graph) {
    if (prospective_pruning) {
      if (float_scores) {
        return new ProspectiveExpandedSearchSpace<FstDecoderGraph<F>, float>(
            this);
      }
      return new ProspectiveExpandedSearchSpace<FstDecoderGraph<F>, int32_t>(
          this);
    }
    if (float_scores) {
      return new ExpandedSearchSpace<FstDecoderGraph<F>, float>(this);
    }
    return new ExpandedSearchSpace<FstDecoderGraph<F>, int32_t>(this);
  }
  if (prospective_pruning) {
    LOG(ERROR) << "expand_graph with use_prospective is not supported.";
    return nullptr;
  }
  if (float_scores) return new SearchSpace<FstDecoderGraph<F>, float>(this);
  return new SearchSpace<FstDecoderGraph<F>, int32_t>(this);
}

// The template's member is defined in this source file, so another FST type needs its own
// instantiation here to link.
template class FstDecoderGraph<nlp_fst::StdFst>;

}  // namespace speech_decoder
