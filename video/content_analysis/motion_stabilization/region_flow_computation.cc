// Region-flow computation: the frame records, the long-track store, the
// class's construction and frame intake, and feature extraction.
#include "video/content_analysis/motion_stabilization/region_flow_computation.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <random>
#include <unordered_set>
#include <utility>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "camtrack/base/logging.h"
#include "video/content_analysis/motion_stabilization/motion_models.h"
#include "video/content_analysis/motion_stabilization/region_flow.h"
#include "video/content_analysis/motion_stabilization/util/image_util.h"
#include "video/content_analysis/motion_stabilization/util/measure_time.h"
#include "video/content_analysis/motion_stabilization/util/parallel_invoker.h"

namespace video {
namespace stabilization {

namespace {

// Nearest integer, halves away from zero.
int RoundHalfAway(double value) { return static_cast<int>(std::round(value)); }

// A missing inner matrix is fatal here, so the OpenCV calls below can work on plain references.
// The mutable overload exposes the wrapper's own cv::Mat: an OpenCV call writes into the existing
// pixels as long as size and type already match, and reallocates otherwise.
cv::Mat& CvMat(cvx::Mat* mat) { return *CHECK_NOTNULL(mat->mat_pointer()); }
const cv::Mat& CvMat(const cvx::Mat& mat) { return *CHECK_NOTNULL(mat.mat_pointer()); }

// The channel count an image format converts from; 0 for formats that
// convert nothing.
int FormatChannels(int format) {
  // AddImageAndTrack and PrepareTrackingFrame read 0 as "no channel restriction", while the
  // constructor allocates a colour work image just for the results 3 and 4.
  switch (format) {
    case RegionFlowComputationOptions::FORMAT_GRAYSCALE:
      return 1;
    case RegionFlowComputationOptions::FORMAT_RGB:
    case RegionFlowComputationOptions::FORMAT_BGR:
      return 3;
    case RegionFlowComputationOptions::FORMAT_RGBA:
    case RegionFlowComputationOptions::FORMAT_BGRA:
      return 4;
    default:
      return 0;
  }
}

bool IsIdentityHomography(const Homography& h) {
  // With the last matrix element fixed at 1, eight values remain; subtracting 1 from the two
  // diagonal ones makes all eight zero for the identity. The tolerance is absolute, so a shift of
  // 0.00001 pixels already counts as a real transform.
  const float p[8] = {h.h_00() - 1, h.h_01(), h.h_02(), h.h_10(),
                      h.h_11() - 1, h.h_12(), h.h_20(), h.h_21()};
  for (float v : p) {
    if (std::fabs(v) > 1e-6f) return false;
  }
  return true;
}

// S x H x inverse(S) for the scaling S by 1 / scale.
Homography ScaleHomography(const Homography& h, float scale) {
  // Conjugating by the scaling moves the homography from input pixels to working pixels. With
  // scale 2, a translation of 10 becomes 5, the linear part stays as it is and the two perspective
  // terms double.
  LinearSimilarityModel s;
  s.set_a(1.0f / scale);
  LinearSimilarityModel s_inverse;
  // The guard avoids a division by a vanishing factor; for an extreme scale the inverse keeps its
  // default value.
  if (s.a() * s.a() + s.b() * s.b() >= 1e-10f) s_inverse.set_a(1.0f / s.a());
  return ComposeHomographies(
      ComposeHomographies(LinearSimilarityToHomography(s), h),
      LinearSimilarityToHomography(s_inverse));
}

// Sets the mask pixels of the 5 x 5 neighbourhood of (x, y) to 1.
void MarkMaskNeighborhood(int x, int y, cv::Mat* mask) {
  // Clamping to the mask lets callers pass cells right at the edge. Near a corner the marked area
  // shrinks: (0, 0) marks just the 3 x 3 cells from 0 to 2.
  const int x0 = std::max(0, x - 2), x1 = std::min(mask->cols - 1, x + 2);
  const int y0 = std::max(0, y - 2), y1 = std::min(mask->rows - 1, y + 2);
  for (int r = y0; r <= y1; ++r) {
    uint8_t* row = mask->ptr<uint8_t>(r);
    for (int c = x0; c <= x1; ++c) row[c] = 1;
  }
}

// Shared by every instance in the process, hence atomic. ExtractFeatures logs while the earlier
// count is below 2, so at most two warnings appear however many features lack an id.
std::atomic<int> missing_track_id_warnings{0};

// One corner candidate of a grid cell.
struct CornerCandidate {
  // Coordinates are full working-frame pixels, not offsets inside the cell, so candidates of
  // different cells can be compared with the mask directly.
  int x;
  int y;
  float response;
};

// Fills the candidate lists of the cells of its range.
class GridFeatureLocator {
 public:
  // The three pointers are borrowed and must outlive the parallel run. lists needs one entry per
  // grid cell in row-major order, and response and scratch must both cover the whole working
  // frame, since cells address them by frame coordinates.
  GridFeatureLocator(int frame_width, int frame_height, int cell_width, int cell_height,
                     int grid_cols, float relative_quality, float floor,
                     int max_per_cell, std::vector<std::vector<CornerCandidate>>* lists,
                     cvx::Mat* response, cvx::Mat* scratch)
      : frame_width_(frame_width), frame_height_(frame_height), cell_width_(cell_width),
        cell_height_(cell_height), grid_cols_(grid_cols),
        relative_quality_(relative_quality), floor_(floor), max_per_cell_(max_per_cell),
        lists_(lists), response_(response), scratch_(scratch) {}

  // Cells do not overlap and each has its own list, so workers handling different ranges write to
  // separate scratch pixels and separate vectors and need no lock.
  void operator()(const BlockedRange2D& range) const {
    for (int r = range.rows().begin(); r < range.rows().end(); ++r) {
      for (int c = range.cols().begin(); c < range.cols().end(); ++c) ProcessCell(r, c);
    }
  }

 private:
  void ProcessCell(int r, int c) const {
    // Cells in the last row and column are cut at the frame edge. A 640-pixel frame with 100-pixel
    // cells has seven columns, the last spanning 600 to 639. A cell that ends up empty leaves its
    // list empty.
    const int x0 = c * cell_width_, y0 = r * cell_height_;
    const int x1 = std::min(frame_width_, x0 + cell_width_);
    const int y1 = std::min(frame_height_, y0 + cell_height_);
    if (x1 <= x0 || y1 <= y0) return;
    const int w = x1 - x0, h = y1 - y0;
    const cvx::Mat response = response_->SubMat(x0, y0, w, h);
    cvx::Mat scratch = scratch_->SubMat(x0, y0, w, h);
    double max_value = 0;
    cv::minMaxLoc(CvMat(response), nullptr, &max_value);
    // Frame pixels keep their response; the interior gets the 3 x 3 maxima
    // of the response interior, read only inside the cell.
    CvMat(response).copyTo(CvMat(&scratch));
    if (h > 2 && w > 2) {
      const cvx::Mat interior = response.SubMat(1, 1, w - 2, h - 2);
      cvx::Mat scratch_interior = scratch.SubMat(1, 1, w - 2, h - 2);
      interior.Dilate(&scratch_interior);
    }
    // The relative part adapts to the strongest corner of this cell, so weakly textured areas
    // still yield candidates, while the floor stops flat cells from offering noise. With a maximum
    // of 0.5 and a relative quality of 0.01 the threshold is 0.005, unless the floor is higher.
    const float threshold =
        std::max(relative_quality_ * static_cast<float>(max_value), floor_);
    std::vector<CornerCandidate>& list = (*lists_)[r * grid_cols_ + c];
    for (int i = 0; i < h; ++i) {
      const float* resp = response.ptr<float>(i);
      const float* dil = scratch.ptr<float>(i);
      for (int j = 0; j < w; ++j) {
        // A pixel equal to its dilated value is a local maximum. The outermost pixels of the cell
        // were copied undilated and so pass this equality test by themselves; for them just the
        // threshold decides. Equal neighbours on a plateau all pass.
        if (dil[j] > threshold && dil[j] == resp[j]) {
          list.push_back({x0 + j, y0 + i, resp[j]});
        }
      }
    }
    // No cell can contribute more than the remaining budget, so sorting just that many of the
    // strongest entries is enough. The descending order matters: AdaptiveGoodFeaturesToTrack reads
    // each list from the front.
    const size_t keep = std::min(list.size(), static_cast<size_t>(max_per_cell_));
    std::partial_sort(list.begin(), list.begin() + keep, list.end(),
                      [](const CornerCandidate& a, const CornerCandidate& b) {
                        return a.response > b.response;
                      });
    list.resize(keep);
  }

