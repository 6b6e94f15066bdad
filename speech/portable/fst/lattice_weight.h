// The weights of the search's lattices.
//
// nlp_fst::LatticeWeightTpl<W> carries two costs of the semiring W (an
// acoustic and a graph part) and the start and end frames of the arc that
// holds it. Plus picks the cheaper weight whole, frames included; Times adds
// the costs and keeps the frames of its left operand. Frames take no part in
// equality, hashing or approximate comparison.
//
// speech::LatticeDurationWeight<W> carries the same two costs and a duration
// in frames in place of absolute frames, so that it survives epsilon removal,
// determinisation and minimisation; Times adds all three components.
//
// Both are idempotent path semirings usable with OpenFst's algorithms. Their
// operators live in the weights' own namespaces, where OpenFst's unqualified
// calls find them.
#ifndef SPEECH_PORTABLE_FST_LATTICE_WEIGHT_H_
#define SPEECH_PORTABLE_FST_LATTICE_WEIGHT_H_

#include "speech/portable/fst/nlp_fst_light.h"

#include <cstdint>
#include <cstring>
#include <istream>
#include <limits>
#include <ostream>
#include <string>

namespace nlp_fst {

namespace lattice_internal {

// The bit pattern of f, sign-extended to 64 bits and rotated left by 5.
inline uint64_t RotatedFloatBits(float f) {
  int32_t bits;
  std::memcpy(&bits, &f, sizeof(bits));
  const uint64_t h = static_cast<uint64_t>(static_cast<int64_t>(bits));
  return (h << 5) | (h >> 59);
}

}  // namespace lattice_internal

template <class W>
class LatticeWeightTpl {
 public:
  using ReverseWeight = LatticeWeightTpl<W>;
  using CostWeight = W;

  LatticeWeightTpl() = default;
  LatticeWeightTpl(float value1, float value2, int32_t start, int32_t end)
      : value1_(value1), value2_(value2), start_(start), end_(end) {}

  static const LatticeWeightTpl& Zero() {
    static const LatticeWeightTpl zero(W::Zero().Value(), W::Zero().Value(),
                                       0, 0);
    return zero;
  }
  static const LatticeWeightTpl& One() {
    static const LatticeWeightTpl one(W::One().Value(), W::One().Value(), 0,
                                      0);
    return one;
  }
  static const LatticeWeightTpl& NoWeight() {
    static const LatticeWeightTpl no_weight(W::NoWeight().Value(),
                                            W::NoWeight().Value(), 0, 0);
    return no_weight;
  }

  // "tropical lattice" over the tropical weight, "log lattice" over the log
  // weight.
  static const std::string& Type() {
    static const std::string* const type =
        new std::string(W::Type() + " lattice");
    return *type;
  }

  // Commutative under the weight's equality, which ignores the frames
  // (Times keeps the left operand's); OpenFst's composition requires it.
  static constexpr uint64_t Properties() {
    return fst::kLeftSemiring | fst::kRightSemiring | fst::kCommutative |
           fst::kPath | fst::kIdempotent;
  }

  float Value1() const { return value1_; }
  float Value2() const { return value2_; }
  int32_t Start() const { return start_; }
  int32_t End() const { return end_; }
  void SetValue1(float v) { value1_ = v; }
  void SetValue2(float v) { value2_ = v; }
  void SetStart(int32_t frame) { start_ = frame; }
  void SetEnd(int32_t frame) { end_ = frame; }

  // The cost sum that orders weights: NaN when a cost is NaN, +infinity when
  // a cost is above the largest finite float.
  float Value() const {
    if (value1_ != value1_ || value2_ != value2_) {
      return std::numeric_limits<float>::quiet_NaN();
    }
    constexpr float kMax = std::numeric_limits<float>::max();
    if (value1_ > kMax || value2_ > kMax) {
      return std::numeric_limits<float>::infinity();
    }
    return value1_ + value2_;
  }

  bool Member() const {
    const float v = Value();
    return v == v;
  }

  LatticeWeightTpl Quantize(float delta = fst::kDelta) const {
    return LatticeWeightTpl(W(value1_).Quantize(delta).Value(),
                            W(value2_).Quantize(delta).Value(), start_, end_);
  }

  ReverseWeight Reverse() const { return *this; }

  // Hashes the costs only, as equality compares only them; adding 0 turns
  // -0 into +0, which compare equal.
  size_t Hash() const {
    return static_cast<size_t>(
        lattice_internal::RotatedFloatBits(value1_ + 0.0f) ^
        (lattice_internal::RotatedFloatBits(value2_ + 0.0f) << 1));
  }

