// The mixture loop shared by the float, hybrid-integer and integer scorers:
// one class template over a traits type that fixes the element types, the
// component cost and its combination, and how costs are handed out.
#ifndef SPEECH_VESKO3_ACOUSTIC_MODEL_MIXTURE_SCORER_H_
#define SPEECH_VESKO3_ACOUSTIC_MODEL_MIXTURE_SCORER_H_

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/logging.h"
#include "speech/portable/math/logadd.h"
#include "speech/vesko3/acoustic_model/acoustic_scorer_interface.h"
#include "speech/vesko3/acoustic_model/gauss_distance.h"
#include "speech/vesko3/acoustic_model/mmap_gauss_base_model.h"
#include "speech/vesko3/acoustic_model/scorer_type.pb.h"
#include "speech/vesko3/acoustic_model/typed_frame_buffer.h"
#include "speech/vesko3/resource/lintrans.h"

namespace vesko {
namespace internal {

// Traits (see FloatScoring, QuantizedScoring below) provide:
//   Element, Table, Score, Acc (accumulated cost), LogDet (stored
//   current-frame log-determinant);
//   kStart (Acc), Distance, Cost, CombineMax, CombineSum,
//   PrepareCosts, StoreCost, Result, CurrentLogDet, SourceLogDet.
template <typename Traits>
class MixtureScorer
    : public speech::AcousticScorerInterface<float, typename Traits::Score> {
 public:
  using Element = typename Traits::Element;
  using Table = typename Traits::Table;
  using Score = typename Traits::Score;
  using Acc = typename Traits::Acc;
  using Interface = speech::AcousticScorerInterface<float, Score>;

  // Model and lintrans are kept as plain pointers and not owned, so both must outlive the scorer
  // and its clones. The model's dimension becomes the number of values read from a frame.
  MixtureScorer(ScorerType type, const Table* model,
                const MMapLintrans<float>* lintrans, Traits traits)
      : type_(type),
        model_(model),
        lintrans_(lintrans),
        dim_(model->vecdim()),
        traits_(std::move(traits)) {}

  // Replaces the pushed frames by a single copy, which becomes class 0 and takes that class's
  // log-determinant. States of other classes need their own copies through AddFrame first.
  void SetFrame(const std::vector<float>& frame) override {
    ClearFrames();
    AddFrame(frame, lintrans_ != nullptr ? lintrans_->LintransLogDeterminant(0)
                                         : 0.0f);
  }

  // A new buffer is made even for the same source, so converted frames and a failed status from
  // before are dropped. The source is not owned and is read again while scoring, so it must stay
  // alive.
  void SetFeatureSource(speech::FeatureInterface<float>* source) override {
    buffer_ = std::make_unique<TypedFrameBuffer<Element>>(source, dim_);
    source_ = source;
  }

  Score ScoreState(int state) override {
    return ScoreState(state, nullptr, nullptr);
  }
  Score ScoreState(int state, std::vector<Score>* costs) override {
    return ScoreState(state, nullptr, costs);
  }
  Score ScoreState(int state, const uint16_t* mask) override {
    return ScoreState(state, mask, nullptr);
  }
  // Scores the pushed frame, not the feature source. The state's regression class picks the copy
  // and its log-determinant, so classes must have been added in the order 0, 1, 2 and so on. A
  // class with no copy is fatal.
  Score ScoreState(int state, const uint16_t* mask,
                   std::vector<Score>* costs) override {
    const int k = RegressionClass(state);
    CHECK(k < static_cast<int>(frames_.size()))
        << "the current frame has no copy of class " << k;
    return ScoreMixture(frames_[k].data(), state, mask, costs,
                        traits_.CurrentLogDet(log_dets_[k]));
  }

  // Scores a frame of the feature source. The values come converted from the buffer, while the
  // log-determinant is read from the source itself, as the channel value of the same frame and
  // class.
  Score ScoreStateAtFrame(int state, int frame, const uint16_t* mask,
                          std::vector<Score>* costs) override {
    CHECK(buffer_ != nullptr) << "no frame source";
    const int k = RegressionClass(state);
    const Element* x = buffer_->GetFrame(frame, k);
    if (x == nullptr) {
      // The frame does not fit the model: no score, and FrameStatus says why.
      if (costs != nullptr) traits_.PrepareCosts(model_->mixsize(state), costs);
      return traits_.Result(Traits::kStart);
    }
    // The log-determinant takes another conversion here than in AddFrame. For the integer model
    // 2.7 becomes 2 on this path and 3 when pushed; for the hybrid model 200 stays 200 here and
    // saturates to 127 when pushed.
    return ScoreMixture(x, state, mask, costs,
                        traits_.SourceLogDet(source_->GetChannelValue(frame, k)));
  }
  Score ScoreStateAtFrame(int state, int frame) override {
    return ScoreStateAtFrame(state, frame, nullptr, nullptr);
  }
  Score ScoreStateAtFrame(int state, int frame,
                          std::vector<Score>* costs) override {
    return ScoreStateAtFrame(state, frame, nullptr, costs);
  }

  // Writes end - first costs, with values[0] belonging to frame first. An empty or reversed range
  // writes nothing and needs no source. The modulus matters just with a mask.
  void ScoreFrames(int state, int first, int end, const uint16_t* mask_base,
                   int modulus, Score* values) override {
    if (end <= first) return;
    if (mask_base == nullptr) {
      ScoreFramesUnmasked(state, first, end, values);
      return;
    }
    ScoreFramesMasked(state, first, end, mask_base, modulus, values);
  }

  int NumStates() const override { return model_->num_states(); }
  // Reports on frames read from the source. Without a source it is a default Res; pushed frames
  // have no part in it, as a short one is fatal in AddFrame.
  speech::Res FrameStatus() const override {
    return buffer_ != nullptr ? buffer_->status() : speech::Res();
  }

  // frames_ and log_dets_ are parallel, indexed by class, and have to be emptied together.
  void ClearFrames() override {
    frames_.clear();
    log_dets_.clear();
  }
  // Appends the copy for the next regression class. The whole frame is converted, but extra values
  // beyond dim_ are ignored in scoring. A frame that is too short stops the program here, unlike
  // one from the source, which gives a status.
  void AddFrame(const std::vector<float>& frame, float log_det) override {
    std::vector<Element> copy(frame.size());
    for (size_t d = 0; d < frame.size(); ++d) {
      copy[d] = ConvertFeature<Element>(frame[d]);
    }
    CHECK(static_cast<int>(copy.size()) >= dim_)
        << "frame of dimension " << copy.size() << " for a model of dimension "
        << dim_;
    frames_.push_back(std::move(copy));
    log_dets_.push_back(traits_.StoreLogDet(log_det));
  }

  // The combination is chosen once per call, as a template argument, so the component loop does
  // not test the type again. Anything other than SUM takes the best component.
  Score ScoreMixture(const Element* x, int state, const uint16_t* mask,
                     std::vector<Score>* costs,
                     typename Traits::LoopLogDet log_det) const {
    return type_ == SUM ? Mixture<true>(x, state, mask, costs, log_det)
                        : Mixture<false>(x, state, mask, costs, log_det);
  }

 protected:
  // Without a lintrans every state uses class 0, so one copy of each frame is enough.
  int RegressionClass(int state) const {
    return lintrans_ != nullptr ? lintrans_->RegressionClass(state) : 0;
  }

  // Walks the components in order, using bit c % 16 of mask word c / 16. With 20 components and
  // mask words 0x0005 and 0x0002, it scores 0 and 2, finds the rest of the word empty at c = 3 and
  // jumps to 16, scores 17, then jumps to 32 and ends.
  template <bool kSum>
  Score Mixture(const Element* x, int state, const uint16_t* mask,
                std::vector<Score>* costs,
                typename Traits::LoopLogDet log_det) const {
    const int n = model_->mixsize(state);
    if (costs != nullptr) traits_.PrepareCosts(n, costs);
    Acc acc = Traits::kStart;
    uint32_t word = 0;
    for (int c = 0; c < n;) {
      // Reloaded at multiples of 16 alone; the jump below lands on one, so the next word is picked
      // up. A null mask acts as all ones.
      if (c % 16 == 0) word = mask != nullptr ? mask[c / 16] : 0xFFFFu;
      if (word == 0) {
        c = (c / 16 + 1) * 16;
        continue;
      }
      if (word & 1u) {
        const Acc cost = traits_.Cost(
            traits_.Distance(x, model_->Means(state, c),
                             model_->Precisions(state, c), dim_),
            log_det, model_->Weight(state, c), model_->Const(state, c));
        if (costs != nullptr) (*costs)[c] = traits_.CostValue(cost);
        // These are costs, so MAX, the likeliest component, means keeping the smallest value.
        acc = kSum ? Traits::CombineSum(acc, cost) : Traits::CombineMax(acc, cost);
      }
      word >>= 1;
      ++c;
    }
    // With no active component acc is still kStart, which Result turns into the no-score cost.
    return traits_.Result(acc);
  }

  // Every component of the state over frames [first, end), component by
  // component, each frame's costs combined in component order.
  void ScoreFramesUnmasked(int state, int first, int end, Score* values) {
    CHECK(buffer_ != nullptr) << "no frame source";
    const int k = RegressionClass(state);
    const int frames = end - first;
    // The work vectors are members so that their memory is reused from call to call. One scorer
    // can therefore not score on two threads at once; each thread needs its own clone.
    x_.resize(frames);
    log_det_.resize(frames);
    acc_.assign(frames, Traits::kStart);
    dist_.resize(frames);
    // x_ collects pointers from several GetFrame calls, so the buffer must keep the earlier ones
    // valid while later frames of the batch are fetched.
    for (int i = 0; i < frames; ++i) {
      x_[i] = buffer_->GetFrame(first + i, k);
      if (x_[i] == nullptr) {
        // A frame that does not fit the model: the batch gets no scores, and
        // FrameStatus says why.
        for (int j = 0; j < frames; ++j) values[j] = traits_.Result(Traits::kStart);
        return;
      }
      log_det_[i] = traits_.SourceLogDet(source_->GetChannelValue(first + i, k));
    }
    const int n = model_->mixsize(state);
    // Weights and constants lie in model-wide arrays; mix_offset(state) is where this state's
    // components start. The kernels then count components from 0.
    const auto* weights = model_->weights().data() + model_->mix_offset(state);
    const auto* consts = model_->gauss_const().data() + model_->mix_offset(state);
    // A state without components skips both kernels, which leaves kStart in acc_ and gives the
    // no-score cost.
    if (n > 0 && type_ != SUM) {
      // MAX: the kernel keeps the best cost of each frame itself.
      traits_.MinCostsFrames(x_.data(), frames, log_det_.data(),
                             model_->Means(state, 0), model_->Precisions(state, 0),
                             weights, consts, n, dim_, acc_.data());
    } else if (n > 0) {
      // One row per component, one column per frame: with 4 frames, the costs of component 2 are
      // at 8 to 11. The size is computed in 64 bits so that the product cannot overflow an int.
      dist_.resize(int64_t{n} * frames);
      traits_.CostsFrames(x_.data(), frames, log_det_.data(),
                          model_->Means(state, 0), model_->Precisions(state, 0),
                          weights, consts, n, dim_, dist_.data());
      // The component loop is outermost so that each frame adds its costs in the order Mixture
      // does; float log-addition can differ in the last bits when reordered.
      for (int c = 0; c < n; ++c) {
        const auto* cost = dist_.data() + int64_t{c} * frames;
        for (int i = 0; i < frames; ++i) {
          acc_[i] = Traits::CombineSum(acc_[i], cost[i]);
        }
      }
    }
    for (int i = 0; i < frames; ++i) values[i] = traits_.Result(acc_[i]);
  }

  // Frames [first, end) each with its row of the activation mask (row t mod
  // modulus, (components + 15) / 16 words a row): the active (frame,
  // component) pairs of the whole batch in one kernel call, component by
  // component, so that each frame's costs are combined in component order
  // as Mixture combines them. The active components' tables are fetched
  // ahead: a selection scatters the reads over the model, where direct
  // scoring streams through it.
  void ScoreFramesMasked(int state, int first, int end,
                         const uint16_t* mask_base, int modulus, Score* values) {
    CHECK(buffer_ != nullptr) << "no frame source";
    const int k = RegressionClass(state);
    const int n = model_->mixsize(state);
    // Mask words per row, rounded up: 20 components need (20 + 15) / 16 = 2.
    const int words = (n + 15) / 16;
    const int frames = end - first;
    x_.resize(frames);
    log_det_.resize(frames);
    rows_.resize(frames);
    acc_.assign(frames, Traits::kStart);
    // Sized for the worst case in which every component is active in every frame; count below says
    // how many entries are in use.
    item_frame_.resize(int64_t{n} * frames);
    item_comp_.resize(int64_t{n} * frames);
    for (int i = 0; i < frames; ++i) {
      const int t = first + i;
      x_[i] = buffer_->GetFrame(t, k);
      // A frame that does not fit the model gets no score, and FrameStatus
      // says why.
      rows_[i] = nullptr;
      // A null row takes this frame out of the loops below, so its cost stays at kStart while the
      // other frames are still scored. The unmasked path gives up the whole batch instead.
      if (x_[i] == nullptr) continue;
      log_det_[i] = traits_.SourceLogDet(source_->GetChannelValue(t, k));
      // The row follows from the absolute frame number, not the position in the batch. With
      // modulus 16 and 2 words a row, frame 18 uses row 2, which starts at word 4. The modulus
      // must be positive and first not negative.
      rows_[i] = mask_base + words * (t % modulus);
    }
    const Element* means = model_->Means(state, 0);
    const auto* precs = model_->Precisions(state, 0);
    const int64_t bytes = int64_t{dim_} * sizeof(*means);
    const int64_t prec_bytes = int64_t{dim_} * sizeof(*precs);
    int count = 0;
    for (int w = 0; w < words; ++w) {
      uint32_t any = 0;
      // The OR over the frames tells which components are needed at all, so each one's tables are
      // prefetched once, however many frames use it.
      for (int i = 0; i < frames; ++i) {
        if (rows_[i] != nullptr) any |= rows_[i][w];
      }
      // Visits the set bits from the lowest up, since bits & (bits - 1) clears the lowest: 0b1010
      // gives bits 1 and 3.
      for (uint32_t bits = any; bits != 0; bits &= bits - 1) {
        const int c = 16 * w + __builtin_ctz(bits);
        // The last word can have bits past the final component. Bits come in rising order, so the
        // first one out of range ends the word.
        if (c >= n) break;
        const char* m = reinterpret_cast<const char*>(means + int64_t{c} * dim_);
        const char* p = reinterpret_cast<const char*>(precs + int64_t{c} * dim_);
        // Steps through the row 64 bytes at a time. A prefetch is just a hint and changes no
        // result.
        for (int64_t b = 0; b < bytes; b += 64) __builtin_prefetch(m + b);
        for (int64_t b = 0; b < prec_bytes; b += 64) __builtin_prefetch(p + b);
        // Frames are the inner loop, so the pair list is sorted by component and then by frame;
        // the combining loop at the end depends on that order.
        for (int i = 0; i < frames; ++i) {
          if (rows_[i] != nullptr && (rows_[i][w] >> (c % 16) & 1u) != 0) {
            item_frame_[count] = i;
            item_comp_[count] = c;
            ++count;
          }
        }
      }
    }
    if (count > 0) {
      dist_.resize(count);
      traits_.CostsItems(x_.data(), log_det_.data(), item_frame_.data(),
                         item_comp_.data(), count, means, precs,
                         model_->weights().data() + model_->mix_offset(state),
                         model_->gauss_const().data() + model_->mix_offset(state),
                         dim_, dist_.data());
    }
    // dist_[j] is the cost of pair j. Pairs of several frames are interleaved, so the pair's frame
    // selects the accumulator, and for any one frame the components still arrive in rising order.
    for (int j = 0; j < count; ++j) {
      Acc& acc = acc_[item_frame_[j]];
      acc = type_ == SUM ? Traits::CombineSum(acc, dist_[j])
                         : Traits::CombineMax(acc, dist_[j]);
    }
    for (int i = 0; i < frames; ++i) values[i] = traits_.Result(acc_[i]);
  }

  const ScorerType type_;
  const Table* model_;
  const MMapLintrans<float>* lintrans_;
  const int32_t dim_;
  // Held by value and filled in further by QuantizedScorer, which sets the shift pointer once its
  // own table exists.
  Traits traits_;
  // Indexed by regression class, not by time: the copies of the one current frame, as pushed by
  // SetFrame and AddFrame.
  std::vector<std::vector<Element>> frames_;
  std::vector<typename Traits::LogDet> log_dets_;
  speech::FeatureInterface<float>* source_ = nullptr;
  // Null until SetFeatureSource; the scoring methods that take frame numbers stop with a fatal
  // check without it.
  std::unique_ptr<TypedFrameBuffer<Element>> buffer_;
  // Work space of ScoreFramesUnmasked.
  std::vector<const Element*> x_;
  std::vector<typename Traits::LoopLogDet> log_det_;
  std::vector<Acc> acc_;
  // Used by both batch paths with different layouts: component rows of frame costs in
  // ScoreFramesUnmasked, one entry per active pair in ScoreFramesMasked.
  std::vector<typename Traits::Dist> dist_;
  // Work space of ScoreFramesMasked: per active pair its frame and
  // component, and per frame its mask row.
  std::vector<int32_t> item_frame_;
  std::vector<int32_t> item_comp_;
  std::vector<const uint16_t*> rows_;
};

// Float tables, float costs.
struct FloatScoring {
  using Element = float;
  using Table = FloatGaussModel;
  using Score = float;
  using Acc = float;
  using Dist = float;
  using LogDet = float;
  using LoopLogDet = float;
  // Serves both as the accumulator's start and as the cost of a state with no evaluated component,
  // so it has to lie far above real costs.
  static constexpr float kStart = 1e20f;

