#include "speech/portable/fst/compact/marisa_symbol_table.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "speech/portable/mirrordata/data_map.h"
#include "speech/portable/mirrordata/string.h"
#include "speech/portable/mirrordata/writer.h"

namespace speech {

namespace {

constexpr int32_t kVersion = 1;

// A view of the "t_" chunk: int32 byte count M, 12 zero bytes, M bytes.
class TrieBytes {
 public:
  bool Init(const char* data, int32_t size) {
    if (reinterpret_cast<uintptr_t>(data) % 16 != 0 || size < 16) return false;
    int32_t count = 0;
    std::memcpy(&count, data, sizeof(count));
    if (count < 0 || count != size - 16) return false;
    data_ = data + 16;
    size_ = count;
    return true;
  }
  const char* data() const { return data_; }
  int32_t size() const { return size_; }

 private:
  const char* data_ = nullptr;
  int32_t size_ = 0;
};

std::string Int32Bytes(int32_t value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof(value));
}

}  // namespace

namespace internal {

namespace {
[[noreturn]] void Unsupported() {
  LOG(FATAL) << "Unsupported operation";
  std::abort();
}
}  // namespace

std::unique_ptr<::fst::internal::SymbolTableImplBase>
MarisaSymbolTableImpl::Copy() const {
  Unsupported();
}
int64 MarisaSymbolTableImpl::AddSymbol(SymbolType, int64) { Unsupported(); }
int64 MarisaSymbolTableImpl::AddSymbol(SymbolType) { Unsupported(); }
void MarisaSymbolTableImpl::AddTable(const nlp_fst::SymbolTable&) {
  Unsupported();
}
const std::string& MarisaSymbolTableImpl::Name() const { Unsupported(); }
const std::string& MarisaSymbolTableImpl::CheckSum() const { Unsupported(); }
const std::string& MarisaSymbolTableImpl::LabeledCheckSum() const {
  Unsupported();
}
int64 MarisaSymbolTableImpl::AvailableKey() const { Unsupported(); }

bool MarisaSymbolTableImpl::Write(std::ostream& strm) const {
  std::string output;
  mirrordata::AppendChunk("mst_", Int32Bytes(kVersion), &output);
  mirrordata::AppendChunk("e_", mirrordata::SerializeString(key0_), &output);
  std::string image;
  if (!trie_ || !trie_->WriteToString(&image)) {
    LOG(ERROR) << "Couldn't write trie";
    return false;
  }
  std::string payload = Int32Bytes(static_cast<int32_t>(image.size()));
  CHECK(mirrordata::PadToAlignment(&payload, 16) == 12);
  payload += image;
  mirrordata::AppendChunk("t_", payload, &output);
  strm.write(output.data(), output.size());
  return strm.good();
}

std::string MarisaSymbolTableImpl::Find(int64 key) const {
  if (key == 0) return key0_;
  const size_t num_keys = trie_ ? trie_->NumKeys() : 0;
  if (key < 0 || static_cast<uint64_t>(key) > num_keys) return std::string();
  return trie_->Restore(static_cast<uint32_t>(key - 1));
}

int64 MarisaSymbolTableImpl::Find(SymbolType symbol) const {
  const std::string_view query(symbol);
  if (query == key0_) return 0;
  if (!trie_) return nlp_fst::kNoSymbol;
  const uint32_t id = trie_->Lookup(query);
  return id == MarisaTrie::kNotFound ? nlp_fst::kNoSymbol
                                     : static_cast<int64>(id) + 1;
}

size_t MarisaSymbolTableImpl::NumSymbols() const {
  return (trie_ ? trie_->NumKeys() : 0) + (key0_.empty() ? 0 : 1);
}

int64 MarisaSymbolTableImpl::GetNthKey(ssize_t pos) const {
  return pos >= 0 && static_cast<size_t>(pos) < NumSymbols()
             ? static_cast<int64>(pos)
             : nlp_fst::kNoSymbol;
}

}  // namespace internal

MarisaSymbolTable::MarisaSymbolTable(
    std::shared_ptr<internal::MarisaSymbolTableImpl> impl)
    : ReadOnlySymbolTable(impl), impl_(impl.get()) {}

MarisaSymbolTable::MarisaSymbolTable(const nlp_fst::SymbolTable& source)
    : MarisaSymbolTable(std::make_shared<internal::MarisaSymbolTableImpl>()) {
  std::vector<std::string> keys;
  const size_t num_symbols = source.NumSymbols();
  keys.reserve(num_symbols);
  for (size_t pos = 0; pos < num_symbols; ++pos) {
    std::string symbol = source.Find(source.GetNthKey(pos));
    if (pos == 0) {
      impl_->key0_ = std::move(symbol);
    } else {
      keys.push_back(std::move(symbol));
    }
  }
  impl_->trie_ = MarisaTrie::Build(keys);
}

MarisaSymbolTable* MarisaSymbolTable::Copy() const {
  LOG(FATAL) << "Unsupported operation";
  return nullptr;
}

bool MarisaSymbolTable::Write(const std::string& filename) const {
  FILE* file = std::fopen(filename.c_str(), "wb");
  if (file == nullptr) {
    LOG(ERROR) << "MarisaSymbolTable::Write: Can't open file " << filename;
    return false;
  }
  std::ostringstream strm;
  const bool written = Write(strm);
  const std::string bytes = strm.str();
  const bool stored =
      written && std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  const bool closed = std::fclose(file) == 0;
  return stored && closed;
}

uint32_t MarisaSymbolTable::Prefetch(const InterruptedCallback* stop) const {
  if (!impl_->mapping_.is_open()) return 0;
  return impl_->mapping_.Prefetch(stop);
}

MarisaSymbolTable* MarisaSymbolTable::Read(const std::string& filename) {
  if (filename.empty()) {
    LOG(ERROR) << "MarisaSymbolTable: Can't read from stdin";
    return nullptr;
  }
  MMapHandle mapping;
  if (!mapping.Open(filename).ok()) {
    LOG(ERROR) << "MMapSymboleTable: Read file failed: '" << filename << "'";
    return nullptr;
  }
  DataMap data;
  if (!data.Init(mapping.data(), mapping.size())) {
    LOG(ERROR) << "MarisaSymboleTabe::Read: data.Init failed";
    return nullptr;
  }
  const int32_t* version = nullptr;
  if (!DataMapReadScalar32(data, "mst_", &version)) {
    LOG(ERROR) << "MarisaSymbolTable::Read: bad version.  Expected: "
               << kVersion << " but got no version";
    return nullptr;
  }
  if (*version != kVersion) {
    LOG(ERROR) << "MarisaSymbolTable::Read: bad version.  Expected: "
               << kVersion << " but got " << *version;
    return nullptr;
  }
  mirrordata::String key0;
  TrieBytes trie_bytes;
  if (!DataMapReadChunk(data, "e_", &key0) ||
      !DataMapReadChunk(data, "t_", &trie_bytes)) {
    LOG(ERROR) << "MarisaSymbolTable::Read: error extracting data";
    return nullptr;
  }
  auto impl = std::make_shared<internal::MarisaSymbolTableImpl>();
  impl->key0_ = std::string(key0.c_str());
  impl->trie_ = MarisaTrie::ReadFromMap(trie_bytes.data(), trie_bytes.size());
  if (!impl->trie_) {
    LOG(ERROR) << "MarisaSymbolTable::Read: failed to map()";
    return nullptr;
  }
  impl->mapping_.Swap(&mapping);
  return new MarisaSymbolTable(std::move(impl));
}

}  // namespace speech
