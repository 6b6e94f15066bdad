// Networks that a runner can be built from, written by the test writer: the
// seeds of the runner fuzzer.
#ifndef SPEECH_KEFO_ENGINES_NET_FUZZ_RUNNER_SEED_CORPUS_H_
#define SPEECH_KEFO_ENGINES_NET_FUZZ_RUNNER_SEED_CORPUS_H_

#include <string>
#include <utility>
#include <vector>

#include "speech/kefo/engines/net/engine_build.h"

namespace kefo {
KEFO_BUILD_NAMESPACE_BEGIN
namespace testing {

// (file name, configuration bytes) pairs: an LSTM, fully connected and
// recurrent chain, in each weight type.
std::vector<std::pair<std::string, std::string>> RunnerSeedNetworks();

}  // namespace testing
KEFO_BUILD_NAMESPACE_END
}  // namespace kefo

#endif  // SPEECH_KEFO_ENGINES_NET_FUZZ_RUNNER_SEED_CORPUS_H_
