/*
 * Looks up the words of a text, then strings their labels into a chain of n + 1 states for n
 * words; an empty text leaves one state, both start and final.
 */
#include "speech/portable/fst/string_fst.h"

#include <vector>

#include "absl/strings/str_split.h"

namespace nlp_fst {

StringFst::StringFst(const std::string& text, const SymbolTable& symbols,
                     StdArc::Label missing_label) {
  std::vector<StdArc::Label> labels;
  for (absl::string_view word : absl::StrSplit(text, ' ', absl::SkipEmpty())) {
    const int64_t id = symbols.Find(std::string(word));
    if (id == kNoSymbol) {
      ++num_missing_words_;
      labels.push_back(missing_label);
    } else {
      labels.push_back(static_cast<StdArc::Label>(id));
    }
  }
  StateId state = AddState();
  SetStart(state);
  for (const StdArc::Label label : labels) {
    const StateId next = AddState();
    AddArc(state, StdArc(label, label, StdArc::Weight::One(), next));
    state = next;
  }
  SetFinal(state, StdArc::Weight::One());
  // The mask covers just the acceptor bit, which holds because each arc has one label on both
  // sides.
  SetProperties(kAcceptor, kAcceptor);
}

StringFst& StringFst::operator=(const Fst<StdArc>& /*fst*/) {
  LOG(FATAL) << "NOT SUPPORTED";
  return *this;
}

}  // namespace nlp_fst
