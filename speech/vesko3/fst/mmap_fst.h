// nlp_fst::MMapFst: an immutable, expanded FST whose states and arcs stay in
// a memory-mapped chunk container and are read in place; loading parses the
// chunk directory and copies nothing. Its type name is "mmap"; it is not in
// OpenFst's type registry, so only code that knows the format reads it.
//
// Chunks of one FST image, in the order the writer emits them:
//   "mfv_"  32-bit scalar   format version, 1
//   "p_"    64-bit scalar   property bits
//   "i_"    string          compactor configuration (empty for all compactors)
//   "0_"    32-bit scalar   start state, -1 when there is none
//   "s_"    array of uint32 N + 1 offsets into "c_": state s owns the
//                           elements s_[s] up to s_[s + 1]
//   "c_"    array           the elements, state 0 first
// A state's range holds one final-weight element first when the state is
// final, then its arcs in order. The compactor fixes the element layout.
//
// An FST-set file holds several named 8-bit-label images: "v_" (version 2),
// "n_" (count K), and for i in 0..K-1 "name_<i>" (string) and "f_<i>" (a whole
// image as raw payload, so it starts 16-byte aligned).
#ifndef SPEECH_VESKO3_FST_MMAP_FST_H_
#define SPEECH_VESKO3_FST_MMAP_FST_H_

#include <cstdint>
#include <cstring>
#include <istream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "speech/common/error_codes.h"
#include "speech/common/status.h"
#include "speech/portable/core/mmap_handle.h"
#include "speech/portable/fst/arc_iterator_adapter.h"
#include "speech/portable/fst/nlp_fst.h"
#include "speech/portable/mirrordata/arrays.h"
#include "speech/portable/mirrordata/data_map.h"
#include "speech/portable/mirrordata/string.h"
#include "speech/portable/mirrordata/writer.h"

namespace nlp_fst {

// Identity compactor: an element is the arc itself (16 bytes), so arcs are
// handed out straight from the mapping. A final-weight element has input
// label -1, output label -1, next state -1 and the final weight.
template <class A>
class IdentityCompactor {
 public:
  using Arc = A;
  using Label = typename Arc::Label;
  using StateId = typename Arc::StateId;
  using Weight = typename Arc::Weight;
  using Element = Arc;
  // Arcs are the stored elements: iterators may point into the mapping.
  static constexpr bool kDirect = true;

  static Arc Expand(const Element& e) { return e; }
  static bool IsFinalElement(const Element& e) { return e.ilabel == kNoLabel; }
  static Weight FinalWeight(const Element& e) { return e.weight; }
  static bool Compact(const Arc& arc, Element* e) {
    *e = arc;
    return true;
  }
  static bool CompactFinal(Weight w, Element* e) {
    *e = Arc(kNoLabel, kNoLabel, w, kNoStateId);
    return true;
  }

  // Configuration text: none.
  bool Write(std::ostream& /*strm*/) const { return true; }
  static IdentityCompactor* Read(std::istream& /*strm*/) {
    return new IdentityCompactor;
  }
};

namespace internal {
// Labels of the 8-bit forms: a byte of 255 stands for -1 (no label).
inline int32_t Uint8ToLabel(uint8_t b) { return b == 255 ? -1 : b; }
inline bool LabelToUint8(int32_t label, uint8_t* b) {
  if (label == -1) {
    *b = 255;
    return true;
  }
  if (label < 0 || label > 254) return false;
  *b = static_cast<uint8_t>(label);
  return true;
}
}  // namespace internal

// 8-bit label compactor (12-byte elements): labels 0-254, byte 255 reads as
// -1; the weight and next state are stored. An input label byte of 255 marks
// the final-weight element, so arcs carry input labels 0-254.
template <class A>
class Uint8LabelCompactor {
 public:
  using Arc = A;
  using Label = typename Arc::Label;
  using StateId = typename Arc::StateId;
  using Weight = typename Arc::Weight;
  struct Element {
    uint8_t ilabel;
    uint8_t olabel;
    uint8_t padding[2];
    float weight;
    int32_t nextstate;
  };
  static_assert(sizeof(Element) == 12, "12-byte elements");
  static constexpr bool kDirect = false;

