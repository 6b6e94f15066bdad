/*
 * Checks SpectralNoise through its Read interface with spectra whose quantiles can be worked out
 * by hand. Driver owns a stream fed by a one-object Source: each Push offers one object and
 * collects whatever the stream releases for it, so a test sees at which input held frames come
 * out. The tests cover the first release, utterance and cluster ends, the order of the levels, and
 * failures of ProcessData and Init.
 */
#include "speech/vesko3/frontend/spectral_noise.h"

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/frontend/base/signal.h"
#include "speech/vesko3/frontend/base/stream_test_util.h"
#include "speech/vesko3/frontend/fft.pb.h"

namespace vesko {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_util::End;
using testing_util::Start;

// Bin i of frame k holds k + i.
ObjectPtr Spectrum(int k, int bins) {
  // With values k + i the history of a bin is a run of consecutive numbers, which keeps the
  // expected quantiles simple. Frames are 10 ms apart.
  auto frame = std::make_shared<Frame>();
  frame->index = k;
  frame->timestamp = k * 10000000LL;
  for (int i = 0; i < bins; ++i) frame->channels[0].push_back(static_cast<float>(k + i));
  return frame;
}

Params At16kHz() {
  Params params;
  params.MutableExtension(RecognizerSessionParams::id)->set_sample_rate(16000);
  params.MutableExtension(FftParams::id);  // 25 ms, at least 512 points
  // Merely touching the extension makes it present with its defaults, and Init insists on its
  // presence.
  params.MutableExtension(SpectralNoiseParams::id);
  return params;
}

// One-object source: each pushed object is read once, then END_OF_STREAM.
struct Source : InputStream {
  Res Read(ObjectPtr* out) override {
    // An empty source reports the end of the stream, which is what stops the read loop in Push; a
    // later Push fills it again.
    if (next == nullptr) return Res(END_OF_STREAM);
    *out = std::move(next);
    next = nullptr;
    return Res();
  }
  ObjectPtr next;
};

// Owns the stream under test and its source. It depends on the stream asking its input again after
// an END_OF_STREAM, since every Push reads up to that status.
class Driver {
 public:
  explicit Driver(const Params& params) {
    stream_.set_name("noise");
    Res res = stream_.Init(params);
    EXPECT_TRUE(res.ok()) << res.ToString();
    EXPECT_TRUE(stream_.Connect(source_).ok());
  }
  // What the object released; *status gets a failure.
  std::vector<ObjectPtr> Push(ObjectPtr object, Res* status = nullptr) {
    source_->next = std::move(object);
    std::vector<ObjectPtr> out;
    ObjectPtr got;
    Res res;
    while ((res = stream_.Read(&got)).ok()) out.push_back(got);
    // After a push without failure this is END_OF_STREAM, not OK.
    if (status != nullptr) *status = res;
    return out;
  }
  SpectralNoise& stream() { return stream_; }

