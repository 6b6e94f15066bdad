// speech::LMAdjustFst: a back-off n-gram model (an OpenFst NGramFst) seen as
// a standard-arc FST with explicit sentence boundaries. A path starts with an
// arc labelled start_label and ends with one labelled final_label; the model
// is not copied, its arcs are converted as they are visited.
//
// States: the wrapped model's 0..c-1, then c (start), c + 1 (end, the only
// final state) and, with a bypass, c + 2. Start state c:
//   0 / w -> S                 (optional_start)
//   bypass_label / -ln p -> c+2 (bypass set)
//   start_label / w -> S
// with w = -ln(1 - p) under a bypass, else One, S the model's start; sorted
// by input label. End state c + 1: 0 / One -> S (closure and optional_start),
// start_label / One -> S (closure). Bypass state: final_label / One -> c + 1.
// A wrapped state final in the model gets final_label / scale * Final(s) ->
// c + 1, placed so the input labels stay sorted. Every weight taken from the
// model is multiplied by weight_scale.
//
// Models with 16-bit labels: their labels widen by zero extension (their
// kNoLabel, 65535, to kNoLabel); on wrapped states an outer label the model
// cannot hold (other than -1 and 0..65534) matches nothing.
//
// Threads: the wrapped NGramFst keeps a lookup cache in each handle and
// writes it on NumArcs, InitArcIterator and in its matcher, so the shared
// wrapped FST is never asked those; each iterator, matcher and arc count
// works on a shallow copy of its own, which shares the model.
#ifndef SPEECH_FST_LMUTIL_LMADJUST_FST_INL_H_
#define SPEECH_FST_LMUTIL_LMADJUST_FST_INL_H_

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <istream>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "speech/portable/fst/fst_image_check.h"
#include "speech/portable/fst/nlp_fst.h"

namespace speech {

struct LMAdjustFstOptions {
  int64_t start_label = nlp_fst::kNoLabel;   // must be set
  int64_t final_label = nlp_fst::kNoLabel;   // must be set
  int64_t bypass_label = nlp_fst::kNoLabel;  // kNoLabel: no bypass
  bool closure = true;
  bool optional_start = true;
  bool keep_symbols = false;
  float weight_scale = 1.0f;
  float bypass_probability = 0.0f;
};

template <class A, class F>
class LMAdjustFst;

namespace internal {

template <class A, class F>
class LMAdjustFstImpl : public nlp_fst::internal::FstImpl<A> {
 public:
  using Arc = A;
  using Label = typename A::Label;
  using StateId = typename A::StateId;
  using Weight = typename A::Weight;
  using WrappedArc = typename F::Arc;
  using WrappedLabel = typename WrappedArc::Label;
  using WrappedWeight = typename WrappedArc::Weight;
  static_assert(sizeof(WrappedLabel) <= sizeof(Label), "model labels must fit outer labels");
  static constexpr WrappedLabel kWrappedNoLabel = static_cast<WrappedLabel>(nlp_fst::kNoLabel);
  // Number of usable model labels: 0..kWrappedLabels - 1 (all non-negative
  // outer labels when the widths agree).
  static constexpr uint64_t kWrappedLabels =
      sizeof(WrappedLabel) < sizeof(Label)
          ? uint64_t{std::numeric_limits<std::make_unsigned_t<WrappedLabel>>::max()}
          : uint64_t{std::numeric_limits<std::make_unsigned_t<Label>>::max()};

  using nlp_fst::internal::FstImpl<A>::Properties;
  using nlp_fst::internal::FstImpl<A>::SetProperties;
  using nlp_fst::internal::FstImpl<A>::SetType;
  using nlp_fst::internal::FstImpl<A>::SetInputSymbols;
  using nlp_fst::internal::FstImpl<A>::SetOutputSymbols;
  using nlp_fst::internal::FstImpl<A>::WriteHeader;

  static constexpr int kFileVersion = 3;
  static constexpr int kMinFileVersion = 1;

  LMAdjustFstImpl() : wrapped_(std::make_unique<F>()) { SetType("lmadjust"); }

  // Takes a shallow copy of fst (sharing its model).
  LMAdjustFstImpl(const F& fst, const LMAdjustFstOptions& options)
      : wrapped_(std::make_unique<F>(fst)) {
    Construct(options);
    if (options.keep_symbols) {
      SetInputSymbols(fst.InputSymbols());
      SetOutputSymbols(fst.OutputSymbols());
    }
  }

