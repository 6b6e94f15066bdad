// speech::AugmentedSymbolTable: a writable table of added symbols layered over
// a read-only base table. Lookups ask the base first and the added table
// second; new symbols get keys at or above the base's first free key
// (its AvailableKey), so the base's keys never change and the base is never
// written.
//
// OpenFst's SymbolTable forwards every operation to an implementation object,
// so the augmented table is such an implementation wrapped in a SymbolTable.
// What follows from that:
//   - Member(key) and Member(symbol) answer through Find;
//   - Name, SetName and the binary Write act on the added table only: an
//     augmented table writes its added symbols, and one without additions
//     writes an empty table;
//   - SymbolTable::WriteText is not virtual: called through a SymbolTable it
//     lists the base's and the added symbols (it iterates over the whole
//     table), while AugmentedSymbolTable::WriteText lists the added ones.
//
// The base must support Copy, AvailableKey and LabeledCheckSum: the read-only
// tables (speech::ReadOnlySymbolTable) cannot be a base.
#ifndef SPEECH_PORTABLE_FST_AUGMENTED_SYMBOL_TABLE_H_
#define SPEECH_PORTABLE_FST_AUGMENTED_SYMBOL_TABLE_H_

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "speech/portable/fst/nlp_fst_light.h"

namespace speech {

namespace internal {

class AugmentedSymbolTableImpl : public ::fst::internal::SymbolTableImplBase {
 public:
  // Copies base (through its Copy: contents are shared until changed).
  explicit AugmentedSymbolTableImpl(const nlp_fst::SymbolTable& base);
  ~AugmentedSymbolTableImpl() override = default;

  std::unique_ptr<::fst::internal::SymbolTableImplBase> Copy() const override;

  bool Write(std::ostream& strm) const override { return added_.Write(strm); }

  // A key below the base's first free key is refused (logged at VLOG 1)
  // and the symbol is added as by AddSymbol(symbol).
  int64_t AddSymbol(SymbolType symbol, int64_t key) override;
  // The base's or the added table's key when either holds the symbol;
  // otherwise the base's first free key for the first added symbol, the
  // added table's next free key after that.
  int64_t AddSymbol(SymbolType symbol) override;
  // Adds each symbol of table by AddSymbol(symbol); its keys are not kept.
  void AddTable(const ::fst::SymbolTable& table) override;
  // Keys of the base are left alone.
  void RemoveSymbol(int64_t key) override;

  std::string Find(int64_t key) const override;
  int64_t Find(SymbolType symbol) const override;
  int64_t GetNthKey(ssize_t pos) const override;

  const std::string& Name() const override { return added_.Name(); }
  void SetName(const std::string& new_name) override { added_.SetName(new_name); }

  // Both: the base's labeled checksum followed by the added table's,
  // recomputed on every call.
  const std::string& CheckSum() const override { return LabeledCheckSum(); }
  const std::string& LabeledCheckSum() const override;

  int64_t AvailableKey() const override;
  size_t NumSymbols() const override { return base_->NumSymbols() + added_.NumSymbols(); }
  bool IsMutable() const override { return true; }

  const nlp_fst::SymbolTable& added() const { return added_; }

 private:
  AugmentedSymbolTableImpl(std::unique_ptr<nlp_fst::SymbolTable> base,
                           const nlp_fst::SymbolTable& added);

  std::unique_ptr<const nlp_fst::SymbolTable> base_;
  nlp_fst::SymbolTable added_;
  mutable std::string checksum_;
};

}  // namespace internal

class AugmentedSymbolTable : public nlp_fst::SymbolTable {
 public:
  explicit AugmentedSymbolTable(const nlp_fst::SymbolTable& base);
  ~AugmentedSymbolTable() override = default;

  // Shares the layers; the first change on either side copies them.
  AugmentedSymbolTable* Copy() const override { return new AugmentedSymbolTable(*this); }

  // The added symbols only, in OpenFst's text form.
  bool WriteText(std::ostream& strm, const nlp_fst::SymbolTableTextOptions& opts =
                                         nlp_fst::SymbolTableTextOptions()) const {
    return Impl<internal::AugmentedSymbolTableImpl>()->added().WriteText(strm, opts);
  }
  bool WriteText(const std::string& file_name) const {
    return Impl<internal::AugmentedSymbolTableImpl>()->added().WriteText(file_name);
  }

 private:
  AugmentedSymbolTable(const AugmentedSymbolTable& other) = default;
};

}  // namespace speech

#endif  // SPEECH_PORTABLE_FST_AUGMENTED_SYMBOL_TABLE_H_
