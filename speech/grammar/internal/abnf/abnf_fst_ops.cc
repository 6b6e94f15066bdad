#include "speech/grammar/internal/abnf/abnf_fst_ops.h"

namespace speech {
namespace abnf_fst_ops {

using nlp_fst::StdArc;

bool ExpandRules(const RuleList& rules, Label root, nlp_fst::StdVectorFst* out) {
  // Calls keep the reference arc's input label (the rule's label in the word
  // FST, epsilon in the semantics FST); returns are epsilon.
  const nlp_fst::ReplaceFstOptions<StdArc> options(root, nlp_fst::REPLACE_LABEL_INPUT,
                                                   nlp_fst::REPLACE_LABEL_NEITHER, 0);
  const nlp_fst::ReplaceFst<StdArc> replace(rules, options);
  if (replace.CyclicDependencies()) return false;
  const nlp_fst::ArcSortFst<StdArc, nlp_fst::ILabelCompare<StdArc>> sorted(
      replace, nlp_fst::ILabelCompare<StdArc>());
  *out = nlp_fst::StdVectorFst(sorted);
  return true;
}

void SortByInput(nlp_fst::StdMutableFst* fst) {
  nlp_fst::ArcSort(fst, nlp_fst::ILabelCompare<StdArc>());
}

void RelabelBoth(nlp_fst::StdMutableFst* fst, const LabelPairs& pairs) {
  nlp_fst::Relabel(fst, pairs, pairs);
}

void ConcatAround(const nlp_fst::StdFst& prefix, nlp_fst::StdMutableFst* fst,
                  const nlp_fst::StdFst& suffix) {
  nlp_fst::Concat(fst, suffix);
  nlp_fst::Concat(prefix, fst);
}

void Trim(nlp_fst::StdMutableFst* fst) { nlp_fst::Connect(fst); }

}  // namespace abnf_fst_ops
}  // namespace speech
