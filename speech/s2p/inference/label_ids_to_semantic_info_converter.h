// Splits the label sequence of a speech-to-semantics model into its
// transcript and its semantic records. The model emits the words first and
// then tags with their values: labels below semantic_class_start_id are
// words, the others tags. A tag's value is the run of words that follows it
// (or, when another tag follows at once, that tag's symbol); vertical_sym and
// intent_sym open a record's vertical and intent, every other tag adds an
// argument, and a second vertical or intent starts a new record.
//
// The symbol table is not owned and must outlive the converter. One converter
// may be used by several threads at once: Convert changes nothing.
#ifndef SPEECH_S2P_INFERENCE_LABEL_IDS_TO_SEMANTIC_INFO_CONVERTER_H_
#define SPEECH_S2P_INFERENCE_LABEL_IDS_TO_SEMANTIC_INFO_CONVERTER_H_

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "speech/portable/fst/nlp_fst.h"
#include "speech/s2p/inference/label_ids_to_semantic_info_params.pb.h"
#include "speech/s2p/semantic_info.pb.h"

namespace speech {
namespace s2p {

class LabelIdsToSemanticInfoConverter {
 public:
  // Fatal when vertical_sym or intent_sym is set and the table is missing or
  // does not know it; callers that take parameters from configuration check
  // them with ParamsError first.
  LabelIdsToSemanticInfoConverter(const nlp_fst::SymbolTable* sym_table,
                                  const LabelIdsToSemanticInfoParams& params);

  // Why no converter can be built from these: empty when one can.
  static std::string ParamsError(const nlp_fst::SymbolTable* sym_table,
                                 const LabelIdsToSemanticInfoParams& params);

  // Fills the transcript and the records of labels (taken as they are, a
  // leading start label included). A label without a symbol stops the
  // conversion: false, with *error "Not found Id <id>".
  bool Convert(const std::vector<int32_t>& labels, std::string* transcript,
               std::vector<SemanticInfo>* semantic_infos, std::string* error) const;

 private:
  // The label's symbol; false when the table has none.
  bool SymbolOf(int32_t id, std::string* symbol) const;
  // Appends the label's text: a blank first when asked and text is not
  // empty, then a blank for space_sym, nothing for an ignored symbol, else
  // the symbol.
  void AppendLabel(const std::string& symbol, std::string* text) const;
  // Appends the words from start on; returns where reading stopped (the
  // first tag, or after it when take_tag and nothing was gathered), or -1
  // when a label has no symbol (*bad_id set).
  int AppendWords(const std::vector<int32_t>& labels, int start, bool take_tag,
                  std::string* text, int32_t* bad_id) const;

  const nlp_fst::SymbolTable* sym_table_;
  const LabelIdsToSemanticInfoParams params_;
  const std::unordered_set<std::string> special_syms_to_ignore_;
};

}  // namespace s2p
}  // namespace speech

#endif  // SPEECH_S2P_INFERENCE_LABEL_IDS_TO_SEMANTIC_INFO_CONVERTER_H_
