// Clip-mode estimation: the long-feature bias update, the temporal smoothing
// of weights, overlay detection, joint track weights and the two policies
// that carry weights across frames, on synthetic flow with long tracks.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "video/content_analysis/motion_stabilization/motion_estimation.h"
#include "video/content_analysis/motion_stabilization/motion_models.h"
#include "video/content_analysis/motion_stabilization/testing/synthetic_flow.h"

namespace video {
namespace stabilization {

// Gives the tests access to the estimator's internal steps, so that each can be run alone on
// hand-made lists. It stands outside the unnamed namespace because a friend declaration could not
// name it there. The estimator is borrowed and must outlive the peer.
class MotionEstimationTestPeer {
 public:
  explicit MotionEstimationTestPeer(MotionEstimation* e) : e_(e) {}

  // Returns the live map, not a copy. The tests index it with MODEL_TRANSLATION, which is the slot
  // that UpdateBias writes with the default level settings.
  LongFeatureBiasMap& bias_map(int slot) { return e_->long_feature_bias_maps_[slot]; }
  LinearSimilarityModel normalization() const { return e_->normalization_transform_; }
  void UpdateBias(bool drop_stale, bool in_place, RegionFlowFeatureList* list) {
    e_->UpdateLongFeatureBias(MODEL_TRANSLATION, e_->DefaultLevelSettings(), drop_stale,
                              in_place, list);
  }
  float FindOverlayCells(const std::vector<TranslationModel>& t,
                         std::vector<RegionFlowFeatureList*>* lists, std::vector<int>* cells) {
    return e_->FindOverlayCells(t, lists, cells);
  }
  void Combine(std::vector<MotionEstimationClipData>* clips) {
    e_->CombineTrackWeightsAcrossClips(clips, 0, (*clips)[0].num_frames());
  }
  void SmoothTemporally(const std::vector<CameraMotion>& motions,
                        std::vector<RegionFlowFeatureList*>* lists) {
    e_->SmoothIRLSWeightsTemporally(motions, lists);
  }
  bool EstimateMotionModels(int type, int highest, std::vector<MotionEstimationClipData>* c) {
    return e_->EstimateMotionModels(type, highest, e_->DefaultLevelSettings(), nullptr, c);
  }
  void RoundsAndIterations(int i, int* rounds, int* per_round) {
    e_->RoundsAndIterations(i, rounds, per_round);
  }
  int IrlsIterations(int type) { return e_->IrlsIterations(type); }
  // A clip over the lists (normalised by the caller) with uniform inputs.
  void PrepareClip(std::vector<RegionFlowFeatureList*>* lists,
                   std::vector<CameraMotion>* motions, MotionEstimationClipData* clip) {
    // The clip keeps pointers to the lists and motions, so both must outlive it. Every motion
    // starts from reset models and counts as valid.
    motions->resize(lists->size());
    for (size_t i = 0; i < lists->size(); ++i) {
      e_->ResetMotionModels(&(*motions)[i]);
      (*motions)[i].set_type(CameraMotion::VALID);
    }
    clip->feature_lists = lists;
    clip->camera_motions = motions;
    // Runs after the lists are attached and before the loop below, which writes one input entry
    // per frame into the buffers.
    clip->PrepareClipBuffers(false);
    for (size_t k = 0; k < lists->size(); ++k) {
      clip->irls_weight_input[k].assign((*lists)[k]->feature_size(), 1.0f);
      e_->SpatialPriorWeights(*(*lists)[k], &clip->homog_irls_weight_input[k]);
    }
  }

