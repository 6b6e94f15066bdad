// The HMM-expanding search space over the standard-arc decoder graph with
// float scores.
#include "speech/decoder2/hmm_search_space-inl.h"

namespace speech_decoder {

template class SearchSpace<StdFstDecoderGraph, float>;

}  // namespace speech_decoder
