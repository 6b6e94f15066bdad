// The last steps of the grammar FST assembly: the rule references expanded
// from the root rule, then the word FST over the compact word table
// "Gwords", optional normalisation and optional sentence markers.
//
// The expansion follows only the rules that the root rule reaches, so that
// rules nobody calls (among them cycles) cost nothing; a cycle among the
// reachable rules, or an expansion beyond kMaxExpandedFstSize, is refused by
// CheckRuleReferences before anything is expanded.
#ifndef SPEECH_GRAMMAR_INTERNAL_ABNF_PARSE_DATA_TO_FST_H_
#define SPEECH_GRAMMAR_INTERNAL_ABNF_PARSE_DATA_TO_FST_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "speech/common/status.h"
#include "speech/grammar/internal/abnf/abnf_lexer_state.h"
#include "speech/portable/fst/nlp_fst.h"

namespace speech {

// The most states plus arcs that one expanded FST (grammar or semantics)
// may have: nested references multiply the sizes of the rules they call.
inline constexpr int64_t kMaxExpandedFstSize = int64_t{1} << 21;

// The longest chain of nested rule references from the root ($a calls $b
// calls $c ... counts one per rule). The expansion keeps the chain of calls
// of every state it makes, so its cost grows with the square of the depth.
inline constexpr size_t kMaxRuleReferenceDepth = 1000;

// Walks the references of the rule FSTs from the root rule, the grammar
// FSTs first, then the semantics FSTs. A cycle is SRGS_SYNTAX_ERROR
// "Abnf error: Recursive rule reference: $a -> $b -> $a", naming the first
// cycle found; an expansion larger than kMaxExpandedFstSize, or a chain of
// references deeper than kMaxRuleReferenceDepth, is
// GENERIC_ABNF_COMPILER_FAILURE. A reference is an arc whose output label is
// the label of a rule.
Status CheckRuleReferences(const ParseData& parse_data);

// Expands both rule lists from the root rule and builds the two outputs:
// the grammar FST over "Gwords" (words 1, 2, ... in the byte order of
// `words`, then "$ROOT"), its arc weights normalised per state when
// `normalize`, and the semantics FST over a copy of "all"; with
// `append_silence` both are wrapped in "<S>" ... "</S>" (optional and
// silent in the semantics FST). The out-parameters are replaced only on OK.
Status ToFsts(ParseData* parse_data, bool normalize, bool append_silence,
              const std::set<std::string>& words,
              std::unique_ptr<nlp_fst::StdVectorFst>* grammar_out,
              std::unique_ptr<nlp_fst::StdVectorFst>* semantics_out);

// Normalises the arc weights of every state in the log semiring, so that
// the arc probabilities of each state sum to one; final weights are left
// out, and states without arcs stay as they are.
void NormalizeArcWeights(nlp_fst::StdMutableFst* fst);

}  // namespace speech

#endif  // SPEECH_GRAMMAR_INTERNAL_ABNF_PARSE_DATA_TO_FST_H_