  static Arc Expand(const Element& e) {
    return Arc(internal::Uint8ToLabel(e.ilabel),
               internal::Uint8ToLabel(e.olabel), Weight(e.weight), e.nextstate);
  }
  static bool IsFinalElement(const Element& e) { return e.ilabel == 255; }
  static Weight FinalWeight(const Element& e) { return Weight(e.weight); }
  // False when a label has no 8-bit form (input labels 0-254, output labels
  // 0-254 or -1).
  static bool Compact(const Arc& arc, Element* e) {
    *e = Element{};
    if (arc.ilabel == kNoLabel ||
        !internal::LabelToUint8(arc.ilabel, &e->ilabel) ||
        !internal::LabelToUint8(arc.olabel, &e->olabel)) {
      return false;
    }
    e->weight = arc.weight.Value();
    e->nextstate = arc.nextstate;
    return true;
  }
  static bool CompactFinal(Weight w, Element* e) {
    *e = Element{};
    e->ilabel = 255;
    e->olabel = 255;
    e->weight = w.Value();
    e->nextstate = kNoStateId;
    return true;
  }

  bool Write(std::ostream& /*strm*/) const { return true; }
  static Uint8LabelCompactor* Read(std::istream& /*strm*/) {
    return new Uint8LabelCompactor;
  }
};

// Weightless 8-bit label compactor (8-byte elements): labels 0-255 as
// stored, weight One. A final-weight element (input byte 255) gives final
// weight One.
template <class A>
class WeightlessUint8LabelCompactor {
 public:
  using Arc = A;
  using Label = typename Arc::Label;
  using StateId = typename Arc::StateId;
  using Weight = typename Arc::Weight;
  struct Element {
    uint8_t ilabel;
    uint8_t olabel;
    uint8_t padding[2];
    int32_t nextstate;
  };
  static_assert(sizeof(Element) == 8, "8-byte elements");
  static constexpr bool kDirect = false;

  static Arc Expand(const Element& e) {
    if (e.ilabel == 255) {
      return Arc(kNoLabel, kNoLabel, Weight::One(), kNoStateId);
    }
    return Arc(e.ilabel, e.olabel, Weight::One(), e.nextstate);
  }
  static bool IsFinalElement(const Element& e) { return e.ilabel == 255; }
  static Weight FinalWeight(const Element& /*e*/) { return Weight::One(); }
  // False for weighted arcs or labels outside 0-254 (input) / 0-255 (output).
  static bool Compact(const Arc& arc, Element* e) {
    *e = Element{};
    if (arc.weight != Weight::One() || arc.ilabel < 0 || arc.ilabel > 254 ||
        arc.olabel < 0 || arc.olabel > 255) {
      return false;
    }
    e->ilabel = static_cast<uint8_t>(arc.ilabel);
    e->olabel = static_cast<uint8_t>(arc.olabel);
    e->nextstate = arc.nextstate;
    return true;
  }
  static bool CompactFinal(Weight w, Element* e) {
    *e = Element{};
    e->ilabel = 255;
    e->olabel = 255;
    e->nextstate = kNoStateId;
    return w == Weight::One();
  }

  bool Write(std::ostream& /*strm*/) const { return true; }
  static WeightlessUint8LabelCompactor* Read(std::istream& /*strm*/) {
    return new WeightlessUint8LabelCompactor;
  }
};

template <class A, class C, class U>
class MMapFst;

namespace internal {

// The implementation that MMapFst handles share: views into the container
// and, when it was read from a file, the mapping that holds it.
template <class A, class C, class U>
class MMapFstImpl : public ::fst::internal::FstImpl<A> {
 public:
  using Arc = A;
  using Label = typename Arc::Label;
  using StateId = typename Arc::StateId;
  using Weight = typename Arc::Weight;
  using Compactor = C;
  using Element = typename C::Element;

  using ::fst::internal::FstImpl<A>::Properties;
  using ::fst::internal::FstImpl<A>::SetProperties;
  using ::fst::internal::FstImpl<A>::SetType;

  static_assert(sizeof(U) == 4, "state offsets are 32-bit");

  MMapFstImpl() {
    SetType("mmap");
    SetProperties(kNullProperties | kExpanded);
  }

