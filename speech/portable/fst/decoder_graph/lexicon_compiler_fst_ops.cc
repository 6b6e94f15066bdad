/*
 * Wraps the OpenFst steps that join the lexicon with phonology and context and prepare it for
 * look-ahead. Compositions build a separate result before replacing the lexicon, which is also
 * their input.
 */
#include "speech/portable/fst/decoder_graph/lexicon_compiler_fst_ops.h"

namespace speech {
namespace lexicon_compiler_fst_ops {

using nlp_fst::StdArc;
using nlp_fst::StdVectorFst;

void ComposePhonology(const nlp_fst::StdFst& phonology, StdVectorFst* lexicon) {
  // A copy, because sorting changes the arc order and the caller's phonology is const.
  StdVectorFst sorted_phonology(phonology);
  nlp_fst::ArcSort(&sorted_phonology, nlp_fst::OLabelCompare<StdArc>());
  nlp_fst::ArcSort(lexicon, nlp_fst::ILabelCompare<StdArc>());
  StdVectorFst composed;
  nlp_fst::Compose(sorted_phonology, *lexicon, &composed);
  *lexicon = composed;
}

void ComposeContext(const nlp_fst::StdFst& context, StdVectorFst* lexicon) {
  StdVectorFst composed;
  nlp_fst::Compose(context, *lexicon, &composed);
  nlp_fst::Connect(&composed);
  // Composition need not leave arcs in output order, so they are sorted again.
  nlp_fst::ArcSort(&composed, nlp_fst::OLabelCompare<StdArc>());
  *lexicon = composed;
}

std::unique_ptr<nlp_fst::StdFst> MakeOLabelLookAhead(const nlp_fst::StdFst& fst,
                                                     LabelPairs* pairs) {
  nlp_fst::StdOLabelLookAheadFst lookahead(fst);
  // These pairs let RelabelInput give an FST composed on the output side the same numbering.
  nlp_fst::LabelLookAheadRelabeler<StdArc>::RelabelPairs(lookahead, pairs, false);
  return std::unique_ptr<nlp_fst::StdFst>(lookahead.Copy());
}

void RelabelInput(StdVectorFst* fst, const LabelPairs& pairs) {
  // The empty second list leaves output labels unchanged.
  nlp_fst::Relabel(fst, pairs, LabelPairs());
}

}  // namespace lexicon_compiler_fst_ops
}  // namespace speech
