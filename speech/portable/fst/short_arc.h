// Arcs with 16-bit labels for compact n-gram models, both of arc type
// "short_tropical" (so an FST header does not tell them apart):
//
//   speech::ShortArcTpl<W>  uint16 labels, weight W (a float tropical cost),
//                           int32 next state
//   speech::ShortQArc<T>    the same with a quantized cost: a T (int16)
//                           whose meaning, cost = value * scale, comes from a
//                           scale kept beside the model
//
// Label 65535 is the arc type's kNoLabel (OpenFst's -1 cast to the label
// type), so words are 0..65534. The weights here only carry stored values:
// readers convert them to tropical costs, so ShortQWeight has no semiring
// operations of its own.
#ifndef SPEECH_PORTABLE_FST_SHORT_ARC_H_
#define SPEECH_PORTABLE_FST_SHORT_ARC_H_

#include <cstdint>
#include <istream>
#include <limits>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

#include "speech/portable/fst/nlp_fst.h"

namespace speech {

// A quantized tropical cost stored as a T: Zero is the largest T (no path),
// One is 0, NoWeight the smallest T.
template <class T>
class ShortQWeight {
 public:
  static_assert(std::is_integral<T>::value && std::is_signed<T>::value,
                "ShortQWeight holds a signed integer");
  using ValueType = T;
  using ReverseWeight = ShortQWeight;

  ShortQWeight() noexcept {}
  constexpr ShortQWeight(T value) : value_(value) {}  // NOLINT: as OpenFst's weights

  static const ShortQWeight& Zero() {
    static const ShortQWeight zero(std::numeric_limits<T>::max());
    return zero;
  }
  static const ShortQWeight& One() {
    static const ShortQWeight one(0);
    return one;
  }
  static const ShortQWeight& NoWeight() {
    static const ShortQWeight no_weight(std::numeric_limits<T>::min());
    return no_weight;
  }
  static const std::string& Type() {
    static const auto* const type =
        new std::string("short_quantized" + std::to_string(8 * sizeof(T)));
    return *type;
  }
  // The costs are tropical ones.
  static constexpr uint64_t Properties() {
    return nlp_fst::kLeftSemiring | nlp_fst::kRightSemiring | nlp_fst::kCommutative |
           nlp_fst::kPath | nlp_fst::kIdempotent;
  }

  bool Member() const { return value_ != NoWeight().value_; }
  constexpr T Value() const { return value_; }
  size_t Hash() const { return static_cast<size_t>(static_cast<uint64_t>(value_)); }

  std::istream& Read(std::istream& strm) { return nlp_fst::ReadType(strm, &value_); }
  std::ostream& Write(std::ostream& strm) const { return nlp_fst::WriteType(strm, value_); }

 private:
  T value_;
};

template <class T>
constexpr bool operator==(const ShortQWeight<T>& w1, const ShortQWeight<T>& w2) {
  return w1.Value() == w2.Value();
}
template <class T>
constexpr bool operator!=(const ShortQWeight<T>& w1, const ShortQWeight<T>& w2) {
  return !(w1 == w2);
}
// Stored values are exact.
template <class T>
constexpr bool ApproxEqual(const ShortQWeight<T>& w1, const ShortQWeight<T>& w2,
                           float /*delta*/ = nlp_fst::kDelta) {
  return w1 == w2;
}

// Text form: the stored integer.
template <class T>
std::ostream& operator<<(std::ostream& strm, const ShortQWeight<T>& w) {
  return strm << static_cast<int64_t>(w.Value());
}
template <class T>
std::istream& operator>>(std::istream& strm, ShortQWeight<T>& w) {
  int64_t value = 0;
  strm >> value;
  if (strm && (value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max())) {
    strm.setstate(std::ios_base::failbit);
  }
  if (strm) w = ShortQWeight<T>(static_cast<T>(value));
  return strm;
}

template <class W>
struct ShortArcTpl {
  using Weight = W;
  using Label = uint16_t;
  using StateId = int;

  Label ilabel;
  Label olabel;
  Weight weight;
  StateId nextstate;

  ShortArcTpl() noexcept(std::is_nothrow_default_constructible<Weight>::value) {}
  template <class T>
  ShortArcTpl(Label ilabel, Label olabel, T&& weight, StateId nextstate)
      : ilabel(ilabel), olabel(olabel), weight(std::forward<T>(weight)), nextstate(nextstate) {}
  ShortArcTpl(Label ilabel, Label olabel, StateId nextstate)
      : ShortArcTpl(ilabel, olabel, Weight::One(), nextstate) {}

  static const std::string& Type() {
    static const auto* const type = new std::string("short_tropical");
    return *type;
  }
};

template <class T>
struct ShortQArc : public ShortArcTpl<ShortQWeight<T>> {
  using ShortArcTpl<ShortQWeight<T>>::ShortArcTpl;
};

using ShortArc = ShortArcTpl<nlp_fst::TropicalWeightTpl<float>>;
using ShortQuantizedArc = ShortQArc<int16_t>;  // ShortQArc<short>

}  // namespace speech

#endif  // SPEECH_PORTABLE_FST_SHORT_ARC_H_