  // Reads one image from caller's bytes, which must stay alive and
  // unchanged; null, with the reason logged, on failure.
  static MMapFstImpl* Read(const char* data, size_t size);
  // Maps the file whole and reads it; the implementation owns the mapping.
  static MMapFstImpl* Read(const std::string& name);

  StateId Start() const { return *start_; }
  StateId NumStates() const { return num_states_; }

  // The element range of s; empty for a state id outside 0..N-1.
  void Range(StateId s, const Element** begin, const Element** end) const {
    if (static_cast<uint32_t>(s) >= static_cast<uint32_t>(num_states_)) {
      *begin = *end = elements_;
      return;
    }
    *begin = elements_ + offsets_[s];
    *end = elements_ + offsets_[s + 1];
  }
  // The arcs of s: its range after any final-weight element.
  void Arcs(StateId s, const Element** begin, const Element** end) const {
    Range(s, begin, end);
    if (*begin != *end && C::IsFinalElement(**begin)) ++*begin;
  }

  Weight Final(StateId s) const {
    const Element* b;
    const Element* e;
    Range(s, &b, &e);
    if (b != e && C::IsFinalElement(*b)) return C::FinalWeight(*b);
    return Weight::Zero();
  }
  size_t NumArcs(StateId s) const {
    const Element* b;
    const Element* e;
    Arcs(s, &b, &e);
    return e - b;
  }
  size_t NumInputEpsilons(StateId s) const { return CountEpsilons(s, true); }
  size_t NumOutputEpsilons(StateId s) const { return CountEpsilons(s, false); }

  const C& compactor() const { return *compactor_; }
  const speech::MMapHandle& handle() const { return handle_; }

 private:
  size_t CountEpsilons(StateId s, bool input) const {
    const Element* b;
    const Element* e;
    Arcs(s, &b, &e);
    size_t n = 0;
    for (; b != e; ++b) {
      const Arc arc = C::Expand(*b);
      n += (input ? arc.ilabel : arc.olabel) == 0;
    }
    return n;
  }
  // Checks that keep every later access inside the image: offsets, start
  // state, and the next state of every arc (one pass over the elements).
  bool CheckImage() const;