  // A new implementation over a shallow copy of impl's model, with its
  // options and the model's symbol tables.
  explicit LMAdjustFstImpl(const LMAdjustFstImpl& impl)
      : nlp_fst::internal::FstImpl<A>(), wrapped_(std::make_unique<F>(*impl.wrapped_)) {
    Construct(impl.options_);
    SetInputSymbols(impl.wrapped_->InputSymbols());
    SetOutputSymbols(impl.wrapped_->OutputSymbols());
  }

  // Reads an "lmadjust" stream; null when the header, an option byte or the
  // model cannot be read, or when the model cannot be adjusted.
  static LMAdjustFstImpl* Read(std::istream& strm,
                               const nlp_fst::FstReadOptions& opts);
  bool Write(std::ostream& strm, const nlp_fst::FstWriteOptions& opts) const;
  // OpenFst's n-gram reader allocates what the counts in the stream ask for
  // (and keeps it when the stream then ends early), and trusts the bitmaps
  // it reads, so on a seekable stream the counts are checked against the
  // bytes left and the bitmaps with NGramBitmapsSound first. The problem
  // found, or empty; the stream is back at its position when empty.
  static std::string WrappedProblem(std::istream& strm);

  StateId Start() const { return num_states_ > 0 ? c_ : nlp_fst::kNoStateId; }
  StateId NumStates() const { return num_states_; }

  Weight Final(StateId s) const {
    return s == end_ && num_states_ > 0 ? Weight::One() : Weight::Zero();
  }

  size_t NumArcs(StateId s) const {
    if (!Valid(s)) return 0;
    if (s >= c_) return AddedArcs(s).size();
    F copy(*wrapped_);
    return copy.NumArcs(s) + (WrappedFinal(s) ? 1 : 0);
  }

  size_t NumInputEpsilons(StateId s) const {
    if (!Valid(s)) return 0;
    if (s == c_) return options_.optional_start ? 1 : 0;
    if (s == end_) return options_.optional_start && options_.closure ? 1 : 0;
    if (s == bypass_) return 0;
    return wrapped_->NumInputEpsilons(s);
  }
  size_t NumOutputEpsilons(StateId s) const { return NumInputEpsilons(s); }

  bool Valid(StateId s) const {
    return static_cast<uint32_t>(s) < static_cast<uint32_t>(num_states_);
  }
  // The arcs of an added state (c, c + 1 or c + 2).
  const std::vector<Arc>& AddedArcs(StateId s) const {
    if (s == c_) return start_arcs_;
    if (s == end_) return end_arcs_;
    return bypass_arcs_;
  }
  // True when wrapped state s is final in the model.
  bool WrappedFinal(StateId s) const {
    return wrapped_->Final(s) != WrappedWeight::Zero();
  }
  // The final-label arc of wrapped state s (final in the model).
  Arc FinalArc(StateId s) const {
    return Arc(final_label_, final_label_,
               Weight(options_.weight_scale * WeightValue(wrapped_->Final(s))), end_);
  }
  Arc Convert(const WrappedArc& arc) const {
    return Arc(Widen(arc.ilabel), Widen(arc.olabel),
               Weight(options_.weight_scale * WeightValue(arc.weight)), arc.nextstate);
  }
  // A model label as an outer one: zero-extended, but the model's kNoLabel
  // (65535 with 16-bit labels, on the implicit loop of its matcher) stays
  // kNoLabel.
  static Label Widen(WrappedLabel label) {
    if (label == kWrappedNoLabel) return nlp_fst::kNoLabel;
    return static_cast<Label>(label);
  }
  // An outer label as a model label; false when the model cannot hold it
  // (truncated, it would stand for another word or for kNoLabel).
  static bool Narrow(Label label, WrappedLabel* out) {
    if (label == nlp_fst::kNoLabel) {
      *out = kWrappedNoLabel;
      return true;
    }
    if (label < 0 || static_cast<uint64_t>(label) >= kWrappedLabels) return false;
    *out = static_cast<WrappedLabel>(label);
    return true;
  }
  static float WeightValue(const WrappedWeight& w) {
    return static_cast<float>(w.Value());
  }

  const F& wrapped() const { return *wrapped_; }
  StateId c() const { return c_; }
  Label final_label() const { return final_label_; }
  const LMAdjustFstOptions& options() const { return options_; }

 private:
  void Construct(const LMAdjustFstOptions& options);
  // Marks the FST as unusable: error property, no start, no states.
  void Fail(const std::string& why) {
    LOG(ERROR) << "LMAdjustFst: " << why;
    SetProperties(nlp_fst::kError, nlp_fst::kError);
    num_states_ = 0;
  }

