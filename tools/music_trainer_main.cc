// Trains the music detector's classifier on the clips that
// tools/music_training_data.py and tools/music_real_data.py write, and
// measures a weights file on them.
//
//   music_trainer train DATA_DIR OUT_WEIGHTS [--epochs=N] [--seed=N]
//                 [--threads=N] [--batch=N] [--lr=X] [--init=WEIGHTS]
//                 [--gain_db=LO,HI] [--consistency=X]
//   music_trainer evaluate DATA_DIR WEIGHTS
//
// Features are the detector's own: every clip is fed through the engine's
// BaseMogMusicDetector front end (spectrogram, bins 1..254, 16-frame patches
// every 8 frames) and each patch through NormalizeMusicPatch, so training
// and runtime see the same bits. The network trained is the classifier's
// exact layer sequence; it is written as the 26,297-value weights file.
// Patches weigh so that music and not music weigh the same at every rate.
// --gain_db scales each training clip, at each rate on its own, by a gain
// drawn from [LO, HI] dB (clipped to 16 bits): the spectrogram's magnitudes
// grow with the window, 2 and 4 times longer at 16 and 32 kHz, against the
// fixed offset of the network's logarithm, so a clip at one rate looks like
// a louder one at a lower rate. Near-silence keeps its level. Each step
// takes stretches of clips at all three rates together, and --consistency
// adds X times the spread of their three logits to the loss.
//
// A twelfth of the training clips (by id) is kept for validation: it picks
// the epoch and sets the last bias so that the detector's decision rule
// (0.6 quantile of the patch scores at or above 0.5) balances missed music
// against speech or noise called music. "evaluate" runs the engine's
// GraphcompMusicDetector with the weights over the middle 2 s of every
// test and unseen clip, and over the whole of every "realtest" clip (the
// recordings of held-out packages: music when most of the time after the
// first decision answers music), at 8, 16 and 32 kHz, and prints the share
// of clips called music per rate, per kind and per package, and how many
// clips answer differently at two rates.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Core>

#include "audio/aurl/musdet/base_mog_music_detector.h"
#include "audio/aurl/musdet/graphcomp_music_detector.h"
#include "audio/aurl/musdet/music_classifier_network.h"
#include "audio/aurl/musdet/music_classifier_weights.h"
#include "audio/aurl/musdet/music_weights_file.h"
#include "tools/wav_file.h"

namespace {

using audio_aurl::BaseMogMusicDetector;
using audio_aurl::kMusicPatchSize;
using audio_aurl::MusicClassifierWeights;
using Mat = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Vec = Eigen::VectorXf;
using MapMat = Eigen::Map<Mat>;
using ConstMapMat = Eigen::Map<const Mat>;

constexpr int kChunk = 4000;  // samples per Process call, as the Java binding
constexpr int kRates[] = {8000, 16000, 32000};
constexpr int kNumRates = 3;
constexpr int kParams = static_cast<int>(audio_aurl::kMusicClassifierParameterCount);

float* Flat(MusicClassifierWeights* w) { return reinterpret_cast<float*>(w); }
const float* Flat(const MusicClassifierWeights& w) {
  return reinterpret_cast<const float*>(&w);
}

// ------------------------------------------------------------------ data

struct Clip {
  std::string id;
  int label = 0;  // 1 music
  std::string split;
  std::string kind;  // the manifest's description up to its first ':'
  std::string desc;
};

// Reads DIR/NAME into *clips; a missing file is an error unless optional.
bool ReadManifestFile(const std::string& dir, const std::string& name, bool optional,
                      std::vector<Clip>* clips) {
  std::ifstream in(dir + "/" + name);
  if (!in) {
    if (optional) return true;
    std::fprintf(stderr, "music_trainer: cannot read %s/%s\n", dir.c_str(), name.c_str());
    return false;
  }
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    std::istringstream fields(line);
    Clip c;
    std::string label, desc;
    if (!std::getline(fields, c.id, '\t') || !std::getline(fields, label, '\t') ||
        !std::getline(fields, c.split, '\t') || !std::getline(fields, desc) ||
        (label != "0" && label != "1")) {
      std::fprintf(stderr, "music_trainer: %s/%s line %d is not id, 0 or 1, split, kind\n",
                   dir.c_str(), name.c_str(), n);
      return false;
    }
    c.label = label == "1";
    c.kind = desc.substr(0, desc.find(':'));
    c.desc = desc;
    clips->push_back(c);
  }
  return true;
}

// The synthetic clips (manifest.tsv) and, when tools/music_real_data.py has
// added them, the clips cut from recordings (manifest_real.tsv).
bool ReadManifest(const std::string& dir, std::vector<Clip>* clips) {
  return ReadManifestFile(dir, "manifest.tsv", false, clips) &&
         ReadManifestFile(dir, "manifest_real.tsv", true, clips);
}

