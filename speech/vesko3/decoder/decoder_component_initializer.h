// vesko::DecoderComponentInitializer<T, P>: a builder of one decoder
// component (a decoder graph, a rescoring LM, ...) of type T from the
// resources of a resource manager and parameters P. Builders are stateless
// and registered in a speech::Registry keyed by the component's type enum.
#ifndef SPEECH_VESKO3_DECODER_DECODER_COMPONENT_INITIALIZER_H_
#define SPEECH_VESKO3_DECODER_DECODER_COMPONENT_INITIALIZER_H_

#include "speech/common/status.h"

namespace vesko {

class ResourceManager;

template <typename T, typename P>
class DecoderComponentInitializer {
 public:
  virtual ~DecoderComponentInitializer() = default;

  // A new component into *out (the caller owns it), or an error status
  // with *out untouched.
  virtual Res Build(const ResourceManager& manager, const P& params,
                    T** out) = 0;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_DECODER_DECODER_COMPONENT_INITIALIZER_H_
