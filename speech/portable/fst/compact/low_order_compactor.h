// nlp_fst::LowOrderCompactor: an arc compactor of small-label FSTs (normalization
// and grapheme-to-phoneme models), and the two compact FST types over it.
//
// Each arc is one element of fixed-width fields: input label, output label,
// an optional quantized weight and the target state. Labels 0 to 254 fit;
// an input label of 255 marks the element that carries a state's final
// weight (stored first among the state's elements). The type name is
// "low_order_" and the byte widths of input label, output label, weight (0
// for none) and state id:
//
//   "compact_low_order_1102"  8-bit labels, no weight, 16-bit state ids;
//                             unweighted FSTs only
//   "compact_low_order_1124"  8-bit labels, a 16-bit cost in steps of 1/256
//                             (-128 to 127.99; 32767 stands for Zero),
//                             32-bit state ids
//
// A label or a target that has no field value refuses the FST (an ERROR
// names the arc); a finite weight outside the cost range saturates after a
// WARNING "Problematic weight ".
//
// The elements live in LowOrderStore, which writes the bytes OpenFst's
// compact store writes, but checks every size against the bytes that
// actually arrive and every offset and target before a read FST is used, so
// a damaged file is refused instead of read out of bounds.
//
// The FST types are registered (reader and converter) by the engine library
// alone (low_order_compact_fst_engine_registrations.cc).
#ifndef SPEECH_PORTABLE_FST_COMPACT_LOW_ORDER_COMPACTOR_H_
#define SPEECH_PORTABLE_FST_COMPACT_LOW_ORDER_COMPACTOR_H_

#include <cstdint>
#include <istream>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "speech/portable/fst/nlp_fst.h"

namespace nlp_fst {

namespace low_order_internal {

// One compacted arc. Fields in declaration order, no padding for the two
// instantiations below.
template <class I, class O, class W, class S>
struct LowOrderElement {
  I ilabel;
  O olabel;
  W weight;
  S nextstate;
};
template <class I, class O, class S>
struct LowOrderElement<I, O, void, S> {
  I ilabel;
  O olabel;
  S nextstate;
};

// The 16-bit cost quantizer: steps of 1/256, 32767 for Zero. A finite cost
// outside the range logs "Problematic weight " and saturates.
constexpr int16_t kQuantizedZero = 32767;
int16_t QuantizeWeight(float cost);
float DequantizeWeight(int16_t quantized);

// Logs "Incompatible <what> <value> on arc from state <from> to state <to>".
void LogIncompatibleArc(const char* what, int64_t value, int64_t from, int64_t to);
// Logs an ERROR about a damaged compact file.
void LogCorruptStore(const std::string& source, const std::string& what);

// Reads count values of T, growing the vector only as bytes arrive, so a
// header that claims more than the stream holds fails without a huge
// allocation.
template <class T>
bool ReadArray(std::istream& strm, uint64_t count, std::vector<T>* out) {
  constexpr uint64_t kChunk = (1u << 20) / sizeof(T);
  out->clear();
  while (out->size() < count) {
    const uint64_t n = std::min<uint64_t>(kChunk, count - out->size());
    const size_t at = out->size();
    out->resize(at + n);
    strm.read(reinterpret_cast<char*>(out->data() + at), n * sizeof(T));
    if (!strm) return false;
  }
  return true;
}

}  // namespace low_order_internal

template <class A, class I, class O, class W, class S>
class LowOrderCompactor {
 public:
  using Arc = A;
  using Label = typename Arc::Label;
  using StateId = typename Arc::StateId;
  using Weight = typename Arc::Weight;
  using Element = low_order_internal::LowOrderElement<I, O, W, S>;

  static constexpr bool kWeighted = !std::is_void<W>::value;
  static constexpr Label kFinalLabel = std::numeric_limits<I>::max();
  static constexpr Label kMaxILabel = std::numeric_limits<I>::max() - 1;
  static constexpr Label kMaxOLabel = std::numeric_limits<O>::max() - 1;
  static constexpr int64_t kMaxState = std::numeric_limits<S>::max();

  static_assert(std::is_unsigned<I>::value && std::is_unsigned<O>::value &&
                    std::is_unsigned<S>::value,
                "labels and state ids are unsigned fields");
  static_assert(!kWeighted || std::is_same<W, int16_t>::value,
                "the only weight field is the 16-bit quantized cost");

  Element Compact(StateId s, const Arc& arc) const {
    Element e{};
    const bool final = arc.ilabel == kNoLabel;
    e.ilabel = final ? static_cast<I>(kFinalLabel) : static_cast<I>(arc.ilabel);
    e.olabel = final ? 0 : static_cast<O>(arc.olabel);
    e.nextstate = final ? 0 : static_cast<S>(arc.nextstate);
    SetWeight(arc.weight, &e);
    return e;
  }

  Arc Expand(StateId s, const Element& e, uint8_t flags = kArcValueFlags) const {
    if (e.ilabel == kFinalLabel) {
      return Arc(kNoLabel, kNoLabel, GetWeight(e), kNoStateId);
    }
    return Arc(e.ilabel, e.olabel, GetWeight(e), static_cast<StateId>(e.nextstate));
  }