  static float Distance(const float* x, const float* mean, const float* prec,
                        int32_t dim) {
    return DiagGaussDistanceFloat(x, mean, prec, dim);
  }
  static void CostsFrames(const float* const* x, int32_t n,
                          const float* log_dets, const float* means,
                          const float* precs, const float* weights,
                          const float* consts, int32_t m, int32_t dim,
                          float* costs) {
    DiagGaussCostsFloatFrames(x, n, log_dets, means, precs, weights, consts, m,
                              dim, costs);
  }
  static void MinCostsFrames(const float* const* x, int32_t n,
                             const float* log_dets, const float* means,
                             const float* precs, const float* weights,
                             const float* consts, int32_t m, int32_t dim,
                             float* best) {
    DiagGaussMinCostsFloatFrames(x, n, log_dets, means, precs, weights, consts,
                                 m, dim, best);
  }
  static void CostsItems(const float* const* x, const float* log_dets,
                         const int32_t* frame_of, const int32_t* comps,
                         int32_t count, const float* means, const float* precs,
                         const float* weights, const float* consts, int32_t dim,
                         float* costs) {
    DiagGaussCostsFloatItems(x, log_dets, frame_of, comps, count, means, precs,
                             weights, consts, dim, costs);
  }
  // Half the distance minus log-determinant and weight, plus the constant. Distance 4,
  // log-determinant 1, weight -2 and constant 3 give 2 + (-1 + 2 + 3) = 6. The fused multiply-add
  // rounds once, so regrouping the terms can change the last bits.
  static float Cost(float dist, float log_det, float weight, float constant) {
    return std::fma(0.5f, dist, (-log_det - weight) + constant);
  }
  // Written so that a NaN cost compares false and leaves the accumulator as it was.
  static float CombineMax(float acc, float cost) {
    return acc > cost ? cost : acc;
  }
  // Costs are negated log-probabilities: they are negated, added as probabilities in the log
  // domain, and negated back.
  static float CombineSum(float acc, float cost) {
    return -speech::LogAdd(-acc, -cost);
  }
  static void PrepareCosts(int n, std::vector<float>* costs) {
    costs->resize(n, 1e20f);
  }
  static float CostValue(float cost) { return cost; }
  static float Result(float acc) { return acc; }
  static float StoreLogDet(float l) { return l; }
  static float CurrentLogDet(float l) { return l; }
  static float SourceLogDet(float l) { return l; }
};

// The int32 cost of the quantised models: const + (dist >> 1) - L - weight,
// wrapping in 32 bits.
inline int32_t QuantizedCost(int32_t dist, int32_t log_det, int32_t weight,
                             int32_t constant) {
  // Summed as unsigned because signed overflow is undefined in C++, while unsigned arithmetic
  // wraps. The halving drops the low bit: constant 100, distance 7, log-determinant 2 and weight
  // -5 give 100 + 3 - 2 + 5 = 106.
  const uint32_t sum = static_cast<uint32_t>(constant) +
                       static_cast<uint32_t>(dist >> 1) -
                       static_cast<uint32_t>(log_det) -
                       static_cast<uint32_t>(weight);
  return static_cast<int32_t>(sum);
}

// acc = -LogAddInt(-acc, -cost), the negations in 64 bits.
inline int32_t QuantizedSum(int32_t acc, int32_t cost) {
  // In 32 bits the negation of INT32_MIN would overflow; in 64 bits any int32 can be negated.
  return static_cast<int32_t>(
      -speech::LogAddInt(-int64_t{acc}, -int64_t{cost}));
}

// A float truncated toward zero to int32 (saturating beyond its range; a NaN
// gives 0).
inline int32_t TruncateToInt32(float v) {
  // NaN is the one value unequal to itself. It would pass both range tests below, and converting
  // it to an integer is undefined.
  if (!(v == v)) return 0;
  // As a float, 2147483647 rounds up to 2147483648. The next lower float, 2147483520, fits in
  // int32, so the cast below sees just values in range.
  if (v >= 2147483647.0f) return 2147483647;
  if (v <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// Integer tables: the shared parts of the hybrid and integer scoring.
struct QuantizedScoringBase {
  using Element = int8_t;
  using Table = IntegerGaussModel;
  using Acc = int32_t;
  using Dist = int32_t;
  using LoopLogDet = int32_t;

  // One shift per dimension, owned by the scorer that holds these traits. It is null until the
  // QuantizedScorer constructor sets it, and no distance may be computed before that.
  const int32_t* shift = nullptr;
  // How many low bits of a cost are fraction; HybridScoring shifts them out when it hands a cost
  // over.
  int32_t mahal_frac_bits = 0;

  int32_t Distance(const int8_t* x, const signed char* mean,
                   const unsigned short* prec, int32_t dim) const {
    return DiagGaussDistanceInt8(x, mean, prec, shift, dim);
  }
  void CostsFrames(const int8_t* const* x, int32_t n, const int32_t* log_dets,
                   const signed char* means, const unsigned short* precs,
                   const int32_t* weights, const int32_t* consts, int32_t m,
                   int32_t dim, int32_t* costs) const {
    DiagGaussCostsInt8Frames(x, n, log_dets, means, precs, shift, weights,
                             consts, m, dim, costs);
  }
  void MinCostsFrames(const int8_t* const* x, int32_t n,
                      const int32_t* log_dets, const signed char* means,
                      const unsigned short* precs, const int32_t* weights,
                      const int32_t* consts, int32_t m, int32_t dim,
                      int32_t* best) const {
    DiagGaussMinCostsInt8Frames(x, n, log_dets, means, precs, shift, weights,
                                consts, m, dim, best);
  }
  // Scores the listed pairs one by one with the same Distance and QuantizedCost that the
  // single-frame loop uses, so masked batches and single frames agree. Component numbers count
  // from the state's first component, where all four tables must start; frame numbers are
  // positions in the batch.
  void CostsItems(const int8_t* const* x, const int32_t* log_dets,
                  const int32_t* frame_of, const int32_t* comps, int32_t count,
                  const signed char* means, const unsigned short* precs,
                  const int32_t* weights, const int32_t* consts, int32_t dim,
                  int32_t* costs) const {
    for (int32_t j = 0; j < count; ++j) {
      const int32_t c = comps[j];
      const int32_t t = frame_of[j];
      costs[j] = QuantizedCost(Distance(x[t], means + int64_t{c} * dim,
                                        precs + int64_t{c} * dim, dim),
                               log_dets[t], weights[c], consts[c]);
    }
  }
  static int32_t Cost(int32_t dist, int32_t log_det, int32_t weight,
                      int32_t constant) {
    return QuantizedCost(dist, log_det, weight, constant);
  }
  static int32_t CombineMax(int32_t acc, int32_t cost) {
    return cost < acc ? cost : acc;
  }
  static int32_t CombineSum(int32_t acc, int32_t cost) {
    return QuantizedSum(acc, cost);
  }
  static int32_t SourceLogDet(float l) { return TruncateToInt32(l); }
};

// The scorer shell of the quantised (hybrid-integer and integer) models:
// per-dimension right shifts of the distance terms and mahal_frac_bits
// fraction bits. lintrans must not be null; every shift amount must be
// negative and there must be one per dimension (fatal checks; models are
// checked at load).
template <typename Scoring>
class QuantizedScorer : public MixtureScorer<Scoring> {
 public:
  // The base is constructed before this class's members, so the scoring is first made without its
  // shift table, and the table is attached in the body.
  QuantizedScorer(ScorerType type, const IntegerGaussModel* model,
                  const MMapLintrans<float>* lintrans,
                  const std::vector<int32_t>& shift_bits,
                  int32_t mahal_frac_bits)
      : MixtureScorer<Scoring>(type, model, CHECK_NOTNULL(lintrans),
                               MakeScoring(shift_bits, mahal_frac_bits)),
        shift_bits_(shift_bits),
        mahal_frac_bits_(mahal_frac_bits) {
    // More shifts than dimensions are accepted; fewer would let the distance read past the end of
    // the table.
    CHECK(static_cast<int32_t>(shift_bits_.size()) >= this->dim_);
    // Points into this object's own copy, not the caller's vector, which may go away. shift_bits_
    // must not be resized afterwards, or the pointer would dangle.
    this->traits_.shift = shift_bits_.data();
    CheckModel();
  }

  // The distance takes one precision per dimension, so a model with other covariances, or one
  // whose tables are not in precision form, stops the program.
  void CheckModel() const {
    CHECK(this->model_->covariance_type() == COVARIANCE_DIAGONAL);
    CHECK(this->model_->model_status() == MODEL_PRECISION);
  }
  // A single combination step for callers outside; the mixture loops above combine through the
  // traits instead. Being pure, it also keeps the shell from being instantiated by itself.
  virtual int32_t CombineCost(int32_t acc, int32_t cost) const = 0;

 protected:
  std::vector<int32_t> shift_bits_;
  int32_t mahal_frac_bits_;

 private:
  // Static because it runs while the base is being constructed, before the members exist; for that
  // reason it checks the argument and not shift_bits_. A shift of 0 is fatal too.
  static Scoring MakeScoring(const std::vector<int32_t>& shift_bits,
                             int32_t mahal_frac_bits) {
    for (size_t i = 0; i < shift_bits.size(); ++i) {
      CHECK(shift_bits[i] < 0) << "shift_bits_[i] < 0 (i = " << i << ")";
    }
    Scoring scoring;
    scoring.mahal_frac_bits = mahal_frac_bits;
    return scoring;
  }
};

// One combination (kType MAX or SUM) of a quantised scorer shell. Self is
// the final class, so that Clone makes a fresh scorer of that class over the
// same tables.
template <typename Shell, ScorerType kType, typename Self>
class QuantizedCombiningScorer : public Shell {
 public:
  QuantizedCombiningScorer(const IntegerGaussModel* model,
                           const MMapLintrans<float>* lintrans,
                           const std::vector<int32_t>& shift_bits,
                           int32_t mahal_frac_bits)
      : Shell(kType, model, lintrans, shift_bits, mahal_frac_bits) {}
  // The clone shares the model and lintrans tables but gets its own shift table and work space. It
  // starts with no pushed frames and no feature source, so a source must be set before frames are
  // scored by number. The caller owns the result.
  typename Shell::Interface* Clone() const override {
    return new Self(this->model_, this->lintrans_, this->shift_bits_,
                    this->mahal_frac_bits_);
  }
  // kType is a template argument, so each final class has one fixed combination, the same one its
  // batch loops use.
  int32_t CombineCost(int32_t acc, int32_t cost) const override {
    return kType == MAX ? QuantizedScoringBase::CombineMax(acc, cost)
                        : QuantizedScoringBase::CombineSum(acc, cost);
  }
};

}  // namespace internal
}  // namespace vesko

#endif  // SPEECH_VESKO3_ACOUSTIC_MODEL_MIXTURE_SCORER_H_
