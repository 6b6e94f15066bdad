/*
 * Checks the window stage by its visible results: the weights Init builds, the samples
 * ComputeFrame writes, and the codes and texts of its errors. The fixture tests call Init before
 * Run, since Run sizes its output frame from the weights the last Init left. Expected samples are
 * compared bit for bit, with std::fma standing for a pre-emphasis that rounds once, while
 * symmetry, sums and most closed forms get a tolerance. Weight shapes and the dither table are
 * tested through the static functions, which need no configured object.
 */
#include "speech/vesko3/frontend/window.h"

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/core/registry.h"

namespace vesko {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::FloatEq;
using ::testing::HasSubstr;

// Sets both extensions because Init refuses params that lack either one. The rate turns the window
// length from milliseconds into samples.
Params MakeParams(float rate, const WindowParams& window) {
  Params params;
  params.MutableExtension(RecognizerSessionParams::id)->set_sample_rate(rate);
  *params.MutableExtension(WindowParams::id) = window;
  return params;
}

class WindowTest : public ::testing::Test {
 protected:
  // Error texts begin with the stream's name, so it is set before Init can fail. Tests call this
  // repeatedly on the same stream_, so each Init must replace the earlier configuration.
  Res Init(const WindowParams& window, float rate = 8000) {
    stream_.set_name("window");
    return stream_.Init(MakeParams(rate, window));
  }
  // Needs a successful Init first. Callers pass one sample more than the window length, which the
  // forward pre-emphasis reads; index matters only to the dither.
  std::vector<float> Run(const std::vector<float>& samples, int32_t index = 0) {
    Frame input, output;
    input.index = index;
    input.channels[0] = samples;
    output.SetDimension(static_cast<int32_t>(stream_.weights().size()));
    Res res = stream_.ComputeFrame(input, &output);
    EXPECT_TRUE(res.ok()) << res.ToString();
    return output.channels[0];
  }

