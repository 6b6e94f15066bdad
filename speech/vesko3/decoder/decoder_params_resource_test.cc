/*
 * Follows shared decoder parameters from a text definition through the ResourceManager to the
 * merge over a stream's own message. What counts is field presence, because MergeFrom copies a
 * scalar only if it is set in the source.
 */
#include "speech/vesko3/decoder/decoder_params_resource.h"

#include "gtest/gtest.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/decoder/testing/params_resource_checks.h"

namespace vesko {
namespace {

using testing::ParseResourceDef;

TEST(DecoderParamsResourceTest, KeepsExplicitDefaultsForTheMerge) {
  ResourceManager manager;
  ASSERT_FALSE(ResourceManager::BuildResource(
                   ParseResourceDef(
                       "name: 'dp' classname: 'DecoderParams' params { [vesko.DecoderParams.id] {"
                       " partial_interval_ms: 50 output_alignments: true symbol_table_ref: 'w'"
                       " stabilizer_config { stabilizer_type: MAXENT } } }"),
                   {}, &manager)
                   .IsError());
  const DecoderParams* stored = nullptr;
  ASSERT_FALSE(manager.GetResource("dp", &stored).IsError());
  // 50 and true are also the declared defaults, so the values alone couldn't show that the
  // definition set them.
  EXPECT_TRUE(stored->has_partial_interval_ms());
  EXPECT_TRUE(stored->has_output_alignments());
  EXPECT_FALSE(stored->has_lm_weight());
  EXPECT_EQ(stored->stabilizer_config().stabilizer_type(), speech::StabilizerConfig::MAXENT);

  // Merged over a stream's own parameters, the defaults set explicitly win.
  DecoderParams stream;
  // Both values differ from the stored ones, so the merge has to change them; lm_weight is unset
  // in the resource, so 3 must survive.
  stream.set_partial_interval_ms(200);
  stream.set_output_alignments(false);
  stream.set_lm_weight(3);
  stream.MergeFrom(*stored);
  EXPECT_EQ(stream.partial_interval_ms(), 50);
  EXPECT_TRUE(stream.output_alignments());
  EXPECT_EQ(stream.lm_weight(), 3);
  EXPECT_EQ(stream.symbol_table_ref(), "w");
}

TEST(DecoderParamsResourceTest, MissingExtension) {
  testing::ExpectRefusesParamsWithoutExtension<DecoderParams>("dp", "DecoderParams");
}

}  // namespace
}  // namespace vesko
