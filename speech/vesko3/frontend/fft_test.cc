/*
 * Tests the FFT front end in two stages: first ComputeFftSize, which turns parameters and a sample
 * rate into transform length, bin count, output size and scale, then whole frames pushed through
 * an Fft stream. The numeric stream tests go through Spectrum, which builds a fresh stream,
 * initialises it, sizes the output and returns the first channel. Impulses, constants and single
 * sinusoids have spectra known in closed form, so their expected values need no reference data.
 * Two further checks compare one transform with another: inverse against forward, and 16384 points
 * against 8192.
 */
#include "speech/vesko3/frontend/fft.h"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/core/registry.h"

namespace vesko {
namespace {

using ::testing::Each;
using ::testing::HasSubstr;

// Sets both extensions that Fft::Init demands. The FFT extension counts as present even when fft
// holds nothing but defaults, because MutableExtension creates it.
Params MakeParams(float rate, const FftParams& fft) {
  Params params;
  params.MutableExtension(RecognizerSessionParams::id)->set_sample_rate(rate);
  *params.MutableExtension(FftParams::id) = fft;
  return params;
}

// Runs one frame of samples through a stream initialised with fft at rate.
std::vector<float> Spectrum(const FftParams& fft, float rate,
                            const std::vector<float>& samples) {
  Fft stream;
  stream.set_name("fft");
  Res res = stream.Init(MakeParams(rate, fft));
  // EXPECT rather than ASSERT: a failing ASSERT returns without a value, which does not compile in
  // a function that returns a vector.
  EXPECT_TRUE(res.ok()) << res.ToString();
  Frame input;
  input.channels[0] = samples;
  // The base hands ComputeFrame an output of output_dimension zeros.
  Frame out;
  // The output is sized by a separate call with the same fft and rate that Init received, so it
  // follows the conversion and full-frame settings of each test.
  FftSize size;
  EXPECT_TRUE(ComputeFftSize(fft, rate, &size).ok());
  out.SetDimension(size.output_dimension);
  res = stream.ComputeFrame(input, &out);
  EXPECT_TRUE(res.ok()) << res.ToString();
  return out.channels[0];
}

TEST(ComputeFftSizeTest, Sizes) {
  struct Case {
    float rate;
    bool overdrive;
    float frequency_per_bin;
    int32_t expected_n;
  };
  // Overdrive doubles the 512 points at 16000 Hz to 1024. Asking for 10 Hz per bin needs 16000 /
  // 10 = 1600 points, rounded up to the power of two 2048.
  for (const Case& c : {Case{8000, false, 0, 512}, Case{16000, false, 0, 512},
                        Case{48000, false, 0, 2048}, Case{16000, true, 0, 1024},
                        Case{16000, false, 10, 2048}}) {
    FftParams params;
    params.set_fft_overdrive(c.overdrive);
    params.set_frequency_per_bin(c.frequency_per_bin);
    params.set_auto_scale_output(true);
    FftSize size;
    ASSERT_TRUE(ComputeFftSize(params, c.rate, &size).ok());
    EXPECT_EQ(size.fft_size, c.expected_n) << c.rate;
    // A real frame has a mirrored spectrum, so bins 0 to n / 2 suffice: 257 for 512 points.
    EXPECT_EQ(size.num_bins, c.expected_n / 2 + 1);
    EXPECT_EQ(size.output_dimension, c.expected_n / 2 + 1);
    EXPECT_EQ(size.scale, c.frequency_per_bin > 0 ? 0.5f : 1.0f);
  }
  FftParams strip;
  // The imaginary parts of bins 0 and 256 are zero for real input and are left out: 257 real parts
  // + 255 imaginary parts = 512 values.
  strip.set_output_conversion(FftParams::REAL_AND_IMAGINARY_STRIP_ZEROS);
  FftSize size;
  ASSERT_TRUE(ComputeFftSize(strip, 16000, &size).ok());
  EXPECT_EQ(size.output_dimension, 512);
  strip.set_output_conversion(FftParams::REAL_AND_IMAGINARY);
  // The full frame keeps the mirrored half too, so 512 bins with two parts each give 1024 values.
  strip.set_return_full_frame(true);
  ASSERT_TRUE(ComputeFftSize(strip, 16000, &size).ok());
  EXPECT_EQ(size.output_dimension, 1024);

  FftParams oversampled;
  oversampled.set_min_frequency_oversampling_ratio(1.5f);
  ASSERT_TRUE(ComputeFftSize(oversampled, 16000, &size).ok());
  EXPECT_EQ(size.fft_size, 1024);  // 768 rounded up
}

TEST(ComputeFftSizeTest, Failures) {
  FftParams params;
  params.set_input_length_ms(0);
  FftSize size;
  Res res = ComputeFftSize(params, 16000, &size);
  EXPECT_EQ(res.code(), INITIALIZATION_ERROR);
  EXPECT_EQ(std::string(res.Message()),
            "Invalid value 0 for FftParams::input_length_ms.  Must be > 0.");
  params.set_input_length_ms(25);
  // 16000 / 1e-6 asks for about 1.6e10 points, more than an int32_t can hold, so the size must be
  // refused rather than wrapped.
  params.set_frequency_per_bin(1e-6f);
  EXPECT_EQ(ComputeFftSize(params, 16000, &size).code(), INITIALIZATION_ERROR);
  // A conversion outside the enumeration (parsed into the unknown fields)
  // is not read as MAGNITUDE_SQUARED.
  FftParams unknown;
  // Imitates a parser that meets an enum number it does not know: the 8 is kept aside and the
  // typed getter still returns the default.
  unknown.GetReflection()->MutableUnknownFields(&unknown)->AddVarint(
      FftParams::kOutputConversionFieldNumber, 8);
  res = ComputeFftSize(unknown, 16000, &size);
  EXPECT_EQ(res.code(), INITIALIZATION_ERROR);
  EXPECT_EQ(std::string(res.Message()),
            "Unknown value for FftParams::output_conversion.");
}

// The same stream is initialised again after each failure, so a failed Init must not block a later
// good one. Adding one extension at a time also pins the order of the checks.
TEST(FftStreamTest, InitFailures) {
  Fft stream;
  stream.set_name("spectrum");
  Params params;
  Res res = stream.Init(params);
  EXPECT_EQ(res.code(), INITIALIZATION_ERROR);
  EXPECT_EQ(std::string(res.Message()),
            "spectrum: Invalid base params. Does not contain FftParams "
            "extension.");
  params.MutableExtension(FftParams::id);
  res = stream.Init(params);
  EXPECT_EQ(std::string(res.Message()),
            "spectrum: Invalid base params. Fft requires "
            "RecognizerSessionParams extension.");
  EXPECT_EQ(stream.Init(MakeParams(0, FftParams())).code(),
            INITIALIZATION_ERROR);
  FftParams with_override;
  // The override must win over the session's rate: 8000 Hz would give 512 points, 48000 Hz gives
  // 2048.
  with_override.set_sample_rate_override(48000);
  ASSERT_TRUE(stream.Init(MakeParams(8000, with_override)).ok());
  EXPECT_EQ(stream.fft_size(), 2048);
}

TEST(FftStreamTest, IsRegistered) {
  // The dynamic_cast yields null both when nothing was created and when the object has another
  // type, so one check covers both. The unique_ptr frees the object.
  std::unique_ptr<Object> object(ObjectRegistry::Instance::get()->Create("Fft"));
  EXPECT_NE(dynamic_cast<Fft*>(object.get()), nullptr);
}

TEST(FftStreamTest, ImpulseConstantAndSilence) {
  // A unit impulse at sample 0 has the value 1 at every frequency. The zero padding from 400 to
  // 512 samples does not change that.
  std::vector<float> impulse(400, 0.0f);
  impulse[0] = 1.0f;
  FftParams magnitude;
  magnitude.set_output_conversion(FftParams::MAGNITUDE);
  std::vector<float> flat = Spectrum(magnitude, 16000, impulse);
  ASSERT_EQ(flat.size(), 257u);
  EXPECT_THAT(flat, Each(1.0f));

  // The ones must fill all 512 points: then bin 0 sums to 512, squared by the default conversion,
  // and every other bin cancels. With 400 ones the padding would form a step and leak into other
  // bins.
  std::vector<float> power = Spectrum(FftParams(), 16000,
                                      std::vector<float>(512, 1.0f));
  ASSERT_EQ(power.size(), 257u);
  EXPECT_EQ(power[0], 512.0f * 512.0f);
  for (size_t k = 1; k < power.size(); ++k) EXPECT_EQ(power[k], 0.0f) << k;

  FftParams db;
  // Silence must give a finite floor of -400 dB, not the minus infinity of log(0).
  db.set_output_conversion(FftParams::DB_MAGNITUDE);
  EXPECT_THAT(Spectrum(db, 16000, std::vector<float>(400, 0.0f)),
              Each(-400.0f));
}

TEST(FftStreamTest, ConversionsOfOneSinusoid) {
  // cos at bin 8 of 512: re = 256 at bins 8, im = 0.
  std::vector<float> samples(512);
  for (int i = 0; i < 512; ++i) samples[i] = std::cos(2 * M_PI * 8 * i / 512);
  FftParams both;
  // The layout is 257 real parts followed by 257 imaginary parts, hence the offset 257 + 8 for the
  // imaginary part of bin 8.
  both.set_output_conversion(FftParams::REAL_AND_IMAGINARY);
  std::vector<float> ri = Spectrum(both, 16000, samples);
  ASSERT_EQ(ri.size(), 514u);
  EXPECT_NEAR(ri[8], 256.0f, 1e-3);
  EXPECT_NEAR(ri[257 + 8], 0.0f, 1e-3);

  FftParams strip;
  // Index 257 now holds the imaginary part of bin 1, since that of bin 0 is dropped. Comparing
  // with ri shows that the values moved without changing.
  strip.set_output_conversion(FftParams::REAL_AND_IMAGINARY_STRIP_ZEROS);
  std::vector<float> stripped = Spectrum(strip, 16000, samples);
  ASSERT_EQ(stripped.size(), 512u);
  EXPECT_NEAR(stripped[8], 256.0f, 1e-3);
  EXPECT_NEAR(stripped[256], ri[256], 1e-6);  // last real part
  EXPECT_NEAR(stripped[257], ri[257 + 1], 1e-6);  // imaginary part of bin 1

  FftParams real;
  // REAL yields 512 values here, not the 257 of the half spectrum.
  real.set_output_conversion(FftParams::REAL);
  EXPECT_EQ(Spectrum(real, 16000, samples).size(), 512u);

  // A sine at bin 8 has phase -pi/2 there.
  for (int i = 0; i < 512; ++i) samples[i] = std::sin(2 * M_PI * 8 * i / 512);
  FftParams phase;
  phase.set_output_conversion(FftParams::PHASE);
  EXPECT_NEAR(Spectrum(phase, 16000, samples)[8], -M_PI / 2, 1e-4);
}

// The rising frequency of sin(0.1 i * i) spreads energy over many bins, so an error in a single
// bin is likely to show in the restored samples.
TEST(FftStreamTest, InverseThenForwardReproducesFrame) {
  std::vector<float> samples(512);
  for (int i = 0; i < 512; ++i) samples[i] = std::sin(0.1 * i * i);
  FftParams inverse;
  inverse.set_compute_inverse(true);
  inverse.set_output_conversion(FftParams::REAL_AND_IMAGINARY);
  // The forward pass needs all 512 complex values, since the inverse of a general real frame is
  // complex. The real parts come first and the imaginary parts start at 512.
  inverse.set_return_full_frame(true);
  std::vector<float> ri = Spectrum(inverse, 16000, samples);
  // The frame is real, so forward(inverse(x)) = x; run the complex values
  // through the kernels forward.
  FftKernels::ComplexBuffer buffer(512), scratch(512);
  for (int k = 0; k < 512; ++k) {
    buffer.re(k) = ri[k];
    buffer.im(k) = ri[512 + k];
  }
  // The test applies no factor of 512 itself, so the two transforms together must already be
  // normalised. The last argument, false, selects the forward direction.
  ASSERT_TRUE(FftKernels::Transform(&buffer, 512, &scratch, false));
  for (int k = 0; k < 512; ++k) {
    EXPECT_NEAR(buffer.re(k), samples[k], 1e-5) << k;
    EXPECT_NEAR(buffer.im(k), 0.0f, 1e-5) << k;
  }
}

TEST(FftStreamTest, AutoScaleAndRadixTwoPath) {
  std::vector<float> impulse(400, 0.0f);
  impulse[0] = 1.0f;
  FftParams scaled;
  // These settings give 2048 points and a scale of 0.5, as in the Sizes test, so the impulse's
  // flat magnitude of 1 becomes 0.5.
  scaled.set_frequency_per_bin(10);
  scaled.set_auto_scale_output(true);
  scaled.set_output_conversion(FftParams::MAGNITUDE);
  EXPECT_THAT(Spectrum(scaled, 16000, impulse), Each(0.5f));

  // 16384 points: the radix-2 path; a random frame gives the spectrum of
  // the split-radix path at 8192 on every other bin of a zero-padded frame.
  std::vector<float> samples(4000);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = std::sin(0.37 * i);
  FftParams big, half;
  // Both lengths hold the 4000 samples. Bin 2k of 16384 and bin k of 8192 lie at the same
  // frequency, k * 16000 / 8192 Hz.
  big.set_min_fft_size(16384);
  half.set_min_fft_size(8192);
  std::vector<float> large = Spectrum(big, 16000, samples);
  std::vector<float> small = Spectrum(half, 16000, samples);
  ASSERT_EQ(large.size(), 8193u);
  ASSERT_EQ(small.size(), 4097u);
  for (size_t k = 0; k < small.size(); ++k) {
    // The tolerance grows with the power value but keeps an absolute part of 1e-4 for bins near
    // zero, where a purely relative bound would be too tight.
    EXPECT_NEAR(large[2 * k], small[k], 1e-4 * (1 + small[k])) << k;
  }
}

TEST(FftStreamTest, OversizedFrameIsRejected) {
  Fft stream;
  stream.set_name("fft");
  ASSERT_TRUE(stream.Init(MakeParams(16000, FftParams())).ok());
  Frame input, output;
  // 600 samples do not fit the 512 points. Shorter frames are padded, but a longer one must give
  // an error instead of being cut.
  input.channels[0].assign(600, 1.0f);
  Res res = stream.ComputeFrame(input, &output);
  EXPECT_EQ(res.code(), UNEXPECTED_INPUT);
  EXPECT_EQ(std::string(res.Message()), "Frame too big: fft_size = 512 frame_size = 600");
}

}  // namespace
}  // namespace vesko
