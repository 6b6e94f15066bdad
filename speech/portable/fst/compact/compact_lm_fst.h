// speech::CompactLmFst ("compact_lm"): a read-only back-off n-gram model
// offered as an expanded FST over standard arcs, stored small. Inside it is
// an NGramFst over 16-bit labels and 8-bit quantized costs, a bitmap of the
// word labels that have a 16-bit label in it (short label = rank of the
// word's bit, word = select of the short label) and one byte per other word
// with its unigram cost. State 0 is the unigram state and enumerates every
// word 1 .. label range - 1; words without a short label occur there only.
//
// Threads: the n-gram object keeps a lookup cache that its NumArcs, arc
// iterators and matchers write, so the shared one is never asked those;
// every arc count, iterator and matcher works on a copy of its own.
#ifndef SPEECH_PORTABLE_FST_COMPACT_COMPACT_LM_FST_H_
#define SPEECH_PORTABLE_FST_COMPACT_COMPACT_LM_FST_H_

#include <cstdint>
#include <istream>
#include <limits>
#include <memory>
#include <ostream>
#include <string>

#include "speech/portable/fst/nlp_fst.h"

namespace speech {

// A cost quantized to a byte: 0 is One, 254 Zero, 255 NoWeight; the scale
// that turns the other values into costs is kept beside the model, so the
// weight has no semiring operations beyond what the n-gram image needs.
class CompactLmWeight {
 public:
  using ReverseWeight = CompactLmWeight;

  CompactLmWeight() noexcept {}
  constexpr CompactLmWeight(uint8_t value) : value_(value) {}  // NOLINT: as OpenFst's weights

  static const CompactLmWeight& Zero() {
    static const CompactLmWeight zero(254);
    return zero;
  }
  static const CompactLmWeight& One() {
    static const CompactLmWeight one(0);
    return one;
  }
  static const CompactLmWeight& NoWeight() {
    static const CompactLmWeight no_weight(255);
    return no_weight;
  }
  static const std::string& Type() {
    static const auto* const type = new std::string("quantized_byte_tropical");
    return *type;
  }
  static constexpr uint64_t Properties() {
    return nlp_fst::kLeftSemiring | nlp_fst::kRightSemiring | nlp_fst::kCommutative |
           nlp_fst::kPath | nlp_fst::kIdempotent;
  }

  bool Member() const { return value_ != 255; }
  CompactLmWeight Quantize(float /*delta*/ = nlp_fst::kDelta) const { return *this; }
  CompactLmWeight Reverse() const { return *this; }
  constexpr uint8_t Value() const { return value_; }
  size_t Hash() const { return value_; }

  std::istream& Read(std::istream& strm) { return nlp_fst::ReadType(strm, &value_); }
  std::ostream& Write(std::ostream& strm) const { return nlp_fst::WriteType(strm, value_); }

 private:
  uint8_t value_;
};

constexpr bool operator==(const CompactLmWeight& w1, const CompactLmWeight& w2) {
  return w1.Value() == w2.Value();
}
constexpr bool operator!=(const CompactLmWeight& w1, const CompactLmWeight& w2) {
  return !(w1 == w2);
}
constexpr bool ApproxEqual(const CompactLmWeight& w1, const CompactLmWeight& w2,
                           float /*delta*/ = nlp_fst::kDelta) {
  return w1 == w2;
}
// Text form: the stored byte as a number.
std::ostream& operator<<(std::ostream& strm, const CompactLmWeight& w);
std::istream& operator>>(std::istream& strm, CompactLmWeight& w);

class CompactLmFst;

class CompactLmFstImpl : public nlp_fst::internal::FstImpl<nlp_fst::StdArc> {
 public:
  using Arc = nlp_fst::StdArc;
  using Label = Arc::Label;
  using StateId = Arc::StateId;
  using Weight = Arc::Weight;

  // The arc of the n-gram image: one label field for both sides.
  struct ShortArc {
    using Weight = CompactLmWeight;
    using Label = uint16_t;
    using StateId = int32_t;

    union {
      Label ilabel;
      Label olabel;
    };
    Weight weight;
    StateId nextstate;

