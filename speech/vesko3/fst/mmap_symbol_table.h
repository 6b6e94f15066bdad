// nlp_fst::MMapSymbolTable: a read-only symbol table whose symbols stay in a
// memory-mapped chunk-container file and are looked up in place.
//
// File chunks: "mstv_" (32-bit scalar, version 1), "i_" (array of N + 1
// uint32 offsets into "s_": symbol k is bytes i_[k] up to i_[k + 1]) and "s_"
// (string: the symbols of keys 0..N-1 back to back). The symbols of keys 1 to
// N-1 are in strictly ascending byte order; key 0 stands apart.
//
// Key to symbol costs two array reads; symbol to key one binary search over
// keys 1..N-1 plus a comparison with key 0. Copying, enumerating, writing,
// checksums, names and adding symbols are fatal: give this table only to code
// that looks keys and symbols up.
#ifndef SPEECH_VESKO3_FST_MMAP_SYMBOL_TABLE_H_
#define SPEECH_VESKO3_FST_MMAP_SYMBOL_TABLE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "speech/portable/core/mmap_handle.h"
#include "speech/portable/fst/nlp_fst.h"
#include "speech/portable/fst/read_only_symbol_table.h"

namespace speech {
class InterruptedCallback;
}  // namespace speech

namespace nlp_fst {

// The lookups over the mapped file; every other operation is fatal.
class MMapSymbolTableImpl : public ::fst::internal::SymbolTableImplBase {
 public:
  MMapSymbolTableImpl() = default;

  std::unique_ptr<SymbolTableImplBase> Copy() const override;
  bool Write(std::ostream& strm) const override;
  int64 AddSymbol(SymbolType symbol, int64 key) override;
  int64 AddSymbol(SymbolType symbol) override;
  // The symbols are not in the base table, so there is nothing to remove.
  void RemoveSymbol(int64 key) override {}
  std::string Find(int64 key) const override;
  int64 Find(SymbolType symbol) const override;
  void AddTable(const SymbolTable& table) override;
  int64 GetNthKey(ssize_t pos) const override;
  const std::string& Name() const override;
  // Kept, never read back (Name is fatal).
  void SetName(const std::string& new_name) override { name_ = new_name; }
  const std::string& CheckSum() const override;
  const std::string& LabeledCheckSum() const override;
  int64 AvailableKey() const override;
  size_t NumSymbols() const override;
  bool IsMutable() const override { return false; }

  // Takes the offsets (count entries) and the text from a mapped file.
  void Init(speech::MMapHandle* mapping, const uint32_t* offsets,
            uint64_t count, const char* text);
  const speech::MMapHandle& mapping() const { return mapping_; }

 private:
  std::string name_ = "mmap";
  speech::MMapHandle mapping_;
  uint64_t count_ = 0;  // Offset entries: N + 1 for N symbols.
  const uint32_t* offsets_ = nullptr;
  const char* text_ = nullptr;
};

class MMapSymbolTable : public speech::ReadOnlySymbolTable {
 public:
  // Maps the file at filename; null, with the reason logged, on failure.
  static MMapSymbolTable* Read(const std::string& filename);

  // Fatal: "Copy() Not supported".
  MMapSymbolTable* Copy() const override;

  // Pages the mapped file in (see speech::MMapHandle::Prefetch).
  uint32_t Prefetch(const speech::InterruptedCallback* stop) const;

 private:
  explicit MMapSymbolTable(
      std::shared_ptr<MMapSymbolTableImpl> impl)
      : ReadOnlySymbolTable(impl), impl_(impl.get()) {}

  const MMapSymbolTableImpl* impl_;
};

}  // namespace nlp_fst

#endif  // SPEECH_VESKO3_FST_MMAP_SYMBOL_TABLE_H_
