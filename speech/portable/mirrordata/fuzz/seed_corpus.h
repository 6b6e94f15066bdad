// A few valid chunk containers: the seeds of the container fuzzer, written
// with the container's own writers.
#ifndef SPEECH_PORTABLE_MIRRORDATA_FUZZ_SEED_CORPUS_H_
#define SPEECH_PORTABLE_MIRRORDATA_FUZZ_SEED_CORPUS_H_

#include <string>
#include <utility>
#include <vector>

namespace mirrordata {

// (file name, container bytes) pairs.
std::vector<std::pair<std::string, std::string>> SeedContainers();

}  // namespace mirrordata

#endif  // SPEECH_PORTABLE_MIRRORDATA_FUZZ_SEED_CORPUS_H_
