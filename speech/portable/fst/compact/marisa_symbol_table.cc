/*
 * Serves symbol lookups from a separate string for key 0 and a trie for the other keys, behind an
 * interface that refuses changes. A table starts either in Convert, which builds the trie in
 * memory, or in Read, which checks the chunks of a mapped file and lays the trie over its bytes.
 * Both paths fill one Data, which the table and its copies then share through a shared_ptr, while
 * each copy has its own name. Write produces the chunks that Read takes apart, so their tags,
 * version and 16-byte trie prefix must change together in both.
 */
#include "speech/portable/fst/compact/marisa_symbol_table.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <sstream>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "file/file.h"
#include "speech/portable/mirrordata/data_map.h"
#include "speech/portable/mirrordata/string.h"
#include "speech/portable/mirrordata/writer.h"

namespace speech {

namespace {

// Stored in the "mst_" chunk and compared for equality by Read, so raising it makes tables written
// earlier unreadable.
constexpr int32_t kVersion = 1;

// A view of the "t_" chunk: int32 byte count M, 12 zero bytes, M bytes.
class TrieBytes {
 public:
  // Accepts a chunk only when it starts on a 16-byte boundary and its count matches exactly: 116
  // bytes must announce 100. Skipping the 16-byte prefix then leaves the trie image on such a
  // boundary too. The padding bytes are not checked, and the view owns nothing, so the chunk must
  // outlive it.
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

// Bytes in the machine's own order, as TrieBytes::Init copies them back without swapping.
std::string Int32Bytes(int32_t value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof(value));
}

}  // namespace

namespace internal {

MarisaSymbolTableImpl::MarisaSymbolTableImpl(std::shared_ptr<const Data> data,
                                             std::string name)
    : data_(std::move(data)), name_(std::move(name)) {}

std::unique_ptr<::fst::internal::SymbolTableImplBase>
MarisaSymbolTableImpl::Copy() const {
  return std::unique_ptr<SymbolTableImplBase>(new MarisaSymbolTableImpl(data_, name_));
}

std::shared_ptr<MarisaSymbolTableImpl> MarisaSymbolTableImpl::Share() const {
  return std::make_shared<MarisaSymbolTableImpl>(data_, name_);
}

int64 MarisaSymbolTableImpl::AddSymbol(SymbolType symbol, int64 key) {
  LOG(ERROR) << "MarisaSymbolTable::AddSymbol: table '" << name_
             << "' is read-only; symbol '" << symbol << "' (key " << key
             << ") not added";
  return nlp_fst::kNoSymbol;
}

int64 MarisaSymbolTableImpl::AddSymbol(SymbolType symbol) {
  LOG(ERROR) << "MarisaSymbolTable::AddSymbol: table '" << name_
             << "' is read-only; symbol '" << symbol << "' not added";
  return nlp_fst::kNoSymbol;
}

void MarisaSymbolTableImpl::RemoveSymbol(int64 key) {
  LOG(ERROR) << "MarisaSymbolTable::RemoveSymbol: table '" << name_
             << "' is read-only; key " << key << " not removed";
}

void MarisaSymbolTableImpl::AddTable(const nlp_fst::SymbolTable& table) {
  LOG(ERROR) << "MarisaSymbolTable::AddTable: table '" << name_
             << "' is read-only; the symbols of '" << table.Name()
             << "' not added";
}

// OpenFst's checksums over the listed keys 0..NumSymbols()-1.
void MarisaSymbolTableImpl::ComputeCheckSums() const {
  // Data is const here; the two strings can be filled because they are mutable. Callers must go
  // through check_sums_once, as nothing else guards these writes.
  DenseSymbolCheckSums(
      static_cast<int64_t>(NumSymbols()), [this](int64_t key) { return Find(key); },
      &data_->check_sum, &data_->labeled_check_sum);
}

const std::string& MarisaSymbolTableImpl::CheckSum() const {
  // The flag lives in the shared Data, so one run serves the table and its copies, even from
  // several threads. LabeledCheckSum uses the same flag because that run fills both strings.
  std::call_once(data_->check_sums_once, [this] { ComputeCheckSums(); });
  return data_->check_sum;
}

const std::string& MarisaSymbolTableImpl::LabeledCheckSum() const {
  std::call_once(data_->check_sums_once, [this] { ComputeCheckSums(); });
  return data_->labeled_check_sum;
}

// The first key past those with a symbol; 0 for a table without any.
int64 MarisaSymbolTableImpl::AvailableKey() const {
  // Three trie keys occupy 1 to 3 and give 4, whether or not key 0 has a symbol.
  return NumSymbols() == 0 ? 0 : static_cast<int64>(data_->NumKeys()) + 1;
}

bool MarisaSymbolTableImpl::Write(std::ostream& strm) const {
  std::string output;
  mirrordata::AppendChunk("mst_", Int32Bytes(kVersion), &output);
  mirrordata::AppendChunk("e_", mirrordata::SerializeString(data_->key0), &output);
  std::string image;
  // Nothing goes to strm until the whole image is assembled, so a trie that can't be written
  // leaves the stream untouched.
  if (!data_->trie || !data_->trie->WriteToString(&image)) {
    LOG(ERROR) << "MarisaSymbolTable::Write: table '" << name_
               << "': couldn't write trie";
    return false;
  }
  std::string payload = Int32Bytes(static_cast<int32_t>(image.size()));
  // The 4-byte count plus 12 bytes of padding make the 16 that TrieBytes::Init skips.
  CHECK(mirrordata::PadToAlignment(&payload, 16) == 12);
  payload += image;
  mirrordata::AppendChunk("t_", payload, &output);
  strm.write(output.data(), output.size());
  return strm.good();
}

std::string MarisaSymbolTableImpl::Find(int64 key) const {
  if (key == 0) return data_->key0;
  // NumKeys() is 0 without a trie, so this test also keeps a null trie from being dereferenced
  // below. Negative keys are ruled out before the cast, which would turn them into huge values.
  // Key 1 is trie id 0.
  if (key < 0 || static_cast<uint64_t>(key) > data_->NumKeys()) return std::string();
  return data_->trie->Restore(static_cast<uint32_t>(key - 1));
}

int64 MarisaSymbolTableImpl::Find(SymbolType symbol) const {
  const std::string_view query(symbol);
  // Key 0 is tried first because its symbol is not put in the trie; a trie hit is shifted up by
  // one, so id 0 answers key 1.
  if (query == data_->key0) return 0;
  if (!data_->trie) return nlp_fst::kNoSymbol;
  const uint32_t id = data_->trie->Lookup(query);
  return id == MarisaTrie::kNotFound ? nlp_fst::kNoSymbol
                                     : static_cast<int64>(id) + 1;
}

size_t MarisaSymbolTableImpl::NumSymbols() const {
  return data_->NumKeys() + (data_->key0.empty() ? 0 : 1);
}

int64 MarisaSymbolTableImpl::GetNthKey(ssize_t pos) const {
  return pos >= 0 && static_cast<size_t>(pos) < NumSymbols()
             ? static_cast<int64>(pos)
             : nlp_fst::kNoSymbol;
}

}  // namespace internal

// The base gets a copy of the shared_ptr, not a moved one, since impl_ is read from the same
// parameter after the base is constructed.
MarisaSymbolTable::MarisaSymbolTable(
    std::shared_ptr<internal::MarisaSymbolTableImpl> impl)
    : ReadOnlySymbolTable(impl), impl_(impl.get()) {}

namespace {

std::shared_ptr<const internal::MarisaSymbolTableImpl::Data> Convert(
    const nlp_fst::SymbolTable& source) {
  auto data = std::make_shared<internal::MarisaSymbolTableImpl::Data>();
  std::vector<std::string> keys;
  const size_t num_symbols = source.NumSymbols();
  keys.reserve(num_symbols);
  // Walks positions, not keys: a source with keys 5, 9 and 12 gives key 0 to the symbol of 5 and
  // hands the other two to the trie, whose ids then settle their keys.
  for (size_t pos = 0; pos < num_symbols; ++pos) {
    std::string symbol = source.Find(source.GetNthKey(pos));
    if (pos == 0) {
      data->key0 = std::move(symbol);
    } else {
      keys.push_back(std::move(symbol));
    }
  }
  data->trie = MarisaTrie::Build(keys);
  return data;
}

}  // namespace

MarisaSymbolTable::MarisaSymbolTable(const nlp_fst::SymbolTable& source)
    : MarisaSymbolTable(std::make_shared<internal::MarisaSymbolTableImpl>(
          Convert(source), source.Name())) {}

MarisaSymbolTable* MarisaSymbolTable::Copy() const {
  return new MarisaSymbolTable(impl_->Share());
}

bool MarisaSymbolTable::Write(const std::string& filename) const {
  std::ostringstream strm;
  // Serialized in memory first, so a table that can't be written never touches the file already
  // there.
  if (!Write(strm)) return false;
  // Replaced whole: a reader may have the old table mapped.
  if (!file::ReplaceContents(filename, strm.str()).ok()) {
    LOG(ERROR) << "MarisaSymbolTable::Write: Can't write file " << filename;
    return false;
  }
  return true;
}

uint32_t MarisaSymbolTable::Prefetch(const InterruptedCallback* stop) const {
  const MMapHandle& mapping = impl_->data().mapping;
  if (!mapping.is_open()) return 0;
  return mapping.Prefetch(stop);
}

MarisaSymbolTable* MarisaSymbolTable::Read(const std::string& filename) {
  if (filename.empty()) {
    LOG(ERROR) << "MarisaSymbolTable: Can't read from stdin";
    return nullptr;
  }
  MMapHandle mapping;
  const Res opened = mapping.Open(filename);
  if (!opened.ok()) {
    LOG(ERROR) << "MMapSymboleTable: Read file failed: '" << filename
               << "': " << opened.Message();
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
  const char* failed = nullptr;
  if (!DataMapReadChunk(data, "e_", &key0)) {
    failed = "e_";
  } else if (!DataMapReadChunk(data, "t_", &trie_bytes)) {
    failed = "t_";
  }
  if (failed != nullptr) {
    // Only the first chunk that failed is named; the second lookup by tag merely tells an absent
    // chunk from one whose contents were rejected.
    LOG(ERROR) << "MarisaSymbolTable::Read: error extracting data: chunk \"" << failed
               << "\" is " << (data.Find(failed, nullptr, nullptr) ? "malformed" : "missing");
    return nullptr;
  }
  auto table = std::make_shared<internal::MarisaSymbolTableImpl::Data>();
  // An owned copy that ends at the first NUL, so key 0's symbol does not depend on the mapping.
  table->key0 = std::string(key0.c_str());
  table->trie = MarisaTrie::ReadFromMap(trie_bytes.data(), trie_bytes.size());
  if (!table->trie) {
    LOG(ERROR) << "MarisaSymbolTable::Read: failed to map()";
    return nullptr;
  }
  // The trie may point into the mapped bytes, so the mapping has to move into the shared Data
  // before the local handle is destroyed on return. The failure paths above leave it local, and it
  // is released there.
  table->mapping.Swap(&mapping);
  return new MarisaSymbolTable(
      std::make_shared<internal::MarisaSymbolTableImpl>(std::move(table), filename));
}

}  // namespace speech
