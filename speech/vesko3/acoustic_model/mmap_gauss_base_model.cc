/*
 * Loads one Gaussian table from a memory-mapped container and checks that its indices stay inside
 * its arrays. Init copies the scalar chunks into members and binds the arrays; it does not look at
 * their contents. Validate is the separate second step: it runs CheckTables and logs the first
 * reason for refusal. The header's accessors index with no checks of their own, so they rely on
 * both steps having returned true.
 */
#include "speech/vesko3/acoustic_model/mmap_gauss_base_model.h"

#include <sstream>

#include "base/logging.h"

namespace vesko {

template <typename M, typename P, typename W, typename C>
bool MMapGaussBaseModel<M, P, W, C>::Init(const char* data, int32_t size) {
  DataMap map;
  if (!map.Init(data, size)) return false;
  // All names are looked up before the first read, so a table lacking a chunk fails with the
  // members unchanged.
  if (!DataMapHasChunks(map, "a Gaussian table",
                        {"num_states_", "model_status_", "model_order_", "vecdim_",
                         "covariance_type_", "covsize_", "num_mix_comps_", "feature_type_",
                         "mixsize_", "mix_offset_", "weights_", "means_", "covprec_",
                         "gauss_const_"})) {
    return false;
  }
  // Pairs each chunk name with its member; a new scalar needs an entry here and in the list above.
  const struct {
    const char* name;
    int32_t* field;
  } scalars[] = {
      {"num_states_", &num_states_},
      {"model_status_", &model_status_},
      {"model_order_", &model_order_},
      {"vecdim_", &vecdim_},
      {"covariance_type_", &covariance_type_},
      {"covsize_", &covsize_},
      {"num_mix_comps_", &num_mix_comps_},
  };
  for (const auto& scalar : scalars) {
    const int32_t* value = nullptr;
    // A failed read returns with the earlier scalars already assigned, so after false the object
    // is only partly filled.
    if (!DataMapReadScalar32(map, scalar.name, &value)) return false;
    *scalar.field = *value;
  }
  return DataMapReadChunk(map, "feature_type_", &feature_type_) &&
         DataMapReadArray(map, "mixsize_", &mixsize_) &&
         DataMapReadArray(map, "mix_offset_", &mix_offset_) &&
         DataMapReadArray(map, "weights_", &weights_) &&
         DataMapReadArray(map, "means_", &means_) &&
         DataMapReadArray(map, "covprec_", &covprec_) &&
         DataMapReadArray(map, "gauss_const_", &gauss_const_);
}

template <typename M, typename P, typename W, typename C>
bool MMapGaussBaseModel<M, P, W, C>::Validate(std::string_view what) const {
  std::ostringstream why;
  // CheckTables asks for this stream only when a check fails, so a valid table formats no text.
  auto fail = [&why]() -> std::ostream& { return why; };
  const bool valid = CheckTables(fail);
  if (!valid) {
    LOG(WARNING) << "Gaussian table \"" << what << "\": " << why.str();
  }
  return valid;
}

template <typename M, typename P, typename W, typename C>
template <typename Fail>
bool MMapGaussBaseModel<M, P, W, C>::CheckTables(const Fail& fail) const {
  // Signs come first: a negative covsize_ would shrink the precision bound computed below and let
  // a bad offset pass.
  if (num_states_ < 0 || covsize_ < 0 || num_mix_comps_ < 0) {
    fail() << "negative count (num_states_ " << num_states_ << ", covsize_ "
           << covsize_ << ", num_mix_comps_ " << num_mix_comps_ << ").";
    return false;
  }
  // With a dimension of 0 or less the mean bound below would hold for arrays of any length.
  if (vecdim_ < 1) {
    fail() << "vecdim_ " << vecdim_ << " is below 1.";
    return false;
  }
  if (covariance_type_ != COVARIANCE_DIAGONAL ||
      model_status_ != MODEL_PRECISION) {
    fail() << "covariance_type_ " << covariance_type_ << " and model_status_ "
           << model_status_ << " (both must be 1).";
    return false;
  }
  // The loop below indexes both arrays by state, so their lengths must be settled first; longer
  // arrays are accepted.
  if (mixsize_.size() < num_states_ || mix_offset_.size() < num_states_) {
    fail() << "mixsize_ of " << mixsize_.size() << " and mix_offset_ of "
           << mix_offset_.size() << " entries for " << num_states_
           << " states.";
    return false;
  }
  // Held in 64 bits, like n and o, so that the products below cannot wrap as 32-bit ones could.
  const int64_t dim = vecdim_;
  for (int32_t s = 0; s < num_states_; ++s) {
    const int64_t n = mixsize_[s];
    const int64_t o = mix_offset_[s];
    if (n < 0 || o < 0) {
      fail() << "state " << s << " has mixsize " << n << " and offset " << o
             << ".";
      return false;
    }
    // A state without components reads no elements, so its offset may point anywhere non-negative.
    if (n == 0) continue;
    // The last bound mirrors Precisions(): the offset is scaled by covsize_, the components by the
    // dimension. With offset 4, 3 components, dimension 39 and covsize_ 40, the arrays need 7
    // weights, 7 * 39 = 273 means and 4 * 40 + 3 * 39 = 277 precisions.
    if (o + n > weights_.size() || o + n > gauss_const_.size() ||
        (o + n) * dim > means_.size() ||
        o * covsize_ + n * dim > covprec_.size()) {
      fail() << "the components of state " << s << " (offset " << o << ", "
             << n << " components) lie past its arrays.";
      return false;
    }
  }
  return true;
}

// Member bodies live in this source file, so another element-type combination needs a line here
// and an extern one in the header.
template class MMapGaussBaseModel<float, float, float, float>;
template class MMapGaussBaseModel<signed char, unsigned short, int, int>;

}  // namespace vesko
