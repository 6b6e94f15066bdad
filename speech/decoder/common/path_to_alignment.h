// A path of lattice arcs (as an n-best path gives it) turned into a
// speech::Alignment, one segment per arc.
#ifndef SPEECH_DECODER_COMMON_PATH_TO_ALIGNMENT_H_
#define SPEECH_DECODER_COMMON_PATH_TO_ALIGNMENT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "speech/decoder/common/alignment.h"
#include "speech/portable/fst/lattice_arc.h"

namespace speech {

// One segment per arc, in path order, with the arc's labels, their texts
// (from whichever tables are given; empty for label 0) and its costs. An arc
// without times (start and end 0) takes the end of the last timed arc as its
// start and end.
Alignment PathToAlignment(const std::vector<nlp_fst::StdLatticeArc>& path,
                          const fst::SymbolTable* isyms, const fst::SymbolTable* osyms);

// Appends one segment for `weight` (its times, its total as the cost, its two
// costs as the acoustic and graph costs, confidence 0). Nothing when
// `alignment` is null.
void AppendAlignmentSegment(const nlp_fst::StdLatticeWeight& weight,
                            const std::string& ilabel_str, const std::string& olabel_str,
                            int32_t ilabel, int32_t olabel, Alignment* alignment);

}  // namespace speech

#endif  // SPEECH_DECODER_COMMON_PATH_TO_ALIGNMENT_H_
