// The backtrace contract of the search, and the registry that creates the
// backtrace a search's parameters ask for.
//
// A backtrace records, while the search runs, where every surviving token
// came from, and turns the final tokens into the search's answer (a one-best
// path or a word lattice). The search only holds trace pointers: it asks the
// backtrace to create and extend traces, tells it which are still alive
// (Mark for the trace of every live token, then Sweep) and finally asks for
// the lattice. It never changes or frees a trace itself.
//
// Order of calls: Init once per search initialisation (after an inspector
// may have wrapped the backtrace), SetLatticeBeam from search-space
// initialisation; per utterance Clear, StartTrace, then Extend calls and
// EndFrame every frame, Mark/Sweep at every garbage collection, and
// GetLattice any number of times (it does not change the traces). Traces
// stay valid until the next Clear, or the Sweep that releases them.
//
// Extend (from, to, ilabel, olabel, frame, graph_cost, cost): from crosses an
// arc with these labels into a destination whose trace in this frame is `to`
// (null for the first arrival); cost is the new absolute total cost and
// graph_cost the arc's graph part. The destination keeps the arrival with
// the lowest cost as its predecessor, labels and cost; a later arrival that
// is not strictly cheaper changes none of them. The returned trace is the
// destination's trace from then on.
#ifndef SPEECH_DECODER2_BACKTRACE_H_
#define SPEECH_DECODER2_BACKTRACE_H_

#include <cstdint>
#include <functional>
#include <vector>

#include "speech/decoder2/fst_search_params.pb.h"
#include "speech/portable/fst/lattice_arc.h"
#include "speech/portable/fst/nlp_fst.h"

namespace speech_decoder {

class RescoringComponents;
class RescoringReachability;
class FstTupleStateMapper;

// The fields every trace family begins with; the search, the inspectors and
// the search result read them. Lattice families add fields behind these.
struct Trace {
  // Bit 31 of `frame` is the garbage-collection mark.
  static constexpr int32_t kMarkBit = INT32_MIN;
  static constexpr int32_t kFrameMask = 0x7fffffff;

  int32_t Frame() const { return frame & kFrameMask; }
  bool IsMarked() const { return (frame & kMarkBit) != 0; }
  // The acoustic part of the cost.
  float AcousticCost() const { return cost - graph_cost; }

  Trace* next;          // live list or free list of the backtrace
  int32_t frame;        // frame of creation, with the mark in bit 31
  float cost;           // best total cost of a path ending here
  float graph_cost;     // accumulated graph part of cost
  Trace* predecessor;   // the trace this one extends; null at the start
  int32_t ilabel;       // labels of the arc that created the trace
  int32_t olabel;
};

// The result lattice: nlp_fst::MutableFst over nlp_fst::StdLatticeArc.
using LatticeFst = fst::MutableFst<nlp_fst::StdLatticeArc>;

class Backtrace {
 public:
  virtual ~Backtrace() = default;

  virtual void Init(const FstSearchParams& params) {}
  virtual void SetLatticeBeam(float beam) { lattice_beam_ = beam; }
  // The trace of the start token (frame 0); the search sets its cost to 0.
  virtual Trace* StartTrace(int32_t start_state) = 0;
  virtual Trace* Extend(Trace* from, Trace* to, int32_t ilabel, int32_t olabel,
                        int32_t frame, float graph_cost, float cost) = 0;
  virtual void EndFrame() {}
  // Writes the lattice of the paths ending in `finals`; false (lattice
  // untouched) when there is nothing to write.
  virtual bool GetLattice(const std::vector<Trace*>& finals,
                          LatticeFst* lattice) = 0;
  // Marks the trace of a live token and everything it depends on.
  virtual void Mark(Trace* trace) = 0;
  // Releases every trace not marked since the last sweep; clears the marks.
  virtual void Sweep(float beam) = 0;
  // Releases every trace.
  virtual void Clear() = 0;
  virtual int32_t NumTraces() = 0;
  virtual int32_t ProspectiveMode() { return 0; }
  virtual bool IsReachable(Trace* trace, int32_t state) { return false; }

  // What the search hands back to Sweep.
  float lattice_beam() const { return lattice_beam_; }

 protected:
  float lattice_beam_ = 1e20f;
};

// Registry of backtrace factories by response type
// (FstSearchParams::ResponseType). Registering a type that is already taken
// keeps the first factory.
using BacktraceFactory = std::function<Backtrace*(RescoringComponents*)>;
using ProspectiveBacktraceFactory = std::function<Backtrace*(
    RescoringComponents*, const RescoringReachability*,
    const FstTupleStateMapper*)>;

bool RegisterBacktrace(int response_type, BacktraceFactory factory);
bool RegisterProspectiveBacktrace(int response_type,
                                  ProspectiveBacktraceFactory factory);

// A new backtrace for the response type (the caller owns it), or null when no
// factory is registered for it. RESCORED_WORD_LATTICE with both a
// reachability and a state mapper uses the prospective factories.
Backtrace* CreateBacktrace(int response_type, RescoringComponents* components,
                           const RescoringReachability* reachability,
                           const FstTupleStateMapper* state_mapper);

}  // namespace speech_decoder

// Registers a factory expression over `components` for a response type, from
// the source file of the backtrace it creates:
//   REGISTER_BACKTRACE(ONEBEST_WORD, new OneBestWordBacktrace());
#define REGISTER_BACKTRACE(TYPE, EXPRESSION)                               \
  class Register##TYPE {                                                   \
   public:                                                                 \
    Register##TYPE() {                                                     \
      ::speech_decoder::RegisterBacktrace(                                 \
          ::speech_decoder::FstSearchParams::TYPE,                         \
          [](::speech_decoder::RescoringComponents* components)            \
              -> ::speech_decoder::Backtrace* {                            \
            (void)components;                                              \
            return EXPRESSION;                                             \
          });                                                              \
    }                                                                      \
  };                                                                       \
  static const Register##TYPE register_##TYPE##_backtrace

#endif  // SPEECH_DECODER2_BACKTRACE_H_
