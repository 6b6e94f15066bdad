// What the fuzzers and their seed writers share.
#ifndef FUZZ_FUZZ_SUPPORT_H_
#define FUZZ_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace fuzz {

// Ends the run (a crash to libFuzzer) when condition is false: a reader
// broke a promise of its interface.
void Require(bool condition);

// A directory of this process's own under the temporary directory, made on
// first use and removed at exit.
const std::string& TempDir();

// Writes the input into the file TempDir()/name (replacing it) and returns
// its path: for readers whose entry point takes a file.
std::string WriteInput(const std::string& name, const uint8_t* data, size_t size);

// A seed: file name and bytes.
using Seed = std::pair<std::string, std::string>;

// The seeds of one fuzzer, defined by its seed source and written by the
// seed writer (seed_main.cc) into the directory it is given.
std::vector<Seed> Seeds();

}  // namespace fuzz

#endif  // FUZZ_FUZZ_SUPPORT_H_
