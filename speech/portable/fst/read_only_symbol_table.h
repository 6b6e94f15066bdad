// speech::ReadOnlySymbolTable: the common base of the engine's read-only
// symbol tables (memory-mapped, marisa-trie). Neither can be changed: both
// answer every read (lookups, listing, name, checksums equal to those of an
// OpenFst table of the same keys and symbols) and copy by sharing their
// loaded data, while changes (adding a symbol or a table, removing a symbol)
// log an error and answer failure, leaving the table as it was. Code that
// would merge or extend a table tests for this class and refuses such tables
// cleanly.
#ifndef SPEECH_PORTABLE_FST_READ_ONLY_SYMBOL_TABLE_H_
#define SPEECH_PORTABLE_FST_READ_ONLY_SYMBOL_TABLE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "speech/portable/fst/nlp_fst.h"

namespace speech {

// The checksums OpenFst's SymbolTable gives keys 0 to num_symbols - 1 with
// symbol(key) each: "symbol" and "symbol<TAB>key", fed in key order to
// fst::CheckSummer.
template <typename SymbolOf>
void DenseSymbolCheckSums(int64_t num_symbols, SymbolOf symbol, std::string* check_sum,
                          std::string* labeled_check_sum) {
  ::fst::CheckSummer plain;
  ::fst::CheckSummer labeled;
  std::string line;
  for (int64_t key = 0; key < num_symbols; ++key) {
    const auto& text = symbol(key);  // a string or a view of one
    line.assign(text.data(), text.size());
    plain.Update(line);
    plain.Update("", 1);
    line += '\t';
    line += std::to_string(key);
    labeled.Update(line);
  }
  *check_sum = plain.Digest();
  *labeled_check_sum = labeled.Digest();
}

class ReadOnlySymbolTable : public nlp_fst::SymbolTable {
 public:
  ~ReadOnlySymbolTable() override = default;

  // True when table is one of the read-only tables.
  static bool IsReadOnly(const nlp_fst::SymbolTable* table) {
    return dynamic_cast<const ReadOnlySymbolTable*>(table) != nullptr;
  }

 protected:
  // impl must report IsMutable() false, so that the base never copies it.
  explicit ReadOnlySymbolTable(
      std::shared_ptr<::fst::internal::SymbolTableImplBase> impl)
      : nlp_fst::SymbolTable(std::move(impl)) {}
};

}  // namespace speech

#endif  // SPEECH_PORTABLE_FST_READ_ONLY_SYMBOL_TABLE_H_
