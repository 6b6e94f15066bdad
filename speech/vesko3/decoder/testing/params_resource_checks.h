// Test support for the resources that store a copy of one Params extension:
// a definition parsed from text, and the check that a definition lacking
// the extension is refused.
#ifndef SPEECH_VESKO3_DECODER_TESTING_PARAMS_RESOURCE_CHECKS_H_
#define SPEECH_VESKO3_DECODER_TESTING_PARAMS_RESOURCE_CHECKS_H_

#include <string>

#include "base/logging.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/resource/resource.pb.h"

namespace vesko {
namespace testing {

// The definition in text form; text that does not parse is a fatal test
// error.
inline ResourceDef ParseResourceDef(const std::string& text) {
  ResourceDef def;
  CHECK(google::protobuf::TextFormat::ParseFromString(text, &def)) << text;
  return def;
}

// Builds the resource name of class classname (storing a T) from params
// holding another message's extension only: the build fails with
// INITIALIZATION_ERROR and an empty message, logs the missing extension as
// an error, and stores nothing under name.
template <typename T>
void ExpectRefusesParamsWithoutExtension(const std::string& name,
                                         const std::string& classname) {
  speech::TestLogCapture log;
  ResourceManager manager;
  Res status = ResourceManager::BuildResource(
      ParseResourceDef("name: '" + name + "' classname: '" + classname +
                       "' params { [vesko.PrefetchParams.id] {} }"),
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
  const T* stored = nullptr;
  EXPECT_TRUE(manager.GetResource(name, &stored).IsError());
}

}  // namespace testing
}  // namespace vesko

#endif  // SPEECH_VESKO3_DECODER_TESTING_PARAMS_RESOURCE_CHECKS_H_
