/*
 * Checks the precomputed tables, the per-frame output and the failure paths of PlpCepstrum. Most
 * tests go through Compute, which builds a new object, feeds it one frame through a scripted
 * stream and returns the values read, so no state passes between calls. Expected numbers come from
 * closed formulas or from comparing two runs that must agree. The last test works on a real
 * FilterBank and swaps its centres into an initialised object.
 */
#include "speech/vesko3/frontend/plp_cepstrum.h"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/frontend/base/stream_test_util.h"
#include "speech/vesko3/frontend/fft.pb.h"
#include "speech/vesko3/frontend/filter_bank.h"

namespace vesko {
namespace {

using ::testing::HasSubstr;
using testing_util::ScriptedStream;

const double kPi = std::acos(-1.0);

// Adds the PLP extension and lets set adjust it. The parameter is a plain function pointer, so a
// lambda passed here cannot capture anything.
Params WithPlp(void (*set)(PlpCepstrumParams*) = nullptr) {
  Params params;
  PlpCepstrumParams* p = params.MutableExtension(PlpCepstrumParams::id);
  if (set != nullptr) set(p);
  return params;
}

// The outputs of one frame of filter-bank values; *status gets the read's.
std::vector<float> Compute(const Params& params, std::vector<float> input,
                           Res* status = nullptr) {
  PlpCepstrum plp;
  plp.set_name("plp");
  Res res = plp.Init(params);
  EXPECT_TRUE(res.ok()) << res.ToString();
  EXPECT_TRUE(plp.Connect(std::make_shared<ScriptedStream>(std::vector<ObjectPtr>{
                              testing_util::MakeFrame(0, "", std::move(input))}))
                  .ok());
  ObjectPtr out;
  // Init and Connect are expected to succeed, but a failed read is reported only through status
  // and an empty result, so a caller that expects an error must pass status.
  res = plp.Read(&out);
  if (status != nullptr) *status = res;
  return res.ok() ? dynamic_cast<const Frame&>(*out).channels[0] : std::vector<float>{};
}

// Twenty log filter-bank values of a vowel-like spectrum.
std::vector<float> Channels(int m = 20) {
  std::vector<float> x(m);
  // The values stay well above 1, so the floor in ComputeFrame does not affect them.
  for (int i = 0; i < m; ++i) x[i] = static_cast<float>(9 + 3 * std::cos(0.7 * i) - 0.1 * i);
  return x;
}

TEST(PlpCepstrumTest, DefaultTables) {
  PlpCepstrum plp;
  ASSERT_TRUE(plp.Init(Params()).ok());
  // The defaults give order 12 and 20 channels: 13 rows for lags 0 to 12, and 22 columns for the
  // channels plus the two repeated edges.
  ASSERT_EQ(plp.cosine_table().size(), 13u);
  for (const auto& row : plp.cosine_table()) ASSERT_EQ(row.size(), 22u);
  // Row 0: the mean over the symmetric spectrum; row 1 ends with -t.
  const float t = 1.0f / 42;
  EXPECT_FLOAT_EQ(plp.cosine_table()[0][0], t);
  EXPECT_FLOAT_EQ(plp.cosine_table()[0][5], 2 * t);
  EXPECT_FLOAT_EQ(plp.cosine_table()[1][21], -t);
  // Row 3, column 4 has the angle 3 * 4 * pi / 21.
  EXPECT_NEAR(plp.cosine_table()[3][4], 2 * t * std::cos(kPi * 12 / 21), 1e-7);
  // One more than the channel count, because the centre at the upper limit is included.
  EXPECT_EQ(plp.centres().size(), 21u);
  ASSERT_EQ(plp.loudness_weights().size(), 20u);
  ASSERT_EQ(plp.lifter().size(), 13u);
  // The sine is zero for c0, so the lifter leaves it exactly as it was.
  EXPECT_EQ(plp.lifter()[0], 1.0f);
  EXPECT_EQ(Compute(Params(), Channels()).size(), 13u);
}

TEST(PlpCepstrumTest, LifterWithoutC0) {
  PlpCepstrum plp;
  ASSERT_TRUE(plp.Init(WithPlp([](PlpCepstrumParams* p) { p->set_use_c0(false); })).ok());
  ASSERT_EQ(plp.lifter().size(), 12u);
  for (int j = 0; j < 12; ++j) {
    // The index is j + 1 because the first output is c[1] when c0 is left out.
    EXPECT_NEAR(plp.lifter()[j], 1 + 11 * std::sin(kPi * (j + 1) / 22), 1e-5) << j;
  }
  // The same cepstra as with c0, without it.
  const std::vector<float> with_c0 = Compute(Params(), Channels());
  const std::vector<float> without =
      Compute(WithPlp([](PlpCepstrumParams* p) { p->set_use_c0(false); }), Channels());
  ASSERT_EQ(without.size(), 12u);
  // Exact equality holds because c0 is computed separately and the lifter factor follows the
  // cepstrum's index, not its output position.
  for (int j = 0; j < 12; ++j) EXPECT_EQ(without[j], with_c0[j + 1]) << j;
}

// All four inputs are raised to 1 before weighting, so even zero and negative values give the same
// finite power and identical output.
TEST(PlpCepstrumTest, ValuesAtOrBelowOneCountAsOne) {
  EXPECT_EQ(Compute(Params(), std::vector<float>(20, 1.0f)),
            Compute(Params(), std::vector<float>(20, 0.0f)));
  EXPECT_EQ(Compute(Params(), std::vector<float>(20, -7.0f)),
            Compute(Params(), std::vector<float>(20, 0.5f)));
}

// With order 12, coefficients 13 to 19 have no predictor term of their own and come only from the
// recursion over earlier values. They must still be finite and non-zero, and the first 13 must
// match the shorter run bit for bit.
TEST(PlpCepstrumTest, LongerCepstrumAndNoLifter) {
  auto plain = [](PlpCepstrumParams* p) { p->set_lifter_param(0); };
  auto longer = [](PlpCepstrumParams* p) {
    p->set_lifter_param(0);
    p->set_coeff_count(20);
  };
  const std::vector<float> short_out = Compute(WithPlp(plain), Channels());
  const std::vector<float> long_out = Compute(WithPlp(longer), Channels());
  ASSERT_EQ(long_out.size(), 20u);
  for (int j = 0; j < 13; ++j) EXPECT_EQ(long_out[j], short_out[j]) << j;
  for (int j = 13; j < 20; ++j) {
    EXPECT_TRUE(std::isfinite(long_out[j])) << j;
    EXPECT_NE(long_out[j], 0.0f) << j;
  }
  // The lifter scales value j by 1 + 11 sin(pi j / 22).
  const std::vector<float> liftered = Compute(Params(), Channels());
  for (int j = 0; j < 13; ++j) {
    // The tolerance grows with the value once its magnitude passes 1, since the float rounding
    // error grows with it.
    EXPECT_NEAR(liftered[j], short_out[j] * (1 + 11 * std::sin(kPi * j / 22)),
                1e-5 * std::max(1.0f, std::abs(liftered[j])));
  }
}

TEST(PlpCepstrumTest, NegativePredictionErrorIsLoggedAndOutput) {
  // Two channels give a spectrum of four points: a model of order 12 is
  // singular, and here rounding leaves the prediction error negative.
  speech::TestLogCapture log;
  // The read still succeeds and yields all 13 values; the failure shows only as NaN in c0, the
  // logarithm of a negative number, and in the log line, which starts with the name Compute gave
  // the object.
  const std::vector<float> out =
      Compute(WithPlp([](PlpCepstrumParams* p) { p->set_channel_count(2); }), {30, 77});
  ASSERT_EQ(out.size(), 13u);
  EXPECT_TRUE(std::isnan(out[0]));
  EXPECT_THAT(log.Text(), HasSubstr("plp: Failure in Durbin recursion\n"));
}

TEST(PlpCepstrumTest, ShortInputFails) {
  Res res;
  // One value fewer than the 20 default channels. Compute returns an empty vector on failure, and
  // the message must name the size received.
  EXPECT_TRUE(Compute(Params(), std::vector<float>(19, 5.0f), &res).empty());
  EXPECT_EQ(res.code(), STREAM_INVALID_FRAME_DIMENSION);
  EXPECT_THAT(res.Message(), HasSubstr("19"));
  // More values than channels: the first 20 are read.
  std::vector<float> longer = Channels();
  // A value this large would visibly change the result if it were read.
  longer.push_back(1e6f);
  EXPECT_EQ(Compute(Params(), longer), Compute(Params(), Channels()));
}

// An order of 61 passes the first check, which has only a lower bound, and is stopped by the later
// one, so its message differs from that of order 0. Setting the upper limit to 125 fails because
// the default lower limit is not below it.
TEST(PlpCepstrumTest, InitFailures) {
  const struct {
    const char* name;
    void (*set)(PlpCepstrumParams*);
    const char* message;
  } cases[] = {
      {"lp_order 61", [](PlpCepstrumParams* p) { p->set_lp_order(61); },
       "Center frequencies does not match channel count"},
      {"lp_order 0", [](PlpCepstrumParams* p) { p->set_lp_order(0); }, "at least 1"},
      {"channel_count 0", [](PlpCepstrumParams* p) { p->set_channel_count(0); }, "at least 1"},
      {"coeff_count 0", [](PlpCepstrumParams* p) { p->set_coeff_count(0); }, "at least 1"},
      {"lower below 0", [](PlpCepstrumParams* p) { p->set_fbank_lower_band_limit(-1); },
       "fbank_lower_band_limit"},
      {"upper at lower", [](PlpCepstrumParams* p) { p->set_fbank_upper_band_limit(125); },
       "fbank_lower_band_limit"},
  };
  for (const auto& c : cases) {
    PlpCepstrum plp;
    plp.set_name("plp");
    speech::TestLogCapture log;
    Res res = plp.Init(WithPlp(c.set));
    EXPECT_EQ(res.code(), INITIALIZATION_ERROR) << c.name;
    EXPECT_THAT(res.Message(), HasSubstr(c.message)) << c.name;
  }
  PlpCepstrum plp;
  plp.set_name("plp");
  speech::TestLogCapture log;
  // This refusal is also logged, unlike the other parameter errors. The same object then accepts
  // order 60, the largest allowed, which shows that a failed Init does not prevent a later one.
  EXPECT_FALSE(plp.Init(WithPlp([](PlpCepstrumParams* p) { p->set_lp_order(61); })).ok());
  EXPECT_THAT(log.Text(), HasSubstr("plp: Center frequencies does not match channel count"));
  ASSERT_TRUE(plp.Init(WithPlp([](PlpCepstrumParams* p) { p->set_lp_order(60); })).ok());
}

// The same PlpCepstrum takes centres from three banks in turn without another Init, because only
// its centres and weights are replaced.
TEST(PlpCepstrumTest, FilterBankCentres) {
  Params params;
  params.MutableExtension(RecognizerSessionParams::id)->set_sample_rate(16000);
  params.MutableExtension(FftParams::id);
  params.MutableExtension(FilterBankParams::id);
  FilterBank bank;
  ASSERT_TRUE(bank.Init(params).ok());
  PlpCepstrum plp;
  plp.set_name("plp");
  ASSERT_TRUE(plp.Init(params).ok());
  // The same layout: the weights hardly move.
  const std::vector<float> own = plp.loudness_weights();
  ASSERT_TRUE(plp.UseFilterBankCentres(bank).ok());
  // Both sides compute the centres from the same band limits, but rounding may differ slightly,
  // hence a tolerance instead of equality.
  for (int i = 0; i < 20; ++i) EXPECT_NEAR(plp.loudness_weights()[i], own[i], 1e-6);

  // A warped bank moves them.
  params.MutableExtension(RecognizerSessionParams::id)->set_vt_warp_factor(1.1f);
  FilterBank warped;
  ASSERT_TRUE(warped.Init(params).ok());
  ASSERT_TRUE(plp.UseFilterBankCentres(warped).ok());
  EXPECT_NE(plp.loudness_weights()[10], own[10]);

  // Fewer centres than channels is refused, and nothing changes.
  params.MutableExtension(FilterBankParams::id)->set_channel_count(10);
  // Ten channels give 11 centres, still fewer than the 20 that plp needs.
  FilterBank small;
  ASSERT_TRUE(small.Init(params).ok());
  const std::vector<float> before = plp.loudness_weights();
  Res res = plp.UseFilterBankCentres(small);
  EXPECT_EQ(res.code(), INITIALIZATION_ERROR);
  EXPECT_THAT(res.Message(), HasSubstr("11 centre frequencies"));
  // The weights kept are those of the warped bank, the last one accepted.
  EXPECT_EQ(plp.loudness_weights(), before);
}

}  // namespace
}  // namespace vesko
