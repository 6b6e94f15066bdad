/*
 * Hooks into the search by wrapping its backtrace: when the wrapped one reports a lattice, the
 * wrapper hands it to the inspector, which builds a file name and writes it. GetLattice returns
 * the same result whether or not the write succeeds. A static initializer registers the factory by
 * name, and the factory reads the path flag at each creation.
 */
#include "speech/decoder2/internal/lattice_inspector.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <utility>

#include "absl/flags/flag.h"
#include "absl/strings/str_cat.h"
#include "base/commandlineflags.h"
#include "base/logging.h"

namespace speech_decoder {
namespace {

// Calls back with every lattice the wrapped backtrace fills.
class LatticeNotifyBacktrace : public BacktraceDecorator {
 public:
  LatticeNotifyBacktrace(Backtrace* backtrace, std::function<void(const LatticeFst*)> callback)
      : BacktraceDecorator(backtrace), callback_(std::move(callback)) {}

  bool GetLattice(const std::vector<Trace*>& finals, LatticeFst* lattice) override {
    if (!wrapped()->GetLattice(finals, lattice)) return false;
    // Runs once the lattice is filled and before the caller gets it back.
    callback_(lattice);
    return true;
  }

 private:
  std::function<void(const LatticeFst*)> callback_;
};

}  // namespace

LatticeInspector::LatticeInspector(std::string path) : path_(std::move(path)) {
  CHECK(!path_.empty()) << "!FLAGS_speech_fst_search_debug_write_lattice_path.empty()";
  char host[1024];
  // gethostname may leave a truncated name without a terminator, hence the forced one in the last
  // byte. On failure the host part of the file name is empty.
  if (gethostname(host, sizeof(host)) != 0) host[0] = '\0';
  host[sizeof(host) - 1] = '\0';
  host_name_ = host;
}

Backtrace* LatticeInspector::CreateBacktrace(Backtrace* backtrace) {
  // The wrapper takes ownership of the backtrace, and its callback holds this inspector's address,
  // so the inspector must outlive the wrapper.
  return new LatticeNotifyBacktrace(backtrace,
                                    [this](const LatticeFst* lattice) { WriteLattice(lattice); });
}

std::string LatticeInspector::LatticeFileName() const {
  return absl::StrCat(path_, host_name_, "_", static_cast<long>(getpid()), "_",
                      static_cast<long>(syscall(SYS_gettid)), "_",
                      static_cast<long long>(time(nullptr)), "_", static_cast<long long>(clock()),
                      "_lattice.fst");
}

void LatticeInspector::WriteLattice(const LatticeFst* lattice) const {
  const std::string name = LatticeFileName();
  CHECK(lattice != nullptr) << "'lattice' Must be non-null";
  if (lattice->Write(name)) {
    LOG(INFO) << "Wrote lattice to " << name;
  } else {
    LOG(ERROR) << "Error writing to " << name;
  }
}

namespace {

// Created by name only while the lattice path is set: the application's
// setting must not stop the process.
Inspector* NewLatticeInspector() {
  const std::string path = absl::GetFlag(FLAGS_speech_fst_search_debug_write_lattice_path);
  if (path.empty()) {
    LOG(ERROR) << "LatticeInspector needs speech_fst_search_debug_write_lattice_path";
    return nullptr;
  }
  return new LatticeInspector(path);
}

// Runs during static initialization, so the name is known without an explicit setup call; a name
// already taken ends the process.
const bool lattice_inspector_registered = [] {
  CHECK(InspectorRegistry::Instance::get()->Register("LatticeInspector", NewLatticeInspector))
      << "LatticeInspector registered twice";
  return true;
}();

}  // namespace
}  // namespace speech_decoder
