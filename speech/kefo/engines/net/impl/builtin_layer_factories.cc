// The built-in layer factories: one for float and one for 8-bit weights per
// layer configuration type of the build, priority 10, registered at load in
// the order lstm, convolution, dnn, dnn_with_aux_input, (full build:)
// embedding, sparse_output_dnn, svdf, and recurrent.
#include <memory>
#include <vector>

#include "speech/kefo/engines/net/engine_build.h"
#include "speech/kefo/engines/net/impl/convolution_layer.h"
#include "speech/kefo/engines/net/impl/dnn_layer.h"
#include "speech/kefo/engines/net/impl/lstm_layer.h"
#include "speech/kefo/engines/net/impl/recurrent_layer.h"
#include "speech/kefo/engines/net/layer_interface.h"
#include "speech/kefo/engines/net/network_config_cc.h"
#if !defined(KEFO_ENGINE_V2)
#include "speech/kefo/engines/net/impl/embedding_layer.h"
#include "speech/kefo/engines/net/impl/sparse_output_dnn_layer.h"
#include "speech/kefo/engines/net/impl/svdf_layer.h"
#endif

namespace kefo {
KEFO_BUILD_NAMESPACE_BEGIN
namespace {

// All the factories here return the same priority, so it cannot decide between the float and the
// 8-bit one of a type; IsCompatible does.
constexpr int kBuiltinPriority = 10;

template <typename Config>
int WeightTypeOf(const Config& config) {
  return config.weight_type;
}
#if !defined(KEFO_ENGINE_V2)
// These two configurations keep the weight type in base_config. As non-templates, the overloads
// win over the template above. They must stay ahead of BuiltinFactory, whose call would otherwise
// find only the template.
int WeightTypeOf(const EmbeddingLayerConfig& config) { return config.base_config.weight_type; }
int WeightTypeOf(const SparseOutputDnnLayerConfig& config) {
  return config.base_config.weight_type;
}
#endif

template <typename Config, typename Layer, int kWeightType>
class BuiltinFactory : public LayerFactory<Config> {
 public:
  void Create(const Config& config, int max_batch_size, const std::vector<Connection*>& connections,
              int flags, int sequence_length, int layer_id, LayerData** data,
              LayerInference** inference) override {
    // The new layer is both the data and the inference object, so the two results point into one
    // allocation, which must be freed only once. The factory keeps no pointer to it.
    auto* layer = new Layer(config, max_batch_size, connections, flags, sequence_length, layer_id);
    *data = layer;
    *inference = layer;
  }
  // A configuration whose weight type is neither TYPE_FLOAT nor TYPE_UINT8 is matched by neither
  // built-in factory.
  bool IsCompatible(const Config& config) override { return WeightTypeOf(config) == kWeightType; }
  int Priority() override { return kBuiltinPriority; }
};

template <typename Config, typename FloatLayer, typename Uint8Layer>
void Register() {
  // The list belongs to one configuration type, so factories of different layer types never
  // compete.
  auto& list = LayerFactoryList<Config>::Get();
  list.Add(std::make_unique<BuiltinFactory<Config, FloatLayer, TYPE_FLOAT>>());
  list.Add(std::make_unique<BuiltinFactory<Config, Uint8Layer, TYPE_UINT8>>());
}

// The variable exists only so that its initializer runs, which happens during static
// initialization. Nothing refers to this object file by name, so a linker that takes it from a
// static library may drop it, and the registrations with it, unless told to keep it.
[[maybe_unused]] const bool registered = [] {
  Register<LstmLayerConfig, FloatLstmLayer, Uint8LstmLayer>();
  Register<ConvolutionLayerConfig, FloatConvolutionLayer, Uint8ConvolutionLayer>();
  Register<DnnLayerConfig, FloatDnnLayer, Uint8DnnLayer>();
  Register<DnnWithAuxInputLayerConfig, FloatDnnWithAuxInputLayer, Uint8DnnWithAuxInputLayer>();
#if !defined(KEFO_ENGINE_V2)
  Register<EmbeddingLayerConfig, FloatEmbeddingLayer, Uint8EmbeddingLayer>();
  Register<SparseOutputDnnLayerConfig, FloatSparseOutputDnnLayer, Uint8SparseOutputDnnLayer>();
  Register<SvdfLayerConfig, FloatSvdfLayer, Uint8SvdfLayer>();
#endif
  Register<RecurrentLayerConfig, FloatRecurrentLayer, Uint8RecurrentLayer>();
  return true;
}();

}  // namespace
KEFO_BUILD_NAMESPACE_END
}  // namespace kefo
