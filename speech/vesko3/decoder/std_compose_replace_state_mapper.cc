#include "speech/vesko3/decoder/std_compose_replace_state_mapper.h"

#include "speech/fst/prewalk/compose-replace.h"

namespace speech_decoder {

namespace {
using ComposeReplace = nlp_fst::ComposeReplaceFst<nlp_fst::StdOLabelLookAheadFst>;
}  // namespace

StdComposeReplaceStateMapper::StdComposeReplaceStateMapper(
    const nlp_fst::StdFst& fst)
    : fst_(&fst),
      valid_(fst.Type() == ComposeReplace::TypeName() &&
             dynamic_cast<const ComposeReplace*>(&fst) != nullptr) {}

int32_t StdComposeReplaceStateMapper::Map(int32_t state) const {
  if (!valid_ || state < 0) return 0;
  const auto& table =
      static_cast<const ComposeReplace*>(fst_)->GetComposeStateTable();
  if (state >= table.Size()) return 0;
  return table.Tuple(state).StateId1();
}

}  // namespace speech_decoder
