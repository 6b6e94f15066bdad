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

#include <memory>
#include <utility>

#include "speech/portable/fst/nlp_fst.h"

namespace speech {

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
