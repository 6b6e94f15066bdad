// nlp_fst::StringFst: a linear acceptor over standard arcs for the words of
// a text, labelled by a symbol table.
//
// The text is split at spaces (empty pieces skipped); each word becomes one
// arc, labelled with its id, or with the given missing-word label when the
// table lacks it (those words are counted). No symbol tables are attached.
// Assigning another FST to it is a fatal error ("NOT SUPPORTED").
#ifndef SPEECH_PORTABLE_FST_STRING_FST_H_
#define SPEECH_PORTABLE_FST_STRING_FST_H_

#include <string>

#include "speech/portable/fst/nlp_fst.h"

namespace nlp_fst {

class StringFst : public VectorFst<StdArc> {
 public:
  StringFst(const std::string& text, const SymbolTable& symbols,
            StdArc::Label missing_label = kNoLabel);

  StringFst(const StringFst&) = default;

  // Both refused (fatal).
  StringFst& operator=(const Fst<StdArc>& fst) override;
  StringFst& operator=(const StringFst& fst) {
    return operator=(static_cast<const Fst<StdArc>&>(fst));
  }

  // Words of the text that the table lacks.
  int num_missing_words() const { return num_missing_words_; }

 private:
  int num_missing_words_ = 0;
};

}  // namespace nlp_fst

#endif  // SPEECH_PORTABLE_FST_STRING_FST_H_
