// The OpenFst algorithms of the grammar FST assembly, each instantiated once
// in abnf_fst_ops.cc so that the assembly's own sources stay light.
#ifndef SPEECH_GRAMMAR_INTERNAL_ABNF_ABNF_FST_OPS_H_
#define SPEECH_GRAMMAR_INTERNAL_ABNF_ABNF_FST_OPS_H_

#include <utility>
#include <vector>

#include "speech/portable/fst/nlp_fst.h"

namespace speech {
namespace abnf_fst_ops {

using Label = nlp_fst::StdArc::Label;
using LabelPairs = std::vector<std::pair<Label, Label>>;
// Rule FSTs by the label that calls them.
using RuleList = std::vector<std::pair<Label, const nlp_fst::StdFst*>>;

// Expands the rules from the one labelled `root` into `out`, sorted by input
// label. An arc is a call when its output label is the label of a rule; the
// call keeps its input label and writes epsilon, the return is epsilon on
// both sides. False, with `out` untouched, when the rules depend on each
// other cyclically (the expansion would never end).
bool ExpandRules(const RuleList& rules, Label root, nlp_fst::StdVectorFst* out);

// Sorts the arcs of every state by input label.
void SortByInput(nlp_fst::StdMutableFst* fst);

// Relabels both sides by the same pairs; labels without a pair stay.
void RelabelBoth(nlp_fst::StdMutableFst* fst, const LabelPairs& pairs);

// fst := prefix fst suffix.
void ConcatAround(const nlp_fst::StdFst& prefix, nlp_fst::StdMutableFst* fst,
                  const nlp_fst::StdFst& suffix);

// Removes the states that are not both accessible and coaccessible.
void Trim(nlp_fst::StdMutableFst* fst);

}  // namespace abnf_fst_ops
}  // namespace speech

#endif  // SPEECH_GRAMMAR_INTERNAL_ABNF_ABNF_FST_OPS_H_