// The clip's samples at the rate; false with a message when the file is
// missing or not mono 16-bit PCM at that rate.
bool ReadClip(const std::string& dir, const Clip& c, int rate, std::vector<int16_t>* out) {
  const std::string path = dir + "/clips/" + c.id + "_" + std::to_string(rate) + ".wav";
  vesko::WavAudio wav;
  const vesko::Res res = vesko::ReadWavFile(path, &wav);
  if (!res.ok()) {
    std::fprintf(stderr, "music_trainer: %s: %s\n", path.c_str(), res.Message());
    return false;
  }
  if (wav.channels != 1 || wav.sample_rate != rate) {
    std::fprintf(stderr, "music_trainer: %s: %d channels at %d Hz, expected mono at %d Hz\n",
                 path.c_str(), wav.channels, wav.sample_rate, rate);
    return false;
  }
  out->resize(wav.pcm.size() / 2);
  for (size_t i = 0; i < out->size(); ++i) {
    (*out)[i] = static_cast<int16_t>(static_cast<uint8_t>(wav.pcm[2 * i]) |
                                     (static_cast<uint8_t>(wav.pcm[2 * i + 1]) << 8));
  }
  return true;
}

// The detector's front end with ScorePatch recording the patches it is
// handed instead of scoring them.
class PatchRecorder : public BaseMogMusicDetector {
 public:
  explicit PatchRecorder(int rate) : BaseMogMusicDetector(kChunk, rate, false) {}
  float ScorePatch(const std::vector<float>& patch, int, int) override {
    patches_.push_back(patch);
    return 0.5f;
  }
  std::vector<std::vector<float>> patches_;
};

// Normalised network inputs of every patch the detector cuts from
// samples[begin, end), appended to *out.
int AppendPatches(const std::vector<int16_t>& samples, size_t begin, size_t end, int rate,
                  std::vector<float>* out) {
  end = std::min(end, samples.size());
  PatchRecorder recorder(rate);
  for (size_t at = begin; at < end; at += kChunk) {
    recorder.Process(samples.data() + at, static_cast<int>(std::min<size_t>(kChunk, end - at)));
  }
  for (const auto& p : recorder.patches_) {
    const size_t o = out->size();
    out->resize(o + kMusicPatchSize);
    audio_aurl::NormalizeMusicPatch(p.data(), out->data() + o);
  }
  return static_cast<int>(recorder.patches_.size());
}

// The 2 s that every clip is judged on: from 0.5 s to 2.5 s.
size_t CutBegin(int rate) { return rate / 2; }
size_t CutEnd(int rate) { return rate / 2 + 2 * rate; }

// Runs fn(i, t) for i in [0, n) on `threads` threads, thread t taking
// i = t, t + threads, ...: a fixed split, so that per-thread sums (the
// gradients) and with them the trained weights do not depend on timing.
void ParallelFor(int n, int threads, const std::function<void(int, int)>& fn) {
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = t; i < n; i += threads) fn(i, t);
    });
  }
  for (auto& th : pool) th.join();
}

// ------------------------------------------------------------------ network

struct ConvSpec {
  int h, w, cin, cout, k;
  bool pool;
  size_t filter, bias;  // offsets into the flat tables
};

#define OFF(field) (offsetof(MusicClassifierWeights, field) / sizeof(float))
const ConvSpec kConvs[5] = {
    {16, 254, 1, 8, 3, true, OFF(conv1_filter), OFF(conv1_bias)},
    {8, 127, 8, 16, 3, true, OFF(conv2_filter), OFF(conv2_bias)},
    {4, 63, 16, 32, 3, true, OFF(conv3_filter), OFF(conv3_bias)},
    {2, 31, 32, 64, 2, true, OFF(conv4_filter), OFF(conv4_bias)},
    {1, 15, 64, 32, 2, false, OFF(conv5_filter), OFF(conv5_bias)},
};
struct DenseSpec {
  int in, out;
  size_t weights, bias;
};
const DenseSpec kDense[3] = {
    {480, 8, OFF(dense1_weights), OFF(dense1_bias)},
    {8, 8, OFF(dense2_weights), OFF(dense2_bias)},
    {8, 1, OFF(dense3_weights), OFF(dense3_bias)},
};
#undef OFF

// Activations of one forward pass, kept for the backward one.
struct Workspace {
  Mat patches[5];   // [h*w, k*k*cin]
  Mat act[5];       // after bias and ReLU, [h*w, cout]
  Mat pooled[5];    // [h/2*w/2, cout]
  std::vector<int> argmax[5];
  Vec dense_in[3];  // inputs of the dense layers
  Vec dense_out[3];
  Mat grad_act, grad_patches, grad_in;
};

void Im2Col(const float* in, const ConvSpec& s, Mat* p) {
  const int kk = s.k * s.k * s.cin;
  p->resize(s.h * s.w, kk);
  const int before = (s.k - 1) / 2;
  for (int i = 0; i < s.h; ++i) {
    for (int j = 0; j < s.w; ++j) {
      float* row = p->data() + static_cast<size_t>(i * s.w + j) * kk;
      for (int dy = 0; dy < s.k; ++dy) {
        const int y = i - before + dy;
        for (int dx = 0; dx < s.k; ++dx) {
          const int x = j - before + dx;
          float* dst = row + (dy * s.k + dx) * s.cin;
          if (y < 0 || y >= s.h || x < 0 || x >= s.w) {
            std::fill(dst, dst + s.cin, 0.0f);
          } else {
            std::copy_n(in + static_cast<size_t>(y * s.w + x) * s.cin, s.cin, dst);
          }
        }
      }
    }
  }
}

