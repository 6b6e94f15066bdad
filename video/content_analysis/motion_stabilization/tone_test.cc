// Tone models (gain-bias application, log-intensity tables) and tone
// estimation (clip masks, tone matches, the robust fit and its bounds).
#include <cmath>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "gtest/gtest.h"
#include "video/content_analysis/motion_stabilization/android/cv_cpp_wrapper.h"
#include "video/content_analysis/motion_stabilization/tone_estimation.h"
#include "video/content_analysis/motion_stabilization/tone_models.h"

namespace video {
namespace stabilization {
namespace {

// Gives access to the wrapped matrix itself, so setTo and similar calls through the reference
// change the wrapper's pixels.
cv::Mat& AsCv(cvx::Mat& m) { return *m.mat_pointer(); }

// Every 8-bit value once, on three equal channels.
cvx::Mat Ramp3() {
  cvx::Mat ramp(1, 256, CV_8UC3);
  for (int i = 0; i < 256; ++i) {
    for (int c = 0; c < 3; ++c) ramp.ptr<uint8_t>(0)[3 * i + c] = static_cast<uint8_t>(i);
  }
  return ramp;
}

// Puts the same gain and bias on all three channels, so a check of channel 1 is enough to see the
// model's effect.
GainBiasModel Model(float gain, float bias) {
  GainBiasModel m;
  m.set_gain_1(gain);
  m.set_bias_1(bias);
  m.set_gain_2(gain);
  m.set_bias_2(bias);
  m.set_gain_3(gain);
  m.set_bias_3(bias);
  return m;
}

// The mapped value of each intensity, channel 1.
std::vector<int> Mapped(const GainBiasModel& model, bool log_domain, bool normalized) {
  const cvx::Mat ramp = Ramp3();
  cvx::Mat out(1, 256, CV_8UC1);
  ApplyGainBiasToImage(model, log_domain, normalized, ramp, &out);
  std::vector<int> values(256);
  for (int i = 0; i < 256; ++i) values[i] = out.ptr<uint8_t>(0)[i];
  return values;
}

TEST(ToneModelsTest, GainBiasValues) {
  struct Case {
    float gain, bias;
    int in, out;
  };
  // Biases are in shares of 255 here: 0.2 adds 51 levels, so 100 gives 151. Gain 2 takes 200 to
  // 400, which clamps to 255, and 0.5 x 100 - 127.5 is negative and clamps to 0.
  const Case cases[] = {{2, 0, 100, 200}, {2, 0, 200, 255}, {1, 0.2f, 0, 51},
                        {1, 0.2f, 100, 151}, {1, 0.2f, 200, 251}, {0.5f, -0.5f, 100, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Mapped(Model(c.gain, c.bias), false, true)[c.in], c.out);
  }
  std::vector<int> identity(256);
  for (int i = 0; i < 256; ++i) identity[i] = i;
  // A model with no field set has to act as gain 1 and bias 0 in each of the three modes below.
  EXPECT_EQ(Mapped(GainBiasModel(), false, true), identity);
  EXPECT_EQ(Mapped(GainBiasModel(), false, false), identity);
  // The log round trip can be exact because the inverse table is fine enough. Near level 255 one
  // step of max_log / 2558 is worth about 0.28 levels, so the truncated index loses less than the
  // half level that rounding recovers.
  EXPECT_EQ(Mapped(GainBiasModel(), true, true), identity);
  // Raw values: a bias of 10 intensity levels.
  EXPECT_EQ(Mapped(Model(1, 10), false, false)[100], 110);
}

TEST(ToneModelsTest, TableLookups) {
  const LogIntensityTable& table = LogIntensityTable::Instance();
  EXPECT_EQ(&table, &LogIntensityTable::Instance());
  // -3.2 is clamped to index 0, whose entry is ln(1) = 0.
  EXPECT_EQ(table.Forward(-3.2f), 0.0f);
  // 254.6 + 0.5 is cut to index 255, while 254.4 + 0.5 below is cut to 254; the pair pins the
  // rounding point between two entries.
  EXPECT_EQ(table.Forward(254.6f), static_cast<float>(std::log(1.0 + 0.05f * 255)));
  EXPECT_EQ(table.Forward(254.4f), static_cast<float>(std::log(static_cast<double>(1.0f + 0.05f * 254))));
  const float max_log = LogIntensityTable::kMaxLog;
  // Rebuilds entry 2559 with the constructor's float and double steps, so that exact equality can
  // be asked for.
  const float last = static_cast<float>(
      20.0 * (std::exp(static_cast<double>(2559 * 0.00039093042f * max_log)) - 1.0));
  // The extra 1e-4 is about a tenth of an index step. It keeps a rounding error from truncating
  // 2559 down to 2558.
  EXPECT_EQ(table.Inverse(max_log * 2559 / 2558 + 1e-4f), last);
  EXPECT_EQ(table.Inverse(100.0f), last);
  // max_log itself falls at or just below index 2558, so it must not reach the last entry.
  EXPECT_LT(table.Inverse(max_log), last);
  EXPECT_EQ(table.Inverse(-0.5f), 0.0f);
  // NaN fails the comparison with 0 in Inverse and so takes entry 0.
  EXPECT_EQ(table.Inverse(std::nanf("")), 0.0f);
}

TEST(ToneModelsTest, OutputsAndChannelChecks) {
  const cvx::Mat ramp = Ramp3();
  // Two output channels receive channels 1 and 2.
  GainBiasModel model;
  // Only channel 2 gets a gain, so level 200 must come out as 200 in the first output channel and
  // 100 in the second.
  model.set_gain_2(0.5f);
  cvx::Mat two(1, 256, CV_8UC2);
  ApplyGainBiasToImage(model, false, true, ramp, &two);
  EXPECT_EQ(two.ptr<uint8_t>(0)[2 * 200], 200);
  EXPECT_EQ(two.ptr<uint8_t>(0)[2 * 200 + 1], 100);

  // By table: a wrong-size output is reallocated to the input's size.
  cvx::Mat grey(7, 9, CV_8UC1);
  AsCv(grey).setTo(100);
  // The size is wrong on purpose, but the type is not: the channel count of the output is checked
  // before any reallocation.
  cvx::Mat out(2, 2, CV_8UC1);
  ApplyGainBiasByTable<1>(Model(2, 0), false, true, grey, &out);
  ASSERT_EQ(out.rows, 7);
  ASSERT_EQ(out.cols, 9);
  EXPECT_EQ(cv::countNonZero(AsCv(out) != 200), 0);

  // Has the ramp's size, so the channel count is the one thing that can fail.
  cvx::Mat four(1, 256, CV_8UC4);
  EXPECT_DEATH(ApplyGainBiasToImage(model, false, true, ramp, &four),
               "Check failed: out_channels <= 3 ");
  // By now out has been reallocated to the 7 x 9 size of grey, which leaves the input's single
  // channel as the cause.
  EXPECT_DEATH(ApplyGainBiasToImage(model, false, true, grey, &out),
               "Check failed: input.channels\\(\\) == 3 ");
  EXPECT_DEATH(ApplyGainBiasToImage(model, false, true, ramp, nullptr),
               "'output' Must be non NULL");
  cvx::Mat three(7, 9, CV_8UC3);
  EXPECT_DEATH(ApplyGainBiasByTable<1>(model, false, true, grey, &three),
               "Check failed: output->channels\\(\\) == C ");
  EXPECT_DEATH(ApplyGainBiasByTable<1>(model, false, true, three, &out),
               "Check failed: input.channels\\(\\) == C ");
}

// ---------------------------------------------------------------------------
// Clip masks

TEST(ToneEstimationTest, ClipMasks) {
  cvx::Mat frame(20, 30, CV_8UC1);
  AsCv(frame).setTo(128);
  frame.ptr<uint8_t>(10)[15] = 5;   // clipped low
  frame.ptr<uint8_t>(1)[1] = 250;   // clipped high, in the border band
  frame.ptr<uint8_t>(10)[5] = 6;    // not clipped
  ClipMask<1> mask;
  ToneEstimation::BuildClipMask(ClipMaskOptions(), frame, &mask);
  EXPECT_EQ(cv::countNonZero(AsCv(mask.mask)), 0);  // one channel never exceeds 1
  // 5.1 and 249.9 are 0.02 and 0.98 of 255. This is why the 5 set above counts as clipped and the
  // 6 does not.
  EXPECT_FLOAT_EQ(mask.low_levels[0], 5.1f);
  EXPECT_FLOAT_EQ(mask.high_levels[0], 249.9f);

  ClipMaskOptions any;
  // With a limit of 0 a single clipped channel is enough to mark a pixel, so a grey frame can have
  // marks at all.
  any.set_clipped_channel_limit(0);
  ToneEstimation::BuildClipMask(any, frame, &mask);
  const cv::Mat& m = AsCv(mask.mask);
  // 5 x 5 growth around (15, 10); the border band (3 px) keeps its mark.
  EXPECT_EQ(cv::countNonZero(m(cv::Rect(13, 8, 5, 5))), 25);
  // 25 grown pixels and the one at (1, 1). The total also shows that the 6 at (5, 10) left no
  // mark.
  EXPECT_EQ(cv::countNonZero(m), 26);
  EXPECT_EQ(m.at<uint8_t>(1, 1), 1);
  // A neighbour of the border mark stays 0: the mark is kept but does not grow.
  EXPECT_EQ(m.at<uint8_t>(2, 2), 0);

  // A mask of at most 2 x inset rows is left undilated.
  cvx::Mat thin(6, 30, CV_8UC1);
  AsCv(thin).setTo(128);
  thin.ptr<uint8_t>(3)[15] = 0;
  ToneEstimation::BuildClipMask(any, thin, &mask);
  EXPECT_EQ(cv::countNonZero(AsCv(mask.mask)), 1);
}

// ---------------------------------------------------------------------------
// Tone matches

// A 9 x 9 patch holding 20, 22, ..., 180 at the centre of a 40 x 40 frame.
cvx::Mat PatchFrame() {
  cvx::Mat frame(40, 40, CV_8UC1);
  AsCv(frame).setTo(128);
  // The values rise row by row over rows and columns 16 to 24, so a patch of half size 4 centred
  // on (20, 20) covers exactly these 81 pixels and none of the 128 background.
  for (int k = 0; k < 81; ++k) frame.ptr<uint8_t>(16 + k / 9)[16 + k % 9] = 20 + 2 * k;
  return frame;
}

// Each point is x, y, dx, dy in pixels.
RegionFlowFeatureList Features(const std::vector<std::array<float, 4>>& points) {
  RegionFlowFeatureList list;
  for (const auto& p : points) {
    RegionFlowFeature* f = list.add_feature();
    f->set_x(p[0]);
    f->set_y(p[1]);
    f->set_dx(p[2]);
    f->set_dy(p[3]);
  }
  return list;
}

TEST(ToneEstimationTest, PercentilesAndCentres) {
  const cvx::Mat frame = PatchFrame();
  ClipMask<1> clip;
  ToneEstimation::BuildClipMask(ClipMaskOptions(), frame, &clip);
  ToneMatchOptions options;
  options.set_patch_half_size(4);
  ColorToneMatches matches;
  ToneEstimation::CollectToneMatches(options, Features({{20, 20, 0, 0}}), frame, frame, clip,
                                     clip, &matches);
  // The outer index is the channel, the inner one the patch; a grey frame gives one channel.
  ASSERT_EQ(matches.size(), 1u);
  ASSERT_EQ(matches[0].size(), 1u);
  const PatchToneMatch& patch = matches[0][0];
  ASSERT_EQ(patch.matches_size(), 10);
  // Percentile p is the first value k with k + 1 >= 81 p: 0.01 -> 20,
  // 0.892 -> 164 (0.99 would be 180).
  EXPECT_FLOAT_EQ(patch.matches(0).curr_intensity(), 20 * 0.003921569f);
  // 0.892 x 81 is 72.25, so the first k with k + 1 at or above it is 72, and 20 + 2 x 72 = 164.
  EXPECT_FLOAT_EQ(patch.matches(9).curr_intensity(), 164 * 0.003921569f);
  // Both frames are the same and the feature does not move, so the two intensities must agree to
  // the last bit.
  EXPECT_EQ(patch.matches(9).prev_intensity(), patch.matches(9).curr_intensity());

  // Centres c with 4 <= c <= 35 on both axes, for both locations.
  ToneEstimation::CollectToneMatches(
      options,
      Features({{4, 20, 0, 0}, {3, 20, 0, 0}, {35, 20, 0, 0}, {36, 20, 0, 0}, {20, 35.4f, 0, 0},
                {20, 20, 15.6f, 0}, {20, 20, 15.4f, 0}}),
      frame, frame, clip, clip, &matches);
  // x = 4, x = 35, y = 35.4 and 20 + 15.4 pass; 3, 36 and 20 + 15.6 do not. The last pair shows
  // that a fractional centre goes to the nearest pixel.
  EXPECT_EQ(matches[0].size(), 4u);

  // Log domain: forward-table values / max_log.
  options.set_use_log_domain(true);
  ToneEstimation::CollectToneMatches(options, Features({{20, 20, 0, 0}}), frame, frame, clip,
                                     clip, &matches);
  // Forward(20) is ln(1 + 0.05 x 20) = ln 2, about 0.693, which over max_log gives 0.264.
  EXPECT_FLOAT_EQ(matches[0][0].matches(0).curr_intensity(),
                  LogIntensityTable::Instance().Forward(20) / LogIntensityTable::kMaxLog);
}

TEST(ToneEstimationTest, UnexposedPatchCountsAsInlier) {
  cvx::Mat dark(40, 40, CV_8UC1);
  AsCv(dark).setTo(2);  // below the low level, but a grey mask marks nothing
  ClipMask<1> clip;
  ToneEstimation::BuildClipMask(ClipMaskOptions(), dark, &clip);
  ToneMatchOptions options;
  options.set_patch_half_size(4);
  ColorToneMatches matches;
  ToneEstimation::CollectToneMatches(options, Features({{20, 20, 0, 0}}), dark, dark, clip, clip,
                                     &matches);
  ASSERT_EQ(matches[0].size(), 1u);
  // The patch stays in the list although it has no matches, so it still takes part in the
  // acceptance share.
  EXPECT_EQ(matches[0][0].matches_size(), 0);
  GainBiasModel model;
  ToneEstimation::FitGainBias(5, &matches, &model);
  // With nothing to fit, the patch gets weight 1 and so counts as one inlier of one.
  EXPECT_EQ(matches[0][0].fit_weight(), 1);
  EXPECT_TRUE(ToneEstimation::GainBiasAcceptable(ToneEstimationOptions::GainBiasBounds(), model,
                                                 matches, nullptr));
}

// ---------------------------------------------------------------------------
// Fit and acceptance

// One channel of patches, each with the given (curr, prev) matches.
ColorToneMatches Patches(const std::vector<std::vector<std::pair<float, float>>>& patches) {
  ColorToneMatches matches(1);
  for (const auto& p : patches) {
    PatchToneMatch patch;
    for (const auto& [curr, prev] : p) {
      ToneMatch* m = patch.add_matches();
      m->set_curr_intensity(curr);
      m->set_prev_intensity(prev);
    }
    matches[0].push_back(patch);
  }
  return matches;
}

TEST(ToneEstimationTest, FitCases) {
  GainBiasModel model;
  // Two matches: too few. Three: fitted (prev = 1.5 curr + 0.1).
  ColorToneMatches two = Patches({{{0.2f, 0.4f}, {0.4f, 0.7f}}});
  ToneEstimation::FitGainBias(5, &two, &model);
  EXPECT_EQ(model.gain_1(), 1);
  // The identity is written out field by field, even for channels that have no matches.
  EXPECT_TRUE(model.has_gain_3());
  // The three matches are spread over two patches: the minimum applies to the channel, not to a
  // patch.
  ColorToneMatches three = Patches({{{0.2f, 0.4f}, {0.4f, 0.7f}}, {{0.6f, 1.0f}}});
  ToneEstimation::FitGainBias(5, &three, &model);
  EXPECT_NEAR(model.gain_1(), 1.5, 1e-4);
  EXPECT_NEAR(model.bias_1(), 0.1, 1e-4);
  EXPECT_EQ(model.gain_2(), 1);

  // Identical intensities: gain 1, bias 0, weights about 1e6.
  ColorToneMatches same = Patches({{{0.2f, 0.2f}, {0.5f, 0.5f}}, {{0.8f, 0.8f}}});
  ToneEstimation::FitGainBias(5, &same, &model);
  EXPECT_NEAR(model.gain_1(), 1, 1e-5);
  EXPECT_NEAR(model.bias_1(), 0, 1e-5);
  EXPECT_GT(same[0][0].fit_weight(), 1e4);

  // No iterations: identity, every weight 1, all six fields written.
  three[0][0].set_fit_weight(7);
  ToneEstimation::FitGainBias(0, &three, &model);
  EXPECT_EQ(model.gain_1(), 1);
  EXPECT_EQ(model.bias_1(), 0);
  EXPECT_TRUE(model.has_bias_3());
  EXPECT_EQ(three[0][0].fit_weight(), 1);

  // A vanishing gain gives the default model.
  ColorToneMatches tiny = Patches({{{0.2f, 2e-8f}, {0.5f, 5e-8f}, {0.8f, 8e-8f}}});
  ToneEstimation::FitGainBias(1, &tiny, &model);
  EXPECT_FALSE(model.has_gain_1());
  EXPECT_FALSE(model.has_bias_3());

  ColorToneMatches none;
  EXPECT_DEATH(ToneEstimation::FitGainBias(1, &none, &model), "Check failed: num_channels > 0 ");
  EXPECT_DEATH(ToneEstimation::FitGainBias(1, nullptr, &model),
               "'color_tone_matches' Must be non NULL");
}

TEST(ToneEstimationTest, AcceptanceShares) {
  ToneEstimationOptions::GainBiasBounds bounds;  // share 0.75, threshold 0.5
  ColorToneMatches four = Patches({{}, {}, {}, {}});
  // One outlier of four leaves 3 / 4 = 0.75, exactly the required share, so the bound is
  // inclusive. The other patches have no weight set and count as 1.
  four[0][0].set_fit_weight(0.1f);
  ToneChange::StabilityStats stats;
  EXPECT_TRUE(ToneEstimation::GainBiasAcceptable(bounds, GainBiasModel(), four, &stats));
  EXPECT_EQ(stats.inlier_count(), 3);
  EXPECT_FLOAT_EQ(stats.inlier_share(), 0.75f);
  EXPECT_DOUBLE_EQ(stats.inlier_weight_sum(), 3.0);
  four[0][1].set_fit_weight(0.5f);  // not above the threshold
  // With 0.5 not counted, 2 of 4 patches remain, below the share of 0.75.
  EXPECT_FALSE(ToneEstimation::GainBiasAcceptable(bounds, GainBiasModel(), four, &stats));
  // Bounds excluding gain 1 reject a grey fit: channels 2 and 3 keep 1.
  bounds.set_gain_min(1.1f);
  bounds.set_gain_max(1.5f);
  GainBiasModel grey;
  grey.set_gain_1(1.3f);
  EXPECT_FALSE(ToneEstimation::GainBiasAcceptable(bounds, grey, Patches({{}}), nullptr));
}

TEST(ToneEstimationTest, RecoversAGainAndBias) {
  // A textured reference and the same view under gain 1.3 and bias 0.05:
  // reference = 1.3 input + 0.05 (normalised).
  cv::Mat noise(24, 32, CV_8UC1);
  cv::RNG rng(3);
  rng.fill(noise, cv::RNG::UNIFORM, 30, 220);
  cv::Mat reference;
  // Enlarging the noise ten times gives smooth texture, so each patch spans a range of
  // intensities.
  cv::resize(noise, reference, cv::Size(320, 240), 0, 0, cv::INTER_CUBIC);
  cv::Mat input;
  // Inverts the model: input = (reference - 0.05 x 255) / 1.3, rounded to 8 bits.
  reference.convertTo(input, CV_8UC1, 1 / 1.3, -0.05 * 255 / 1.3);
  cvx::Mat ref(reference), in(input);
  ClipMask<1> ref_clip, in_clip;
  ToneEstimation::BuildClipMask(ClipMaskOptions(), ref, &ref_clip);
  ToneEstimation::BuildClipMask(ClipMaskOptions(), in, &in_clip);
  RegionFlowFeatureList grid;
  // 11 rows of 15 features without motion, at least 20 px from the edges, so patches of half size
  // 9 fit inside the frame.
  for (int y = 20; y < 230; y += 20) {
    for (int x = 20; x < 310; x += 20) {
      RegionFlowFeature* f = grid.add_feature();
      f->set_x(x);
      f->set_y(y);
    }
  }
  ToneMatchOptions options;
  options.set_patch_half_size(9);
  ColorToneMatches matches;
  // The input goes in as the current frame and the reference as the previous one. The fit maps
  // current to previous, so swapping them would yield the inverse gain.
  ToneEstimation::CollectToneMatches(options, grid, in, ref, in_clip, ref_clip, &matches);
  GainBiasModel model;
  ToneEstimation::FitGainBias(5, &matches, &model);
  EXPECT_NEAR(model.gain_1(), 1.3, 0.01);
  EXPECT_NEAR(model.bias_1(), 0.05, 0.01);
  ToneEstimationOptions::GainBiasBounds bounds;
  bounds.set_gain_max(1.5f);
  EXPECT_TRUE(ToneEstimation::GainBiasAcceptable(bounds, model, matches, nullptr));

  cvx::Mat corrected(240, 320, CV_8UC1);
  ApplyGainBiasByTable<1>(model, false, true, in, &corrected);
  cv::Mat difference;
  cv::absdiff(AsCv(corrected), reference, difference);
  // Leaves out pixels near saturation, where clamping has destroyed the linear relation.
  cv::Mat unclipped = (input > 5) & (input < 250) & (reference < 250);
  double worst = 0;
  cv::minMaxLoc(difference, nullptr, &worst, nullptr, nullptr, unclipped);
  // Rounding alone can cost 0.5 x 1.3 in the input and 0.5 in the output, 1.15 levels together;
  // the rest of the 2 is room for the error of the fit.
  EXPECT_LE(worst, 2);
}

}  // namespace
}  // namespace stabilization
}  // namespace video
