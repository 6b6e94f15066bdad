// The exact results of the framer, window, FFT, filter bank, cepstrum and
// energy over fixed input, as hashes of every output bit, for configurations that cover each
// arithmetic path. They pin the results down so that the hot paths can be
// reworked for speed: any changed bit, index or start time changes a hash.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/portable/fft/fft_kernels.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/frontend/base/stream_test_util.h"
#include "speech/vesko3/frontend/cepstrum.h"
#include "speech/vesko3/frontend/energy.h"
#include "speech/vesko3/frontend/fft.h"
#include "speech/vesko3/frontend/filter_bank.h"
#include "speech/vesko3/frontend/framer.h"
#include "speech/vesko3/frontend/window.h"

namespace vesko {
namespace {

using testing_util::ScriptedStream;

// A running 64-bit hash over raw bytes. Each byte is xored in before the multiplication, so the
// order of the bytes matters as well as their values, and the unsigned product wraps by
// definition. Changing either constant or the order of the two operations invalidates every
// expected value below.
class Hash {
 public:
  void Add(const void* data, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) value_ = (value_ ^ bytes[i]) * 1099511628211ull;
  }
  // Hashes the bytes of v as stored, so the width of its type counts: an int64_t and an int32_t of
  // equal value give different hashes. Changing the type of a frame field therefore changes the
  // expected values even if the numbers stay the same.
  template <typename T>
  void AddValue(T v) {
    Add(&v, sizeof(v));
  }
  // Compares bits and not numbers, so 0.0f and -0.0f count as different.
  void AddFloats(const float* v, size_t n) { Add(v, n * sizeof(float)); }
  uint64_t value() const { return value_; }

 private:
  uint64_t value_ = 14695981039346656037ull;
};

// Deterministic values in [-1, 1).
class Lcg {
 public:
  float Next() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    // The top 24 bits of the state give 0 to 16777215; subtracting 8388608 and dividing by it
    // gives -1 up to just below 1. Integers of this size and a division by a power of two are
    // exact in float, so no rounding enters here.
    return static_cast<float>(static_cast<int64_t>(state_ >> 40) - (1 << 23)) /
           static_cast<float>(1 << 23);
  }

 private:
  uint64_t state_ = 12345;
};

// Two utterances of tones, noise and digital silence, in chunks of uneven
// sizes, the first utterance with a second tag interleaved.
std::vector<ObjectPtr> Input() {
  // A new generator with its fixed start state makes every call return the same samples, which the
  // comparison of kernel variants depends on.
  Lcg lcg;
  std::vector<ObjectPtr> input;
  // The sizes add up to 4102 samples. They include vectors far shorter than a step and one of 2500
  // that holds several frames, so frames are completed both across and within vectors.
  const int32_t sizes[] = {37, 160, 1001, 3, 400, 2500, 1};
  int64_t t = 0;
  // Appends n samples under the given tag. The position t runs on through both tags and both
  // utterances, so a chunk of tag b takes the next stretch of the signal and leaves a gap in the
  // untagged one.
  auto chunk = [&](int32_t n, const std::string& tag) {
    auto v = std::make_shared<TaggedObject<Vector<float>>>(tag);
    for (int32_t i = 0; i < n; ++i, ++t) {
      // Silent where t is 12000 to 15999 and again 32000 to 35999. The first utterance ends at
      // 19516 and the second at 40026, so each contains one such stretch.
      const bool silent = (t / 4000) % 5 == 3;
      const float tone = 9000.0f * std::sin(0.031f * t) + 2000.0f * std::sin(0.77f * t);
      // The generator advances only for samples that are not silent, so moving a silent stretch
      // also changes the noise after it. The sum stays within 14000 in magnitude.
      v->values.push_back(silent ? 0.0f : tone + 3000.0f * lcg.Next());
    }
    input.push_back(v);
  };
  input.push_back(testing_util::Start());
  for (int round = 0; round < 4; ++round) {
    // The order of the chunks is part of the expected hashes, because frames of both tags enter
    // one hash in the order they come out.
    for (int32_t n : sizes) chunk(n, "");
    chunk(777, "b");
  }
  input.push_back(testing_util::End());
  input.push_back(testing_util::Start());
  for (int round = 0; round < 5; ++round) {
    for (int32_t n : sizes) chunk(n, "");
  }
  input.push_back(testing_util::End());
  return input;
}

