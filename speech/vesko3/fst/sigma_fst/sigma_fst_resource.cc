/*
 * Turns SigmaFstParams into a new SigmaFst and registers the builder that offers it as a resource
 * class. CreateSigmaFst settles the label count first, then the empty weight, and sets *out only
 * when it succeeds.
 */
#include "speech/vesko3/fst/sigma_fst/sigma_fst_resource.h"

#include <cstdint>

#include "speech/portable/fst/read_only_symbol_table.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/fst/sigma_fst_params.pb.h"

namespace vesko {

Res CreateSigmaFst(const Params& params, const Dirs& /*dirs*/, const ResourceManager& manager,
                   speech::SigmaFst** out) {
  if (!params.HasExtension(SigmaFstParams::id)) {
    return Res(INITIALIZATION_ERROR, "Invalid Params: does not contain SigmaFstParams");
  }
  const SigmaFstParams& p = params.GetExtension(SigmaFstParams::id);
  int64_t num_labels = 0;
  // A reference set to an empty name matches neither branch and leaves the count at 0.
  if (p.labels_case() == SigmaFstParams::kSymbolTableRef && !p.symbol_table_ref().empty()) {
    const nlp_fst::SymbolTable* table = nullptr;
    RETURN_IF_ERROR(manager.GetResource(p.symbol_table_ref(), &table));
    // The read-only tables have no AvailableKey.
    if (speech::ReadOnlySymbolTable::IsReadOnly(table)) {
      return Res(INITIALIZATION_ERROR,
                 "Symbol table " + p.symbol_table_ref() + " has no available key");
    }
    // Key 0 is not counted: keys 0 to 99 give an available key of 100 and so 99 labels.
    num_labels = table->AvailableKey() - 1;
  } else if (p.labels_case() == SigmaFstParams::kNumLabels) {
    num_labels = p.num_labels();
  }
  if (num_labels < 0) num_labels = 0;
  if (num_labels > INT32_MAX) num_labels = INT32_MAX;
  // Presence, not value, decides whether the pointer is passed, so an explicit 0 still creates the
  // second state.
  const speech::SigmaFst::Weight empty_weight(p.empty_weight());
  *out = new speech::SigmaFst(static_cast<int32_t>(num_labels), p.first_label(), p.sigma_plus(),
                              p.has_empty_weight() ? &empty_weight : nullptr);
  return Res();
}

SigmaFstResourceBuilder::SigmaFstResourceBuilder()
    : ResourceBuilderBase("SigmaFst", DependentFactory<speech::SigmaFst>(&CreateSigmaFst)) {}

REGISTER_CLASS(SigmaFstResourceBuilder);

}  // namespace vesko
