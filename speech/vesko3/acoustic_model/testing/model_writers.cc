#include "speech/vesko3/acoustic_model/testing/model_writers.h"

#include <fstream>

#include "base/logging.h"

namespace vesko {
namespace testing {

using mirrordata::testing::Array2DPayload;
using mirrordata::testing::ArrayPayload;
using mirrordata::testing::ListPayload;
using mirrordata::testing::ScalarPayload;
using mirrordata::testing::StringPayload;

Container HmmListContainer(const std::vector<std::vector<int32_t>>& hmms) {
  std::vector<int32_t> sizes;
  std::vector<int32_t> states;
  for (const auto& hmm : hmms) {
    sizes.push_back(static_cast<int32_t>(hmm.size()));
    states.insert(states.end(), hmm.begin(), hmm.end());
  }
  return HmmListContainer(sizes, states);
}

Container HmmListContainer(const std::vector<int32_t>& sizes,
                           const std::vector<int32_t>& states) {
  Container c;
  c.Set("sizes_", ArrayPayload(sizes));
  c.Set("states_", ArrayPayload(states));
  return c;
}

LintransSpec IdentityLintrans(int32_t dim) {
  LintransSpec spec;
  spec.base_dim = spec.source_dim = spec.project_dim = dim;
  LintransClass identity;
  identity.rows = identity.cols = dim;
  identity.a.assign(static_cast<size_t>(dim) * dim, 0.0f);
  for (int32_t i = 0; i < dim; ++i) identity.a[i * dim + i] = 1.0f;
  identity.b.assign(dim, 0.0f);
  spec.classes.push_back(identity);
  return spec;
}

Container LintransContainer(const LintransSpec& spec) {
  Container c;
  c.Set("base_dim_", ScalarPayload<int32_t>(spec.base_dim));
  c.Set("left_win_", ScalarPayload<int32_t>(spec.left_win));
  c.Set("right_win_", ScalarPayload<int32_t>(spec.right_win));
  c.Set("source_dim_", ScalarPayload<int32_t>(spec.source_dim));
  c.Set("project_dim_", ScalarPayload<int32_t>(spec.project_dim));
  c.Set("num_states_", ScalarPayload<int32_t>(spec.num_states));
  std::vector<std::string> a;
  std::vector<std::string> b;
  std::vector<float> log_determinants;
  for (const LintransClass& rc : spec.classes) {
    a.push_back(Array2DPayload(rc.rows, rc.cols, rc.a));
    b.push_back(ArrayPayload(rc.b));
    log_determinants.push_back(rc.log_determinant);
  }
  c.Set("A_", ListPayload(a));
  c.Set("b_", ListPayload(b));
  c.Set("log_determinants_", ArrayPayload(log_determinants));
  if (spec.regression_class_map) {
    c.Set("regression_class_map_", ArrayPayload(*spec.regression_class_map));
  }
  return c;
}

namespace {

template <typename M, typename P, typename W, typename C>
GaussTableSpec<M, P, W, C> TableOf(
    int32_t dim, const std::vector<std::vector<Component<M, P, W, C>>>& states) {
  GaussTableSpec<M, P, W, C> spec;
  spec.num_states = static_cast<int32_t>(states.size());
  spec.vecdim = dim;
  int32_t offset = 0;
  for (const auto& components : states) {
    spec.mixsize.push_back(static_cast<int32_t>(components.size()));
    spec.mix_offset.push_back(offset);
    offset += static_cast<int32_t>(components.size());
    for (const auto& component : components) {
      CHECK_EQ(component.means.size(), static_cast<size_t>(dim));
      CHECK_EQ(component.precisions.size(), static_cast<size_t>(dim));
      spec.weights.push_back(component.weight);
      spec.gauss_const.push_back(component.gauss_const);
      spec.means.insert(spec.means.end(), component.means.begin(),
                        component.means.end());
      spec.covprec.insert(spec.covprec.end(), component.precisions.begin(),
                          component.precisions.end());
    }
  }
  return spec;
}

template <typename Spec>
Container TableContainer(const Spec& spec) {
  Container c;
  c.Set("num_states_", ScalarPayload<int32_t>(spec.num_states));
  c.Set("model_status_", ScalarPayload<int32_t>(spec.model_status));
  c.Set("model_order_", ScalarPayload<int32_t>(spec.model_order));
  c.Set("vecdim_", ScalarPayload<int32_t>(spec.vecdim));
  c.Set("covariance_type_", ScalarPayload<int32_t>(spec.covariance_type));
  c.Set("covsize_",
        ScalarPayload<int32_t>(spec.covsize < 0 ? spec.vecdim : spec.covsize));
  c.Set("num_mix_comps_",
        ScalarPayload<int32_t>(spec.num_mix_comps < 0
                                   ? static_cast<int32_t>(spec.weights.size())
                                   : spec.num_mix_comps));
  c.Set("feature_type_", StringPayload(spec.feature_type));
  c.Set("mixsize_", ArrayPayload(spec.mixsize));
  c.Set("mix_offset_", ArrayPayload(spec.mix_offset));
  c.Set("weights_", ArrayPayload(spec.weights));
  c.Set("means_", ArrayPayload(spec.means));
  c.Set("covprec_", ArrayPayload(spec.covprec));
  c.Set("gauss_const_", ArrayPayload(spec.gauss_const));
  return c;
}

}  // namespace

FloatTableSpec FloatTable(int32_t dim,
                          const std::vector<std::vector<FloatComponent>>& states) {
  return TableOf(dim, states);
}

IntegerTableSpec IntegerTable(
    int32_t dim, const std::vector<std::vector<IntegerComponent>>& states) {
  return TableOf(dim, states);
}

Container GaussTableContainer(const FloatTableSpec& spec) {
  return TableContainer(spec);
}

Container GaussTableContainer(const IntegerTableSpec& spec) {
  return TableContainer(spec);
}

Container SelectionMapContainer(const std::vector<std::vector<int32_t>>& entries) {
  std::vector<std::string> arrays;
  for (const auto& entry : entries) arrays.push_back(ArrayPayload(entry));
  Container c;
  c.Set("data_", ListPayload(arrays));
  return c;
}

QuantizationSpec UniformQuantization(int32_t dim, int32_t mahal_frac_bits,
                                     int32_t shift) {
  QuantizationSpec spec;
  spec.mahal_frac_bits = mahal_frac_bits;
  // mahal_frac_bits - 2 * mean_scale - prec_scale = shift, with mean_scale 0.
  spec.mean_scale_bits.assign(dim, 0);
  spec.prec_scale_bits.assign(dim, mahal_frac_bits - shift);
  spec.mean_offset.assign(dim, 0);
  return spec;
}

Container QParamsContainer(const QuantizationSpec& spec) {
  Container c;
  c.Set("mean_bits", ScalarPayload<int32_t>(spec.mean_bits));
  c.Set("prec_bits", ScalarPayload<int32_t>(spec.prec_bits));
  c.Set("mahal_bits", ScalarPayload<int32_t>(spec.mahal_bits));
  c.Set("mahal_frac_bits", ScalarPayload<int32_t>(spec.mahal_frac_bits));
  return c;
}

Container QFactorsContainer(const QuantizationSpec& spec) {
  Container c;
  c.Set("mean_scale_bits", ArrayPayload(spec.mean_scale_bits));
  c.Set("mean_offset", ArrayPayload(spec.mean_offset));
  c.Set("prec_scale_bits", ArrayPayload(spec.prec_scale_bits));
  return c;
}

Container FloatModelContainer(const FloatTableSpec& table) {
  Container c;
  c.SetNested("gauss_model_", GaussTableContainer(table));
  return c;
}

Container FloatModelContainer(const FloatTableSpec& table,
                              const FloatTableSpec& selection_table,
                              const std::vector<std::vector<int32_t>>& map) {
  Container c = FloatModelContainer(table);
  c.SetNested("gauss_selection_model_", GaussTableContainer(selection_table));
  c.SetNested("gauss_selection_map_", SelectionMapContainer(map));
  return c;
}

Container QuantizedModelContainer(const IntegerTableSpec& table,
                                  const QuantizationSpec& quantization,
                                  const LintransSpec& lintrans) {
  std::vector<std::vector<int32_t>> hmms;
  for (int32_t s = 0; s < table.num_states; ++s) hmms.push_back({s});
  Container c;
  c.SetNested("gauss_model_", GaussTableContainer(table));
  c.SetNested("hmm_list_", HmmListContainer(hmms));
  c.SetNested("qparams_", QParamsContainer(quantization));
  c.SetNested("qfactors_", QFactorsContainer(quantization));
  c.SetNested("lintrans_", LintransContainer(lintrans));
  return c;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  CHECK(out.good()) << "cannot write " << path;
}

}  // namespace testing
}  // namespace vesko
