// The cascade's compositions and shortest path, instantiated here alone.
#include "speech/portable/g2p/std_g2p.h"

#include <memory>

namespace speech {

using nlp_fst::StdArc;
using nlp_fst::StdVectorFst;

bool StdG2P::Lookup(const std::string& word, std::vector<std::string>* prons) const {
  CHECK_NOTNULL(ilabel_util_);
  std::vector<int32_t> ilabels;
  // Both early returns come before prons is touched, so a word without labels or without a path
  // leaves the caller's entries as they were.
  if (!ilabel_util_->StringToLabels(word, &ilabels)) return false;
  std::vector<int32_t> olabels;
  if (!LookupLabels(ilabels, &olabels)) return false;
  CHECK_NOTNULL(prons);
  if (prons->empty()) {
    prons->emplace_back();
  } else {
    prons->resize(1);
  }
  CHECK_NOTNULL(olabel_util_);
  return olabel_util_->LabelsToString(olabels, &prons->front());
}

void StdG2P::AddFst(const StdFst& fst) { fsts_.push_back(&fst); }

bool StdG2P::LookupLabels(const std::vector<int32_t>& ilabels,
                          std::vector<int32_t>* olabels) const {
  using Compactor = nlp_fst::StdCompactStringFst::Compactor;
  // The word as a chain of arcs, one per label. With an empty cascade it goes straight to the
  // shortest path search.
  std::unique_ptr<StdFst> current = std::make_unique<nlp_fst::StdCompactStringFst>(
      std::make_shared<Compactor>(ilabels.begin(), ilabels.end()));
  for (size_t i = 0; i < fsts_.size(); ++i) {
    nlp_fst::ComposeOptions options(/*connect=*/true, nlp_fst::AUTO_FILTER);
    auto composed = std::make_unique<StdVectorFst>();
    nlp_fst::Compose(*current, *fsts_[i], composed.get(), options);
    if (composed->Start() == nlp_fst::kNoStateId) return false;
    // Compose needs one side sorted on the labels it matches, here the output labels of the left
    // side. The last result is not composed again and skips the sort.
    if (i + 1 < fsts_.size()) nlp_fst::ArcSort(composed.get(), nlp_fst::OLabelCompare<StdArc>());
    current = std::move(composed);
  }
  StdVectorFst path;
  // Costs are compared over the whole cascade: if "a" costs 0 + 5 by one route and 1 + 0 by
  // another, the second wins even though its first step is dearer.
  nlp_fst::ShortestPath(*current, &path, /*nshortest=*/1, /*unique=*/false,
                        /*first_path=*/false, StdArc::Weight::Zero(),
                        nlp_fst::kNoStateId, nlp_fst::kShortestDelta);
  if (path.Start() == nlp_fst::kNoStateId) return false;
  olabels->clear();
  // A path has no cycle, so the walk ends within NumStates steps.
  nlp_fst::StdArc::StateId s = path.Start();
  for (nlp_fst::StdArc::StateId steps = 0; steps <= path.NumStates(); ++steps) {
    // Checked before the arcs, as the end state of the path has none; an empty word succeeds here
    // at once with no labels.
    if (path.Final(s) != StdArc::Weight::Zero()) return true;
    nlp_fst::ArcIterator<StdVectorFst> aiter(path, s);
    if (aiter.Done()) return false;
    const StdArc& arc = aiter.Value();
    if (arc.olabel != 0) olabels->push_back(arc.olabel);
    s = arc.nextstate;
  }
  return false;
}

}  // namespace speech
