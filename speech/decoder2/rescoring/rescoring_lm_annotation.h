// speech_decoder::RescoringLmAnnotation: the word labels of an annotation
// symbol table, looked up by text in the word table. Consumers sum the costs
// of arcs whose label is not in the set (the exclude flag).
#ifndef SPEECH_DECODER2_RESCORING_RESCORING_LM_ANNOTATION_H_
#define SPEECH_DECODER2_RESCORING_RESCORING_LM_ANNOTATION_H_

#include <cstdint>

#include "speech/decoder2/rescoring/bounded_label_set.h"
#include "speech/portable/fst/nlp_fst.h"

namespace speech_decoder {

class RescoringLmAnnotation {
 public:
  // Texts of annotation_symbols missing from word_symbols are logged at
  // ERROR severity and skipped.
  RescoringLmAnnotation(const nlp_fst::SymbolTable& annotation_symbols,
                        const nlp_fst::SymbolTable& word_symbols,
                        bool use_input_labels);

  bool Contains(int32_t label) const { return labels_.Contains(label); }
  const BoundedLabelSet& labels() const { return labels_; }
  bool use_input_labels() const { return use_input_labels_; }
  bool exclude() const { return exclude_; }

 private:
  BoundedLabelSet labels_;
  bool use_input_labels_;
  bool exclude_ = true;
};

}  // namespace speech_decoder

#endif  // SPEECH_DECODER2_RESCORING_RESCORING_LM_ANNOTATION_H_
