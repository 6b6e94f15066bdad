// The compact-left compose-replace FST
// "compose_replace_unweighted_8bit_ilabel_24bit_compact_const_olabel_lookahead":
// its left FST is the packed-label compact FST with compact reachability
// blocks (compact_const_lookahead_fst.h). Compiled in
// compose-replace-compact.cc, in the engine library only.
#ifndef SPEECH_FST_PREWALK_COMPOSE_REPLACE_COMPACT_H_
#define SPEECH_FST_PREWALK_COMPOSE_REPLACE_COMPACT_H_

#include <string>

#include "speech/fst/prewalk/compose-replace.h"
#include "speech/portable/fst/compact/compact_const_lookahead_fst.h"

namespace nlp_fst {

template <>
struct ComposeReplaceTypeNames<speech::StdUnweightedPackedLabelsCompactConstLookAheadFst> {
  static std::string Type() {
    return std::string("compose_replace_") +
           speech::kStdUnweightedPackedLabelsCompactConstLookAheadFstType;
  }
  static std::string LeftType() {
    return speech::kStdUnweightedPackedLabelsCompactConstLookAheadFstType;
  }
};

// The compact blocks take the compact look-ahead matcher, which never
// computes reachability.
template <>
struct ComposeReplaceLeftMatcher<speech::StdUnweightedPackedLabelsCompactConstLookAheadFst> {
  template <class Underlying, uint32 kFlags, class Accumulator>
  using Type =
      speech::CompactConstLookAheadMatcher<SortedMatcher<Underlying>, kFlags, Accumulator>;
};

using CompactComposeReplaceFst =
    ComposeReplaceFst<speech::StdUnweightedPackedLabelsCompactConstLookAheadFst>;

extern template class ComposeReplaceFst<speech::StdUnweightedPackedLabelsCompactConstLookAheadFst>;

}  // namespace nlp_fst

#endif  // SPEECH_FST_PREWALK_COMPOSE_REPLACE_COMPACT_H_