  StateId num_states_ = 0;
  StateId c_ = 0;
  StateId end_ = 1;
  StateId bypass_ = 2;
  std::vector<Arc> start_arcs_;
  std::vector<Arc> end_arcs_;
  std::vector<Arc> bypass_arcs_;
  Label final_label_ = nlp_fst::kNoLabel;
  std::unique_ptr<F> wrapped_;
  LMAdjustFstOptions options_;
};

template <class A, class F>
void LMAdjustFstImpl<A, F>::Construct(const LMAdjustFstOptions& options) {
  options_ = options;
  SetType("lmadjust");
  SetProperties(wrapped_->Properties(nlp_fst::kFstProperties, false));
  if (options.start_label == nlp_fst::kNoLabel ||
      options.final_label == nlp_fst::kNoLabel) {
    Fail("start and final labels must be set");
    return;
  }
  const StateId start = wrapped_->Start();
  if (start == nlp_fst::kNoStateId) {
    Fail("the model has no start state");
    return;
  }
  const StateId c = nlp_fst::CountStates(*wrapped_);
  // The back-off chain from the start must reach the unigram state (whose
  // first arc is not a back-off arc); c steps at most, so a cycle ends it.
  StateId s = start;
  for (StateId steps = 0;; ++steps) {
    if (steps > c || s < 0 || s >= c) {
      Fail("the back-off chain from the start state does not end");
      return;
    }
    nlp_fst::ArcIterator<F> aiter(*wrapped_, s);
    if (aiter.Done()) {
      Fail("the back-off chain reaches state " + std::to_string(s) +
           ", which has no arcs");
      return;
    }
    if (aiter.Value().ilabel != 0) break;
    s = aiter.Value().nextstate;
  }
  c_ = c;
  end_ = c + 1;
  bypass_ = c + 2;
  final_label_ = static_cast<Label>(options.final_label);
  const Label start_label = static_cast<Label>(options.start_label);
  const bool bypass = options.bypass_label != nlp_fst::kNoLabel;
  const Weight w =
      bypass ? Weight(static_cast<float>(-std::log(1.0 - options.bypass_probability)))
             : Weight::One();
  if (options.optional_start) start_arcs_.emplace_back(0, 0, w, start);
  if (bypass) {
    const Label bypass_label = static_cast<Label>(options.bypass_label);
    start_arcs_.emplace_back(
        bypass_label, bypass_label,
        Weight(static_cast<float>(-std::log(double{options.bypass_probability}))), bypass_);
    bypass_arcs_.emplace_back(final_label_, final_label_, Weight::One(), end_);
  }
  start_arcs_.emplace_back(start_label, start_label, w, start);
  std::stable_sort(start_arcs_.begin(), start_arcs_.end(),
                   [](const Arc& a, const Arc& b) { return a.ilabel < b.ilabel; });
  if (options.closure) {
    if (options.optional_start) end_arcs_.emplace_back(0, 0, Weight::One(), start);
    end_arcs_.emplace_back(start_label, start_label, Weight::One(), start);
  }

  uint64_t props = (Properties() & ~nlp_fst::kMutable) | nlp_fst::kExpanded;
  const Arc* prev = nullptr;
  for (const Arc& arc : start_arcs_) {
    props = nlp_fst::AddArcProperties(props, c_, arc, prev);
    prev = &arc;
  }
  prev = nullptr;
  for (const Arc& arc : end_arcs_) {
    props = nlp_fst::AddArcProperties(props, end_, arc, prev);
    prev = &arc;
  }
  SetProperties(props | (Properties() & nlp_fst::kError));
  num_states_ = bypass ? c + 3 : c + 2;
}

template <class A, class F>
LMAdjustFstImpl<A, F>* LMAdjustFstImpl<A, F>::Read(
    std::istream& strm, const nlp_fst::FstReadOptions& opts) {
  auto reader = std::make_unique<LMAdjustFstImpl>();
  nlp_fst::FstHeader hdr;
  if (opts.header == nullptr && !HeaderFits(strm)) {
    LOG(ERROR) << "LMAdjustFst::Read: the header is cut short: " << opts.source;
    return nullptr;
  }
  if (!reader->ReadHeader(strm, opts, kMinFileVersion, &hdr)) return nullptr;
  LMAdjustFstOptions options;
  uint8_t closure = 0;
  uint8_t optional_start = 0;
  strm.read(reinterpret_cast<char*>(&options.start_label), sizeof(options.start_label));
  strm.read(reinterpret_cast<char*>(&options.final_label), sizeof(options.final_label));
  strm.read(reinterpret_cast<char*>(&closure), 1);
  strm.read(reinterpret_cast<char*>(&optional_start), 1);
  if (hdr.Version() > 1) {
    strm.read(reinterpret_cast<char*>(&options.weight_scale), sizeof(float));
  }
  if (hdr.Version() > 2) {
    strm.read(reinterpret_cast<char*>(&options.bypass_label), sizeof(int64_t));
    strm.read(reinterpret_cast<char*>(&options.bypass_probability), sizeof(float));
  }
  if (!strm) {
    LOG(ERROR) << "LMAdjustFst::Read: read failed: " << opts.source;
    return nullptr;
  }
  if (closure > 1 || optional_start > 1) {
    LOG(ERROR) << "LMAdjustFst::Read: closure and optional_start must be 0 or 1: "
               << opts.source;
    return nullptr;
  }
  options.closure = closure == 1;
  options.optional_start = optional_start == 1;
  const std::string problem = WrappedProblem(strm);
  if (!problem.empty()) {
    LOG(ERROR) << "LMAdjustFst::Read: the n-gram model is " << problem << ": " << opts.source;
    return nullptr;
  }
  std::unique_ptr<F> wrapped(F::Read(strm, nlp_fst::FstReadOptions("<unspecified>")));
  if (wrapped == nullptr) return nullptr;
  auto impl = std::make_unique<LMAdjustFstImpl>(*wrapped, options);
  if (impl->Start() == nlp_fst::kNoStateId) return nullptr;
  impl->SetInputSymbols(reader->InputSymbols());
  impl->SetOutputSymbols(reader->OutputSymbols());
  return impl.release();
}

template <class A, class F>
std::string LMAdjustFstImpl<A, F>::WrappedProblem(std::istream& strm) {
  return NGramProblem<WrappedArc>(strm);
}

template <class A, class F>
bool LMAdjustFstImpl<A, F>::Write(std::ostream& strm,
                                  const nlp_fst::FstWriteOptions& opts) const {
  nlp_fst::FstHeader hdr;
  hdr.SetStart(Start());
  hdr.SetNumStates(num_states_);
  WriteHeader(strm, opts, kFileVersion, &hdr);
  const uint8_t closure = options_.closure ? 1 : 0;
  const uint8_t optional_start = options_.optional_start ? 1 : 0;
  strm.write(reinterpret_cast<const char*>(&options_.start_label), sizeof(int64_t));
  strm.write(reinterpret_cast<const char*>(&options_.final_label), sizeof(int64_t));
  strm.write(reinterpret_cast<const char*>(&closure), 1);
  strm.write(reinterpret_cast<const char*>(&optional_start), 1);
  strm.write(reinterpret_cast<const char*>(&options_.weight_scale), sizeof(float));
  strm.write(reinterpret_cast<const char*>(&options_.bypass_label), sizeof(int64_t));
  strm.write(reinterpret_cast<const char*>(&options_.bypass_probability), sizeof(float));
  return wrapped_->Write(
      strm, nlp_fst::FstWriteOptions(opts.source, /*write_header=*/true,
                                     /*write_isymbols=*/false,
                                     /*write_osymbols=*/false, FLAGS_fst_align));
}

}  // namespace internal

// The adjusted FST over standard arcs A and a wrapped NGramFst F.
template <class A, class F>
class LMAdjustFst : public nlp_fst::ImplToExpandedFst<internal::LMAdjustFstImpl<A, F>> {
 public:
  using Arc = A;
  using StateId = typename A::StateId;
  using Impl = internal::LMAdjustFstImpl<A, F>;
  using Base = nlp_fst::ImplToExpandedFst<Impl>;