 private:
  MotionEstimation* e_;
};

namespace {

using testing::MakeSyntheticFlow;
using testing::SyntheticFlowOptions;
using testing::TranslationMotion;

constexpr int kWidth = 640;
constexpr int kHeight = 480;

// Flow and descriptors stay unset, so the match location is the feature's own position and the
// colour distance is 0. Features made with the default position all share one spot.
RegionFlowFeature Feature(int track, float weight, float x = 0.1f, float y = 0.1f) {
  RegionFlowFeature f;
  f.set_track_id(track);
  f.set_irls_weight(weight);
  f.set_x(x);
  f.set_y(y);
  return f;
}

RegionFlowFeatureList OneFeature(int track, float weight) {
  RegionFlowFeatureList list;
  list.set_long_tracks(true);
  *list.add_feature() = Feature(track, weight);
  return list;
}

// Without the neighbourhood each candidate bias is just 1 / weight with support 0, so the expected
// records can be worked out by hand.
MotionEstimationOptions PlainBias() {
  MotionEstimationOptions o;
  o.set_estimation_policy(MotionEstimationOptions::TEMPORAL_LONG_FEATURE_BIAS);
  o.mutable_long_feature_bias_options()->set_neighbourhood_bias(false);
  return o;
}

// Long-track flow of a pan: the same track ids in every frame.
RegionFlowFeatureList LongTrackFlow(float dx, float dy, uint32_t seed, float outliers = 0.1f) {
  SyntheticFlowOptions o;
  // Noise and outliers follow the seed. Frames built with different seeds carry different errors
  // under the same track ids, while equal seeds give identical frames.
  o.noise_sigma = 0.3f;
  o.outlier_share = outliers;
  o.track_ids = true;
  o.seed = seed;
  RegionFlowFeatureList list = MakeSyntheticFlow(o, TranslationMotion(dx, dy)).list;
  list.set_long_tracks(true);
  return list;
}

struct Batch {
  std::vector<RegionFlowFeatureList> lists;
  std::vector<RegionFlowFeatureList*> pointers;
  std::vector<CameraMotion> motions;
  // Rebuilt on every call, because adding a list may move the others in memory. The result is
  // valid until lists changes again.
  std::vector<RegionFlowFeatureList*>* Pointers() {
    pointers.clear();
    for (RegionFlowFeatureList& l : lists) pointers.push_back(&l);
    return &pointers;
  }
};

// --- Long-feature bias -----------------------------------------------------

TEST(LongFeatureBiasTest, FirstSightRecordsTheInverseWeight) {
  MotionEstimation e(PlainBias(), kWidth, kHeight);
  MotionEstimationTestPeer peer(&e);
  RegionFlowFeatureList list = OneFeature(7, 0.5f);
  peer.UpdateBias(false, false, &list);
  const LongFeatureBiasRecord& r = peer.bias_map(MODEL_TRANSLATION).at(7);
  EXPECT_FLOAT_EQ(r.bias, 2.0f);
  EXPECT_EQ(r.count, 1);
  ASSERT_EQ(r.observations.size(), 1u);
  EXPECT_FLOAT_EQ(r.observations[0], 0.5f);
  // The weight written back comes from the bias and not from the input: 1 / 2.0001 is about
  // 0.499975.
  EXPECT_FLOAT_EQ(list.feature(0).irls_weight(), 1.0f / (2.0f + 1e-4f));
}

TEST(LongFeatureBiasTest, JumpRestartsTheRecordAndKeepsTheWeight) {
  MotionEstimation e(PlainBias(), kWidth, kHeight);
  MotionEstimationTestPeer peer(&e);
  RegionFlowFeatureList list = OneFeature(3, 0.05f);
  peer.UpdateBias(false, false, &list);
  // 1 / 0.05 = 20 > max_weight_change_ratio 10.
  list.mutable_feature(0)->set_irls_weight(1.0f);
  // The first update had rewritten the weight, hence the explicit 1.0 before this call. Both 0.05
  // and 1.0 lie within the clamp range of 0.04 to 2, so the ratio really is 20.
  peer.UpdateBias(false, false, &list);
  const LongFeatureBiasRecord& r = peer.bias_map(MODEL_TRANSLATION).at(3);
  EXPECT_FLOAT_EQ(r.bias, 1.0f);
  EXPECT_EQ(r.count, 1);
  EXPECT_EQ(r.observations, std::vector<float>{1.0f});
  // Exactly 1.0 and not 1 / (1 + 1e-4): a restart leaves the feature's weight alone.
  EXPECT_FLOAT_EQ(list.feature(0).irls_weight(), 1.0f);
}

TEST(LongFeatureBiasTest, ObservationWindowDropsTheOldestAndBlendsTheBias) {
  MotionEstimationOptions o = PlainBias();
  o.mutable_long_feature_bias_options()->set_num_irls_observations(3);
  MotionEstimation e(o, kWidth, kHeight);
  MotionEstimationTestPeer peer(&e);
  RegionFlowFeatureList list = OneFeature(1, 1.0f);
  // The weights only fall, so no step can restart the record. By hand the bias runs 1, 1.0230,
  // 1.0487, 1.0563, while alpha grows from 0.793 to 0.887 and 0.98 as the window fills.
  const float weights[] = {1.0f, 0.9f, 0.8f, 0.7f};
  float bias = 0;
  for (int k = 0; k < 4; ++k) {
    // Set anew in every step, because each update replaces the weight with the one derived from
    // the bias.
    list.mutable_feature(0)->set_irls_weight(weights[k]);
    peer.UpdateBias(false, false, &list);
    const LongFeatureBiasRecord& r = peer.bias_map(MODEL_TRANSLATION).at(1);
    if (k == 0) {
      bias = 1.0f;
    } else {
      // Median of the previous observations over the inlier weight (>= 1),
      // confidence size / 3; alpha blends the old bias with 1 / w.
      const float p = std::min(1.0f, k / 3.0f);
      const float alpha = p * 0.98f + (1 - p) * 0.7f;
      bias = alpha * bias + (1 - alpha) / weights[k];
    }
    EXPECT_NEAR(r.bias, bias, 1e-5f) << k;
    EXPECT_EQ(r.count, k + 1);
    EXPECT_NEAR(list.feature(0).irls_weight(), 1.0f / (bias + 1e-4f), 1e-5f);
  }
  // The fourth update pushes out the 1.0 of the first one. The window holds the input weights, not
  // the smoothed ones that were returned.
  EXPECT_EQ(peer.bias_map(MODEL_TRANSLATION).at(1).observations,
            (std::vector<float>{0.9f, 0.8f, 0.7f}));
}

TEST(LongFeatureBiasTest, StaticRunReadsTwiceThenUpdates) {
  MotionEstimation e(PlainBias(), kWidth, kHeight);
  MotionEstimationTestPeer peer(&e);
  RegionFlowFeatureList list = OneFeature(5, 0.5f);
  // This first, non-static update stores bias 2 and leaves the static counter at 0.
  peer.UpdateBias(false, false, &list);
  list.set_static_frame(true);
  for (int k = 0; k < 2; ++k) {
    list.mutable_feature(0)->set_irls_weight(0.9f);
    peer.UpdateBias(false, false, &list);
    // The record is untouched and the input 0.9 is ignored; the weight comes from the stored bias
    // of 2.
    EXPECT_EQ(peer.bias_map(MODEL_TRANSLATION).at(5).count, 1);
    EXPECT_FLOAT_EQ(list.feature(0).irls_weight(), 1.0f / (2.0f + 1e-4f));
  }
  list.mutable_feature(0)->set_irls_weight(0.9f);
  // The third static call in a row updates again. The step from 0.5 to 0.9 is a ratio of 1.8, so
  // the record is continued and not restarted.
  peer.UpdateBias(false, false, &list);
  EXPECT_EQ(peer.bias_map(MODEL_TRANSLATION).at(5).count, 2);
}

TEST(LongFeatureBiasTest, DropStaleAndLaterRoundFirstObservation) {
  MotionEstimation e(PlainBias(), kWidth, kHeight);
  MotionEstimationTestPeer peer(&e);
  RegionFlowFeatureList a = OneFeature(1, 1.0f);
  peer.UpdateBias(false, false, &a);
  // A frame first valid in a later round: its track starts from a first
  // observation rather than stopping the process.
  RegionFlowFeatureList b = OneFeature(2, 0.25f);
  // With no record yet there is no observation to replace, so the in-place flag makes no
  // difference here.
  peer.UpdateBias(false, /*in_place=*/true, &b);
  EXPECT_FLOAT_EQ(peer.bias_map(MODEL_TRANSLATION).at(2).bias, 4.0f);
  EXPECT_EQ(peer.bias_map(MODEL_TRANSLATION).size(), 2u);
  // The list holds track 2 only, so the record of track 1 is erased. The call before kept it, as
  // dropping was off.
  peer.UpdateBias(/*drop_stale=*/true, false, &b);
  EXPECT_EQ(peer.bias_map(MODEL_TRANSLATION).count(1), 0u);
  EXPECT_EQ(peer.bias_map(MODEL_TRANSLATION).count(2), 1u);
}

// --- Temporal smoothing ------------------------------------------------------

TEST(TemporalSmoothingTest, OneFrameIsTheBilateralHarmonicMeanOfItsFrame) {
  MotionEstimationOptions o;
  // Switched off so that every frame factor is 1 and no weight is reset. The default motions
  // passed below then have no influence on the expected values.
  o.set_low_coverage_weight_reset(false);
  MotionEstimation e(o, kWidth, kHeight);
  MotionEstimationTestPeer peer(&e);
  RegionFlowFeatureList list;
  *list.add_feature() = Feature(1, 1.0f, 0.3f, 0.3f);
  *list.add_feature() = Feature(2, 0.25f, 0.3f, 0.3f);
  *list.add_feature() = Feature(3, 0.5f, 0.7f, 0.5f);  // alone in its block
  *list.add_feature() = Feature(4, 0.0f, 0.3f, 0.3f);  // not smoothed
  *list.add_feature() = Feature(5, 500.0f, 0.7f, 0.1f);  // clamped to 100
  std::vector<RegionFlowFeatureList*> lists{&list};
  peer.SmoothTemporally(std::vector<CameraMotion>(1), &lists);
  // Features 1 and 2 share a spot, so each averages the inverses 1 and 4: 2 / 5 = 0.4. With a
  // single frame only the own-frame part of the backward sweep contributes.
  EXPECT_NEAR(list.feature(0).irls_weight(), 2.0f / (1.0f + 4.0f), 1e-5f);
  EXPECT_NEAR(list.feature(1).irls_weight(), 0.4f, 1e-5f);
  EXPECT_NEAR(list.feature(2).irls_weight(), 0.5f, 1e-5f);
  // A zero weight is left out of the views. Had it taken part, it would have been raised to 0.01
  // and would have pulled features 1 and 2 down.
  EXPECT_EQ(list.feature(3).irls_weight(), 0.0f);
  EXPECT_NEAR(list.feature(4).irls_weight(), 100.0f, 1e-3f);
  // The sums of the sweeps are kept in local vectors, so no smoothing state may show up on the
  // features.
  for (const RegionFlowFeature& f : list.feature()) EXPECT_FALSE(f.has_irls_smoothing());
}

TEST(TemporalSmoothingTest, OutlierTrackPullsNeighbouringFrames) {
  MotionEstimationOptions o;
  o.set_low_coverage_weight_reset(false);
  MotionEstimation e(o, kWidth, kHeight);
  MotionEstimationTestPeer peer(&e);
  // One static feature per frame at the same place: the low weight of the
  // middle frame lowers its neighbours' weights and is raised by them.
  std::vector<RegionFlowFeatureList> lists(3);
  std::vector<RegionFlowFeatureList*> pointers;
  for (int i = 0; i < 3; ++i) {
    *lists[i].add_feature() = Feature(1, i == 1 ? 0.1f : 1.0f, 0.4f, 0.4f);
    pointers.push_back(&lists[i]);
  }
  // Frame 0 is lowered by the backward sweep. Frame 2 has no successor and leaves that sweep at 1,
  // so only the forward sweep can lower it. This makes the test cover both directions.
  peer.SmoothTemporally(std::vector<CameraMotion>(3), &pointers);
  EXPECT_LT(lists[0].feature(0).irls_weight(), 1.0f);
  EXPECT_LT(lists[2].feature(0).irls_weight(), 1.0f);
  EXPECT_GT(lists[1].feature(0).irls_weight(), 0.1f);
}

TEST(TemporalSmoothingTest, BatchEntryRunsIt) {
  MotionEstimationOptions o;
  o.set_keep_refined_irls_weights(true);
  MotionEstimation e(o, kWidth, kHeight);
  Batch batch;
  // Four frames of the same pan with different noise and a tenth of outliers each. Smoothing mixes
  // their weights, and every frame must still recover a shift of about 3.
  for (int i = 0; i < 4; ++i) batch.lists.push_back(LongTrackFlow(3, 1, i + 1));
  e.EstimateMotion(true, batch.Pointers(), &batch.motions);
  ASSERT_EQ(batch.motions.size(), 4u);
  for (const CameraMotion& m : batch.motions) {
    EXPECT_EQ(m.type(), CameraMotion::VALID);
    EXPECT_NEAR(m.translation().dx(), 3, 0.2);
  }
}

// --- Track weights -------------------------------------------------------------

TEST(SmoothTrackWeightsTest, ConstantTracksAndShortTracks) {
  // 12 equals the smoothing radius and is the shortest length whose borders are filled with track
  // values only.
  for (int n : {12, 30}) {
    std::vector<float> w(n, 0.5f);
    MotionEstimation::SmoothTrackWeights(&w);
    // All inverses are equal, so the kernel cancels and what remains is the small constant added
    // before inverting.
    for (float v : w) EXPECT_FLOAT_EQ(v, 0.5f + 1e-6f) << n;
  }
  // A short track's borders hold zeros: an inverse weight of 0.5 is close
  // enough to them to be pulled down, which raises the weight.
  std::vector<float> short_track(5, 2.0f);
  MotionEstimation::SmoothTrackWeights(&short_track);
  EXPECT_GT(short_track[0], 2.01f);
  EXPECT_GT(short_track[4], 2.01f);
  std::vector<float> empty;
  MotionEstimation::SmoothTrackWeights(&empty);
  EXPECT_TRUE(empty.empty());
}

TEST(CombineTrackWeightsTest, MinimumPerTrackAcrossClipsAndOneClipUnchanged) {
  MotionEstimation e(MotionEstimationOptions(), kWidth, kHeight);
  MotionEstimationTestPeer peer(&e);
  std::vector<RegionFlowFeatureList> a(1), b(1);
  *a[0].add_feature() = Feature(1, 0.8f);
  *a[0].add_feature() = Feature(2, 0.3f);
  *b[0].add_feature() = Feature(1, 0.2f);
  std::vector<RegionFlowFeatureList*> pa{&a[0]}, pb{&b[0]};
  // Only the feature lists are attached, which is all the combination needs. The single clip has
  // distinct tracks, so each minimum is the track's own weight.
  std::vector<MotionEstimationClipData> clips(1);
  clips[0].feature_lists = &pa;
  peer.Combine(&clips);
  EXPECT_FLOAT_EQ(a[0].feature(0).irls_weight(), 0.8f);
  EXPECT_FLOAT_EQ(a[0].feature(1).irls_weight(), 0.3f);
  clips.resize(2);
  clips[1].feature_lists = &pb;
  // Track 1 is seen with 0.8 and 0.2 and takes 0.2 in both clips. Track 2 is missing from the
  // second clip and keeps its 0.3.
  peer.Combine(&clips);
  EXPECT_FLOAT_EQ(a[0].feature(0).irls_weight(), 0.2f);
  EXPECT_FLOAT_EQ(a[0].feature(1).irls_weight(), 0.3f);
  EXPECT_FLOAT_EQ(b[0].feature(0).irls_weight(), 0.2f);
}

// --- Overlays ------------------------------------------------------------------

// A frame in normalised units: `moving` features panning by (5, 0) pixels
// spread over the right half, `still` features without motion in cell 0.
RegionFlowFeatureList OverlayFrame(const LinearSimilarityModel& norm, int moving, int still) {
  RegionFlowFeatureList list;
  // Positions and flows are written in pixels and scaled to normalised units, while the
  // translations handed to the detection stay in pixels.
  const float s = norm.a();
  for (int k = 0; k < moving; ++k) {
    // Columns start at x = 340 and rows lie 40 pixels apart, so 40 features spread over the right
    // half and none falls into cell 0.
    RegionFlowFeature* f = list.add_feature();
    f->set_x((340 + (k % 10) * 30) * s);
    f->set_y((20 + (k / 10) * 40) * s);
    f->set_dx(5 * s);
    f->set_irls_weight(1);
  }
  for (int k = 0; k < still; ++k) {
    RegionFlowFeature* f = list.add_feature();
    // The still features reach x = 50, and 20 of them reach y = 9, so they stay well inside a cell
    // of 64 by 48 pixels. Their flow is left at 0.
    f->set_x((5 + 5 * (k % 10)) * s);
    f->set_y((5 + 4 * (k / 10)) * s);
    f->set_irls_weight(1);
  }
  return list;
}

TEST(OverlayCellsTest, ThresholdsAreStrict) {
  MotionEstimation e(MotionEstimationOptions(), kWidth, kHeight);
  MotionEstimationTestPeer peer(&e);
  const LinearSimilarityModel norm = peer.normalization();
  TranslationModel pan;
  pan.set_dx(5);
  // Just below the limit of 1, under which a frame yields neither static features nor candidates,
  // so even 20 still features flag nothing.
  TranslationModel small;
  small.set_dx(0.9f);
  struct Case {
    const char* name;
    TranslationModel translation;
    int still;
    int moving_in_cell;  // features of cell 0 that move with the pan
    bool overlay;
  };
  // The rows sit in pairs on either side of a limit: a count of 10 against 11, and for 20 features
  // a static share of 6 against 7.
  const Case cases[] = {
      {"below one pixel", small, 20, 0, false},
      {"exactly min count", pan, 10, 0, false},
      {"one more", pan, 11, 0, true},
      {"static share equal", pan, 6, 14, false},  // 6 = 0.3 * 20
      {"static share above", pan, 7, 13, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegionFlowFeatureList list = OverlayFrame(norm, 40, c.still);
    // These raise the total of cell 0 without counting as static, because they move as fast as the
    // frame.
    for (int k = 0; k < c.moving_in_cell; ++k) {
      RegionFlowFeature* f = list.add_feature();
      f->set_x((10 + k) * norm.a());
      f->set_y(30 * norm.a());
      f->set_dx(5 * norm.a());
      f->set_irls_weight(1);
    }
    std::vector<RegionFlowFeatureList*> lists{&list};
    // The stale entry shows that the result list is cleared, even when no cell is found.
    std::vector<int> cells{99};
    const float share = peer.FindOverlayCells({c.translation}, &lists, &cells);
    if (c.overlay) {
      EXPECT_EQ(cells, std::vector<int>{0});
      // One flagged cell of the 10 by 10 grid.
      EXPECT_FLOAT_EQ(share, 0.01f);
    } else {
      EXPECT_TRUE(cells.empty());
      EXPECT_EQ(share, 0.0f);
    }
    for (int k = 0; k < list.feature_size(); ++k) {
      const RegionFlowFeature& f = list.feature(k);
      // The list order is 40 moving features, then the still ones, then those moving inside cell
      // 0. The last group keeps weight 1 even when its cell is flagged, as its flow is above the
      // candidate limit.
      const bool still = k >= 40 && k < 40 + c.still;
      EXPECT_EQ(f.irls_weight(), c.overlay && still ? 0.0f : 1.0f) << k;
    }
  }
}

TEST(OverlayCellsTest, BatchFindsTheLogoPerChunk) {
  MotionEstimationOptions o;
  o.set_overlay_detection(true);
  o.set_overlay_chunk_frames(4);
  MotionEstimation e(o, kWidth, kHeight);
  Batch batch;
  // Six frames with chunks of four give one chunk of frames 0 to 3 and a shorter one of frames 4
  // and 5, so the overlay has to be found twice.
  for (int i = 0; i < 6; ++i) {
    RegionFlowFeatureList list = LongTrackFlow(6, 0, i + 1, 0);
    // A burnt-in logo in the top-left cell (64 x 48 pixels): still features.
    for (int k = 0; k < 30; ++k) {
      RegionFlowFeature* f = list.add_feature();
      // The batch entry takes pixel positions, so nothing is scaled here. The 30 features cover x
      // from 4 to 22 and y from 4 to 10.
      f->set_x(4 + 2 * (k % 10));
      f->set_y(4 + 3 * (k / 10));
      f->set_irls_weight(1);
      f->set_track_id(10000 + k);
    }
    batch.lists.push_back(list);
  }
  e.EstimateMotion(false, batch.Pointers(), &batch.motions);
  ASSERT_EQ(batch.motions.size(), 6u);
  EXPECT_EQ(std::vector<int>(batch.motions[0].overlay_indices().begin(),
                             batch.motions[0].overlay_indices().end()),
            std::vector<int>{0});
  EXPECT_EQ(std::vector<int>(batch.motions[4].overlay_indices().begin(),
                             batch.motions[4].overlay_indices().end()),
            std::vector<int>{0});
  // Only the first frame of a chunk lists the cells. The others store the negative distance back
  // to it, so frame 3 holds -3 and frame 5, the second of its chunk, holds -1.
  for (int j : {1, 2, 3}) {
    ASSERT_EQ(batch.motions[j].overlay_indices_size(), 1);
    EXPECT_EQ(batch.motions[j].overlay_indices(0), -j);
  }
  EXPECT_EQ(batch.motions[5].overlay_indices(0), -1);
  for (const CameraMotion& m : batch.motions) {
    EXPECT_EQ(m.overlay_grid_size(), 10);
    EXPECT_NEAR(m.translation().dx(), 6, 0.2);
  }
  // The logo's features leave the estimation with zero weight.
  const RegionFlowFeatureList& last = batch.lists[5];
  // The logo was appended after the flow, so its features are the last 30 of the list.
  for (int k = last.feature_size() - 30; k < last.feature_size(); ++k) {
    EXPECT_EQ(last.feature(k).irls_weight(), 0.0f);
  }
}

// --- Policies ------------------------------------------------------------------

TEST(JointTrackClipsTest, TenRoundsCombineTrackWeights) {
  MotionEstimationOptions o;
  o.set_estimation_policy(MotionEstimationOptions::JOINT_TRACK_CLIPS);
  o.set_irls_iteration_count(10);
  MotionEstimation e(o, kWidth, kHeight);
  MotionEstimationTestPeer peer(&e);
  int rounds = 0, per_round = 0;
  // Under this policy ten iterations become ten rounds of one iteration each, which lets the clips
  // exchange their track weights between iterations.
  peer.RoundsAndIterations(peer.IrlsIterations(MODEL_LINEAR_SIMILARITY), &rounds, &per_round);
  EXPECT_EQ(rounds, 10);
  EXPECT_EQ(per_round, 1);

  // Two clips over the same frames with different outliers: after the level
  // each track carries the same weight in both.
  std::vector<RegionFlowFeatureList> a, b;
  for (int i = 0; i < 3; ++i) {
    a.push_back(LongTrackFlow(4, 2, i + 1));
    b.push_back(LongTrackFlow(4, 2, i + 11));
  }
  const LinearSimilarityModel norm = peer.normalization();
  std::vector<RegionFlowFeatureList*> pa, pb;
  for (int i = 0; i < 3; ++i) {
    // The lists go straight to the level estimation, so the test has to normalise them itself.
    TransformFeatureList(norm, &a[i]);
    TransformFeatureList(norm, &b[i]);
    pa.push_back(&a[i]);
    pb.push_back(&b[i]);
  }
  std::vector<CameraMotion> ma, mb;
  std::vector<MotionEstimationClipData> clips(2);
  peer.PrepareClip(&pa, &ma, &clips[0]);
  peer.PrepareClip(&pb, &mb, &clips[1]);
  ASSERT_TRUE(peer.EstimateMotionModels(MODEL_LINEAR_SIMILARITY, CameraMotion::VALID, &clips));
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(a[i].feature_size(), b[i].feature_size());
    for (int k = 0; k < a[i].feature_size(); ++k) {
      // The comparison by position only makes sense if both generators emit the tracks in the same
      // order, so this is checked first.
      ASSERT_EQ(a[i].feature(k).track_id(), b[i].feature(k).track_id());
      // Exact equality is intended: both clips receive the same minimum, not two values computed
      // separately.
      EXPECT_EQ(a[i].feature(k).irls_weight(), b[i].feature(k).irls_weight());
    }
  }
}

TEST(JointTrackClipsTest, BatchEntryWithStridedClips) {
  MotionEstimationOptions o;
  o.set_estimation_policy(MotionEstimationOptions::JOINT_TRACK_CLIPS);
  o.mutable_joint_track_estimation()->set_model_frame_stride(2);
  o.mutable_joint_track_estimation()->set_temporal_smoothing(true);
  MotionEstimation e(o, kWidth, kHeight);
  // A pan seen by a tracker: every track moves by the flow from frame to
  // frame, so the strided clips see multiples of it.
  Batch batch;
  // One flow is reused for all frames, so the clips can follow each track by its id.
  const RegionFlowFeatureList base = LongTrackFlow(-3, 2, 1, 0);
  for (int i = 0; i < 6; ++i) {
    RegionFlowFeatureList list = base;
    for (RegionFlowFeature& f : *list.mutable_feature()) {
      // Frame i is shifted by (3i, -2i). Adding the flow of (-3, 2) leads to the track's position
      // in frame i - 1, and a clip two frames apart sees (-6, 4). The result must still be the
      // motion between adjacent frames.
      f.set_x(f.x() + 3 * i);
      f.set_y(f.y() - 2 * i);
    }
    batch.lists.push_back(list);
  }
  e.EstimateMotion(false, batch.Pointers(), &batch.motions);
  ASSERT_EQ(batch.motions.size(), 6u);
  for (const CameraMotion& m : batch.motions) {
    EXPECT_EQ(m.type(), CameraMotion::VALID);
    EXPECT_NEAR(m.translation().dx(), -3, 0.2);
    EXPECT_NEAR(m.translation().dy(), 2, 0.2);
  }
}

TEST(TemporalBiasPolicyTest, FeaturelessFrameWithoutLongTracksPasses) {
  MotionEstimationOptions o;
  o.set_estimation_policy(MotionEstimationOptions::TEMPORAL_LONG_FEATURE_BIAS);
  // The second round passes over the empty frame again, now with biases already stored from its
  // neighbours.
  o.mutable_long_feature_bias_options()->set_total_rounds(2);
  MotionEstimation e(o, kWidth, kHeight);
  Batch batch;
  for (int i = 0; i < 4; ++i) batch.lists.push_back(LongTrackFlow(2, -1, i + 1));
  RegionFlowFeatureList empty;
  empty.set_frame_width(kWidth);
  empty.set_frame_height(kHeight);
  // The empty list is never marked as having long tracks. It goes in the middle, so the frames
  // after it show that the biases survive the gap.
  batch.lists.insert(batch.lists.begin() + 2, empty);
  e.EstimateMotion(false, batch.Pointers(), &batch.motions);
  ASSERT_EQ(batch.motions.size(), 5u);
  EXPECT_EQ(batch.motions[2].type(), CameraMotion::VALID);  // featureless_frames_valid
  for (int i : {0, 1, 3, 4}) {
    EXPECT_EQ(batch.motions[i].type(), CameraMotion::VALID) << i;
    EXPECT_NEAR(batch.motions[i].translation().dx(), 2, 0.2) << i;
  }
}

TEST(TemporalBiasPolicyTest, StaticFrameWithoutFullPrior) {
  MotionEstimationOptions o;
  o.set_estimation_policy(MotionEstimationOptions::TEMPORAL_LONG_FEATURE_BIAS);
  MotionEstimation e(o, kWidth, kHeight);
  Batch batch;
  // Equal seeds give four identical frames without outliers and with a true motion of 0, so the
  // static flags set below agree with the flow.
  for (int i = 0; i < 4; ++i) batch.lists.push_back(LongTrackFlow(0, 0, 1, 0));
  batch.lists[2].set_static_frame(true);
  batch.lists[3].set_static_frame(true);
  e.EstimateMotion(false, batch.Pointers(), &batch.motions);
  ASSERT_EQ(batch.motions.size(), 4u);
  // The flag on the input frame must reach the motion as the duplicate flag, while its translation
  // is still estimated close to 0.
  EXPECT_TRUE(batch.motions[2].flags() & CameraMotion::FLAG_DUPLICATED);
  for (const CameraMotion& m : batch.motions) EXPECT_NEAR(m.translation().dx(), 0, 0.1);
}

TEST(TemporalBiasPolicyTest, OutlierTracksLearnLowWeights) {
  MotionEstimationOptions o = PlainBias();
  o.set_keep_refined_irls_weights(true);
  MotionEstimation e(o, kWidth, kHeight);
  MotionEstimationTestPeer peer(&e);
  // The same outlier tracks in every frame: their biases grow large.
  Batch batch;
  std::vector<bool> outlier;
  for (int i = 0; i < 8; ++i) {
    SyntheticFlowOptions so;
    so.noise_sigma = 0.2f;
    so.track_ids = true;
    so.seed = 1 + i;
    testing::SyntheticFlow flow = MakeSyntheticFlow(so, TranslationMotion(4, 0));
    // Every seventh track moves by 30 against a pan of 4, and it is the same tracks in every
    // frame. The noise changes with the seed, so these tracks are the ones that stay wrong.
    for (int k = 0; k < flow.list.feature_size(); k += 7) {
      flow.list.mutable_feature(k)->set_dx(30);
    }
    flow.list.set_long_tracks(true);
    batch.lists.push_back(flow.list);
  }
  e.EstimateMotion(false, batch.Pointers(), &batch.motions);
  const LongFeatureBiasMap& map = peer.bias_map(MODEL_TRANSLATION);
  ASSERT_FALSE(map.empty());
  // Track 0 is one of the altered features and track 1 is not. A bias is an inverse weight, so the
  // larger value means that track 0 learned a much lower weight.
  EXPECT_GT(map.at(0).bias, 5 * map.at(1).bias);
  for (const CameraMotion& m : batch.motions) EXPECT_NEAR(m.translation().dx(), 4, 0.2);
}

TEST(TemporalBiasPolicyDeathTest, ListsNeedLongTracks) {
  MotionEstimationOptions o;
  o.set_estimation_policy(MotionEstimationOptions::TEMPORAL_LONG_FEATURE_BIAS);
  MotionEstimation e(o, kWidth, kHeight);
  Batch batch;
  batch.lists.push_back(LongTrackFlow(2, 0, 1));
  // Undoes the flag set by the helper. Unlike the empty frame in the test above, this list has
  // features, and the policy must refuse it.
  batch.lists[0].set_long_tracks(false);
  EXPECT_DEATH(e.EstimateMotion(false, batch.Pointers(), &batch.motions),
               "requires tracking with long tracks");
}

}  // namespace
}  // namespace stabilization
}  // namespace video
