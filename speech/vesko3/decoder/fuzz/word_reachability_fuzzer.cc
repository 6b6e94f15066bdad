// Feeds arbitrary bytes to the word-reachability reader as the engine meets
// them: the file of a "WordReachability" resource. Whatever loads is read the
// way the decoder reads it, every word's range of state indices.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "fuzz/resource_fuzzing.h"
#include "speech/vesko3/decoder/word_reachability_resource_builder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::WriteInput("input.pb", data, size);
  vesko::ResourceManager manager;
  if (!fuzz::BuildResource("classname: 'WordReachability' params { "
                           "[vesko.WordReachabilityParams.id] { filename: "
                           "'input.pb' } }",
                           &manager)) {
    return 0;
  }
  const vesko::WordReachability* reachability = nullptr;
  fuzz::Require(manager.GetResource("r", &reachability).ok());
  static volatile int64_t sink = 0;  // keeps the reads
  for (const auto& [start, end] : reachability->intervals()) {
    fuzz::Require(0 <= start && start <= end &&
                  static_cast<size_t>(end) <= reachability->state_indices().size());
    for (int32_t i = start; i < end; ++i) sink = sink + reachability->state_indices()[i];
  }
  return 0;
}
