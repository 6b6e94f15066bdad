// Tone estimation: clip masks, tone matches and the gain-bias fit.
#include "video/content_analysis/motion_stabilization/tone_estimation.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <opencv2/core.hpp>

#include "camtrack/base/logging.h"
#include "video/content_analysis/motion_stabilization/tone_models.h"

#pragma STDC FP_CONTRACT OFF

namespace video {
namespace stabilization {

// Counts, for each pixel, the channels outside [low, high], marks the pixel when the count exceeds
// the limit, then dilates the marks away from the border. The levels stored with the mask are used
// again by CollectToneMatches to drop clipped percentiles.
template <int C>
void ToneEstimation::BuildClipMask(const ClipMaskOptions& options, const cvx::Mat& frame,
                                   ClipMask<C>* clip_mask) {
  CHECK_NOTNULL(clip_mask);
  CHECK(frame.channels() == C);
  cvx::Mat& mask = clip_mask->mask;
  mask.CreateIfNeeded(frame.rows, frame.cols, CV_8UC1, false);
  std::vector<cvx::Mat> planes;
  frame.Split(&planes);
  CHECK(C == planes.size());
  // Options give levels as shares of 255. A low level of 0.02 becomes 5.1, so 5 is clipped and 6
  // is not; a value equal to a level is not clipped.
  const float low = options.low_clip_level() * 255;
  const float high = options.high_clip_level() * 255;
  for (int c = 0; c < C; ++c) {
    clip_mask->low_levels[c] = low;
    clip_mask->high_levels[c] = high;
  }
  const int limit = options.clipped_channel_limit();
  for (int r = 0; r < frame.rows; ++r) {
    uint8_t* out = mask.ptr<uint8_t>(r);
    for (int x = 0; x < frame.cols; ++x) {
      int clipped = 0;
      for (int c = 0; c < C; ++c) {
        const float v = planes[c].ptr<uint8_t>(r)[x];
        if (v < low || v > high) ++clipped;
      }
      // Strictly more than the limit: 0 marks a pixel with one clipped channel, while with C = 1 a
      // limit of 1 marks nothing.
      out[x] = clipped > limit ? 1 : 0;
    }
  }
  // The border band of width inset keeps its undilated marks.
  const int size = options.dilation_size();
  // Half the kernel, rounded up: size 3 gives 2, size 5 gives 3. A mask no larger than twice this
  // in either direction is not dilated at all.
  const int inset = static_cast<int>(std::ceil(size * 0.5));
  if (2 * inset < mask.rows && 2 * inset < mask.cols && size >= 1) {
    // Nothing copies interior back, so the dilation reaches the caller only while interior is a
    // view of mask's pixels.
    cvx::Mat interior = mask.SubMat(inset, inset, mask.cols - 2 * inset, mask.rows - 2 * inset);
    const cvx::Mat source = interior;
    source.Dilate(&interior, cvx::Mat(size, size, CV_8UC1), cv::Point(size / 2, size / 2), 1);
  }
}

// Compares the intensity distributions of two patches rather than their pixels, so the arrangement
// inside a patch has no effect. For each kept feature and channel, both histograms are accumulated
// and read at the same percentiles, and each pair of bins becomes one match. Both masks must cover
// their frames.
template <int C>
void ToneEstimation::CollectToneMatches(const ToneMatchOptions& options,
                                        const RegionFlowFeatureList& features,
                                        const cvx::Mat& curr_frame, const cvx::Mat& prev_frame,
                                        const ClipMask<C>& curr_clip_mask,
                                        const ClipMask<C>& prev_clip_mask,
                                        ColorToneMatches* color_tone_matches) {
  CHECK(curr_frame.channels() == C);
  CHECK(prev_frame.channels() == C);
  CHECK_NOTNULL(color_tone_matches);
  color_tone_matches->assign(C, std::deque<PatchToneMatch>());
  const int half = options.patch_half_size();
  const int side = 2 * half + 1;
  const int area = side * side;
  const float inv_area = 1.0f / static_cast<float>(area);
  const LogIntensityTable& table = LogIntensityTable::Instance();
  const int cols = curr_frame.cols, rows = curr_frame.rows;
  // Half-open range of up to 2 * half + 1 pixels, cut at the frame edge: half 2 around 1 gives [0,
  // 4), which is 4 wide instead of 5.
  auto window = [half](int c, int extent, int* begin, int* end) {
    *begin = std::max(c - half, 0);
    *end = std::min(c + half + 1, extent);
  };
  // Mask values are 0 or 1, so the sum counts clipped pixels. The rectangle must lie inside the
  // mask, which the size test in the loop ensures before this is called.
  auto mask_share = [inv_area](const cvx::Mat& mask, int x0, int y0, int w, int h) {
    const double sum = cv::sum((*mask.mat_pointer())(cv::Rect(x0, y0, w, h)))[0];
    return sum * static_cast<double>(inv_area);
  };
  // The first bin whose cumulative count reaches target; 256 when none.
  auto percentile_bin = [](const float* cumulative, float target) {
    // Binary search, so the counts must already be cumulative.
    return static_cast<int>(std::lower_bound(cumulative, cumulative + 256, target) - cumulative);
  };
  for (const RegionFlowFeature& f : features.feature()) {
    const int cx = static_cast<int>(f.x() + 0.5f), cy = static_cast<int>(f.y() + 0.5f);
    // Rounds the sum, not its parts: x 10.4 with dx 0.3 gives 11, although x alone rounds to 10.
    const int px = static_cast<int>(f.x() + f.dx() + 0.5f);
    const int py = static_cast<int>(f.y() + f.dy() + 0.5f);
    int cx0, cx1, cy0, cy1, px0, px1, py0, py1;
    window(cx, cols, &cx0, &cx1);
    window(cy, rows, &cy0, &cy1);
    window(px, cols, &px0, &px1);
    window(py, rows, &py0, &py1);
    const int w = cx1 - cx0, h = cy1 - cy0;
    // Only full patches pass, so every histogram sums to area and one target fits both. The sign
    // tests matter for points far outside the frame, where two negative extents could multiply to
    // area.
    if (w != px1 - px0 || h != py1 - py0 || w * h != area || w <= 0 || h <= 0) continue;
    if (mask_share(curr_clip_mask.mask, cx0, cy0, w, h) > options.max_clipped_share() ||
        mask_share(prev_clip_mask.mask, px0, py0, w, h) > options.max_clipped_share()) {
      continue;
    }
    for (int c = 0; c < C; ++c) {
      float curr_hist[256] = {0}, prev_hist[256] = {0};
      for (int y = 0; y < h; ++y) {
        // Channels are interleaved: start at channel c of the first column and advance by C.
        const uint8_t* curr = curr_frame.ptr<uint8_t>(cy0 + y) + cx0 * C + c;
        const uint8_t* prev = prev_frame.ptr<uint8_t>(py0 + y) + px0 * C + c;
        for (int x = 0; x < w; ++x) {
          curr_hist[curr[x * C]] += 1;
          prev_hist[prev[x * C]] += 1;
        }
      }
      for (int i = 1; i < 256; ++i) {
        curr_hist[i] += curr_hist[i - 1];
        prev_hist[i] += prev_hist[i - 1];
      }
      PatchToneMatch patch;
      patch.set_fit_weight(1);
      // The highest percentile itself is not sampled: 0.1 to 0.9 with count 8 gives steps of 0.1,
      // from 0.1 to 0.8.
      const float step = (options.highest_percentile() - options.lowest_percentile()) /
                         options.percentile_count();
      float p = options.lowest_percentile();
      for (int k = 0; k < options.percentile_count(); ++k, p += step) {
        // With half size 10 the area is 441, so p = 0.5 asks for 220.5 and finds the first bin
        // with at least 221 pixels at or below it.
        const float target = p * static_cast<float>(area);
        const int curr_bin = percentile_bin(curr_hist, target);
        const int prev_bin = percentile_bin(prev_hist, target);
        // One clipped side drops the pair. With high levels of at most 255 this also removes bin
        // 256, the "none" result, before the table lookup.
        if (curr_bin < curr_clip_mask.low_levels[c] || curr_bin > curr_clip_mask.high_levels[c] ||
            prev_bin < prev_clip_mask.low_levels[c] || prev_bin > prev_clip_mask.high_levels[c]) {
          continue;
        }
        ToneMatch* match = patch.add_matches();
        if (options.use_log_domain()) {
          match->set_curr_intensity(table.Forward(curr_bin) * (1.0f / LogIntensityTable::kMaxLog));
          match->set_prev_intensity(table.Forward(prev_bin) * (1.0f / LogIntensityTable::kMaxLog));
        } else {
          match->set_curr_intensity(curr_bin * 0.003921569f);
          match->set_prev_intensity(prev_bin * 0.003921569f);
        }
      }
      (*color_tone_matches)[c].push_back(std::move(patch));
    }
  }
}

// Alternates a weighted least-squares fit with new patch weights of about 1 / rms residual, so
// patches that disagree lose influence. The weights left by the last round are what
// GainBiasAcceptable reads, so this has to run first.
void ToneEstimation::FitGainBias(int irls_iterations, ColorToneMatches* color_tone_matches,
                                 GainBiasModel* gain_bias_model) {
  CHECK_NOTNULL(color_tone_matches);
  CHECK_NOTNULL(gain_bias_model);
  const int num_channels = static_cast<int>(color_tone_matches->size());
  CHECK(num_channels > 0);
  CHECK(num_channels <= 3);
  // Channels that are absent or have too few matches keep the identity, gain 1 and bias 0.
  float solution[3][2] = {{1, 0}, {1, 0}, {1, 0}};
  for (int c = 0; c < num_channels; ++c) {
    std::deque<PatchToneMatch>& patches = (*color_tone_matches)[c];
    int n = 0;
    for (PatchToneMatch& patch : patches) {
      patch.set_fit_weight(1);
      n += patch.matches_size();
    }
    if (n < 3) continue;
    for (int iteration = 0; iteration < irls_iterations; ++iteration) {
      cv::Mat_<float> a(n, 2), b(n, 1), x;
      int row = 0;
      for (const PatchToneMatch& patch : patches) {
        const float w = patch.fit_weight();
        for (const ToneMatch& m : patch.matches()) {
          // Both sides of the equation are scaled by w, so a squared residual counts w * w times.
          a(row, 0) = w * m.curr_intensity();
          a(row, 1) = w;
          b(row, 0) = w * m.prev_intensity();
          ++row;
        }
      }
      if (!cv::solve(a, b, x, cv::DECOMP_SVD)) {
        solution[c][0] = 1;
        solution[c][1] = 0;
        break;
      }
      const float gain = x(0, 0), bias = x(1, 0);
      solution[c][0] = gain;
      solution[c][1] = bias;
      for (PatchToneMatch& patch : patches) {
        // Avoids dividing by zero; such a patch keeps the weight 1 set at the start.
        if (patch.matches_size() == 0) continue;
        float sum = 0;
        for (const ToneMatch& m : patch.matches()) {
          // The factor 100 sets the weight scale: a residual of 0.01 throughout gives rms 1 and
          // weight 1, and 0.005 gives weight 2.
          const float r = (gain * m.curr_intensity() + bias - m.prev_intensity()) * 100;
          sum += r * r;
        }
        const float rms = std::sqrt(sum / patch.matches_size());
        // The small term caps the weight of a perfect fit at about 1e6.
        patch.set_fit_weight(1 / (rms + 1e-6f));
      }
    }
  }
  gain_bias_model->Clear();
  gain_bias_model->set_gain_1(solution[0][0]);
  gain_bias_model->set_bias_1(solution[0][1]);
  gain_bias_model->set_gain_2(solution[1][0]);
  gain_bias_model->set_bias_2(solution[1][1]);
  gain_bias_model->set_gain_3(solution[2][0]);
  gain_bias_model->set_bias_3(solution[2][1]);
  // A product of gains this close to zero discards the whole model, not one channel: three gains
  // of 0.005 give 1.25e-7.
  if (std::fabs(gain_bias_model->gain_1() * gain_bias_model->gain_2() *
                gain_bias_model->gain_3()) < 1e-6f) {
    gain_bias_model->Clear();
  }
}

// Tests the model's range first, then each channel's share of patches whose weight is above the
// threshold. Statistics are cleared at the start and filled only on success, so a rejected model
// leaves them empty.
bool ToneEstimation::GainBiasAcceptable(const ToneEstimationOptions::GainBiasBounds& bounds,
                                        const GainBiasModel& model,
                                        const ColorToneMatches& color_tone_matches,
                                        ToneChange::StabilityStats* stats) {
  if (stats != nullptr) stats->Clear();
  const float values[6] = {model.gain_1(), model.bias_1(), model.gain_2(),
                           model.bias_2(), model.gain_3(), model.bias_3()};
  for (int i = 0; i < 6; i += 2) {
    // Limits are inclusive and apply to all three channels, so the identity values of unfitted
    // channels must lie within them too.
    if (values[i] < bounds.gain_min() || values[i] > bounds.gain_max()) return false;
    if (values[i + 1] < bounds.bias_min() || values[i + 1] > bounds.bias_max()) return false;
  }
  int inliers = 0, patches = 0;
  double weight_sum = 0;
  for (const std::deque<PatchToneMatch>& queue : color_tone_matches) {
    int channel_inliers = 0;
    for (const PatchToneMatch& patch : queue) {
      if (patch.fit_weight() > bounds.inlier_weight_threshold()) {
        ++channel_inliers;
        // The cap is reached at an rms of about 0.39; without it one near-perfect patch could
        // outweigh all others in the sum.
        weight_sum += std::min(patch.fit_weight(), 2.55f);
      }
    }
    // Multiplying instead of dividing lets an empty queue through, since 0 < 0 is false.
    if (static_cast<float>(channel_inliers) <
        static_cast<float>(queue.size()) * bounds.required_inlier_share()) {
      return false;
    }
    inliers += channel_inliers;
    patches += static_cast<int>(queue.size());
  }
  if (stats != nullptr && patches > 0) {
    stats->set_inlier_count(inliers);
    stats->set_inlier_share(static_cast<float>(inliers) / patches);
    stats->set_inlier_weight_sum(weight_sum);
  }
  return true;
}

// The template bodies live in this source file, so another channel count needs its own
// instantiation here to link from elsewhere.
template void ToneEstimation::BuildClipMask<1>(const ClipMaskOptions&, const cvx::Mat&,
                                               ClipMask<1>*);
template void ToneEstimation::CollectToneMatches<1>(const ToneMatchOptions&,
                                                    const RegionFlowFeatureList&,
                                                    const cvx::Mat&, const cvx::Mat&,
                                                    const ClipMask<1>&, const ClipMask<1>&,
                                                    ColorToneMatches*);

}  // namespace stabilization
}  // namespace video
