// The search inspector: an optional observer that the search calls at fixed
// points of every frame, to collect statistics, log the best path or count
// labels. It never changes the search; at most it wraps the backtrace when
// the search is initialised.
//
// Order of calls by the search:
//   1. Initialisation: in the phone recognizer, SetSearchParams first hands
//      over the search parameters (no inspector here needs them); then
//      CreateBacktrace takes the search's backtrace and
//      returns the one the search owns and uses from then on (a wrapper that
//      owns the given backtrace, or the backtrace itself).
//   2. Reset of the search: Reset, StartFrame (0, time 0), then the
//      end-of-frame sequence for the start frame.
//   3. Each frame: StartFrame (frame index, frame time in nanoseconds)
//      before the frame's tokens are expanded.
//   4. End of each frame: when WantsSearchSpace, for every active state
//      OnState, OnToken for its own and its self-loop tokens, and for every
//      token travelling on an arc OnArc, OnTokens (that token, 1) and, when
//      WantsArcTokens, OnArcToken; when WantsEpsilonArcs, OnEpsilonArc for
//      the state's input-epsilon arcs. Then OnFrameSummary and FinalizeFrame.
//   5. End of the utterance: Finalize.
// Costs are absolute. Traces are read only, and only until FinalizeFrame of
// the frame that reported them. An inspector is called only from the thread
// that drives its search.
//
// Inspectors created by name come from InspectorRegistry, where every
// inspector class registers under its own class name.
#ifndef SPEECH_DECODER2_INSPECTOR_H_
#define SPEECH_DECODER2_INSPECTOR_H_

#include <cstdint>
#include <string>

#include "speech/decoder2/backtrace.h"
#include "speech/vesko3/core/registry.h"

namespace speech {
struct HmmEntry;
}  // namespace speech

namespace speech_decoder {

// A token as the inspector sees it.
struct InspectorToken {
  const Trace* trace;  // null: no token
  float cost;
};

// The search's figures of one frame.
struct FrameSummary {
  float best_cost = 0;
  int32_t active_arcs = 0;
  int32_t total_active_arcs = 0;
  int32_t active_states = 0;
  bool garbage_collected = false;
  float threshold = 0;
  // Set by searches with a label model: the model's work count (-1 when
  // not counted), the running total of active states and the frame index.
  int32_t model_work_count = -1;
  int64_t total_active_states = 0;
  int32_t frame = 0;
};

class Inspector {
 public:
  virtual ~Inspector() = default;

  virtual void SetSearchParams(const FstSearchParams& params) {}
  virtual Backtrace* CreateBacktrace(Backtrace* backtrace) { return backtrace; }
  virtual void Reset() {}
  virtual void StartFrame(int32_t frame, int64_t frame_time) {}
  virtual bool WantsSearchSpace() { return true; }
  virtual void OnState(int32_t state) {}
  virtual void OnToken(const Trace* trace, float cost) {}
  // `hmm` is the arc's HMM in the HMM-expanding search space, null in the
  // expanded-graph one.
  virtual void OnArc(int32_t position, int32_t ilabel, int32_t olabel,
                     int32_t nextstate, const speech::HmmEntry* hmm,
                     float weight) {}
  virtual bool WantsEpsilonArcs() { return false; }
  virtual void OnEpsilonArc(int32_t position, int32_t ilabel, int32_t olabel,
                            int32_t nextstate, float weight) {}
  virtual void OnTokens(const InspectorToken* items, int32_t count) {}
  virtual bool WantsArcTokens() { return false; }
  virtual void OnArcToken(const Trace* trace, float cost) {}
  virtual void OnFrameSummary(const FrameSummary& summary) {}
  virtual void FinalizeFrame() {}
  virtual void Finalize() {}
};

using InspectorRegistry = speech::Registry<std::string, Inspector>;

// A new inspector of the registered class name (the caller owns it), or
// null for an unknown name.
inline Inspector* CreateInspector(const std::string& name) {
  return InspectorRegistry::Instance::get()->Create(name);
}

}  // namespace speech_decoder

// Registers an inspector class under its own name, from its source file, at
// namespace scope in speech_decoder; a name registered twice stops the
// process at load.
#define REGISTER_INSPECTOR(ClassName)                                        \
  static const ::speech::KeyedRegistrar<std::string,                         \
                                        ::speech_decoder::Inspector,         \
                                        ClassName>                           \
      ClassName##_inspector_registrar(#ClassName,                            \
                                      ::speech::OnDuplicateKey::kFatal,      \
                                      __FILE__, __LINE__)

#endif  // SPEECH_DECODER2_INSPECTOR_H_
