// The "WordReachability" resource: for every word label, the decoder-graph
// states from which that word can be reached, read from a binary
// vesko.LexiconStatesToWord file named by vesko.WordReachabilityParams.
//
// Word w owns the half-open range intervals()[w] of state_indices(); the
// builder refuses a file whose ranges leave the state indices, so every
// reader may index them without further checks. Immutable once built and
// read by any number of decoders at once.
#ifndef SPEECH_VESKO3_DECODER_WORD_REACHABILITY_RESOURCE_BUILDER_H_
#define SPEECH_VESKO3_DECODER_WORD_REACHABILITY_RESOURCE_BUILDER_H_

#include <cstdint>
#include <utility>
#include <vector>

#include "speech/vesko3/resource/resource_builder.h"

namespace vesko {

class LexiconStatesToWord;

class WordReachability {
 public:
  using Intervals = std::vector<std::pair<int32_t, int32_t>>;

  WordReachability() = default;
  // Copies the file's state indices and intervals, each into a vector of
  // exactly their size.
  explicit WordReachability(const LexiconStatesToWord& file);

  const std::vector<int32_t>& state_indices() const { return state_indices_; }
  // (start, end) per word label.
  const Intervals& intervals() const { return intervals_; }

 private:
  std::vector<int32_t> state_indices_;
  Intervals intervals_;
};

// On success *out is a new word reachability owned by the caller. Failures:
// INITIALIZATION_ERROR (no params, an interval outside the state indices),
// or the status of the failed file resolution or read unchanged.
Res BuildWordReachability(const Params& params, const Dirs& dirs,
                          WordReachability** out);

class WordReachabilityResourceBuilder
    : public ResourceBuilderBase<WordReachability, const WordReachability> {
 public:
  WordReachabilityResourceBuilder();
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_DECODER_WORD_REACHABILITY_RESOURCE_BUILDER_H_
