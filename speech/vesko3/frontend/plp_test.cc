/*
 * Checks the Plp stream from outside, feeding it scripted audio and comparing the frames it hands
 * out with values computed separately. RunPlp and FilterBankFrames send the same samples through
 * two chains that share no objects, and ReferencePlp turns the second chain's output into the
 * cepstra expected of the first. Another test compares whole runs with one another, so that an
 * optional stage shows up as an exact match, an extra value or a change. The rest look at error
 * messages, which begin with the name of the failing inner stream, and at creation by registered
 * name.
 */
#include "speech/vesko3/frontend/plp.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/frontend/base/stream_test_util.h"
#include "speech/vesko3/frontend/energy.pb.h"
#include "speech/vesko3/frontend/fft.h"
#include "speech/vesko3/frontend/filter_bank.h"
#include "speech/vesko3/frontend/framer.h"
#include "speech/vesko3/frontend/plp_cepstrum.pb.h"
#include "speech/vesko3/frontend/spectral_noise.pb.h"
#include "speech/vesko3/frontend/spectral_subtractor.pb.h"
#include "speech/vesko3/frontend/window.h"

namespace vesko {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_util::End;
using testing_util::ScriptedStream;
using testing_util::Start;

const double kPi = std::acos(-1.0);

// A 1 kHz sine at 16 kHz whose amplitude rises from 2000 by one per sample,
// with a weaker 2.5 kHz partial, so that frames differ.
std::vector<float> Tone(int n) {
  std::vector<float> s(n);
  for (int i = 0; i < n; ++i) {
    s[i] = static_cast<float>((2000 + i) * std::sin(2 * kPi * 1000 * i / 16000) +
                              300 * std::sin(2 * kPi * 2500 * i / 16000));
  }
  return s;
}

// Sets the sample rate alone. Tests switch stages on by touching further extensions, since
// MutableExtension marks an extension as present even when its result is unused.
Params At16kHz() {
  Params params;
  params.MutableExtension(RecognizerSessionParams::id)->set_sample_rate(16000);
  return params;
}

// Cuts the samples into pieces of 333 between a start and an end signal. 1601 samples make four
// full pieces and one of 269; no samples give just the two signals.
std::vector<ObjectPtr> Utterance(const std::vector<float>& samples) {
  std::vector<ObjectPtr> input = {Start()};
  for (size_t at = 0; at < samples.size(); at += 333) {
    const size_t end = std::min(samples.size(), at + 333);
    input.push_back(std::make_shared<Vector<float>>(
        std::vector<float>(samples.begin() + at, samples.begin() + end)));
  }
  input.push_back(End());
  return input;
}

// The frames that a stream hands out until END_OF_STREAM.
std::vector<std::vector<float>> Frames(InputStream* stream) {
  std::vector<std::vector<float>> frames;
  ObjectPtr object;
  Res res;
  while ((res = stream->Read(&object)).ok()) {
    if (auto* frame = dynamic_cast<const Frame*>(object.get())) {
      // Copied, because the next Read replaces the object that holds this frame.
      frames.push_back(frame->channels[0]);
    }
  }
  // EXPECT and not ASSERT, which cannot be used in a function that returns a value. After any
  // other error the test fails, but the frames read so far are still returned.
  EXPECT_EQ(res.code(), END_OF_STREAM) << res.ToString();
  return frames;
}

// Builds a fresh Plp for each call, so runs share no stream state and can be compared value by
// value.
std::vector<std::vector<float>> RunPlp(const Params& params,
                                       const std::vector<float>& samples,
                                       const std::string& name = "plp") {
  Plp plp;
  plp.set_name(name);
  Res res = plp.Init(params);
  EXPECT_TRUE(res.ok()) << res.ToString();
  EXPECT_TRUE(plp.Connect(std::make_shared<ScriptedStream>(Utterance(samples))).ok());
  return Frames(&plp);
}

// The filter bank's output over the same audio, by a separate chain.
std::vector<std::vector<float>> FilterBankFrames(const std::vector<float>& samples) {
  Params p = At16kHz();
  p.MutableExtension(FramerParams::id);
  p.MutableExtension(WindowParams::id);
  p.MutableExtension(FftParams::id);
  p.MutableExtension(FilterBankParams::id);
  auto framer = std::make_shared<Framer>();
  auto window = std::make_shared<Window>();
  auto fft = std::make_shared<Fft>();
  auto bank = std::make_shared<FilterBank>();
  EXPECT_TRUE(framer->Init(p).ok() && window->Init(p).ok() && fft->Init(p).ok() &&
              bank->Init(p).ok());
  EXPECT_TRUE(framer->Connect(std::make_shared<ScriptedStream>(Utterance(samples))).ok());
  // Each stream takes the one before it as its input, so reading from the bank alone drives the
  // whole chain.
  EXPECT_TRUE(window->Connect(framer).ok() && fft->Connect(window).ok() &&
              bank->Connect(fft).ok());
  return Frames(bank.get());
}

// Natural-log form of the mel scale, which takes 1000 Hz to about 1000 mel. ReferencePlp inverts
// it as 700 * (exp(mel / 1127) - 1).
double Mel(double hz) { return 1127 * std::log(1 + hz / 700); }

// The default PLP cepstrum of one frame of filter-bank values, in double
// precision from the textbook steps: equal-loudness weights at the 20 mel
// centres between 125 and 3800 Hz, cube-root-like compression (0.33) of the
// values floored at 1, autocorrelation as the inverse cosine transform of
// the spectrum extended by one repeated value at each end, Levinson-Durbin
// of order 12, the predictor's cepstrum, c0 = ln of the prediction error and
// the sinusoidal lifter of length 22.
std::vector<double> ReferencePlp(const std::vector<float>& x) {
  // m filter-bank channels, predictor order p, and n cepstral values counting c0. The input must
  // hold at least m values, as its size is not checked.
  const int m = 20, p = 12, n = 13;
  const double low = Mel(125), high = Mel(3800);
  std::vector<double> s(m + 2);
  for (int i = 0; i < m; ++i) {
    // The limits are the outer edges and not centres, hence 21 equal mel steps for 20 centres. The
    // first centre lies one step of about 91 mel above 125 Hz, at roughly 194 Hz.
    const double mel = low + (high - low) * (i + 1) / (m + 1);
    const double f = 700 * (std::exp(mel / 1127) - 1);
    const double q = f * f;
    const double w = (q / (q + 1.6e5)) * (q / (q + 1.6e5)) * (q + 1.44e6) / (q + 9.61e6);
    // The floor also keeps an all-zero frame from giving r[0] = 0, which would make the recursion
    // below divide zero by zero.
    s[i + 1] = std::pow(std::max<double>(x[i], 1) * w, 0.33);
  }
  s[0] = s[1];
  s[m + 1] = s[m];
  std::vector<double> r(p + 1);
  for (int i = 0; i <= p; ++i) {
    double sum = 0;
    for (int j = 0; j <= m + 1; ++j) {
      // The 22 points stand for a symmetric spectrum of 42: the 20 inner ones occur twice, the two
      // ends once. Dividing by 2 * (m + 1) = 42 then gives r[0] = 1 for a flat spectrum of ones.
      const double weight = (j == 0 || j == m + 1) ? 1 : 2;
      sum += weight * s[j] * std::cos(kPi * i * j / (m + 1));
    }
    r[i] = sum / (2 * (m + 1));
  }
  std::vector<double> a(p + 1, 0.0);
  a[0] = 1;
  double e = r[0];
  // Each pass raises the predictor order by one, and e is the prediction error left so far. With r
  // = {1, 0.5} the first pass gives k = -0.5, a[1] = -0.5 and e = 0.75.
  for (int i = 1; i <= p; ++i) {
    double acc = r[i];
    for (int j = 1; j < i; ++j) acc += a[j] * r[i - j];
    const double k = -acc / e;
    // The update reads a[j] and a[i - j] of the previous order, so it needs a copy; in place,
    // later steps would read values already changed.
    std::vector<double> prev = a;
    for (int j = 1; j < i; ++j) a[j] = prev[j] + k * prev[i - j];
    a[i] = k;
    e *= 1 - k * k;
  }
  std::vector<double> c(n, 0.0);
  // c[k] builds on the lower c values, so k must ascend. With a[1] = -0.5 and a[2] = 0, c[1] is
  // 0.5 and c[2] is 0.125. Here k stays within p, so the guards on a[] would matter only for a
  // larger n.
  for (int k = 1; k < n; ++k) {
    double sum = 0;
    for (int i = 1; i < k; ++i) sum += (k - i) * (i <= p ? a[i] : 0) * c[k - i];
    c[k] = -((k <= p ? a[k] : 0) + sum / k);
  }
  c[0] = std::log(e);
  // The lifter leaves c0 as it is, since sin(0) = 0, and peaks at a factor of 12 for j = 11.
  for (int j = 0; j < n; ++j) c[j] *= 1 + 11 * std::sin(kPi * j / 22);
  return c;
}

TEST(PlpTest, ToneAgainstReference) {
  const std::vector<float> tone = Tone(1601);
  Params params = At16kHz();
  params.MutableExtension(PlpCepstrumParams::id);
  const auto plp = RunPlp(params, tone);
  const auto bank = FilterBankFrames(tone);
  // Sizes are asserted first because the loop below indexes frame 7 of both results.
  ASSERT_EQ(plp.size(), 8u);
  ASSERT_EQ(bank.size(), 8u);
  for (int t : {0, 3, 7}) {
    const std::vector<double> expected = ReferencePlp(bank[t]);
    ASSERT_EQ(plp[t].size(), 13u);
    for (int k = 0; k < 13; ++k) {
      // Relative above a magnitude of 1 and absolute below it: an expected 20 allows 0.001, an
      // expected 0.1 allows 0.00005.
      const double tolerance = 5e-5 * std::max(1.0, std::abs(expected[k]));
      EXPECT_NEAR(plp[t][k], expected[k], tolerance) << "frame " << t << " value " << k;
    }
  }
}

TEST(PlpTest, EnergyAndNoiseStreams) {
  const std::vector<float> tone = Tone(3201);
  const auto plain = RunPlp(At16kHz(), tone);
  // 1600 samples more than in the test above bring ten more frames, which fits a step of 160
  // samples, or 10 ms.
  ASSERT_EQ(plain.size(), 18u);
  for (const auto& frame : plain) ASSERT_EQ(frame.size(), 13u);

  Params energy = At16kHz();
  energy.MutableExtension(EnergyParams::id);
  const auto with_energy = RunPlp(energy, tone);
  ASSERT_EQ(with_energy.size(), 18u);
  for (size_t t = 0; t < plain.size(); ++t) {
    ASSERT_EQ(with_energy[t].size(), 14u);
    // Energy is appended as a 14th value; the 13 cepstra before it must stay exactly equal, not
    // merely close.
    EXPECT_EQ(std::vector<float>(with_energy[t].begin(), with_energy[t].begin() + 13),
              plain[t]);
  }

  // Noise estimation alone builds no noise streams.
  Params noise_only = At16kHz();
  noise_only.MutableExtension(SpectralNoiseParams::id);
  EXPECT_EQ(RunPlp(noise_only, tone), plain);
  Params subtraction_only = At16kHz();
  subtraction_only.MutableExtension(SpectralSubtractorParams::id);
  EXPECT_EQ(RunPlp(subtraction_only, tone), plain);

  // Both: the spectra are cleaned (the tone's strong bins lose some
  // magnitude), every frame still comes out, and 13 values each.
  Params both = noise_only;
  both.MutableExtension(SpectralSubtractorParams::id);
  const auto cleaned = RunPlp(both, tone);
  ASSERT_EQ(cleaned.size(), 18u);
  int differing = 0;
  for (size_t t = 0; t < cleaned.size(); ++t) {
    ASSERT_EQ(cleaned[t].size(), 13u);
    // Counts the frames that differ in any value; a single one is enough to show that the two
    // stages took effect.
    differing += cleaned[t] != plain[t];
  }
  EXPECT_GT(differing, 0);
}

TEST(PlpTest, InnerStreamNames) {
  Params framer = At16kHz();
  framer.MutableExtension(FramerParams::id)->set_frame_size_ms(-5);
  // Other entries set the sample rate through At16kHz; this one leaves it out, and the complaint
  // is expected from the window stream.
  Params window;  // no session parameters
  Params bank = At16kHz();
  bank.MutableExtension(FilterBankParams::id)->set_channel_count(0);
  Params cepstrum = At16kHz();
  cepstrum.MutableExtension(PlpCepstrumParams::id)->set_lp_order(61);
  Params centres = At16kHz();
  centres.MutableExtension(FilterBankParams::id)->set_channel_count(10);
  Params subtractor = At16kHz();
  // The noise parameters have to be present too, because subtractor parameters alone leave the
  // output unchanged, as the test above shows.
  subtractor.MutableExtension(SpectralNoiseParams::id);
  subtractor.MutableExtension(SpectralSubtractorParams::id)->set_number_spectral_vectors(2);
  Params energy = At16kHz();
  energy.MutableExtension(EnergyParams::id)->set_frame_size_ms(-10);
  const struct {
    Params params;
    const char* prefix;
  } cases[] = {
      {framer, "plp_framer: "},     {window, "plp_window: "},
      {bank, "plp_fb: "},
      {cepstrum, "plp_plp: "},      {centres, "plp_plp: the filter bank has 11"},
      {subtractor, "plp_spec_sub: "}, {energy, "plp_energy: "},
  };
  for (const auto& c : cases) {
    Plp plp;
    plp.set_name("plp");
    Res res = plp.Init(c.params);
    EXPECT_EQ(res.code(), INITIALIZATION_ERROR) << c.prefix;
    EXPECT_THAT(res.Message(), StartsWith(c.prefix));
    // Nothing is usable after a failed Init.
    ObjectPtr object;
    // Both calls repeat the initialisation error instead of working on a half-built chain.
    EXPECT_EQ(plp.Read(&object).code(), INITIALIZATION_ERROR);
    EXPECT_EQ(plp.Connect(std::make_shared<ScriptedStream>(std::vector<ObjectPtr>{})).code(),
              INITIALIZATION_ERROR);
  }

  // The noise estimator's name shows when its size disagrees with the FFT.
  Params noise = At16kHz();
  noise.MutableExtension(SpectralNoiseParams::id)->set_auto_input_size(false);
  noise.MutableExtension(SpectralSubtractorParams::id);
  Plp plp;
  plp.set_name("plp");
  // With automatic sizing off the mismatch is not found by Init or Connect. It appears only when
  // the first spectrum reaches the estimator, so the loop below reads until that error.
  ASSERT_TRUE(plp.Init(noise).ok());
  ASSERT_TRUE(plp.Connect(std::make_shared<ScriptedStream>(Utterance(Tone(801)))).ok());
  ObjectPtr object;
  Res res;
  while ((res = plp.Read(&object)).ok()) {
  }
  EXPECT_EQ(res.code(), STREAM_INVALID_FRAME_DIMENSION);
  EXPECT_THAT(res.Message(), StartsWith("plp_spec_noise: input frame of 257 values"));
}

TEST(PlpTest, Registered) {
  for (const char* name : {"Plp", "PlpCepstrum", "SpectralNoise", "SpectralSubtractor"}) {
    std::unique_ptr<Object> object(ObjectRegistry::Instance::get()->Create(name));
    // A name that yields no object also ends here as a plain failure, since dynamic_cast of a null
    // pointer is null.
    EXPECT_NE(dynamic_cast<InputStream*>(object.get()), nullptr) << name;
  }
}

}  // namespace
}  // namespace vesko
