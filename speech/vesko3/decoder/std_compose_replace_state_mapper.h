// The tuple-state mapper of a search over a composed decoder graph: for a
// state of the composition, the state of its first (left) component. The
// prospective backtrace uses it to tell graph states apart by their lexicon
// state.
//
// StdComposeReplaceStateMapper serves compose-replace graphs; for any other
// FST it is not valid and maps every state to 0.
#ifndef SPEECH_VESKO3_DECODER_STD_COMPOSE_REPLACE_STATE_MAPPER_H_
#define SPEECH_VESKO3_DECODER_STD_COMPOSE_REPLACE_STATE_MAPPER_H_

#include <cstdint>

#include "speech/portable/fst/nlp_fst.h"

namespace speech_decoder {

class FstTupleStateMapper {
 public:
  virtual ~FstTupleStateMapper() = default;
  // The first component of composed state `state`; 0 when there is none.
  virtual int32_t Map(int32_t state) const = 0;
  // Whether Map gives real first components.
  virtual bool IsValid() const = 0;
};

class StdComposeReplaceStateMapper : public FstTupleStateMapper {
 public:
  // Borrows the composition's state table when `fst` is a compose-replace
  // FST; the FST must outlive the mapper.
  explicit StdComposeReplaceStateMapper(const nlp_fst::StdFst& fst);

  // The left state recorded for `state` in the composition's state table; 0
  // for a state the table does not hold or when the mapper is not valid.
  int32_t Map(int32_t state) const override;
  bool IsValid() const override { return valid_; }

 private:
  // The FST, whose type is that of the compose-replace FST when valid.
  const nlp_fst::StdFst* fst_;
  bool valid_ = false;
};

}  // namespace speech_decoder

#endif  // SPEECH_VESKO3_DECODER_STD_COMPOSE_REPLACE_STATE_MAPPER_H_
