/*
 * Chains copied symbol tables into one key space by means of running offsets. AddTable extends
 * members_ and offsets_ together, so index i names the same member in both, and the lookups use
 * that pairing to translate between local and union keys. AddSymbol takes the same path with a
 * one-symbol table.
 */
#include "speech/portable/fst/union_symbol_table.h"

#include <utility>

#include "base/logging.h"
#include "speech/portable/fst/read_only_symbol_table.h"

namespace speech {
namespace internal {

UnionSymbolTableImpl::UnionSymbolTableImpl(const std::string& name)
    : base_(name) {}

std::unique_ptr<::fst::internal::SymbolTableImplBase>
UnionSymbolTableImpl::Copy() const {
  auto copy = std::make_unique<UnionSymbolTableImpl>(Name());
  copy->members_.reserve(members_.size());
  for (const auto& member : members_) copy->members_.emplace_back(member->Copy());
  copy->offsets_ = offsets_;
  copy->num_symbols_ = num_symbols_;
  copy->available_key_ = available_key_;
  copy->checksum_ = checksum_;
  return copy;
}

bool UnionSymbolTableImpl::Write(std::ostream& /*strm*/) const {
  LOG(ERROR) << "I/O not yet supported.";
  return false;
}

int64_t UnionSymbolTableImpl::AddSymbol(SymbolType symbol, int64_t /*key*/) {
  return AddSymbol(symbol);
}

int64_t UnionSymbolTableImpl::AddSymbol(SymbolType symbol) {
  // Key 0 of the one-symbol member stays free, so the sum grows by 2 even
  // when an earlier member already holds the symbol.
  nlp_fst::SymbolTable single;
  single.AddSymbol(symbol, 1);
  AddTable(single);
  // Looked up, not computed from the offset, because an earlier member's key wins: adding "a3"
  // when the first table has it at 3 returns 3.
  return Find(symbol);
}

void UnionSymbolTableImpl::AddTable(const ::fst::SymbolTable& table) {
  members_.emplace_back(table.Copy());
  // Read before the sum grows: after a first table with available key 10, the second starts at 10.
  offsets_.push_back(num_symbols_);
  num_symbols_ += table.AvailableKey();
  available_key_ = num_symbols_;
  checksum_ += table.LabeledCheckSum();
}

void UnionSymbolTableImpl::RemoveSymbol(int64_t key) { base_.RemoveSymbol(key); }

std::string UnionSymbolTableImpl::Find(int64_t key) const {
  for (size_t i = 0; i < members_.size(); ++i) {
    // With offsets 0 and 10, key 13 asks the first member for 13, which it lacks, then the second
    // for 3.
    std::string symbol = members_[i]->Find(key - offsets_[i]);
    if (!symbol.empty()) return symbol;
  }
  return std::string();
}

int64_t UnionSymbolTableImpl::Find(SymbolType symbol) const {
  for (size_t i = 0; i < members_.size(); ++i) {
    const int64_t key = members_[i]->Find(symbol);
    // Local key 0 is returned without the offset, whichever member holds the symbol.
    if (key == 0) return 0;
    if (key > 0) return key + offsets_[i];
  }
  return ::fst::kNoSymbol;
}

int64_t UnionSymbolTableImpl::GetNthKey(ssize_t pos) const {
  // offsets_ has no element to read when there are no members.
  if (members_.empty()) return ::fst::kNoSymbol;
  size_t i = 0;
  while (i + 1 < members_.size() && offsets_[i + 1] <= pos) ++i;
  const int64_t key = members_[i]->GetNthKey(pos - offsets_[i]);
  return key == ::fst::kNoSymbol ? key : key + offsets_[i];
}

}  // namespace internal

UnionSymbolTable::UnionSymbolTable(const std::string& name)
    : nlp_fst::SymbolTable(std::make_shared<internal::UnionSymbolTableImpl>(name)) {}

bool UnionSymbolTable::CanBeMember(const nlp_fst::SymbolTable& table) {
  return !ReadOnlySymbolTable::IsReadOnly(&table);
}

}  // namespace speech
