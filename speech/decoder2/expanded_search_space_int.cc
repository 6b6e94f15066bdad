// The expanded-graph search spaces over the standard-arc decoder graph with
// integer scores, plain and prospective.
#include "speech/decoder2/expanded_search_space-inl.h"

namespace speech_decoder {

template class ExpandedSearchSpaceTpl<StdFstDecoderGraph, int32_t,
                                      PruningStrategy<int32_t>>;
template class ExpandedSearchSpaceTpl<StdFstDecoderGraph, int32_t,
                                      ProspectivePruningStrategy<int32_t>>;

}  // namespace speech_decoder
