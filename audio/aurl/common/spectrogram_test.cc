/*
 * Checks framing, window values, magnitudes and the packed FFT against closed-form results, a
 * direct DFT and recorded output bits. Most spectrogram tests go through PowerSpectrogram with a
 * window of 512 and a step of 256; PlainSpectrogram serves the constructor checks that need a
 * window of their own. The death tests match the text of the failed conditions, so rewording a
 * check or renaming its variables breaks them.
 */
#include <cmath>
#include <cstdint>
#include <cstring>
#include <complex>
#include <random>
#include <vector>

#include "audio/aurl/common/power_spectrogram.h"
#include "audio/aurl/common/real_fft.h"
#include "audio/aurl/common/spectrogram.h"
#include "audio/aurl/common/window.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace audio_aurl {
namespace {

using ::testing::ElementsAre;
using ::testing::FloatNear;
using ::testing::Pointwise;

// The three vectors run in parallel, with one entry per call.
struct FramingCase {
  const char* name;
  std::vector<int> calls;     // samples per ComputeSpectrogram call
  std::vector<int> frames;    // frames each call returns
  std::vector<int> buffered;  // samples left buffered after each call
};

TEST(SpectrogramTest, FramesAndBufferedSamplesAcrossCalls) {
  // In the last case 4000 samples give (4000 - 512) / 256 + 1 = 14 frames and leave 4000 - 14 *
  // 256 = 416. Adding 352 makes 768, which gives 2 more frames and leaves 256.
  const FramingCase cases[] = {
      {"one short of a frame", {511}, {0}, {511}},
      {"exactly one frame", {512}, {1}, {256}},
      {"two frames", {768}, {2}, {256}},
      {"a long call, then the rest of two frames", {4000, 352}, {14, 2}, {416, 256}},
  };
  for (const FramingCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object per case, so that buffered samples carry over between the calls of one case but
    // not between cases.
    PowerSpectrogram spectrogram(4000, 512, 256, 512);
    for (size_t i = 0; i < c.calls.size(); ++i) {
      std::vector<float> samples(c.calls[i], 0.1f);
      EXPECT_EQ(spectrogram.ComputeSpectrogram(samples.data(), c.calls[i]), c.frames[i]);
      EXPECT_EQ(spectrogram.num_buffered(), c.buffered[i]);
    }
  }
}

TEST(SpectrogramTest, ConstantInputHasOnlyTheWindowsBins) {
  const float c = -0.25f;
  PowerSpectrogram spectrogram(512, 512, 256, 512);
  std::vector<float> samples(512, c);
  ASSERT_EQ(spectrogram.ComputeSpectrogram(samples.data(), 512), 1);
  const float* row = spectrogram.magnitudes(0);
  // The window sums to 512 * 0.54 = 276.48, and its cosine puts 512 * 0.46 / 2 = 117.76 into bin
  // 1. With c = -0.25 the magnitudes are 69.12 and 29.44, the sign being lost.
  EXPECT_NEAR(row[0], 276.48f * std::fabs(c), 1e-3);
  EXPECT_NEAR(row[1], 117.76f * std::fabs(c), 1e-3);
  // These zeros need the periodic window, whose cosine makes exactly one cycle in 512 samples; the
  // symmetric one would leak into further bins.
  for (int k = 2; k <= 256; ++k) EXPECT_NEAR(row[k], 0.0f, 1e-3) << "bin " << k;
}

TEST(SpectrogramTest, CosineOnABinLeaksHammingSideBins) {
  // 2 and 254 are the outermost bins whose side bins stay clear of those of the mirrored negative
  // frequency. For bin 1 both would fall on bin 0 and add up.
  for (int bin : {2, 20, 128, 254}) {
    SCOPED_TRACE(bin);
    PowerSpectrogram spectrogram(512, 512, 256, 512);
    std::vector<float> samples(512);
    for (int n = 0; n < 512; ++n) samples[n] = 0.5f * std::cos(2.0 * M_PI * bin * n / 512);
    ASSERT_EQ(spectrogram.ComputeSpectrogram(samples.data(), 512), 1);
    const float* row = spectrogram.magnitudes(0);
    const float peak = row[bin];
    // A real cosine splits its amplitude between the bin and its mirror image, so the peak is 0.5
    // / 2 * 276.48 = 69.12.
    EXPECT_NEAR(peak, 0.5f * 0.54f * 256, 1e-2);
    // Each side bin gets half of the window's cosine term, 0.23 / 0.54 or about 0.426 of the peak.
    EXPECT_NEAR(row[bin - 1] / peak, 0.46 / 0.54 * 0.5, 1e-4);
    EXPECT_NEAR(row[bin + 1] / peak, 0.46 / 0.54 * 0.5, 1e-4);
    for (int k = 0; k <= 256; ++k) {
      if (std::abs(k - bin) > 1) {
        EXPECT_LT(row[k], 1e-3 * peak) << "bin " << k;
      }
    }
  }
}

TEST(HammingWindowTest, SmallWindows) {
  std::vector<float> w(4);
  HammingWindow(1, true, false, w.data());
  EXPECT_EQ(w[0], 1.0f);
  HammingWindow(4, true, false, w.data());
  // Dividing by 4 puts the points at 0, 90, 180 and 270 degrees, so the closing 0.08 is left out.
  // The symmetric window below divides by 3, and 120 degrees gives 0.54 + 0.23 = 0.77.
  EXPECT_THAT(w, Pointwise(FloatNear(1e-6), {0.08f, 0.54f, 1.0f, 0.54f}));
  HammingWindow(4, false, false, w.data());
  EXPECT_THAT(w, Pointwise(FloatNear(1e-6), {0.08f, 0.77f, 0.77f, 0.08f}));
  HammingWindow(4, true, true, w.data());
  EXPECT_THAT(w, Pointwise(FloatNear(1e-6), {0.54f, 1.0f, 0.54f, 0.08f}));
}

// The packed real FFT of random input against a double-precision DFT, at
// every supported length.
TEST(RealFftTest, MatchesDirectTransform) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (int n : {32, 64, 256, 512, 1024, 2048}) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(IsSupportedFftLength(n));
    std::vector<float> in(n), work(n), out(n);
    for (float& v : in) v = dist(rng);
    RealFft(n, in.data(), work.data(), out.data());
    // Rounding error grows with the length, so the limit does too: about 5.7e-4 for 32 and 4.5e-3
    // for 2048.
    const double tolerance = 1e-4 * std::sqrt(static_cast<double>(n));
    for (int k = 0; k <= n / 2; ++k) {
      std::complex<double> x = 0.0;
      for (int t = 0; t < n; ++t) {
        // Taking t * k modulo n keeps the angle within one turn, so the reference does not lose
        // precision to large arguments.
        const double angle = -2.0 * M_PI * static_cast<double>((int64_t{t} * k) % n) / n;
        x += static_cast<double>(in[t]) * std::complex<double>(std::cos(angle), std::sin(angle));
      }
      if (k == 0) {
        EXPECT_NEAR(out[0], x.real(), tolerance);
      } else if (k == n / 2) {
        EXPECT_NEAR(out[1], x.real(), tolerance);
      } else {
        EXPECT_NEAR(out[2 * k], x.real(), tolerance) << "bin " << k;
        EXPECT_NEAR(out[2 * k + 1], x.imag(), tolerance) << "bin " << k;
      }
    }
  }
}