// Adds the patch-matrix gradient back onto the input positions.
void Col2Im(const Mat& gp, const ConvSpec& s, Mat* gin) {
  gin->setZero(s.h * s.w, s.cin);
  const int kk = s.k * s.k * s.cin;
  const int before = (s.k - 1) / 2;
  for (int i = 0; i < s.h; ++i) {
    for (int j = 0; j < s.w; ++j) {
      const float* row = gp.data() + static_cast<size_t>(i * s.w + j) * kk;
      for (int dy = 0; dy < s.k; ++dy) {
        const int y = i - before + dy;
        if (y < 0 || y >= s.h) continue;
        for (int dx = 0; dx < s.k; ++dx) {
          const int x = j - before + dx;
          if (x < 0 || x >= s.w) continue;
          float* dst = gin->data() + static_cast<size_t>(y * s.w + x) * s.cin;
          const float* src = row + (dy * s.k + dx) * s.cin;
          for (int c = 0; c < s.cin; ++c) dst[c] += src[c];
        }
      }
    }
  }
}

float Forward(const float* z, const float* w, Workspace* ws) {
  const float* x = z;
  for (int l = 0; l < 5; ++l) {
    const ConvSpec& s = kConvs[l];
    Im2Col(x, s, &ws->patches[l]);
    ConstMapMat f(w + s.filter, s.k * s.k * s.cin, s.cout);
    Eigen::Map<const Eigen::RowVectorXf> b(w + s.bias, s.cout);
    ws->act[l].noalias() = ws->patches[l] * f;
    ws->act[l].rowwise() += b;
    ws->act[l] = ws->act[l].cwiseMax(0.0f);
    if (!s.pool) {
      x = ws->act[l].data();
      continue;
    }
    const int ph = s.h / 2, pw = s.w / 2;
    ws->pooled[l].resize(ph * pw, s.cout);
    ws->argmax[l].resize(static_cast<size_t>(ph) * pw * s.cout);
    for (int i = 0; i < ph; ++i) {
      for (int j = 0; j < pw; ++j) {
        for (int c = 0; c < s.cout; ++c) {
          float best = -3.4028235e38f;
          int at = 0;
          for (int a = 0; a < 2; ++a) {
            for (int b2 = 0; b2 < 2; ++b2) {
              const int q = (2 * i + a) * s.w + 2 * j + b2;
              const float v = ws->act[l](q, c);
              if (v > best) {
                best = v;
                at = q;
              }
            }
          }
          ws->pooled[l](i * pw + j, c) = best;
          ws->argmax[l][(static_cast<size_t>(i) * pw + j) * s.cout + c] = at;
        }
      }
    }
    x = ws->pooled[l].data();
  }
  ws->dense_in[0] = Eigen::Map<const Vec>(x, 480);
  for (int l = 0; l < 3; ++l) {
    const DenseSpec& d = kDense[l];
    ConstMapMat m(w + d.weights, d.in, d.out);
    Eigen::Map<const Vec> b(w + d.bias, d.out);
    ws->dense_out[l].noalias() = m.transpose() * ws->dense_in[l];
    ws->dense_out[l] += b;
    if (l < 2) {
      ws->dense_out[l] = ws->dense_out[l].cwiseMax(0.0f);
      ws->dense_in[l + 1] = ws->dense_out[l];
    }
  }
  return ws->dense_out[2](0);
}

// Adds d(loss)/d(weights) to g, given d(loss)/d(logit) of the last Forward.
void Backward(float grad_logit, const float* w, Workspace* ws, float* g) {
  Vec grad = Vec::Constant(1, grad_logit);
  for (int l = 2; l >= 0; --l) {
    const DenseSpec& d = kDense[l];
    if (l < 2) grad = (ws->dense_out[l].array() > 0.0f).select(grad, 0.0f);
    MapMat gm(g + d.weights, d.in, d.out);
    gm.noalias() += ws->dense_in[l] * grad.transpose();
    Eigen::Map<Vec>(g + d.bias, d.out) += grad;
    ConstMapMat m(w + d.weights, d.in, d.out);
    Vec down = m * grad;
    grad = down;
  }
  // grad is now d/d(flattened conv5 output), [15, 32] in NHWC order.
  ws->grad_in = Eigen::Map<const Mat>(grad.data(), 15, 32);
  for (int l = 4; l >= 0; --l) {
    const ConvSpec& s = kConvs[l];
    if (s.pool) {
      ws->grad_act.setZero(s.h * s.w, s.cout);
      const int n = (s.h / 2) * (s.w / 2);
      for (int p = 0; p < n; ++p) {
        for (int c = 0; c < s.cout; ++c) {
          ws->grad_act(ws->argmax[l][static_cast<size_t>(p) * s.cout + c], c) += ws->grad_in(p, c);
        }
      }
    } else {
      ws->grad_act = ws->grad_in;
    }
    ws->grad_act = (ws->act[l].array() > 0.0f).select(ws->grad_act, 0.0f);
    MapMat gf(g + s.filter, s.k * s.k * s.cin, s.cout);
    gf.noalias() += ws->patches[l].transpose() * ws->grad_act;
    Eigen::Map<Eigen::RowVectorXf>(g + s.bias, s.cout) += ws->grad_act.colwise().sum();
    if (l == 0) break;
    ConstMapMat f(w + s.filter, s.k * s.k * s.cin, s.cout);
    ws->grad_patches.noalias() = ws->grad_act * f.transpose();
    Col2Im(ws->grad_patches, s, &ws->grad_in);
  }
}

