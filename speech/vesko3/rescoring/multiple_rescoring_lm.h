// speech_decoder::MultipleRescoringLm: several rescoring LMs run side by
// side as one. Its history is the id of a tuple of component histories;
// each Transition asks every component in order and appends one value per
// component, which a weight combiner merges later. Owns its components.
#ifndef SPEECH_VESKO3_RESCORING_MULTIPLE_RESCORING_LM_H_
#define SPEECH_VESKO3_RESCORING_MULTIPLE_RESCORING_LM_H_

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "speech/decoder2/rescoring/rescoring_lm.h"

namespace speech_decoder {

// Tuples of a fixed length stored back to back; ids are 0, 1, 2, ... in
// order of first appearance.
class HistoryTupleTable {
 public:
  explicit HistoryTupleTable(int tuple_length);
  HistoryTupleTable(const HistoryTupleTable&) = delete;
  HistoryTupleTable& operator=(const HistoryTupleTable&) = delete;

  // The id of the tuple at values (tuple_length values), added when new.
  int32_t FindOrAdd(const int32_t* values);
  // The tuple_length values of id.
  const int32_t* Get(int32_t id) const {
    return storage_.data() + static_cast<size_t>(id) * tuple_length_;
  }
  // Number of tuples stored.
  int32_t size() const {
    return tuple_length_ == 0
               ? 0
               : static_cast<int32_t>(storage_.size() / tuple_length_);
  }
  void Clear();

 private:
  struct Hash {
    const HistoryTupleTable* table;
    size_t operator()(size_t offset) const;
  };
  struct Equal {
    const HistoryTupleTable* table;
    bool operator()(size_t a, size_t b) const;
  };

  const int tuple_length_;
  std::vector<int32_t> storage_;
  std::unordered_set<size_t, Hash, Equal> offsets_;
};

class MultipleRescoringLm : public RescoringLm {
 public:
  explicit MultipleRescoringLm(std::vector<std::unique_ptr<RescoringLm>> lms);

  // At least one component is valid.
  bool IsValid() const override;
  // Every component is partial.
  bool IsPartial() const override;
  void Reset() override;
  std::vector<std::string> ModelNames() const override;
  int32_t InitialHistory() const override { return initial_history_; }
  int32_t FallbackHistory() const override { return fallback_history_; }
  int NumLms() const override { return static_cast<int>(lm_ptrs_.size()); }
  bool Transition(int32_t history, int32_t label, RescoringWeights* weights,
                  int32_t* next, float base_cost) override;
  bool SupportsFstMatch() const override;
  // True when any component matches the lattice.
  bool MatchesFst(const nlp_fst::Fst<nlp_fst::StdLatticeArc>& lattice) override;
  bool AugmentsSearch() const override;
  // The sorted union (with what labels held before) without duplicates.
  void CollectNextLabels(int32_t history,
                         std::vector<int32_t>* labels) override;
  // The components were initialised by their creator.
  speech::Status Init(const RescoringLmParams& params) override;

  int32_t num_tuples() const { return tuples_.size(); }

 private:
  void Rebuild();

  std::vector<std::unique_ptr<RescoringLm>> lms_;
  std::vector<RescoringLm*> lm_ptrs_;
  HistoryTupleTable tuples_;
  int32_t initial_history_ = 0;
  int32_t fallback_history_ = 0;
};

}  // namespace speech_decoder

#endif  // SPEECH_VESKO3_RESCORING_MULTIPLE_RESCORING_LM_H_