  int frame_width_;
  int frame_height_;
  int cell_width_;
  int cell_height_;
  int grid_cols_;
  float relative_quality_;
  float floor_;
  int max_per_cell_;
  std::vector<std::vector<CornerCandidate>>* lists_;
  cvx::Mat* response_;
  cvx::Mat* scratch_;
};

}  // namespace

// ---------------------------------------------------------------------------
// FrameTrackingData

FrameTrackingData::FrameTrackingData(int width, int height, int extraction_levels) {
  // Level 0 must exist because it also serves as the tracking frame.
  CHECK(extraction_levels >= 1);
  extraction_pyramid.reserve(extraction_levels);
  int w = width, h = height;
  for (int e = 0; e < extraction_levels; ++e) {
    extraction_pyramid.emplace_back(h, w, CV_8UC1);
    // Halving rounds up, as in 481, 241, 121. ExtractFeatures checks these same sizes before
    // cv::pyrDown, so the two calculations must stay in step.
    w = (w + 1) / 2;
    h = (h + 1) / 2;
  }
  // The frame and level 0 have to share pixels: PrepareTrackingFrame and the optional blur write
  // to frame, whereas feature extraction reads extraction_pyramid[0]. Replacing the buffer of one
  // of them alone would make extraction work on stale pixels.
  frame = extraction_pyramid[0];
}

// Clears the per-feature data and the extraction counters but leaves the images, the mask, the
// frame number and the timestamp alone. ExtractFeatures relies on that when it calls this on a
// record whose frame has already been prepared.
void FrameTrackingData::Reset() {
  features.clear();
  feature_source_ids.clear();
  corner_responses.clear();
  track_ids.clear();
  if (neighborhoods != nullptr) neighborhoods->clear();
  source = nullptr;
  has_predicted_features = false;
  frames_since_extraction = 0;
  // The value -1 marks the counts as unknown; ExtractFeatures treats num_extracted below 1 as a
  // tracked fraction of 0.
  num_extracted = -1;
  num_tracked = -1;
}

// Features, responses, track ids and, when present, neighborhoods are parallel vectors, so one
// call appends to all of them. A missing patch still adds an empty matrix, because skipping it
// would shift the patches of later features.
void FrameTrackingData::AddFeature(const cv::Point2f& point, int track_id,
                                   const cvx::Mat* patch, float corner_response) {
  features.push_back(point);
  corner_responses.push_back(corner_response);
  track_ids.push_back(track_id);
  if (neighborhoods != nullptr) {
    neighborhoods->push_back(patch != nullptr ? *patch : cvx::Mat());
  }
}

// Erases the same position from each parallel vector and shifts later features down by one.
// Callers that remove while iterating therefore walk from the last index to the first.
// feature_source_ids can be empty, in which case there is nothing to keep aligned.
void FrameTrackingData::RemoveFeature(int index) {
  features.erase(features.begin() + index);
  corner_responses.erase(corner_responses.begin() + index);
  track_ids.erase(track_ids.begin() + index);
  if (!feature_source_ids.empty()) {
    feature_source_ids.erase(feature_source_ids.begin() + index);
  }
  if (neighborhoods != nullptr) neighborhoods->erase(neighborhoods->begin() + index);
}

// ---------------------------------------------------------------------------
// LongTrackData

int32_t LongTrackData::AddTrack(int32_t start_frame, float motion) {
  // Ids count upwards and wrap from the largest int32 value to 0, never to a negative number,
  // because ExtractFeatures takes a negative id as unassigned. After a wrap, a reused id replaces
  // the entry stored under it.
  const int32_t id = next_track_id_;
  tracks_[id] = TrackInfo{start_frame, motion};
  next_track_id_ = id == std::numeric_limits<int32_t>::max() ? 0 : id + 1;
  return id;
}

// Returns null for an id that was never issued or has been pruned, so callers have to test the
// result. The track itself remains owned by the store.
TrackInfo* LongTrackData::FindTrack(int32_t id) {
  auto it = tracks_.find(id);
  return it == tracks_.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------------------
// Construction and lifecycle

RegionFlowComputation::RegionFlowComputation(const RegionFlowComputationOptions& options,
                                             int frame_width, int frame_height)
    : options_(options), frame_width_(frame_width), frame_height_(frame_height) {
  // Gain-bias bounds presets.
  struct Bounds {
    float gain_min, gain_max, bias_min, bias_max, inlier_weight_threshold,
        required_inlier_share;
  };
  // Presets 2 to 4 select rows 0 to 2 of the table; preset 3, for instance, allows gains from 0.33
  // to 3.0. Other values leave the bounds supplied in the options as they are. A chosen preset
  // clears the message first, so no caller-supplied field survives beside it.
  const int preset = options_.gain_bias_bounds_preset();
  if (preset >= 2 && preset <= 4) {
    static constexpr Bounds kPresets[3] = {{0.8f, 1.2f, -0.2f, 0.2f, 0.2f, 0.6f},
                                           {0.33f, 3.0f, -0.5f, 0.5f, 0.15f, 0.6f},
                                           {0.4f, 2.5f, -0.6f, 0.6f, 0.1f, 0.6f}};
    const Bounds& b = kPresets[preset - 2];
    auto* bounds = options_.mutable_gain_bias_bounds();
    bounds->Clear();
    bounds->set_gain_min(b.gain_min);
    bounds->set_gain_max(b.gain_max);
    bounds->set_bias_min(b.bias_min);
    bounds->set_bias_max(b.bias_max);
    bounds->set_inlier_weight_threshold(b.inlier_weight_threshold);
    bounds->set_required_inlier_share(b.required_inlier_share);
  }

  // CONSECUTIVELY is meaningful for internal tracking alone: the output needs one fixed sense,
  // since AddImageAndTrack derives its inversion flag by comparing against it.
  CHECK(options.tracking_options().output_flow_direction() != TrackingOptions::CONSECUTIVELY)
      << "Output direction must be either set to FORWARD or BACKWARD.";

  // Downsampling.
  input_width_ = frame_width;
  input_height_ = frame_height;
  downsampling_on_ = options_.downsample_mode() != RegionFlowComputationOptions::DOWNSAMPLE_NONE;
  float scale = 1;
  switch (options_.downsample_mode()) {
    case RegionFlowComputationOptions::DOWNSAMPLE_TO_MAX_SIZE:
    case RegionFlowComputationOptions::DOWNSAMPLE_TO_MIN_SIZE: {
      const int d = options_.downsample_mode() == RegionFlowComputationOptions::DOWNSAMPLE_TO_MAX_SIZE
                        ? std::max(frame_width, frame_height)
                        : std::min(frame_width, frame_height);
      const float target = static_cast<float>(options_.downsample_target_dimension());
      // Frames up to 3 percent above the target are left alone, as resampling would gain little.
      // With a target of 640, a dimension of 650 keeps scale 1 and 1920 gives scale 3. Smaller
      // frames are never enlarged by this mode.
      if (static_cast<float>(d) > target * 1.03f) {
        scale = static_cast<float>(d) / target;
        if (options_.round_downsample_factor()) scale = std::round(scale);
      }
      break;
    }
    case RegionFlowComputationOptions::DOWNSAMPLE_BY_SCHEDULE: {
      const int area = frame_width * frame_height;
      const auto& schedule = options_.downsample_schedule();
      // The factor depends on pixel area, not on a single side: 640 x 360 is 230400 pixels and
      // takes the first factor, 1280 x 720 is 921600 and takes the third.
      if (area <= 237312) {
        scale = schedule.factor_360p();
      } else if (area <= 421888) {
        scale = schedule.factor_480p();
      } else if (area <= 949248) {
        scale = schedule.factor_720p();
      } else {
        scale = schedule.factor_1080p();
      }
      break;
    }
    case RegionFlowComputationOptions::DOWNSAMPLE_BY_FACTOR:
    case RegionFlowComputationOptions::DOWNSAMPLE_INPUT:
      CHECK(options_.downsample_factor() >= 1);
      scale = options_.downsample_factor();
      break;
    default:
      break;
  }
  // With an input of 1280 x 720 and scale 3 the width rounds from 426.67 to 427 and is then raised
  // to 428, while the height is exactly 240.
  frame_width_ = RoundHalfAway(frame_width / scale);
  frame_height_ = RoundHalfAway(frame_height / scale);
  // Even sizes are forced just where this class does the resizing. With DOWNSAMPLE_INPUT the
  // caller delivers reduced frames, and AddImageAndTrack compares their size with exactly these
  // rounded values, so no extra pixel may be added.
  if (options_.downsample_mode() != RegionFlowComputationOptions::DOWNSAMPLE_NONE &&
      options_.downsample_mode() != RegionFlowComputationOptions::DOWNSAMPLE_INPUT) {
    if (frame_width_ % 2 != 0) ++frame_width_;
    if (frame_height_ % 2 != 0) ++frame_height_;
  }
  // This is the ratio before rounding to whole and even sizes, so it can differ slightly from
  // input_width_ / frame_width_.
  scale_factor_ = scale;

  const int format_channels = FormatChannels(options_.image_format());
  if (format_channels == 3 || format_channels == 4) {
    color_work_image_ = std::make_unique<cvx::Mat>(frame_height_, frame_width_,
                                                   CV_MAKETYPE(CV_8U, format_channels));
  }
  if (options_.compute_blur_score()) {
    corner_values_ = std::make_unique<cvx::Mat>(frame_height_, frame_width_, CV_32FC1);
    corner_values_blurred_ = std::make_unique<cvx::Mat>(frame_height_, frame_width_, CV_32FC1);
    blur_mask_ = std::make_unique<cvx::Mat>(frame_height_, frame_width_, CV_8UC1);
  }

  switch (options_.tracking_options().tracking_policy()) {
    case TrackingOptions::POLICY_MULTI_FRAME:
      CHECK(options_.tracking_options().multi_frames_to_track() > 0);
      frames_to_track_ = options_.tracking_options().multi_frames_to_track();
      break;
    case TrackingOptions::POLICY_LONG_TRACKS:
      // Long tracks depend on forward tracking: ExtractFeatures insists on FORWARD whenever it
      // receives the previous result. The option is overridden here instead of failing there. One
      // frame pair is enough, as length comes from linking pairs through track ids.
      if (options_.tracking_options().internal_tracking_direction() != TrackingOptions::FORWARD) {
        options_.mutable_tracking_options()->set_internal_tracking_direction(
            TrackingOptions::FORWARD);
      }
      frames_to_track_ = 1;
      long_track_data_ = std::make_unique<LongTrackData>();
      break;
    default:
      frames_to_track_ = 1;
      break;
  }

  CHECK(!options_.gain_correction() || !IsVerifyLongFeatures())
      << "Gain correction mode with verification of long features is not "
      << "supported.";
  if (options_.gain_correction()) {
    corrected_frame_ = std::make_unique<cvx::Mat>(frame_height_, frame_width_, CV_8UC1);
  }

  extraction_levels_ = options_.tracking_options().extraction_pyramid_levels();
  const int min_pyramid_size = options_.tracking_options().min_pyramid_size();
  // A positive minimum size replaces the configured level count. For a larger side of 640 and a
  // minimum of 40, log2(16) is 4, giving 5 levels: 640, 320, 160, 80, 40. The 0.01 slack keeps a
  // side of 641 from adding a sixth level.
  if (min_pyramid_size > 0) {
    extraction_levels_ = static_cast<int>(std::ceil(
                             std::log2(static_cast<float>(std::max(frame_width_, frame_height_)) /
                                       min_pyramid_size) -
                             0.01f)) +
                         1;
  }
  extraction_levels_ = std::max(1, extraction_levels_);

  // Both buffers have the full working size because AdaptiveGoodFeaturesToTrack also uses them for
  // coarser pyramid levels, which fit in the top-left part.
  feature_tmp_image_1_ = std::make_unique<cvx::Mat>(frame_height_, frame_width_, CV_32FC1);
  feature_tmp_image_2_ = std::make_unique<cvx::Mat>(frame_height_, frame_width_, CV_32FC1);
  feature_budget_ = options_.tracking_options().max_features();

  // The expected motion is a fraction of the frame diagonal, so the level count scales with
  // resolution.
  lk_levels_ = ComputePyramidLevels(
      std::hypot(static_cast<float>(frame_width_), static_cast<float>(frame_height_)) *
      options_.tracking_options().expected_motion_fraction());

  const float block_size = options_.block_size();
  CHECK(block_size > 0) << "Need positive block size";
  // A block size below 1 is a fraction of the input size, otherwise it is in pixels. The lower
  // limit of 1 further down protects the logarithm from a zero block.
  if (block_size < 1) {
    filter_block_width_ = static_cast<int>(block_size * input_width_);
    filter_block_height_ = static_cast<int>(block_size * input_height_);
  } else {
    filter_block_width_ = filter_block_height_ = static_cast<int>(block_size);
  }
  filter_block_width_ = std::max(1, filter_block_width_);
  filter_block_height_ = std::max(1, filter_block_height_);
  // Counts how often the larger block side can be halved before reaching the minimum, plus one for
  // the block itself. A side of 64 with a minimum of 16 gives log2(4) + 1 = 3 levels; there are at
  // least 2.
  filter_block_levels_ = std::max(
      2, static_cast<int>(std::floor(
             std::log2(static_cast<double>(std::max(filter_block_width_, filter_block_height_)) /
                       options_.min_block_size()) +
             1)));

  Reset();
}

RegionFlowComputation::~RegionFlowComputation() = default;

// With frames_added_ back at 0, the next frame has no predecessor and starts a fresh sequence. The
// configuration and the allocated work images stay valid.
void RegionFlowComputation::Reset() {
  frames_added_ = 0;
  data_queue_.clear();
  flow_magnitude_history_.clear();
}

bool RegionFlowComputation::IsVerifyLongFeatures() const {
  return long_track_data_ != nullptr && options_.verify_long_features();
}

int RegionFlowComputation::ComputePyramidLevels(float motion) const {
  // Takes the smaller of two limits. With a shorter side of 360, the size allows int(8.49 - 1) = 7
  // levels; a motion of 80 pixels and a window of 10 ask for log2(16) = 4, so the result is 4. The
  // size limit wins even over the two-level minimum on tiny frames.
  const float window = static_cast<float>(options_.tracking_options().lk_window_size());
  const int by_size = std::max(
      1, static_cast<int>(std::log2(static_cast<float>(std::min(frame_width_, frame_height_))) - 1));
  // A still camera (motion 0) needs no more than the minimum of two levels;
  // the logarithm would be -inf.
  const int by_motion =
      motion <= 0.0f
          ? 2
          : std::max(2, static_cast<int>(std::ceil(std::log2(2 * motion / window))));
  return std::min(by_size, by_motion);
}

// ---------------------------------------------------------------------------
// Frame intake

bool RegionFlowComputation::AddImage(const cv::Mat& source, int64_t timestamp_usec) {
  return AddImageAndTrack(source, cv::Mat(), timestamp_usec, Homography());
}

bool RegionFlowComputation::AddImage(const cv::Mat& source, int64_t timestamp_usec,
                                     const Homography& initial_transform) {
  return AddImageAndTrack(source, cv::Mat(), timestamp_usec, initial_transform);
}

bool RegionFlowComputation::AddImage(cv::InputArray source, int64_t timestamp_usec) {
  const cv::Mat header = source.getMat();
  return AddImage(header, timestamp_usec);
}

bool RegionFlowComputation::AddMaskedImage(const cv::Mat& source, const cv::Mat& feature_mask,
                                           int64_t timestamp_usec) {
  return AddImageAndTrack(source, feature_mask, timestamp_usec, Homography());
}

void RegionFlowComputation::InitializeFeatureList(RegionFlowFeatureList* list) const {
  list->set_frame_width(input_width_);
  list->set_frame_height(input_height_);
  // A negative score means that none was computed for this frame, in which case the field stays
  // unset. The score must therefore be updated before the lists are created.
  if (last_blur_score_ >= 0) list->set_blur_score(last_blur_score_);
  // The larger of the two margins satisfies both users: a descriptor radius of 3 and a border
  // margin of 5 give 5.
  list->set_distance_from_border(
      std::max(options_.patch_descriptor_radius(), options_.border_margin()));
  list->set_long_tracks(long_track_data_ != nullptr);
}

bool RegionFlowComputation::AddImageAndTrack(const cv::Mat& source, const cv::Mat& source_mask,
                                             int64_t timestamp_usec,
                                             const Homography& initial_transform) {
  MEASURE_TIME << "AddImageAndTrack";
  const bool input_downsampled =
      options_.downsample_mode() == RegionFlowComputationOptions::DOWNSAMPLE_INPUT;
  const int expected_width = input_downsampled ? frame_width_ : input_width_;
  const int expected_height = input_downsampled ? frame_height_ : input_height_;
  // Every refusal happens before the queue or the frame counter changes, so a false return leaves
  // the tracker where it was and the caller can simply go on with the next frame.
  if (source.cols != expected_width || source.rows != expected_height) return false;
  if (!source_mask.empty() && (source_mask.cols != expected_width ||
                               source_mask.rows != expected_height ||
                               source_mask.type() != CV_8UC1)) {
    return false;
  }
  // Frames and masks are 8-bit; a channel count the image format cannot
  // convert is refused before a queue entry is touched, so the next good
  // frame is tracked against the last good one.
  if (source.depth() != CV_8U) return false;
  const int format_channels = FormatChannels(options_.image_format());
  if (source.channels() != 1 && format_channels != 0 &&
      source.channels() != format_channels) {
    return false;
  }

  // The queue grows to frames_to_track_ + 1 records, the newest frame plus each one it is tracked
  // against. After that the oldest record moves to the back and its buffers are reused; tracking
  // one frame back needs just two records.
  if (static_cast<int>(data_queue_.size()) <= frames_to_track_) {
    data_queue_.push_back(
        std::make_unique<FrameTrackingData>(frame_width_, frame_height_, extraction_levels_));
  } else {
    std::unique_ptr<FrameTrackingData> oldest = std::move(data_queue_.front());
    data_queue_.pop_front();
    data_queue_.push_back(std::move(oldest));
  }
  FrameTrackingData* entry = data_queue_.back().get();
  // A recycled record still carries the data of its old frame, so everything tied to that frame is
  // reset here before the new image is written.
  entry->frame_num = frames_added_;
  entry->timestamp = timestamp_usec;
  entry->lk_pyramid_levels = 0;
  entry->Reset();
  entry->neighborhoods.reset();

  entry->initial_transform.reset();
  if (!IsIdentityHomography(initial_transform)) {
    // A single transform describes a single frame pair, so it cannot seed tracking against several
    // earlier frames.
    CHECK(1 == frames_to_track_) << "Initial transform is not supported "
                                 << "for multi frame tracking";
    entry->initial_transform = std::make_shared<Homography>(
        scale_factor_ != 1 ? ScaleHomography(initial_transform, scale_factor_)
                           : initial_transform);
  }

  const cvx::Mat image(source);
  const cvx::Mat mask(source_mask);
  CHECK(PrepareTrackingFrame(image, mask, entry)) << "Frame format checked above.";

  // This runs before the smoothing below, which changes entry->frame in place and would otherwise
  // be part of what is scored.
  last_blur_score_ = options_.compute_blur_score() ? ComputeBlurScore(entry) : -1;

  if (options_.tracking_frame_blur_sigma() > 0) {
    cv::Mat& frame = CvMat(&entry->frame);
    const double sigma = options_.tracking_frame_blur_sigma();
    cv::GaussianBlur(frame, frame, cv::Size(0, 0), sigma, sigma);
  }

  // Results of the previous call are dropped here, so lists have to be retrieved before the next
  // frame is added. Slot i belongs to the pair i + 1 frames apart.
  region_flow_results_.clear();
  for (int i = 0; i < frames_to_track_; ++i) {
    auto list = std::make_unique<RegionFlowFeatureList>();
    InitializeFeatureList(list.get());
    region_flow_results_.push_back(std::move(list));
  }

  bool synthetic = false;
  // Early in a sequence fewer predecessors exist than requested. With three frames to track, the
  // third frame has frames_added_ equal to 2 and fills two slots; the third list stays initialized
  // but without features.
  int k = std::min(frames_added_, frames_to_track_);
  // Synthetic output fills every slot, including on the first frame, where k would otherwise be 0.
  if (options_.zero_motion_output() ||
      (options_.zero_motion_output_first_frame() && frames_added_ == 0)) {
    synthetic = true;
    k = frames_to_track_;
  }

  const TrackingOptions& tracking = options_.tracking_options();
  // Flow is inverted when the measured direction differs from the requested one. The CONSECUTIVELY
  // case replaces this value, because it measures forward first.
  bool invert = tracking.internal_tracking_direction() != tracking.output_flow_direction();
  switch (tracking.internal_tracking_direction()) {
    case TrackingOptions::BACKWARD:
      for (int l = 1; l <= k; ++l) {
        // Entry 1-l holds the newest frame's features tracked one frame
        // further back, the prediction for entry -l. An unstable pair resets
        // that entry; entry -l is then tracked without predictions.
        if (!synthetic && l >= 2 &&
            data_queue_[data_queue_.size() - l]->source == data_queue_.back().get()) {
          InitializeTrackingDataFrom(1 - l, -l);
        }
        ComputeRegionFlow(0, -l, synthetic, invert, nullptr, nullptr,
                          region_flow_results_[l - 1].get());
      }
      break;
    case TrackingOptions::CONSECUTIVELY:
      invert = tracking.output_flow_direction() != TrackingOptions::FORWARD;
      for (int j = k; j >= 1; --j) {
        ComputeRegionFlow(-j, 0, synthetic, invert, nullptr, nullptr,
                          region_flow_results_[j - 1].get());
        // An unstable forward result is replaced by a second attempt in the opposite direction.
        // Swapping the two frames reverses the flow, so the inversion flag flips as well and the
        // output keeps its requested sense.
        if (region_flow_results_[j - 1]->unstable()) {
          ComputeRegionFlow(0, -j, synthetic, !invert, nullptr, nullptr,
                            region_flow_results_[j - 1].get());
        }
      }
      break;
    default:  // FORWARD
      if (long_track_data_ != nullptr) {
        if (k >= 1) {
          // The new features go to a separate list because the previous ones are still being read
          // during the call. Moving it over afterwards makes it the input for the next frame; on
          // the first frame k is 0 and nothing is replaced.
          TrackedFeatureList new_features;
          ComputeRegionFlow(-1, 0, synthetic, invert, &long_track_data_->previous_features(),
                            &new_features, region_flow_results_[0].get());
          long_track_data_->previous_features() = std::move(new_features);
        }
      } else {
        for (int j = k; j >= 1; --j) {
          ComputeRegionFlow(-j, 0, synthetic, invert, nullptr, nullptr,
                            region_flow_results_[j - 1].get());
        }
      }
      break;
  }

  ++frames_added_;
  return true;
}

bool RegionFlowComputation::PrepareTrackingFrame(const cvx::Mat& input, const cvx::Mat& mask,
                                                 FrameTrackingData* data) {
  // target names the image that later steps read: the input itself, the colour work image, or the
  // frame buffer. A single-channel input is resized straight into the frame, and target_is_frame
  // then prevents a needless copy onto itself.
  cvx::Mat target = input;
  bool target_is_frame = false;
  if (downsampling_on_ &&
      options_.downsample_mode() != RegionFlowComputationOptions::DOWNSAMPLE_INPUT) {
    if (input.channels() > 1) {
      // The colour work image follows the input's channel count.
      if (color_work_image_ == nullptr) color_work_image_ = std::make_unique<cvx::Mat>();
      color_work_image_->CreateIfNeeded(frame_height_, frame_width_, input.type(), false);
      target = *color_work_image_;
    } else {
      target = data->frame;
      target_is_frame = true;
    }
    cv::resize(CvMat(input), CvMat(&target), cv::Size(target.cols, target.rows), 0, 0,
               cv::INTER_AREA);
    if (!mask.empty()) {
      data->mask.CreateIfNeeded(target.rows, target.cols, CV_8UC1, false);
      // Nearest-neighbour sampling picks existing mask values. An averaging filter would create
      // intermediate non-zero values along edges, and these would count as allowed.
      cv::resize(CvMat(mask), CvMat(&data->mask), cv::Size(target.cols, target.rows), 0, 0,
                 cv::INTER_NEAREST);
    }
  } else if (!mask.empty()) {
    data->mask.CreateIfNeeded(mask.rows, mask.cols, mask.type(), false);
    CvMat(mask).copyTo(CvMat(&data->mask));
  }
  // A frame without a mask leaves no mask behind, so a recycled record never
  // filters by an earlier frame's mask.
  if (mask.empty()) data->mask.Release();

  const auto& consistency = options_.visual_consistency_options();
  // The tiny image is taken before the grey conversion, so it keeps the channels of target. A
  // dimension of 0 skips the resize, and ComputeVisualConsistency then fails its size check.
  if (consistency.compute_consistency()) {
    const int d = consistency.tiny_image_dimension();
    data->tiny_image.CreateIfNeeded(d, d, target.type(), false);
    if (d > 0) {
      cv::resize(CvMat(target), CvMat(&data->tiny_image), cv::Size(d, d), 0, 0, cv::INTER_AREA);
    }
  }

  // A single-channel frame switches the stored format for good. From then on AddImageAndTrack
  // refuses frames with more than one channel, because the format now asks for exactly one.
  if (target.channels() == 1 &&
      options_.image_format() != RegionFlowComputationOptions::FORMAT_GRAYSCALE) {
    options_.set_image_format(RegionFlowComputationOptions::FORMAT_GRAYSCALE);
  }

  cvx::Mat& dest_frame = data->frame;
  const int format = options_.image_format();
  const int needed = FormatChannels(format);
  if (needed != 0 && target.channels() != needed) return false;
  switch (format) {
    case RegionFlowComputationOptions::FORMAT_GRAYSCALE:
      if (!target_is_frame) CvMat(target).copyTo(CvMat(&dest_frame));
      break;
    case RegionFlowComputationOptions::FORMAT_RGB:
      cv::cvtColor(CvMat(target), CvMat(&dest_frame), cv::COLOR_RGB2GRAY);
      break;
    case RegionFlowComputationOptions::FORMAT_RGBA:
      cv::cvtColor(CvMat(target), CvMat(&dest_frame), cv::COLOR_RGBA2GRAY);
      break;
    case RegionFlowComputationOptions::FORMAT_BGR:
      cv::cvtColor(CvMat(target), CvMat(&dest_frame), cv::COLOR_BGR2GRAY);
      break;
    case RegionFlowComputationOptions::FORMAT_BGRA:
      cv::cvtColor(CvMat(target), CvMat(&dest_frame), cv::COLOR_BGRA2GRAY);
      break;
    default:
      break;
  }

  // Equalization changes the intensities, so the mean used for gain correction is measured after
  // it, on the pixels that are actually tracked.
  if (options_.histogram_equalization()) {
    cv::equalizeHist(CvMat(dest_frame), CvMat(&dest_frame));
  }
  if (options_.gain_correction()) {
    data->average_intensity = static_cast<float>(cv::mean(CvMat(dest_frame))[0]);
  }
  // A size mismatch here would mean that OpenCV had reallocated the frame, separating it from
  // pyramid level 0.
  CHECK(dest_frame.cols == frame_width_);
  CHECK(dest_frame.rows == frame_height_);
  return true;
}

// Removes features whose nearest mask pixel is 0. The mask has the working resolution, so feature
// coordinates index it directly after rounding, and clamping covers points that were tracked just
// outside the frame. The backward loop keeps unvisited indices valid.
void RegionFlowComputation::FilterFeaturesByMask(FrameTrackingData* data) const {
  if (data->mask.empty()) return;
  for (int i = static_cast<int>(data->features.size()) - 1; i >= 0; --i) {
    const cv::Point2f& p = data->features[i];
    const int row = std::clamp(static_cast<int>(p.y + 0.5f), 0, data->mask.rows - 1);
    const int col = std::clamp(static_cast<int>(p.x + 0.5f), 0, data->mask.cols - 1);
    if (data->mask.ptr<uint8_t>(row)[col] == 0) data->RemoveFeature(i);
  }
}

float RegionFlowComputation::ComputeVisualConsistency(FrameTrackingData* previous,
                                                      FrameTrackingData* current) const {
  // The measure compares two successive changes, so the records must be direct neighbours. The
  // per-pixel difference is stored in current, where it can be read when that record becomes
  // previous; the return value is how much the amount of change itself changed.
  CHECK(previous->frame_num + 1 == current->frame_num);
  const int total = previous->tiny_image.rows * previous->tiny_image.cols;
  CHECK(total > 0) << "Tiny image dimension set to zero.";
  current->tiny_image_difference =
      MedianFrameDifference(previous->tiny_image, current->tiny_image) *
      (1.0f / static_cast<float>(total));
  return std::fabs(previous->tiny_image_difference - current->tiny_image_difference);
}

// Offsets are relative to the newest record: 0 is the newest, -1 the one before. The target record
// receives a starting position for every feature of the source frame, in source order, so that
// tracking can begin near the expected place.
void RegionFlowComputation::InitializeTrackingDataFrom(int from, int to) {
  CHECK(from != to) << "Cannot initialize FrameTrackingData from itself.";
  const int index1 = static_cast<int>(data_queue_.size()) - 1 + from;
  const int index2 = static_cast<int>(data_queue_.size()) - 1 + to;
  CHECK(index1 >= 0);
  CHECK(index1 < data_queue_.size());
  CHECK(index2 >= 0);
  CHECK(index2 < data_queue_.size());
  FrameTrackingData& data1 = *data_queue_[index1];
  FrameTrackingData& data2 = *data_queue_[index2];
  CHECK_NOTNULL(data1.source);
  // Without predictions, data1 holds just the features that survived, with feature_source_ids
  // giving their source index. The source positions are copied first and survivors overwrite
  // theirs. With five source features and survivors 0, 2 and 4, features 1 and 3 start from their
  // source location.
  if (!data1.has_predicted_features) {
    if (&data2 != data1.source) data2.features = data1.source->features;
    for (size_t i = 0; i < data1.features.size(); ++i) {
      data2.features[data1.feature_source_ids[i]] = data1.features[i];
    }
  } else {
    // A record that still holds predictions has the full source-length list, so it can be passed
    // on as a whole; the check confirms that length.
    data2.features = data1.features;
    CHECK(data1.features.size() == data1.source->features.size());
  }
  // The source pointer is borrowed from the queue and is carried along, so a chain of predictions
  // keeps referring to the frame where the features were extracted.
  data2.source = data1.source;
  data2.has_predicted_features = true;
}

// Predicts feature positions through the homography, which must already be in working-frame
// pixels. When both offsets name the same record, its features are transformed in place.
void RegionFlowComputation::InitializeTrackingDataFromTransform(int from, int to,
                                                                const Homography& h) {
  FrameTrackingData* q = data_queue_[data_queue_.size() - 1 + from].get();
  FrameTrackingData* r = data_queue_[data_queue_.size() - 1 + to].get();
  if (q != r) r->features = q->features;
  for (cv::Point2f& p : r->features) {
    float w = h.h_20() * p.x + h.h_21() * p.y + 1.0f;
    float x = h.h_00() * p.x + h.h_01() * p.y + h.h_02();
    float y = h.h_10() * p.x + h.h_11() * p.y + h.h_12();
    // For affine transforms w is exactly 1 and the division is skipped. A w close to 0 is moved to
    // 1e-12 with its sign kept, which avoids dividing by zero for points near the horizon line.
    if (w != 1.0f) {
      if (std::fabs(w) < 1e-12f) w = w < 0 ? -1e-12f : 1e-12f;
      x /= w;
      y /= w;
    }
    p = cv::Point2f(x, y);
  }
  r->source = q;
  r->has_predicted_features = true;
}

// ---------------------------------------------------------------------------
// Retrieval

std::unique_ptr<RegionFlowFeatureList> RegionFlowComputation::RetrieveRegionFlowFeatureList(
    bool compute_feature_descriptor, bool compute_match_descriptor,
    const cv::Mat* curr_color_image, const cv::Mat* prev_color_image) {
  return RetrieveRegionFlowFeatureList(0, compute_feature_descriptor, compute_match_descriptor,
                                       curr_color_image, prev_color_image);
}

std::unique_ptr<RegionFlowFeatureList> RegionFlowComputation::RetrieveRegionFlowFeatureList(
    int track_index, bool compute_feature_descriptor, bool compute_match_descriptor,
    const cv::Mat* curr_color_image, const cv::Mat* prev_color_image) {
  // The wrappers are owned by this function and stay alive until the call below returns; an image
  // that was not supplied is passed on as null.
  std::unique_ptr<cvx::Mat> curr, prev;
  if (curr_color_image != nullptr) curr = std::make_unique<cvx::Mat>(*curr_color_image);
  if (prev_color_image != nullptr) prev = std::make_unique<cvx::Mat>(*prev_color_image);
  return RetrieveRegionFlowFeatureListImpl(track_index, compute_feature_descriptor,
                                           compute_match_descriptor, curr.get(), prev.get());
}

std::unique_ptr<RegionFlowFeatureList> RegionFlowComputation::RetrieveRegionFlowFeatureListImpl(
    int track_index, bool compute_feature_descriptor, bool compute_match_descriptor,
    const cvx::Mat* curr_color_image, const cvx::Mat* prev_color_image) {
  CHECK(region_flow_results_.size() > track_index);
  CHECK(region_flow_results_[track_index].get());
  // The list is moved out, so each slot can be retrieved once per added frame. A second request
  // for the same index finds a null pointer and fails the check above.
  std::unique_ptr<RegionFlowFeatureList> list = std::move(region_flow_results_[track_index]);
  if (compute_feature_descriptor) {
    CHECK_NOTNULL(curr_color_image);
    CHECK(3 == curr_color_image->channels());
    if (compute_match_descriptor) {
      CHECK_NOTNULL(prev_color_image);
      CHECK(3 == prev_color_image->channels());
    }
    // Passing null for the second image restricts the work to descriptors at the feature
    // locations. Both images must have three channels, since the descriptors are built from colour
    // patches.
    ComputeRegionFlowFeatureDescriptors(*curr_color_image,
                                        compute_match_descriptor ? prev_color_image : nullptr,
                                        options_.patch_descriptor_radius(), list.get());
  } else {
    CHECK(!compute_match_descriptor) << "Set compute_feature_descriptor also "
                                     << "if setting compute_match_descriptor";
  }
  return list;
}

RegionFlowFrame* RegionFlowComputation::RetrieveRegionFlowFrame() {
  return RetrieveRegionFlowFrame(0);
}

// The caller owns the returned frame and must delete it. This uses up the same slot as
// RetrieveRegionFlowFeatureList, so for one index just one of the two can be called per frame.
RegionFlowFrame* RegionFlowComputation::RetrieveRegionFlowFrame(int track_index) {
  std::unique_ptr<RegionFlowFeatureList> list =
      RetrieveRegionFlowFeatureListImpl(track_index, false, false, nullptr, nullptr);
  auto* frame = new RegionFlowFrame();
  FillRegionFlowFrame(*list, frame);
  return frame;
}

// ---------------------------------------------------------------------------
// Long tracks

void RegionFlowComputation::PruneLongTracks(const TrackedFeatureList* prev_result,
                                            FrameTrackingData* data) {
  CHECK(long_track_data_ != nullptr);
  std::unordered_set<int> ids;
  for (const TrackedFeature& f : *prev_result) ids.insert(f.track_id);
  auto& tracks = long_track_data_->tracks();
  for (auto it = tracks.begin(); it != tracks.end();) {
    it = ids.count(it->first) == 0 ? tracks.erase(it) : std::next(it);
  }
  for (int i = static_cast<int>(data->features.size()) - 1; i >= 0; --i) {
    if (ids.count(data->track_ids[i]) == 0) data->RemoveFeature(i);
  }
}

// ---------------------------------------------------------------------------
// Feature extraction

void RegionFlowComputation::ExtractFeatures(const TrackedFeatureList* prev_result,
                                            FrameTrackingData* data) {
  MEASURE_TIME << "ExtractFeatures";
  const TrackingOptions& tracking = options_.tracking_options();
  CHECK(tracking.adaptive_good_features_to_track())
      << "Deprecated! Activate adaptive_good_features_to_track " << "in TrackingOptions";

  // Existing features can be kept in two cases: they were extracted on this very frame, or enough
  // of them are still tracked and they are not too old. Otherwise everything below starts again
  // from an empty list.
  if (!data->features.empty()) {
    if (prev_result != nullptr) PruneLongTracks(prev_result, data);
    if (data->frames_since_extraction == 0) {
      CHECK(data->corner_responses.size() == data->features.size());
      return;
    }
    FilterFeaturesByMask(data);
    CHECK(data->corner_responses.size() == data->features.size());
    // With 200 extracted and 170 still tracked the fraction is 0.85, so a minimum of 0.8 allows
    // reuse until the age limit. An unknown count yields 0, which favours a new extraction.
    const float fraction = data->num_extracted < 1
                               ? 0.0f
                               : static_cast<float>(data->num_tracked) / data->num_extracted;
    if (fraction > tracking.feature_reuse_min_fraction() &&
        data->frames_since_extraction <= tracking.feature_reuse_max_age()) {
      return;
    }
  }

  // A spacing below 1 is a fraction of the diagonal. For a 640 x 480 working frame, 0.02 gives 16
  // pixels; with a scale factor of 4 the optional adjustment divides by 2 and leaves 8.
  float spacing = tracking.feature_spacing();
  if (spacing < 1) {
    spacing *= std::hypot(static_cast<float>(frame_width_), static_cast<float>(frame_height_));
  }
  if (tracking.scale_spacing_with_downsampling()) {
    spacing = std::round(spacing / std::sqrt(scale_factor_));
  }
  // Each mask cell covers half the spacing, and marking reaches two cells to every side, which
  // adds up to the full spacing. A spacing of 8 gives cells of 4 pixels and a 160 x 120 mask for a
  // 640 x 480 frame. The limit of 1 keeps the mask from becoming finer than the frame.
  spacing /= 2;
  const float mask_scale = 1.0f / std::max(spacing, 1.0f);

  const int mask_rows = static_cast<int>(std::ceil(frame_height_ * mask_scale));
  const int mask_cols = static_cast<int>(std::ceil(frame_width_ * mask_scale));
  cvx::Mat mask = cvx::Mat::Zeros(mask_rows, mask_cols, CV_8UC1);
  if (!data->mask.empty()) {
    cv::Mat& m = CvMat(&mask);
    cv::resize(CvMat(data->mask), m, m.size(), 0, 0, cv::INTER_NEAREST);
    for (int r = 0; r < m.rows; ++r) {
      uint8_t* row = m.ptr<uint8_t>(r);
      // The two masks have opposite meanings: in the supplied mask non-zero allows features, in
      // the working mask 0 means free. Inverting it lets one test cover both forbidden areas and
      // places already taken.
      for (int c = 0; c < m.cols; ++c) row[c] = row[c] != 0 ? 0 : 1;
    }
  }

  data->Reset();
  const size_t reserve = prev_result != nullptr
                             ? static_cast<size_t>(1.2 * prev_result->size())
                             : static_cast<size_t>(feature_budget_ / 2);
  data->features.reserve(reserve);
  data->corner_responses.reserve(reserve);
  data->track_ids.reserve(reserve);
  if (IsVerifyLongFeatures()) {
    if (data->neighborhoods == nullptr) {
      data->neighborhoods = std::make_shared<std::vector<cvx::Mat>>();
    }
    data->neighborhoods->reserve(reserve);
  }

  CHECK(data->extraction_pyramid.size() == extraction_levels_);
  // Level 0 already holds the prepared frame, so just the coarser levels are built, each from the
  // one above it. They are rebuilt here because the record may have been recycled.
  for (int e = 1; e < extraction_levels_; ++e) {
    const cv::Mat& src = CvMat(data->extraction_pyramid[e - 1]);
    cv::Mat& dst = CvMat(&data->extraction_pyramid[e]);
    const cv::Size size = dst.size();
    CHECK((src.rows + 1) / 2 == size.height);
    CHECK((src.cols + 1) / 2 == size.width);
    cv::pyrDown(src, dst, size);
  }

  if (prev_result != nullptr) {
    CHECK_NOTNULL(long_track_data_);
    CHECK(options_.tracking_options().internal_tracking_direction() == TrackingOptions::FORWARD);
    const int reference = tracking.long_track_age_reference();
    const int max_age = static_cast<int>(std::max(0.8f * reference, 1.0f));
    // The drop bound is at least 1, so every track of age >= max_age is
    // retired; the draw keeps the sampling sequence of each pass fixed.
    const double drop_bound = std::max(
        1.0 - std::pow(0.05, 1.0 / (static_cast<int>(1.2 * reference) - max_age + 1)), 1.0);
    std::minstd_rand ageing(900913);
    cv::Mat& m = CvMat(&mask);
    // Selects the end of the old flow that lies in the current frame. For forward output this is
    // point plus flow, for backward output the point itself. With x 100, flow 4 and scale 2, the
    // working position is 52 or 50.
    const float w =
        tracking.output_flow_direction() == TrackingOptions::FORWARD ? 1.0f : 0.0f;
    for (const TrackedFeature& f : *prev_result) {
      if (f.track_id < 0) {
        if (missing_track_id_warnings.fetch_add(1) < 2) {
          LOG(WARNING) << "Expecting an assigned track id, " << "skipping feature.";
        }
        continue;
      }
      const TrackInfo* info = long_track_data_->FindTrack(f.track_id);
      if (info == nullptr || info->start_frame < 0) continue;
      if (data->frame_num - info->start_frame >= max_age) {
        const double u = (ageing() - 1) * std::ldexp(1.0, -31);
        if (u <= drop_bound) continue;
      }
      const cv::Point2f p((f.point.x + f.flow.x * w) / scale_factor_,
                          (f.point.y + f.flow.y * w) / scale_factor_);
      const int mx = static_cast<int>(p.x * mask_scale);
      const int my = static_cast<int>(p.y * mask_scale);
      if (mx < 0 || my < 0 || mx >= m.cols || my >= m.rows) continue;
      // Continued tracks are placed before new corners are searched, so they claim their mask area
      // first and no new feature crowds them. Of two tracks that have drifted together, the first
      // in the list stays.
      if (m.ptr<uint8_t>(my)[mx] == 0) {
        MarkMaskNeighborhood(mx, my, &m);
        const cvx::Mat* patch =
            options_.verify_long_features() && f.patch != nullptr ? f.patch.get() : nullptr;
        data->AddFeature(p, f.track_id, patch, f.corner_response);
      }
    }
  }

  AdaptiveGoodFeaturesToTrack(data->extraction_pyramid, feature_budget_, &mask, data,
                              mask_scale);

  const size_t num_features = data->features.size();
  CHECK(num_features == data->corner_responses.size());
  CHECK(num_features == data->track_ids.size());
}

void RegionFlowComputation::AdaptiveGoodFeaturesToTrack(
    const std::vector<cvx::Mat>& extraction_pyramid, int max_features, cvx::Mat* mask,
    FrameTrackingData* data, float mask_scale) {
  CHECK_NOTNULL(data);
  CHECK_NOTNULL(feature_tmp_image_1_.get());
  CHECK_NOTNULL(feature_tmp_image_2_.get());
  const TrackingOptions& tracking = options_.tracking_options();
  const float block_size = tracking.corner_grid_cell_size();
  CHECK(block_size > 0) << "Need positive block size";
  // A cell size below 1 is a fraction of the working frame, otherwise it is in pixels. At least
  // one pixel is needed, as the grid dimensions are found by dividing by it.
  int base_cell_width, base_cell_height;
  if (block_size < 1) {
    base_cell_width = static_cast<int>(block_size * frame_width_);
    base_cell_height = static_cast<int>(block_size * frame_height_);
  } else {
    base_cell_width = base_cell_height = static_cast<int>(block_size);
  }
  base_cell_width = std::max(1, base_cell_width);
  base_cell_height = std::max(1, base_cell_height);

  const bool harris = tracking.corner_extraction_method() == TrackingOptions::EXTRACTION_HARRIS;
  const float quality = harris ? tracking.harris_settings().quality_level()
                               : tracking.min_eig_val_settings().quality_level();
  // The Harris measure can be negative, and its very low floor leaves the decision to the relative
  // threshold. The eigenvalue measure uses the configured floor.
  const float floor =
      harris ? -100.0f : tracking.min_eig_val_settings().adaptive_quality_floor();
  auto corner_measure = [harris](const cv::Mat& src, cv::Mat& dst) {
    if (harris) {
      cv::cornerHarris(src, dst, 3, 3, 0.04);
    } else {
      cv::cornerMinEigenVal(src, dst, 3, 3);
    }
  };

  cv::Mat& tmp1 = CvMat(feature_tmp_image_1_.get());
  cv::Mat& tmp2 = CvMat(feature_tmp_image_2_.get());
  cv::Mat& m = CvMat(mask);
  const float gain = options_.corner_response_gain();

  // Finer levels come first, and coarser ones are consulted just while the budget is not filled.
  for (size_t e = 0;; ++e) {
    if (e >= extraction_pyramid.size() || static_cast<int>(data->features.size()) >= max_features) {
      break;
    }
    const cv::Mat& level = CvMat(extraction_pyramid[e]);
    const int rows = level.rows, cols = level.cols;
    if (e == 0) {
      CHECK(rows == frame_height_);
      CHECK(cols == frame_width_);
      MEASURE_TIME << "Corner extraction";
      corner_measure(level, tmp1);
    } else {
      CHECK(rows == (extraction_pyramid[e - 1].rows + 1) / 2);
      CHECK(cols == (extraction_pyramid[e - 1].cols + 1) / 2);
      // The view has the size and type the corner function produces, so the result lands in the
      // second buffer without a new allocation.
      cv::Mat level_response = tmp2(cv::Rect(0, 0, cols, rows));
      corner_measure(level, level_response);
      // Coarse responses are spread over the full-size image so that the same grid search serves
      // every level. At level 2, response (10, 5) goes to (40, 20); the pixels between stay 0. The
      // copy must be finished before the search, which reuses the second buffer as scratch space.
      tmp1.setTo(0);
      const int f = 1 << e;
      for (int i = 0; i < rows && f * i < frame_height_; ++i) {
        const float* src = level_response.ptr<float>(i);
        float* dst = tmp1.ptr<float>(f * i);
        for (int j = 0; j < cols && f * j < frame_width_; ++j) dst[f * j] = src[j];
      }
    }

    int cell_width = base_cell_width, cell_height = base_cell_height;
    for (int g = 0; g < tracking.corner_grid_levels(); ++g) {
      const int grid_cols = static_cast<int>(
          std::ceil(static_cast<float>(frame_width_) / static_cast<float>(cell_width)));
      const int grid_rows = static_cast<int>(
          std::ceil(static_cast<float>(frame_height_) / static_cast<float>(cell_height)));
      // Later grids look just for what is still missing. Carried-over tracks can exceed the budget
      // by themselves, in which case the outer loop ends before any search.
      const int remaining = max_features - static_cast<int>(data->features.size());
      if (remaining < 0) break;
      std::vector<std::vector<CornerCandidate>> lists(grid_rows * grid_cols);
      for (auto& list : lists) list.reserve(remaining);
      const GridFeatureLocator locator(frame_width_, frame_height_, cell_width, cell_height,
                                       grid_cols, quality, floor, remaining, &lists,
                                       feature_tmp_image_1_.get(), feature_tmp_image_2_.get());
      ParallelFor2D(0, grid_rows, 0, grid_cols, 1, locator);

      // Candidates are taken in rounds, one per cell and strongest first, so features spread over
      // the frame instead of gathering in the best textured area. read holds the next unread
      // position of each cell.
      std::vector<size_t> read(lists.size(), 0);
      bool another_round = true;
      while (another_round && static_cast<int>(data->features.size()) < max_features) {
        another_round = false;
        for (size_t cell = 0; cell < lists.size(); ++cell) {
          if (read[cell] >= lists[cell].size()) continue;
          // The candidate is used up before the border and mask tests, so a rejected one is not
          // tried again and a cell may add nothing in a round.
          const CornerCandidate& c = lists[cell][read[cell]++];
          if (lists[cell].size() - read[cell] >= 2) another_round = true;
          if (c.x < 2 || c.x > frame_width_ - 2 || c.y < 2 || c.y > frame_height_ - 2) continue;
          const int mx = static_cast<int>(c.x * mask_scale);
          const int my = static_cast<int>(c.y * mask_scale);
          if (m.ptr<uint8_t>(my)[mx] != 0) continue;
          MarkMaskNeighborhood(mx, my, &m);
          // New features get the id -1, which marks them as not yet belonging to a track. The
          // response is scaled and capped at 1, so a response of 0.02 with a gain of 100 is stored
          // as 1.
          data->AddFeature(cv::Point2f(static_cast<float>(c.x), static_cast<float>(c.y)), -1,
                           nullptr, std::min(1.0f, c.response * gain));
        }
      }
      // Smaller cells on the next pass reach gaps left by the first, because both the maximum and
      // the relative threshold are then taken over a smaller area. Rounding up keeps the size at 1
      // or more.
      cell_width = (cell_width + 1) / 2;
      cell_height = (cell_height + 1) / 2;
    }
  }

  // The budget is tested between rounds, so one round can overshoot: 95 features plus one from
  // each of 20 cells make 115 against a limit of 100. Cutting from the end removes the latest
  // additions and spares the continued tracks at the front. All parallel vectors are cut to the
  // same length.
  if (static_cast<int>(data->features.size()) > max_features) {
    data->features.resize(max_features);
    data->corner_responses.resize(max_features);
    data->track_ids.resize(max_features);
    if (data->neighborhoods != nullptr) data->neighborhoods->resize(max_features);
  }
}

}  // namespace stabilization
}  // namespace video
