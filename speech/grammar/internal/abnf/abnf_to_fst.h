// The ABNF compile driver: one grammar text through the scanner and the
// parser into a fresh compile state, resolution and checks of the rule
// references, the per-rule FSTs and their assembly into the grammar FST and
// the semantics FST.
//
// Every failure is a status whose message holds the recorded errors, and
// is in the log at ERROR (a recorded error when it is recorded, a refusal of
// the references or of the size when it is made); the out-parameters are
// then untouched, except the script-tags flag, which is written whenever
// parsing ran. One compilation runs on the caller's thread over objects of
// its own.
#ifndef SPEECH_GRAMMAR_INTERNAL_ABNF_ABNF_TO_FST_H_
#define SPEECH_GRAMMAR_INTERNAL_ABNF_ABNF_TO_FST_H_

#include <cstdint>
#include <memory>
#include <string>

#include "speech/common/status.h"
#include "speech/grammar/internal/abnf/abnf_lexer_state.h"
#include "speech/portable/fst/nlp_fst.h"

namespace speech {

// The most states plus arcs that the rule FSTs of one grammar may have
// together. Bounded repeats copy their body, so nested ones multiply: a
// forty-byte rule could otherwise ask for tens of millions of arcs.
inline constexpr int64_t kMaxRuleFstsSize = int64_t{1} << 21;

// Compiles `text` (up to its first NUL byte), the main grammar named
// `grammar_name`; "#include" names are resolved in `include_dir`. On OK
// both FSTs are replaced. Codes: SRGS_SYNTAX_ERROR (recorded errors,
// undefined local references, recursive references, GARBAGE),
// SRGS_RULE_NOT_DEFINED (a reference no parsed file defines),
// GENERIC_ABNF_COMPILER_FAILURE (a grammar too large to build).
Status AbnfToFst(const std::string& grammar_name, const std::string& text, bool normalize,
                 bool append_silence, const std::string& include_dir,
                 std::unique_ptr<nlp_fst::StdVectorFst>* grammar_fst,
                 std::unique_ptr<nlp_fst::StdVectorFst>* semantics_fst, bool* script_tags);

// The first assembly step: adds "$ROOT" and the symbols of the six rule
// tables to "all", then builds a grammar FST and a semantics FST per rule
// (state 0 start, state 1 final) with "all" as their tables. Emission errors
// (a GARBAGE reference) are recorded in the state; building stops after the
// first rule that records one.
void BuildRuleFsts(AbnfLexerState* state);

// An upper bound of the states plus arcs that emitting `node` adds, in
// either mode.
double EstimatedFstSize(const SrgsNode& node);

}  // namespace speech

#endif  // SPEECH_GRAMMAR_INTERNAL_ABNF_ABNF_TO_FST_H_
