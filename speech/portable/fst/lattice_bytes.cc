#include "speech/portable/fst/lattice_bytes.h"

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string_view>

#include "speech/portable/fst/nlp_fst.h"

namespace vesko {
namespace {

using Lattice = nlp_fst::VectorFst<nlp_fst::StdLatticeArc>;

// The first four bytes of every binary FST file.
constexpr int32_t kFstMagicNumber = 2125659606;

// Walks the binary layout of a vector lattice without allocating, so that
// lengths and counts from damaged bytes never reach the reader's string
// reads and reservations.
class LayoutCheck {
 public:
  explicit LayoutCheck(std::string_view bytes) : rest_(bytes) {}

  bool Fits() {
    int32_t magic, version, flags;
    uint64_t properties;
    int64_t start, num_states, num_arcs;
    std::string_view fst_type, arc_type;
    if (!Read(&magic) || magic != kFstMagicNumber || !ReadString(&fst_type) ||
        !ReadString(&arc_type) || !Read(&version) || !Read(&flags) || !Read(&properties) ||
        !Read(&start) || !Read(&num_states) || !Read(&num_arcs)) {
      return false;
    }
    if (fst_type != "vector" || arc_type != nlp_fst::StdLatticeArc::Type()) return false;
    if ((flags & nlp_fst::FstHeader::HAS_ISYMBOLS) != 0 && !SkipSymbols()) return false;
    if ((flags & nlp_fst::FstHeader::HAS_OSYMBOLS) != 0 && !SkipSymbols()) return false;
    // A state is its final weight and its arc count, then its arcs.
    constexpr size_t kWeight = 16;
    constexpr size_t kArc = 4 + 4 + kWeight + 4;
    if (num_states < 0) return false;
    for (int64_t s = 0; s < num_states; ++s) {
      int64_t narcs;
      if (!Skip(kWeight) || !Read(&narcs) || narcs < 0 ||
          static_cast<uint64_t>(narcs) > rest_.size() / kArc) {
        return false;
      }
      rest_.remove_prefix(static_cast<size_t>(narcs) * kArc);
    }
    return true;
  }

 private:
  template <typename T>
  bool Read(T* value) {
    if (rest_.size() < sizeof(T)) return false;
    std::memcpy(value, rest_.data(), sizeof(T));
    rest_.remove_prefix(sizeof(T));
    return true;
  }
  bool Skip(size_t n) {
    if (rest_.size() < n) return false;
    rest_.remove_prefix(n);
    return true;
  }
  bool ReadString(std::string_view* s) {
    int32_t length;
    if (!Read(&length) || length < 0 || static_cast<size_t>(length) > rest_.size()) {
      return false;
    }
    *s = rest_.substr(0, static_cast<size_t>(length));
    rest_.remove_prefix(static_cast<size_t>(length));
    return true;
  }
  // Magic number, name, available key, size, then (symbol, key) pairs.
  bool SkipSymbols() {
    int32_t magic;
    int64_t available_key, size;
    std::string_view text;
    if (!Read(&magic) || !ReadString(&text) || !Read(&available_key) || !Read(&size) ||
        size < 0) {
      return false;
    }
    for (int64_t i = 0; i < size; ++i) {
      if (!ReadString(&text) || !Skip(sizeof(int64_t))) return false;
    }
    return true;
  }

  std::string_view rest_;
};

// The start and every arc target name a state.
bool StatesInRange(const Lattice& lattice) {
  const int num_states = lattice.NumStates();
  const int start = lattice.Start();
  if (start != nlp_fst::kNoStateId && (start < 0 || start >= num_states)) return false;
  for (int s = 0; s < num_states; ++s) {
    for (nlp_fst::ArcIterator<Lattice> aiter(lattice, s); !aiter.Done(); aiter.Next()) {
      const int next = aiter.Value().nextstate;
      if (next < 0 || next >= num_states) return false;
    }
  }
  return true;
}

}  // namespace

std::unique_ptr<fst::Fst<nlp_fst::StdLatticeArc>> ReadLatticeBytes(const std::string& bytes) {
  if (!LayoutCheck(bytes).Fits()) return nullptr;
  std::istringstream strm(bytes);
  std::unique_ptr<Lattice> lattice(
      Lattice::Read(strm, nlp_fst::FstReadOptions("StringToFst")));
  if (lattice == nullptr || !StatesInRange(*lattice)) return nullptr;
  // The stored property bits are the bytes' claim, not a fact: forget them,
  // so that they are computed from the lattice when asked for (a claim that
  // disagrees with the lattice would otherwise fail OpenFst's own check).
  lattice->SetProperties(0, fst::kTrinaryProperties);
  return lattice;
}

}  // namespace vesko
