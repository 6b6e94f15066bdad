/*
 * Implements the gate between parallel preloading and the serial phase: waiters block until
 * EnterSerialPhase sets a flag that is never cleared, so later waits return at once.
 */
#include "speech/vesko3/resource/resource_builder.h"

#include "speech/vesko3/resource/resource.pb.h"

namespace vesko {

bool SkipFileNotFound(const Params& params) {
  return params.GetExtension(ResourceLoadParams::id).skip_file_not_found();
}

void TraceBuild(const std::string& text) { VLOG(2) << text; }

Res ResourceBuilder::BuildWithPreload(const std::string& name,
                                      const Params& params, const Dirs& dirs,
                                      ResourceManager* manager) {
  WaitForSerialPhase();
  return Build(name, params, dirs, manager);
}

void ResourceBuilder::EnterSerialPhase() {
  MutexLock lock(&mu_);
  if (!serial_phase_) {
    serial_phase_ = true;
    serial_cv_.SignalAll();
  }
}

void ResourceBuilder::WaitForSerialPhase() {
  // The flag is tested again after each wake-up, since a condition variable may wake without a
  // signal.
  MutexLock lock(&mu_);
  while (!serial_phase_) serial_cv_.Wait(&mu_);
}

}  // namespace vesko
