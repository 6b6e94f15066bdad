// The phone recognizer's framer: its own sample rate counts only when it is
// positive, else the session's rate is used.
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/frontend/framer.h"

namespace vesko {
namespace {

TEST(PhoneFramerTest, OwnRateOnlyWhenPositive) {
  struct Case {
    bool set;         // FramerParams.sample_rate present
    float own_rate;
    float session_rate;
    int code;           // 0: Init succeeds
    int frame_samples;  // 25 ms frames at the rate used
  } cases[] = {
      {false, 0, 8000, 0, 200},
      {true, 16000, 8000, 0, 400},
      {true, 0, 8000, 0, 200},
      {true, -1, 16000, 0, 400},
      {true, 0, 0, INITIALIZATION_ERROR, 0},
      {false, 0, -8000, INITIALIZATION_ERROR, 0},
  };
  for (const Case& c : cases) {
    Params params;
    params.MutableExtension(RecognizerSessionParams::id)
        ->set_sample_rate(c.session_rate);
    FramerParams* framer_params = params.MutableExtension(FramerParams::id);
    if (c.set) framer_params->set_sample_rate(c.own_rate);
    Framer framer;
    Res res = framer.Init(params);
    if (c.code != 0) {
      EXPECT_EQ(res.code(), c.code) << c.own_rate << " " << c.session_rate;
      EXPECT_STREQ(res.Message(), "sample_rate must be positive");
      continue;
    }
    ASSERT_TRUE(res.ok()) << c.own_rate << " " << c.session_rate << ": " << res;
    EXPECT_EQ(framer.settings().frame_samples, c.frame_samples)
        << c.own_rate << " " << c.session_rate;
  }
}

}  // namespace
}  // namespace vesko