  LMAdjustFst(const F& fst, const LMAdjustFstOptions& options)
      : Base(std::make_shared<Impl>(fst, options)) {}
  explicit LMAdjustFst(std::shared_ptr<Impl> impl) : Base(std::move(impl)) {}
  // An unsafe copy shares the implementation; a safe one builds its own over
  // a shallow copy of the model.
  LMAdjustFst(const LMAdjustFst& fst, bool safe = false)
      : Base(safe ? std::make_shared<Impl>(*fst.GetImpl()) : fst.GetSharedImpl()) {}

  LMAdjustFst* Copy(bool safe = false) const override {
    return new LMAdjustFst(*this, safe);
  }

  static LMAdjustFst* Read(std::istream& strm, const nlp_fst::FstReadOptions& opts) {
    Impl* impl = Impl::Read(strm, opts);
    return impl != nullptr ? new LMAdjustFst(std::shared_ptr<Impl>(impl)) : nullptr;
  }
  bool Write(std::ostream& strm, const nlp_fst::FstWriteOptions& opts) const override {
    return GetImpl()->Write(strm, opts);
  }
  bool Write(const std::string& source) const override {
    return nlp_fst::Fst<A>::WriteFile(source);
  }

  uint64 Properties(uint64 mask, bool test) const override {
    uint64 props = Base::Properties(mask, test);
    if ((mask & nlp_fst::kError) && GetImpl()->wrapped().Properties(nlp_fst::kError, false)) {
      props |= nlp_fst::kError;
    }
    return props;
  }

