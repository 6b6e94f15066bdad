// The "DynamicDecoderGraph" session resource: the decoder graph of one
// recognition session, made from a shared CLG replace graph (a compose-replace
// FST read once, with its stored expansion) by splicing in the session's own
// class FSTs, one per configured non-terminal.
//
// Per session it builds the word list "merged_symbols" (a union of the main
// word symbols, the optional annotation symbols and each class's symbols),
// prepares the class FSTs (relabelled into that list and composed with the
// unique-pronunciation FST) and calls the graph's Update, which reuses the
// shared graph and its stored expansion instead of copying them. Products,
// stored in the session's manager under the resource name N:
//
//   N + ".fst"          the session graph (const nlp_fst::StdFst)
//   N + ".wordlist"     the word list (const nlp_fst::SymbolTable)
//   N + ".replace_fst"  with store_replace_fst: the graph's replace FST,
//                       sharing its state with the graph (one thread at a time)
//
// Every error is INITIALIZATION_ERROR with a fixed text, or the status of a
// failed lookup or store unchanged. Parameters: vesko.DynamicDecoderGraphParams.
#ifndef SPEECH_VESKO3_FST_DYNAMIC_DECODER_GRAPH_H_
#define SPEECH_VESKO3_FST_DYNAMIC_DECODER_GRAPH_H_

#include <string>

#include "speech/portable/fst/nlp_fst.h"
#include "speech/portable/fst/union_symbol_table.h"
#include "speech/vesko3/fst/dynamic_decoder_graph_params.pb.h"
#include "speech/vesko3/resource/resource_builder.h"

namespace vesko {

// The session graph, the word list and the optional replace FST.
using DecoderGraphComposite =
    CompositeResource<const nlp_fst::StdFst, const nlp_fst::SymbolTable,
                      const nlp_fst::StdFst>;

// The build callback: checks the parameters, selects the compose-replace
// type of the CLG replace resource and builds the session's products into
// out (which stays empty on error).
Res UpdateCLGReplace(const std::string& name, const Params& params,
                     const ResourceManager& manager, DecoderGraphComposite* out);

// Prepares one class FST in place: relabels it into merged (adding the pair's
// symbol table to it when set) and verbal_symbols, composes unique_prons onto
// its input side unless the pair asks otherwise, trims and sorts it. An FST
// without states, or with one state and no arcs, is used as it is.
Res PrepareReplacementFst(const ResourceManager& manager,
                          const nlp_fst::StdFst& unique_prons,
                          const nlp_fst::SymbolTable& verbal_symbols,
                          const DecoderGraphReplacePair& pair,
                          nlp_fst::StdVectorFst* fst,
                          speech::UnionSymbolTable* merged);

class DynamicDecoderGraphSessionResourceBuilder
    : public SessionResourceBuilderBase<DecoderGraphComposite,
                                        DecoderGraphComposite> {
 public:
  DynamicDecoderGraphSessionResourceBuilder();
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_FST_DYNAMIC_DECODER_GRAPH_H_