  const int32_t* start_ = nullptr;
  StateId num_states_ = 0;
  const U* offsets_ = nullptr;
  int32_t num_elements_ = 0;
  const Element* elements_ = nullptr;
  std::unique_ptr<C> compactor_;
  speech::MMapHandle handle_;
};

template <class A, class C, class U>
bool MMapFstImpl<A, C, U>::CheckImage() const {
  if (num_states_ < 0 || offsets_[0] != 0 ||
      offsets_[num_states_] != static_cast<U>(num_elements_)) {
    LOG(ERROR) << "MMapFst::Read: state offsets do not span the "
               << num_elements_ << " elements";
    return false;
  }
  for (StateId s = 0; s < num_states_; ++s) {
    if (offsets_[s + 1] < offsets_[s]) {
      LOG(ERROR) << "MMapFst::Read: state offsets decrease at state " << s;
      return false;
    }
  }
  if (*start_ != kNoStateId && (*start_ < 0 || *start_ >= num_states_)) {
    LOG(ERROR) << "MMapFst::Read: start state " << *start_
               << " outside the " << num_states_ << " states";
    return false;
  }
  // A search follows next states without looking, so an arc to a state the
  // image does not have is refused here; an arc needs a state, so -1 is
  // refused as well.
  const uint32_t num_states = static_cast<uint32_t>(num_states_);
  for (StateId s = 0; s < num_states_; ++s) {
    const Element* b;
    const Element* e;
    Arcs(s, &b, &e);
    for (const Element* arc = b; arc != e; ++arc) {
      const StateId next = C::Expand(*arc).nextstate;
      if (static_cast<uint32_t>(next) >= num_states) {
        LOG(ERROR) << "MMapFst::Read: arc " << (arc - b) << " of state " << s
                   << " goes to state " << next << " outside the "
                   << num_states_ << " states";
        return false;
      }
    }
  }
  return true;
}

template <class A, class C, class U>
MMapFstImpl<A, C, U>* MMapFstImpl<A, C, U>::Read(const char* data,
                                                  size_t size) {
  auto impl = std::make_unique<MMapFstImpl>();
  DataMap map;
  if (!map.Init(data, size)) {
    LOG(ERROR) << "MMapFst::Read: data.Init failed";
    return nullptr;
  }
  const int32_t* version = nullptr;
  if (!DataMapReadScalar32(map, "mfv_", &version)) {
    LOG(ERROR) << "MMapFst::Read: bad version.  Expected: " << 1
               << " but got no version";
    return nullptr;
  }
  if (*version != 1) {
    LOG(ERROR) << "MMapFst::Read: bad version.  Expected: " << 1
               << " Actual: " << *version;
    return nullptr;
  }
  const uint64_t* properties = nullptr;
  mirrordata::String config;
  mirrordata::Array<U> offsets;
  mirrordata::Array<Element> elements;
  const char* failed = nullptr;
  if (!DataMapReadScalar64(map, "p_", &properties)) {
    failed = "p_";
  } else if (!DataMapReadChunk(map, "i_", &config)) {
    failed = "i_";
  } else if (!DataMapReadScalar32(map, "0_", &impl->start_)) {
    failed = "0_";
  } else if (!DataMapReadChunk(map, "s_", &offsets)) {
    failed = "s_";
  } else if (!DataMapReadChunk(map, "c_", &elements)) {
    failed = "c_";
  }
  if (failed != nullptr) {
    LOG(ERROR) << "MMapFst::Read: failed: chunk \"" << failed << "\" is "
               << (map.Find(failed, nullptr, nullptr) ? "malformed" : "missing");
    return nullptr;
  }
  impl->SetProperties(*properties | kExpanded);
  std::istringstream config_stream(config.ToString());
  impl->compactor_.reset(C::Read(config_stream));
  if (impl->compactor_ == nullptr) {
    LOG(ERROR) << "Error initializing compactor";
    return nullptr;
  }
  impl->num_states_ = offsets.size() - 1;
  impl->offsets_ = offsets.data();
  impl->num_elements_ = elements.size();
  impl->elements_ = elements.data();
  if (!impl->CheckImage()) return nullptr;
  return impl.release();
}

template <class A, class C, class U>
MMapFstImpl<A, C, U>* MMapFstImpl<A, C, U>::Read(const std::string& name) {
  if (name.empty()) return nullptr;
  speech::MMapHandle handle;
  const speech::Res status = handle.Open(name);
  if (status.IsError()) {
    LOG(ERROR) << "MMapFst::Read: Open file failed: '" << name << "'\n"
               << status;
    return nullptr;
  }
  MMapFstImpl* impl = Read(handle.data(), handle.size());
  if (impl == nullptr) {
    LOG(ERROR) << "MMapFst::Read: Failed to extract fst: '" << name << "'";
    return nullptr;
  }
  impl->handle_.Swap(&handle);
  return impl;
}

}  // namespace internal

// The FST handle: shares one implementation among all copies.
template <class A, class C = IdentityCompactor<A>, class U = uint32_t>
class MMapFst : public ImplToExpandedFst<internal::MMapFstImpl<A, C, U>> {
 public:
  using Arc = A;
  using Label = typename Arc::Label;
  using StateId = typename Arc::StateId;
  using Weight = typename Arc::Weight;
  using Impl = internal::MMapFstImpl<A, C, U>;
  using Compactor = C;
  using Element = typename C::Element;
  using FstList = std::vector<std::unique_ptr<Fst<Arc>>>;

  friend class ArcIterator<MMapFst>;
  friend class StateIterator<MMapFst>;
  friend class SortedMatcher<MMapFst>;

  explicit MMapFst(std::shared_ptr<Impl> impl)
      : ImplToExpandedFst<Impl>(std::move(impl)) {}
  // Copies share the implementation, whatever safe says: nothing in it
  // changes.
  MMapFst(const MMapFst& fst, bool /*safe*/ = false)
      : ImplToExpandedFst<Impl>(fst) {}

  MMapFst* Copy(bool /*safe*/ = false) const override {
    return new MMapFst(*this);
  }

  // The image in a file (mapped whole) or in caller's 16-byte-aligned bytes;
  // null on failure. The caller wraps the result in a std::shared_ptr.
  static Impl* Read(const std::string& name) { return Impl::Read(name); }
  static Impl* Read(const char* data, uint32_t size) {
    return Impl::Read(data, size);
  }