  // value1, value2 (float), start, end (int32): 16 bytes.
  std::istream& Read(std::istream& strm) {
    fst::ReadType(strm, &value1_);
    fst::ReadType(strm, &value2_);
    fst::ReadType(strm, &start_);
    return fst::ReadType(strm, &end_);
  }
  std::ostream& Write(std::ostream& strm) const {
    fst::WriteType(strm, value1_);
    fst::WriteType(strm, value2_);
    fst::WriteType(strm, start_);
    return fst::WriteType(strm, end_);
  }

 private:
  float value1_ = 0;
  float value2_ = 0;
  int32_t start_ = 0;
  int32_t end_ = 0;
};

template <class W>
inline bool operator==(const LatticeWeightTpl<W>& a,
                       const LatticeWeightTpl<W>& b) {
  return a.Value1() == b.Value1() && a.Value2() == b.Value2();
}

template <class W>
inline bool operator!=(const LatticeWeightTpl<W>& a,
                       const LatticeWeightTpl<W>& b) {
  return !(a == b);
}

template <class W>
inline bool ApproxEqual(const LatticeWeightTpl<W>& a,
                        const LatticeWeightTpl<W>& b,
                        float delta = fst::kDelta) {
  return fst::FloatApproxEqual(a.Value1(), b.Value1(), delta) &&
         fst::FloatApproxEqual(a.Value2(), b.Value2(), delta);
}

// The cheaper operand, whole; ties go to b.
template <class W>
inline LatticeWeightTpl<W> Plus(const LatticeWeightTpl<W>& a,
                                const LatticeWeightTpl<W>& b) {
  using Weight = LatticeWeightTpl<W>;
  if (!a.Member() || !b.Member()) return Weight::NoWeight();
  if (a == Weight::Zero()) return b;
  if (b == Weight::Zero()) return a;
  return a.Value() < b.Value() ? a : b;
}

// Costs added by W's Times; the frames are a's.
template <class W>
inline LatticeWeightTpl<W> Times(const LatticeWeightTpl<W>& a,
                                 const LatticeWeightTpl<W>& b) {
  return LatticeWeightTpl<W>(Times(W(a.Value1()), W(b.Value1())).Value(),
                             Times(W(a.Value2()), W(b.Value2())).Value(),
                             a.Start(), a.End());
}

// Costs subtracted; the frames are a's. Division by Zero gives NoWeight.
template <class W>
inline LatticeWeightTpl<W> Divide(const LatticeWeightTpl<W>& a,
                                  const LatticeWeightTpl<W>& b,
                                  fst::DivideType type = fst::DIVIDE_ANY) {
  using Weight = LatticeWeightTpl<W>;
  if (!a.Member() || !b.Member() || b == Weight::Zero()) {
    return Weight::NoWeight();
  }
  return Weight(Divide(W(a.Value1()), W(b.Value1()), type).Value(),
                Divide(W(a.Value2()), W(b.Value2()), type).Value(), a.Start(),
                a.End());
}

template <class W>
inline std::ostream& operator<<(std::ostream& strm,
                                const LatticeWeightTpl<W>& w) {
  return strm << W(w.Value1()) << ',' << W(w.Value2()) << ',' << w.Start()
              << ',' << w.End();
}

using StdLatticeWeight = LatticeWeightTpl<fst::TropicalWeightTpl<float>>;
using LogLatticeWeight = LatticeWeightTpl<fst::LogWeightTpl<float>>;

}  // namespace nlp_fst

namespace speech {

template <class W>
class LatticeDurationWeight {
 public:
  using ReverseWeight = LatticeDurationWeight<W>;

  LatticeDurationWeight() = default;
  LatticeDurationWeight(W value1, W value2, int32_t duration)
      : value1_(value1), value2_(value2), duration_(duration) {}

  static const LatticeDurationWeight& Zero() {
    static const LatticeDurationWeight zero(W::Zero(), W::Zero(), 0);
    return zero;
  }
  static const LatticeDurationWeight& One() {
    static const LatticeDurationWeight one(W::One(), W::One(), 0);
    return one;
  }
  static const LatticeDurationWeight& NoWeight() {
    static const LatticeDurationWeight no_weight(W::NoWeight(), W::NoWeight(),
                                                 0);
    return no_weight;
  }

  // "lattice_duration_" and the type of W.
  static const std::string& Type() {
    static const std::string* const type =
        new std::string("lattice_duration_" + W::Type());
    return *type;
  }

  static constexpr uint64_t Properties() {
    return fst::kLeftSemiring | fst::kRightSemiring | fst::kCommutative |
           fst::kPath | fst::kIdempotent;
  }

  const W& Value1() const { return value1_; }
  const W& Value2() const { return value2_; }
  int32_t Duration() const { return duration_; }

