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

LintransDesc IdentityLintrans(int32_t dim) {
  LintransDesc desc;
  desc.base_dim = desc.source_dim = desc.project_dim = dim;
  LintransClass identity;
  identity.rows = identity.cols = dim;
  identity.a.assign(static_cast<size_t>(dim) * dim, 0.0f);
  for (int32_t i = 0; i < dim; ++i) identity.a[i * dim + i] = 1.0f;
  identity.b.assign(dim, 0.0f);
  desc.classes.push_back(identity);
  return desc;
}

Container LintransContainer(const LintransDesc& desc) {
  Container c;
  c.Set("base_dim_", ScalarPayload<int32_t>(desc.base_dim));
  c.Set("left_win_", ScalarPayload<int32_t>(desc.left_win));
  c.Set("right_win_", ScalarPayload<int32_t>(desc.right_win));
  c.Set("source_dim_", ScalarPayload<int32_t>(desc.source_dim));
  c.Set("project_dim_", ScalarPayload<int32_t>(desc.project_dim));
  c.Set("num_states_", ScalarPayload<int32_t>(desc.num_states));
  std::vector<std::string> a;
  std::vector<std::string> b;
  std::vector<float> log_determinants;
  for (const LintransClass& rc : desc.classes) {
    a.push_back(Array2DPayload(rc.rows, rc.cols, rc.a));
    b.push_back(ArrayPayload(rc.b));
    log_determinants.push_back(rc.log_determinant);
  }
  c.Set("A_", ListPayload(a));
  c.Set("b_", ListPayload(b));
  c.Set("log_determinants_", ArrayPayload(log_determinants));
  if (desc.regression_class_map) {
    c.Set("regression_class_map_", ArrayPayload(*desc.regression_class_map));
  }
  return c;
}

namespace {

template <typename M, typename P, typename W, typename C>
GaussTableDesc<M, P, W, C> TableOf(
    int32_t dim, const std::vector<std::vector<Component<M, P, W, C>>>& states) {
  GaussTableDesc<M, P, W, C> desc;
  desc.num_states = static_cast<int32_t>(states.size());
  desc.vecdim = dim;
  int32_t offset = 0;
  for (const auto& components : states) {
    desc.mixsize.push_back(static_cast<int32_t>(components.size()));
    desc.mix_offset.push_back(offset);
    offset += static_cast<int32_t>(components.size());
    for (const auto& component : components) {
      CHECK_EQ(component.means.size(), static_cast<size_t>(dim));
      CHECK_EQ(component.precisions.size(), static_cast<size_t>(dim));
      desc.weights.push_back(component.weight);
      desc.gauss_const.push_back(component.gauss_const);
      desc.means.insert(desc.means.end(), component.means.begin(),
                        component.means.end());
      desc.covprec.insert(desc.covprec.end(), component.precisions.begin(),
                          component.precisions.end());
    }
  }
  return desc;
}

template <typename Desc>
Container TableContainer(const Desc& desc) {
  Container c;
  c.Set("num_states_", ScalarPayload<int32_t>(desc.num_states));
  c.Set("model_status_", ScalarPayload<int32_t>(desc.model_status));
  c.Set("model_order_", ScalarPayload<int32_t>(desc.model_order));
  c.Set("vecdim_", ScalarPayload<int32_t>(desc.vecdim));
  c.Set("covariance_type_", ScalarPayload<int32_t>(desc.covariance_type));
  c.Set("covsize_",
        ScalarPayload<int32_t>(desc.covsize < 0 ? desc.vecdim : desc.covsize));
  c.Set("num_mix_comps_",
        ScalarPayload<int32_t>(desc.num_mix_comps < 0
                                   ? static_cast<int32_t>(desc.weights.size())
                                   : desc.num_mix_comps));
  c.Set("feature_type_", StringPayload(desc.feature_type));
  c.Set("mixsize_", ArrayPayload(desc.mixsize));
  c.Set("mix_offset_", ArrayPayload(desc.mix_offset));
  c.Set("weights_", ArrayPayload(desc.weights));
  c.Set("means_", ArrayPayload(desc.means));
  c.Set("covprec_", ArrayPayload(desc.covprec));
  c.Set("gauss_const_", ArrayPayload(desc.gauss_const));
  return c;
}

}  // namespace

FloatTableDesc FloatTable(int32_t dim,
                          const std::vector<std::vector<FloatComponent>>& states) {
  return TableOf(dim, states);
}

IntegerTableDesc IntegerTable(
    int32_t dim, const std::vector<std::vector<IntegerComponent>>& states) {
  return TableOf(dim, states);
}

Container GaussTableContainer(const FloatTableDesc& desc) {
  return TableContainer(desc);
}

Container GaussTableContainer(const IntegerTableDesc& desc) {
  return TableContainer(desc);
}

Container SelectionMapContainer(const std::vector<std::vector<int32_t>>& entries) {
  std::vector<std::string> arrays;
  for (const auto& entry : entries) arrays.push_back(ArrayPayload(entry));
  Container c;
  c.Set("data_", ListPayload(arrays));
  return c;
}

QuantizationDesc UniformQuantization(int32_t dim, int32_t mahal_frac_bits,
                                     int32_t shift) {
  QuantizationDesc desc;
  desc.mahal_frac_bits = mahal_frac_bits;
  // mahal_frac_bits - 2 * mean_scale - prec_scale = shift, with mean_scale 0.
  desc.mean_scale_bits.assign(dim, 0);
  desc.prec_scale_bits.assign(dim, mahal_frac_bits - shift);
  desc.mean_offset.assign(dim, 0);
  return desc;
}

Container QParamsContainer(const QuantizationDesc& desc) {
  Container c;
  c.Set("mean_bits", ScalarPayload<int32_t>(desc.mean_bits));
  c.Set("prec_bits", ScalarPayload<int32_t>(desc.prec_bits));
  c.Set("mahal_bits", ScalarPayload<int32_t>(desc.mahal_bits));
  c.Set("mahal_frac_bits", ScalarPayload<int32_t>(desc.mahal_frac_bits));
  return c;
}

Container QFactorsContainer(const QuantizationDesc& desc) {
  Container c;
  c.Set("mean_scale_bits", ArrayPayload(desc.mean_scale_bits));
  c.Set("mean_offset", ArrayPayload(desc.mean_offset));
  c.Set("prec_scale_bits", ArrayPayload(desc.prec_scale_bits));
  return c;
}

Container FloatModelContainer(const FloatTableDesc& table) {
  Container c;
  c.SetNested("gauss_model_", GaussTableContainer(table));
  return c;
}

Container FloatModelContainer(const FloatTableDesc& table,
                              const FloatTableDesc& selection_table,
                              const std::vector<std::vector<int32_t>>& map) {
  Container c = FloatModelContainer(table);
  c.SetNested("gauss_selection_model_", GaussTableContainer(selection_table));
  c.SetNested("gauss_selection_map_", SelectionMapContainer(map));
  return c;
}

Container QuantizedModelContainer(const IntegerTableDesc& table,
                                  const QuantizationDesc& quantization,
                                  const LintransDesc& lintrans) {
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
