/*
 * Turns a shared compose-replace graph into one session's decoder graph. UpdateCLGReplace selects
 * the concrete graph class from the FST's type string and passes it to PrewalkComposeReplace,
 * which looks up the symbol tables, starts the merged word list and goes through the configured
 * pairs. For each accepted pair PrepareReplacementFst rewrites a private copy of the class FST and
 * may extend the word list, so the order of the pairs decides the keys of new words. Update then
 * splices the copies in, and out is filled last, when nothing can fail any more.
 */
#include "speech/vesko3/fst/dynamic_decoder_graph.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "speech/fst/prewalk/compose-replace-compact.h"
#include "speech/fst/prewalk/compose-replace.h"
#include "speech/vesko3/core/registry.h"

namespace vesko {
namespace {

using OLabelComposeReplaceFst =
    nlp_fst::ComposeReplaceFst<nlp_fst::StdOLabelLookAheadFst>;
using Label = nlp_fst::StdArc::Label;

// The type strings of the two compose-replace instances, each computed once.
const std::string& OLabelComposeReplaceType() {
  // The string is allocated once and not deleted, so the returned reference stays valid even while
  // static objects are being destroyed.
  static const std::string* const type =
      new std::string(OLabelComposeReplaceFst().Type());
  return *type;
}
const std::string& CompactComposeReplaceType() {
  static const std::string* const type =
      new std::string(nlp_fst::CompactComposeReplaceFst::TypeName());
  return *type;
}

// Appends table to the word list; the read-only tables cannot be copied
// into it.
Res AddToWordList(const std::string& resource, const nlp_fst::SymbolTable& table,
                  speech::UnionSymbolTable* merged) {
  // The check precedes AddTable, so a refused table leaves merged as it was.
  if (!speech::UnionSymbolTable::CanBeMember(table)) {
    return Res(INITIALIZATION_ERROR,
               "PrewalkComposeReplace: symbol table resource '" + resource +
                   "' is read-only and cannot be part of the word list");
  }
  merged->AddTable(table);
  return Res();
}

// A linear scan that also sees entries added earlier in the same loop. It is a template because
// FstPairs belongs to the compose-replace class.
template <class Pairs>
bool HasPair(const Pairs& pairs, Label label) {
  return std::any_of(pairs.begin(), pairs.end(),
                     [label](const auto& pair) { return pair.first == label; });
}

template <class ComposeReplace>
Res PrewalkComposeReplace(const std::string& name,
                          const DynamicDecoderGraphParams& p,
                          const ComposeReplace& clg,
                          const ResourceManager& manager,
                          DecoderGraphComposite* out) {
  const nlp_fst::SymbolTable* symbols = nullptr;
  RETURN_IF_ERROR(manager.GetResource(p.symbols_resource(), &symbols));
  const nlp_fst::StdFst* unique_prons = nullptr;
  RETURN_IF_ERROR(manager.GetResource(p.unique_prons_fst_resource(), &unique_prons));
  // Without a verbal table, class input labels are mapped to the main word symbols.
  const nlp_fst::SymbolTable* verbal = symbols;
  if (!p.verbal_symbols_resource().empty()) {
    RETURN_IF_ERROR(manager.GetResource(p.verbal_symbols_resource(), &verbal));
  }
  const nlp_fst::SymbolTable* annotation = nullptr;
  if (p.has_annotation_symbols_ref()) {
    RETURN_IF_ERROR(manager.GetResource(p.annotation_symbols_ref(), &annotation));
  }

  auto merged = std::make_unique<speech::UnionSymbolTable>("merged_symbols");
  // The main symbols must be the first member, because only then do their keys carry over
  // unchanged. Later tables are shifted past the available key: with 1000 for the main table and
  // 50 for the annotation, key 2 of a class table becomes 1052.
  RETURN_IF_ERROR(AddToWordList(p.symbols_resource(), *symbols, merged.get()));
  if (annotation != nullptr) {
    RETURN_IF_ERROR(
        AddToWordList(p.annotation_symbols_ref(), *annotation, merged.get()));
  }

  const std::vector<Label>& non_terminals = clg.NonTerminals();
  // Owns the FSTs that pairs points to, so it has to live until Update and ShortClassFst are done.
  // Growing the vector moves the owning pointers, not the FSTs, and the raw pointers stay valid.
  std::vector<std::unique_ptr<nlp_fst::StdVectorFst>> class_fsts;
  typename ComposeReplace::FstPairs pairs;
  for (const DecoderGraphReplacePair& pair : p.replace_pair()) {
    const std::string& non_terminal = pair.non_terminal();
    // Looked up in the main symbols, not in merged, so a name found only in a class or annotation
    // table is refused. An unknown name gives -1.
    const Label label = static_cast<Label>(symbols->Find(non_terminal));
    if (label < 0) {
      return Res(INITIALIZATION_ERROR,
                 "PrewalkComposeReplace: bad non-terminal label: " + non_terminal);
    }
    if (std::find(non_terminals.begin(), non_terminals.end(), label) ==
        non_terminals.end()) {
      std::string known;
      // A label without a name in the main symbols adds an empty entry, so an unnamed root
      // followed by $A and $B prints as ",$A,$B".
      for (size_t i = 0; i < non_terminals.size(); ++i) {
        if (i > 0) known += ",";
        known += symbols->Find(non_terminals[i]);
      }
      return Res(INITIALIZATION_ERROR,
                 "PrewalkComposeReplace: session resource is configured to "
                 "replace " +
                     non_terminal +
                     "but the right-hand fst does not have its corresponding "
                     "label " +
                     std::to_string(label) +
                     ". It does have these nonterminals: " + known +
                     " (if any of these are empty, the wordlist does not "
                     "contain the fst's recorded nonterminal labels)");
    }
    // Update requires every non-root label at most once and never the root;
    // the session's parameters are merged in, so either can happen here.
    if (label == clg.Root()) {
      return Res(INITIALIZATION_ERROR,
                 "PrewalkComposeReplace: session resource is configured to "
                 "replace the root non-terminal " +
                     non_terminal);
    }
    if (HasPair(pairs, label)) {
      return Res(INITIALIZATION_ERROR,
                 "PrewalkComposeReplace: session resource is configured to "
                 "replace non-terminal " +
                     non_terminal + " more than once");
    }
    const nlp_fst::StdFst* fst = nullptr;
    RETURN_IF_ERROR(manager.GetResource(pair.fst_resource(), &fst));
    // PrepareReplacementFst edits its argument in place, while the resource may serve other
    // sessions; hence the copy.
    class_fsts.push_back(std::make_unique<nlp_fst::StdVectorFst>(*fst));
    RETURN_IF_ERROR(PrepareReplacementFst(manager, *unique_prons, *verbal, pair,
                                          class_fsts.back().get(), merged.get()));
    pairs.emplace_back(label, class_fsts.back().get());
  }
  // The other non-terminals keep the class FSTs the shared graph holds.
  for (const Label label : non_terminals) {
    if (label != clg.Root() && !HasPair(pairs, label)) {
      pairs.emplace_back(label, nullptr);
    }
  }

  std::unique_ptr<ComposeReplace> graph(clg.Update(pairs, /*safe=*/true));
  if (graph == nullptr) {
    // Update refuses a class FST with fewer states than the stored replace
    // states refer to: it would be read out of range once they are expanded.
    return Res(INITIALIZATION_ERROR,
               "invalid replacement for " + symbols->Find(clg.ShortClassFst(pairs)));
  }
  std::unique_ptr<const nlp_fst::StdFst> replace;
  // Taken before graph is moved, since out->first exposes just the StdFst interface, without
  // GetReplaceFst.
  if (p.store_replace_fst()) replace.reset(graph->GetReplaceFst().Copy(false));
  out->first = std::move(graph);
  out->first_name = name + ".fst";
  out->second = std::move(merged);
  out->second_name = name + ".wordlist";
  if (replace) {
    out->third = std::move(replace);
    out->third_name = name + ".replace_fst";
  }
  return Res();
}

}  // namespace

Res PrepareReplacementFst(const ResourceManager& manager,
                          const nlp_fst::StdFst& unique_prons,
                          const nlp_fst::SymbolTable& verbal_symbols,
                          const DecoderGraphReplacePair& pair,
                          nlp_fst::StdVectorFst* fst,
                          speech::UnionSymbolTable* merged) {
  // An FST without states gets a single non-final state here, which makes it meet the test below.
  if (fst->Start() == nlp_fst::kNoStateId) fst->SetStart(fst->AddState());
  // A class that derives nothing (or only the empty string) is used as it is.
  if (fst->NumStates() == 1 && fst->NumArcs(0) == 0) {
    // With no arcs the sort order holds trivially; recording it lets a later query see it without
    // a computation.
    fst->SetProperties(nlp_fst::kILabelSorted, nlp_fst::kILabelSorted);
    return Res();
  }
  if (pair.has_symbols_resource()) {
    const nlp_fst::SymbolTable* class_symbols = nullptr;
    RETURN_IF_ERROR(manager.GetResource(pair.symbols_resource(), &class_symbols));
    // The table has to be in merged before the loop below, or words new to the session would find
    // no output key.
    RETURN_IF_ERROR(AddToWordList(pair.symbols_resource(), *class_symbols, merged));
    // Input labels go to the verbal symbols where those know the word;
    // output labels to the word list, where the first member holding the
    // word decides (a word of the main symbols keeps its main key).
    std::vector<std::pair<Label, Label>> input_map;
    std::vector<std::pair<Label, Label>> output_map;
    const size_t count = class_symbols->NumSymbols();
    for (size_t pos = 0; pos < count; ++pos) {
      const int64_t key = class_symbols->GetNthKey(pos);
      const std::string symbol = class_symbols->Find(key);
      const int64_t verbal_key = verbal_symbols.Find(symbol);
      // A word unknown to the verbal symbols is left out of the map and keeps its class key on the
      // input side. A new word with class key 2 can thus end up with input label 2 and output
      // label 1052.
      if (verbal_key >= 0) input_map.emplace_back(key, verbal_key);
      const int64_t merged_key = merged->Find(symbol);
      if (merged_key >= 0) output_map.emplace_back(key, merged_key);
    }
    nlp_fst::Relabel(fst, input_map, output_map);
    // Relabelling can break the arc order, and the composition below matches on these input
    // labels.
    nlp_fst::ArcSort(fst, nlp_fst::ILabelCompare<nlp_fst::StdArc>());
  }
  if (!pair.unique_pron_input()) {
    // Nothing of the lazy composition is kept beyond the copy.
    nlp_fst::CacheOptions cache;
    cache.gc_limit = 0;
    nlp_fst::StdVectorFst composed(nlp_fst::ComposeFst<nlp_fst::StdArc>(
        unique_prons, *fst, nlp_fst::ComposeFstOptions<nlp_fst::StdArc>(cache)));
    // A composition OpenFst refused (disagreeing symbol tables, unsorted
    // inputs) counts as an empty one.
    if (composed.Properties(nlp_fst::kError, false)) {
      return Res(INITIALIZATION_ERROR,
                 "invalid replacement for " + pair.non_terminal());
    }
    *fst = std::move(composed);
    // Removes states that lie on no successful path. If nothing matched, no state remains and the
    // start becomes kNoStateId, which the last check reports.
    nlp_fst::Connect(fst);
    // The input labels now come from unique_prons, so the earlier sort no longer counts.
    nlp_fst::ArcSort(fst, nlp_fst::ILabelCompare<nlp_fst::StdArc>());
  }
  // Passing false reads the stored property bits without computing them, so an unknown order is
  // sorted as well. This covers an FST that was neither relabelled nor composed.
  if (!fst->Properties(nlp_fst::kILabelSorted, false)) {
    nlp_fst::ArcSort(fst, nlp_fst::ILabelCompare<nlp_fst::StdArc>());
  }
  // Reached with no start state only after a composition, as the first line gives the other FSTs
  // one.
  if (fst->Start() == nlp_fst::kNoStateId) {
    return Res(INITIALIZATION_ERROR, "invalid replacement for " + pair.non_terminal());
  }
  return Res();
}

Res UpdateCLGReplace(const std::string& name, const Params& params,
                     const ResourceManager& manager, DecoderGraphComposite* out) {
  if (!params.HasExtension(DynamicDecoderGraphParams::id)) {
    return Res(INITIALIZATION_ERROR, "UpdateCLGReplace:: initialization failed");
  }
  const DynamicDecoderGraphParams& p =
      params.GetExtension(DynamicDecoderGraphParams::id);
  const nlp_fst::StdFst* clg = nullptr;
  RETURN_IF_ERROR(manager.GetResource(p.clg_replace_resource(), &clg));
  const std::string type = clg->Type();
  if (type == OLabelComposeReplaceType()) {
    const auto* graph = dynamic_cast<const OLabelComposeReplaceFst*>(clg);
    // The type string alone does not prove the C++ class, so the cast is checked too; a failed
    // cast falls through to the type error at the end.
    if (graph != nullptr) return PrewalkComposeReplace(name, p, *graph, manager, out);
  } else if (type == CompactComposeReplaceType()) {
    const auto* graph = dynamic_cast<const nlp_fst::CompactComposeReplaceFst*>(clg);
    if (graph != nullptr) return PrewalkComposeReplace(name, p, *graph, manager, out);
  }
  return Res(INITIALIZATION_ERROR,
             "UpdateCLGReplace: bad FST type for clg_replace resource: " +
                 p.clg_replace_resource() + ", type = " + type + ".");
}

DynamicDecoderGraphSessionResourceBuilder::DynamicDecoderGraphSessionResourceBuilder()
    : SessionResourceBuilderBase("DynamicDecoderGraph",
                                 CompositeSessionFactory<DecoderGraphComposite>(
                                     &UpdateCLGReplace)) {}

}  // namespace vesko
