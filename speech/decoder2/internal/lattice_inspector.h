// speech_decoder::LatticeInspector: writes every lattice the search's
// backtrace produces to a file named from the lattice path setting
// (speech_fst_search_debug_write_lattice_path), the host name, the process
// and thread ids, the time in seconds and the processor clock ticks used
// so far. Created by name only while the path is set; with the default
// empty path its factory logs an ERROR and gives null, so the search fails
// to initialise. A failed write is only logged.
#ifndef SPEECH_DECODER2_INTERNAL_LATTICE_INSPECTOR_H_
#define SPEECH_DECODER2_INTERNAL_LATTICE_INSPECTOR_H_

#include <memory>
#include <string>
#include <vector>

#include "speech/decoder2/backtrace.h"
#include "speech/decoder2/inspector.h"

namespace speech_decoder {

// A backtrace that forwards every operation to the one it wraps and owns.
class BacktraceDecorator : public Backtrace {
 public:
  explicit BacktraceDecorator(Backtrace* backtrace) : backtrace_(backtrace) {}

  void Init(const FstSearchParams& params) override { backtrace_->Init(params); }
  void SetLatticeBeam(float beam) override { backtrace_->SetLatticeBeam(beam); }
  Trace* StartTrace(int32_t start_state) override { return backtrace_->StartTrace(start_state); }
  Trace* Extend(Trace* from, Trace* to, int32_t ilabel, int32_t olabel, int32_t frame,
                float graph_cost, float cost) override {
    return backtrace_->Extend(from, to, ilabel, olabel, frame, graph_cost, cost);
  }
  void EndFrame() override { backtrace_->EndFrame(); }
  bool GetLattice(const std::vector<Trace*>& finals, LatticeFst* lattice) override {
    return backtrace_->GetLattice(finals, lattice);
  }
  void Mark(Trace* trace) override { backtrace_->Mark(trace); }
  void Sweep(float beam) override { backtrace_->Sweep(beam); }
  void Clear() override { backtrace_->Clear(); }
  int32_t NumTraces() override { return backtrace_->NumTraces(); }
  int32_t ProspectiveMode() override { return backtrace_->ProspectiveMode(); }
  bool IsReachable(Trace* trace, int32_t state) override {
    return backtrace_->IsReachable(trace, state);
  }

 protected:
  Backtrace* wrapped() const { return backtrace_.get(); }

 private:
  std::unique_ptr<Backtrace> backtrace_;
};

class LatticeInspector : public Inspector {
 public:
  // `path` is the file-name prefix (non-empty, fatal); nothing is added
  // after it, so a directory prefix ends with its separator.
  explicit LatticeInspector(std::string path);

  // The backtrace wrapped so that every lattice it fills is written.
  Backtrace* CreateBacktrace(Backtrace* backtrace) override;

  // The file name of a lattice written now.
  std::string LatticeFileName() const;
  // Writes `lattice` to LatticeFileName(); the outcome is logged.
  void WriteLattice(const LatticeFst* lattice) const;

 private:
  std::string path_;
  std::string host_name_;
};

}  // namespace speech_decoder

#endif  // SPEECH_DECODER2_INTERNAL_LATTICE_INSPECTOR_H_
