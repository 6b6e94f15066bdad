// The phone recognizer's energy stream: its own sample rate counts when it
// is positive.
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/frontend/energy.h"

namespace vesko {

TEST(PhoneEnergyTest, OwnRateOnlyWhenPositive) {
  struct Case {
    bool set;  // sample_rate_override present
    float own_rate;
    float session_rate;
    int samples;  // of 25 ms at the rate used; -1: Init fails
  } cases[] = {
      {false, 0, 8000, 200},
      {true, 16000, 8000, 400},
      {true, 0, 8000, 200},
      {true, -1, 16000, 400},
      {true, 16000, 0, 400},
      {true, 0, 0, -1},
      {false, 0, -8000, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.set << " " << c.own_rate << " "
                                    << c.session_rate);
    Params params;
    params.MutableExtension(RecognizerSessionParams::id)
        ->set_sample_rate(c.session_rate);
    EnergyParams* energy_params = params.MutableExtension(EnergyParams::id);
    if (c.set) energy_params->set_sample_rate_override(c.own_rate);
    Energy energy;
    energy.set_name("energy");
    const Res res = energy.Init(params);
    if (c.samples < 0) {
      EXPECT_EQ(res.code(), INITIALIZATION_ERROR);
      continue;
    }
    ASSERT_TRUE(res.ok()) << res;
    EXPECT_EQ(energy.num_samples(), c.samples);
    // A frame one sample short of the count is refused.
    Frame input, output;
    input.channels[0].assign(c.samples - 1, 1.0f);
    output.SetDimension(1);
    EXPECT_EQ(energy.ComputeFrame(input, &output).code(),
              STREAM_INVALID_FRAME_DIMENSION);
  }
}

}  // namespace vesko
