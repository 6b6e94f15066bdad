// speech_decoder::VerboseInspector: logs at INFO every frame start, state
// hypothesis, arc, epsilon arc and arc token the search reports. Arcs and
// hypotheses name the last state reported (0 before the first).
#ifndef SPEECH_DECODER2_INTERNAL_VERBOSE_INSPECTOR_H_
#define SPEECH_DECODER2_INTERNAL_VERBOSE_INSPECTOR_H_

#include <cstdint>

#include "speech/decoder2/inspector.h"

namespace speech_decoder {

class VerboseInspector : public Inspector {
 public:
  void StartFrame(int32_t frame, int64_t frame_time) override;
  bool WantsSearchSpace() override { return true; }
  void OnState(int32_t state) override { state_ = state; }
  void OnToken(const Trace* trace, float cost) override;
  void OnArc(int32_t position, int32_t ilabel, int32_t olabel, int32_t nextstate,
             const speech::HmmEntry* hmm, float weight) override;
  bool WantsEpsilonArcs() override { return true; }
  void OnEpsilonArc(int32_t position, int32_t ilabel, int32_t olabel, int32_t nextstate,
                    float weight) override;
  bool WantsArcTokens() override { return true; }
  void OnArcToken(const Trace* trace, float cost) override;

 private:
  int state_ = 0;
};

}  // namespace speech_decoder

#endif  // SPEECH_DECODER2_INTERNAL_VERBOSE_INSPECTOR_H_