// The exact output bits of the packed real FFT at every length, for a
// fixed input of multiples of 2^-23: a change in the order or grouping of the
// arithmetic shows here even where it stays within the tolerance above.
TEST(RealFftTest, OutputBitsArePinned) {
  const struct {
    int n;
    uint64_t hash;  // FNV-1a over the output floats' bit patterns
    // In packed order: X[0], X[N/2], then the real and imaginary parts of X[1]. They show which
    // values moved when the hash differs.
    float first_bins[4];
  } cases[] = {
      {32, 0x6053f7561baf5e4eull, {-0x1.09821cp-1, -0x1.1cf02p-4, -0x1.591ac8p+2, -0x1.1c8a9p-1}},
      {64, 0xe1d96e230e2c6dffull, {0x1.b1c0dp+1, -0x1.17e498p+1, 0x1.d9dbcp-1, 0x1.c4569p-1}},
      {256, 0x893778ed6dd84f5cull, {0x1.721fecp+2, 0x1.9bf1d2p+3, 0x1.7ed89cp+1, -0x1.9026ep+3}},
      {512, 0xc03ecdf7229152f2ull, {0x1.045dacp+3, 0x1.625288p+5, 0x1.3f5aaap+3, 0x1.a79bp-3}},
      {1024, 0x53eecee893f30ae5ull, {0x1.6db26p+3, 0x1.100b94p+5, -0x1.856cc4p+4, 0x1.1352p+1}},
      {2048, 0x6e181d75b311b590ull, {0x1.e8178p-2, 0x1.9b624ep+4, 0x1.734e24p+4, -0x1.73f998p+4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    std::vector<float> in(c.n), work(c.n), out(c.n);
    uint32_t state = 12345;
    for (float& v : in) {
      state = state * 1664525u + 1013904223u;
      // The shift leaves 24 bits, so the difference lies in -2^23 to 2^23 - 1. A float holds each
      // such integer exactly, and v falls in [-1, 1) without rounding.
      v = static_cast<float>(static_cast<int32_t>(state >> 8) - (1 << 23)) * 0x1p-23f;
    }
    RealFft(c.n, in.data(), work.data(), out.data());
    uint64_t hash = 14695981039346656037ull;
    for (float v : out) {
      uint32_t bits;
      std::memcpy(&bits, &v, sizeof(bits));
      // Shifting takes the lowest byte first whatever the byte order of the machine, so the hash
      // is the same on each.
      for (int byte = 0; byte < 4; ++byte) {
        hash = (hash ^ ((bits >> (8 * byte)) & 0xff)) * 1099511628211ull;
      }
    }
    EXPECT_EQ(hash, c.hash);
    // Exact comparison is meant here. It treats 0 and -0 as equal, which the hash does not.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], c.first_bins[i]) << i;
  }
}

// A spectrogram over any window, to reach the base constructor's checks.
class PlainSpectrogram : public Spectrogram {
 public:
  using Spectrogram::Spectrogram;

 protected:
  void ComputeFrame(const float*, int) override {}
};

TEST(SpectrogramDeathTest, PreconditionsAreFatalWithTheirConditions) {
  const std::vector<float> window(512, 1.0f);
  EXPECT_DEATH(PlainSpectrogram(0, window, 256, 512),
               "Check failed: max_num_samples > 0 \\(0 vs. 0\\)");
  EXPECT_DEATH(PlainSpectrogram(4000, {}, 256, 512), "Check failed: !fft_window.empty\\(\\) ");
  EXPECT_DEATH(PlainSpectrogram(4000, window, 0, 512), "Check failed: fft_step > 0");
  EXPECT_DEATH(PlainSpectrogram(4000, window, 513, 512),
               "Check failed: fft_step <= fft_window.size\\(\\) \\(513 vs. 512\\)");
  // 128 is also shorter than the window, but the list of lengths is checked first, so its message
  // is the one expected. The next case uses 256, which passes the list and reaches the length
  // comparison.
  EXPECT_DEATH(PlainSpectrogram(4000, window, 256, 128),
               "Check failed: fft_length == 32 \\|\\| fft_length == 64 \\|\\| fft_length == 256 "
               "\\|\\| fft_length == 512 \\|\\| fft_length == 1024 \\|\\| fft_length == 2048 "
               ": Unsupported fft_length: 128");
  EXPECT_DEATH(PlainSpectrogram(4000, window, 256, 256),
               "Check failed: fft_length >= fft_window.size\\(\\)");
  // The window is built before the base constructor runs, so the failure comes from HammingWindow
  // and not from the empty-window check.
  EXPECT_DEATH(PowerSpectrogram(4000, 0, 256, 512), "Check failed: size > 0");
  float out[4];
  EXPECT_DEATH(HammingWindow(0, true, false, out), "Check failed: size > 0");
  float work[128], in[128] = {};
  EXPECT_DEATH(RealFft(128, in, work, out), "Check failed: false : Unsupported fft_length: 128");

  // The sample vector holds one value more than the limit, so the oversized call still passes a
  // valid range.
  PowerSpectrogram spectrogram(100, 64, 32, 64);
  std::vector<float> samples(101, 0.0f);
  EXPECT_DEATH(spectrogram.ComputeSpectrogram(samples.data(), 0), "Check failed: num_samples > 0");
  EXPECT_DEATH(spectrogram.ComputeSpectrogram(samples.data(), 101),
               "Check failed: num_samples <= max_num_samples_ \\(101 vs. 100\\)");
}

}  // namespace
}  // namespace audio_aurl
