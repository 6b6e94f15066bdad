/*
 * Checks the subtraction factor by itself and whole frames sent through Init, Connect and Read.
 * Bins fixes the bin count by hand and leaves the other settings at their defaults, on which the
 * expected numbers rest. Clean runs a single frame through a fresh stream, so no state passes from
 * one case to the next.
 */
#include "speech/vesko3/frontend/spectral_subtractor.h"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/frontend/base/stream_test_util.h"
#include "speech/vesko3/frontend/fft.pb.h"

namespace vesko {
namespace {

using ::testing::HasSubstr;
using testing_util::ScriptedStream;

// With auto_input_size off, Init succeeds without session or FFT params.
Params Bins(int bins) {
  Params params;
  SpectralSubtractorParams* p = params.MutableExtension(SpectralSubtractorParams::id);
  p->set_auto_input_size(false);
  p->set_number_channels_spectra(bins);
  return params;
}

// Cleans one frame of [x | P | F]; *status gets the read's status.
std::vector<float> Clean(const Params& params, std::vector<float> values,
                         Res* status = nullptr) {
  SpectralSubtractor stream;
  stream.set_name("sub");
  Res res = stream.Init(params);
  EXPECT_TRUE(res.ok()) << res.ToString();
  // Tag, index and timestamp get distinct values so that the checks after Read can see them reach
  // the output.
  auto frame = std::make_shared<TaggedObject<Frame>>("t");
  frame->index = 4;
  frame->timestamp = 40;
  frame->channels[0] = std::move(values);
  EXPECT_TRUE(stream.Connect(std::make_shared<ScriptedStream>(
                                 std::vector<ObjectPtr>{frame}))
                  .ok());
  ObjectPtr out;
  res = stream.Read(&out);
  // Stored before the early return: a caller expecting an error gets the status as well as an
  // empty vector.
  if (status != nullptr) *status = res;
  if (res.IsError()) return {};
  const auto& result = dynamic_cast<const TaggedObject<Frame>&>(*out);
  EXPECT_EQ(result.tag(), "t");
  EXPECT_EQ(result.index, 4);
  EXPECT_EQ(result.timestamp, 40);
  return result.channels[0];
}

// (43 - 16) / 54 = 0.5 halves 0.7 to 0.35, and (27 - 10) / 34 = 0.5 halves that to 0.175. The
// zeros are compared exactly: one is returned as a literal, the other is a product with the scale
// 0.
TEST(SpectralSubtractorTest, Factor) {
  SpectralSubtractor stream;
  ASSERT_TRUE(stream.Init(Bins(1)).ok());
  // Halfway between the noise thresholds (16, 70) and the SNR ones (10, 44).
  EXPECT_NEAR(stream.Factor(43, 27), 0.175f, 1e-6);
  EXPECT_EQ(stream.Factor(15.9f, 0), 0.0f);
  EXPECT_NEAR(stream.Factor(100, 5), 0.7f, 1e-6);
  EXPECT_EQ(stream.Factor(100, 44.5f), 0.0f);
}

// The float just below 20 and 20 itself take the low scale 1, the float just above takes 0.25, so
// the factor drops from 0.7 to 0.175 with no ramp between.
TEST(SpectralSubtractorTest, EqualSnrThresholdsAreAStep) {
  Params params = Bins(1);
  SpectralSubtractorParams* p = params.MutableExtension(SpectralSubtractorParams::id);
  p->set_snr_low_subtraction_threshold(20);
  p->set_snr_high_subtraction_threshold(20);
  p->set_snr_high_scale(0.25f);
  SpectralSubtractor stream;
  ASSERT_TRUE(stream.Init(params).ok());
  // Noise 100 is past the high noise threshold: the noise term is 0.7.
  EXPECT_FLOAT_EQ(stream.Factor(100, std::nextafter(20.0f, 0.0f)), 0.7f);
  EXPECT_FLOAT_EQ(stream.Factor(100, 20.0f), 0.7f);
  EXPECT_FLOAT_EQ(stream.Factor(100, std::nextafter(20.0f, 100.0f)), 0.175f);
}

TEST(SpectralSubtractorTest, Bins) {
  // P / F = 10^2.7 gives 27 dB; sqrt(F) = 43.
  const float f = 43.0f * 43.0f;
  const float p = f * std::pow(10.0f, 2.7f);
  // In the floor case 7 - 0.175 x 43 = -0.525 lies below 0.2 x 7 = 1.4, and 1.4 squared is 1.96. A
  // ratio P / F of 1e5 is 50 dB, past the upper SNR threshold.
  const struct {
    const char* name;
    float x, p, f, out;
  } cases[] = {
      // sqrt(x) = 100: 100 - 0.175 * 43 = 92.475.
      {"alpha 0.175", 10000, p, f, 92.475f * 92.475f},
      {"sqrt F below 16 keeps the value", 500, 1e6f, 15.9f * 15.9f, 500},
      {"SNR above 44 dB subtracts nothing", 10000, f * 1e5f, f, 10000},
      // sqrt(x) = 7 would go below 0.2 x 7: the floor 0.04 x.
      {"floor", 49, p, f, 0.04f * 49},
      {"negative power", -5, p, f, 0},
  };
  for (const auto& c : cases) {
    const std::vector<float> out = Clean(Bins(1), {c.x, c.p, c.f});
    ASSERT_EQ(out.size(), 1u) << c.name;
    // The tolerance is relative for large powers and an absolute 0.001 where the expected power is
    // below 1.
    EXPECT_NEAR(out[0], c.out, 1e-3 * std::max(1.0f, c.out)) << c.name;
  }
}

TEST(SpectralSubtractorTest, SizesFromTheFft) {
  Params params;
  params.MutableExtension(RecognizerSessionParams::id)->set_sample_rate(16000);
  // Asking for the mutable extension is enough to make it present, with its fields at their
  // defaults.
  params.MutableExtension(FftParams::id);
  params.MutableExtension(SpectralSubtractorParams::id);
  // 771 = 3 x 257, the spectrum and two noise levels.
  const std::vector<float> out = Clean(params, std::vector<float>(771, 1.0f));
  EXPECT_EQ(out.size(), 257u);

  Res res;
  EXPECT_TRUE(Clean(params, std::vector<float>(770, 1.0f), &res).empty());
  EXPECT_EQ(res.code(), STREAM_INVALID_FRAME_DIMENSION);
  EXPECT_THAT(res.Message(), HasSubstr("770"));
  EXPECT_THAT(res.Message(), HasSubstr("771"));
}

TEST(SpectralSubtractorTest, FrameBeforeInitFails) {
  SpectralSubtractor stream;
  stream.set_name("sub");
  ASSERT_TRUE(stream.Connect(std::make_shared<ScriptedStream>(std::vector<ObjectPtr>{
                                 testing_util::MakeFrame(0, "", {1, 2, 3})}))
                  .ok());
  ObjectPtr out;
  EXPECT_EQ(stream.Read(&out).code(), STREAM_INVALID_FRAME_DIMENSION);
}

TEST(SpectralSubtractorTest, InitFailures) {
  Params no_session;
  no_session.MutableExtension(SpectralSubtractorParams::id);
  // no_fft adds the session params to no_session, so each of the two lacks the next extension Init
  // asks for. two_vectors has a fixed bin count, which leaves the vector count as its one error.
  Params no_fft = no_session;
  no_fft.MutableExtension(RecognizerSessionParams::id);
  Params two_vectors = Bins(4);
  two_vectors.MutableExtension(SpectralSubtractorParams::id)->set_number_spectral_vectors(2);
  const struct {
    const char* name;
    Params params;
    std::string message;
  } cases[] = {
      {"no params", Params(),
       "sub: Invalid base params. Does not contain SpectralSubtractorParams "
       "extension."},
      {"no session", no_session,
       "sub: Invalid params. SpectralSubtractor has auto_input_size set to true  "
       "requires RecognizerSessionParams extension."},
      {"no fft", no_fft,
       "sub: Invalid params. SpectralSubtractor has auto_input_size set to true  "
       "requires FftParams extension."},
      {"two vectors", two_vectors,
       "sub: number_spectral_vectors 2 must be at least 3 (spectrum and two "
       "noise levels)."},
  };
  for (const auto& c : cases) {
    SpectralSubtractor stream;
    stream.set_name("sub");
    Res res = stream.Init(c.params);
    EXPECT_EQ(res.code(), INITIALIZATION_ERROR) << c.name;
    EXPECT_EQ(std::string(res.Message()), c.message) << c.name;
  }
}

}  // namespace
}  // namespace vesko
