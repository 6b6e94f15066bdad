// The OpenFst algorithms of the phrase compiler's stage 3, in a unit of their
// own: determinization and minimization of G, and its composition with the
// lexicon.
#include <memory>
#include <string>

#include "base/logging.h"
#include "speech/portable/fst/decoder_graph/lexicon_transducer_compiler.h"
#include "speech/vesko3/context/phrase_compiler.h"

namespace vesko {

using nlp_fst::StdArc;

void PhraseCompiler::OptimizeGrammar(nlp_fst::StdVectorFst* grammar) {
  const nlp_fst::StdVectorFst input(*grammar);
  nlp_fst::Determinize(input, grammar);
  // Minimized as an acceptor over (input, output, weight) triples, after the
  // weights are pushed toward the start and quantized as Minimize does for a
  // weighted FST. The transducer form of Minimize also pushes every suffix's
  // output string toward the start, which for one long phrase costs time and
  // memory far beyond linear in its length; output labels stay where they
  // are here.
  nlp_fst::Push(grammar, nlp_fst::REWEIGHT_TO_INITIAL, nlp_fst::kDelta);
  nlp_fst::ArcMap(grammar, nlp_fst::QuantizeMapper<StdArc>(nlp_fst::kDelta));
  nlp_fst::EncodeMapper<StdArc> encoder(nlp_fst::kEncodeLabels | nlp_fst::kEncodeWeights,
                                        nlp_fst::ENCODE);
  nlp_fst::Encode(grammar, &encoder);
  nlp_fst::Minimize(grammar, static_cast<nlp_fst::StdMutableFst*>(nullptr), nlp_fst::kDelta);
  nlp_fst::Decode(grammar, encoder);
  for (nlp_fst::StateIterator<nlp_fst::StdVectorFst> s(*grammar); !s.Done(); s.Next()) {
    for (nlp_fst::MutableArcIterator<nlp_fst::StdVectorFst> it(grammar, s.Value()); !it.Done();
         it.Next()) {
      StdArc arc = it.Value();
      if (arc.ilabel < kDisambiguationBase) continue;
      arc.ilabel = 0;
      it.SetValue(arc);
    }
  }
}

Res PhraseCompiler::ComposeWithLexicon(const nlp_fst::StdVectorFst& grammar,
                                       const speech::PronDict& dict,
                                       nlp_fst::StdMutableFst* fst) const {
  CHECK(grammar.InputSymbols() != nullptr) << "grammar_fst.InputSymbols() != nullptr";
  CHECK(grammar.OutputSymbols() != nullptr) << "grammar_fst.OutputSymbols() != nullptr";
  CHECK(dict.phone_table() != nullptr) << "'dict.phone_table()' Must be non NULL";

  bool has_prons = false;
  for (const auto& [word, entry] : dict) {
    if (!entry.prons.empty()) has_prons = true;
  }
  if (!has_prons) {
    nlp_fst::SymbolTable empty("<unspecified>");
    empty.AddSymbol("<epsilon>", 0);
    fst->DeleteStates();
    fst->SetStart(fst->AddState());
    fst->SetInputSymbols(&empty);
    fst->SetOutputSymbols(&empty);
    return Res::OK();
  }

  speech::LexiconTransducerCompilerOptions options;
  speech::LexiconTransducerParams& params = options.params;
  params.set_closure_silence(MonophoneSymbolName("sil"));
  params.set_composed_word_delimiter("");
  params.set_determinize_cl(true);
  params.set_label_lookahead(true);
  params.set_unique_pronunciations(true);
  params.set_compact_lexicon(true);
  params.set_use_disambiguation(false);
  speech::LexiconTransducerCompiler compiler(*grammar.InputSymbols(), *dict.phone_table(),
                                             &dict, nullptr, options);
  RETURN_IF_ERROR(compiler.Init());
  RETURN_IF_ERROR(compiler.Compile());

  // Compose materializes the lazy composition caching only the state being
  // copied, then connects. A lazy ComposeFst copied with the default cache
  // options keeps a garbage-collected cache of up to 1 MB of states, whose
  // bookkeeping cost a tenth of the compositions at 10,000 contacts.
  nlp_fst::StdVectorFst tokens_to_words;
  nlp_fst::Compose(*compiler.WordMapFst(), grammar, &tokens_to_words);
  nlp_fst::ArcSort(&tokens_to_words, nlp_fst::ILabelCompare<StdArc>());

  // Composed straight into the output FST: a copy of the class FST at the
  // end cost as much as the relabelling.
  nlp_fst::Compose(*compiler.CLfst(), tokens_to_words, fst);

  // One table for both sides: the written words, then the units.
  std::unique_ptr<nlp_fst::SymbolTable> merged(grammar.OutputSymbols()->Copy());
  merged->AddTable(*dict.phone_table());
  nlp_fst::Relabel(fst, dict.phone_table(), merged.get(), "", false,
                   grammar.OutputSymbols(), merged.get(), "", false);
  fst->SetInputSymbols(merged.get());
  fst->SetOutputSymbols(merged.get());
  nlp_fst::ArcSort(fst, nlp_fst::ILabelCompare<StdArc>());
  return Res::OK();
}

}  // namespace vesko