  // Loads an FST-set file: maps it into *handle and appends each FST and its
  // name to *fsts and *names in file order. The FSTs point into *handle,
  // which must outlive them. Every failure is vesko::FILE_READ_ERROR and
  // leaves both lists empty and the handle closed.
  static speech::Res Read(const std::string& path, speech::MMapHandle* handle,
                  FstList* fsts, std::vector<std::string>* names);

  // Writes fst as an image with this compactor. Returns false only when an
  // arc or final weight has no element form (never for the identity
  // compactor); stream errors are left to the caller to check.
  static bool WriteMirrordata(const Fst<Arc>& fst, std::ostream& strm);
  static bool WriteMirrordata(const Fst<Arc>& fst, const C& /*compactor*/,
                              std::ostream& strm) {
    return WriteMirrordata(fst, strm);
  }
  // The image as a string (the container WriteMirrordata writes).
  static bool SerializeMirrordata(const Fst<Arc>& fst, std::string* image);
  // The chunks of the image, as (name, payload) pairs in order.
  static bool MirrordataChunks(
      const Fst<Arc>& fst,
      std::vector<std::pair<std::string, std::string>>* chunks);

  // The mapping of a file-read FST (empty for the buffer form).
  const speech::MMapHandle& handle() const { return GetImpl()->handle(); }

  void InitStateIterator(StateIteratorData<Arc>* data) const override {
    data->base = nullptr;
    data->nstates = GetImpl()->NumStates();
  }

  void InitArcIterator(StateId s, ArcIteratorData<Arc>* data) const override;

  MatcherBase<Arc>* InitMatcher(MatchType match_type) const override;

  using ImplToExpandedFst<Impl>::GetImpl;
};

using StdMMapFst = MMapFst<StdArc, IdentityCompactor<StdArc>, uint32_t>;
using StdUint8MMapFst = MMapFst<StdArc, Uint8LabelCompactor<StdArc>, uint32_t>;
using StdWeightlessUint8MMapFst =
    MMapFst<StdArc, WeightlessUint8LabelCompactor<StdArc>, uint32_t>;

// A rule archive in memory: its FSTs (8-bit label images) and their names in
// archive order, and the mapping of the archive file they point into. The
// FSTs must be destroyed (FstVectorDestroy) before the mapping goes.
struct MMapFstArchive {
  StdUint8MMapFst::FstList fsts_;
  std::vector<std::string> names_;
  speech::MMapHandle mapping_;
};

// Maps the archive file at path into archive->mapping_ and fills its FSTs
// and names; on failure (FILE_READ_ERROR) both lists are empty.
inline speech::Res ReadMMapFstArchive(MMapFstArchive* archive,
                                      const std::string& path) {
  return StdUint8MMapFst::Read(path, &archive->mapping_, &archive->fsts_,
                               &archive->names_);
}

// Deletes the archive's FSTs and empties both lists; the mapping stays.
inline void FstVectorDestroy(MMapFstArchive* archive) {
  archive->fsts_.clear();
  archive->names_.clear();
}

}  // namespace nlp_fst

namespace fst {

// Reads the elements of one state in place; for the identity compactor
// Value is the stored arc itself.
template <class A, class C, class U>
class ArcIterator<nlp_fst::MMapFst<A, C, U>> {
 public:
  using FST = nlp_fst::MMapFst<A, C, U>;
  using Arc = A;
  using StateId = typename Arc::StateId;
  using Element = typename C::Element;

  ArcIterator(const FST& fst, StateId s) : impl_(fst.GetImpl()) { Reinit(s); }

  // Aims the iterator at state s, position 0.
  void Reinit(StateId s) {
    impl_->Arcs(s, &begin_, &end_);
    pos_ = 0;
  }

  bool Done() const { return begin_ + pos_ >= end_; }
  const Arc& Value() const {
    if constexpr (C::kDirect) {
      return begin_[pos_];
    } else {
      arc_ = C::Expand(begin_[pos_]);
      return arc_;
    }
  }
  void Next() { ++pos_; }
  size_t Position() const { return pos_; }
  void Reset() { pos_ = 0; }
  void Seek(size_t a) { pos_ = a; }
  uint8 Flags() const { return kArcValueFlags; }
  void SetFlags(uint8 /*flags*/, uint8 /*mask*/) {}

