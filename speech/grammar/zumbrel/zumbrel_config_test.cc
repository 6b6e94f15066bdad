/*
 * Pins the values that the messages report when nothing has been set, both on a bare DecoderConfig
 * and through a ZumbrelConfig, and shows which step makes the larger message complete.
 */
#include "gtest/gtest.h"
#include "speech/grammar/zumbrel/zumbrel_config.pb.h"

namespace speech {
namespace zumbrel {
namespace {

TEST(ZumbrelConfigTest, Defaults) {
  DecoderConfig decoder;
  ASSERT_TRUE(decoder.ParseFromString(""));
  EXPECT_EQ(decoder.num_of_active_states(), 50);
  EXPECT_FALSE(decoder.on_the_fly_composition());
  EXPECT_TRUE(decoder.retain_only_best_hypotheses());

  ZumbrelConfig config;
  config.set_language("en-US");
  config.mutable_validator_manager_config()->set_dot_in_emails("dot");
  config.mutable_validator_manager_config()->set_at_in_emails("at");
  config.mutable_validator_manager_config()->set_dot_in_urls("dot");
  EXPECT_FALSE(config.IsInitialized());
  // These reads return the default instance and do not add the submessage to config, so the
  // message is as incomplete after them as before.
  EXPECT_EQ(config.decoder_config().num_of_active_states(), 50);
  EXPECT_FALSE(config.decoder_config().on_the_fly_composition());
  EXPECT_TRUE(config.decoder_config().retain_only_best_hypotheses());
  EXPECT_EQ(config.ins_err_score(), 0);
  EXPECT_FALSE(config.canonicalize_to_full_contacts());
  // Calling the mutable accessor is enough to mark the submessage present, with none of its fields
  // set.
  config.mutable_decoder_config();
  EXPECT_TRUE(config.IsInitialized());

  ActionConfig action;
  action.set_far_data("");
  EXPECT_TRUE(action.has_far_data());
  EXPECT_FALSE(action.use_edited_fst());
}

}  // namespace
}  // namespace zumbrel
}  // namespace speech
