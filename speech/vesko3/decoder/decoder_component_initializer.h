// vesko::DecoderComponentInitializer<T, P>: builds one decoder component of
// type T (a decoder graph, a rescoring LM, ...) from the resource manager
// and a parameter message P. Implementations are registered by enum value in
// speech::Registry<Key, DecoderComponentInitializer<T, P>>, keep no state,
// and are created for one Build and deleted after it.
#ifndef SPEECH_VESKO3_DECODER_DECODER_COMPONENT_INITIALIZER_H_
#define SPEECH_VESKO3_DECODER_DECODER_COMPONENT_INITIALIZER_H_

#include <memory>

#include "speech/common/status.h"

namespace vesko {

class ResourceManager;

template <typename T, typename P>
class DecoderComponentInitializer {
 public:
  virtual ~DecoderComponentInitializer() = default;

  // On success *component holds a new T (the caller owns it); on failure it
  // is left as it was. The component may keep pointers into the manager's
  // resources, which outlive it.
  virtual Res Build(const ResourceManager& manager, const P& params,
                    std::unique_ptr<T>* component) = 0;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_DECODER_DECODER_COMPONENT_INITIALIZER_H_
