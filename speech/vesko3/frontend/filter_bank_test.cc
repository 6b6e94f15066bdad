/*
 * Tests the mel filter bank through its public accessors and its output frames. The fixture keeps
 * one FilterBank that tests initialise again with new parameters, so they also show that Init
 * rebuilds its tables. Expected sums are recomputed from the bank's own bin channels and weights,
 * which checks ComputeFrame's range-based summing against a plain loop over bins. The other tests
 * cover warping, each refusal in Init, short input and registration.
 */
#include "speech/vesko3/frontend/filter_bank.h"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/frontend/fft.h"

namespace vesko {
namespace {

using ::testing::Each;
using ::testing::HasSubstr;

// Default FFT parameters give 512 points and so 257 bins at both 8000 and 16000 Hz, the spectrum
// length the tests use.
Params MakeParams(float rate, const FilterBankParams& bank) {
  Params params;
  params.MutableExtension(RecognizerSessionParams::id)->set_sample_rate(rate);
  params.MutableExtension(FftParams::id);
  *params.MutableExtension(FilterBankParams::id) = bank;
  return params;
}

// Init must run before Run, which reads the channel count from the bank's parameters and hands
// over a zeroed output, because ComputeFrame adds to what is there.
class FilterBankTest : public ::testing::Test {
 protected:
  Res Init(const Params& params) {
    bank_.set_name("fbank");
    return bank_.Init(params);
  }
  std::vector<float> Run(const std::vector<float>& spectrum) {
    Frame input, output;
    input.channels[0] = spectrum;
    output.SetDimension(bank_.params().channel_count());
    Res res = bank_.ComputeFrame(input, &output);
    EXPECT_TRUE(res.ok()) << res.ToString();
    return output.channels[0];
  }

