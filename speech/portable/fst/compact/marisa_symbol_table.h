// speech::MarisaSymbolTable: a read-only symbol table for large word lists.
// The symbol of key 0 is kept apart as a string; the symbols of keys 1..N are
// the keys of a marisa trie, key k being trie id k - 1, so the trie decides
// each symbol's key. Tables are stored in a chunk container ("mst_" version 1,
// "e_" the key-0 symbol, "t_" the trie image) and mapped in place when read.
//
// Copy, adding symbols or tables, Name, checksums and AvailableKey are fatal
// ("Unsupported operation").
#ifndef SPEECH_PORTABLE_FST_COMPACT_MARISA_SYMBOL_TABLE_H_
#define SPEECH_PORTABLE_FST_COMPACT_MARISA_SYMBOL_TABLE_H_

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "speech/portable/core/mmap_handle.h"
#include "speech/portable/fst/nlp_fst.h"
#include "speech/portable/fst/read_only_symbol_table.h"
#include "speech/portable/marisa/marisa_trie.h"

namespace speech {

class InterruptedCallback;

namespace internal {

class MarisaSymbolTableImpl : public ::fst::internal::SymbolTableImplBase {
 public:
  MarisaSymbolTableImpl() = default;

  std::unique_ptr<SymbolTableImplBase> Copy() const override;
  bool Write(std::ostream& strm) const override;
  int64 AddSymbol(SymbolType symbol, int64 key) override;
  int64 AddSymbol(SymbolType symbol) override;
  // The symbols are not in a base table, so there is nothing to remove.
  void RemoveSymbol(int64 key) override {}
  std::string Find(int64 key) const override;
  int64 Find(SymbolType symbol) const override;
  void AddTable(const nlp_fst::SymbolTable& table) override;
  int64 GetNthKey(ssize_t pos) const override;
  const std::string& Name() const override;
  // Kept, never read back (Name is fatal).
  void SetName(const std::string& new_name) override { name_ = new_name; }
  const std::string& CheckSum() const override;
  const std::string& LabeledCheckSum() const override;
  int64 AvailableKey() const override;
  size_t NumSymbols() const override;
  bool IsMutable() const override { return false; }

  // Declared before the trie, which may point into it, so that the trie is
  // released first.
  MMapHandle mapping_;  // Empty for a table built in memory.
  std::unique_ptr<MarisaTrie> trie_;  // Keys 1..N.
  std::string key0_;

 private:
  std::string name_ = "<unspecified>";
};

}  // namespace internal

class MarisaSymbolTable : public ReadOnlySymbolTable {
 public:
  // Converts any table: its first symbol becomes key 0's, the others go into
  // the trie in the source's order. Keys are not kept: look each symbol up.
  explicit MarisaSymbolTable(const nlp_fst::SymbolTable& source);

  // Maps the table stored at filename; null, with the reason logged, on
  // failure.
  static MarisaSymbolTable* Read(const std::string& filename);

  // Fatal: "Unsupported operation".
  MarisaSymbolTable* Copy() const override;

  // Writes the chunk-container image; true when the stream is still good.
  bool Write(std::ostream& strm) const { return impl_->Write(strm); }
  // Writes to a file (binary); false when it cannot be opened, written or
  // closed.
  bool Write(const std::string& filename) const;

  // Pages the mapped file in; 0 for a table built in memory.
  uint32_t Prefetch(const InterruptedCallback* stop) const;

 private:
  explicit MarisaSymbolTable(
      std::shared_ptr<internal::MarisaSymbolTableImpl> impl);

  internal::MarisaSymbolTableImpl* impl_;
};

}  // namespace speech

#endif  // SPEECH_PORTABLE_FST_COMPACT_MARISA_SYMBOL_TABLE_H_
