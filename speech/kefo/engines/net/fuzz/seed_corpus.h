// Network configurations written by the test writer: the seeds of the
// configuration fuzzer, one per layer type, weight type and version.
#ifndef SPEECH_KEFO_ENGINES_NET_FUZZ_SEED_CORPUS_H_
#define SPEECH_KEFO_ENGINES_NET_FUZZ_SEED_CORPUS_H_

#include <string>
#include <utility>
#include <vector>

#include "speech/kefo/engines/net/engine_build.h"

namespace kefo {
KEFO_BUILD_NAMESPACE_BEGIN
namespace testing {

// (file name, configuration bytes) pairs, for the layer types of this build.
std::vector<std::pair<std::string, std::string>> SeedConfigurations();

}  // namespace testing
KEFO_BUILD_NAMESPACE_END
}  // namespace kefo

#endif  // SPEECH_KEFO_ENGINES_NET_FUZZ_SEED_CORPUS_H_
