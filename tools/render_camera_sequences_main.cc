// render_camera_sequences: writes the camera tests' rendered sequences into a
// directory. Each is a seeded texture warped by a known camera motion (test
// support, not camera footage), 640 x 480 RGBA:
//
//   pan          the camera pans steadily;
//   pan_square   a pan, with a checkered square moving against it;
//   zoom_rotate  the camera zooms in while it turns about the frame centre;
//   still_pan    a still camera that starts panning;
//   cut          a pan with a cut to another scene halfway.
//
// For each NAME it writes NAME.rgba.gz, the frames' pixels one after the
// other (rows top to bottom, 4 bytes R, G, B, A per pixel, gzip-compressed),
// and NAME.truth.txt, one line per frame:
//
//   index t00 t01 t02 t10 t11 t12 t20 t21 t22 square_left square_top square_side cut
//
// t: the 3 x 3 transform from texture coordinates to the frame's pixels
// (points are columns (x, y, 1)); the frames' camera motion between frames a
// and b is t(b) * t(a)^-1. The square's box is in frame pixels (side 0 when
// the sequence has none); cut is 1 on the first frame of the new scene.
//
//   render_camera_sequences DIR [NAME...]
//
// With names, only those sequences are written (the optimized build writes
// still_pan for the TrackCamera sample).
//
// Exit status: 0 on success, 1 when a file cannot be written, 2 for a usage
// error.
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "video/content_analysis/motion_stabilization/testing/synthetic_sequence.h"

namespace {

using video::stabilization::testing::RenderSequence;
using video::stabilization::testing::SequenceMotion;
using video::stabilization::testing::SequenceOptions;
using video::stabilization::testing::SyntheticSequence;

constexpr int kWidth = 640;
constexpr int kHeight = 480;

struct Named {
  std::string name;
  SyntheticSequence sequence;
  SequenceOptions options;
};

SequenceOptions Base(int frames, uint32_t seed) {
  SequenceOptions o;
  o.width = kWidth;
  o.height = kHeight;
  o.frames = frames;
  o.channels = 3;
  o.seed = seed;
  return o;
}

const char* const kNames[] = {"pan", "pan_square", "zoom_rotate", "still_pan", "cut"};

// The sequences named in wanted (all when it is empty), rendered.
std::vector<Named> Sequences(const std::vector<std::string>& wanted) {
  const auto want = [&wanted](const char* name) {
    return wanted.empty() || std::find(wanted.begin(), wanted.end(), name) != wanted.end();
  };
  std::vector<Named> out;
  if (want("pan")) {
    SequenceOptions o = Base(60, 11);
    o.dx = 3.0;
    o.dy = 1.5;
    out.push_back({"pan", RenderSequence(o), o});
  }
  if (want("pan_square")) {
    SequenceOptions o = Base(70, 12);
    o.dx = -2.0;
    o.dy = -1.0;
    o.moving_square = true;
    o.square_size = 64;
    o.square_checker = true;
    o.square_dx = 3.0;
    o.square_dy = 2.0;
    out.push_back({"pan_square", RenderSequence(o), o});
  }
  if (want("zoom_rotate")) {
    SequenceOptions o = Base(60, 13);
    o.motion = SequenceMotion::kSimilarity;
    o.rotation_radians = 0.005;
    o.scale = 1.004;
    o.dx = 0.5;
    o.dy = 0.0;
    out.push_back({"zoom_rotate", RenderSequence(o), o});
  }
  if (want("still_pan")) {
    // Fifteen copies of the first frame of a pan, then the pan.
    constexpr int kStill = 15;
    SequenceOptions o = Base(46, 14);
    o.dx = 7.0;
    o.dy = 1.0;
    SyntheticSequence pan = RenderSequence(o);
    SyntheticSequence s;
    for (int i = 0; i < kStill; ++i) {
      s.frames.push_back(pan.frames[0]);
      s.texture_to_frame.push_back(pan.texture_to_frame[0]);
      s.from_previous.push_back(pan.from_previous[0]);
    }
    for (size_t i = 1; i < pan.frames.size(); ++i) {
      s.frames.push_back(pan.frames[i]);
      s.texture_to_frame.push_back(pan.texture_to_frame[i]);
      s.from_previous.push_back(pan.from_previous[i]);
    }
    out.push_back({"still_pan", std::move(s), o});
  }
  if (want("cut")) {
    SequenceOptions o = Base(70, 15);
    o.dx = 3.0;
    o.dy = -1.0;
    o.cut_frame = 35;
    out.push_back({"cut", RenderSequence(o), o});
  }
  return out;
}

bool WriteFrames(const std::string& path, const SyntheticSequence& s) {
  gzFile file = gzopen(path.c_str(), "wb1");
  if (file == nullptr) return false;
  bool ok = true;
  cv::Mat rgba;
  for (const auto& frame : s.frames) {
    cv::cvtColor(*frame.mat_pointer(), rgba, cv::COLOR_BGR2RGBA);
    const size_t row = static_cast<size_t>(rgba.cols) * 4;
    for (int y = 0; y < rgba.rows && ok; ++y) {
      ok = gzwrite(file, rgba.ptr(y), static_cast<unsigned>(row)) == static_cast<int>(row);
    }
  }
  return gzclose(file) == Z_OK && ok;
}

bool WriteTruth(const std::string& path, const Named& n) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return false;
  const SequenceOptions& o = n.options;
  const int frames = static_cast<int>(n.sequence.frames.size());
  for (int i = 0; i < frames; ++i) {
    std::fprintf(file, "%d", i);
    for (double v : n.sequence.texture_to_frame[i]) std::fprintf(file, " %.17g", v);
    // The renderer's square: corner (10, 30) in frame 0, moving per frame.
    if (o.moving_square) {
      std::fprintf(file, " %ld %ld %d", std::lround(10 + i * o.square_dx),
                   std::lround(30 + i * o.square_dy), o.square_size);
    } else {
      std::fprintf(file, " 0 0 0");
    }
    std::fprintf(file, " %d\n", i == o.cut_frame ? 1 : 0);
  }
  return std::fclose(file) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '-') {
    std::fprintf(stderr,
                 "usage: render_camera_sequences DIR [NAME...]\n"
                 "Writes the rendered camera test sequences (NAME.rgba.gz) and\n"
                 "their truth (NAME.truth.txt) into DIR: all of them, or those named.\n");
    return 2;
  }
  const std::string dir = argv[1];
  const std::vector<std::string> wanted(argv + 2, argv + argc);
  for (const std::string& name : wanted) {
    if (std::find(std::begin(kNames), std::end(kNames), name) == std::end(kNames)) {
      std::fprintf(stderr, "render_camera_sequences: no sequence named %s\n", name.c_str());
      return 2;
    }
  }
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) {
    std::fprintf(stderr, "cannot create %s: %s\n", dir.c_str(), error.message().c_str());
    return 1;
  }
  for (const Named& n : Sequences(wanted)) {
    const std::string frames = dir + "/" + n.name + ".rgba.gz";
    const std::string truth = dir + "/" + n.name + ".truth.txt";
    if (!WriteFrames(frames, n.sequence) || !WriteTruth(truth, n)) {
      std::fprintf(stderr, "cannot write %s\n", n.name.c_str());
      return 1;
    }
  }
  return 0;
}
