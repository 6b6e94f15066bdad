/*
 * Parses a float model from a chunk container and makes scorers over its tables. The main table is
 * stored first, the shared reader fills the optional parts, and a final cross-check decides the
 * result. Scorers get raw pointers to tables the model keeps owning.
 */
#include "speech/vesko3/acoustic_model/mmap_acoustic_model.h"

#include "base/logging.h"
#include "speech/vesko3/acoustic_model/scorers.h"

namespace vesko {

template <typename T>
bool MMapAcousticModel<T>::InitFromData(const char* data, size_t size) {
  DataMap map;
  if (!map.Init(data, size)) return false;
  if (!DataMapHasChunks(map, "a float acoustic model", {"gauss_model_"})) return false;
  auto table = std::make_unique<Table>();
  if (!DataMapReadChunk(map, "gauss_model_", table.get())) return false;
  gauss_model_ = std::move(table);
  const internal::ModelChunkRules rules = {/*hmm_list_required=*/false,
                                           /*lintrans_required=*/false,
                                           /*quantized_reports=*/false};
  if (!internal::ReadModelChunks(map, rules, &this->hmm_list_,
                                 &this->lintrans_, &gauss_selection_model_,
                                 &this->gauss_selection_map_)) {
    return false;
  }
  // Chunks can each parse and still disagree: a centroid table of dimension 39 beside a main table
  // of dimension 40 fails only here.
  return internal::CheckModelTables(*gauss_model_, gauss_selection_model_.get(),
                                    this->gauss_selection_map_.get(),
                                    this->lintrans_.get());
}

template <typename T>
speech::AcousticScorerInterface<T, T>* MMapAcousticModel<T>::CreateScorer(
    ScorerType type, bool for_selection) const {
  // The centroid table is null without a selection pair, so the base class checks for the map
  // before asking for this scorer.
  const Table* table =
      for_selection ? gauss_selection_model_.get() : gauss_model_.get();
  switch (type) {
    case MAX:
      return new DiagPrecMaxMMapScorer<T>(table, this->lintrans_.get());
    case SUM:
      return new DiagPrecSumMMapScorer<T>(table, this->lintrans_.get());
  }
  LOG(FATAL) << "Invalid scorer type: " << static_cast<int>(type);
  return nullptr;
}

template class MMapAcousticModel<float>;

}  // namespace vesko
