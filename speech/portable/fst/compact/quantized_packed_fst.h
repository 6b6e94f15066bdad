// speech::QuantizedPackedCompactor: an arc compactor of weighted FSTs that
// quantizes each weight to one of 256 levels of a range [min, max] and packs
// the level with input label + 1 (24 bits) into one 32-bit word, beside the
// whole output label and the next state: 12 bytes an arc.
//
// Weights outside the range clamp to its nearest end (Zero to level 255);
// level k expands to min + k x (max - min) / 255. The range is the
// compactor's data, two floats in the file. A default-constructed compactor
// (OpenFst's converter makes one) reports an FST error and has the range
// 0 to 0, which expands every level to 0. A file whose range is reversed or
// not a number is refused.
//
// Over it: the compact FST "compact_quantized_8bit_packed_to_ilabel".
#ifndef SPEECH_PORTABLE_FST_COMPACT_QUANTIZED_PACKED_FST_H_
#define SPEECH_PORTABLE_FST_COMPACT_QUANTIZED_PACKED_FST_H_

#include <cmath>
#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>

#include "speech/portable/fst/nlp_fst.h"

namespace speech {

// Logs that an input label lies outside the packable range.
void LogQuantizedLabelOutOfRange(int64_t ilabel, int64_t from, int64_t to);
// Reports a reversed or not-a-number range read from a file.
void LogReversedRange(float min_weight, float max_weight);
// Reports a default-constructed compactor.
void LogNoDefaultConstructor();

class QuantizedPackedCompactor {
 public:
  using Arc = nlp_fst::StdArc;
  using Label = Arc::Label;
  using StateId = Arc::StateId;
  using Weight = Arc::Weight;

  struct WeightRange {
    float min_weight;
    float max_weight;
  };

  struct Element {
    uint32_t packed;  // level in bits 0 to 7, input label + 1 above
    int32_t olabel;
    int32_t nextstate;
  };

  static constexpr uint32_t kMaxPackedILabel = (uint32_t{1} << 24) - 1;

  QuantizedPackedCompactor() : weight_range_{0.0f, 0.0f}, step_(0.0f) {
    LogNoDefaultConstructor();
  }
  // max_weight must not be below min_weight.
  QuantizedPackedCompactor(float min_weight, float max_weight)
      : weight_range_{min_weight, max_weight},
        step_((max_weight - min_weight) / 255.0f) {}

  Element Compact(StateId, const Arc& arc) const {
    const uint32_t ilabel =
        (static_cast<uint32_t>(arc.ilabel) + 1u) & kMaxPackedILabel;
    return {(ilabel << 8) | Quantize(arc.weight.Value()),
            static_cast<int32_t>(arc.olabel), static_cast<int32_t>(arc.nextstate)};
  }

  Arc Expand(StateId, const Element& e, uint8_t = nlp_fst::kArcValueFlags) const {
    return Arc(static_cast<Label>(e.packed >> 8) - 1, e.olabel,
               Weight(std::fma(static_cast<float>(e.packed & 255u), step_,
                               weight_range_.min_weight)),
               e.nextstate);
  }

  // The level of a weight: 0 to 255, clamped to the range's ends.
  uint32_t Quantize(float weight) const {
    float range = weight_range_.max_weight - weight_range_.min_weight;
    if (range < 0.00001f) range = 0.00001f;
    float x = (weight - weight_range_.min_weight) / range;
    // NaN, like Zero, takes the top level.
    if (!(x <= 1.0f)) x = 1.0f;
    if (x < 0.0f) x = 0.0f;
    return static_cast<uint32_t>(x * 255.0f);
  }

  constexpr ssize_t Size() const { return -1; }
  constexpr uint64_t Properties() const { return 0; }

  // No error property, and every input label packable.
  bool Compatible(const nlp_fst::Fst<Arc>& fst) const {
    if (fst.Properties(nlp_fst::kError, false)) return false;
    for (nlp_fst::StateIterator<nlp_fst::Fst<Arc>> siter(fst); !siter.Done(); siter.Next()) {
      const StateId s = siter.Value();
      for (nlp_fst::ArcIterator<nlp_fst::Fst<Arc>> aiter(fst, s); !aiter.Done(); aiter.Next()) {
        const Arc& arc = aiter.Value();
        if (static_cast<uint32_t>(arc.ilabel) + 1u > kMaxPackedILabel) {
          LogQuantizedLabelOutOfRange(arc.ilabel, s, arc.nextstate);
          return false;
        }
      }
    }
    return true;
  }

  static const std::string& Type() {
    static const std::string* const type = new std::string("quantized_8bit_packed_to_ilabel");
    return *type;
  }

  bool Write(std::ostream& strm) const {
    nlp_fst::WriteType(strm, weight_range_.min_weight);
    nlp_fst::WriteType(strm, weight_range_.max_weight);
    return static_cast<bool>(strm);
  }

  // Null for a short stream and for a reversed or not-a-number range.
  static QuantizedPackedCompactor* Read(std::istream& strm) {
    float min_weight = 0.0f;
    float max_weight = 0.0f;
    nlp_fst::ReadType(strm, &min_weight);
    nlp_fst::ReadType(strm, &max_weight);
    if (!strm) return nullptr;
    if (!(min_weight <= max_weight)) {
      LogReversedRange(min_weight, max_weight);
      return nullptr;
    }
    return new QuantizedPackedCompactor(min_weight, max_weight);
  }

  const WeightRange& weight_range() const { return weight_range_; }

 private:
  WeightRange weight_range_;
  float step_;
};

static_assert(sizeof(QuantizedPackedCompactor::Element) == 12, "an arc in 12 bytes");

// "compact_quantized_8bit_packed_to_ilabel".
using StdQuantizedPackedCompactFst =
    nlp_fst::CompactArcFst<nlp_fst::StdArc, QuantizedPackedCompactor, uint32_t>;

}  // namespace speech

#endif  // SPEECH_PORTABLE_FST_COMPACT_QUANTIZED_PACKED_FST_H_
