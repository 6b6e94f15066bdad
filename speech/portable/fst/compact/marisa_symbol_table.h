// speech::MarisaSymbolTable: a read-only symbol table for large word lists.
// The symbol of key 0 is kept apart as a string; the symbols of keys 1..N are
// the keys of a marisa trie, key k being trie id k - 1, so the trie decides
// each symbol's key. Tables are stored in a chunk container ("mst_" version 1,
// "e_" the key-0 symbol, "t_" the trie image) and mapped in place when read.
//
// Every read answers: the listed keys are 0..NumSymbols()-1 (NumSymbols()
// counts key 0 only when its symbol is not empty), the name is the
// file's path (or the converted table's name), the checksums are those
// OpenFst's SymbolTable gives the same keys and symbols, computed once, on
// first use, and Copy shares the trie. Write stores the image. Changes
// (AddSymbol, AddTable, RemoveSymbol) log an error naming the table and
// answer failure (kNoSymbol), leaving it as it was.
#ifndef SPEECH_PORTABLE_FST_COMPACT_MARISA_SYMBOL_TABLE_H_
#define SPEECH_PORTABLE_FST_COMPACT_MARISA_SYMBOL_TABLE_H_

#include <cstdint>
#include <memory>
#include <mutex>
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
  // What a table and its copies share; never changed once the table is built.
  struct Data {
    // Declared before the trie, which may point into it, so that the trie is
    // released first.
    MMapHandle mapping;  // Empty for a table built in memory.
    std::unique_ptr<MarisaTrie> trie;  // Keys 1..N.
    std::string key0;

    mutable std::once_flag check_sums_once;
    mutable std::string check_sum;
    mutable std::string labeled_check_sum;

    size_t NumKeys() const { return trie ? trie->NumKeys() : 0; }
  };

  MarisaSymbolTableImpl(std::shared_ptr<const Data> data, std::string name);

  // Another table over the same data, with the same name.
  std::unique_ptr<SymbolTableImplBase> Copy() const override;
  std::shared_ptr<MarisaSymbolTableImpl> Share() const;
  // Writes the chunk-container image; true when the stream is still good.
  bool Write(std::ostream& strm) const override;
  // Refused: kNoSymbol, with an error logged.
  int64 AddSymbol(SymbolType symbol, int64 key) override;
  int64 AddSymbol(SymbolType symbol) override;
  // Refused, with an error logged; the table stays as it was.
  void RemoveSymbol(int64 key) override;
  void AddTable(const nlp_fst::SymbolTable& table) override;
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

  const Data& data() const { return *data_; }

 private:
  void ComputeCheckSums() const;

  std::shared_ptr<const Data> data_;
  std::string name_;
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

  // A table over the same trie (and mapping), which stays until the last of
  // them goes.
  MarisaSymbolTable* Copy() const override;

  // Writes the chunk-container image; true when the stream is still good.
  bool Write(std::ostream& strm) const { return impl_->Write(strm); }
  // Writes to a file (binary), replacing it whole (file::ReplaceContents), so
  // that a reader that maps the old table keeps it; false when the file
  // cannot be written.
  bool Write(const std::string& filename) const;

  // Pages the mapped file in; 0 for a table built in memory.
  uint32_t Prefetch(const InterruptedCallback* stop) const;

 private:
  explicit MarisaSymbolTable(
      std::shared_ptr<internal::MarisaSymbolTableImpl> impl);

  const internal::MarisaSymbolTableImpl* impl_;
};

}  // namespace speech

#endif  // SPEECH_PORTABLE_FST_COMPACT_MARISA_SYMBOL_TABLE_H_
