// nlp_fst::IntegerizeWeightMapper: an arc mapper that rounds every weight,
// times a scale, to a whole number: Zero (infinity) stays Zero, any other w
// becomes floor(w * scale + 0.5), in single precision with one fused
// multiply-add. Labels, next states and symbol tables are kept; final
// weights are mapped in place.
#ifndef SPEECH_VESKO3_FST_INTEGERIZE_WEIGHT_MAPPER_H_
#define SPEECH_VESKO3_FST_INTEGERIZE_WEIGHT_MAPPER_H_

#include <cmath>
#include <cstdint>

#include "speech/portable/fst/nlp_fst.h"

namespace nlp_fst {

class IntegerizeWeightMapper {
 public:
  using FromArc = StdArc;
  using ToArc = StdArc;

  // scale is borrowed.
  explicit IntegerizeWeightMapper(const float* scale) : scale_(scale) {}

  TropicalWeight Map(TropicalWeight w) const {
    if (w == TropicalWeight::Zero()) return w;
    return TropicalWeight(std::floor(std::fmaf(w.Value(), *scale_, 0.5f)));
  }

  StdArc operator()(const StdArc& arc) const {
    return StdArc(arc.ilabel, arc.olabel, Map(arc.weight), arc.nextstate);
  }

  constexpr MapFinalAction FinalAction() const { return MAP_NO_SUPERFINAL; }
  constexpr MapSymbolsAction InputSymbolsAction() const { return MAP_COPY_SYMBOLS; }
  constexpr MapSymbolsAction OutputSymbolsAction() const { return MAP_COPY_SYMBOLS; }
  uint64_t Properties(uint64_t props) const {
    return props & kWeightInvariantProperties;
  }

 private:
  const float* scale_;
};

}  // namespace nlp_fst

#endif  // SPEECH_VESKO3_FST_INTEGERIZE_WEIGHT_MAPPER_H_
