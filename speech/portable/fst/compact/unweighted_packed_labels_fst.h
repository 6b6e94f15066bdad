// speech::UnweightedPackedLabelsCompactor: an arc compactor of unweighted
// transducers that packs both labels of an arc into one 32-bit word (the low
// kILabelBits bits hold input label + 1, the others output label + 1) beside
// the next state: 8 bytes an arc. The final-weight element is the packed
// arc (-1, -1, One, -1), labels word 0.
//
// Over it: the compact FST "compact_unweighted_i8 bit_o24bit" (8 input-label
// bits; the blank in the name belongs to it) and the matcher FST
// "unweighted_8bit_ilabel_24bit_olabel_lookahead", an output label
// look-ahead FST whose add-on holds OpenFst's label reachability data and
// that is never relabeled.
//
// The compatibility test refuses an FST with a label that does not fit; as
// OpenFst packs every arc before it asks, such a label is packed with its
// excess bits masked off, and the FST then carries the error property.
#ifndef SPEECH_PORTABLE_FST_COMPACT_UNWEIGHTED_PACKED_LABELS_FST_H_
#define SPEECH_PORTABLE_FST_COMPACT_UNWEIGHTED_PACKED_LABELS_FST_H_

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

#include "speech/portable/fst/nlp_fst.h"

namespace speech {

// Logs the first reason the arc's labels cannot be packed with kILabelBits
// input-label bits; false then.
bool PackedLabelsFit(int64_t ilabel, int64_t olabel, int ilabel_bits);

template <class A, int kILabelBits>
class UnweightedPackedLabelsCompactor {
 public:
  static_assert(kILabelBits > 0 && kILabelBits < 32, "both labels need bits");
  using Arc = A;
  using Label = typename Arc::Label;
  using StateId = typename Arc::StateId;
  using Weight = typename Arc::Weight;

  struct Element {
    uint32_t labels;
    int32_t nextstate;
  };

  static constexpr int kOLabelBits = 32 - kILabelBits;
  static constexpr uint32_t kILabelMask = (uint32_t{1} << kILabelBits) - 1;
  static constexpr uint32_t kOLabelMask = (uint64_t{1} << kOLabelBits) - 1;

  Element Compact(StateId, const Arc& arc) const {
    const uint32_t i = (static_cast<uint32_t>(arc.ilabel) + 1u) & kILabelMask;
    const uint32_t o = (static_cast<uint32_t>(arc.olabel) + 1u) & kOLabelMask;
    return {(o << kILabelBits) | i, static_cast<int32_t>(arc.nextstate)};
  }

  Arc Expand(StateId, const Element& e, uint8_t = nlp_fst::kArcValueFlags) const {
    return Arc(static_cast<Label>(e.labels & kILabelMask) - 1,
               static_cast<Label>(e.labels >> kILabelBits) - 1, Weight::One(),
               e.nextstate);
  }

  constexpr ssize_t Size() const { return -1; }
  constexpr uint64_t Properties() const { return nlp_fst::kUnweighted; }

  static bool IsArcCompatible(const Arc& arc) {
    return PackedLabelsFit(arc.ilabel, arc.olabel, kILabelBits);
  }

  // No error property, unweighted, and every arc packable (the walk stops
  // at the first that is not).
  bool Compatible(const nlp_fst::Fst<Arc>& fst) const {
    if (fst.Properties(nlp_fst::kError, false)) return false;
    if (fst.Properties(nlp_fst::kUnweighted, true) != nlp_fst::kUnweighted) return false;
    for (nlp_fst::StateIterator<nlp_fst::Fst<Arc>> siter(fst); !siter.Done(); siter.Next()) {
      for (nlp_fst::ArcIterator<nlp_fst::Fst<Arc>> aiter(fst, siter.Value()); !aiter.Done();
           aiter.Next()) {
        if (!IsArcCompatible(aiter.Value())) return false;
      }
    }
    return true;
  }

  static const std::string& Type() {
    static const std::string* const type =
        new std::string("unweighted_i" + std::to_string(kILabelBits) + " bit_o" +
                        std::to_string(kOLabelBits) + "bit");
    return *type;
  }

  bool Write(std::ostream&) const { return true; }
  static UnweightedPackedLabelsCompactor* Read(std::istream&) {
    return new UnweightedPackedLabelsCompactor;
  }
};

using StdUnweightedPackedLabelsCompactor =
    UnweightedPackedLabelsCompactor<nlp_fst::StdArc, 8>;
static_assert(sizeof(StdUnweightedPackedLabelsCompactor::Element) == 8,
              "an arc in 8 bytes");

// "compact_unweighted_i8 bit_o24bit".
using StdUnweightedPackedLabelsCompactFst =
    nlp_fst::CompactArcFst<nlp_fst::StdArc, StdUnweightedPackedLabelsCompactor, uint32_t>;

extern const char kStdUnweightedPackedLabelsLookAheadFstType[];

// "unweighted_8bit_ilabel_24bit_olabel_lookahead": output label look-ahead
// over the packed-label compact FST, not relabeled.
using StdUnweightedPackedLabelsLookAheadMatcher = nlp_fst::LabelLookAheadMatcher<
    nlp_fst::SortedMatcher<StdUnweightedPackedLabelsCompactFst>,
    nlp_fst::olabel_lookahead_flags, nlp_fst::FastLogAccumulator<nlp_fst::StdArc>>;
using StdUnweightedPackedLabelsLookAheadFst =
    nlp_fst::MatcherFst<StdUnweightedPackedLabelsCompactFst,
                        StdUnweightedPackedLabelsLookAheadMatcher,
                        kStdUnweightedPackedLabelsLookAheadFstType>;

}  // namespace speech

#endif  // SPEECH_PORTABLE_FST_COMPACT_UNWEIGHTED_PACKED_LABELS_FST_H_
