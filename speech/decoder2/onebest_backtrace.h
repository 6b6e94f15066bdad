// One-best backtraces: every trace remembers only the cheapest way it was
// reached, and the result lattice holds only those best paths (a tree rooted
// at the start trace, one final state per final trace).
//
// OneBestWordBacktrace (ONEBEST_WORD) creates a trace only where a word is
// emitted, so its paths are words; OneBestPhoneBacktrace (ONEBEST_PHONEME)
// creates one at every arc, so its paths carry every input label with its
// frames. A trace's graph_cost accumulates from the start, so the difference
// between a trace and its predecessor is the cost of one word (or arc).
#ifndef SPEECH_DECODER2_ONEBEST_BACKTRACE_H_
#define SPEECH_DECODER2_ONEBEST_BACKTRACE_H_

#include <cstdint>
#include <vector>

#include "speech/decoder2/backtrace.h"
#include "speech/decoder2/internal/mem_chunk.h"

namespace speech_decoder {

class OneBestBacktrace : public Backtrace {
 public:
  OneBestBacktrace();
  ~OneBestBacktrace() override;

  Trace* StartTrace(int32_t start_state) override;
  bool GetLattice(const std::vector<Trace*>& finals,
                  LatticeFst* lattice) override;
  void Mark(Trace* trace) override;
  void Sweep(float beam) override;
  void Clear() override;
  int32_t NumTraces() override;

 protected:
  // A trace at `frame` at the head of the live list: cost 1e20, graph cost
  // 0, no predecessor, labels -1.
  Trace* NewTrace(int32_t frame);
  // Keeps the arrival when it is strictly cheaper than what `to` holds.
  static Trace* Relax(Trace* from, Trace* to, int32_t ilabel, int32_t olabel,
                      float graph_cost, float cost);

 private:
  Trace* live_ = nullptr;  // newest first
  MemChunk chunk_;
};

class OneBestWordBacktrace : public OneBestBacktrace {
 public:
  // An arc without a word (olabel 0) into a destination without a trace
  // creates nothing: `from` itself is returned.
  Trace* Extend(Trace* from, Trace* to, int32_t ilabel, int32_t olabel,
                int32_t frame, float graph_cost, float cost) override;
};

class OneBestPhoneBacktrace : public OneBestBacktrace {
 public:
  Trace* Extend(Trace* from, Trace* to, int32_t ilabel, int32_t olabel,
                int32_t frame, float graph_cost, float cost) override;
};

}  // namespace speech_decoder

#endif  // SPEECH_DECODER2_ONEBEST_BACKTRACE_H_