 private:
  const typename FST::Impl* impl_;
  const Element* begin_;
  const Element* end_;
  size_t pos_;
  mutable Arc arc_;
};

template <class A, class C, class U>
class StateIterator<nlp_fst::MMapFst<A, C, U>> {
 public:
  using FST = nlp_fst::MMapFst<A, C, U>;
  using StateId = typename A::StateId;

  explicit StateIterator(const FST& fst)
      : nstates_(fst.GetImpl()->NumStates()), s_(0) {}
  bool Done() const { return s_ >= nstates_; }
  StateId Value() const { return s_; }
  void Next() { ++s_; }
  void Reset() { s_ = 0; }

 private:
  const StateId nstates_;
  StateId s_;
};

// The sorted matcher over the mapped arcs: as OpenFst's, with a binary
// search that steps back to the first arc carrying the label.
template <class A, class C, class U>
class SortedMatcher<nlp_fst::MMapFst<A, C, U>> : public MatcherBase<A> {
 public:
  using FST = nlp_fst::MMapFst<A, C, U>;
  using Arc = A;
  using Label = typename Arc::Label;
  using StateId = typename Arc::StateId;
  using Weight = typename Arc::Weight;

  SortedMatcher(const FST& fst, MatchType match_type, Label binary_label = 1)
      : fst_(fst),
        match_type_(match_type),
        binary_label_(binary_label),
        loop_(kNoLabel, 0, Weight::One(), kNoStateId) {
    switch (match_type_) {
      case MATCH_INPUT:
      case MATCH_NONE:
        break;
      case MATCH_OUTPUT:
        std::swap(loop_.ilabel, loop_.olabel);
        break;
      default:
        FSTERROR() << "SortedMatcher: bad match type";
        match_type_ = MATCH_NONE;
        error_ = true;
    }
  }
  SortedMatcher(const FST* fst, MatchType match_type, Label binary_label = 1)
      : SortedMatcher(*fst, match_type, binary_label) {}
  SortedMatcher(const SortedMatcher& matcher, bool /*safe*/ = false)
      : fst_(matcher.fst_),
        match_type_(matcher.match_type_),
        binary_label_(matcher.binary_label_),
        loop_(matcher.loop_),
        error_(matcher.error_) {}

  SortedMatcher* Copy(bool safe = false) const override {
    return new SortedMatcher(*this, safe);
  }

  MatchType Type(bool test) const override {
    if (match_type_ == MATCH_NONE) return match_type_;
    const uint64 true_prop =
        match_type_ == MATCH_INPUT ? kILabelSorted : kOLabelSorted;
    const uint64 false_prop =
        match_type_ == MATCH_INPUT ? kNotILabelSorted : kNotOLabelSorted;
    const uint64 props = fst_.Properties(true_prop | false_prop, test);
    if (props & true_prop) return match_type_;
    if (props & false_prop) return MATCH_NONE;
    return MATCH_UNKNOWN;
  }

  void SetState(StateId s) override {
    if (state_ == s) return;
    state_ = s;
    if (match_type_ == MATCH_NONE) {
      FSTERROR() << "SortedMatcher: bad match type";
      error_ = true;
    }
    if (aiter_ == nullptr) {
      aiter_ = std::make_unique<ArcIterator<FST>>(fst_, s);
    } else {
      aiter_->Reinit(s);
    }
    narcs_ = fst_.GetImpl()->NumArcs(s);
    loop_.nextstate = s;
  }

  bool Find(Label match_label) override {
    if (error_) {
      current_loop_ = false;
      match_label_ = kNoLabel;
      return false;
    }
    current_loop_ = match_label == 0;
    match_label_ = match_label == kNoLabel ? 0 : match_label;
    if (Search()) return true;
    return current_loop_;
  }

  bool Done() const override {
    if (current_loop_) return false;
    if (aiter_ == nullptr || aiter_->Done()) return true;
    return GetLabel() != match_label_;
  }

  const Arc& Value() const override {
    if (current_loop_) return loop_;
    return aiter_->Value();
  }

  void Next() override {
    if (current_loop_) {
      current_loop_ = false;
    } else {
      aiter_->Next();
    }
  }

  const FST& GetFst() const override { return fst_; }

  uint64 Properties(uint64 inprops) const override {
    return inprops | (error_ ? kError : 0);
  }