void InitWeights(uint64_t seed, MusicClassifierWeights* weights) {
  std::mt19937_64 rng(seed);
  float* w = Flat(weights);
  std::fill(w, w + kParams, 0.0f);
  auto fill = [&](size_t at, int count, int fan_in) {
    std::normal_distribution<float> nd(0.0f, std::sqrt(2.0f / fan_in));
    for (int i = 0; i < count; ++i) w[at + i] = nd(rng);
  };
  for (const ConvSpec& s : kConvs) fill(s.filter, s.k * s.k * s.cin * s.cout, s.k * s.k * s.cin);
  for (const DenseSpec& d : kDense) fill(d.weights, d.in * d.out, d.in);
  // Small positive biases keep the narrow dense layers' units alive.
  for (int l = 0; l < 2; ++l) {
    for (int o = 0; o < kDense[l].out; ++o) w[kDense[l].bias + o] = 0.1f;
  }
}

// ------------------------------------------------------------------ sets

struct PatchSet {
  std::vector<float> z;          // n * kMusicPatchSize
  std::vector<float> label;      // per patch
  std::vector<float> weight;     // per patch, classes balanced
  // The same stretch of a clip at 8, 16 and 32 kHz (a patch covers the
  // same time at every rate); -1 where a rate has no such patch.
  std::vector<std::array<int, kNumRates>> groups;
  size_t size() const { return label.size(); }
};

// Per clip and rate, the patches of its 2 s cut: offsets into a PatchSet.
struct CutSet {
  PatchSet patches;
  struct Entry {
    int clip, rate, first, count;
  };
  std::vector<Entry> entries;
};

// Clips written at their level whatever --gain_db says: digital silence,
// dither, a few LSB of noise, a DC offset and room tone.
bool KeepsLevel(const Clip& c) {
  return c.kind == "silence" || c.kind == "real_zeros" || c.kind == "real_dither" ||
         c.kind == "real_lsb_noise" || c.kind == "real_dc" || c.kind == "real_room_tone";
}

struct GainRange {
  float lo_db = 0, hi_db = 0;
  bool active() const { return lo_db != 0 || hi_db != 0; }
};

// Scales s by a gain drawn from the range for the clip and rate (the same
// every run), rounding and clipping to 16 bits.
void ApplyGain(const Clip& c, int rate, const GainRange& g, std::vector<int16_t>* s) {
  if (!g.active() || KeepsLevel(c)) return;
  std::mt19937_64 rng(std::hash<std::string>{}(c.id) ^ (static_cast<uint64_t>(rate) * 0x9E3779B97F4A7C15ull));
  const float db = std::uniform_real_distribution<float>(g.lo_db, g.hi_db)(rng);
  const float k = std::pow(10.0f, db / 20.0f);
  for (int16_t& v : *s) {
    v = static_cast<int16_t>(std::clamp(std::lround(v * k), -32768l, 32767l));
  }
}

bool LoadPatchSet(const std::string& dir, const std::vector<Clip>& clips,
                  const std::vector<int>& which, int threads, bool cut, const GainRange& gain,
                  PatchSet* set, CutSet* cuts) {
  struct Part {
    std::vector<float> z[kNumRates];
    int count[kNumRates] = {0, 0, 0};
    bool ok = true;
  };
  std::vector<Part> parts(which.size());
  ParallelFor(static_cast<int>(which.size()), threads, [&](int i, int) {
    for (int r = 0; r < kNumRates; ++r) {
      std::vector<int16_t> s;
      if (!ReadClip(dir, clips[which[i]], kRates[r], &s)) {
        parts[i].ok = false;
        return;
      }
      ApplyGain(clips[which[i]], kRates[r], gain, &s);
      const size_t b = cut ? CutBegin(kRates[r]) : 0, e = cut ? CutEnd(kRates[r]) : s.size();
      parts[i].count[r] = AppendPatches(s, b, e, kRates[r], &parts[i].z[r]);
    }
  });
  // Patches per rate and class: each of the six weighs the same in all.
  double pos[kNumRates] = {0, 0, 0}, neg[kNumRates] = {0, 0, 0};
  for (size_t i = 0; i < which.size(); ++i) {
    if (!parts[i].ok) return false;
    for (int r = 0; r < kNumRates; ++r) {
      (clips[which[i]].label ? pos : neg)[r] += parts[i].count[r];
    }
  }
  double all = 0;
  for (int r = 0; r < kNumRates; ++r) all += pos[r] + neg[r];
  PatchSet* out = cut ? &cuts->patches : set;
  for (size_t i = 0; i < which.size(); ++i) {
    const Clip& c = clips[which[i]];
    const int base = static_cast<int>(out->size());
    int most = 0;
    for (int r = 0; r < kNumRates; ++r) most = std::max(most, parts[i].count[r]);
    for (int k = 0; k < most; ++k) {
      std::array<int, kNumRates> g;
      int at = base;
      for (int r = 0; r < kNumRates; ++r) {
        g[r] = k < parts[i].count[r] ? at + k : -1;
        at += parts[i].count[r];
      }
      out->groups.push_back(g);
    }
    for (int r = 0; r < kNumRates; ++r) {
      if (cut) {
        cuts->entries.push_back({which[i], kRates[r], static_cast<int>(out->size()), parts[i].count[r]});
      }
      out->z.insert(out->z.end(), parts[i].z[r].begin(), parts[i].z[r].end());
      for (int k = 0; k < parts[i].count[r]; ++k) {
        out->label.push_back(static_cast<float>(c.label));
        out->weight.push_back(static_cast<float>(
            all / (2.0 * kNumRates * std::max(c.label ? pos[r] : neg[r], 1.0))));
      }
    }
    for (auto& z : parts[i].z) std::vector<float>().swap(z);
  }
  return true;
}

