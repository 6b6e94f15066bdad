// Test support: writers of HMM-list, linear-transform and acoustic-model
// files from in-memory tables. Each writer returns an editable container, so
// a test can replace, drop, resize or duplicate any chunk before it
// serialises the file.
#ifndef SPEECH_VESKO3_ACOUSTIC_MODEL_TESTING_MODEL_WRITERS_H_
#define SPEECH_VESKO3_ACOUSTIC_MODEL_TESTING_MODEL_WRITERS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "speech/portable/mirrordata/testing/payload_writers.h"

namespace vesko {
namespace testing {

using mirrordata::testing::Container;

// An HMM list of the given label runs ("sizes_" and "states_").
Container HmmListContainer(const std::vector<std::vector<int32_t>>& hmms);
// An HMM list of raw arrays (which need not agree).
Container HmmListContainer(const std::vector<int32_t>& sizes,
                           const std::vector<int32_t>& states);

// One regression class: A (rows x cols, row by row), b and its
// log-determinant.
struct LintransClass {
  int32_t rows = 0;
  int32_t cols = 0;
  std::vector<float> a;
  std::vector<float> b;
  float log_determinant = 0.0f;
};

struct LintransDesc {
  int32_t base_dim = 0;
  int32_t left_win = 0;
  int32_t right_win = 0;
  int32_t source_dim = 0;
  int32_t project_dim = 0;
  int32_t num_states = 0;
  std::vector<LintransClass> classes;
  std::optional<std::vector<int32_t>> regression_class_map;
};

// A single class: the identity of dimension dim with log-determinant 0.
LintransDesc IdentityLintrans(int32_t dim);
Container LintransContainer(const LintransDesc& desc);

// A Gaussian table's chunks; covsize and num_mix_comps of -1 are written as
// vecdim and the number of weights.
template <typename M, typename P, typename W, typename C>
struct GaussTableDesc {
  int32_t num_states = 0;
  int32_t model_status = 1;
  int32_t model_order = 1;
  int32_t vecdim = 0;
  int32_t covariance_type = 1;
  int32_t covsize = -1;
  int32_t num_mix_comps = -1;
  std::string feature_type = "mfcc";
  std::vector<int32_t> mixsize;
  std::vector<int32_t> mix_offset;
  std::vector<W> weights;
  std::vector<M> means;
  std::vector<P> covprec;
  std::vector<C> gauss_const;
};
using FloatTableDesc = GaussTableDesc<float, float, float, float>;
using IntegerTableDesc = GaussTableDesc<int8_t, uint16_t, int32_t, int32_t>;

// One mixture component.
template <typename M, typename P, typename W, typename C>
struct Component {
  W weight;
  C gauss_const;
  std::vector<M> means;
  std::vector<P> precisions;
};
using FloatComponent = Component<float, float, float, float>;
using IntegerComponent = Component<int8_t, uint16_t, int32_t, int32_t>;

// A table of dimension dim whose state s has the components states[s],
// laid out one after another (covsize = dim).
FloatTableDesc FloatTable(int32_t dim,
                          const std::vector<std::vector<FloatComponent>>& states);
IntegerTableDesc IntegerTable(
    int32_t dim, const std::vector<std::vector<IntegerComponent>>& states);

Container GaussTableContainer(const FloatTableDesc& desc);
Container GaussTableContainer(const IntegerTableDesc& desc);

// A selection map: entry k lists the (state, component) pairs of centroid k
// flattened.
Container SelectionMapContainer(const std::vector<std::vector<int32_t>>& entries);

struct QuantizationDesc {
  int32_t mean_bits = 8;
  int32_t prec_bits = 16;
  int32_t mahal_bits = 32;
  int32_t mahal_frac_bits = 8;
  std::vector<int32_t> mean_scale_bits;  // one per dimension
  std::vector<uint32_t> mean_offset;
  std::vector<int32_t> prec_scale_bits;  // one per dimension
};
// Scale bits that give every dimension the shift amount shift (< 0):
// mahal_frac_bits - 2 * mean_scale - prec_scale = shift.
QuantizationDesc UniformQuantization(int32_t dim, int32_t mahal_frac_bits,
                                     int32_t shift);
Container QParamsContainer(const QuantizationDesc& desc);
Container QFactorsContainer(const QuantizationDesc& desc);

// A float model file holding just "gauss_model_".
Container FloatModelContainer(const FloatTableDesc& table);
// A float model with a selection pair.
Container FloatModelContainer(const FloatTableDesc& table,
                              const FloatTableDesc& selection_table,
                              const std::vector<std::vector<int32_t>>& map);
// A hybrid or integer model file with every required chunk: the table, an
// HMM list of one one-state HMM per state, the quantisation and the
// transform.
Container QuantizedModelContainer(const IntegerTableDesc& table,
                                  const QuantizationDesc& quantization,
                                  const LintransDesc& lintrans);

// Writes bytes to path, replacing any file there; a failure is fatal.
void WriteFile(const std::string& path, const std::string& bytes);

}  // namespace testing
}  // namespace vesko

#endif  // SPEECH_VESKO3_ACOUSTIC_MODEL_TESTING_MODEL_WRITERS_H_
