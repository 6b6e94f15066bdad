// vesko::MMapGaussBaseModel: a read-only view of one Gaussian table (the
// nested container "gauss_model_" or "gauss_selection_model_" of a model
// file), over mean, precision, weight and constant element types.
//
// Chunks, all required: int32 scalars "num_states_", "model_status_",
// "model_order_", "vecdim_", "covariance_type_", "covsize_",
// "num_mix_comps_"; the string "feature_type_"; the int32 arrays "mixsize_"
// and "mix_offset_" (one entry per state); and the arrays "weights_",
// "means_", "covprec_" and "gauss_const_". Component c of state s is
// component mix_offset_[s] + c: its weight and constant are that element,
// its D means start at element (mix_offset_[s] + c) * D of "means_" and its
// precisions at element mix_offset_[s] * covsize_ + c * D of "covprec_".
#ifndef SPEECH_VESKO3_ACOUSTIC_MODEL_MMAP_GAUSS_BASE_MODEL_H_
#define SPEECH_VESKO3_ACOUSTIC_MODEL_MMAP_GAUSS_BASE_MODEL_H_

#include <cstdint>
#include <string_view>

#include "speech/portable/mirrordata/arrays.h"
#include "speech/portable/mirrordata/string.h"

namespace vesko {

// The only model status and covariance type the scorers take.
inline constexpr int32_t MODEL_PRECISION = 1;
inline constexpr int32_t COVARIANCE_DIAGONAL = 1;

template <typename M, typename P, typename W, typename C>
class MMapGaussBaseModel {
 public:
  using MeanType = M;
  using PrecisionType = P;
  using WeightType = W;
  using ConstType = C;

  MMapGaussBaseModel() = default;
  virtual ~MMapGaussBaseModel() = default;

  // Reads the table's container of size bytes at data. Returns false when
  // the container or a chunk does not read (a present but malformed chunk
  // logs the chunk warning).
  bool Init(const char* data, int32_t size);

  // Whether the table can be scored without reading outside its arrays:
  // non-negative counts and offsets, per-state arrays covering num_states_,
  // every component's weight, constant, means and precisions inside their
  // arrays, vecdim_ >= 1, and the diagonal-precision status and type. Logs
  // the first fault at WARNING, naming the table by what.
  bool Validate(std::string_view what) const;

  int32_t num_states() const { return num_states_; }
  int32_t model_status() const { return model_status_; }
  int32_t model_order() const { return model_order_; }
  int32_t vecdim() const { return vecdim_; }
  int32_t covariance_type() const { return covariance_type_; }
  int32_t covsize() const { return covsize_; }
  int32_t num_mix_comps() const { return num_mix_comps_; }
  std::string_view feature_type() const { return feature_type_.view(); }

  int32_t mixsize(int32_t state) const { return mixsize_[state]; }
  const int32_t* mixsizes() const { return mixsize_.data(); }
  int32_t mix_offset(int32_t state) const { return mix_offset_[state]; }
  const mirrordata::Array<W>& weights() const { return weights_; }
  const mirrordata::Array<M>& means() const { return means_; }
  const mirrordata::Array<P>& covprec() const { return covprec_; }
  const mirrordata::Array<C>& gauss_const() const { return gauss_const_; }

  // Component c of state s.
  W Weight(int32_t s, int32_t c) const { return weights_[mix_offset_[s] + c]; }
  C Const(int32_t s, int32_t c) const {
    return gauss_const_[mix_offset_[s] + c];
  }
  const M* Means(int32_t s, int32_t c) const {
    return means_.data() + (int64_t{mix_offset_[s]} + c) * vecdim_;
  }
  const P* Precisions(int32_t s, int32_t c) const {
    return covprec_.data() + int64_t{mix_offset_[s]} * covsize_ +
           int64_t{c} * vecdim_;
  }

 private:
  // The checks of Validate; fail() is the stream that takes the reason.
  template <typename Fail>
  bool CheckTables(const Fail& fail) const;

  int32_t num_states_ = 0;
  int32_t model_status_ = 0;
  int32_t model_order_ = 0;
  int32_t vecdim_ = 0;
  int32_t covariance_type_ = 0;
  int32_t covsize_ = 0;
  int32_t num_mix_comps_ = 0;
  mirrordata::String feature_type_;
  mirrordata::Array<int32_t> mixsize_;
  mirrordata::Array<int32_t> mix_offset_;
  mirrordata::Array<W> weights_;
  mirrordata::Array<M> means_;
  mirrordata::Array<P> covprec_;
  mirrordata::Array<C> gauss_const_;
};

using FloatGaussModel = MMapGaussBaseModel<float, float, float, float>;
using IntegerGaussModel =
    MMapGaussBaseModel<signed char, unsigned short, int, int>;

extern template class MMapGaussBaseModel<float, float, float, float>;
extern template class MMapGaussBaseModel<signed char, unsigned short, int, int>;

}  // namespace vesko

#endif  // SPEECH_VESKO3_ACOUSTIC_MODEL_MMAP_GAUSS_BASE_MODEL_H_
