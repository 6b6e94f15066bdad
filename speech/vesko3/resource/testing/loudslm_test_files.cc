/*
 * Makes a small back-off language model by hand, scores sentences over such models in two ways,
 * and packs model bytes into a chunked file. SmallTrigramLm gives the float model, and
 * ConvertModel maps it to another arc type with costs divided by a scale. LoudsLmFile wraps an
 * image and its header fields, where weight_scale has to equal that divisor for the costs to read
 * back. SentenceCost scans arcs while AdjustedSentenceCost goes through a matcher, so one can
 * serve as the reference for the other.
 */
#include "speech/vesko3/resource/testing/loudslm_test_files.h"

#include <cmath>
#include <limits>
#include <memory>
#include <type_traits>

#include "speech/portable/mirrordata/testing/payload_writers.h"

namespace loudslm_testing {

using nlp_fst::StdArc;
using nlp_fst::StdVectorFst;

StdVectorFst SmallTrigramLm() {
  // 0: unigram; 1: <s>; 2, 3, 4: contexts 1, 2, 3; 5: "<s> 1"; 6: "1 2";
  // 7: "2 1".
  StdVectorFst lm;
  for (int i = 0; i < 8; ++i) lm.AddState();
  lm.SetStart(1);
  lm.AddArc(0, StdArc(1, 1, 1.2, 2));
  lm.AddArc(0, StdArc(2, 2, 1.6, 3));
  lm.AddArc(0, StdArc(3, 3, 2.3, 4));
  lm.SetFinal(0, 2.0);
  // Arcs with label 0 carry the back-off cost and lead to the context one word shorter; from a
  // single-word context that is the unigram state 0.
  lm.AddArc(1, StdArc(0, 0, 0.5, 0));
  lm.AddArc(1, StdArc(1, 1, 0.8, 5));
  lm.AddArc(2, StdArc(0, 0, 0.3, 0));
  lm.AddArc(2, StdArc(2, 2, 0.6, 6));
  // No state stands for the context "1 3", so this arc goes to state 4, which remembers just the
  // 3.
  lm.AddArc(2, StdArc(3, 3, 1.1, 4));
  lm.SetFinal(2, 1.5);
  lm.AddArc(3, StdArc(0, 0, 0.4, 0));
  lm.AddArc(3, StdArc(1, 1, 0.7, 7));
  lm.SetFinal(3, 1.0);
  lm.AddArc(4, StdArc(0, 0, 0.6, 0));
  lm.AddArc(4, StdArc(1, 1, 0.9, 2));
  lm.AddArc(5, StdArc(0, 0, 0.1, 2));
  // The oldest word falls out of the context here: after "<s> 1", the word 2 leads to state 6, "1
  // 2".
  lm.AddArc(5, StdArc(2, 2, 0.35, 6));
  lm.SetFinal(5, 0.9);
  lm.AddArc(6, StdArc(0, 0, 0.2, 3));
  lm.AddArc(6, StdArc(1, 1, 0.45, 7));
  lm.AddArc(6, StdArc(3, 3, 0.75, 4));
  lm.SetFinal(6, 0.7);
  lm.AddArc(7, StdArc(0, 0, 0.25, 2));
  lm.AddArc(7, StdArc(2, 2, 0.55, 6));
  return lm;
}

namespace {

// The arc of s with input label, or false.
bool FindArc(const nlp_fst::StdFst& lm, int s, int label, StdArc* out) {
  for (nlp_fst::ArcIterator<nlp_fst::StdFst> aiter(lm, s); !aiter.Done(); aiter.Next()) {
    if (aiter.Value().ilabel == label) {
      *out = aiter.Value();
      return true;
    }
  }
  return false;
}

}  // namespace

// Words must not be 0, since that label would match a back-off arc. For {1, 2} in SmallTrigramLm
// the path is 1, 5, 6 and the cost 0.8 + 0.35 + final 0.7 = 1.85. For {3}, state 1 lacks the word:
// back-off 0.5, word 2.3 to state 4, which is not final, back-off 0.6, final 2.0, in total 5.4.
// There is no step limit, so back-off arcs must not form a cycle.
float SentenceCost(const nlp_fst::StdFst& lm, const std::vector<int>& words) {
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  float cost = 0;
  int s = lm.Start();
  if (s == nlp_fst::kNoStateId) return kInfinity;
  StdArc arc;
  for (int w : words) {
    while (!FindArc(lm, s, w, &arc)) {
      if (!FindArc(lm, s, 0, &arc)) return kInfinity;
      cost += arc.weight.Value();
      s = arc.nextstate;
    }
    cost += arc.weight.Value();
    s = arc.nextstate;
  }
  while (lm.Final(s) == nlp_fst::TropicalWeight::Zero()) {
    if (!FindArc(lm, s, 0, &arc)) return kInfinity;
    cost += arc.weight.Value();
    s = arc.nextstate;
  }
  return cost + lm.Final(s).Value();
}

float AdjustedSentenceCost(const nlp_fst::StdFst& adjusted, const std::vector<int>& words,
                           int start_label, int final_label) {
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  // InitMatcher hands over ownership, and gives null for an FST type without a matcher of its own;
  // that case is reported as infinity below.
  std::unique_ptr<nlp_fst::MatcherBase<StdArc>> matcher(
      adjusted.InitMatcher(nlp_fst::MATCH_INPUT));
  if (matcher == nullptr || adjusted.Start() == nlp_fst::kNoStateId) return kInfinity;
  float cost = 0;
  int s = adjusted.Start();
  std::vector<int> labels = {start_label};
  labels.insert(labels.end(), words.begin(), words.end());
  labels.push_back(final_label);
  for (int label : labels) {
    // At most 1001 back-off steps are taken for one label, so a back-off cycle ends in infinity
    // instead of a hang.
    for (int steps = 0;; ++steps) {
      matcher->SetState(s);
      if (matcher->Find(label)) break;
      matcher->SetState(s);
      if (steps > 1000 || !matcher->Find(nlp_fst::kNoLabel)) return kInfinity;
      cost += matcher->Value().weight.Value();
      s = matcher->Value().nextstate;
    }
    cost += matcher->Value().weight.Value();
    s = matcher->Value().nextstate;
  }
  return cost;
}

speech::ShortQuantizedArc::Weight QuantizeCost(float cost, float scale) {
  using Weight = speech::ShortQuantizedArc::Weight;
  const float stored = std::round(cost / scale);
  // The negated comparison also sends NaN to Zero. 32767 itself is excluded because it is the
  // encoding of Zero, and -32768 is refused as well. With scale 0.01, cost 1.2 is stored as 120,
  // while cost 400 would need 40000 and becomes Zero.
  if (!(stored < std::numeric_limits<int16_t>::max()) ||
      stored <= std::numeric_limits<int16_t>::min()) {
    return Weight::Zero();
  }
  return Weight(static_cast<int16_t>(stored));
}

namespace {

// Casts labels; stores costs divided by the scale, in A's weight.
template <class A>
class ModelMapper {
 public:
  using FromArc = StdArc;
  using ToArc = A;

