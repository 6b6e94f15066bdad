// The per-session sub-word to word FSTs: "SubWordToWordFst" (the static,
// expanding FST) and "DynamicSubWordToWordFst", both configured by
// vesko.SubWordToWordFstParams and stored as shared const StdArc FSTs.
//
// Both read the sub-word table (a const symbol-table resource, less the
// excluded symbols) and the word table, which must be of the mutable kind
// (such as the session's augmented table): the FSTs add the words they emit
// to it. The static FST's prefix dictionary is a const
// speech::plexicon::PrefixDictionary resource, with the symbol table of its
// units.
#ifndef SPEECH_VESKO3_CONTRIB_FST_SUBWORD_TO_WORD_FST_RESOURCE_H_
#define SPEECH_VESKO3_CONTRIB_FST_SUBWORD_TO_WORD_FST_RESOURCE_H_

#include <memory>

#include "speech/portable/fst/nlp_fst.h"
#include "speech/vesko3/resource/resource_builder.h"

namespace vesko {

class SubWordToWordFstParams;

using StdFst = nlp_fst::Fst<nlp_fst::StdArc>;

class SubWordToWordFstSessionResourceBuilder
    : public SessionResourceBuilderBase<StdFst, const StdFst> {
 public:
  SubWordToWordFstSessionResourceBuilder();

  // The sub-word table (a copy, less the excluded symbols) and the word
  // table of params; INITIALIZATION_ERROR when the sequence end or the
  // separator is set but not a sub-word symbol, the manager's status when a
  // table is missing or of another kind.
  static Res LoadSymbolTables(const SubWordToWordFstParams& params,
                              const ResourceManager& manager,
                              std::unique_ptr<nlp_fst::SymbolTable>* subwords,
                              std::shared_ptr<nlp_fst::SymbolTable>* words);
};

class DynamicSubWordToWordFstSessionResourceBuilder
    : public SessionResourceBuilderBase<StdFst, const StdFst> {
 public:
  DynamicSubWordToWordFstSessionResourceBuilder();
};

// The builders' create functions.
Res CreateSubWordToWordFst(const Params& params, const ResourceManager& manager, StdFst** out);
Res CreateDynamicSubWordToWordFst(const Params& params, const ResourceManager& manager,
                                  StdFst** out);

}  // namespace vesko

#endif  // SPEECH_VESKO3_CONTRIB_FST_SUBWORD_TO_WORD_FST_RESOURCE_H_
