// vesko::MMapAMBase: the shared base of the memory-mapped acoustic models.
// A model owns the mapping of its file for its whole life; every table
// points into it and the mapping is released last.
//
// A model file is one chunk container: "gauss_model_" (the Gaussian table,
// required), "hmm_list_" (an HMM list), "lintrans_" (a linear transform),
// "gauss_selection_model_" and "gauss_selection_map_" (only together), and
// for the quantised models "qparams_" and "qfactors_". Each model type's
// InitFromData says which chunks it requires.
#ifndef SPEECH_VESKO3_ACOUSTIC_MODEL_MMAP_AM_BASE_H_
#define SPEECH_VESKO3_ACOUSTIC_MODEL_MMAP_AM_BASE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "speech/common/status.h"
#include "speech/portable/core/mmap_handle.h"
#include "speech/portable/mirrordata/data_map.h"
#include "speech/vesko3/acoustic_model/acoustic_model_interface.h"
#include "speech/vesko3/acoustic_model/mmap_gauss_base_model.h"
#include "speech/vesko3/acoustic_model/mmap_gauss_selection_map.h"
#include "speech/vesko3/acoustic_model/scorer_type.pb.h"
#include "speech/vesko3/resource/hmm_list.h"
#include "speech/vesko3/resource/lintrans.h"

namespace vesko {

template <typename F, typename S>
class MMapAMBase : public speech::AcousticModelInterface<F, S> {
 public:
  MMapAMBase() = default;
  ~MMapAMBase() override = default;
  MMapAMBase(const MMapAMBase&) = delete;
  MMapAMBase& operator=(const MMapAMBase&) = delete;

  // Maps the file at path (its failure status is returned unchanged) and
  // parses it with InitFromData. A file that does not parse, or whose tables
  // are inconsistent, logs the fault (a chunk it lacks is named), then
  // "Acoustic model <path> corrupted" at ERROR, and gives INITIALIZATION_ERROR
  // with that line as its message. Called once, on an empty model.
  Res Load(const std::string& path);

  // Parses the model file of size bytes at data (16-byte aligned), which
  // must outlive the model. Returns false on any fault, each logged.
  virtual bool InitFromData(const char* data, size_t size) = 0;

  const speech::HmmList& GetHmmList() const override { return hmm_list_; }

  // The shared scorer: created on the first call, under its mutex, with
  // CreateScorer(scorer_type_) over the model's table and transform.
  const speech::AcousticScorerInterface<F, S>* GetScorer() const override;
  // As GetScorer, but sets the scorer type in the same locked step. When the
  // scorer exists already with another type it is kept (the first creation
  // wins) and a WARNING names both types.
  const speech::AcousticScorerInterface<F, S>* GetScorer(ScorerType type) const;

  // The shared selection, or null when the file has none: created on the
  // first call, under its own mutex, over a scorer of the centroid table of
  // type gauss_selection_scorer_type_.
  const speech::GaussSelectionInterface<F>* GetGaussSelection() const override;
  // As GetGaussSelection, setting the centroid scorer's type in the same
  // locked step (first creation wins, as for GetScorer(type)).
  const speech::GaussSelectionInterface<F>* GetGaussSelection(
      ScorerType type) const;

  // A new scorer of type over the model's table (for_selection false) or the
  // centroid table (true). A type other than MAX and SUM is fatal.
  virtual speech::AcousticScorerInterface<F, S>* CreateScorer(
      ScorerType type, bool for_selection) const = 0;
  // The embedded transform, or null when the file has none.
  const MMapLintrans<float>* lintrans() const { return lintrans_.get(); }
  // The selection map, or null when the file has no selection chunks.
  const MMapGaussSelectionMap* gauss_selection_map() const {
    return gauss_selection_map_.get();
  }

  // Touches every page of the model's file (see MMapHandle::Prefetch).
  uint32_t Prefetch(const speech::InterruptedCallback* stop) const {
    return handle_.Prefetch(stop);
  }

  // Set by a client before the first scorer or selection is created.
  ScorerType scorer_type_ = MAX;
  ScorerType gauss_selection_scorer_type_ = MAX;

 protected:
  // Creates the selection and its scorer; the selection mutex is held.
  void CreateSelection(ScorerType type) const;
  // The main table's state count and per-state component counts.
  virtual int32_t NumModelStates() const = 0;
  virtual const int32_t* ModelMixsizes() const = 0;

  speech::MMapHandle handle_;
  MMapHmmList hmm_list_;
  // Created on first use; the types they were created with.
  mutable std::unique_ptr<speech::AcousticScorerInterface<F, S>> scorer_;
  mutable ScorerType created_scorer_type_ = MAX;
  std::unique_ptr<MMapGaussSelectionMap> gauss_selection_map_;
  mutable std::unique_ptr<speech::AcousticScorerInterface<F, S>>
      gauss_selection_scorer_;
  mutable ScorerType created_selection_type_ = MAX;
  mutable std::unique_ptr<speech::GaussSelectionInterface<F>> gauss_selection_;
  std::unique_ptr<MMapLintrans<float>> lintrans_;
  mutable Mutex scorer_mutex_;
  mutable Mutex selection_mutex_;
};

namespace internal {

// How a model type reports its chunks.
struct ModelChunkRules {
  // "hmm_list_" and "lintrans_" must be present.
  bool hmm_list_required;
  bool lintrans_required;
  // Selection chunks that do not parse log the chunk warning (true) or the
  // selection-specific warnings (false); one of the pair alone is logged at
  // ERROR (true) or WARNING (false).
  bool quantized_reports;
};

// The steps every model type shares, after "gauss_model_" was read into
// table: the HMM list, the transform, the selection pair (read into
// selection_table and *selection_map) and the consistency of the whole.
template <typename Table>
bool ReadModelChunks(const DataMap& map, const ModelChunkRules& rules,
                     MMapHmmList* hmm_list,
                     std::unique_ptr<MMapLintrans<float>>* lintrans,
                     std::unique_ptr<Table>* selection_table,
                     std::unique_ptr<MMapGaussSelectionMap>* selection_map);

// Whether the tables can be scored without reading outside them: each
// table valid; with selection, a centroid table of at least one state and
// the model's dimension, one map entry per centroid, and every entry an even
// list of (state, component) pairs inside the model; a transform with at
// least one class and, with several, a map and num_states_ covering the
// model's states. Logs the first fault at WARNING.
template <typename Table>
bool CheckModelTables(const Table& table, const Table* selection_table,
                      const MMapGaussSelectionMap* selection_map,
                      const MMapLintrans<float>* lintrans);

}  // namespace internal

extern template class MMapAMBase<float, float>;
extern template class MMapAMBase<float, int>;

}  // namespace vesko

#endif  // SPEECH_VESKO3_ACOUSTIC_MODEL_MMAP_AM_BASE_H_
