/*
 * Reads a symbol table straight out of a memory-mapped file and answers lookups in both directions
 * without copying the symbols to the heap first. Read maps the file, finds the offset and text
 * chunks, checks that the offsets fit the text, and hands the mapping to an impl through Init. The
 * mapping, the pointers into it and the checksums sit together in one Mapped object that copies of
 * a table share by shared_ptr, so a copy costs one reference count and a name. Lookups index the
 * offsets without further bounds checks on the text, so they rely on the check made in Read.
 */
#include "speech/vesko3/fst/mmap_symbol_table.h"

#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "speech/portable/mirrordata/arrays.h"
#include "speech/portable/mirrordata/data_map.h"
#include "speech/portable/mirrordata/string.h"

namespace nlp_fst {

namespace {

constexpr int32_t kVersion = 1;

// Offsets start at 0, never decrease and end at the text length, so that
// every symbol lies inside the text. Empty when they do; otherwise what is
// wrong with them.
std::string OffsetsMisfit(const mirrordata::Array<uint32_t>& offsets,
                          uint64_t text_length) {
  // An array without entries passes and gives a table of no symbols, since NumSymbols maps a count
  // of 0 to 0. The test also has to come before v[0] is read.
  if (offsets.empty()) return "";
  const uint32_t* v = offsets.data();
  if (v[0] != 0) return absl::StrCat("offset 0 is ", v[0], ", not 0");
  for (int32_t k = 1; k < offsets.size(); ++k) {
    // Symbol subtracts neighbouring offsets as unsigned values, so a step down would wrap to a
    // huge length. With offsets 0, 3, 2 the loop stops at k = 2 and reports that offset 2 (2) is
    // below offset 1 (3).
    if (v[k] < v[k - 1]) {
      return absl::StrCat("offset ", k, " (", v[k], ") is below offset ", k - 1,
                          " (", v[k - 1], ")");
    }
    if (v[k] > text_length) {
      return absl::StrCat("offset ", k, " (", v[k], ") passes the text's ",
                          text_length, " bytes");
    }
  }
  // Catches text that no symbol covers: offsets 0, 3 over 5 bytes pass the loop but stop here,
  // because the last offset is 3.
  if (v[offsets.size() - 1] != text_length) {
    return absl::StrCat("the last offset (", v[offsets.size() - 1],
                        ") is not the text's length, ", text_length);
  }
  return "";
}

// The query against a stored symbol of `length` bytes: at most `length` bytes
// compared as C strings (unsigned, stopping at a NUL in either); when those
// agree the query is greater if it is longer.
int CompareSymbol(std::string_view query, const char* stored, uint32_t length) {
  // A query that runs out is read as NUL, so it sorts before a longer stored symbol: "ab" against
  // "abc" gives 0 against 'c' at i = 2 and returns -1. The other way round, "abc" against "ab"
  // agrees for both stored bytes and returns 1 on its greater length. The casts to unsigned char
  // put bytes from 0x80 up after ASCII, whatever the sign of char.
  for (uint32_t i = 0; i < length; ++i) {
    const unsigned char q =
        i < query.size() ? static_cast<unsigned char>(query[i]) : 0;
    const unsigned char s = static_cast<unsigned char>(stored[i]);
    if (q != s) return q < s ? -1 : 1;
    if (q == 0) break;
  }
  return query.size() > length ? 1 : 0;
}

}  // namespace

// What copies of a table have in common. They hold it as const, and the mapping lives in the same
// object as the pointers into it, so the pointers stay good as long as one table still refers to
// it.
struct MMapSymbolTableImpl::Mapped {
  speech::MMapHandle mapping;
  uint64_t count = 0;  // Offset entries: N + 1 for N symbols.
  const uint32_t* offsets = nullptr;
  const char* text = nullptr;

  // Mutable because the checksums are filled in through a const Mapped. The flag lies beside the
  // strings, so the walk over the symbols happens once for a table and its copies together, also
  // when several threads ask at once.
  mutable std::once_flag check_sums_once;
  mutable std::string check_sum;
  mutable std::string labeled_check_sum;

