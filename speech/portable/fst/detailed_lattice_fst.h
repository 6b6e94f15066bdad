// speech::DetailedLatticeArc: the lattice arc whose weight, beside the
// ordinary lattice weight, records how rescoring LMs changed it (a
// speech::DetailedArcInfo: the cost each LM gave and the passes that
// modified the weight), so that a rescored lattice can explain its scores.
//
// The weight acts as its lattice part in every semiring operation: Plus picks
// the operand the lattice Plus picks, with that operand's details; Times
// keeps the details of the one operand that has any (details of two rescored
// arcs are dropped, not merged); Divide, Reverse and Quantize keep the left
// operand's details; equality, ApproxEqual, Member and Hash see the lattice
// costs only.
//
// Binary form of a weight: value1, value2 (raw float bits), start, end
// (int32), the int32 byte length N of the serialized details and N bytes of
// protocol-buffer wire format. A vector FST of these arcs is registered with
// OpenFst under the FST type "vector" for the arc type "detailed tropical
// lattice"; read damaged files through ReadDetailedLatticeFst, which also
// checks the header before OpenFst reads it.
#ifndef SPEECH_PORTABLE_FST_DETAILED_LATTICE_FST_H_
#define SPEECH_PORTABLE_FST_DETAILED_LATTICE_FST_H_

#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>

#include "absl/container/inlined_vector.h"
#include "speech/portable/fst/detailed_arc.pb.h"
#include "speech/portable/fst/nlp_fst.h"

namespace speech_decoder {
class WeightCombiner;
}  // namespace speech_decoder

namespace speech {

class DetailedLatticeWeight {
 public:
  using LatticeWeight = nlp_fst::StdLatticeWeight;
  using ReverseWeight = DetailedLatticeWeight;

  DetailedLatticeWeight() = default;
  explicit DetailedLatticeWeight(const LatticeWeight& lattice)
      : lattice_(lattice) {}
  DetailedLatticeWeight(const LatticeWeight& lattice,
                        const DetailedArcInfo& info)
      : lattice_(lattice), info_(info) {}
  DetailedLatticeWeight(float value1, float value2, int32_t start, int32_t end)
      : lattice_(value1, value2, start, end) {}

  static const DetailedLatticeWeight& Zero();
  static const DetailedLatticeWeight& One();
  static const DetailedLatticeWeight& NoWeight();
  // "detailed tropical lattice".
  static const std::string& Type();
  static constexpr uint64_t Properties() { return LatticeWeight::Properties(); }

  const LatticeWeight& lattice() const { return lattice_; }
  LatticeWeight* mutable_lattice() { return &lattice_; }
  const DetailedArcInfo& info() const { return info_; }
  DetailedArcInfo* mutable_info() { return &info_; }

  float Value1() const { return lattice_.Value1(); }
  float Value2() const { return lattice_.Value2(); }
  float Value() const { return lattice_.Value(); }
  void SetValue2(float v) { lattice_.SetValue2(v); }

  bool Member() const { return lattice_.Member(); }
  // True when the details hold at least one LM cost or one pass.
  bool HasInfo() const {
    return info_.rescoring_lm_info_size() > 0 ||
           info_.rescoring_pass_size() > 0;
  }

  DetailedLatticeWeight Quantize(float delta = fst::kDelta) const {
    return DetailedLatticeWeight(lattice_.Quantize(delta), info_);
  }
  ReverseWeight Reverse() const { return *this; }
  size_t Hash() const { return lattice_.Hash(); }

  // A length that is negative or runs past the end of the stream, or details
  // that do not parse, put strm into its fail state.
  std::istream& Read(std::istream& strm);
  std::ostream& Write(std::ostream& strm) const;

 private:
  LatticeWeight lattice_;
  DetailedArcInfo info_;
};

inline bool operator==(const DetailedLatticeWeight& a,
                       const DetailedLatticeWeight& b) {
  return a.lattice() == b.lattice();
}

inline bool operator!=(const DetailedLatticeWeight& a,
                       const DetailedLatticeWeight& b) {
  return !(a == b);
}

inline bool ApproxEqual(const DetailedLatticeWeight& a,
                        const DetailedLatticeWeight& b,
                        float delta = fst::kDelta) {
  return ApproxEqual(a.lattice(), b.lattice(), delta);
}

// The operand the lattice Plus picks, whole; NoWeight when either is not a
// member.
DetailedLatticeWeight Plus(const DetailedLatticeWeight& a,
                           const DetailedLatticeWeight& b);
DetailedLatticeWeight Times(const DetailedLatticeWeight& a,
                            const DetailedLatticeWeight& b);
DetailedLatticeWeight Divide(const DetailedLatticeWeight& a,
                             const DetailedLatticeWeight& b,
                             fst::DivideType type = fst::DIVIDE_ANY);

std::ostream& operator<<(std::ostream& strm, const DetailedLatticeWeight& w);

using DetailedLatticeArc = fst::ArcTpl<DetailedLatticeWeight>;
using DetailedLatticeFst = fst::VectorFst<DetailedLatticeArc>;

// Reads an FST of detailed lattice arcs from strm (OpenFst's generic read,
// by the FST type of its header) after checking that the strings of the
// header fit the stream. Null, with an error logged, on any damage.
std::unique_ptr<fst::Fst<DetailedLatticeArc>> ReadDetailedLatticeFst(
    std::istream& strm, const std::string& source);

// Rescoring-LM costs (one per LM, kNoWeight = the largest float where an LM
// gave none) merged by combiner with the weight's graph cost; value2 becomes
// scale * combined, which is returned.
float ApplyRescoringLmWeights(const absl::InlinedVector<float, 8>& lm_weights,
                              const speech_decoder::WeightCombiner& combiner,
                              int label_status,
                              nlp_fst::StdLatticeWeight* weight, float scale);

// The same for a detailed weight, which also records each LM's cost and the
// passes: FIRST with the graph cost of first_pass, and SECOND (the deciding
// LM, the cost before and after, unscaled) when the combined cost differs
// from the old one by more than a relative 2^-18.
void ApplyRescoringLmWeights(const DetailedLatticeWeight& first_pass,
                             const absl::InlinedVector<float, 8>& lm_weights,
                             const speech_decoder::WeightCombiner& combiner,
                             int label_status, DetailedLatticeWeight* weight,
                             float scale);

}  // namespace speech

namespace fst {
// Instantiated once, in detailed_lattice_fst.cc.
extern template class VectorFst<speech::DetailedLatticeArc>;
}  // namespace fst

#endif  // SPEECH_PORTABLE_FST_DETAILED_LATTICE_FST_H_
