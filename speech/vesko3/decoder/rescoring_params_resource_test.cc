/*
 * Builds a resource from a text definition and reads it back by name from the manager, then checks
 * that a definition lacking the extension is refused.
 */
#include "speech/vesko3/decoder/rescoring_params_resource.h"

#include "gtest/gtest.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/decoder/testing/params_resource_checks.h"

namespace vesko {
namespace {

using testing::ParseResourceDef;

TEST(RescoringParamsResourceTest, StoresACopyOfTheExtension) {
  ResourceManager manager;
  ASSERT_TRUE(ResourceManager::BuildResource(
                  ParseResourceDef(
                      "name: 'rp' classname: 'RescoringParams' params { "
                      "[vesko.RescoringParams.id] { type: MMAP_LOUDS_LM model_ref: 'm' "
                      "[vesko.MultipleRescoringParams.id] { mixture_weight: 0.5 } } }"),
                  {}, &manager)
                  .ok());
  const RescoringParams* stored = nullptr;
  ASSERT_TRUE(manager.GetResource("rp", &stored).ok());
  EXPECT_EQ(stored->type(), RescoringParams::MMAP_LOUDS_LM);
  EXPECT_EQ(stored->model_ref(), "m");
  // The nested extension must be copied along with the plain fields; 0.5 is exact in binary, so
  // plain equality holds.
  EXPECT_EQ(stored->GetExtension(MultipleRescoringParams::id).mixture_weight(0), 0.5f);
}

TEST(RescoringParamsResourceTest, MissingExtension) {
  // The shared helper takes the resource name and class.
  testing::ExpectRefusesParamsWithoutExtension<RescoringParams>("rp", "RescoringParams");
}

}  // namespace
}  // namespace vesko