  Window stream_;
};

// Gives 100, 103, 106 and so on: small integers that a float holds exactly, so the inputs add no
// rounding of their own, and none is zero, so the frame never counts as silent.
std::vector<float> Ramp(int32_t n) {
  std::vector<float> values(n);
  for (int32_t i = 0; i < n; ++i) values[i] = 100.0f + 3.0f * i;
  return values;
}

TEST_F(WindowTest, DefaultsAt8kHz) {
  ASSERT_TRUE(Init(WindowParams()).ok());
  const std::vector<float>& w = stream_.weights();
  ASSERT_EQ(w.size(), 200u);
  EXPECT_EQ(w[0], static_cast<float>(0.54 - 0.46));
  EXPECT_EQ(w[199], w[0]);
  // Mirrored weights come from cosines of different angles, which may round differently, hence a
  // tolerance here and not equality.
  for (int i = 0; i < 100; ++i) EXPECT_NEAR(w[i], w[199 - i], 1e-6) << i;

  const std::vector<float> x = Ramp(201);
  const std::vector<float> y = Run(x);
  ASSERT_EQ(y.size(), 200u);
  // The HTK form: y[i] = w[i] (x[i] - p x[i-1]) with one rounding for the
  // pre-emphasis; y[0] = w[0] x[0] (1 - p), the last product in double.
  EXPECT_EQ(y[0], static_cast<float>(static_cast<double>(w[0] * 100.0f) *
                                     (1.0 - static_cast<double>(0.97f))));
  EXPECT_EQ(y[50], w[50] * std::fma(-0.97f, x[49], x[50]));
  // Shows that the fused and the twice-rounded results differ for 250 - 0.97 * 247; if they were
  // equal, the check above could not tell which one was computed.
  EXPECT_NE(y[50], w[50] * (x[50] - 0.97f * x[49]));
}

TEST_F(WindowTest, PreemphasisForms) {
  WindowParams plain;
  plain.set_preemphasis(0);
  plain.set_window_type(WindowParams::RECTANGULAR);
  ASSERT_TRUE(Init(plain).ok());
  const std::vector<float> x = Ramp(201);
  // With coefficient 0 and weights of 1 the frame passes through unchanged, and the 201st sample
  // has no effect.
  EXPECT_EQ(Run(x), std::vector<float>(x.begin(), x.begin() + 200));

  WindowParams forward;
  forward.set_window_type(WindowParams::RECTANGULAR);
  forward.set_htk_preemphasis_compatibility(false);
  ASSERT_TRUE(Init(forward).ok());
  std::vector<float> y = Run(x);
  // The forward form pairs each sample with the next one: y[0] is 103 - 0.97 * 100, about 6. The
  // last output therefore reads x[200], one past the window.
  EXPECT_EQ(y[0], std::fma(-0.97f, x[0], x[1]));
  EXPECT_EQ(y[199], std::fma(-0.97f, x[199], x[200]));

  WindowParams lagged;
  lagged.set_window_type(WindowParams::RECTANGULAR);
  lagged.set_preemphasis_compatibility(true);
  ASSERT_TRUE(Init(lagged, 16000).ok());
  y = Run(Ramp(401));
  ASSERT_EQ(y.size(), 400u);
  // At 16 kHz this form looks back two samples, the same time span as one sample at 8 kHz.
  // Position 1 has no partner and yields 0; position 2 gives 106 - 0.97 * 100, about 9.
  EXPECT_EQ(y[1], 0.0f);
  EXPECT_EQ(y[2], std::fma(-0.97f, 100.0f, 106.0f));
}

// 200 samples fill the window, but the forward form's last output needs x[200], so the call must
// return an error and not read past the end.
TEST_F(WindowTest, ShortFrameIsRejected) {
  WindowParams forward;
  forward.set_htk_preemphasis_compatibility(false);
  ASSERT_TRUE(Init(forward).ok());
  Frame input, output;
  input.channels[0].assign(200, 1.0f);  // 201 needed
  output.SetDimension(200);
  EXPECT_EQ(stream_.ComputeFrame(input, &output).code(), UNEXPECTED_INPUT);
}

TEST(WindowDitherTest, TableIsThePolarMethodOverMt19937) {
  const std::vector<float> table = Window::MakeDitherTable();
  ASSERT_EQ(table.size(), 16127u);
  // The library's normal distribution draws the same pairs but hands out
  // the second value of each pair first.
  std::mt19937 engine(5489u);
  // The distribution has to be the double one: a float one would take a different number of engine
  // draws per value and fall out of step with the table.
  std::normal_distribution<double> normal;
  for (int i = 0; i + 1 < 2000; i += 2) {
    const double first = normal(engine);
    const double second = normal(engine);
    ASSERT_EQ(table[i], static_cast<float>(second)) << i;
    ASSERT_EQ(table[i + 1], static_cast<float>(first)) << i;
  }
}

// No pre-emphasis and a rectangular window leave silence plus dither, so the output is the scaled
// table itself.
TEST_F(WindowTest, DitherIsFixedByContentAndIndex) {
  WindowParams dither;
  dither.set_noise_scale(2.0f);
  dither.set_preemphasis(0);
  dither.set_window_type(WindowParams::RECTANGULAR);
  ASSERT_TRUE(Init(dither).ok());
  const std::vector<float> silence(201, 0.0f);
  const std::vector<float> first = Run(silence, 3);
  const std::vector<float>& table = stream_.dither_table();
  // base = 3 * 1301 mod 16127; position i reads base + 613 i.
  EXPECT_EQ(first[0], 2.0f * table[3903]);
  // 3 * 1301 = 3903 is below 16127, so neither index wraps: position 1 reads entry 4516.
  EXPECT_EQ(first[1], 2.0f * table[3903 + 613]);
  EXPECT_EQ(Run(silence, 3), first);
  EXPECT_NE(Run(silence, 4), first);

  // With a threshold set, the all-zero frame gets the same dither as before, while the ramp, which
  // has no zeros, must come out untouched.
  dither.set_zeros_threshold_for_noise_adding(0.5f);
  ASSERT_TRUE(Init(dither).ok());
  EXPECT_EQ(Run(silence, 3), first);
  const std::vector<float> speech = Ramp(201);
  EXPECT_EQ(Run(speech, 3), std::vector<float>(speech.begin(),
                                                speech.begin() + 200));
}

TEST_F(WindowTest, InitFailures) {
  Params params;
  stream_.set_name("window");
  Res res = stream_.Init(params);
  EXPECT_EQ(res.code(), INITIALIZATION_ERROR);
  EXPECT_STREQ(res.Message(),
               "window: Invalid base params. Does not contain WindowParams "
               "extension.");
  // Creates an empty WindowParams, which gets past the first check and exposes the missing session
  // extension.
  params.MutableExtension(WindowParams::id);
  EXPECT_STREQ(stream_.Init(params).Message(),
               "window: Invalid base params. Window requires "
               "RecognizerSessionParams extension.");

  WindowParams threshold;
  threshold.set_zeros_threshold_for_noise_adding(1.5f);
  EXPECT_STREQ(Init(threshold).Message(),
               "window: invalid zeros_threshold_for_noise_adding value. Must "
               "be within 0.0 and 1.0.");
  EXPECT_EQ(Init(WindowParams(), 0).code(), INITIALIZATION_ERROR);

  WindowParams tiny;
  tiny.set_window_size_ms(0.125f);  // one sample at 8 kHz
  tiny.set_window_type(WindowParams::BLACKMAN);
  EXPECT_EQ(Init(tiny).code(), INITIALIZATION_ERROR);
  // The same single-sample window is valid for this type, so the refusal above depends on the
  // window type and not on the length alone.
  tiny.set_window_type(WindowParams::HAMMING_DSP);
  ASSERT_TRUE(Init(tiny).ok());
  EXPECT_THAT(stream_.weights(), ElementsAre(1.0f));

  // Found by fuzzing: a window of 2^31 samples asked for 8 GB of weights.
  WindowParams huge;
  // At 8 samples per millisecond this is 2.4e9 samples, more than an int32_t can hold.
  huge.set_window_size_ms(3e8f);
  res = Init(huge);
  EXPECT_EQ(res.code(), INITIALIZATION_ERROR);
  EXPECT_THAT(res.Message(), HasSubstr("is longer than 262144"));

  // A 1,638,400 ms window took seconds and hundreds of MB to set up; the
  // bound itself still sets up.
  struct Case {
    float ms;  // at 8 kHz
    bool ok;
  };
  // 32768 ms * 8 = 262144 samples, exactly the bound; 0.125 ms more is one sample over. Both
  // lengths are exact in float, so the edge is not blurred by rounding.
  for (const Case c : {Case{1638400.0f, false}, Case{32768.125f, false}, Case{32768.0f, true}}) {
    WindowParams long_window;
    long_window.set_window_size_ms(c.ms);
    res = Init(long_window);
    EXPECT_EQ(res.ok(), c.ok) << c.ms << " " << res.Message();
    if (!c.ok) EXPECT_THAT(res.Message(), HasSubstr(stream_.name())) << c.ms;
  }
}

TEST(WindowWeightsTest, ShapesOfTheWindowTypes) {
  std::vector<float> w;
  ASSERT_TRUE(Window::ComputeWeights(WindowParams::BARTLETT, 5, true, 0, &w));
  EXPECT_THAT(w, ElementsAre(0.0f, 0.5f, 1.0f, 0.5f, 0.0f));
  ASSERT_TRUE(Window::ComputeWeights(WindowParams::HANNING_DSP, 5, true, 0, &w));
  EXPECT_THAT(w, ElementsAre(0.0f, 0.5f, 1.0f, FloatEq(0.5f), FloatEq(0.0f)));
  ASSERT_TRUE(Window::ComputeWeights(WindowParams::RECTANGULAR, 4, true, 0, &w));
  EXPECT_THAT(w, Each(1.0f));
  // Kaiser: symmetric, 1 in the middle, I0(0)/I0(beta) at the ends.
  ASSERT_TRUE(Window::ComputeWeights(WindowParams::KAISER, 9, true, 3.0f, &w));
  EXPECT_EQ(w[4], 1.0f);
  EXPECT_NEAR(w[0], 1.0 / std::cyl_bessel_i(0.0, 3.0), 1e-6);
  // Sample 2 lies halfway between the centre at 4 and the end, so the Bessel argument is 3 *
  // sqrt(1 - 0.5^2) = 3 * sqrt(0.75).
  EXPECT_NEAR(w[2], std::cyl_bessel_i(0.0, 3.0 * std::sqrt(0.75)) /
                        std::cyl_bessel_i(0.0, 3.0), 1e-6);
  // Kaiser-Bessel-derived: w[i]^2 + w[i + N/2]^2 = 1.
  ASSERT_TRUE(Window::ComputeWeights(WindowParams::KAISER_BESSEL_DERIVED, 16,
                                     true, 4.0f, &w));
  for (int i = 0; i < 8; ++i) {
    EXPECT_NEAR(w[i] * w[i] + w[i + 8] * w[i + 8], 1.0f, 1e-6) << i;
    // Exact equality: the second half must mirror the first bit for bit.
    EXPECT_EQ(w[i], w[15 - i]);
  }
  // Blackman family: zero (to rounding) at the ends, 1 in the middle.
  ASSERT_TRUE(Window::ComputeWeights(WindowParams::BLACKMAN, 9, true, 0, &w));
  EXPECT_NEAR(w[0], 0.0f, 1e-7);
  EXPECT_NEAR(w[4], 1.0f, 1e-7);
  ASSERT_TRUE(
      Window::ComputeWeights(WindowParams::BLACKMANNUTTALL, 9, true, 0, &w));
  EXPECT_NEAR(w[4], 1.0f, 1e-6);
  // The centred Hann forms never reach 0.
  ASSERT_TRUE(Window::ComputeWeights(WindowParams::HANNING3, 8, true, 0, &w));
  EXPECT_GT(w[0], 0.0f);
  ASSERT_TRUE(Window::ComputeWeights(WindowParams::SQRT_HAMMING, 4, true, 0, &w));
  // The root is taken of the weight already rounded to float; rooting the double first could
  // differ in the last bit.
  EXPECT_EQ(w[0], std::sqrt(static_cast<float>(0.54 - 0.46)));
  EXPECT_FALSE(Window::ComputeWeights(WindowParams::SQRT_HAMMING, 1, true, 0, &w));
}

// A binary pipeline definition whose window names `type`: the session's
// params followed by the window extension holding field 3 = type.
std::string BinaryParamsNaming(int type) {
  Params params;
  params.MutableExtension(RecognizerSessionParams::id)->set_sample_rate(8000);
  std::string bytes = params.SerializeAsString();
  // Writes the extension's tag (field number 18905515, wire type 2 for length-delimited) as a
  // varint: seven bits at a time, lowest first, with the high bit set on all but the last byte.
  // This tag takes four bytes.
  for (uint32_t tag = (18905515u << 3) | 2u; ; tag >>= 7) {
    if (tag < 0x80) {
      bytes += static_cast<char>(tag);
      break;
    }
    bytes += static_cast<char>((tag & 0x7f) | 0x80);
  }
  // The braces list three characters: payload length 2, then 0x18 (field 3, varint), then the
  // value. One byte holds the value, so type must stay below 128.
  return bytes + std::string{2, '\x18', static_cast<char>(type)};
}

// Types outside this library's enumeration parse into the unknown fields
// and would read as HAMMING: they are refused as unknown types.
TEST_F(WindowTest, TypesArrivingUnknownAreRefused) {
  stream_.set_name("window");
  for (int type : {14, 15}) {
    Params params;
    ASSERT_TRUE(params.ParseFromString(BinaryParamsNaming(type)));
    // Confirms the premise: the parser did not set the field, so its getter alone would return the
    // default and hide the bad type.
    EXPECT_FALSE(params.GetExtension(WindowParams::id).has_window_type());
    const Res res = stream_.Init(params);
    EXPECT_EQ(res.code(), INITIALIZATION_ERROR) << type;
    EXPECT_STREQ(res.Message(), "window: Unknown window type.") << type;
  }
  // Counter-check with a known type: the hand-built bytes parse and initialize, so the refusals
  // above come from the type and not from the encoding.
  Params params;
  ASSERT_TRUE(params.ParseFromString(
      BinaryParamsNaming(WindowParams::RECTANGULAR)));
  ASSERT_TRUE(stream_.Init(params).ok());
  EXPECT_THAT(stream_.weights(), Each(1.0f));
}

// The square-root Hann types are the phone recognizer's alone.
TEST(WindowWeightsTest, TypesEndAtKaiserBesselDerived) {
  for (int type : {14, 15}) EXPECT_FALSE(WindowParams::WindowType_IsValid(type));
  WindowParams parsed;
  EXPECT_FALSE(google::protobuf::TextFormat::ParseFromString(
      "window_type: SQRT_HANN", &parsed));
}

TEST_F(WindowTest, NormalizedWindowSumsToRootOf2N) {
  WindowParams normalized;
  normalized.set_normalize_window(true);
  ASSERT_TRUE(Init(normalized).ok());
  double sum = 0;
  for (float w : stream_.weights()) sum += w;
  // N is 200 here, so the sum must be sqrt(2 * 200) = 20.
  EXPECT_NEAR(sum, std::sqrt(400.0), 1e-4);
}

TEST(WindowRegistryTest, IsRegistered) {
  std::unique_ptr<Object> object(
      ObjectRegistry::Instance::get()->Create("Window"));
  // The cast of a null pointer is null, so an unregistered name that yields no object fails here
  // without a crash.
  EXPECT_NE(dynamic_cast<Window*>(object.get()), nullptr);
}

}  // namespace
}  // namespace vesko
