// Test support: files in the FST formats the engine reads, written by our
// own writers (8-bit images, FST-set files) and by OpenFst (one file per FST
// type the generic reader must know).
#ifndef SPEECH_VESKO3_FST_TESTING_FST_TEST_FILES_H_
#define SPEECH_VESKO3_FST_TESTING_FST_TEST_FILES_H_

#include <string>
#include <utility>
#include <vector>

#include "speech/portable/fst/nlp_fst.h"

namespace fst_testing {

// A chunk of a container being built: name and payload.
using Chunk = std::pair<std::string, std::string>;

// The container holding the chunks in order.
std::string Container(const std::vector<Chunk>& chunks);

// The chunks of a container, in order (for tests that drop or replace one).
// The container must be well formed.
std::vector<Chunk> SplitContainer(const std::string& container);

// Payload encodings of the chunk container.
std::string Int32Payload(int32_t value);
std::string Uint64Payload(uint64_t value);
std::string StringPayload(const std::string& text);

// An FST-set file of the named images, with "v_" = version and "n_" = the
// number of images.
std::string FstSet(const std::vector<std::pair<std::string, std::string>>& images,
                   int32_t version = 2);

// The 8-bit-label image of a byte-label rule (labels 0-254) for an FST-set
// file, with the input-label-sorted bit of its stored properties set or
// clear as input_sorted says (the arcs themselves are stored as given).
// Empty when a label has no 8-bit form.
std::string Uint8RuleImage(const nlp_fst::StdVectorFst& rule, bool input_sorted = true);

// A new, empty directory under the test temporary directory.
std::string MakeTempDir(const std::string& prefix);

// Writes bytes to path; false on any stream error.
bool WriteFile(const std::string& path, const std::string& bytes);

// A small FST over standard arcs: an input-sorted acceptor with a final
// state, a weighted arc and an epsilon arc.
nlp_fst::StdVectorFst SmallAcceptor();

// A bigram language model in the form OpenFst's n-gram FST accepts.
nlp_fst::StdVectorFst SmallBigramLm();

// One file per FST type of the generic reader's table.
struct TypedFile {
  std::string type;  // the FST type name in the file's header
  std::string path;
};

// Writes, in dir, one file of each FST type OpenFst itself registers for
// standard arcs ("vector", "const", "const8", "compact_acceptor",
// "olabel_lookahead", "ngram") and of the engine's low-order compact types
// ("compact_low_order_1102", "compact_low_order_1124"), each named
// <type>.fst. Empty on a write failure.
std::vector<TypedFile> WriteTypedFiles(const std::string& dir);

}  // namespace fst_testing

#endif  // SPEECH_VESKO3_FST_TESTING_FST_TEST_FILES_H_