// The hash of the frames (tag, index, start, values) and signals that the
// chain of `depth` streams (1 framer ... 4 filter bank, 5 cepstrum) hands
// out; with `energy`, the chain is the framer and then the energy.
uint64_t RunChain(const std::string& params_text, int depth, bool energy) {
  Params params;
  // A parse error is reported with the text itself, since the text is put together from several
  // pieces.
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(params_text, &params))
      << params_text;
  std::vector<std::shared_ptr<InputStream>> streams = {
      std::make_shared<Framer>(), std::make_shared<Window>(),
      std::make_shared<Fft>(), std::make_shared<FilterBank>(),
      std::make_shared<Cepstrum>()};
  // The energy is computed straight from the raw frames, so this chain replaces the whole list and
  // has two entries; depth must not exceed 2 here.
  if (energy) streams = {std::make_shared<Framer>(), std::make_shared<Energy>()};
  std::shared_ptr<InputStream> last = std::make_shared<ScriptedStream>(Input());
  // Takes the first depth streams and links each to the one before it. Init comes before the
  // connection, as the framer requires, and every stream receives the same params and picks out
  // its own extension.
  for (int i = 0; i < depth; ++i) {
    streams[i]->set_name("s" + std::to_string(i));
    Res status = streams[i]->Init(params);
    EXPECT_TRUE(status.ok()) << status.ToString();
    EXPECT_TRUE(ConnectThroughTee(last, streams[i]).ok());
    last = streams[i];
  }
  Hash hash;
  ObjectPtr object;
  Res status;
  int frames = 0;
  while ((status = last->Read(&object)).ok()) {
    if (auto* frame = dynamic_cast<const Frame*>(object.get())) {
      const std::string tag = TagOf(object);
      hash.Add(tag.data(), tag.size());
      hash.AddValue(frame->index);
      hash.AddValue(frame->timestamp);
      // With the length hashed as well, a value that moves from the end of one frame to the start
      // of the next changes the result.
      hash.AddValue(frame->channels[0].size());
      hash.AddFloats(frame->channels[0].data(), frame->channels[0].size());
      ++frames;
    } else {
      // A signal leaves a mark of its own, so the hash also fixes where the signals stand among
      // the frames.
      hash.AddValue(-1);
    }
  }
  // The loop ends on any status that is not ok; this tells the normal end of the input from a
  // stream that failed midway.
  EXPECT_EQ(status.code(), END_OF_STREAM) << status.ToString();
  // Guards against a hash over almost no output. The longest step among the cases, 480 samples,
  // still gives 35 + 7 untagged and tagged frames in the first utterance and 43 in the second, 85
  // in all.
  EXPECT_GT(frames, 50);
  return hash.value();
}

// One configuration and the hash its output must have. The energy flag comes last with a default,
// so the cases without it can leave it out.
struct ChainCase {
  const char* name;
  const char* params;  // besides the session's rate
  float rate;
  int depth;
  // Covers the frames and signals of the last stream in the chain; the same value has to come out
  // with either kernel variant.
  uint64_t expected;
  bool energy = false;  // framer -> energy (depth 2)
};

// These openings serve both as search keys and as the start of the default messages. The search
// compares the text exactly, so a case has to write the opening with the same spacing, or the
// default message is appended in addition to its own.
const char kWin[] = "[vesko.WindowParams.id] { ";
const char kFft[] = "[vesko.FftParams.id] { ";
const char kBank[] = "[vesko.FilterBankParams.id] { ";
const char kCep[] = "[vesko.CepstrumParams.id] { ";

class ChainIdentityTest : public ::testing::TestWithParam<ChainCase> {};

TEST_P(ChainIdentityTest, OutputBitsAreUnchanged) {
  const ChainCase& c = GetParam();
  std::string text = "[vesko.RecognizerSessionParams.id] { sample_rate: " +
                     std::to_string(c.rate) + " } ";
  // The case's text goes in before the searches below, which look for the messages it already
  // contains.
  text += c.params;
  // Absent component messages get their defaults.
  if (text.find(kWin) == std::string::npos) text += std::string(kWin) + "} ";
  if (text.find(kFft) == std::string::npos) text += std::string(kFft) + "} ";
  if (text.find(kBank) == std::string::npos) text += std::string(kBank) + "} ";
  if (text.find(kCep) == std::string::npos) text += std::string(kCep) + "} ";
  // Both kernel variants where the processor has the wide ones.
  for (bool wide : {false, true}) {
    // A false result means that this variant cannot be selected here, so it is passed over and not
    // counted as a failure.
    if (!FftKernels::UseWideKernelsForTesting(wide)) continue;
    EXPECT_EQ(RunChain(text, c.depth, c.energy), c.expected) << c.name << (wide ? " wide" : "");
  }
  // The selection outlasts the loop, so the wide kernels are requested again for the tests that
  // follow.
  FftKernels::UseWideKernelsForTesting(true);
}