  FilterBank bank_;
};

TEST_F(FilterBankTest, BinRangesOfTheDefaults) {
  ASSERT_TRUE(Init(MakeParams(8000, FilterBankParams())).ok());
  // At 8000 Hz a bin is 4000 / 256 = 15.625 Hz wide, so the upper limit of 3800 Hz falls at 243.2
  // and bin 243 is the last.
  EXPECT_EQ(bank_.first_bin(), 9);
  EXPECT_EQ(bank_.last_bin(), 243);
  // 20 channel peaks plus the upper edge of the last triangle.
  EXPECT_EQ(bank_.centers().size(), 21u);
  EXPECT_NEAR(bank_.centers()[20], HzToMel(3800), 1e-3);
  // Bin 8 lies outside the range, bin 9 on the rising edge of channel 0 before its peak, and bin
  // 243 on the falling edge of the last channel, 19.
  EXPECT_EQ(bank_.bin_channels()[8], -2);
  EXPECT_EQ(bank_.bin_channels()[9], -1);
  EXPECT_EQ(bank_.bin_channels()[243], 19);
  for (float w : bank_.weights()) {
    EXPECT_GE(w, 0.0f);
    EXPECT_LE(w, 1.0f);
  }
  // Twice the rate doubles the bin width to 31.25 Hz, so 3800 / 31.25 = 121.6 makes 121 the last
  // bin.
  ASSERT_TRUE(Init(MakeParams(16000, FilterBankParams())).ok());
  EXPECT_EQ(bank_.first_bin(), 5);
  EXPECT_EQ(bank_.last_bin(), 121);
}

TEST_F(FilterBankTest, OutputsOfFlatAndZeroSpectra) {
  ASSERT_TRUE(Init(MakeParams(8000, FilterBankParams())).ok());
  // The output floor turns the empty sums into ln 1 = 0 instead of minus infinity.
  EXPECT_THAT(Run(std::vector<float>(257, 0.0f)), Each(0.0f));

  // SUM_ENERGY, linear: the weighted sums of the power values; a flat
  // spectrum of 1 gives each channel the number of bins it spans.
  FilterBankParams linear;
  linear.set_summation_domain(FilterBankParams::SUM_ENERGY);
  linear.set_output_transform(FilterBankParams::OUTPUT_LINEAR);
  ASSERT_TRUE(Init(MakeParams(8000, linear)).ok());
  std::vector<float> spectrum(257);
  // A ramp gives each bin its own value, so a bin credited to the wrong channel changes the sums.
  for (int i = 0; i < 257; ++i) spectrum[i] = 0.5f + i;
  const std::vector<float> y = Run(spectrum);
  std::vector<double> expected(20, 0.0);
  for (int i = bank_.first_bin(); i <= bank_.last_bin(); ++i) {
    const int g = bank_.bin_channels()[i];
    // Each bin adds its weight to channel g and the rest to g + 1. The two conditions drop the
    // shares that fall before channel 0 or after channel 19.
    if (g >= 0) expected[g] += spectrum[i] * bank_.weights()[i];
    if (g + 1 < 20) expected[g + 1] += spectrum[i] * (1 - bank_.weights()[i]);
  }
  for (int k = 0; k < 20; ++k) {
    EXPECT_NEAR(y[k], expected[k], 1e-3 * expected[k]) << k;
  }
  // Between the first and the last peak the triangles of neighbouring
  // channels sum to 1 over every bin.
  std::vector<float> interior(257, 0.0f);
  int interior_bins = 0;
  for (int i = bank_.first_bin(); i <= bank_.last_bin(); ++i) {
    const int g = bank_.bin_channels()[i];
    // Bins on the two outer slopes are left at zero because part of their value reaches no
    // channel. Each remaining bin adds w + (1 - w) = 1, so the total equals the number of bins.
    if (g >= 0 && g + 1 < 20) {
      interior[i] = 1.0f;
      ++interior_bins;
    }
  }
  double total = 0;
  for (float v : Run(interior)) total += v;
  EXPECT_NEAR(total, interior_bins, 1e-4 * interior_bins);

  // SUM_MAGNITUDE and the log: ln of the sum of square roots.
  ASSERT_TRUE(Init(MakeParams(8000, FilterBankParams())).ok());
  const std::vector<float> power(257, 4.0f);
  linear.set_summation_domain(FilterBankParams::SUM_MAGNITUDE);
  FilterBank linear_bank;
  ASSERT_TRUE(linear_bank.Init(MakeParams(8000, linear)).ok());
  Frame input, output;
  input.channels[0] = power;
  output.SetDimension(20);
  ASSERT_TRUE(linear_bank.ComputeFrame(input, &output).ok());
  const std::vector<float> logs = Run(power);
  for (int k = 0; k < 20; ++k) {
    // Exact equality is fair here: both banks build identical float sums, and the test applies the
    // same floor of 1 and the same double-precision logarithm.
    EXPECT_EQ(logs[k], static_cast<float>(std::log(
                           std::max<double>(output.channels[0][k], 1.0))));
  }
}

TEST_F(FilterBankTest, WarpFromSessionAndStream) {
  ASSERT_TRUE(Init(MakeParams(8000, FilterBankParams())).ok());
  const std::vector<float> plain = bank_.centers();

  Params session_warp = MakeParams(8000, FilterBankParams());
  session_warp.MutableExtension(RecognizerSessionParams::id)
      ->set_vt_warp_factor(1.1f);
  ASSERT_TRUE(Init(session_warp).ok());
  EXPECT_EQ(bank_.warp_factor(), 1.1f);
  // The break stays at 3500 Hz because it lies below half the rate, 4000 Hz.
  EXPECT_EQ(bank_.params().vt_upper_break(), 3500.0f);
  EXPECT_LT(bank_.centers()[10], plain[10]);  // r = 1/1.1 < 1
  EXPECT_NEAR(bank_.centers()[20], plain[20], 1e-2);  // H maps to H

  // The stream's factor wins over the session's.
  FilterBankParams stream_warp;
  // The factor is not exactly 1 but lies within the 1e-6 band in which Init skips the warp, so the
  // centres must equal the plain ones exactly, in spite of the session's 1.1.
  stream_warp.set_vt_warp_factor(1.0000005f);
  Params both = MakeParams(8000, stream_warp);
  both.MutableExtension(RecognizerSessionParams::id)->set_vt_warp_factor(1.1f);
  ASSERT_TRUE(Init(both).ok());
  EXPECT_EQ(bank_.centers(), plain);  // treated as no warp

  FilterBankParams narrow;
  // Half of 6000 Hz is 3000, so the default limit of 3800 Hz would be refused before the warp is
  // reached.
  narrow.set_upper_band_limit(2800);
  Params six = MakeParams(6000, narrow);
  six.MutableExtension(RecognizerSessionParams::id)->set_vt_warp_factor(1.1f);
  ASSERT_TRUE(Init(six).ok());
  // The default break of 3500 Hz is above 3000 Hz, so Init replaces it with 0.375 * 6000 = 2250.
  EXPECT_EQ(bank_.params().vt_upper_break(), 2250.0f);
}

// params gains one extension at a time, so each call gets past one check and stops at the next.
// This fixes the order of the checks as well as their messages.
TEST_F(FilterBankTest, InitFailures) {
  bank_.set_name("fbank");
  Params params;
  EXPECT_STREQ(bank_.Init(params).Message(),
               "fbank: Invalid base params. Does not contain FilterBankParams "
               "extension.");
  params.MutableExtension(FilterBankParams::id);
  EXPECT_STREQ(bank_.Init(params).Message(),
               "fbank: Invalid base params. Does not contain FftParamsParams "
               "extension, needed to determin spectrum_size");
  params.MutableExtension(FftParams::id);
  EXPECT_STREQ(bank_.Init(params).Message(),
               "fbank: Invalid base params. FilterBank requires "
               "RecognizerSessionParams extension.");

  FilterBankParams wide;
  wide.set_upper_band_limit(5000);
  Res res = Init(MakeParams(8000, wide));
  EXPECT_EQ(res.code(), INITIALIZATION_ERROR);
  EXPECT_STREQ(res.Message(),
               "fbank: params->upper_band_limit()=5000 must be <= "
               "(sample_rate * 0.5)=4000, did you pass a raw file or forget "
               "to set allow_extension_beyond_nyquist_freq?");
  // With the extension allowed, 5000 Hz would be bin 320, which is capped at the last bin of the
  // spectrum, 256.
  wide.set_allow_extension_beyond_nyquist_freq(true);
  ASSERT_TRUE(Init(MakeParams(8000, wide)).ok());
  EXPECT_EQ(bank_.last_bin(), 256);

  FilterBankParams bad;
  bad.set_lower_band_limit(-1);
  EXPECT_THAT(Init(MakeParams(8000, bad)).Message(),
              HasSubstr("lower_frequency_limit >= 0.0f"));
  // Both limits are valid by themselves and below half the rate, so their order alone causes the
  // failure.
  bad.set_lower_band_limit(3000);
  bad.set_upper_band_limit(2000);
  EXPECT_THAT(Init(MakeParams(8000, bad)).Message(),
              HasSubstr("upper_frequency_limit > lower_frequency_limit"));
  EXPECT_EQ(Init(MakeParams(0, FilterBankParams())).code(),
            INITIALIZATION_ERROR);
  FilterBankParams none;
  none.set_channel_count(0);
  EXPECT_EQ(Init(MakeParams(8000, none)).code(), INITIALIZATION_ERROR);
  // Found by fuzzing: 444444420 channels sized the output frames.
  FilterBankParams many;
  many.set_channel_count(444444420);
  // The count must be refused before any table is sized from it, so this case should fail without
  // a huge allocation.
  EXPECT_THAT(Init(MakeParams(8000, many)).Message(), HasSubstr("exceeds the spectrum's"));
}

// Numbers outside the enumerations, as a binary definition carries them
// into the unknown fields, are refused instead of read as the defaults.
TEST_F(FilterBankTest, EnumNumbersArrivingUnknownAreRefused) {
  struct Case {
    int field;
    const char* message;
  } cases[] = {
      {FilterBankParams::kSummationDomainFieldNumber, "Invalid summation domain"},
      {FilterBankParams::kOutputTransformFieldNumber, "Invalid output transform"},
  };
  for (const Case& c : cases) {
    FilterBankParams bank;
    // The 9 goes straight into the unknown fields, so the typed getter still reports the default
    // and the value can be found there alone.
    bank.GetReflection()->MutableUnknownFields(&bank)->AddVarint(c.field, 9);
    const Res res = Init(MakeParams(8000, bank));
    EXPECT_EQ(res.code(), INITIALIZATION_ERROR) << c.field;
    EXPECT_STREQ(res.Message(), c.message);
  }
}

TEST_F(FilterBankTest, ShortSpectrumIsRejected) {
  ASSERT_TRUE(Init(MakeParams(8000, FilterBankParams())).ok());
  Frame input, output;
  // 243 values end at index 242, one short of the last bin needed, 243, which tests the exact
  // boundary.
  input.channels[0].assign(243, 1.0f);
  output.SetDimension(20);
  EXPECT_EQ(bank_.ComputeFrame(input, &output).code(), UNEXPECTED_INPUT);
}

TEST(FilterBankRegistryTest, IsRegistered) {
  std::unique_ptr<Object> object(
      ObjectRegistry::Instance::get()->Create("FilterBank"));
  // Fails for a null object as well as for one of another class.
  EXPECT_NE(dynamic_cast<FilterBank*>(object.get()), nullptr);
}

}  // namespace
}  // namespace vesko