  constexpr ssize_t Size() const { return -1; }

  constexpr uint64_t Properties() const { return kWeighted ? 0 : kUnweighted; }

  // OpenFst's check of the properties, then every arc's fields.
  bool Compatible(const Fst<Arc>& fst) const {
    const uint64_t props = Properties();
    if (fst.Properties(props, true) != props) return false;
    for (StateIterator<Fst<Arc>> siter(fst); !siter.Done(); siter.Next()) {
      const StateId s = siter.Value();
      for (ArcIterator<Fst<Arc>> aiter(fst, s); !aiter.Done(); aiter.Next()) {
        const Arc& arc = aiter.Value();
        const char* what = nullptr;
        int64_t value = 0;
        if (arc.ilabel < 0 || arc.ilabel > kMaxILabel) {
          what = "input label";
          value = arc.ilabel;
        } else if (arc.olabel < 0 || arc.olabel > kMaxOLabel) {
          what = "output label";
          value = arc.olabel;
        } else if (arc.nextstate < 0 || arc.nextstate > kMaxState) {
          what = "target state id";
          value = arc.nextstate;
        }
        if (what != nullptr) {
          low_order_internal::LogIncompatibleArc(what, value, s, arc.nextstate);
          return false;
        }
      }
    }
    return true;
  }

  static const std::string& Type() {
    static const std::string* const type = new std::string(
        "low_order_" + std::to_string(sizeof(I)) + std::to_string(sizeof(O)) +
        std::to_string(kWeighted ? WeightBytes() : 0) + std::to_string(sizeof(S)));
    return *type;
  }

  bool Write(std::ostream& strm) const { return true; }
  static LowOrderCompactor* Read(std::istream& strm) { return new LowOrderCompactor; }

 private:
  static constexpr size_t WeightBytes() {
    if constexpr (kWeighted) {
      return sizeof(W);
    } else {
      return 0;
    }
  }
  static void SetWeight(const Weight& w, Element* e) {
    if constexpr (kWeighted) {
      e->weight = w == Weight::Zero() ? low_order_internal::kQuantizedZero
                                      : low_order_internal::QuantizeWeight(w.Value());
    }
  }
  static Weight GetWeight(const Element& e) {
    if constexpr (kWeighted) {
      if (e.weight == low_order_internal::kQuantizedZero) return Weight::Zero();
      return Weight(low_order_internal::DequantizeWeight(e.weight));
    } else {
      return Weight::One();
    }
  }
};

// The element store of the low-order types: OpenFst's compact layout (the
// per-state offsets, nstates + 1 of them, then the elements, each array
// aligned when the header says so), held in shared, immutable arrays so a
// copy is O(1) and thread-safe.
template <class E, class U>
class LowOrderStore {
 public:
  using Element = E;
  using Unsigned = U;

  LowOrderStore() = default;
  LowOrderStore(const LowOrderStore&) = default;

  template <class Arc, class ArcCompactor>
  LowOrderStore(const Fst<Arc>& fst, const ArcCompactor& compactor) {
    using Weight = typename Arc::Weight;
    start_ = fst.Start();
    auto states = std::make_shared<std::vector<U>>();
    auto compacts = std::make_shared<std::vector<E>>();
    for (StateIterator<Fst<Arc>> siter(fst); !siter.Done(); siter.Next()) {
      const auto s = siter.Value();
      states->push_back(static_cast<U>(compacts->size()));
      if (fst.Final(s) != Weight::Zero()) {
        compacts->push_back(
            compactor.Compact(s, Arc(kNoLabel, kNoLabel, fst.Final(s), kNoStateId)));
      }
      for (ArcIterator<Fst<Arc>> aiter(fst, s); !aiter.Done(); aiter.Next()) {
        compacts->push_back(compactor.Compact(s, aiter.Value()));
        ++narcs_;
      }
      if (compacts->size() > std::numeric_limits<U>::max()) {
        FSTERROR() << "LowOrderStore: too many arcs for the offset type";
        error_ = true;
        return;
      }
    }
    nstates_ = states->size();
    states->push_back(static_cast<U>(compacts->size()));
    states_ = std::move(states);
    compacts_ = std::move(compacts);
  }

  // The FST types are read and converted only; building from compacted
  // elements is not offered.
  template <class Iterator, class ArcCompactor>
  LowOrderStore(const Iterator, const Iterator, const ArcCompactor&) {
    FSTERROR() << "LowOrderStore: construction from elements is not supported";
    error_ = true;
  }