 private:
  SpectralNoise stream_;
  std::shared_ptr<Source> source_ = std::make_shared<Source>();
};

// The reference cast throws on an object of another type, so a misplaced signal fails the test
// instead of being read as a frame. The result lives no longer than the object.
const Frame& AsFrame(const ObjectPtr& object) {
  return dynamic_cast<const Frame&>(*object);
}

TEST(SpectralNoiseTest, HoldsTwentyFramesThenReleasesThemFromOneHistory) {
  Driver driver(At16kHz());
  // 25 ms at 16 kHz are 400 samples, raised to 512 points, which give 512 / 2 + 1 = 257 bins.
  const int d = 257;
  ASSERT_EQ(driver.stream().num_bins(), d);
  EXPECT_EQ(driver.stream().output_size(), 3 * d);
  EXPECT_EQ(driver.Push(Start()).size(), 1u);
  // The first 19 frames must yield nothing; the 20th then brings out all of them, each with levels
  // taken from all 20 spectra. For the peak the position is 0.95 * 21 = 19.95, one less as an
  // offset from the smallest value: i + 18.95. For the floor it is 0.25 * 21 = 5.25, hence i +
  // 4.25.
  for (int k = 0; k < 19; ++k) EXPECT_TRUE(driver.Push(Spectrum(k, d)).empty()) << k;
  std::vector<ObjectPtr> out = driver.Push(Spectrum(19, d));
  ASSERT_EQ(out.size(), 20u);
  for (int k = 0; k < 20; ++k) {
    const Frame& frame = AsFrame(out[k]);
    EXPECT_EQ(frame.index, k);
    EXPECT_EQ(frame.timestamp, k * 10000000LL);
    ASSERT_EQ(frame.channels[0].size(), 3u * d);
    for (int i : {0, 100, 256}) {
      EXPECT_EQ(frame.channels[0][i], k + i);
      // The sorted values of bin i are i ... i + 19 (a = 1/21).
      EXPECT_NEAR(frame.channels[0][d + i], i + 18.95f, 1e-3) << k << " " << i;
      EXPECT_NEAR(frame.channels[0][2 * d + i], i + 4.25f, 1e-3) << k << " " << i;
    }
  }
  // Running: the next frame leaves at once, its levels including it.
  out = driver.Push(Spectrum(20, d));
  ASSERT_EQ(out.size(), 1u);
  // Bin 0 now holds 0 to 20, so the position is 0.95 * 22 = 20.9 and the level 19.9. Without the
  // new frame it would still be 18.95.
  EXPECT_NEAR(AsFrame(out[0]).channels[0][d], 19.9f, 1e-3);
}

TEST(SpectralNoiseTest, UtteranceAndClusterEnds) {
  Params params = At16kHz();
  SpectralNoiseParams* p = params.MutableExtension(SpectralNoiseParams::id);
  // A fixed size of 2 bypasses the sizing from the session and FFT parameters.
  p->set_auto_input_size(false);
  p->set_input_size(2);
  Driver driver(params);
  driver.Push(Start());
  for (int k = 0; k < 5; ++k) EXPECT_TRUE(driver.Push(Spectrum(k, 2)).empty());
  // A short utterance is released at its end, before the signal.
  std::vector<ObjectPtr> out = driver.Push(End());
  ASSERT_EQ(out.size(), 6u);
  for (int k = 0; k < 5; ++k) EXPECT_EQ(AsFrame(out[k]).index, k);
  EXPECT_NE(dynamic_cast<const UtteranceEndSignal*>(out[5].get()), nullptr);
  // The next utterance's frames come out at once, from the same history.
  EXPECT_EQ(driver.Push(Start()).size(), 1u);
  EXPECT_EQ(driver.Push(Spectrum(0, 2)).size(), 1u);
  // Five frames from the first utterance and one from the second: the utterance end did not empty
  // the history.
  EXPECT_EQ(driver.stream().history().count(), 6);
  // A cluster end empties the history: frames are held again.
  EXPECT_EQ(driver.Push(End()).size(), 1u);
  EXPECT_EQ(driver.Push(std::make_shared<ClusterEndSignal>()).size(), 1u);
  EXPECT_EQ(driver.stream().history().count(), 0);
  driver.Push(Start());
  EXPECT_TRUE(driver.Push(Spectrum(0, 2)).empty());
}

TEST(SpectralNoiseTest, AllLevelsInOrder) {
  Params params = At16kHz();
  SpectralNoiseParams* p = params.MutableExtension(SpectralNoiseParams::id);
  p->set_auto_input_size(false);
  p->set_input_size(1);
  // A single initial frame means that every push is answered at once, with the levels of the
  // history so far.
  p->set_initial_buffer_num_frames(1);
  p->set_output_feature_noise_level_median(true);
  p->set_output_feature_noise_level_background(true);
  p->set_noise_percentile_peak(0.8f);
  p->set_noise_percentile_median(0.6f);
  p->set_noise_percentile_background(0.4f);
  p->set_noise_percentile_floor(0.2f);
  Driver driver(params);
  for (int k = 0; k < 3; ++k) driver.Push(Spectrum(k, 1));
  // Values {0, 1, 2, 3} at 0.2, 0.4, 0.6 and 0.8: the k-th value stands at
  // (k + 1) / 5.
  std::vector<ObjectPtr> out = driver.Push(Spectrum(3, 1));
  ASSERT_EQ(out.size(), 1u);
  // Refers into the frame held by out, which has to stay alive while v is read.
  const std::vector<float>& v = AsFrame(out[0]).channels[0];
  ASSERT_EQ(v.size(), 5u);
  EXPECT_EQ(v[0], 3.0f);
  EXPECT_NEAR(v[1], 3.0f, 1e-5);  // peak
  EXPECT_NEAR(v[2], 2.0f, 1e-5);  // median
  EXPECT_NEAR(v[3], 1.0f, 1e-5);  // background
  EXPECT_NEAR(v[4], 0.0f, 1e-5);  // floor

  // Without the input: the levels alone.
  p->set_add_input_to_output(false);
  Driver levels(params);
  // p points into params, so the new Driver sees the change, while the first one was set up before
  // it. The temporary vector lasts to the end of the full expression, long enough for the size to
  // be taken.
  EXPECT_EQ(AsFrame(levels.Push(Spectrum(0, 1))[0]).channels[0].size(), 4u);
}

TEST(SpectralNoiseTest, WrongFrameSizeFailsBeforeTheHistory) {
  Driver driver(At16kHz());
  Res res;
  // One bin short of the 257 expected; both numbers must show up in the message. The count of 0
  // below proves that the size check precedes the history.
  EXPECT_TRUE(driver.Push(Spectrum(0, 256), &res).empty());
  EXPECT_EQ(res.code(), STREAM_INVALID_FRAME_DIMENSION);
  EXPECT_THAT(res.Message(), HasSubstr("256"));
  EXPECT_THAT(res.Message(), HasSubstr("257"));
  EXPECT_EQ(driver.stream().history().count(), 0);
}

TEST(SpectralNoiseTest, InitFailures) {
  Params no_session;
  no_session.MutableExtension(FftParams::id);
  // The sample rate override does not stand in for the session parameters: automatic sizing still
  // demands that they are present.
  no_session.MutableExtension(SpectralNoiseParams::id)->set_sample_rate_override(16000);
  Params no_fft;
  no_fft.MutableExtension(RecognizerSessionParams::id);
  no_fft.MutableExtension(SpectralNoiseParams::id);
  Params short_history = At16kHz();
  short_history.MutableExtension(SpectralNoiseParams::id)
      ->set_num_frames_start_downsampling(2);
  const struct {
    const char* name;
    Params params;
    std::string message;
  } cases[] = {
      {"no params", Params(),
       "sn: Invalid base params. Does not contain SpectralNoiseParams extension."},
      {"no session", no_session,
       "sn: Invalid params. SpectralNoise has auto_input_size set to true  "
       "requires RecognizerSessionParams extension."},
      {"no fft", no_fft,
       "sn: Invalid params. SpectralNoise has auto_input_size set to true  "
       "requires FftParams extension."},
      {"short history", short_history, "DataHistoryCDF initialization error"},
  };
  for (const auto& c : cases) {
    SpectralNoise stream;
    stream.set_name("sn");
    Res res = stream.Init(c.params);
    EXPECT_EQ(res.code(), INITIALIZATION_ERROR) << c.name;
    // Compared as whole strings, so the "sn" prefix and the double blanks count too.
    EXPECT_EQ(std::string(res.Message()), c.message) << c.name;
  }
}

}  // namespace
}  // namespace vesko
