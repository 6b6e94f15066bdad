/*
 * Checks Energy by direct ComputeFrame calls, through a stream, and for its Init errors. The
 * expected values follow one rule: 1 plus the sum of squares over the configured frame length,
 * then divided, rooted or logged according to the type, and finally multiplied by a scale that
 * defaults to 0.1. The added 1 makes silence come out as 0 in the log measure and as 0.1 in the
 * plain one.
 */
#include "speech/vesko3/frontend/energy.h"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/frontend/base/stream_test_util.h"

namespace vesko {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_util::ScriptedStream;

Params MakeParams(float rate, const EnergyParams& energy) {
  Params params;
  // MutableExtension creates the message when it is absent, so Params built here hold both
  // extensions that Init demands, even for a rate of 0.
  params.MutableExtension(RecognizerSessionParams::id)->set_sample_rate(rate);
  *params.MutableExtension(EnergyParams::id) = energy;
  return params;
}

EnergyParams Type(EnergyParams::EnergyType type, float frame_size_ms = 25) {
  EnergyParams energy;
  energy.set_energy_type(type);
  energy.set_frame_size_ms(frame_size_ms);
  return energy;
}

TEST(EnergyTest, MeasuresTable) {
  struct Case {
    const char* label;
    EnergyParams params;
    std::vector<float> frame;
    float expected;
  };
  std::vector<float> ramp(10);
  for (int i = 0; i < 10; ++i) ramp[i] = i - 3.5f;
  double ramp_e = 1;  // the first 4 values of ramp, at 0.5 ms and 8 kHz
  // The values -3.5, -2.5, -1.5 and -0.5 have squares that sum to 21, so ramp_e ends at 22. The
  // plain energy is then 2.2, and 44 with the scale of 2.
  for (int i = 0; i < 4; ++i) ramp_e += ramp[i] * ramp[i];
  EnergyParams scaled = Type(EnergyParams::ENERGY, 0.5);
  scaled.set_energy_scale(2);
  // At 8 kHz the default 25 ms spans 200 samples and 0.5 ms spans 4. For four ones, POWER divides
  // 1 + 4 by 4 to get 1.25, so the added 1 is divided too, and RMS takes the root of that. The
  // ramp has ten values to show that the last six do not count.
  const Case cases[] = {
      {"log of zeros", EnergyParams(), std::vector<float>(200, 0), 0.0f},
      {"energy of zeros", Type(EnergyParams::ENERGY), std::vector<float>(200, 0),
       0.1f},
      {"none as energy", Type(EnergyParams::NONE, 0.5), ramp,
       static_cast<float>(0.1 * ramp_e)},
      {"power of ones", Type(EnergyParams::POWER, 0.5), std::vector<float>(4, 1),
       0.1f * 1.25f},
      {"rms of ones", Type(EnergyParams::RMS, 0.5), std::vector<float>(4, 1),
       0.1f * std::sqrt(1.25f)},
      {"log, later values ignored", Type(EnergyParams::LOG_ENERGY, 0.5), ramp,
       static_cast<float>(0.1 * std::log(ramp_e))},
      {"scale", scaled, ramp, static_cast<float>(2 * ramp_e)},
  };
  for (const Case& c : cases) {
    Energy energy;
    energy.set_name("energy");
    ASSERT_TRUE(energy.Init(MakeParams(8000, c.params)).ok()) << c.label;
    Frame input, output;
    input.channels[0] = c.frame;
    // ComputeFrame is called without a stream around it, so the test itself gives the output frame
    // its single value.
    output.SetDimension(1);
    ASSERT_TRUE(energy.ComputeFrame(input, &output).ok()) << c.label;
    EXPECT_FLOAT_EQ(output.channels[0][0], c.expected) << c.label;
  }
}

// Fed by the default framer at 16 kHz (401 values with the pad sample), the
// energy covers the first 400 of them; a shorter frame fails and nothing is
// queued.
TEST(EnergyTest, StreamOverFramerSizedFrames) {
  auto energy = std::make_shared<Energy>();
  energy->set_name("energy");
  ASSERT_TRUE(energy->Init(MakeParams(16000, EnergyParams())).ok());
  EXPECT_EQ(energy->num_samples(), 400);

  std::vector<float> values(401, 0.0f);
  // Index 399 is the last measured value. The result is 0.1 * ln(1 + 4), about 0.161; counting
  // index 400 as well would add 1000 squared and show at once.
  values[399] = 2.0f;
  values[400] = 1000.0f;  // outside the measured part
  auto frame = testing_util::MakeFrame(7, "t", values);
  ASSERT_TRUE(energy
                  ->Connect(std::make_shared<ScriptedStream>(std::vector<ObjectPtr>{
                      testing_util::Start(), frame,
                      testing_util::MakeFrame(8, "", std::vector<float>(399, 1)),
                      testing_util::End()}))
                  .ok());
  ObjectPtr object;
  ASSERT_TRUE(energy->Read(&object).ok());
  EXPECT_EQ(testing_util::Describe(object), "S");
  ASSERT_TRUE(energy->Read(&object).ok());
  auto* out = dynamic_cast<const Frame*>(object.get());
  ASSERT_NE(out, nullptr);
  // The tag, index and timestamp must arrive on the output frame, so that a result can still be
  // matched to its input.
  EXPECT_EQ(TagOf(object), "t");
  EXPECT_EQ(out->index, 7);
  EXPECT_EQ(out->timestamp, 7000);
  EXPECT_THAT(out->channels[0],
              ElementsAre(static_cast<float>(0.1 * std::log(5.0))));

  // The capture starts just before the failing Read because the reason is expected in the log,
  // while the returned status has only a code and an empty message.
  speech::TestLogCapture log;
  Res res = energy->Read(&object);
  EXPECT_EQ(res.code(), STREAM_INVALID_FRAME_DIMENSION);
  EXPECT_STREQ(res.Message(), "");
  EXPECT_THAT(log.Text(), HasSubstr("Input frame too small: 399 vs. 400"));
}

TEST(EnergyTest, InitFailures) {
  // One object goes through all the failures and then a successful Init, which also shows that a
  // failed Init does not block a later one.
  Energy energy;
  energy.set_name("fe_energy");
  {
    speech::TestLogCapture log;
    Params params;
    // Touching the extension makes it present with default values, so the only thing Init can miss
    // here is EnergyParams.
    params.MutableExtension(RecognizerSessionParams::id);
    Res res = energy.Init(params);
    EXPECT_EQ(res.code(), INITIALIZATION_ERROR);
    EXPECT_STREQ(res.Message(), "");
    EXPECT_THAT(log.Text(),
                HasSubstr("fe_energy: Invalid base params. Does not contain "
                          "EnergyParams extension."));
  }
  {
    speech::TestLogCapture log;
    Params params;
    params.MutableExtension(EnergyParams::id);
    Res res = energy.Init(params);
    EXPECT_EQ(res.code(), INITIALIZATION_ERROR);
    EXPECT_STREQ(res.Message(), "");
    EXPECT_THAT(log.Text(),
                HasSubstr("fe_energy: Invalid base params. Energy requires "
                          "RecognizerSessionParams extension."));
  }
  EXPECT_EQ(energy.Init(MakeParams(0, EnergyParams())).code(),
            INITIALIZATION_ERROR);
  // No sample to divide by.
  EXPECT_EQ(energy.Init(MakeParams(8000, Type(EnergyParams::POWER, 0))).code(),
            INITIALIZATION_ERROR);
  // 0.01 ms at 8 kHz is 0.08 of a sample, which leaves no whole sample, just like a length of 0.
  EXPECT_EQ(energy.Init(MakeParams(8000, Type(EnergyParams::RMS, 0.01))).code(),
            INITIALIZATION_ERROR);
  // ENERGY does not divide by the sample count, yet a negative length is still refused.
  EXPECT_EQ(energy.Init(MakeParams(8000, Type(EnergyParams::ENERGY, -1))).code(),
            INITIALIZATION_ERROR);
  // A type outside the enumeration (parsed into the unknown fields) is not
  // read as LOG_ENERGY.
  EnergyParams unknown;
  // Writing 9 as an unknown varint reproduces what parsing leaves behind for an undeclared enum
  // number, without having to build serialized bytes.
  unknown.GetReflection()->MutableUnknownFields(&unknown)->AddVarint(
      EnergyParams::kEnergyTypeFieldNumber, 9);
  Res res = energy.Init(MakeParams(8000, unknown));
  EXPECT_EQ(res.code(), INITIALIZATION_ERROR);
  // This error carries its text in the status, unlike the missing-extension cases above.
  EXPECT_STREQ(res.Message(), "fe_energy: Unknown energy type.");
  // Without samples the plain energy is 1.
  ASSERT_TRUE(energy.Init(MakeParams(8000, Type(EnergyParams::ENERGY, 0))).ok());
  Frame input, output;
  // With zero samples to measure, an input without a single channel must still work: the result is
  // 0.1 * 1.
  input.channels.clear();
  output.SetDimension(1);
  ASSERT_TRUE(energy.ComputeFrame(input, &output).ok());
  EXPECT_FLOAT_EQ(output.channels[0][0], 0.1f);
}

TEST(EnergyTest, Registered) {
  std::unique_ptr<Object> object(
      ObjectRegistry::Instance::get()->Create("Energy"));
  EXPECT_NE(dynamic_cast<Energy*>(object.get()), nullptr);
}

}  // namespace
}  // namespace vesko