 private:
  Label GetLabel() const {
    const Arc& arc = aiter_->Value();
    return match_type_ == MATCH_INPUT ? arc.ilabel : arc.olabel;
  }

  bool Search() {
    if (aiter_ == nullptr) return false;
    if (match_label_ >= binary_label_) return BinarySearch();
    return LinearSearch();
  }

  bool LinearSearch() {
    for (aiter_->Reset(); !aiter_->Done(); aiter_->Next()) {
      const Label label = GetLabel();
      if (label == match_label_) return true;
      if (label > match_label_) break;
    }
    return false;
  }

  bool BinarySearch() {
    size_t low = 0;
    size_t high = narcs_;
    while (low < high) {
      const size_t mid = (low + high) / 2;
      aiter_->Seek(mid);
      const Label label = GetLabel();
      if (label > match_label_) {
        high = mid;
      } else if (label < match_label_) {
        low = mid + 1;
      } else {
        for (size_t i = mid; i > low; --i) {
          aiter_->Seek(i - 1);
          if (GetLabel() != match_label_) {
            aiter_->Seek(i);
            return true;
          }
        }
        return true;
      }
    }
    // Past the arcs, so Done holds until the next Find.
    aiter_->Seek(narcs_);
    return false;
  }

  FST fst_;  // own handle: shares the implementation
  StateId state_ = kNoStateId;
  std::unique_ptr<ArcIterator<FST>> aiter_;
  MatchType match_type_;
  Label binary_label_;
  Label match_label_ = kNoLabel;
  size_t narcs_ = 0;
  Arc loop_;
  bool current_loop_ = false;
  bool error_ = false;
};

}  // namespace fst

namespace nlp_fst {

template <class A, class C, class U>
void MMapFst<A, C, U>::InitArcIterator(StateId s,
                                       ArcIteratorData<Arc>* data) const {
  if constexpr (C::kDirect) {
    const Element* b;
    const Element* e;
    GetImpl()->Arcs(s, &b, &e);
    data->base = nullptr;
    data->arcs = b;
    data->narcs = e - b;
    data->ref_count = nullptr;
  } else {
    // The 8-bit forms decode each arc on Value.
    data->base = new ArcIteratorAdapter<MMapFst<A, C, U>>(*this, s);
  }
}

template <class A, class C, class U>
MatcherBase<A>* MMapFst<A, C, U>::InitMatcher(MatchType match_type) const {
  const uint64 props = this->Properties(kILabelSorted | kOLabelSorted, false);
  if ((match_type == MATCH_INPUT && (props & kILabelSorted)) ||
      (match_type == MATCH_OUTPUT && (props & kOLabelSorted))) {
    return new SortedMatcher<MMapFst>(*this, match_type, 1);
  }
  return nullptr;
}

namespace internal {
// The payload of an array chunk: count, 12 zero bytes, the elements.
template <class T>
std::string ArrayPayload(const std::vector<T>& values) {
  std::string payload;
  const int32_t count = static_cast<int32_t>(values.size());
  payload.append(reinterpret_cast<const char*>(&count), sizeof(count));
  CHECK_EQ(mirrordata::PadToAlignment(&payload, 16), 12);
  payload.append(reinterpret_cast<const char*>(values.data()),
                 values.size() * sizeof(T));
  return payload;
}
template <class T>
std::string ScalarPayload(T value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof(value));
}
}  // namespace internal

template <class A, class C, class U>
bool MMapFst<A, C, U>::MirrordataChunks(
    const Fst<Arc>& fst,
    std::vector<std::pair<std::string, std::string>>* chunks) {
  std::ostringstream config;
  C().Write(config);
  const StateId num_states = CountStates(fst);
  std::vector<U> offsets;
  std::vector<Element> elements;
  offsets.reserve(num_states + 1);
  for (StateId s = 0; s < num_states; ++s) {
    offsets.push_back(static_cast<U>(elements.size()));
    const Weight final_weight = fst.Final(s);
    Element e;
    if (final_weight != Weight::Zero()) {
      if (!C::CompactFinal(final_weight, &e)) return false;
      elements.push_back(e);
    }
    for (ArcIterator<Fst<Arc>> aiter(fst, s); !aiter.Done(); aiter.Next()) {
      if (!C::Compact(aiter.Value(), &e)) return false;
      elements.push_back(e);
    }
  }
  offsets.push_back(static_cast<U>(elements.size()));
  const uint64_t properties =
      fst.Properties(0x0000FFFFFFFF0004ULL, /*test=*/true);
  const int32_t start = fst.Start();

  chunks->clear();
  chunks->emplace_back("mfv_", internal::ScalarPayload<int32_t>(1));
  chunks->emplace_back("p_", internal::ScalarPayload(properties));
  chunks->emplace_back("i_", mirrordata::SerializeString(config.str()));
  chunks->emplace_back("0_", internal::ScalarPayload(start));
  chunks->emplace_back("s_", internal::ArrayPayload(offsets));
  chunks->emplace_back("c_", internal::ArrayPayload(elements));
  return true;
}