  // The test keeps count - 1 from wrapping when there are no offsets. A count of 1 is a lone end
  // offset and also means no symbols.
  uint64_t NumSymbols() const { return count > 0 ? count - 1 : 0; }
  // Does not check the key: it must be below NumSymbols(), so that offsets[key + 1] exists. With
  // offsets 0, 5, 7, key 1 is the 2 bytes from 5 on. The view points into the mapping and must not
  // outlive it.
  std::string_view Symbol(uint64_t key) const {
    return std::string_view(text + offsets[key], offsets[key + 1] - offsets[key]);
  }
  // OpenFst's checksums over keys 0..N-1, all of them dense.
  void ComputeCheckSums() const {
    speech::DenseSymbolCheckSums(
        static_cast<int64_t>(NumSymbols()), [this](int64_t key) { return Symbol(key); },
        &check_sum, &labeled_check_sum);
  }
};

// Starts with an empty Mapped rather than a null pointer, so the lookups can follow mapped_
// without a null check even before Init.
MMapSymbolTableImpl::MMapSymbolTableImpl() : mapped_(std::make_shared<Mapped>()) {}

MMapSymbolTableImpl::MMapSymbolTableImpl(std::shared_ptr<const Mapped> mapped,
                                         std::string name)
    : mapped_(std::move(mapped)), name_(std::move(name)) {}

MMapSymbolTableImpl::~MMapSymbolTableImpl() = default;

std::unique_ptr<::fst::internal::SymbolTableImplBase> MMapSymbolTableImpl::Copy() const {
  return std::unique_ptr<SymbolTableImplBase>(new MMapSymbolTableImpl(mapped_, name_));
}

// Does the same as Copy but keeps the concrete type, which the constructor of MMapSymbolTable
// needs for its own impl_ pointer.
std::shared_ptr<MMapSymbolTableImpl> MMapSymbolTableImpl::Share() const {
  return std::shared_ptr<MMapSymbolTableImpl>(new MMapSymbolTableImpl(mapped_, name_));
}

bool MMapSymbolTableImpl::Write(std::ostream&) const {
  LOG(ERROR) << "MMapSymbolTable::Write: table '" << name_
             << "' is memory-mapped and read-only; nothing written";
  return false;
}

int64 MMapSymbolTableImpl::AddSymbol(SymbolType symbol, int64 key) {
  LOG(ERROR) << "MMapSymbolTable::AddSymbol: table '" << name_
             << "' is read-only; symbol '" << symbol << "' (key " << key
             << ") not added";
  return kNoSymbol;
}

int64 MMapSymbolTableImpl::AddSymbol(SymbolType symbol) {
  LOG(ERROR) << "MMapSymbolTable::AddSymbol: table '" << name_
             << "' is read-only; symbol '" << symbol << "' not added";
  return kNoSymbol;
}

void MMapSymbolTableImpl::RemoveSymbol(int64 key) {
  LOG(ERROR) << "MMapSymbolTable::RemoveSymbol: table '" << name_
             << "' is read-only; key " << key << " not removed";
}

void MMapSymbolTableImpl::AddTable(const SymbolTable& table) {
  LOG(ERROR) << "MMapSymbolTable::AddTable: table '" << name_
             << "' is read-only; the symbols of '" << table.Name()
             << "' not added";
}

// Keys are dense from 0, so a valid position is its own key; a position outside 0..N-1 gives
// kNoSymbol.
int64 MMapSymbolTableImpl::GetNthKey(ssize_t pos) const {
  if (pos < 0 || static_cast<uint64_t>(pos) >= mapped_->NumSymbols()) return kNoSymbol;
  return pos;
}

// CheckSum and LabeledCheckSum use the same once flag, so whichever is called first fills both
// strings. The returned reference points into the shared Mapped.
const std::string& MMapSymbolTableImpl::CheckSum() const {
  std::call_once(mapped_->check_sums_once, [this] { mapped_->ComputeCheckSums(); });
  return mapped_->check_sum;
}

const std::string& MMapSymbolTableImpl::LabeledCheckSum() const {
  std::call_once(mapped_->check_sums_once, [this] { mapped_->ComputeCheckSums(); });
  return mapped_->labeled_check_sum;
}

int64 MMapSymbolTableImpl::AvailableKey() const {
  return static_cast<int64>(mapped_->NumSymbols());
}

size_t MMapSymbolTableImpl::NumSymbols() const { return mapped_->NumSymbols(); }

const speech::MMapHandle& MMapSymbolTableImpl::mapping() const { return mapped_->mapping; }

// Builds a new Mapped and then replaces the pointer, so copies taken earlier keep the one they
// had. Swap takes the mapping from the caller's handle; offsets and text must point into that same
// mapping, or they could dangle.
void MMapSymbolTableImpl::Init(speech::MMapHandle* mapping,
                               const uint32_t* offsets, uint64_t count,
                               const char* text) {
  auto mapped = std::make_shared<Mapped>();
  mapped->mapping.Swap(mapping);
  mapped->offsets = offsets;
  mapped->count = count;
  mapped->text = text;
  mapped_ = std::move(mapped);
}

// An unknown key gives an empty string, which is also the answer for a key whose two offsets are
// equal, so the result alone does not tell the two apart.
std::string MMapSymbolTableImpl::Find(int64 key) const {
  if (key < 0 || static_cast<uint64_t>(key) >= mapped_->NumSymbols()) {
    return std::string();
  }
  return std::string(mapped_->Symbol(key));
}

int64 MMapSymbolTableImpl::Find(SymbolType symbol) const {
  const Mapped& m = *mapped_;
  // Fewer than two offsets means no symbols. The comparison with key 0 at the end reads
  // offsets[1], so it depends on this test.
  if (m.count < 2) return kNoSymbol;
  const std::string_view query(symbol);
  // Binary search over keys 1 .. N-1.
  uint64_t low = 1, high = m.count - 1;  // [low, high)
  while (low < high) {
    // Taking mid from the distance avoids overflow in low + high. With 5 offsets (keys 0..3) the
    // range starts as [1, 4) and mid is 2; a greater query moves on to key 3, a smaller one to key
    // 1. mid stays at or below N - 1, so offsets[mid + 1] is at most the last entry.
    const uint64_t mid = low + (high - low) / 2;
    const int c = CompareSymbol(query, m.text + m.offsets[mid],
                                m.offsets[mid + 1] - m.offsets[mid]);
    if (c == 0) return static_cast<int64>(mid);
    if (c < 0) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  // Key 0 is outside the sorted order, so the search above cannot find it. With a single symbol
  // the loop does not run and this is the whole lookup.
  if (CompareSymbol(query, m.text, m.offsets[1]) == 0) return 0;
  return kNoSymbol;
}

MMapSymbolTable* MMapSymbolTable::Read(const std::string& filename) {
  if (filename.empty()) {
    LOG(ERROR) << "MMapSymbolTable: Can't read from stdin";
    return nullptr;
  }
  speech::MMapHandle mapping;
  const speech::Res opened = mapping.Open(filename);
  if (!opened.ok()) {
    LOG(ERROR) << "MMapSymboleTable: Read file failed: '" << filename
               << "': " << opened.Message();
    return nullptr;
  }
  DataMap data;
  if (!data.Init(mapping.data(), mapping.size())) {
    LOG(ERROR) << "MMapSymbolTabe::Read: data.Init failed";
    return nullptr;
  }
  const int32_t* version = nullptr;
  if (!DataMapReadScalar32(data, "mstv_", &version)) {
    LOG(ERROR) << "MMapSymbolTable::Read: bad version.  Expected: " << kVersion
               << " but got no version";
    return nullptr;
  }
  if (*version != kVersion) {
    LOG(ERROR) << "MMapSymbolTable::Read: bad version.  Expected: " << kVersion
               << " but go " << *version;
  }
  auto impl = std::make_shared<MMapSymbolTableImpl>();
  mirrordata::Array<uint32_t> offsets;
  mirrordata::String text;
  // Remembers the first chunk that could not be read, so that one error path below can name it.
  const char* failed = nullptr;
  if (!DataMapReadChunk(data, "i_", &offsets)) {
    failed = "i_";
  } else if (!DataMapReadChunk(data, "s_", &text)) {
    failed = "s_";
  }
  // The offsets are checked only when both chunks were read. For a failed chunk, Find with null
  // outputs just tells whether the name is in the container, which separates a malformed chunk
  // from a missing one.
  const std::string misfit =
      failed != nullptr
          ? absl::StrCat("chunk \"", failed, "\" is ",
                         data.Find(failed, nullptr, nullptr) ? "malformed" : "missing")
          : OffsetsMisfit(offsets, static_cast<uint64_t>(text.length()));
  if (!misfit.empty()) {
    LOG(ERROR) << "MMapSymbolTable::Read: error extracting data: " << misfit;
    return nullptr;
  }
  // From here on the impl owns the mapping, so it outlives the local handle. The early returns
  // above come before this step, and there the local handle still holds the mapping when it goes
  // out of scope.
  impl->Init(&mapping, offsets.data(), offsets.size(), text.c_str());
  impl->SetName(filename);
  return new MMapSymbolTable(std::move(impl));
}

MMapSymbolTable* MMapSymbolTable::Copy() const {
  return new MMapSymbolTable(impl_->Share());
}

bool MMapSymbolTable::Write(const std::string& path) const {
  LOG(ERROR) << "MMapSymbolTable::Write: table '" << Name()
             << "' is memory-mapped and read-only; '" << path << "' not written";
  return false;
}

uint32_t MMapSymbolTable::Prefetch(
    const speech::InterruptedCallback* stop) const {
  return impl_->mapping().Prefetch(stop);
}

}  // namespace nlp_fst
