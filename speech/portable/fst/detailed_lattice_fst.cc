// The detailed lattice weight, its binary form, the registered vector FST of
// detailed lattice arcs and the helpers that apply rescoring-LM costs.
#include "speech/portable/fst/detailed_lattice_fst.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>

#include "base/logging.h"
#include "google/protobuf/io/coded_stream.h"
#include "google/protobuf/io/zero_copy_stream_impl_lite.h"
#include "speech/decoder2/rescoring/weight_combiner.h"
#include "speech/portable/fst/fst_image_check.h"

namespace fst {
// Backs the extern template declaration in the header; without it, code that relies on that
// declaration would not link.
template class VectorFst<speech::DetailedLatticeArc>;
}  // namespace fst

namespace speech {

using fst::Fst;
using fst::FstHeader;
using fst::FstReadOptions;
using fst::FstRegister;
using fst::FstRegisterEntry;
using fst::GenericRegisterer;
using fst::kNoStateId;
using fst::ReadType;
using fst::VectorFst;
using fst::WriteType;

namespace {

using Arc = DetailedLatticeArc;

// Bytes from the position of strm to its end; -1 when strm cannot seek.
std::streamoff BytesLeft(std::istream& strm) {
  // tellg gives -1 for a stream that has already failed as well as for one that cannot seek, so
  // both report -1 here.
  const std::streamoff at = strm.tellg();
  if (at < 0) return -1;
  strm.seekg(0, std::ios::end);
  const std::streamoff end = strm.tellg();
  // Puts the read position back, so a successful call leaves the stream where it was.
  strm.seekg(at);
  if (!strm || end < at) return -1;
  return end - at;
}

// Reads n bytes into *out in bounded steps, so that a wrong length on a
// stream that cannot seek costs no more memory than the stream holds.
constexpr int32_t kReadStep = 1 << 16;

// With n = 150000 the string grows by 65536, 65536 and 18928 bytes, each step read before the next
// is allocated. A negative n would skip the loop and succeed with an empty string, so callers must
// reject it first.
bool ReadBytes(std::istream& strm, int32_t n, std::string* out) {
  constexpr int32_t kStep = kReadStep;
  out->clear();
  while (static_cast<int32_t>(out->size()) < n) {
    const int32_t chunk =
        std::min(kStep, n - static_cast<int32_t>(out->size()));
    const size_t old = out->size();
    out->resize(old + chunk);
    strm.read(&(*out)[old], chunk);
    // A short read leaves padding at the end of *out, so its content must not be used after false.
    if (strm.gcount() != chunk) return false;
  }
  return true;
}

// Walks the body of a vector FST of detailed arcs after hdr (symbol tables
// included) without keeping it: each string, count and details length must
// fit the bytes that remain, and every weight must read. OpenFst's reader
// trusts these counts, reserving memory for them before it reads.
bool BodyFits(std::istream& strm, const FstHeader& hdr) {
  // left is the budget of unread bytes, and each lambda below charges it for what it consumes. The
  // walk moves strm and may leave it failed, so the caller has to clear and rewind it before the
  // real read.
  std::streamoff left = BytesLeft(strm);
  if (left < 0) return false;
  // Rejecting a negative n here also covers a negative string length, which text() passes on
  // unchecked.
  auto skip = [&](std::streamoff n) {
    if (n < 0 || n > left) return false;
    strm.ignore(n);
    left -= n;
    return static_cast<bool>(strm);
  };
  auto read = [&](auto* value) {
    if (static_cast<std::streamoff>(sizeof(*value)) > left) return false;
    strm.read(reinterpret_cast<char*>(value), sizeof(*value));
    left -= sizeof(*value);
    return static_cast<bool>(strm);
  };
  auto text = [&]() {
    int32_t length = 0;
    return read(&length) && skip(length);
  };
  // Symbol tables stand in the file in this order, input before output, each only when its header
  // flag is set.
  for (int flag : {FstHeader::HAS_ISYMBOLS, FstHeader::HAS_OSYMBOLS}) {
    if (!(hdr.GetFlags() & flag)) continue;
    int32_t magic = 0;
    int64_t available_key = 0;
    int64_t size = 0;
    if (!(read(&magic) && text() && read(&available_key) && read(&size) &&
          size >= 0)) {
      return false;
    }
    // size needs no bound of its own: an entry takes at least 12 bytes (text length and key), so a
    // count that is too large fails once the bytes run out.
    for (int64_t i = 0; i < size; ++i) {
      if (!(text() && skip(sizeof(int64_t)))) return false;
    }
  }
  // Least bytes of a weight, of a state (final weight, arc count) and of an
  // arc (labels, weight, next state).
  constexpr std::streamoff kWeightBytes = 5 * sizeof(int32_t);
  // With empty details a weight takes 20 bytes, so a state takes at least 28 and an arc at least
  // 32.
  constexpr std::streamoff kStateBytes = kWeightBytes + sizeof(int64_t);
  constexpr std::streamoff kArcBytes = kWeightBytes + 3 * sizeof(int32_t);
  const int64_t states = hdr.NumStates();
  // Dividing left instead of multiplying the count keeps a huge count from overflowing: 280 bytes
  // left allow at most 10 states. kNoStateId means that the header does not know the count, and
  // the loop below then runs to the end of the bytes.
  if (states != kNoStateId &&
      (states < 0 || states > std::numeric_limits<int32_t>::max() ||
       states > left / kStateBytes)) {
    return false;
  }
  // The size of a weight depends on its details, so the budget is charged by how far the position
  // moved. Details are parsed here too, so malformed ones already fail the walk.
  auto weight = [&]() {
    const std::streamoff before = strm.tellg();
    DetailedLatticeWeight w;
    if (!w.Read(strm)) return false;
    left -= strm.tellg() - before;
    return true;
  };
  for (int64_t s = 0; states == kNoStateId || s < states; ++s) {
    // With an unknown count the body may end only between two states; a partial state left over
    // fails in weight() or read().
    if (states == kNoStateId && left == 0) break;
    int64_t arcs = 0;
    if (!(weight() && read(&arcs))) return false;
    // Checked before the arcs are walked: with 100 bytes left, at most 3 arcs can follow.
    if (arcs < 0 || arcs > left / kArcBytes) return false;
    for (int64_t i = 0; i < arcs; ++i) {
      if (!(skip(2 * sizeof(int32_t)) && weight() && skip(sizeof(int32_t)))) {
        return false;
      }
    }
  }
  return true;
}

// OpenFst's vector-FST reader, after BodyFits. A stream that cannot seek is
// taken into memory first (as much as it holds), so that it can be walked
// twice.
Fst<Arc>* ReadCheckedVectorFst(std::istream& strm,
                               const FstReadOptions& opts) {
  FstHeader hdr;
  FstReadOptions ropts = opts;
  // The generic Fst read has already consumed the header and hands it over in opts; a direct call
  // without one reads it here. Either way strm then stands at the start of the body.
  if (opts.header != nullptr) {
    hdr = *opts.header;
  } else {
    if (!internal::HeaderFits(strm) || !hdr.Read(strm, opts.source)) {
      LOG(ERROR) << "DetailedLatticeFst: damaged header: " << opts.source;
      return nullptr;
    }
  }
  // Makes VectorFst::Read start at the body instead of looking for another header. hdr is a local,
  // so it has to outlive both Read calls below.
  ropts.header = &hdr;
  const std::streamoff start = strm.tellg();
  if (start < 0) {
    std::stringstream copy;
    // Only the body is copied, as the header is already consumed, so position 0 of copy is the
    // body start. An empty body sets the fail bit of copy, and BodyFits then rejects it.
    copy << strm.rdbuf();
    if (!BodyFits(copy, hdr)) {
      LOG(ERROR) << "DetailedLatticeFst: damaged file: " << opts.source;
      return nullptr;
    }
    copy.clear();
    copy.seekg(0);
    return VectorFst<Arc>::Read(copy, ropts);
  }
  const bool fits = BodyFits(strm, hdr);
  // The state must be cleared before the seek, because seekg does nothing on a stream that has
  // failed.
  strm.clear();
  strm.seekg(start);
  if (!fits) {
    LOG(ERROR) << "DetailedLatticeFst: damaged file: " << opts.source;
    // The clear above wiped the failure, so it is set again for callers that look at the stream
    // rather than at the pointer.
    strm.setstate(std::ios::failbit);
    return nullptr;
  }
  return VectorFst<Arc>::Read(strm, ropts);
}

Fst<Arc>* ConvertToVectorFst(const Fst<Arc>& fst) {
  return new VectorFst<Arc>(fst);
}

// Nothing refers to this object by name; its construction during static initialization is what
// lets the generic read and convert functions find these two by the type "vector".
const GenericRegisterer<FstRegister<Arc>> vector_registerer(
    "vector", FstRegisterEntry<Arc>(&ReadCheckedVectorFst,
                                    &ConvertToVectorFst));

// Both finite and within a relative 2^-18 of each other (or both tiny).
bool NearlyEqual(float a, float b) {
  constexpr float kDelta = 3.814697265625e-06f;  // 2^-18
  // Infinities are never nearly equal, not even to themselves, so a caller that wants them equal
  // has to test == first.
  if (!std::isfinite(a) || !std::isfinite(b)) return false;
  const float ma = std::fabs(a);
  const float mb = std::fabs(b);
  if (ma <= kDelta && mb <= kDelta) return true;
  // The bound is relative above magnitude 1 and a fixed 2^-18 below it: 100 and 100.0003 are
  // equal, as about 0.00038 is allowed.
  return std::fabs(a - b) <= std::max(kDelta, kDelta * std::max(ma, mb));
}

}  // namespace

// Like One, NoWeight and Type below, the object is created on first use and never deleted, so the
// reference stays valid through program exit.
const DetailedLatticeWeight& DetailedLatticeWeight::Zero() {
  static const auto* const zero =
      new DetailedLatticeWeight(LatticeWeight::Zero());
  return *zero;
}

const DetailedLatticeWeight& DetailedLatticeWeight::One() {
  static const auto* const one =
      new DetailedLatticeWeight(LatticeWeight::One());
  return *one;
}

const DetailedLatticeWeight& DetailedLatticeWeight::NoWeight() {
  static const auto* const no_weight =
      new DetailedLatticeWeight(LatticeWeight::NoWeight());
  return *no_weight;
}

// The arc type takes this same string, and file headers carry it, so changing it would make
// existing files unreadable.
const std::string& DetailedLatticeWeight::Type() {
  static const auto* const type = new std::string("detailed tropical lattice");
  return *type;
}

std::istream& DetailedLatticeWeight::Read(std::istream& strm) {
  lattice_.Read(strm);
  int32_t n = 0;
  ReadType(strm, &n);
  // A stream that fails in the costs or the length returns before info_ is cleared, so the old
  // details are still there.
  if (!strm) return strm;
  info_.Clear();
  if (n == 0) return strm;
  // Short lengths are read in one step; a long one is first checked against
  // the bytes left (when the stream can tell), so a damaged length allocates
  // nothing.
  if (n < 0 || (n > kReadStep && BytesLeft(strm) >= 0 && n > BytesLeft(strm))) {
    strm.setstate(std::ios::failbit);
    return strm;
  }
  std::string bytes;
  if (!ReadBytes(strm, n, &bytes)) {
    strm.setstate(std::ios::failbit);
    return strm;
  }
  google::protobuf::io::CodedInputStream coded_strm(
      reinterpret_cast<const uint8_t*>(bytes.data()), n);
  // Raises protobuf's own size limit to the largest length the int32 prefix can express.
  coded_strm.SetTotalBytesLimit(std::numeric_limits<int32_t>::max());
  if (!info_.ParseFromCodedStream(&coded_strm)) {
    // Drops whatever was parsed before the error, so no half-filled details remain.
    info_.Clear();
    strm.setstate(std::ios::failbit);
  }
  return strm;
}

std::ostream& DetailedLatticeWeight::Write(std::ostream& strm) const {
  lattice_.Write(strm);
  const size_t size = info_.ByteSizeLong();
  // The length prefix is an int32; larger details would be written with a wrong length, so the
  // program stops instead.
  CHECK(size <= static_cast<size_t>(std::numeric_limits<int32_t>::max()))
      << "DetailedArcInfo of " << size << " bytes";
  const int32_t n = static_cast<int32_t>(size);
  WriteType(strm, n);
  if (n == 0) return strm;
  std::string bytes(n, '\0');
  {
    // The inner scope destroys coded_strm before bytes is written out, since it may hold back data
    // until then.
    google::protobuf::io::ArrayOutputStream array(&bytes[0], n);
    google::protobuf::io::CodedOutputStream coded_strm(&array);
    CHECK(info_.SerializeToCodedStream(&coded_strm))
        << "Failed to serialize DetailedArcInfo.";
  }
  return strm.write(bytes.data(), n);
}

DetailedLatticeWeight Plus(const DetailedLatticeWeight& a,
                           const DetailedLatticeWeight& b) {
  using Weight = DetailedLatticeWeight;
  if (!a.Member() || !b.Member()) return Weight::NoWeight();
  if (a.lattice() == Weight::LatticeWeight::Zero()) return b;
  if (b.lattice() == Weight::LatticeWeight::Zero()) return a;
  // On a tie b is returned, so swapping operands of equal cost can change which details survive.
  return a.Value() < b.Value() ? a : b;
}

DetailedLatticeWeight Times(const DetailedLatticeWeight& a,
                            const DetailedLatticeWeight& b) {
  const nlp_fst::StdLatticeWeight lattice = Times(a.lattice(), b.lattice());
  if (a.HasInfo() != b.HasInfo()) {
    return DetailedLatticeWeight(lattice, a.HasInfo() ? a.info() : b.info());
  }
  return DetailedLatticeWeight(lattice);
}

DetailedLatticeWeight Divide(const DetailedLatticeWeight& a,
                             const DetailedLatticeWeight& b,
                             fst::DivideType type) {
  return DetailedLatticeWeight(Divide(a.lattice(), b.lattice(), type),
                               a.info());
}

// Prints the costs only; the details have no text form here.
std::ostream& operator<<(std::ostream& strm, const DetailedLatticeWeight& w) {
  return strm << w.lattice();
}

std::unique_ptr<Fst<DetailedLatticeArc>> ReadDetailedLatticeFst(
    std::istream& strm, const std::string& source) {
  if (!internal::HeaderFits(strm)) {
    LOG(ERROR) << "DetailedLatticeFst: damaged header: " << source;
    return nullptr;
  }
  // The generic read picks the reader by the FST type in the header, so a "vector" file reaches
  // ReadCheckedVectorFst with its header already read.
  return std::unique_ptr<Fst<DetailedLatticeArc>>(
      Fst<DetailedLatticeArc>::Read(strm, FstReadOptions(source)));
}

float ApplyRescoringLmWeights(const absl::InlinedVector<float, 8>& lm_weights,
                              const speech_decoder::WeightCombiner& combiner,
                              int label_status,
                              nlp_fst::StdLatticeWeight* weight, float scale) {
  const float combined =
      combiner.CombinedWeight(lm_weights, label_status, weight->Value2());
  weight->SetValue2(scale * combined);
  return weight->Value2();
}

void ApplyRescoringLmWeights(const DetailedLatticeWeight& first_pass,
                             const absl::InlinedVector<float, 8>& lm_weights,
                             const speech_decoder::WeightCombiner& combiner,
                             int label_status, DetailedLatticeWeight* weight,
                             float scale) {
  // Taken before SetValue2 overwrites it, because the comparison and the second pass below need
  // the cost before rescoring.
  const float old = weight->Value2();
  const speech_decoder::IndexedCost indexed =
      combiner.CombineWeights(lm_weights, label_status, old);
  const float combined = indexed.second;
  weight->SetValue2(scale * combined);
  // Records are appended, never cleared, so a weight that already has details keeps them in front
  // of the new ones.
  DetailedArcInfo* info = weight->mutable_info();
  bool any = false;
  for (size_t i = 0; i < lm_weights.size(); ++i) {
    if (lm_weights[i] == speech_decoder::kNoWeight) continue;
    RescoringLmInfo* lm = info->add_rescoring_lm_info();
    // The index is the position in lm_weights, not among the recorded costs: {kNoWeight, 4} gives
    // one record with index 1.
    lm->set_rescoring_lm_index(static_cast<int32_t>(i));
    lm->set_weight(lm_weights[i]);
    any = true;
  }
  // Without any LM cost no pass is recorded, although value2 has already been replaced.
  if (!any) return;
  WeightModificationPass* first = info->add_rescoring_pass();
  first->set_name(FIRST);
  // first_pass must not be the same object as *weight, whose value2 already holds the new cost at
  // this point.
  first->set_rescored_weight(first_pass.Value2());
  // The exact test also covers equal infinities, which NearlyEqual refuses. Both costs are
  // unscaled, so scale alone never adds a second pass.
  if (combined == old || NearlyEqual(combined, old)) return;
  WeightModificationPass* second = info->add_rescoring_pass();
  second->set_name(SECOND);
  second->set_rescoring_lm_index(indexed.first);
  second->set_base_weight(old);
  second->set_rescored_weight(combined);
}

}  // namespace speech