    ShortArc() noexcept : ilabel(0), weight(0), nextstate(nlp_fst::kNoStateId) {}
    ShortArc(Label label, Label /*olabel*/, Weight w, StateId next)
        : ilabel(label), weight(w), nextstate(next) {}
    ShortArc(Label label, Label olabel, StateId next)
        : ShortArc(label, olabel, Weight::One(), next) {}

    static const std::string& Type() {
      static const auto* const type = new std::string("short_tropical");
      return *type;
    }
  };
  using NGram = nlp_fst::NGramFst<ShortArc>;

  static constexpr uint8_t kZeroByte = 254;
  static constexpr int kFileVersion = 2;
  static constexpr int64_t kMaxShortLabels = 65534;  // short labels 1..65534

  CompactLmFstImpl();
  ~CompactLmFstImpl() override;

  // Null when the header, the counts or the block cannot be read or the
  // block is malformed (logged).
  static CompactLmFstImpl* Read(std::istream& strm, const nlp_fst::FstReadOptions& opts);
  // Null when OpenFst's n-gram construction refuses the model (its messages
  // are the log).
  static CompactLmFstImpl* Convert(const nlp_fst::Fst<Arc>& lm);
  bool Write(std::ostream& strm, const nlp_fst::FstWriteOptions& opts) const;

  StateId Start() const { return ngram_->Start(); }
  StateId NumStates() const { return ngram_->NumStates(); }
  Weight Final(StateId s) const;
  size_t NumArcs(StateId s) const;
  size_t NumInputEpsilons(StateId s) const { return s == 0 ? 0 : 1; }
  size_t NumOutputEpsilons(StateId s) const { return NumInputEpsilons(s); }

  int32_t label_range() const { return label_range_; }
  int32_t num_unigram_weights() const { return num_unigram_weights_; }
  float weight_scale() const { return weight_scale_; }
  bool final_weights() const { return final_weights_; }
  const NGram& ngram() const { return *ngram_; }

  // Word label w (0 <= w < label range) has a short label.
  bool HasShortLabel(Label w) const;
  uint16_t GetShortLabel(Label w) const { return static_cast<uint16_t>(lm_words_.Rank1(w)); }
  Label GetLabel(uint16_t short_label) const {
    return static_cast<Label>(lm_words_.Select1(short_label));
  }
  // The cost of a stored byte (254 included, as a plain value).
  Weight Cost(uint8_t byte) const { return Weight(byte * weight_scale_); }
  // As Cost, but 254 is Zero.
  Weight CostOrZero(uint8_t byte) const {
    return byte == kZeroByte ? Weight::Zero() : Cost(byte);
  }
  // The unigram arc weight of a word without a short label.
  Weight UnigramWeight(Label w) const {
    return CostOrZero(unigram_weights_[w - static_cast<Label>(lm_words_.Rank1(w))]);
  }
  // A short arc as a standard one; labels and weight converted only when
  // flags ask for them.
  void ConvertArc(const ShortArc& arc, uint32_t flags, Arc* out) const;

  // Bytes of the data block for an image of image_size bytes.
  static uint64_t BlockSize(uint64_t image_size, int64_t label_range,
                            int64_t num_unigram_weights);

 private:
  void InitBlock(nlp_fst::MappedFile* data, uint64_t image_size);
  uint64_t* MutableWordBits();

