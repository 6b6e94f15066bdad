/*
 * Implements a symbol table in two layers: a base copy that is only read, and a second table that
 * takes the additions. The base's first free key is the border between them, so operations by key
 * pick a layer by comparing with it, while lookups by symbol try the base and then the additions.
 * Both AddSymbol forms keep new keys at or above the border.
 */
#include "speech/portable/fst/augmented-symbol-table.h"

#include <utility>

#include "base/logging.h"

namespace speech {
namespace internal {

AugmentedSymbolTableImpl::AugmentedSymbolTableImpl(const nlp_fst::SymbolTable& base)
    : base_(base.Copy()) {}

AugmentedSymbolTableImpl::AugmentedSymbolTableImpl(
    std::unique_ptr<nlp_fst::SymbolTable> base, const nlp_fst::SymbolTable& added)
    : base_(std::move(base)), added_(added) {}

// SymbolTable calls this before changing an implementation that is shared, so both layers must
// come along.
std::unique_ptr<::fst::internal::SymbolTableImplBase> AugmentedSymbolTableImpl::Copy()
    const {
  return std::unique_ptr<AugmentedSymbolTableImpl>(new AugmentedSymbolTableImpl(
      std::unique_ptr<nlp_fst::SymbolTable>(base_->Copy()), added_));
}

int64_t AugmentedSymbolTableImpl::AddSymbol(SymbolType symbol, int64_t key) {
  if (key < base_->AvailableKey()) {
    VLOG(1) << "Ignoring invalid key " << key << " for symbol " << std::string(symbol);
    return AddSymbol(symbol);
  }
  // The base is not searched on this route: "w7", key 7 in the base, can also be added under 2000,
  // though Find("w7") still answers 7.
  return added_.AddSymbol(symbol, key);
}

int64_t AugmentedSymbolTableImpl::AddSymbol(SymbolType symbol) {
  const int64_t key = Find(symbol);
  if (key != ::fst::kNoSymbol) return key;
  // An empty table would hand out key 0, which lies in the base's range, so the first key is given
  // explicitly. With base keys 0 to 999 it is 1000, and the next is 1001.
  if (added_.NumSymbols() == 0) return added_.AddSymbol(symbol, base_->AvailableKey());
  return added_.AddSymbol(symbol);
}

void AugmentedSymbolTableImpl::AddTable(const ::fst::SymbolTable& table) {
  for (size_t pos = 0; pos < table.NumSymbols(); ++pos) {
    AddSymbol(table.Find(table.GetNthKey(pos)));
  }
}

void AugmentedSymbolTableImpl::RemoveSymbol(int64_t key) {
  if (key >= base_->AvailableKey()) added_.RemoveSymbol(key);
}

std::string AugmentedSymbolTableImpl::Find(int64_t key) const {
  return key >= base_->AvailableKey() ? added_.Find(key) : base_->Find(key);
}

int64_t AugmentedSymbolTableImpl::Find(SymbolType symbol) const {
  const int64_t key = base_->Find(symbol);
  return key != ::fst::kNoSymbol ? key : added_.Find(symbol);
}

int64_t AugmentedSymbolTableImpl::GetNthKey(ssize_t pos) const {
  const auto base_count = static_cast<ssize_t>(base_->NumSymbols());
  return pos < base_count ? base_->GetNthKey(pos) : added_.GetNthKey(pos - base_count);
}

const std::string& AugmentedSymbolTableImpl::LabeledCheckSum() const {
  // The result is returned by reference, so it is kept in a member; the next call overwrites it.
  checksum_ = base_->LabeledCheckSum() + added_.LabeledCheckSum();
  return checksum_;
}

int64_t AugmentedSymbolTableImpl::AvailableKey() const {
  const int64_t added_key = added_.AvailableKey();
  // An added table without symbols reports 0, in which case the next key comes from the base.
  return added_key != 0 ? added_key : base_->AvailableKey();
}

}  // namespace internal

AugmentedSymbolTable::AugmentedSymbolTable(const nlp_fst::SymbolTable& base)
    : nlp_fst::SymbolTable(std::make_shared<internal::AugmentedSymbolTableImpl>(base)) {}

}  // namespace speech
