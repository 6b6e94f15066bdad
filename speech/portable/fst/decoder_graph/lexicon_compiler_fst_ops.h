// The compositions, the look-ahead conversion and the relabeling of the
// lexicon transducer compiler, instantiated once in lexicon_compiler_fst_ops.cc.
#ifndef SPEECH_PORTABLE_FST_DECODER_GRAPH_LEXICON_COMPILER_FST_OPS_H_
#define SPEECH_PORTABLE_FST_DECODER_GRAPH_LEXICON_COMPILER_FST_OPS_H_

#include <memory>
#include <utility>
#include <vector>

#include "speech/portable/fst/nlp_fst.h"

namespace speech {
namespace lexicon_compiler_fst_ops {

using LabelPairs = std::vector<std::pair<nlp_fst::StdArc::Label, nlp_fst::StdArc::Label>>;

// lexicon = phonology o lexicon (phonology output-sorted, lexicon
// input-sorted first).
void ComposePhonology(const nlp_fst::StdFst& phonology, nlp_fst::StdVectorFst* lexicon);
// lexicon = trimmed context o lexicon, sorted by output label. lexicon must
// be sorted by input label.
void ComposeContext(const nlp_fst::StdFst& context, nlp_fst::StdVectorFst* lexicon);
// fst in the "olabel_lookahead" form, and the pairs (old, new) of the output
// relabeling its construction made.
std::unique_ptr<nlp_fst::StdFst> MakeOLabelLookAhead(const nlp_fst::StdFst& fst,
                                                     LabelPairs* pairs);
// Relabels the input labels by pairs (labels without a pair stay).
void RelabelInput(nlp_fst::StdVectorFst* fst, const LabelPairs& pairs);

}  // namespace lexicon_compiler_fst_ops
}  // namespace speech

#endif  // SPEECH_PORTABLE_FST_DECODER_GRAPH_LEXICON_COMPILER_FST_OPS_H_