template <class A, class C, class U>
bool MMapFst<A, C, U>::SerializeMirrordata(const Fst<Arc>& fst,
                                           std::string* image) {
  std::vector<std::pair<std::string, std::string>> chunks;
  if (!MirrordataChunks(fst, &chunks)) return false;
  image->clear();
  for (const auto& [name, payload] : chunks) {
    mirrordata::AppendChunk(name, payload, image);
  }
  return true;
}

// Each chunk is padded from the stream's own position, so an image written
// after other data stays aligned in that stream.
template <class A, class C, class U>
bool MMapFst<A, C, U>::WriteMirrordata(const Fst<Arc>& fst,
                                       std::ostream& strm) {
  std::vector<std::pair<std::string, std::string>> chunks;
  if (!MirrordataChunks(fst, &chunks)) return false;
  for (const auto& [name, payload] : chunks) {
    mirrordata::WriteChunk(name, payload, &strm);
  }
  return true;
}

template <class A, class C, class U>
speech::Res MMapFst<A, C, U>::Read(const std::string& path, speech::MMapHandle* handle,
                           FstList* fsts, std::vector<std::string>* names) {
  fsts->clear();
  names->clear();
  const speech::Res mapped = handle->Open(path);
  if (mapped.IsError()) {
    return speech::Res(vesko::FILE_READ_ERROR,
               "Couldn't mmap fst file '" + path + "': " + mapped.Message());
  }
  auto fail = [&](const std::string& message) {
    fsts->clear();
    names->clear();
    handle->Close();
    return speech::Res(vesko::FILE_READ_ERROR, message);
  };
  DataMap map;
  if (!map.Init(handle->data(), handle->size())) {
    return fail("Couldn't parse contents of mmaped fst file '" + path + "'");
  }
  const int32_t* version = nullptr;
  if (!DataMapReadScalar32(map, "v_", &version) || *version != 2) {
    // An absent version shows as -1.
    return fail("Mmap version mismatch for fst file '" + path + "'.  Found " +
                std::to_string(version != nullptr ? *version : -1) +
                ", expected 2");
  }
  const uint32_t* count = nullptr;
  if (!DataMapReadScalar32(map, "n_", &count)) {
    return fail("Error reading num_fsts from fst file '" + path + "'");
  }
  for (uint32_t i = 0; i < *count; ++i) {
    const std::string index = std::to_string(i);
    mirrordata::String name;
    const char* data = nullptr;
    int32_t size = 0;
    Impl* impl = nullptr;
    if (DataMapReadChunk(map, "name_" + index, &name) &&
        map.Find("f_" + index, &data, &size)) {
      impl = Impl::Read(data, static_cast<size_t>(size));
    }
    if (impl == nullptr) {
      return fail("Can't extract fst " + index + " from '" + path + "'");
    }
    fsts->push_back(std::make_unique<MMapFst>(std::shared_ptr<Impl>(impl)));
    names->push_back(name.ToString());
  }
  return speech::Res();
}

// Instantiated once, in mmap_fst.cc.
extern template class MMapFst<StdArc, IdentityCompactor<StdArc>, uint32_t>;
extern template class MMapFst<StdArc, Uint8LabelCompactor<StdArc>, uint32_t>;
extern template class MMapFst<StdArc, WeightlessUint8LabelCompactor<StdArc>,
                              uint32_t>;

}  // namespace nlp_fst

#endif  // SPEECH_VESKO3_FST_MMAP_FST_H_