  // Neither cost NaN nor below the lowest finite float; the duration plays
  // no part.
  bool Member() const {
    constexpr float kLowest = std::numeric_limits<float>::lowest();
    const float v1 = value1_.Value();
    const float v2 = value2_.Value();
    return v1 == v1 && v2 == v2 && !(v1 < kLowest) && !(v2 < kLowest);
  }

  LatticeDurationWeight Quantize(float delta = fst::kDelta) const {
    return LatticeDurationWeight(value1_.Quantize(delta),
                                 value2_.Quantize(delta), duration_);
  }

  ReverseWeight Reverse() const { return *this; }

  size_t Hash() const {
    const uint64_t h = nlp_fst::lattice_internal::RotatedFloatBits(
        value1_.Value() + value2_.Value());
    return static_cast<size_t>(
        h ^ static_cast<uint64_t>(static_cast<int64_t>(duration_)));
  }

  // value1, value2, duration: 4 bytes each.
  std::istream& Read(std::istream& strm) {
    value1_.Read(strm);
    value2_.Read(strm);
    return fst::ReadType(strm, &duration_);
  }
  std::ostream& Write(std::ostream& strm) const {
    value1_.Write(strm);
    value2_.Write(strm);
    return fst::WriteType(strm, duration_);
  }

 private:
  W value1_ = W::One();
  W value2_ = W::One();
  int32_t duration_ = 0;
};

template <class W>
inline bool operator==(const LatticeDurationWeight<W>& a,
                       const LatticeDurationWeight<W>& b) {
  return a.Value1() == b.Value1() && a.Value2() == b.Value2() &&
         a.Duration() == b.Duration();
}

template <class W>
inline bool operator!=(const LatticeDurationWeight<W>& a,
                       const LatticeDurationWeight<W>& b) {
  return !(a == b);
}

template <class W>
inline bool ApproxEqual(const LatticeDurationWeight<W>& a,
                        const LatticeDurationWeight<W>& b,
                        float delta = fst::kDelta) {
  return ApproxEqual(a.Value1(), b.Value1(), delta) &&
         ApproxEqual(a.Value2(), b.Value2(), delta) &&
         a.Duration() == b.Duration();
}

// The operand with the smaller cost sum, whole. With equal sums a wins when
// its first cost is smaller, then when its duration is smaller; every other
// tie goes to b.
template <class W>
inline LatticeDurationWeight<W> Plus(const LatticeDurationWeight<W>& a,
                                     const LatticeDurationWeight<W>& b) {
  using Weight = LatticeDurationWeight<W>;
  if (!a.Member() || !b.Member()) return Weight::NoWeight();
  if (a == Weight::Zero()) return b;
  if (b == Weight::Zero()) return a;
  const float sum_a = a.Value1().Value() + a.Value2().Value();
  const float sum_b = b.Value1().Value() + b.Value2().Value();
  if (sum_a < sum_b) return a;
  if (sum_b < sum_a) return b;
  if (a.Value1().Value() < b.Value1().Value()) return a;
  if (a.Value1().Value() == b.Value1().Value() &&
      a.Duration() < b.Duration()) {
    return a;
  }
  return b;
}

template <class W>
inline LatticeDurationWeight<W> Times(const LatticeDurationWeight<W>& a,
                                      const LatticeDurationWeight<W>& b) {
  using Weight = LatticeDurationWeight<W>;
  if (!a.Member() || !b.Member()) return Weight::NoWeight();
  if (a == Weight::Zero() || b == Weight::Zero()) return Weight::Zero();
  return Weight(Times(a.Value1(), b.Value1()), Times(a.Value2(), b.Value2()),
                a.Duration() + b.Duration());
}

// Costs and durations subtracted. Division by Zero gives NoWeight.
template <class W>
inline LatticeDurationWeight<W> Divide(const LatticeDurationWeight<W>& a,
                                       const LatticeDurationWeight<W>& b,
                                       fst::DivideType type = fst::DIVIDE_ANY) {
  using Weight = LatticeDurationWeight<W>;
  if (!a.Member() || !b.Member() || b == Weight::Zero()) {
    return Weight::NoWeight();
  }
  if (a == Weight::Zero()) return Weight::Zero();
  return Weight(Divide(a.Value1(), b.Value1(), type),
                Divide(a.Value2(), b.Value2(), type),
                a.Duration() - b.Duration());
}

template <class W>
inline std::ostream& operator<<(std::ostream& strm,
                                const LatticeDurationWeight<W>& w) {
  return strm << w.Value1() << ',' << w.Value2() << ',' << w.Duration();
}

}  // namespace speech

#endif  // SPEECH_PORTABLE_FST_LATTICE_WEIGHT_H_
