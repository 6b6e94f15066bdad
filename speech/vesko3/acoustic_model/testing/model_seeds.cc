#include "speech/vesko3/acoustic_model/testing/model_seeds.h"

#include <cstdint>

#include "speech/vesko3/acoustic_model/testing/model_writers.h"

namespace vesko {
namespace testing {

std::vector<ModelFileSeed> ModelFileSeeds() {
  std::vector<ModelFileSeed> seeds;
  seeds.push_back({"hmm_list", ModelFileSeed::kHmmList,
                   HmmListContainer({{10, 11, 12}, {}, {40}}).Serialize()});

  LintransDesc two_classes = IdentityLintrans(2);
  two_classes.classes.push_back({1, 2, {0.5f, -1.0f}, {3.0f}, 2.0f});
  two_classes.num_states = 3;
  two_classes.regression_class_map = std::vector<int32_t>{0, 1, 1};
  seeds.push_back({"lintrans", ModelFileSeed::kLintrans,
                   LintransContainer(two_classes).Serialize()});
  // One class serves every state: num_states_ past its (absent) map.
  LintransDesc one_class = IdentityLintrans(2);
  one_class.num_states = 1 << 30;
  seeds.push_back({"lintrans_one_class", ModelFileSeed::kLintrans,
                   LintransContainer(one_class).Serialize()});

  const FloatTableDesc states = FloatTable(
      2, {{{-0.5f, 1.0f, {0, 1}, {1, 2}}, {-1.0f, 2.0f, {3, 4}, {2, 1}}},
          {{-0.2f, 0.5f, {5, 6}, {1, 1}}}});
  const FloatTableDesc centroids =
      FloatTable(2, {{{0, 0, {0, 0}, {1, 1}}}, {{0, 0, {5, 5}, {1, 1}}}});
  const std::vector<std::vector<int32_t>> map = {{0, 0, 0, 1}, {1, 0}};
  seeds.push_back({"float_model", ModelFileSeed::kFloatModel,
                   FloatModelContainer(states).Serialize()});
  Container full = FloatModelContainer(states, centroids, map);
  full.SetNested("hmm_list_", HmmListContainer({{0, 1}, {1}}));
  LintransDesc lintrans = IdentityLintrans(2);
  lintrans.classes.push_back(lintrans.classes[0]);
  lintrans.num_states = 2;
  lintrans.regression_class_map = std::vector<int32_t>{1, 0};
  full.SetNested("lintrans_", LintransContainer(lintrans));
  seeds.push_back({"float_model_full", ModelFileSeed::kFloatModel,
                   full.Serialize()});

  const IntegerTableDesc quantized = IntegerTable(
      9, {{{3, 100, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 3, 4, 5, 6, 7, 8, 9}}},
          {{4, 200, {-1, -2, -3, -4, -5, -6, -7, -8, -9},
            {9, 8, 7, 6, 5, 4, 3, 2, 1}}}});
  const IntegerTableDesc quantized_centroids =
      IntegerTable(9, {{{0, 0, std::vector<int8_t>(9, 0),
                         std::vector<uint16_t>(9, 1)}}});
  Container integer = QuantizedModelContainer(
      quantized, UniformQuantization(9, 8, -10), IdentityLintrans(9));
  integer.SetNested("gauss_selection_model_",
                    GaussTableContainer(quantized_centroids));
  integer.SetNested("gauss_selection_map_",
                    SelectionMapContainer({{0, 0, 1, 0}}));
  seeds.push_back({"quantized_model", ModelFileSeed::kQuantizedModel,
                   integer.Serialize()});
  return seeds;
}

}  // namespace testing
}  // namespace vesko
