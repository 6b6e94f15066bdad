/*
 * Walks a lattice path once, carrying forward the end of the last timed arc so that untimed arcs
 * get a place in time, and hands each arc to AppendAlignmentSegment, which fills in the segment.
 */
#include "speech/decoder/common/path_to_alignment.h"

#include "speech/portable/fst/nlp_fst.h"

namespace speech {
namespace {

std::string LabelText(const fst::SymbolTable* table, int64_t label) {
  // Label 0 gives empty text even when the table has a symbol for it, such as "<eps>".
  if (table == nullptr || label == 0) return "";
  return table->Find(label);
}

}  // namespace

Alignment PathToAlignment(const std::vector<nlp_fst::StdLatticeArc>& path,
                          const fst::SymbolTable* isyms, const fst::SymbolTable* osyms) {
  Alignment alignment;
  int32_t prev_end = 0;
  for (const nlp_fst::StdLatticeArc& arc : path) {
    int32_t start = arc.weight.Start();
    int32_t end = arc.weight.End();
    // Both times must be 0 for an arc to count as untimed, so [0, 3] is timed. After an arc [4,
    // 9], an untimed arc becomes [9, 9].
    if (start == 0 && end == 0) {
      start = end = prev_end;
    } else {
      prev_end = end;
    }
    // Only the times can differ from the arc's own weight.
    const nlp_fst::StdLatticeWeight timed(arc.weight.Value1(), arc.weight.Value2(), start, end);
    AppendAlignmentSegment(timed, LabelText(isyms, arc.ilabel), LabelText(osyms, arc.olabel),
                           arc.ilabel, arc.olabel, &alignment);
  }
  return alignment;
}

void AppendAlignmentSegment(const nlp_fst::StdLatticeWeight& weight,
                            const std::string& ilabel_str, const std::string& olabel_str,
                            int32_t ilabel, int32_t olabel, Alignment* alignment) {
  if (alignment == nullptr) return;
  Segment segment;
  segment.start = weight.Start();
  segment.end = weight.End();
  segment.cost = weight.Value();
  segment.am_cost = weight.Value1();
  segment.lm_cost = weight.Value2();
  segment.confidence = 0;
  segment.ilabel = ilabel;
  segment.olabel = olabel;
  segment.ilabel_str = ilabel_str;
  segment.olabel_str = olabel_str;
  alignment->AddSegment(segment);
}

}  // namespace speech