  void InitStateIterator(nlp_fst::StateIteratorData<A>* data) const override {
    data->base = nullptr;
    data->nstates = GetImpl()->NumStates();
  }
  inline void InitArcIterator(StateId s, nlp_fst::ArcIteratorData<A>* data) const override;
  inline nlp_fst::MatcherBase<A>* InitMatcher(nlp_fst::MatchType match_type) const override;

  using Base::GetImpl;
};

}  // namespace speech

namespace fst {

// Arcs of one state of an adjusted FST: the added states' own arcs, or the
// model's arcs, converted, with the final-label arc inserted.
template <class A, class F>
class ArcIterator<speech::LMAdjustFst<A, F>> : public ArcIteratorBase<A> {
 public:
  using FST = speech::LMAdjustFst<A, F>;
  using StateId = typename A::StateId;

  ArcIterator(const FST& fst, StateId s) : impl_(fst.GetImpl()) {
    if (!impl_->Valid(s)) return;
    if (s >= impl_->c()) {
      added_ = &impl_->AddedArcs(s);
      narcs_ = added_->size();
      return;
    }
    wrapped_ = std::make_unique<ArcIterator<F>>(impl_->wrapped(), s);
    F counter(impl_->wrapped());  // its own lookup cache
    const size_t wrapped_arcs = counter.NumArcs(s);
    narcs_ = wrapped_arcs;
    extra_pos_ = wrapped_arcs;
    if (impl_->WrappedFinal(s)) {
      extra_ = impl_->FinalArc(s);
      ++narcs_;
      size_t low = 0;
      size_t high = wrapped_arcs;
      while (low < high) {
        const size_t mid = (low + high) / 2;
        wrapped_->Seek(mid);
        if (static_cast<typename A::Label>(wrapped_->Value().ilabel) < impl_->final_label()) {
          low = mid + 1;
        } else {
          high = mid;
        }
      }
      extra_pos_ = low;
      wrapped_->Reset();
    }
  }

  bool Done() const final { return pos_ >= narcs_; }
  const A& Value() const final {
    if (added_ != nullptr) return (*added_)[pos_];
    if (HasExtra() && pos_ == extra_pos_) return extra_;
    arc_ = impl_->Convert(wrapped_->Value());
    return arc_;
  }
  void Next() final { Seek(pos_ + 1); }
  size_t Position() const final { return pos_; }
  void Reset() final { Seek(0); }
  void Seek(size_t a) final {
    pos_ = a;
    if (wrapped_ != nullptr) wrapped_->Seek(HasExtra() && a >= extra_pos_ ? a - 1 : a);
  }
  uint8 Flags() const final {
    return wrapped_ != nullptr ? wrapped_->Flags() : kArcValueFlags;
  }
  void SetFlags(uint8 flags, uint8 mask) final {
    if (wrapped_ != nullptr) wrapped_->SetFlags(flags, mask);
  }

 private:
  bool HasExtra() const { return wrapped_ != nullptr && narcs_ != extra_pos_; }

  const typename FST::Impl* impl_;
  const std::vector<A>* added_ = nullptr;
  std::unique_ptr<ArcIterator<F>> wrapped_;
  size_t narcs_ = 0;
  size_t extra_pos_ = 0;
  size_t pos_ = 0;
  A extra_;
  mutable A arc_;
};

}  // namespace fst

namespace speech {

// Matches on wrapped states through the model's own matcher (on a copy of
// the model), and by a scan on the added states.
template <class A, class F>
class LMAdjustFstMatcher : public nlp_fst::MatcherBase<A> {
 public:
  using FST = LMAdjustFst<A, F>;
  using Impl = typename FST::Impl;
  using Label = typename A::Label;
  using StateId = typename A::StateId;
  using Weight = typename A::Weight;
  using WrappedMatcher = nlp_fst::NGramFstMatcher<typename F::Arc>;