// The logit the decision rests on: the detector sorts the scores of the
// cut's patches and takes the one at index (n - 1) * 0.6 truncated; the
// sigmoid keeps the order, so the logits sort the same way.
float DecisionLogit(std::vector<float> logits) {
  std::sort(logits.begin(), logits.end());
  const int idx = static_cast<int>(static_cast<float>(logits.size() - 1) *
                                   BaseMogMusicDetector::kDecisionQuantile);
  return logits[idx];
}

struct CutScores {
  std::vector<float> logit;  // per entry
  std::vector<int> label;
};

CutScores ScoreCuts(const CutSet& cuts, const std::vector<Clip>& clips,
                    const MusicClassifierWeights& weights, int threads) {
  std::vector<float> patch_logits(cuts.patches.size());
  std::vector<Workspace> ws(threads);
  ParallelFor(static_cast<int>(cuts.patches.size()), threads, [&](int i, int t) {
    patch_logits[i] = Forward(cuts.patches.z.data() + static_cast<size_t>(i) * kMusicPatchSize,
                              Flat(weights), &ws[t]);
  });
  CutScores out;
  for (const auto& e : cuts.entries) {
    out.logit.push_back(DecisionLogit(std::vector<float>(
        patch_logits.begin() + e.first, patch_logits.begin() + e.first + e.count)));
    out.label.push_back(clips[e.clip].label);
  }
  return out;
}

// Missed music and false music of the cuts when the last bias moves by
// shift, and the share of clips whose answer is not the same at the three
// rates; cost weighs each against its budget (5 %, 3 % and 2 %).
struct Rates {
  double miss = 0, false_music = 0, differ = 0;
  double cost() const { return miss / 0.05 + false_music / 0.03 + differ / 0.02; }
};
Rates CutRates(const CutScores& s, float shift) {
  double music = 0, other = 0, miss = 0, fm = 0;
  for (size_t i = 0; i < s.logit.size(); ++i) {
    const bool says_music = s.logit[i] + shift >= 0.0f;
    if (s.label[i]) {
      ++music;
      miss += !says_music;
    } else {
      ++other;
      fm += says_music;
    }
  }
  // The entries of a clip are its three rates, one after another.
  double differ = 0;
  for (size_t i = 0; i + kNumRates <= s.logit.size(); i += kNumRates) {
    bool same = true;
    for (int r = 1; r < kNumRates; ++r) {
      same = same && ((s.logit[i + r] + shift >= 0.0f) == (s.logit[i] + shift >= 0.0f));
    }
    differ += !same;
  }
  const double clips = static_cast<double>(s.logit.size() / kNumRates);
  return {music ? miss / music : 0, other ? fm / other : 0, clips ? differ / clips : 0};
}

float BestShift(const CutScores& s) {
  float best = 0;
  double best_cost = 1e300;
  for (float shift = -8.0f; shift <= 8.0f; shift += 0.05f) {
    const double c = CutRates(s, shift).cost();
    if (c < best_cost - 1e-12 || (c <= best_cost + 1e-12 && std::fabs(shift) < std::fabs(best))) {
      best_cost = c;
      best = shift;
    }
  }
  return best;
}

bool ReadWeights(const std::string& path, MusicClassifierWeights* w) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "music_trainer: cannot read %s\n", path.c_str());
    return false;
  }
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string error;
  if (!audio_aurl::ParseMusicWeightsFile(bytes, w, &error)) {
    std::fprintf(stderr, "music_trainer: %s: %s\n", path.c_str(), error.c_str());
    return false;
  }
  return true;
}

bool WriteWeights(const std::string& path, const MusicClassifierWeights& w) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << audio_aurl::SerializeMusicWeightsFile(w);
  out.close();
  if (!out) std::fprintf(stderr, "music_trainer: cannot write %s\n", path.c_str());
  return static_cast<bool>(out);
}