// The depth of the failing cases helps to locate a change: if the framer cases pass and those of
// depth 2 fail, the window is the place to look. In framer_insert_long_step the step of 480
// samples exceeds the frame of 401, so 79 samples fall between frames. The names become part of
// the test names, so they have to be unique and consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChainIdentityTest,
    ::testing::Values(
        ChainCase{"framer", "", 16000, 1, 14726948442158209312uLL},
        ChainCase{"framer_skip_no_pad",
                  "[vesko.FramerParams.id] { pad_for_preemphasis: false skip_initial_ms: 20 }",
                  8000, 1, 8089684275756934296uLL},
        ChainCase{"framer_insert_long_step",
                  "[vesko.FramerParams.id] { skip_initial_ms: -20 frame_step_ms: 30 }",
                  16000, 1, 18267897683471037227uLL},
        ChainCase{"window_htk", "", 16000, 2, 189492305963969477uLL},
        ChainCase{"window_plain_lag2",
                  "[vesko.FramerParams.id] { pad_for_preemphasis_samples: 2 } "
                  "[vesko.WindowParams.id] { htk_preemphasis_compatibility: false "
                  "preemphasis_compatibility: true }",
                  16000, 2, 14086126682432004204uLL},
        ChainCase{"window_dither_threshold",
                  "[vesko.WindowParams.id] { noise_scale: 1 zeros_threshold_for_noise_adding: 0.5 }",
                  16000, 2, 13028234878235968875uLL},
        ChainCase{"window_dither_no_preemphasis",
                  "[vesko.WindowParams.id] { noise_scale: 0.5 preemphasis: 0 window_type: HANNING }",
                  16000, 2, 9358077589526604864uLL},
        ChainCase{"window_dither_plain",
                  "[vesko.WindowParams.id] { noise_scale: 2 htk_preemphasis_compatibility: false }",
                  8000, 2, 12366420554755101437uLL},
        ChainCase{"fft_power", "", 16000, 3, 5783819038975483878uLL},
        ChainCase{"fft_magnitude", "[vesko.FftParams.id] { output_conversion: MAGNITUDE }",
                  16000, 3, 17487771774178441268uLL},
        ChainCase{"fft_db", "[vesko.FftParams.id] { output_conversion: DB_MAGNITUDE }", 16000,
                  3, 831174662568349426uLL},
        ChainCase{"fft_phase", "[vesko.FftParams.id] { output_conversion: PHASE }", 16000, 3, 17355612890371163090uLL},
        ChainCase{"fft_re_im",
                  "[vesko.FftParams.id] { output_conversion: REAL_AND_IMAGINARY }", 16000, 3, 6098064260684266785uLL},
        ChainCase{"fft_strip",
                  "[vesko.FftParams.id] { output_conversion: REAL_AND_IMAGINARY_STRIP_ZEROS }",
                  16000, 3, 6302053939515074389uLL},
        ChainCase{"fft_real_full",
                  "[vesko.FftParams.id] { output_conversion: REAL return_full_frame: true }",
                  16000, 3, 3499221712773635174uLL},
        ChainCase{"fft_imaginary", "[vesko.FftParams.id] { output_conversion: IMAGINARY }",
                  16000, 3, 5249993841603316684uLL},
        ChainCase{"fft_overdrive", "[vesko.FftParams.id] { fft_overdrive: true }", 16000, 3, 8518843690499585819uLL},
        ChainCase{"fft_radix2_scaled",
                  "[vesko.FftParams.id] { frequency_per_bin: 1 auto_scale_output: true }",
                  16000, 3, 15659999695060031782uLL},
        // 400 bins: a 512-point split-radix transform scaled by 0.5.
        ChainCase{"fft_split_radix_scaled",
                  "[vesko.FftParams.id] { frequency_per_bin: 40 auto_scale_output: true }",
                  16000, 3, 1756524349121785212uLL},
        ChainCase{"fft_inverse", "[vesko.FftParams.id] { compute_inverse: true }", 8000, 3, 17516114956052919689uLL},
        ChainCase{"bank_default", "", 16000, 4, 2143422805233233128uLL},
        ChainCase{"bank_default_8k", "", 8000, 4, 4678940354755466099uLL},
        ChainCase{"bank_energy_25",
                  "[vesko.FilterBankParams.id] { channel_count: 25 lower_band_limit: 130 "
                  "upper_band_limit: 6800 summation_domain: SUM_ENERGY }",
                  16000, 4, 2555959527261183126uLL},
        ChainCase{"bank_linear_warped",
                  "[vesko.FilterBankParams.id] { output_transform: OUTPUT_LINEAR "
                  "vt_warp_factor: 1.1 }",
                  16000, 4, 2274786871579298497uLL},
        // 20 channels into 13 coefficients with c0 and the lifter.
        ChainCase{"cepstrum_default", "", 16000, 5, 14297863639791550550uLL},
        ChainCase{"cepstrum_no_c0_no_lifter",
                  "[vesko.FilterBankParams.id] { channel_count: 25 lower_band_limit: 130 "
                  "upper_band_limit: 6800 summation_domain: SUM_ENERGY } "
                  "[vesko.CepstrumParams.id] { channel_count: 25 use_c0: false lifter_param: 0 }",
                  16000, 5, 16278092340670333715uLL},
        // More coefficients than one vector register holds, fewer inputs
        // than the bank has channels, and a single coefficient.
        ChainCase{"cepstrum_wide_lifter",
                  "[vesko.FilterBankParams.id] { channel_count: 40 } "
                  "[vesko.CepstrumParams.id] { channel_count: 37 coeff_count: 21 lifter_param: 17 }",
                  16000, 5, 3049156945612069440uLL},
        ChainCase{"cepstrum_one_coefficient",
                  "[vesko.FilterBankParams.id] { channel_count: 3 } "
                  "[vesko.CepstrumParams.id] { channel_count: 3 coeff_count: 1 }",
                  8000, 5, 11751207802726820527uLL},
        ChainCase{"energy_log", "[vesko.EnergyParams.id] { }", 16000, 2, 17006832586801987461uLL, true},
        ChainCase{"energy_power_short",
                  "[vesko.EnergyParams.id] { energy_type: POWER frame_size_ms: 7 }", 8000, 2,
                  9605421474285500919uLL, true},
        ChainCase{"energy_rms", "[vesko.EnergyParams.id] { energy_type: RMS energy_scale: 1 }",
                  16000, 2, 11083147706571907400uLL, true},
        ChainCase{"energy_plain_empty",
                  "[vesko.EnergyParams.id] { energy_type: ENERGY frame_size_ms: 0 }", 16000, 2,
                  12793739144409971890uLL, true}),
    [](const ::testing::TestParamInfo<ChainCase>& info) { return info.param.name; });