  template <class ArcCompactor>
  static LowOrderStore* Read(std::istream& strm, const FstReadOptions& opts,
                             const FstHeader& hdr, const ArcCompactor& compactor) {
    std::unique_ptr<LowOrderStore> data(new LowOrderStore);
    const int64_t nstates = hdr.NumStates();
    if (nstates < 0 || static_cast<uint64_t>(nstates) >= std::numeric_limits<U>::max()) {
      low_order_internal::LogCorruptStore(opts.source, "bad number of states");
      return nullptr;
    }
    const bool aligned = hdr.GetFlags() & FstHeader::IS_ALIGNED;
    auto states = std::make_shared<std::vector<U>>();
    if ((aligned && !AlignInput(strm)) ||
        !low_order_internal::ReadArray(strm, static_cast<uint64_t>(nstates) + 1, states.get())) {
      low_order_internal::LogCorruptStore(opts.source, "state offsets truncated");
      return nullptr;
    }
    const uint64_t ncompacts = states->back();
    if ((*states)[0] != 0) {
      low_order_internal::LogCorruptStore(opts.source, "first state offset not 0");
      return nullptr;
    }
    for (int64_t s = 0; s < nstates; ++s) {
      if ((*states)[s] > (*states)[s + 1]) {
        low_order_internal::LogCorruptStore(opts.source, "state offsets not ascending");
        return nullptr;
      }
    }
    auto compacts = std::make_shared<std::vector<E>>();
    if ((aligned && !AlignInput(strm)) ||
        !low_order_internal::ReadArray(strm, ncompacts, compacts.get())) {
      low_order_internal::LogCorruptStore(opts.source, "elements truncated");
      return nullptr;
    }
    size_t narcs = 0;
    for (int64_t s = 0; s < nstates; ++s) {
      for (U i = (*states)[s]; i < (*states)[s + 1]; ++i) {
        const auto arc = compactor.Expand(s, (*compacts)[i]);
        if (arc.ilabel == kNoLabel) {
          if (i != (*states)[s]) {
            low_order_internal::LogCorruptStore(opts.source, "final weight not first");
            return nullptr;
          }
          continue;
        }
        if (arc.nextstate < 0 || arc.nextstate >= nstates) {
          low_order_internal::LogCorruptStore(opts.source, "arc target out of range");
          return nullptr;
        }
        ++narcs;
      }
    }
    const int64_t start = hdr.Start();
    if (start != kNoStateId && (start < 0 || start >= nstates)) {
      low_order_internal::LogCorruptStore(opts.source, "start state out of range");
      return nullptr;
    }
    if (static_cast<int64_t>(narcs) != hdr.NumArcs()) {
      low_order_internal::LogCorruptStore(opts.source, "arc count differs from the header");
      return nullptr;
    }
    data->start_ = start;
    data->nstates_ = nstates;
    data->narcs_ = narcs;
    data->states_ = std::move(states);
    data->compacts_ = std::move(compacts);
    return data.release();
  }

  bool Write(std::ostream& strm, const FstWriteOptions& opts) const {
    if (opts.align && !AlignOutput(strm)) return false;
    strm.write(reinterpret_cast<const char*>(states_->data()),
               states_->size() * sizeof(U));
    if (opts.align && !AlignOutput(strm)) return false;
    strm.write(reinterpret_cast<const char*>(compacts_->data()),
               compacts_->size() * sizeof(E));
    strm.flush();
    if (!strm) {
      LOG(ERROR) << "LowOrderStore::Write: Write failed: " << opts.source;
      return false;
    }
    return true;
  }

  Unsigned States(ssize_t i) const { return (*states_)[i]; }
  const Element& Compacts(size_t i) const { return (*compacts_)[i]; }
  size_t NumStates() const { return nstates_; }
  size_t NumCompacts() const { return compacts_ ? compacts_->size() : 0; }
  size_t NumArcs() const { return narcs_; }
  ssize_t Start() const { return start_; }
  bool Error() const { return error_; }

  // The same name as OpenFst's store, so the FST type names carry no suffix.
  static const std::string& Type() {
    static const std::string* const type = new std::string("compact");
    return *type;
  }

 private:
  std::shared_ptr<const std::vector<U>> states_ =
      std::make_shared<const std::vector<U>>(1, 0);
  std::shared_ptr<const std::vector<E>> compacts_ =
      std::make_shared<const std::vector<E>>();
  size_t nstates_ = 0;
  size_t narcs_ = 0;
  ssize_t start_ = kNoStateId;
  bool error_ = false;
};

template <class A>
using LowOrderCompactor1102 = LowOrderCompactor<A, uint8_t, uint8_t, void, uint16_t>;
template <class A>
using LowOrderCompactor1124 = LowOrderCompactor<A, uint8_t, uint8_t, int16_t, uint32_t>;

template <class A, class AC>
using LowOrderCompactFst =
    CompactArcFst<A, AC, uint32_t, LowOrderStore<typename AC::Element, uint32_t>>;

// "compact_low_order_1102" and "compact_low_order_1124".
using StdLowOrderCompactFst1102 = LowOrderCompactFst<StdArc, LowOrderCompactor1102<StdArc>>;
using StdLowOrderCompactFst1124 = LowOrderCompactFst<StdArc, LowOrderCompactor1124<StdArc>>;

static_assert(sizeof(LowOrderCompactor1102<StdArc>::Element) == 4, "packed 1102 element");
static_assert(sizeof(LowOrderCompactor1124<StdArc>::Element) == 8, "packed 1124 element");

}  // namespace nlp_fst

#endif  // SPEECH_PORTABLE_FST_COMPACT_LOW_ORDER_COMPACTOR_H_
