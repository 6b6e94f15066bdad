// Builders of small tagger fixtures: grammars over the byte alphabet and
// STTable FST archives of them, as files or bytes.
#ifndef SPEECH_GRAMMAR_ZUMBREL_TESTING_BYTE_GRAMMAR_H_
#define SPEECH_GRAMMAR_ZUMBREL_TESTING_BYTE_GRAMMAR_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "speech/portable/fst/nlp_fst.h"

namespace speech {
namespace zumbrel {
namespace testing {

// Builds a grammar as a union of paths from one start state. Every call
// extends the current path; Or() ends it (final) and starts the next.
class ByteGrammarBuilder {
 public:
  ByteGrammarBuilder();

  // Input and output both the text's bytes.
  ByteGrammarBuilder& Text(std::string_view text);
  // Input bytes, epsilon outputs.
  ByteGrammarBuilder& Input(std::string_view text);
  // Epsilon inputs, output bytes.
  ByteGrammarBuilder& Output(std::string_view text);
  // One arc with input sigma (1); its output is sigma too, or epsilon.
  ByteGrammarBuilder& Sigma(bool output_sigma = true);
  // A sigma self-loop on the current state.
  ByteGrammarBuilder& SigmaLoop(bool output_sigma = true);
  // "<tag>" value "</TYPE>" on the output side, the value read from the
  // input: tag is "TYPE(n):name", "TYPE:name" or "TYPE".
  ByteGrammarBuilder& Argument(std::string_view tag, std::string_view value);
  // An arc with epsilon input and the given output label (the insertion
  // marks 257, 258 and 259).
  ByteGrammarBuilder& Mark(int label);
  // One arc with the given labels.
  ByteGrammarBuilder& Arc(int ilabel, int olabel, float weight = 0);
  // Adds weight to the current path's final weight.
  ByteGrammarBuilder& Cost(float weight);
  ByteGrammarBuilder& Or();

  // Ends the current path; the result is not arc-sorted unless sort.
  nlp_fst::StdVectorFst Build(bool sort = true);

 private:
  nlp_fst::StdVectorFst fst_;
  int current_;
  float final_cost_ = 0;
};

using FarEntries = std::vector<std::pair<std::string, const nlp_fst::StdFst*>>;

// Writes an STTable archive through OpenFst's archive writer; keys are
// sorted first. False on failure.
bool WriteFarFile(const std::string& path, FarEntries entries);
// The archive's bytes (written through a temporary file).
std::string FarBytes(FarEntries entries);
// A fresh temporary directory.
std::string MakeTempDir();

}  // namespace testing
}  // namespace zumbrel
}  // namespace speech

#endif  // SPEECH_GRAMMAR_ZUMBREL_TESTING_BYTE_GRAMMAR_H_
