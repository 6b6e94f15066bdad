// The HMM-expanding search space over the standard-arc decoder graph with
// int scores.
#include "speech/decoder2/hmm_search_space-inl.h"

namespace speech_decoder {

template class SearchSpace<StdFstDecoderGraph, int32_t>;

}  // namespace speech_decoder
