// nlp_fst::MMapSymbolTable: a read-only symbol table whose symbols stay in a
// memory-mapped chunk-container file and are looked up in place.
//
// File chunks: "mstv_" (32-bit scalar, version 1), "i_" (array of N + 1
// uint32 offsets into "s_": symbol k is bytes i_[k] up to i_[k + 1]) and "s_"
// (string: the symbols of keys 0..N-1 back to back). The symbols of keys 1 to
// N-1 are in strictly ascending byte order; key 0 stands apart.
//
// Key to symbol costs two array reads; symbol to key one binary search over
// keys 1..N-1 plus a comparison with key 0. Every read answers: the keys are
// 0..N-1 (NumSymbols() N, GetNthKey(pos) pos, AvailableKey() N), so the
// table can be listed, and the checksums are those OpenFst's SymbolTable
// gives the same pairs (for distinct symbols, as a well-formed file holds),
// computed once, on first use, by a walk over the mapped symbols. Copy
// shares the mapping. Changes (AddSymbol, AddTable, RemoveSymbol) and Write
// log an error and answer failure (kNoSymbol, false, nothing written);
// SetName renames only the table it is called on.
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

// The lookups over the mapped file. Copies share the mapped symbols (which
// never change) and have a name of their own.
class MMapSymbolTableImpl : public ::fst::internal::SymbolTableImplBase {
 public:
  // An empty table until Init.
  MMapSymbolTableImpl();
  ~MMapSymbolTableImpl() override;

  // Another table over the same mapping, with the same name.
  std::unique_ptr<SymbolTableImplBase> Copy() const override;
  std::shared_ptr<MMapSymbolTableImpl> Share() const;
  // Refused: false, with an error logged, and nothing written.
  bool Write(std::ostream& strm) const override;
  // Refused: kNoSymbol, with an error logged.
  int64 AddSymbol(SymbolType symbol, int64 key) override;
  int64 AddSymbol(SymbolType symbol) override;
  // Refused, with an error logged; the table stays as it was.
  void RemoveSymbol(int64 key) override;
  void AddTable(const SymbolTable& table) override;
  std::string Find(int64 key) const override;
  int64 Find(SymbolType symbol) const override;
  int64 GetNthKey(ssize_t pos) const override;
  const std::string& Name() const override { return name_; }
  void SetName(const std::string& new_name) override { name_ = new_name; }
  const std::string& CheckSum() const override;
  const std::string& LabeledCheckSum() const override;
  int64 AvailableKey() const override;
  size_t NumSymbols() const override;
  bool IsMutable() const override { return false; }

  // Takes the offsets (count entries) and the text from a mapped file.
  void Init(speech::MMapHandle* mapping, const uint32_t* offsets,
            uint64_t count, const char* text);
  const speech::MMapHandle& mapping() const;

 private:
  struct Mapped;  // The mapping, the views into it and the checksums.

  MMapSymbolTableImpl(std::shared_ptr<const Mapped> mapped, std::string name);

  std::shared_ptr<const Mapped> mapped_;
  std::string name_ = "mmap";
};

class MMapSymbolTable : public speech::ReadOnlySymbolTable {
 public:
  // Maps the file at filename; null, with the reason logged, on failure. The
  // table is named after filename.
  static MMapSymbolTable* Read(const std::string& filename);

  // A table over the same mapping, which stays mapped until the last of them
  // goes.
  MMapSymbolTable* Copy() const override;

  using SymbolTable::Write;
  // Refused (false, an error logged) before path is opened, so that no file,
  // the mapped one included, is truncated.
  bool Write(const std::string& path) const;

  // Pages the mapped file in (see speech::MMapHandle::Prefetch).
  uint32_t Prefetch(const speech::InterruptedCallback* stop) const;

 private:
  explicit MMapSymbolTable(std::shared_ptr<MMapSymbolTableImpl> impl)
      : ReadOnlySymbolTable(impl), impl_(impl.get()) {}

  const MMapSymbolTableImpl* impl_;
};

}  // namespace nlp_fst

#endif  // SPEECH_VESKO3_FST_MMAP_SYMBOL_TABLE_H_
