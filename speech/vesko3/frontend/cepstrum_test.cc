/*
 * Checks Cepstrum against a double-precision evaluation of the same formulas. RunCepstrum takes a
 * module through Init and one ComputeFrame call, and ReferenceCepstrum supplies the expected
 * values, with tolerances that allow for the module's single-precision steps. Further tests cover
 * rejected configurations, a short frame and creation by name.
 */
#include "speech/vesko3/frontend/cepstrum.h"

#include <cmath>
#include <memory>
#include <tuple>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/core/registry.h"

namespace vesko {
namespace {

const double kPi = std::acos(-1.0);

// The single-precision angles of the matrix and the lifter leave errors of
// about 1e-5 relative to this reference; liftered values reach about 10.

// The coefficients of x by the textbook formulas, in double precision.
std::vector<double> ReferenceCepstrum(const std::vector<float>& x, int coeffs,
                                      int first, int lifter) {
  const int c = static_cast<int>(x.size());
  std::vector<double> y;
  for (int k = first; k < coeffs; ++k) {
    double sum = 0;
    for (int j = 0; j < c; ++j) {
      sum += std::sqrt(2.0 / c) * std::cos(kPi * k / c * (j + 0.5)) * x[j];
    }
    if (lifter > 0) sum *= 1 + lifter / 2.0 * std::sin(kPi * k / lifter);
    y.push_back(sum);
  }
  return y;
}

std::vector<float> RunCepstrum(const CepstrumParams* cepstrum,
                       const std::vector<float>& x) {
  Params params;
  // A null pointer leaves the extension unset, so Init works with the default parameters.
  if (cepstrum != nullptr) *params.MutableExtension(CepstrumParams::id) = *cepstrum;
  Cepstrum stream;
  stream.set_name("cep");
  Res res = stream.Init(params);
  EXPECT_TRUE(res.ok()) << res.ToString();
  Frame input, output;
  input.channels[0] = x;
  // ComputeFrame writes into an output that is already sized. Dividing by 20 recovers the number
  // of matrix rows, so this helper is meant for 20-channel configurations.
  output.SetDimension(static_cast<int32_t>(stream.matrix().size() / 20));
  res = stream.ComputeFrame(input, &output);
  EXPECT_TRUE(res.ok()) << res.ToString();
  return output.channels[0];
}

std::vector<float> LogBank() {
  std::vector<float> x(20);
  for (int j = 0; j < 20; ++j) x[j] = 3.0f + std::sin(0.7f * j) + 0.1f * j;
  return x;
}

TEST(CepstrumTest, DefaultsWithoutExtension) {
  // A constant input has only c0, unliftered (l[0] = 1).
  const std::vector<float> y = RunCepstrum(nullptr, std::vector<float>(20, 2.5f));
  ASSERT_EQ(y.size(), 13u);
  // The expected c0 is 2.5 * sqrt(0.1) * 20, about 15.81. In the other rows the cosines cancel
  // over the 20 inputs.
  EXPECT_NEAR(y[0], 2.5 * std::sqrt(2.0 / 20) * 20, 1e-5);
  for (int k = 1; k < 13; ++k) EXPECT_NEAR(y[k], 0.0, 1e-4) << k;

  const std::vector<float> x = LogBank();
  const std::vector<double> expected = ReferenceCepstrum(x, 13, 0, 22);
  const std::vector<float> z = RunCepstrum(nullptr, x);
  for (int k = 0; k < 13; ++k) EXPECT_NEAR(z[k], expected[k], 1e-4) << k;
}

TEST(CepstrumTest, WithoutC0AndWithoutLifter) {
  const std::vector<float> x = LogBank();
  CepstrumParams no_c0;
  no_c0.set_use_c0(false);
  Params params;
  *params.MutableExtension(CepstrumParams::id) = no_c0;
  Cepstrum stream;
  ASSERT_TRUE(stream.Init(params).ok());
  ASSERT_EQ(stream.lifter().size(), 12u);
  // Without c0, entry 0 belongs to coefficient 1, so its factor is about 2.57 and not 1.
  EXPECT_FLOAT_EQ(stream.lifter()[0], 1 + 11 * std::sin(kPi / 22));
  const std::vector<float> y = RunCepstrum(&no_c0, x);
  const std::vector<double> expected = ReferenceCepstrum(x, 13, 1, 22);
  ASSERT_EQ(y.size(), 12u);
  for (int k = 0; k < 12; ++k) EXPECT_NEAR(y[k], expected[k], 1e-4) << k;

  CepstrumParams raw;
  raw.set_lifter_param(0);
  const std::vector<float> r = RunCepstrum(&raw, x);
  const std::vector<double> plain = ReferenceCepstrum(x, 13, 0, 0);
  // The tolerance is tighter than above because no lifter factor, which can reach 12, magnifies
  // the rounding errors.
  for (int k = 0; k < 13; ++k) EXPECT_NEAR(r[k], plain[k], 1e-5) << k;
}

TEST(CepstrumTest, BadConfigurationAndShortInput) {
  Cepstrum stream;
  stream.set_name("cep");
  // The third case asks for one coefficient and then drops c0, which leaves no rows.
  for (auto [channels, coeffs, use_c0] :
       {std::tuple{0, 13, true}, {20, 0, true}, {20, 1, false}, {-3, 13, true}}) {
    Params params;
    CepstrumParams* p = params.MutableExtension(CepstrumParams::id);
    p->set_channel_count(channels);
    p->set_coeff_count(coeffs);
    p->set_use_c0(use_c0);
    EXPECT_EQ(stream.Init(params).code(), INITIALIZATION_ERROR)
        << channels << " " << coeffs;
  }
  // The same object must become usable again after the failed attempts.
  ASSERT_TRUE(stream.Init(Params()).ok());
  Frame input, output;
  // One value short of the 20 that the default configuration needs.
  input.channels[0].assign(19, 1.0f);
  output.SetDimension(13);
  Res res = stream.ComputeFrame(input, &output);
  EXPECT_EQ(res.code(), STREAM_INVALID_FRAME_DIMENSION);
  EXPECT_STREQ(res.Message(), "cep: input frame of 19 values, 20 needed.");
}

// Looks the class up by its registered name; a null result would fail the cast check too.
TEST(CepstrumTest, Registered) {
  std::unique_ptr<Object> object(
      ObjectRegistry::Instance::get()->Create("Cepstrum"));
  EXPECT_NE(dynamic_cast<Cepstrum*>(object.get()), nullptr);
}

}  // namespace
}  // namespace vesko
