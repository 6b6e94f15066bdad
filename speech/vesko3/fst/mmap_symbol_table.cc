#include "speech/vesko3/fst/mmap_symbol_table.h"

#include <string_view>
#include <utility>

#include "base/logging.h"
#include "speech/portable/mirrordata/arrays.h"
#include "speech/portable/mirrordata/data_map.h"
#include "speech/portable/mirrordata/string.h"

namespace nlp_fst {

namespace {

constexpr int32_t kVersion = 1;

// Offsets start at 0, never decrease and end at the text length, so that
// every symbol lies inside the text.
bool OffsetsFitText(const mirrordata::Array<uint32_t>& offsets, uint64_t text_length) {
  if (offsets.empty()) return true;
  const uint32_t* v = offsets.data();
  if (v[0] != 0) return false;
  for (int32_t k = 1; k < offsets.size(); ++k) {
    if (v[k] < v[k - 1]) return false;
  }
  return v[offsets.size() - 1] == text_length;
}

// The query against a stored symbol of `length` bytes: at most `length` bytes
// compared as C strings (unsigned, stopping at a NUL in either); when those
// agree the query is greater if it is longer.
int CompareSymbol(std::string_view query, const char* stored, uint32_t length) {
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

std::unique_ptr<::fst::internal::SymbolTableImplBase> MMapSymbolTableImpl::Copy() const {
  LOG(FATAL) << "Copy() Not supported";
  return nullptr;
}

bool MMapSymbolTableImpl::Write(std::ostream&) const {
  LOG(FATAL) << "Write() not supported";
  return false;
}

int64 MMapSymbolTableImpl::AddSymbol(SymbolType, int64) {
  LOG(FATAL) << "AddSymbol() not supported";
  return kNoSymbol;
}

int64 MMapSymbolTableImpl::AddSymbol(SymbolType) {
  LOG(FATAL) << "Addsymbol() not supported";
  return kNoSymbol;
}

void MMapSymbolTableImpl::AddTable(const SymbolTable&) {
  LOG(FATAL) << "AddTable() not supported";
}

int64 MMapSymbolTableImpl::GetNthKey(ssize_t) const {
  LOG(FATAL) << "GetNthKey() not supported";
  return kNoSymbol;
}

const std::string& MMapSymbolTableImpl::Name() const {
  LOG(FATAL) << "Name() Not supported";
  return name_;
}

const std::string& MMapSymbolTableImpl::CheckSum() const {
  LOG(FATAL) << "CheckSum() not supported";
  return name_;
}

const std::string& MMapSymbolTableImpl::LabeledCheckSum() const {
  LOG(FATAL) << "LabeledCheckSum() not supported";
  return name_;
}

int64 MMapSymbolTableImpl::AvailableKey() const {
  LOG(FATAL) << "AvailableKey() not supported";
  return kNoSymbol;
}

size_t MMapSymbolTableImpl::NumSymbols() const {
  LOG(FATAL) << "NumSymbols() not supported";
  return 0;
}

void MMapSymbolTableImpl::Init(speech::MMapHandle* mapping,
                               const uint32_t* offsets, uint64_t count,
                               const char* text) {
  mapping_.Swap(mapping);
  offsets_ = offsets;
  count_ = count;
  text_ = text;
}

std::string MMapSymbolTableImpl::Find(int64 key) const {
  if (key < 0 || count_ < 2 || static_cast<uint64_t>(key) >= count_ - 1) {
    return std::string();
  }
  return std::string(text_ + offsets_[key], offsets_[key + 1] - offsets_[key]);
}

int64 MMapSymbolTableImpl::Find(SymbolType symbol) const {
  if (count_ < 2) return kNoSymbol;
  const std::string_view query(symbol);
  // Binary search over keys 1 .. N-1.
  uint64_t low = 1, high = count_ - 1;  // [low, high)
  while (low < high) {
    const uint64_t mid = low + (high - low) / 2;
    const int c = CompareSymbol(query, text_ + offsets_[mid],
                                offsets_[mid + 1] - offsets_[mid]);
    if (c == 0) return static_cast<int64>(mid);
    if (c < 0) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  if (CompareSymbol(query, text_, offsets_[1]) == 0) return 0;
  return kNoSymbol;
}

MMapSymbolTable* MMapSymbolTable::Read(const std::string& filename) {
  if (filename.empty()) {
    LOG(ERROR) << "MMapSymbolTable: Can't read from stdin";
    return nullptr;
  }
  speech::MMapHandle mapping;
  if (!mapping.Open(filename).ok()) {
    LOG(ERROR) << "MMapSymboleTable: Read file failed: '" << filename << "'";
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
  if (!DataMapReadChunk(data, "i_", &offsets) ||
      !DataMapReadChunk(data, "s_", &text) ||
      !OffsetsFitText(offsets, static_cast<uint64_t>(text.length()))) {
    LOG(ERROR) << "MMapSymbolTable::Read: error extracting data";
    return nullptr;
  }
  impl->Init(&mapping, offsets.data(), offsets.size(), text.c_str());
  return new MMapSymbolTable(std::move(impl));
}

MMapSymbolTable* MMapSymbolTable::Copy() const {
  LOG(FATAL) << "Copy() Not supported";
  return nullptr;
}

uint32_t MMapSymbolTable::Prefetch(
    const speech::InterruptedCallback* stop) const {
  return impl_->mapping().Prefetch(stop);
}

}  // namespace nlp_fst