// The kernels directly: every split-radix size forward and inverse, the
// radix-2 routine both ways, and the public pass and butterfly.
uint64_t KernelHash() {
  Lcg lcg;
  // A transform of size n takes 2 * n floats, and 32768 is the largest size used below.
  std::vector<float> input(2 * 32768);
  for (float& v : input) v = 1000.0f * lcg.Next();
  Hash hash;
  // Holds the forward result of the split-radix loop, which therefore relies on kMaxSplitRadixSize
  // being no larger than 8192.
  std::vector<float> data, out(2 * 8192);
  for (int32_t n = 2; n <= FftKernels::kMaxSplitRadixSize; n *= 2) {
    data.assign(input.begin(), input.begin() + 2 * n);
    // The forward routine gets a copy, so input keeps its values for the inverse and for the
    // larger sizes.
    EXPECT_TRUE(FftKernels::SplitRadixForward(data.data(), n, out.data()));
    hash.AddFloats(out.data(), 2 * n);
    // The inverse starts from the same input and not from the forward result, so errors in the two
    // cannot cancel out. Its output goes to data, which the next round fills again.
    EXPECT_TRUE(FftKernels::SplitRadixInverse(input.data(), n, data.data()));
    hash.AddFloats(data.data(), 2 * n);
  }
  for (int32_t n : {32, 16384, 32768}) {
    for (int sign : {1, -1}) {
      // The transform overwrites data, so each sign needs a fresh copy.
      data.assign(input.begin(), input.begin() + 2 * n);
      FftKernels::RadixTwoTransform(data.data(), n, sign);
      hash.AddFloats(data.data(), 2 * n);
    }
  }
  for (int32_t n : {512, 2048}) {
    data.assign(input.begin(), input.begin() + 2 * n);
    // The last argument is 64 for the size 512 and 256 for 2048. The whole array is hashed
    // afterwards, so a stray write elsewhere in it shows up too.
    FftKernels::Radix4Pass(data.data(), FftKernels::TwiddleTable(n), n / 8);
    hash.AddFloats(data.data(), 2 * n);
  }
  // 32 floats, which are 16 pairs.
  data.assign(input.begin(), input.begin() + 32);
  FftKernels::Butterfly16(data.data());
  hash.AddFloats(data.data(), 32);
  return hash.value();
}

TEST(FftKernelIdentityTest, OutputBitsAreUnchanged) {
  for (bool wide : {false, true}) {
    if (!FftKernels::UseWideKernelsForTesting(wide)) continue;
    // Both variants are held to one constant, so they must agree with each other bit for bit and
    // not just within a tolerance.
    EXPECT_EQ(KernelHash(), 2852395824836804152uLL) << (wide ? "wide" : "baseline");
  }
  FftKernels::UseWideKernelsForTesting(true);
}

}  // namespace
}  // namespace vesko
