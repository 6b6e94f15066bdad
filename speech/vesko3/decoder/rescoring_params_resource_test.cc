#include "speech/vesko3/decoder/rescoring_params_resource.h"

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

TEST(RescoringParamsResourceTest, StoresACopyOfTheExtension) {
  ResourceManager manager;
  ASSERT_TRUE(ResourceManager::BuildResource(
                  Def("name: 'rp' classname: 'RescoringParams' params { "
                      "[vesko.RescoringParams.id] { type: MMAP_LOUDS_LM model_ref: 'm' "
                      "[vesko.MultipleRescoringParams.id] { mixture_weight: 0.5 } } }"),
                  {}, &manager)
                  .ok());
  const RescoringParams* stored = nullptr;
  ASSERT_TRUE(manager.GetResource("rp", &stored).ok());
  EXPECT_EQ(stored->type(), RescoringParams::MMAP_LOUDS_LM);
  EXPECT_EQ(stored->model_ref(), "m");
  EXPECT_EQ(stored->GetExtension(MultipleRescoringParams::id).mixture_weight(0), 0.5f);
}

TEST(RescoringParamsResourceTest, MissingExtension) {
  speech::TestLogCapture log;
  ResourceManager manager;
  Res status = ResourceManager::BuildResource(
      Def("name: 'rp' classname: 'RescoringParams' params { "
          "[vesko.PrefetchParams.id] {} }"),
      {}, &manager);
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
  const RescoringParams* stored = nullptr;
  EXPECT_TRUE(manager.GetResource("rp", &stored).IsError());
}

}  // namespace
}  // namespace vesko
