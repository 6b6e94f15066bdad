// The expanded-graph search spaces over the standard-arc decoder graph with
// float scores, plain and prospective.
#include "speech/decoder2/expanded_search_space-inl.h"

namespace speech_decoder {

template class ExpandedSearchSpaceTpl<StdFstDecoderGraph, float,
                                      PruningStrategy<float>>;
template class ExpandedSearchSpaceTpl<StdFstDecoderGraph, float,
                                      ProspectivePruningStrategy<float>>;

}  // namespace speech_decoder
