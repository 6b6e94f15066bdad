// The mapping of a composed decoder graph's states to the states of its
// first component, which the prospective backtrace uses to tell graph
// states apart by their lexicon state.
#ifndef SPEECH_DECODER2_TUPLE_STATE_MAPPER_H_
#define SPEECH_DECODER2_TUPLE_STATE_MAPPER_H_

#include <cstdint>

namespace speech_decoder {

class FstTupleStateMapper {
 public:
  virtual ~FstTupleStateMapper() = default;
  // The first component of composed state `state`; 0 when there is none.
  virtual int32_t Map(int32_t state) const = 0;
  // Whether Map gives real first components.
  virtual bool IsValid() const = 0;
};

}  // namespace speech_decoder

#endif  // SPEECH_DECODER2_TUPLE_STATE_MAPPER_H_