  int32_t label_range_ = 0;
  int32_t num_unigram_weights_ = 0;
  bool final_weights_ = false;
  float weight_scale_ = 0;
  std::unique_ptr<nlp_fst::MappedFile> data_;
  std::unique_ptr<NGram> ngram_;
  nlp_fst::BitmapIndex lm_words_;
  const uint8_t* unigram_weights_ = nullptr;
  uint64_t image_size_ = 0;
};

class CompactLmFst
    : public nlp_fst::ImplToExpandedFst<CompactLmFstImpl, nlp_fst::ExpandedFst<nlp_fst::StdArc>> {
 public:
  using Arc = nlp_fst::StdArc;
  using StateId = Arc::StateId;
  using Impl = CompactLmFstImpl;
  using Base = nlp_fst::ImplToExpandedFst<Impl, nlp_fst::ExpandedFst<Arc>>;

  CompactLmFst() : Base(std::make_shared<Impl>()) {}
  explicit CompactLmFst(std::shared_ptr<Impl> impl) : Base(std::move(impl)) {}
  // Copies share the implementation, safe or not.
  CompactLmFst(const CompactLmFst& fst, bool /*safe*/ = false) : Base(fst.GetSharedImpl()) {}

  CompactLmFst* Copy(bool safe = false) const override { return new CompactLmFst(*this, safe); }

  static CompactLmFst* Read(std::istream& strm, const nlp_fst::FstReadOptions& opts);
  static CompactLmFst* Read(const std::string& source);
  // Null when the model is refused (see CompactLmFstImpl::Convert).
  static CompactLmFst* Convert(const nlp_fst::Fst<Arc>& lm);

  bool Write(std::ostream& strm, const nlp_fst::FstWriteOptions& opts) const override {
    return GetImpl()->Write(strm, opts);
  }
  bool Write(const std::string& source) const override {
    return nlp_fst::Fst<Arc>::WriteFile(source);
  }

  void InitStateIterator(nlp_fst::StateIteratorData<Arc>* data) const override {
    data->base = nullptr;
    data->nstates = GetImpl()->NumStates();
  }
  void InitArcIterator(StateId s, nlp_fst::ArcIteratorData<Arc>* data) const override;
  nlp_fst::MatcherBase<Arc>* InitMatcher(nlp_fst::MatchType match_type) const override;

  using Base::GetImpl;
  std::shared_ptr<const Impl> SharedImpl() const { return GetSharedImpl(); }
};

class CompactLmFstMatcher : public nlp_fst::MatcherBase<nlp_fst::StdArc> {
 public:
  using Arc = nlp_fst::StdArc;
  using Label = Arc::Label;
  using StateId = Arc::StateId;
  using Weight = Arc::Weight;

  CompactLmFstMatcher(const CompactLmFst& fst, nlp_fst::MatchType match_type);
  CompactLmFstMatcher(const CompactLmFstMatcher& matcher, bool safe = false);
  ~CompactLmFstMatcher() override;

  CompactLmFstMatcher* Copy(bool safe = false) const override;
  nlp_fst::MatchType Type(bool /*test*/) const override { return match_type_; }
  void SetState(StateId s) override;
  bool Find(Label label) override;
  bool Done() const override { return current_loop_ ? false : !found_; }
  const Arc& Value() const override { return current_loop_ ? loop_ : arc_; }
  void Next() override;
  const nlp_fst::Fst<Arc>& GetFst() const override { return fst_; }
  uint64 Properties(uint64 props) const override { return props; }
  uint32 Flags() const override { return 0; }

 private:
  CompactLmFst fst_;
  nlp_fst::MatchType match_type_;
  std::unique_ptr<nlp_fst::NGramFstMatcher<CompactLmFstImpl::ShortArc>> ngram_matcher_;
  std::unique_ptr<nlp_fst::ArcIterator<CompactLmFst>> unigrams_;
  bool found_ = false;
  bool current_loop_ = false;
  Arc arc_;
  Arc loop_;
};

}  // namespace speech

namespace fst {

template <>
class ArcIterator<speech::CompactLmFst> : public ArcIteratorBase<StdArc> {
 public:
  using Impl = speech::CompactLmFstImpl;
  using StateId = StdArc::StateId;

  ArcIterator(const speech::CompactLmFst& fst, StateId s);
  ~ArcIterator() override;

  bool Done() const final;
  const StdArc& Value() const final;
  void Next() final;
  size_t Position() const final { return pos_; }
  void Reset() final;
  void Seek(size_t a) final;
  uint8 Flags() const final;
  void SetFlags(uint8 flags, uint8 mask) final;

 private:
  std::shared_ptr<const Impl> impl_;
  bool unigram_state_;
  std::unique_ptr<ArcIterator<Impl::NGram>> inner_;
  mutable StdArc arc_;
  size_t pos_ = 0;
};

}  // namespace fst

namespace fst {
extern template class NGramFst<speech::CompactLmFstImpl::ShortArc>;
extern template class ArcIterator<NGramFst<speech::CompactLmFstImpl::ShortArc>>;
extern template class NGramFstMatcher<speech::CompactLmFstImpl::ShortArc>;
}  // namespace fst

#endif  // SPEECH_PORTABLE_FST_COMPACT_COMPACT_LM_FST_H_
