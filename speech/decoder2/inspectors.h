// The search's own inspectors: BasicInspector (per-frame statistics of
// states, arcs and tokens), BestPathInspector (logs the best path of every
// frame) and LabelInspector (histograms of the labels of active arcs).
#ifndef SPEECH_DECODER2_INSPECTORS_H_
#define SPEECH_DECODER2_INSPECTORS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "speech/decoder2/inspector.h"

namespace speech_decoder {

// Counts states, arcs, tokens and tokens with a trace per frame; Finalize
// logs their averages and maxima over the frames seen ("# frames: ",
// "states: avg=... max=...", and likewise "arcs", "tokens" and "active
// tokens"), unless fewer than 2 frames were seen or no state was counted.
class BasicInspector : public Inspector {
 public:
  void Reset() override;
  void StartFrame(int32_t frame, int64_t frame_time) override;
  void OnState(int32_t state) override;
  void OnArc(int32_t position, int32_t ilabel, int32_t olabel,
             int32_t nextstate, const speech::HmmEntry* hmm,
             float weight) override;
  void OnTokens(const InspectorToken* items, int32_t count) override;
  void FinalizeFrame() override;
  void Finalize() override;

 private:
  struct Accumulator {
    int32_t frame_count = 0;  // of the frame being reported
    int64_t sum = 0;          // over finished frames
    int32_t max = 0;          // largest frame count
    void EndFrame();
  };

  int32_t frame_ = 0;
  int64_t frame_time_ = 0;
  Accumulator states_;
  Accumulator arcs_;
  Accumulator tokens_;
  Accumulator active_tokens_;
  int32_t num_frames_ = 0;
};

// Logs, at the end of every frame that has a token with a trace, the chain
// of the cheapest such token: "frame: " and the index, then "best path: "
// with one "([start, end], ilabel, olabel, acoustic, graph) " per step,
// earliest first. A chain that meets a trace twice is not logged.
class BestPathInspector : public Inspector {
 public:
  void StartFrame(int32_t frame, int64_t frame_time) override;
  void OnTokens(const InspectorToken* items, int32_t count) override;
  void FinalizeFrame() override;

 private:
  int32_t frame_ = -1;
  const Trace* best_ = nullptr;
  float best_cost_ = 1e20f;
};

// Counts the positive input and output labels of the arcs reported in each
// frame; Finalize logs, per label seen, "<name> <label> <mean fraction of
// the frame's labels> <total count> <share of all counts>" under the names
// "ilabels" and "olabels".
class LabelInspector : public Inspector {
 public:
  void Reset() override;
  void OnArc(int32_t position, int32_t ilabel, int32_t olabel,
             int32_t nextstate, const speech::HmmEntry* hmm,
             float weight) override;
  void FinalizeFrame() override;
  void Finalize() override;

 private:
  struct LabelHistogram {
    std::vector<int32_t> counts;    // of the current frame, by label
    std::vector<float> fractions;   // accumulated per-frame fractions
    std::vector<int64_t> totals;    // accumulated counts
    int32_t num_frames = 0;

    void Clear();
    void Count(int32_t label);
    void EndFrame();
    void Report(const std::string& name) const;
  };

  LabelHistogram ilabels_;
  LabelHistogram olabels_;
};

}  // namespace speech_decoder

#endif  // SPEECH_DECODER2_INSPECTORS_H_
