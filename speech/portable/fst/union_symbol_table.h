// speech::UnionSymbolTable: several symbol tables presented as one, without
// rewriting any of them. Each member keeps its own keys and gets a key offset,
// the sum of the available keys of the members added before it, so the
// members occupy consecutive, disjoint key ranges:
//
//   member i owns union keys [offset_i, offset_i + AvailableKey_i); union key
//   k stands for the member's local key k - offset_i.
//
// Symbol lookups ask the members in order of addition; the first that knows
// the symbol decides. Symbols can be appended (each as a one-symbol member);
// the union has no binary form.
//
// OpenFst's SymbolTable forwards every operation to an implementation object,
// so the union is such an implementation wrapped in a SymbolTable. Copies
// share it until one side changes; OpenFst then copies it, each member by its
// own Copy().
//
// Members must support Copy, AvailableKey and LabeledCheckSum, which the
// read-only tables (speech::ReadOnlySymbolTable) do not; CanBeMember tells.
#ifndef SPEECH_PORTABLE_FST_UNION_SYMBOL_TABLE_H_
#define SPEECH_PORTABLE_FST_UNION_SYMBOL_TABLE_H_

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "speech/portable/fst/nlp_fst.h"

namespace speech {

namespace internal {

class UnionSymbolTableImpl : public ::fst::internal::SymbolTableImplBase {
 public:
  explicit UnionSymbolTableImpl(const std::string& name);
  ~UnionSymbolTableImpl() override = default;

  std::unique_ptr<::fst::internal::SymbolTableImplBase> Copy() const override;

  // The union has no binary form: logs an error and returns false.
  bool Write(std::ostream& strm) const override;

  // The key is ignored: both forms append a one-symbol member.
  int64_t AddSymbol(SymbolType symbol, int64_t key) override;
  int64_t AddSymbol(SymbolType symbol) override;
  void AddTable(const ::fst::SymbolTable& table) override;

  // Acts on an empty table of the union's name; members are not touched.
  void RemoveSymbol(int64_t key) override;

  std::string Find(int64_t key) const override;
  int64_t Find(SymbolType symbol) const override;
  int64_t GetNthKey(ssize_t pos) const override;

  const std::string& Name() const override { return base_.Name(); }
  void SetName(const std::string& new_name) override { base_.SetName(new_name); }

  // The members' labeled checksums, concatenated in order of addition.
  const std::string& CheckSum() const override { return checksum_; }
  // That of the empty table of the union's name: independent of the members.
  const std::string& LabeledCheckSum() const override {
    return base_.LabeledCheckSum();
  }

  int64_t AvailableKey() const override { return available_key_; }
  size_t NumSymbols() const override { return num_symbols_; }
  bool IsMutable() const override { return true; }

 private:
  ::fst::internal::SymbolTableImpl base_;
  std::vector<std::unique_ptr<::fst::SymbolTable>> members_;
  std::vector<int64_t> offsets_;
  int64_t num_symbols_ = 0;
  int64_t available_key_ = 0;
  std::string checksum_;
};

}  // namespace internal

class UnionSymbolTable : public nlp_fst::SymbolTable {
 public:
  explicit UnionSymbolTable(const std::string& name);
  ~UnionSymbolTable() override = default;

  // Shares the union; the first change on either side copies it.
  UnionSymbolTable* Copy() const override { return new UnionSymbolTable(*this); }

  // False for tables that cannot be copied into a union (the read-only ones).
  static bool CanBeMember(const nlp_fst::SymbolTable& table);

 private:
  UnionSymbolTable(const UnionSymbolTable& other) = default;
};

}  // namespace speech

#endif  // SPEECH_PORTABLE_FST_UNION_SYMBOL_TABLE_H_
