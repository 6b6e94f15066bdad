// The tuple-state mapper of a search over a composed decoder graph: for a
// state of the composition, the state of its first (left) component. The
// prospective backtrace uses it to tell graph states apart by their lexicon
// state.
//
// StdComposeReplaceStateMapper serves compose-replace graphs of every
// instance linked in (const and compact left FSTs); for any other FST it is
// not valid and maps every state to 0.
#ifndef SPEECH_VESKO3_DECODER_STD_COMPOSE_REPLACE_STATE_MAPPER_H_
#define SPEECH_VESKO3_DECODER_STD_COMPOSE_REPLACE_STATE_MAPPER_H_

#include <cstdint>

#include "speech/fst/prewalk/compose-replace-data.h"
#include "speech/decoder2/tuple_state_mapper.h"
#include "speech/portable/fst/nlp_fst.h"

namespace speech_decoder {

class StdComposeReplaceStateMapper : public FstTupleStateMapper {
 public:
  // Borrows the composition's state table when `fst` is a compose-replace
  // FST; the FST must outlive the mapper.
  explicit StdComposeReplaceStateMapper(const nlp_fst::StdFst& fst);

  // The left state recorded for `state` in the composition's state table; 0
  // for a state the table does not hold or when the mapper is not valid.
  int32_t Map(int32_t state) const override;
  bool IsValid() const override { return table_ != nullptr; }

 private:
  // The composition's state table; null when the FST is none.
  const nlp_fst::ComposeReplaceStateTable* table_;
};

}  // namespace speech_decoder

#endif  // SPEECH_VESKO3_DECODER_STD_COMPOSE_REPLACE_STATE_MAPPER_H_
