/*
 * Writes one INFO line for each frame start, token, arc, epsilon arc and arc token reported to it.
 * The state shown with tokens and arcs is not an argument of those calls: OnState stores it in
 * state_, so it must be called before the tokens and arcs of that state.
 */
#include "speech/decoder2/internal/verbose_inspector.h"

#include "base/logging.h"

namespace speech_decoder {

void VerboseInspector::StartFrame(int32_t frame, int64_t /*frame_time*/) {
  LOG(INFO) << "*** frame=" << frame;
}

void VerboseInspector::OnToken(const Trace* /*trace*/, float cost) {
  LOG(INFO) << "state hyp: state=" << state_ << " path_cost=" << cost;
}

void VerboseInspector::OnArc(int32_t /*position*/, int32_t ilabel, int32_t olabel,
                             int32_t nextstate, const speech::HmmEntry* /*hmm*/, float weight) {
  LOG(INFO) << "arc: state=" << state_ << " i=" << ilabel << " o=" << olabel << " w=" << weight
            << " n=" << nextstate;
}

void VerboseInspector::OnEpsilonArc(int32_t /*position*/, int32_t ilabel, int32_t olabel,
                                    int32_t nextstate, float weight) {
  LOG(INFO) << "epsilon arc: state=" << state_ << " i=" << ilabel << " o=" << olabel
            << " w=" << weight << " n=" << nextstate;
}

void VerboseInspector::OnArcToken(const Trace* /*trace*/, float cost) {
  LOG(INFO) << "token: cost=" << cost;
}

REGISTER_INSPECTOR(VerboseInspector);

}  // namespace speech_decoder
