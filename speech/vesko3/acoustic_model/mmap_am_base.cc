/*
 * Loads a mapped model file, then hands out one shared scorer and one shared Gaussian selection,
 * each built on first request under its own mutex. Load leaves the parsing to the model type's
 * InitFromData. The two helpers at the end serve that step: one reads the optional chunks, the
 * other compares the finished tables with each other. The getters build directly on those tables,
 * so loading must have succeeded before they are called.
 */
#include "speech/vesko3/acoustic_model/mmap_am_base.h"

#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/acoustic_model/mmap_gauss_selection.h"

namespace vesko {

template <typename F, typename S>
Res MMapAMBase<F, S>::Load(const std::string& path) {
  RETURN_IF_ERROR(handle_.Open(path));
  // An empty file maps to no bytes and holds no chunk.
  const bool empty = handle_.size() == 0;
  // The emptiness test comes first so that InitFromData is not called for a mapping without bytes;
  // both cases share one error path and differ only in the message suffix.
  if (empty || !InitFromData(handle_.data(), handle_.size())) {
    const std::string text = "Acoustic model " + path + " corrupted" +
                             (empty ? ": the file is empty" : "");
    LOG(ERROR) << text;
    return Res(INITIALIZATION_ERROR, text);
  }
  return Res();
}

template <typename F, typename S>
const speech::AcousticScorerInterface<F, S>* MMapAMBase<F, S>::GetScorer()
    const {
  MutexLock lock(&scorer_mutex_);
  if (scorer_ == nullptr) {
    // The type is recorded separately because scorer_type_ is a public field that can change
    // later, while the typed overload must compare with the type really built.
    created_scorer_type_ = scorer_type_;
    scorer_.reset(CreateScorer(scorer_type_, /*for_selection=*/false));
  }
  return scorer_.get();
}

template <typename F, typename S>
const speech::AcousticScorerInterface<F, S>* MMapAMBase<F, S>::GetScorer(
    ScorerType type) const {
  MutexLock lock(&scorer_mutex_);
  if (scorer_ == nullptr) {
    // The method is const but scorer_type_ is not mutable, hence the cast. Writing it back keeps
    // the public setting equal to the type of the scorer created next.
    const_cast<MMapAMBase*>(this)->scorer_type_ = type;
    created_scorer_type_ = type;
    scorer_.reset(CreateScorer(type, /*for_selection=*/false));
  } else if (created_scorer_type_ != type) {
    LOG(WARNING) << "Shared scorer exists as " << ScorerType_Name(created_scorer_type_)
                 << "; keeping it for the request of "
                 << ScorerType_Name(type) << ".";
  }
  return scorer_.get();
}

template <typename F, typename S>
const speech::GaussSelectionInterface<F>* MMapAMBase<F, S>::GetGaussSelection()
    const {
  // The reader sets the map and the centroid table together, so a null map also means there is no
  // table to build a centroid scorer on.
  if (gauss_selection_map_ == nullptr) return nullptr;
  MutexLock lock(&selection_mutex_);
  if (gauss_selection_ == nullptr) CreateSelection(gauss_selection_scorer_type_);
  return gauss_selection_.get();
}

// The scorer is made first because the selection receives a raw pointer to it. The member order in
// the class matters too: the selection is declared after its scorer and is therefore destroyed
// before it.
template <typename F, typename S>
void MMapAMBase<F, S>::CreateSelection(ScorerType type) const {
  created_selection_type_ = type;
  gauss_selection_scorer_.reset(CreateScorer(type, /*for_selection=*/true));
  // The scorer covers the centroids, whereas the state count and component counts come from the
  // main table, which the map entries refer to.
  gauss_selection_ = std::make_unique<MMapGaussSelection<F, S>>(
      gauss_selection_scorer_.get(), NumModelStates(), ModelMixsizes(),
      gauss_selection_map_.get());
}

template <typename F, typename S>
const speech::GaussSelectionInterface<F>* MMapAMBase<F, S>::GetGaussSelection(
    ScorerType type) const {
  if (gauss_selection_map_ == nullptr) return nullptr;
  MutexLock lock(&selection_mutex_);
  // If the first request is for SUM, a SUM selection is built; a later request for MAX gets that
  // same object and a warning.
  if (gauss_selection_ == nullptr) {
    const_cast<MMapAMBase*>(this)->gauss_selection_scorer_type_ = type;
    CreateSelection(type);
  } else if (created_selection_type_ != type) {
    LOG(WARNING) << "Shared Gaussian selection exists with a "
                 << ScorerType_Name(created_selection_type_)
                 << " scorer; keeping it for the request of "
                 << ScorerType_Name(type) << ".";
  }
  return gauss_selection_.get();
}

// The member bodies are visible only in this file, so another pair of types needs its own
// instantiation here to link.
template class MMapAMBase<float, float>;
template class MMapAMBase<float, int>;

namespace internal {

template <typename Table>
bool ReadModelChunks(const DataMap& map, const ModelChunkRules& rules,
                     MMapHmmList* hmm_list,
                     std::unique_ptr<MMapLintrans<float>>* lintrans,
                     std::unique_ptr<Table>* selection_table,
                     std::unique_ptr<MMapGaussSelectionMap>* selection_map) {
  // Find with null outputs serves as a presence test. A required but absent list still goes to the
  // read below, which is relied on to report the absence and fail.
  const bool has_hmm_list = map.Find("hmm_list_", nullptr, nullptr);
  if (has_hmm_list || rules.hmm_list_required) {
    if (!DataMapReadChunk(map, "hmm_list_", hmm_list)) return false;
  }

  const char* data = nullptr;
  int32_t size = 0;
  const bool has_model = map.Find("gauss_selection_model_", nullptr, nullptr);
  const bool has_map = map.Find("gauss_selection_map_", nullptr, nullptr);
  // Both tables are parsed into locals and handed over only when both succeed, so the caller gets
  // the complete pair or neither.
  if (has_model && has_map) {
    auto table = std::make_unique<Table>();
    auto entries = std::make_unique<MMapGaussSelectionMap>();
    if (rules.quantized_reports) {
      if (!DataMapReadChunk(map, "gauss_selection_model_", table.get()) ||
          !DataMapReadChunk(map, "gauss_selection_map_", entries.get())) {
        return false;
      }
    } else {
      // The result is not tested because has_model already established that the chunk exists; only
      // its address and size are needed.
      map.Find("gauss_selection_model_", &data, &size);
      if (!table->Init(data, size)) {
        LOG(WARNING) << "Failed to initialize Gaussian selection model.";
        return false;
      }
      map.Find("gauss_selection_map_", &data, &size);
      if (!entries->Init(data, size)) {
        LOG(WARNING) << "Failed to initialize Gaussian selection map.";
        return false;
      }
    }
    *selection_table = std::move(table);
    *selection_map = std::move(entries);
  } else if (has_model || has_map) {
    // The rule changes only the log severity; half a pair rejects the model either way.
    if (rules.quantized_reports) {
      LOG(ERROR) << "Only found one of Gaussian selection model or map "
                 << "(should have both or neither).";
    } else {
      LOG(WARNING) << "Only found one of Gaussian selection model or map "
                   << "(should have both or neither).";
    }
    return false;
  }

  const bool has_lintrans = map.Find("lintrans_", nullptr, nullptr);
  if (has_lintrans || rules.lintrans_required) {
    // Unlike the HMM list, which is read in place, the transform reaches the caller only after it
    // parsed.
    auto transform = std::make_unique<MMapLintrans<float>>();
    if (!DataMapReadChunk(map, "lintrans_", transform.get())) return false;
    *lintrans = std::move(transform);
  }
  return true;
}

// A null selection_table or lintrans skips its checks, but selection_map must be set whenever
// selection_table is. The main table is validated first because the later checks rely on its state
// count, dimension and component counts.
template <typename Table>
bool CheckModelTables(const Table& table, const Table* selection_table,
                      const MMapGaussSelectionMap* selection_map,
                      const MMapLintrans<float>* lintrans) {
  if (!table.Validate("gauss_model_")) return false;
  const int32_t num_states = table.num_states();
  if (selection_table != nullptr) {
    if (!selection_table->Validate("gauss_selection_model_")) return false;
    if (selection_table->num_states() < 1 ||
        selection_table->vecdim() != table.vecdim()) {
      LOG(WARNING) << "Gaussian selection model of "
                   << selection_table->num_states() << " centroids and dimension "
                   << selection_table->vecdim() << " for a model of dimension "
                   << table.vecdim() << ".";
      return false;
    }
    if (selection_map->num_states() != selection_table->num_states()) {
      LOG(WARNING) << "Gaussian selection map of "
                   << selection_map->num_states() << " entries for "
                   << selection_table->num_states() << " centroids.";
      return false;
    }
    for (int32_t k = 0; k < selection_map->num_states(); ++k) {
      const mirrordata::Array<int32_t>& entry = selection_map->entry(k);
      // The loop below reads two values per step, so an odd length has to be refused first: with 5
      // values, the step at i = 4 would read index 5. An empty entry passes.
      if (entry.size() % 2 != 0) {
        LOG(WARNING) << "Gaussian selection map entry " << k << " has "
                     << entry.size() << " values, not pairs.";
        return false;
      }
      for (int32_t i = 0; i < entry.size(); i += 2) {
        const int32_t state = entry[i];
        const int32_t component = entry[i + 1];
        // The state is range-checked before it is used to look up mixsize. With 3 states and 4
        // components in state 2, the pair (2, 3) passes, while (2, 4) and (3, 0) fail.
        if (state < 0 || state >= num_states || component < 0 ||
            component >= table.mixsize(state)) {
          LOG(WARNING) << "Gaussian selection map entry " << k
                       << " names component " << component << " of state "
                       << state << ", outside the model.";
          return false;
        }
      }
    }
  }
  if (lintrans != nullptr) {
    const int classes = lintrans->NumRegressionClasses();
    if (classes < 1) {
      LOG(WARNING) << "Linear transform of the model has no class.";
      return false;
    }
    // A single class needs no state map, so its sizes are not compared. With several classes both
    // counts must reach num_states: for 100 states, 100 map entries with NumStates() of 99 fail,
    // while larger counts pass.
    if (classes > 1 &&
        (lintrans->NumStates() < num_states ||
         static_cast<int64_t>(lintrans->regression_class_map().size()) <
             num_states)) {
      LOG(WARNING) << "Linear transform of " << classes
                   << " classes maps " << lintrans->NumStates() << " states ("
                   << lintrans->regression_class_map().size()
                   << " map entries) of a model with " << num_states
                   << " states.";
      return false;
    }
  }
  return true;
}

// Each helper is instantiated for both table types, as the header only declares them; a further
// table type needs its own pair here.
template bool ReadModelChunks<FloatGaussModel>(
    const DataMap&, const ModelChunkRules&, MMapHmmList*,
    std::unique_ptr<MMapLintrans<float>>*, std::unique_ptr<FloatGaussModel>*,
    std::unique_ptr<MMapGaussSelectionMap>*);
template bool ReadModelChunks<IntegerGaussModel>(
    const DataMap&, const ModelChunkRules&, MMapHmmList*,
    std::unique_ptr<MMapLintrans<float>>*, std::unique_ptr<IntegerGaussModel>*,
    std::unique_ptr<MMapGaussSelectionMap>*);
template bool CheckModelTables<FloatGaussModel>(
    const FloatGaussModel&, const FloatGaussModel*,
    const MMapGaussSelectionMap*, const MMapLintrans<float>*);
template bool CheckModelTables<IntegerGaussModel>(
    const IntegerGaussModel&, const IntegerGaussModel*,
    const MMapGaussSelectionMap*, const MMapLintrans<float>*);

}  // namespace internal
}  // namespace vesko
