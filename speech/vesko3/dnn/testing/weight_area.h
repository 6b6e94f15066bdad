// dnn_testing::WeightArea: writes the weight area of a DNN model file for a
// configuration, laid out as the matrix cores read it (rows and bias blocks
// padded to aligned_size, first layers in the first-layer element types), in
// an allocation of exactly its size so that AddressSanitizer reports any read
// past it. Header only; for tests, benches and fuzz seeds.
#ifndef SPEECH_VESKO3_DNN_TESTING_WEIGHT_AREA_H_
#define SPEECH_VESKO3_DNN_TESTING_WEIGHT_AREA_H_

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "speech/portable/core/aligned_alloc.h"
#include "speech/vesko3/dnn/dnn.pb.h"
#include "speech/vesko3/dnn/neural_net_topology.h"

namespace vesko {
namespace dnn_testing {

class WeightArea {
 public:
  // A zero-filled area for topology's configuration and the element types of
  // the weight-type tag W.
  template <typename W>
  static WeightArea For(const NeuralNetTopology& topology) {
    WeightArea area;
    const NeuralNetConfig& config = *topology.config();
    const int64_t a = config.aligned_size();
    int64_t offset = 0;
    area.layers_.resize(config.layer_size());
    for (int k = 1; k < config.layer_size(); ++k) {
      const bool first = topology.IsConnectedToSource(k);
      const int64_t es = first ? sizeof(typename W::FirstLayerWeightType)
                               : sizeof(typename W::WeightType);
      Layer& layer = area.layers_[k];
      layer.offset = offset;
      layer.row_bytes = RoundUp(config.layer(k).input_dimension() * es, a);
      layer.bias_offset =
          offset + config.layer(k).output_dimension() * layer.row_bytes;
      offset = layer.bias_offset +
               RoundUp(config.layer(k).output_dimension() * 4, a);
    }
    area.size_ = offset;
    area.data_.reset(static_cast<char*>(AlignedAlloc(16, offset > 0 ? offset : 1)));
    std::memset(area.data_.get(), 0, offset > 0 ? offset : 1);
    return area;
  }

  const char* data() const { return data_.get(); }
  int64_t size() const { return size_; }

  // T must be the layer's weight (or bias) element type.
  template <typename T>
  void SetWeight(int layer, int unit, int k, T value) {
    std::memcpy(data_.get() + layers_[layer].offset +
                    unit * layers_[layer].row_bytes + k * sizeof(T),
                &value, sizeof(T));
  }
  template <typename T>
  void SetBias(int layer, int unit, T value) {
    std::memcpy(data_.get() + layers_[layer].bias_offset + unit * sizeof(T),
                &value, sizeof(T));
  }
  int64_t LayerOffset(int layer) const { return layers_[layer].offset; }

 private:
  struct Layer {
    int64_t offset = 0;
    int64_t row_bytes = 0;
    int64_t bias_offset = 0;
  };
  struct Free {
    void operator()(char* p) const { AlignedFree(p); }
  };
  static int64_t RoundUp(int64_t bytes, int64_t granule) {
    return (bytes + granule - 1) / granule * granule;
  }

  std::vector<Layer> layers_;
  std::unique_ptr<char, Free> data_;
  int64_t size_ = 0;
};

}  // namespace dnn_testing
}  // namespace vesko

#endif  // SPEECH_VESKO3_DNN_TESTING_WEIGHT_AREA_H_
