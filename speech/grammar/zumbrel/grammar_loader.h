// Loading of the tagger's grammars: named rules of FST archives (files or
// bytes) over the byte alphabet, and the edited grammar that splices the
// insertion grammars into an action grammar.
//
// Byte alphabet: 0 epsilon, 1 sigma, 2 rho, 3..255 the byte; the
// nonterminals ROOT, INS_BEG, INS_MID and INS_END are 256..259.
#ifndef SPEECH_GRAMMAR_ZUMBREL_GRAMMAR_LOADER_H_
#define SPEECH_GRAMMAR_ZUMBREL_GRAMMAR_LOADER_H_

#include <string>
#include <string_view>

#include "speech/common/status.h"
#include "speech/portable/fst/nlp_fst.h"

namespace fst {
template <class A>
class FarReader;
}  // namespace fst

namespace speech {
namespace zumbrel {

inline constexpr int kSigmaLabel = 1;
inline constexpr int kRhoLabel = 2;

// Finds the rule in the reader and copies it into *fst (caller-owned), sorted
// by input label. *fst is untouched on failure.
Status LoadRuleFromFarReader(nlp_fst::FarReader<nlp_fst::StdArc>* reader,
                             const std::string& rule, nlp_fst::StdVectorFst** fst);
// As above, opening the archive (STTable, STList or a single FST) anew.
Status LoadRuleFromFarFile(const std::string& path, const std::string& rule,
                           nlp_fst::StdVectorFst** fst);
// As above, from the bytes of an STTable archive.
Status LoadRuleFromFarData(std::string_view data, const std::string& rule,
                           nlp_fst::StdVectorFst** fst);

// Builds the two process-wide symbol tables once.
void InitTaggerSymbolTables();
// The key of a nonterminal name; an unknown name is fatal.
int NonterminalLabel(const std::string& name);
// The byte table and the nonterminal table.
const nlp_fst::SymbolTable& TaggerByteSymbols();
const nlp_fst::SymbolTable& TaggerNonterminalSymbols();

// The action grammar with INS_BEG, INS_MID and INS_END entered where its
// arcs output 257, 258 and 259. The result, a lazy replacement, owns all
// four FSTs.
nlp_fst::StdFst* BuildEditedGrammar(nlp_fst::StdVectorFst* grammar,
                                    nlp_fst::StdVectorFst* ins_beg,
                                    nlp_fst::StdVectorFst* ins_mid,
                                    nlp_fst::StdVectorFst* ins_end);

}  // namespace zumbrel
}  // namespace speech

#endif  // SPEECH_GRAMMAR_ZUMBREL_GRAMMAR_LOADER_H_