bool FlagValue(const std::string& arg, const char* name, std::string* value) {
  const std::string prefix = std::string("--") + name + "=";
  if (arg.compare(0, prefix.size(), prefix) != 0) return false;
  *value = arg.substr(prefix.size());
  return true;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Validation clips: one id in twelve, by a hash of the id.
bool IsValidation(const std::string& id) { return std::hash<std::string>{}(id) % 12 == 0; }

int Train(const std::string& dir, const std::string& out_path, int epochs, uint64_t seed,
          int threads, int batch, float lr, const std::string& init_path, const GainRange& gain,
          float consistency) {
  std::vector<Clip> clips;
  if (!ReadManifest(dir, &clips)) return 1;
  std::vector<int> train, val;
  for (int i = 0; i < static_cast<int>(clips.size()); ++i) {
    if (clips[i].split != "train") continue;
    (IsValidation(clips[i].id) ? val : train).push_back(i);
  }
  const auto t0 = std::chrono::steady_clock::now();
  PatchSet set;
  CutSet val_cuts;
  if (!LoadPatchSet(dir, clips, train, threads, false, gain, &set, nullptr) ||
      !LoadPatchSet(dir, clips, val, threads, true, GainRange(), nullptr, &val_cuts)) {
    return 1;
  }
  std::printf("%zu training clips, %zu patches; %zu validation clips; features in %.0f s\n",
              train.size(), set.size(), val.size(), Seconds(t0));

  auto weights = std::make_unique<MusicClassifierWeights>();
  auto best = std::make_unique<MusicClassifierWeights>();
  // Random weights, or a trained file to go on from (--init).
  if (init_path.empty()) {
    InitWeights(seed, weights.get());
  } else if (!ReadWeights(init_path, weights.get())) {
    return 1;
  }
  std::vector<float> m(kParams, 0.0f), v(kParams, 0.0f), grad(kParams);
  std::vector<std::vector<float>> tgrad(threads, std::vector<float>(kParams));
  std::vector<Workspace> ws(static_cast<size_t>(threads) * kNumRates);
  // Steps take groups (a stretch of a clip at the three rates), about
  // `batch` patches a step.
  std::vector<int> order(set.groups.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  const int group_batch = std::max(1, (batch + kNumRates - 1) / kNumRates);
  std::mt19937_64 rng(seed + 1);
  const float beta1 = 0.9f, beta2 = 0.999f, decay = 1e-4f;
  const int steps_per_epoch = static_cast<int>((order.size() + group_batch - 1) / group_batch);
  const int total_steps = steps_per_epoch * epochs;
  int step = 0;
  double best_cost = 1e300;
  float* w = Flat(weights.get());
  for (int epoch = 1; epoch <= epochs; ++epoch) {
    const auto te = std::chrono::steady_clock::now();
    std::shuffle(order.begin(), order.end(), rng);
    double loss_sum = 0, weight_sum = 0;
    for (size_t start = 0; start < order.size(); start += group_batch) {
      const int n = static_cast<int>(std::min<size_t>(group_batch, order.size() - start));
      std::vector<double> tloss(threads, 0.0), tw(threads, 0.0);
      for (auto& g : tgrad) std::fill(g.begin(), g.end(), 0.0f);
      ParallelFor(n, threads, [&](int i, int t) {
        const auto& g = set.groups[order[start + i]];
        float logit[kNumRates];
        float mean = 0;
        int present = 0;
        for (int r = 0; r < kNumRates; ++r) {
          if (g[r] < 0) continue;
          logit[r] = Forward(set.z.data() + static_cast<size_t>(g[r]) * kMusicPatchSize, w,
                             &ws[t * kNumRates + r]);
          mean += logit[r];
          ++present;
        }
        mean /= static_cast<float>(present);
        for (int r = 0; r < kNumRates; ++r) {
          if (g[r] < 0) continue;
          const int p = g[r];
          const float y = set.label[p], sw = set.weight[p];
          const float prob = 1.0f / (1.0f + std::exp(-logit[r]));
          const float d = logit[r] - mean;
          // Cross-entropy from the logit, stable on both sides, and the
          // spread of the group's logits about their mean, which pulls the
          // answers at the three rates together (its gradient on the mean
          // sums to zero over the group).
          tloss[t] += sw * (std::max(logit[r], 0.0f) - logit[r] * y +
                            std::log1p(std::exp(-std::fabs(logit[r]))) + consistency * d * d);
          tw[t] += sw;
          Backward(sw * (prob - y + 2.0f * consistency * d), w, &ws[t * kNumRates + r],
                   tgrad[t].data());
        }
      });
      double bw = 0;
      for (int t = 0; t < threads; ++t) {
        loss_sum += tloss[t];
        weight_sum += tw[t];
        bw += tw[t];
      }
      std::fill(grad.begin(), grad.end(), 0.0f);
      for (const auto& g : tgrad) {
        for (int k = 0; k < kParams; ++k) grad[k] += g[k];
      }
      ++step;
      // Cosine decay from lr to lr / 20.
      const float rate = lr * (0.05f + 0.95f * 0.5f * (1.0f + std::cos(3.14159265f * step / total_steps)));
      const float c1 = 1.0f - std::pow(beta1, static_cast<float>(step));
      const float c2 = 1.0f - std::pow(beta2, static_cast<float>(step));
      for (int k = 0; k < kParams; ++k) {
        const float gk = grad[k] / static_cast<float>(bw) + decay * w[k];
        m[k] = beta1 * m[k] + (1 - beta1) * gk;
        v[k] = beta2 * v[k] + (1 - beta2) * gk * gk;
        w[k] -= rate * (m[k] / c1) / (std::sqrt(v[k] / c2) + 1e-8f);
      }
    }
    const CutScores val_scores = ScoreCuts(val_cuts, clips, *weights, threads);
    const float shift = BestShift(val_scores);
    const Rates at0 = CutRates(val_scores, 0.0f), at_shift = CutRates(val_scores, shift);
    std::printf("epoch %d: loss %.4f; validation 2 s clips: miss %.2f %%, false music %.2f %%, "
                "differing between rates %.2f %% (last bias %+.2f: %.2f %%, %.2f %%, %.2f %%); "
                "%.0f s\n",
                epoch, loss_sum / weight_sum, 100 * at0.miss, 100 * at0.false_music,
                100 * at0.differ, shift, 100 * at_shift.miss, 100 * at_shift.false_music,
                100 * at_shift.differ, Seconds(te));
    std::fflush(stdout);
    if (at_shift.cost() <= best_cost) {
      best_cost = at_shift.cost();
      *best = *weights;
      best->dense3_bias[0] += shift;
      // The best so far is on disk after every epoch, so that a run cut
      // short still leaves a usable file.
      if (!WriteWeights(out_path, *best)) return 1;
    }
  }
  // The runtime network, on the raw patches, must agree with the one
  // trained on the normalised ones.
  float max_diff = 0;
  {
    audio_aurl::MusicClassifierArena arena;
    Workspace check;
    for (size_t i = 0; i < std::min<size_t>(val.size(), 8); ++i) {
      std::vector<int16_t> s;
      if (!ReadClip(dir, clips[val[i]], 16000, &s)) return 1;
      PatchRecorder recorder(16000);
      for (size_t at = 0; at < s.size(); at += kChunk) {
        recorder.Process(s.data() + at, static_cast<int>(std::min<size_t>(kChunk, s.size() - at)));
      }
      std::vector<float> z(kMusicPatchSize);
      for (const auto& p : recorder.patches_) {
        audio_aurl::NormalizeMusicPatch(p.data(), z.data());
        const float runtime = audio_aurl::MusicClassifierLogit(p.data(), *best, &arena);
        max_diff = std::max(max_diff, std::fabs(runtime - Forward(z.data(), Flat(*best), &check)));
      }
    }
  }
  std::printf("largest logit difference, runtime network against the trainer's: %.3g\n", max_diff);
  std::printf("best validation cost %.3f; writing %s\n", best_cost, out_path.c_str());
  return WriteWeights(out_path, *best) ? 0 : 1;
}

// ------------------------------------------------------------------ evaluate

// Whether the detector, fed the whole clip in steps of 32 ms as an app
// would, answers music (1 or more) for most of the time after its first
// decision. A clip too short for a decision is not music.
bool MostlyMusic(BaseMogMusicDetector* detector, const std::vector<int16_t>& s, int rate) {
  const size_t step = static_cast<size_t>(rate / 1000 * 32);
  size_t decided = 0, music = 0;
  int label = 0;
  for (size_t at = 0; at < s.size(); at += step) {
    const size_t n = std::min(step, s.size() - at);
    const auto d = detector->Process(s.data() + at, static_cast<int>(n));
    if (!d.empty()) label = d.begin()->second.label;
    if (label == 0) continue;
    decided += n;
    if (label == BaseMogMusicDetector::kMusicLabel) music += n;
  }
  return 2 * music > decided;
}

int Evaluate(const std::string& dir, const std::string& weights_path, int threads) {
  auto weights = std::make_unique<MusicClassifierWeights>();
  if (!ReadWeights(weights_path, weights.get())) return 1;
  std::vector<Clip> clips;
  if (!ReadManifest(dir, &clips)) return 1;
  std::vector<int> which;
  for (int i = 0; i < static_cast<int>(clips.size()); ++i) {
    if (clips[i].split != "train") which.push_back(i);
  }
  // says[i][r]: the detector's label for the clip's cut at the rate.
  std::vector<std::array<int, kNumRates>> says(which.size());
  std::atomic<bool> ok{true};
  ParallelFor(static_cast<int>(which.size()), threads, [&](int i, int) {
    for (int r = 0; r < kNumRates; ++r) {
      std::vector<int16_t> s;
      if (!ReadClip(dir, clips[which[i]], kRates[r], &s)) {
        ok = false;
        return;
      }
      audio_aurl::GraphcompMusicDetector detector(kChunk, kRates[r], false, *weights);
      if (clips[which[i]].split == "realtest") {
        says[i][r] = MostlyMusic(&detector, s, kRates[r]);
        continue;
      }
      int label = 0;
      const size_t end = std::min(CutEnd(kRates[r]), s.size());
      for (size_t at = CutBegin(kRates[r]); at < end; at += kChunk) {
        const auto d = detector.Process(s.data() + at, static_cast<int>(std::min<size_t>(kChunk, end - at)));
        if (!d.empty()) label = d.begin()->second.label;
      }
      says[i][r] = label == BaseMogMusicDetector::kMusicLabel;
    }
  });
  if (!ok) return 1;
  for (size_t i = 0; i < which.size(); ++i) {
    const Clip& c = clips[which[i]];
    for (int r = 0; r < kNumRates; ++r) {
      if (says[i][r] != c.label) {
        std::printf("wrong at %5d Hz: %s %s\n", kRates[r], c.id.c_str(), c.desc.c_str());
      }
    }
  }
  // Totals per split and rate, then per split, kind and rate.
  struct Count {
    int n = 0, music = 0;
  };
  std::map<std::string, std::array<Count, kNumRates>> table;
  // Clips whose answer is not the same at all three rates, per split and
  // class, and how many of them are music at 8 kHz and not at 32 kHz.
  struct Split {
    int n = 0, differ = 0, low_only = 0, high_only = 0;
  };
  std::map<std::string, Split> differ;
  for (size_t i = 0; i < which.size(); ++i) {
    const Clip& c = clips[which[i]];
    std::vector<std::string> keys = {
        c.split + (c.label ? " music" : " not-music"),
        c.split + "   " + c.kind + (c.label ? " (music)" : " (not music)")};
    if (c.split == "realtest") {
      // Held-out recordings also per package, and the near-silence kinds
      // together.
      const size_t a = c.desc.find(':'), b = c.desc.find(':', a + 1);
      if (a != std::string::npos) {
        keys.push_back(c.split + "   " + c.kind + " " + c.desc.substr(a + 1, b - a - 1));
      }
      if (c.kind == "real_zeros" || c.kind == "real_dither" || c.kind == "real_lsb_noise" ||
          c.kind == "real_dc" || c.kind == "real_room_tone") {
        keys.push_back(c.split + "   quiet: silence, near-silence, room tone");
      }
    }
    for (const auto& key : keys) {
      for (int r = 0; r < kNumRates; ++r) {
        table[key][r].n++;
        table[key][r].music += says[i][r];
      }
    }
    Split& d = differ[c.split + (c.label ? " music" : " not-music")];
    d.n++;
    const int at8 = says[i][0], at32 = says[i][kNumRates - 1];
    if (says[i][0] != says[i][1] || says[i][1] != says[i][2]) {
      d.differ++;
      d.low_only += at8 && !at32;
      d.high_only += at32 && !at8;
    }
  }
  std::printf("clips called music, per rate (test, unseen: 2 s cuts; realtest: whole clips)\n");
  std::printf("%-60s %10s %10s %10s\n", "", "8 kHz", "16 kHz", "32 kHz");
  for (const auto& [key, counts] : table) {
    std::printf("%-60s", key.c_str());
    for (int r = 0; r < kNumRates; ++r) {
      std::printf(" %5.1f%%/%-4d", 100.0 * counts[r].music / counts[r].n, counts[r].n);
    }
    std::printf("\n");
  }
  std::printf("clips answering differently at two rates\n");
  for (const auto& [key, d] : differ) {
    std::printf("%-40s %5d of %5d (%5.1f%%); music at 8 kHz only %d, at 32 kHz only %d\n",
                key.c_str(), d.differ, d.n, 100.0 * d.differ / d.n, d.low_only, d.high_only);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* usage =
      "usage: music_trainer train DATA_DIR OUT_WEIGHTS [--epochs=N] [--seed=N] [--threads=N]\n"
      "                     [--batch=N] [--lr=X] [--init=WEIGHTS] [--gain_db=LO,HI]\n"
      "                     [--consistency=X]\n"
      "       music_trainer evaluate DATA_DIR WEIGHTS [--threads=N]\n";
  if (argc < 4) {
    std::fputs(usage, stderr);
    return 2;
  }
  const std::string mode = argv[1];
  int epochs = 12, threads = 3, batch = 64;
  uint64_t seed = 1;
  float lr = 2e-3f;
  std::string init;
  GainRange gain;
  float consistency = 0;
  for (int i = 4; i < argc; ++i) {
    std::string v;
    const std::string a = argv[i];
    char* end = nullptr;
    long n = 0;
    if (FlagValue(a, "init", &v)) {
      init = v;
      continue;
    }
    if (FlagValue(a, "gain_db", &v)) {
      const size_t comma = v.find(',');
      char* end2 = nullptr;
      if (comma != std::string::npos) {
        gain.lo_db = std::strtof(v.c_str(), &end);
        gain.hi_db = std::strtof(v.c_str() + comma + 1, &end2);
      }
      if (comma == std::string::npos || end != v.c_str() + comma || end2 == v.c_str() + comma + 1 ||
          *end2 || !(gain.lo_db <= gain.hi_db) || gain.lo_db < -60 || gain.hi_db > 20) {
        std::fprintf(stderr, "music_trainer: bad --gain_db (LO,HI in dB, -60 to 20): %s\n",
                     v.c_str());
        return 2;
      }
      continue;
    }
    if (FlagValue(a, "consistency", &v)) {
      consistency = std::strtof(v.c_str(), &end);
      if (end == v.c_str() || *end || !(consistency >= 0 && consistency <= 100)) {
        std::fprintf(stderr, "music_trainer: bad --consistency: %s\n", v.c_str());
        return 2;
      }
      continue;
    }
    if (FlagValue(a, "lr", &v)) {
      lr = std::strtof(v.c_str(), &end);
      if (end == v.c_str() || *end || !(lr > 0)) {
        std::fprintf(stderr, "music_trainer: bad --lr: %s\n", v.c_str());
        return 2;
      }
      continue;
    }
    int* target = nullptr;
    if (FlagValue(a, "epochs", &v)) target = &epochs;
    else if (FlagValue(a, "threads", &v)) target = &threads;
    else if (FlagValue(a, "batch", &v)) target = &batch;
    if (target != nullptr || FlagValue(a, "seed", &v)) {
      n = std::strtol(v.c_str(), &end, 10);
      if (end == v.c_str() || *end || n < 1 || n > 1000000) {
        std::fprintf(stderr, "music_trainer: bad %s\n", a.c_str());
        return 2;
      }
      if (target != nullptr) *target = static_cast<int>(n);
      else seed = static_cast<uint64_t>(n);
      continue;
    }
    std::fprintf(stderr, "music_trainer: unknown argument %s\n%s", a.c_str(), usage);
    return 2;
  }
  if (mode == "train") return Train(argv[2], argv[3], epochs, seed, threads, batch, lr, init, gain, consistency);
  if (mode == "evaluate") return Evaluate(argv[2], argv[3], threads);
  std::fputs(usage, stderr);
  return 2;
}
