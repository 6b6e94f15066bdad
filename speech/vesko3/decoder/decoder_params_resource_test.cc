#include "speech/vesko3/decoder/decoder_params_resource.h"

#include <string>

#include "base/logging.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/resource/resource.pb.h"

namespace vesko {
namespace {

ResourceDef Def(const std::string& text) {
  ResourceDef def;
  CHECK(google::protobuf::TextFormat::ParseFromString(text, &def)) << text;
  return def;
}

TEST(DecoderParamsResourceTest, KeepsExplicitDefaultsForTheMerge) {
  ResourceManager manager;
  ASSERT_FALSE(ResourceManager::BuildResource(
                   Def("name: 'dp' classname: 'DecoderParams' params { [vesko.DecoderParams.id] {"
                       " partial_interval_ms: 50 output_alignments: true symbol_table_ref: 'w'"
                       " stabilizer_config { stabilizer_type: MAXENT } } }"),
                   {}, &manager)
                   .IsError());
  const DecoderParams* stored = nullptr;
  ASSERT_FALSE(manager.GetResource("dp", &stored).IsError());
  EXPECT_TRUE(stored->has_partial_interval_ms());
  EXPECT_TRUE(stored->has_output_alignments());
  EXPECT_FALSE(stored->has_lm_weight());
  EXPECT_EQ(stored->stabilizer_config().stabilizer_type(), speech::StabilizerConfig::MAXENT);

  // Merged over a stream's own parameters, the defaults set explicitly win.
  DecoderParams stream;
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
  speech::TestLogCapture log;
  ResourceManager manager;
  Res status = ResourceManager::BuildResource(
      Def("name: 'dp' classname: 'DecoderParams' params { [vesko.PrefetchParams.id] {} }"), {},
      &manager);
  EXPECT_EQ(status.code(), INITIALIZATION_ERROR);
  EXPECT_STREQ(status.Message(), "");
  bool logged = false;
  for (const speech::TestLogCapture::Entry& e : log.entries()) {
    if (e.text.find("Invalid paramter: does not contain proto specific extension") !=
        std::string::npos) {
      EXPECT_EQ(e.priority, ANDROID_LOG_ERROR);
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
  const DecoderParams* stored = nullptr;
  EXPECT_TRUE(manager.GetResource("dp", &stored).IsError());
}

}  // namespace
}  // namespace vesko
