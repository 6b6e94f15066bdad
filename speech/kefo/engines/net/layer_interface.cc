/*
 * Defines the accessor of the process-wide factory lists and instantiates the list for each
 * supported layer configuration.
 */
#include "speech/kefo/engines/net/layer_interface.h"

namespace kefo {
KEFO_BUILD_NAMESPACE_BEGIN

template <typename Config>
LayerFactoryList<Config>& LayerFactoryList<Config>::Get() {
  // Created once, thread-safely, on first use; destroyed at exit.
  static LayerFactoryList list;
  return list;
}

// The body of Get() is visible only in this translation unit, so using it with a configuration
// type not instantiated here fails at link time.
template class LayerFactoryList<LstmLayerConfig>;
template class LayerFactoryList<DnnLayerConfig>;
template class LayerFactoryList<DnnWithAuxInputLayerConfig>;
template class LayerFactoryList<RecurrentLayerConfig>;
template class LayerFactoryList<ConvolutionLayerConfig>;
#if !defined(KEFO_ENGINE_V2)
template class LayerFactoryList<EmbeddingLayerConfig>;
template class LayerFactoryList<SparseOutputDnnLayerConfig>;
template class LayerFactoryList<SvdfLayerConfig>;
#endif

KEFO_BUILD_NAMESPACE_END
}  // namespace kefo