  LMAdjustFstMatcher(const FST& fst, nlp_fst::MatchType match_type)
      : fst_(fst),
        match_type_(match_type),
        final_label_(fst.GetImpl()->final_label()),
        c_(fst.GetImpl()->c()),
        wrapped_(std::make_unique<WrappedMatcher>(fst.GetImpl()->wrapped(), match_type)) {}
  LMAdjustFstMatcher(const LMAdjustFstMatcher& matcher, bool safe = false)
      : fst_(matcher.fst_),
        match_type_(matcher.match_type_),
        final_label_(matcher.final_label_),
        c_(matcher.c_),
        wrapped_(matcher.wrapped_->Copy(safe)) {}

  LMAdjustFstMatcher* Copy(bool safe = false) const override {
    return new LMAdjustFstMatcher(*this, safe);
  }
  nlp_fst::MatchType Type(bool test) const override { return wrapped_->Type(test); }

  void SetState(StateId s) override {
    state_ = s;
    if (fst_.GetImpl()->Valid(s) && s < c_) wrapped_->SetState(s);
  }

  bool Find(Label label) override {
    nbuffered_ = 0;
    position_ = 0;
    exhausted_ = true;
    const auto* impl = fst_.GetImpl();
    if (!impl->Valid(state_)) return false;
    if (state_ < c_) {
      if (label == final_label_) {
        if (impl->WrappedFinal(state_)) buffer_[nbuffered_++] = impl->FinalArc(state_);
      } else {
        typename Impl::WrappedLabel wrapped_label;
        exhausted_ = !impl->Narrow(label, &wrapped_label) || !wrapped_->Find(wrapped_label);
      }
      return !Done();
    }
    if (label == 0) {
      buffer_[nbuffered_++] = match_type_ == nlp_fst::MATCH_OUTPUT
                                  ? A(0, nlp_fst::kNoLabel, Weight::One(), state_)
                                  : A(nlp_fst::kNoLabel, 0, Weight::One(), state_);
    }
    const Label wanted = label == nlp_fst::kNoLabel ? 0 : label;
    for (const A& arc : impl->AddedArcs(state_)) {
      if ((match_type_ == nlp_fst::MATCH_OUTPUT ? arc.olabel : arc.ilabel) == wanted) {
        buffer_[nbuffered_++] = arc;
        break;
      }
    }
    return !Done();
  }

  bool Done() const override { return position_ < nbuffered_ ? false : exhausted_; }
  const A& Value() const override {
    if (position_ < nbuffered_) return buffer_[position_];
    arc_ = fst_.GetImpl()->Convert(wrapped_->Value());
    return arc_;
  }
  void Next() override {
    if (position_ < nbuffered_) {
      ++position_;
    } else {
      wrapped_->Next();
      exhausted_ = wrapped_->Done();
    }
  }

  const FST& GetFst() const override { return fst_; }
  uint64 Properties(uint64 props) const override { return wrapped_->Properties(props); }
  uint32 Flags() const override { return 0; }
  Weight Final(StateId s) const override { return fst_.Final(s); }
  ssize_t Priority(StateId s) override { return fst_.NumArcs(s); }

 private:
  const FST& fst_;
  nlp_fst::MatchType match_type_;
  Label final_label_;
  StateId c_;
  std::unique_ptr<WrappedMatcher> wrapped_;
  A buffer_[2];
  StateId state_ = nlp_fst::kNoStateId;
  int nbuffered_ = 0;
  int position_ = 0;
  bool exhausted_ = true;
  mutable A arc_;
};

template <class A, class F>
void LMAdjustFst<A, F>::InitArcIterator(StateId s,
                                        nlp_fst::ArcIteratorData<A>* data) const {
  data->base = new nlp_fst::ArcIterator<LMAdjustFst>(*this, s);
}

template <class A, class F>
nlp_fst::MatcherBase<A>* LMAdjustFst<A, F>::InitMatcher(
    nlp_fst::MatchType match_type) const {
  return new LMAdjustFstMatcher<A, F>(*this, match_type);
}

using StdLMAdjustFst = LMAdjustFst<nlp_fst::StdArc, nlp_fst::NGramFst<nlp_fst::StdArc>>;

}  // namespace speech

#endif  // SPEECH_FST_LMUTIL_LMADJUST_FST_INL_H_
