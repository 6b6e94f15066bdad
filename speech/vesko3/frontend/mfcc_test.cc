#include "speech/vesko3/frontend/mfcc.h"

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
#include "speech/vesko3/frontend/cepstrum.pb.h"
#include "speech/vesko3/frontend/delta.pb.h"
#include "speech/vesko3/frontend/delta_stacker.pb.h"
#include "speech/vesko3/frontend/energy.pb.h"

namespace vesko {
namespace {

using ::testing::ElementsAre;
using testing_util::End;
using testing_util::ScriptedStream;
using testing_util::Start;

const double kPi = std::acos(-1.0);
constexpr double kRate = 16000;

// A 1 kHz sine at 16 kHz whose amplitude rises from 2000 by one per sample,
// so that frames differ.
std::vector<float> Tone(int n) {
  std::vector<float> s(n);
  for (int i = 0; i < n; ++i) {
    s[i] = static_cast<float>((2000 + i) * std::sin(2 * kPi * 1000 * i / kRate));
  }
  return s;
}

double Mel(double hz) { return 1127 * std::log(1 + hz / 700); }

// The default MFCC of the frame that starts at sample `start` (the sample
// before it included for the pre-emphasis), computed from the textbook
// formulas in double precision: 25 ms Hamming window with first-order
// pre-emphasis 0.97, 512-point DFT power spectrum, 20 triangular mel filters
// between 125 and 3800 Hz summing magnitudes, log with floor 1, DCT-II of 13
// coefficients with sqrt(2/20) scaling, sinusoidal lifter 22. With energy
// the last value is 0.1 ln(1 + sum of the 400 samples' squares).
std::vector<double> ReferenceMfcc(const std::vector<float>& s, int start,
                                  bool with_energy) {
  const int n = 400, fft = 512, bins = fft / 2 + 1, channels = 20;
  std::vector<double> x(s.begin() + start, s.begin() + start + n + 1);
  std::vector<double> y(n);
  for (int i = 0; i < n; ++i) {
    const double w = 0.54 - 0.46 * std::cos(2 * kPi * i / (n - 1));
    // x[0] is the pad sample; the window's first value has no predecessor.
    y[i] = w * (i == 0 ? x[0] * (1 - 0.97) : x[i] - 0.97 * x[i - 1]);
  }
  std::vector<double> magnitude(bins);
  for (int k = 0; k < bins; ++k) {
    double re = 0, im = 0;
    for (int i = 0; i < n; ++i) {
      re += y[i] * std::cos(2 * kPi * k * i / fft);
      im -= y[i] * std::sin(2 * kPi * k * i / fft);
    }
    magnitude[k] = std::sqrt(re * re + im * im);
  }
  const double low = Mel(125), high = Mel(3800);
  std::vector<double> peaks(channels + 1);  // the last one is the top edge
  for (int c = 0; c <= channels; ++c) {
    peaks[c] = low + (high - low) * (c + 1) / (channels + 1);
  }
  const double bin_hz = kRate / 2 / (bins - 1);
  std::vector<double> bank(channels, 0.0);
  for (int k = static_cast<int>(125 / bin_hz + 1.5);
       k <= static_cast<int>(3800 / bin_hz); ++k) {
    const double m = Mel(k * bin_hz);
    for (int c = 0; c < channels; ++c) {
      const double left = c == 0 ? low : peaks[c - 1];
      double weight = 0;
      if (m > left && m <= peaks[c]) {
        weight = (m - left) / (peaks[c] - left);
      } else if (m > peaks[c] && m < peaks[c + 1]) {
        weight = (peaks[c + 1] - m) / (peaks[c + 1] - peaks[c]);
      }
      bank[c] += weight * magnitude[k];
    }
  }
  for (double& b : bank) b = std::log(std::max(b, 1.0));
  std::vector<double> cep(13);
  for (int q = 0; q < 13; ++q) {
    double sum = 0;
    for (int j = 0; j < channels; ++j) {
      sum += std::sqrt(2.0 / channels) * std::cos(kPi * q / channels * (j + 0.5)) *
             bank[j];
    }
    cep[q] = sum * (1 + 11 * std::sin(kPi * q / 22));
  }
  if (with_energy) {
    double e = 1;
    for (int i = 0; i < n; ++i) e += x[i] * x[i];
    cep.push_back(0.1 * std::log(e));
  }
  return cep;
}

Params SessionParams(float rate) {
  Params params;
  params.MutableExtension(RecognizerSessionParams::id)->set_sample_rate(rate);
  return params;
}

struct Outputs {
  std::vector<std::string> labels;  // "S", "E" or the frame index
  std::vector<std::vector<float>> frames;
  std::vector<int64_t> times;
};

// Runs a composite over one utterance of samples, handed over in pieces.
template <typename Composite>
Outputs RunComposite(const Params& params, const std::vector<float>& samples,
                     const std::string& name = "fe") {
  std::vector<ObjectPtr> input = {Start()};
  for (size_t at = 0; at < samples.size(); at += 333) {
    const size_t end = std::min(samples.size(), at + 333);
    input.push_back(std::make_shared<Vector<float>>(
        std::vector<float>(samples.begin() + at, samples.begin() + end)));
  }
  input.push_back(End());
  auto composite = std::make_shared<Composite>();
  composite->set_name(name);
  Res res = composite->Init(params);
  EXPECT_TRUE(res.ok()) << res.ToString();
  EXPECT_TRUE(composite->Connect(std::make_shared<ScriptedStream>(input)).ok());
  Outputs out;
  ObjectPtr object;
  while ((res = composite->Read(&object)).ok()) {
    if (auto* frame = dynamic_cast<const Frame*>(object.get())) {
      out.labels.push_back(std::to_string(frame->index));
      out.frames.push_back(frame->channels[0]);
      out.times.push_back(frame->timestamp);
    } else {
      out.labels.push_back(testing_util::Describe(object));
    }
  }
  EXPECT_EQ(res.code(), END_OF_STREAM) << res.ToString();
  return out;
}

TEST(MfccTest, ToneAgainstReference) {
  // 1 + 7 frames of 401 samples, every 160 samples.
  const std::vector<float> tone = Tone(1601);
  Params params = SessionParams(16000);
  const Outputs plain = RunComposite<Mfcc>(params, tone);
  ASSERT_THAT(plain.labels,
              ElementsAre("S", "0", "1", "2", "3", "4", "5", "6", "7", "E"));
  for (int t = 0; t < 8; ++t) {
    EXPECT_EQ(plain.times[t], 10000000LL * t);
    ASSERT_EQ(plain.frames[t].size(), 13u);
  }
  params.MutableExtension(EnergyParams::id);
  const Outputs with_energy = RunComposite<Mfcc>(params, tone);
  ASSERT_EQ(with_energy.frames.size(), 8u);

  // The single-precision chain stays within about 1e-5 of the double
  // reference, relative to the value (coefficients reach about 50).
  for (int t : {0, 3, 7}) {
    const std::vector<double> expected = ReferenceMfcc(tone, 160 * t, true);
    ASSERT_EQ(with_energy.frames[t].size(), 14u);
    for (int k = 0; k < 14; ++k) {
      const double tolerance = 5e-5 * std::max(1.0, std::abs(expected[k]));
      EXPECT_NEAR(with_energy.frames[t][k], expected[k], tolerance)
          << "frame " << t << " value " << k;
      if (k < 13) {
        EXPECT_EQ(plain.frames[t][k], with_energy.frames[t][k]) << t << " " << k;
      }
    }
  }
}

TEST(MfccTest, DefaultChainAt8kHz) {
  // Only the session extension, default rate: 200 + 1 samples per frame,
  // 13 values every 10 ms.
  const Outputs out = RunComposite<Mfcc>(SessionParams(8000), Tone(361));
  EXPECT_THAT(out.labels, ElementsAre("S", "0", "1", "2", "E"));
  EXPECT_THAT(out.times, ElementsAre(0, 10000000, 20000000));
  for (const auto& frame : out.frames) EXPECT_EQ(frame.size(), 13u);
}

TEST(MfccTest, FrontendStacksDeltas) {
  const std::vector<float> tone = Tone(1601);
  Params params = SessionParams(16000);
  // The stacker's order is always 2.
  params.MutableExtension(DeltaStackerParams::id)->set_order(1);
  const Outputs plain = RunComposite<MfccFrontend>(params, tone);
  ASSERT_EQ(plain.frames.size(), 8u);
  EXPECT_EQ(plain.labels.front(), "S");
  EXPECT_EQ(plain.labels.back(), "E");
  const Outputs statics = RunComposite<Mfcc>(params, tone);
  for (int t = 0; t < 8; ++t) {
    ASSERT_EQ(plain.frames[t].size(), 39u);
    EXPECT_EQ(std::vector<float>(plain.frames[t].begin(),
                                 plain.frames[t].begin() + 13),
              statics.frames[t]);
  }
  // Interior first derivative of the static block, value 0.
  const auto& s = statics.frames;
  EXPECT_NEAR(plain.frames[4][13],
              (2 * (s[6][0] - s[2][0]) + (s[5][0] - s[3][0])) / 10, 1e-4);

  // With energy the deltas must be told about the 14th value.
  params.MutableExtension(EnergyParams::id);
  params.MutableExtension(DeltaParams::id)->set_input_size(14);
  const Outputs energy = RunComposite<MfccFrontend>(params, tone);
  ASSERT_EQ(energy.frames.size(), 8u);
  for (const auto& frame : energy.frames) EXPECT_EQ(frame.size(), 42u);
}

TEST(MfccTest, InitFailuresNameTheInnerStream) {
  MfccFrontend frontend;
  frontend.set_name("fe");
  Res res = frontend.Init(Params());
  EXPECT_EQ(res.code(), INITIALIZATION_ERROR);
  EXPECT_STREQ(res.Message(),
               "fe_mfcc_window: Invalid base params. Window requires "
               "RecognizerSessionParams extension.");
  ObjectPtr object;
  EXPECT_EQ(frontend.Read(&object).code(), INITIALIZATION_ERROR);
  EXPECT_EQ(frontend.Connect(std::make_shared<ScriptedStream>(
                                 std::vector<ObjectPtr>{}))
                .code(),
            INITIALIZATION_ERROR);

  Mfcc mfcc;
  mfcc.set_name("m");
  Params params = SessionParams(16000);
  params.MutableExtension(CepstrumParams::id)->set_channel_count(0);
  res = mfcc.Init(params);
  EXPECT_EQ(res.code(), INITIALIZATION_ERROR);
  EXPECT_THAT(res.Message(), ::testing::StartsWith("m_cep: "));
}

TEST(MfccTest, Registered) {
  for (const char* name : {"Mfcc", "MfccFrontend"}) {
    std::unique_ptr<Object> object(ObjectRegistry::Instance::get()->Create(name));
    EXPECT_NE(dynamic_cast<InputStream*>(object.get()), nullptr) << name;
  }
}

}  // namespace
}  // namespace vesko