  explicit ModelMapper(float scale) : scale_(scale) {}

  ToArc operator()(const FromArc& arc) const {
    return ToArc(static_cast<typename A::Label>(arc.ilabel),
                 static_cast<typename A::Label>(arc.olabel), Cost(arc.weight), arc.nextstate);
  }
  // Without a superfinal state ArcMap keeps the state numbering and passes final weights through
  // the mapper as arcs with label 0. A non-final state's infinite weight must therefore map to
  // Zero, or the state would turn final; both branches of Cost do this for a positive scale.
  nlp_fst::MapFinalAction FinalAction() const { return nlp_fst::MAP_NO_SUPERFINAL; }
  nlp_fst::MapSymbolsAction InputSymbolsAction() const { return nlp_fst::MAP_COPY_SYMBOLS; }
  nlp_fst::MapSymbolsAction OutputSymbolsAction() const { return nlp_fst::MAP_COPY_SYMBOLS; }
  uint64_t Properties(uint64_t props) const { return props; }

 private:
  typename A::Weight Cost(const nlp_fst::TropicalWeight& w) const {
    if constexpr (std::is_same<typename A::Weight, speech::ShortQuantizedArc::Weight>::value) {
      return QuantizeCost(w.Value(), scale_);
    } else {
      return typename A::Weight(w.Value() / scale_);
    }
  }

  float scale_;
};

}  // namespace

template <class A>
nlp_fst::VectorFst<A> ConvertModel(const StdVectorFst& lm, float scale) {
  nlp_fst::VectorFst<A> out;
  ModelMapper<A> mapper(scale);
  nlp_fst::ArcMap(lm, &out, &mapper);
  return out;
}

// The template body is visible in this source alone, so a further arc type needs its own
// instantiation here or its users fail to link.
template nlp_fst::VectorFst<StdArc> ConvertModel<StdArc>(const StdVectorFst&, float);
template nlp_fst::VectorFst<speech::ShortArc> ConvertModel<speech::ShortArc>(
    const StdVectorFst&, float);
template nlp_fst::VectorFst<speech::ShortQuantizedArc> ConvertModel<speech::ShortQuantizedArc>(
    const StdVectorFst&, float);

std::string ByteArrayPayload(const std::string& bytes) {
  return mirrordata::testing::ArrayPayload(std::vector<char>(bytes.begin(), bytes.end()));
}

std::vector<fst_testing::Chunk> LoudsLmChunks(const LoudsLmFields& fields) {
  using mirrordata::testing::ScalarPayload;
  std::vector<fst_testing::Chunk> chunks = {
      {"mllv_", ScalarPayload(fields.version)},
      {"os_", ScalarPayload(fields.start_label)},
      {"of_", ScalarPayload(fields.final_label)},
      {"oc_", ScalarPayload(fields.closure)},
      {"oo_", ScalarPayload(fields.optional_start)},
  };
  if (fields.weight_scale.has_value()) {
    chunks.emplace_back("sw_", ScalarPayload(*fields.weight_scale));
  }
  chunks.emplace_back("d_", ByteArrayPayload(fields.image));
  return chunks;
}

std::string LoudsLmFile(const LoudsLmFields& fields) {
  return fst_testing::Container(LoudsLmChunks(fields));
}

}  // namespace loudslm_testing
