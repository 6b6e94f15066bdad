/*
 * Checks that frames reach the logger when logging is enabled, that nothing is logged when it is
 * disabled, and that Init makes the same demands in both cases. The fixture owns one Logger and
 * stores it in a ResourceManager, from which each stream fetches it during Init. Streams and
 * fixture thus share the logger, and the tests read its entries back through Snapshot.
 */
#include "speech/vesko3/frontend/frame_logger_stream.h"

#include <any>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/frontend/base/stream_test_util.h"
#include "speech/vesko3/frontend/frame_log.pb.h"
#include "speech/vesko3/logs/logger.h"

namespace vesko {
namespace {

using ::testing::ElementsAre;
using testing_util::End;
using testing_util::MakeFrame;
using testing_util::ReadAll;
using testing_util::ScriptedStream;
using testing_util::Start;

// Sets the session extension even when enabled is false, so a test of absent session parameters
// has to build its Params by hand.
Params LoggerParams(const std::string& feature_name, bool enabled) {
  Params params;
  params.MutableExtension(FrameLoggerParams::id)->set_feature_name(feature_name);
  params.MutableExtension(RecognizerSessionParams::id)
      ->set_enable_frame_logging(enabled);
  return params;
}

class FrameLoggerStreamTest : public testing::Test {
 protected:
  FrameLoggerStreamTest() : logger_(std::make_shared<Logger>(-1)) {
    // The stored object is itself a shared_ptr<Logger>, held by an outer shared_ptr. Init asks for
    // the inner type, so its lookup must find exactly this one.
    manager_.StoreResource(
        "logger",
        std::any(std::make_shared<const std::shared_ptr<Logger>>(logger_)));
  }

  // Mixes two frames with two signals, so the output should have four objects and the log two
  // entries.
  std::vector<ObjectPtr> Input() const {
    return {Start(), MakeFrame(0, "", {1, 2}), End(), MakeFrame(1, "t", {3})};
  }

  std::shared_ptr<Logger> logger_;
  ResourceManager manager_;
};

TEST_F(FrameLoggerStreamTest, LogsFramesWhenEnabled) {
  FrameLoggerStream stream;
  // Must precede Init, which looks up the logger there and aborts without a manager.
  stream.SetResourceManager(&manager_);
  ASSERT_TRUE(stream.Init(LoggerParams("mfcc", true)).ok());
  ASSERT_TRUE(stream.Connect(std::make_shared<ScriptedStream>(Input())).ok());
  EXPECT_THAT(ReadAll(&stream), ElementsAre("S", "0=1,2", "E", "t1=3"));
  std::vector<std::string> logged;
  for (const Loggable& item : logger_->Snapshot()) {
    // Stops at an entry of another kind, for which GetExtension would quietly return an empty
    // FrameLog.
    ASSERT_TRUE(item.HasExtension(FrameLog::log_id));
    const FrameLog& log = item.GetExtension(FrameLog::log_id);
    EXPECT_EQ(log.feature_name(), "mfcc");
    std::string values;
    // Digits are joined without a separator, so the values 1 and 2 become "12".
    for (float v : log.features()) values += std::to_string(static_cast<int>(v));
    logged.push_back(values);
  }
  EXPECT_THAT(logged, ElementsAre("12", "3"));
}

TEST_F(FrameLoggerStreamTest, DisabledPassesEverythingButStillChecksInit) {
  FrameLoggerStream stream;
  stream.SetResourceManager(&manager_);
  ASSERT_TRUE(stream.Init(LoggerParams("mfcc", false)).ok());
  ASSERT_TRUE(stream.Connect(std::make_shared<ScriptedStream>(Input())).ok());
  EXPECT_THAT(ReadAll(&stream), ElementsAre("S", "0=1,2", "E", "t1=3"));
  // The same four objects came through, but the logger stayed empty.
  EXPECT_TRUE(logger_->Snapshot().empty());

  // Absent session params read as disabled.
  Params no_session;
  no_session.MutableExtension(FrameLoggerParams::id)->set_feature_name("f");
  ASSERT_TRUE(stream.Init(no_session).ok());
  EXPECT_FALSE(stream.enabled());

  // The extension and the feature name are checked before the logger is looked up, so these two
  // errors do not depend on the manager.
  Res missing = stream.Init(Params());
  EXPECT_TRUE(missing.Is(INITIALIZATION_ERROR));
  EXPECT_STREQ(missing.Message(), "Params must contain FrameLoggerParmas extension");
  Res unnamed = stream.Init(LoggerParams("", false));
  EXPECT_TRUE(unnamed.Is(INITIALIZATION_ERROR));
  EXPECT_STREQ(unnamed.Message(), "Must specify a feature name");

  ResourceManager empty;
  FrameLoggerStream no_logger;
  no_logger.SetResourceManager(&empty);
  ResourceManager probe;
  const std::shared_ptr<Logger>* unused = nullptr;
  // Takes the expected error from a direct lookup in another empty manager, so the test follows
  // whatever code and text GetResource reports.
  const Res expected = probe.GetResource<std::shared_ptr<Logger>>("logger", &unused);
  // Logging is off here, yet the missing logger still makes Init fail.
  const Res res = no_logger.Init(LoggerParams("mfcc", false));
  EXPECT_TRUE(res.IsError());
  EXPECT_EQ(res.code(), expected.code());
  EXPECT_EQ(res.ToString(), expected.ToString());
}

}  // namespace
}  // namespace vesko
