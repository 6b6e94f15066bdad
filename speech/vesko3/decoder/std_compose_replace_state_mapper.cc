/*
 * Looks up a composed state's left component in a state table fetched once at construction,
 * answering 0 whenever no table entry can be read.
 */
#include "speech/vesko3/decoder/std_compose_replace_state_mapper.h"

namespace speech_decoder {

StdComposeReplaceStateMapper::StdComposeReplaceStateMapper(const nlp_fst::StdFst& fst)
    : table_(nlp_fst::GetComposeReplaceStateTable(fst)) {}

int32_t StdComposeReplaceStateMapper::Map(int32_t state) const {
  if (table_ == nullptr || state < 0 || state >= table_->Size()) return 0;
  return table_->Tuple(state).StateId1();
}

}  // namespace speech_decoder
