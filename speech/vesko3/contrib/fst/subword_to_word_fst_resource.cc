/*
 * Turns sub-word params into FSTs that map sub-word units to words. Both create functions run the
 * same path: check that the params extension is there, load the two symbol tables, test the
 * options their own kind requires, then construct the FST and give it to the caller through out.
 * The sub-word table is a private copy, while the word table is shared with the manager, so words
 * added by an FST show up in the session's table. The builders wrap these functions and are
 * registered under separate class names.
 */
#include "speech/vesko3/contrib/fst/subword_to_word_fst_resource.h"

#include <any>
#include <set>
#include <string>

#include "speech/portable/fst/dynamic_subword_to_word_fst.h"
#include "speech/portable/fst/prefix_dictionary.h"
#include "speech/portable/fst/read_only_symbol_table.h"
#include "speech/portable/fst/subword_to_word_fst.h"
#include "speech/vesko3/contrib/fst/subword_to_word_fst_params.pb.h"
#include "speech/vesko3/core/registry.h"

namespace vesko {
namespace {

// The shared pointer stored under name, of exactly type P.
template <typename P>
Res GetShared(const ResourceManager& manager, const std::string& name, P* out) {
  std::any holder;
  RETURN_IF_ERROR(manager.GetResource(name, &holder));
  // std::any_cast throws when the held type is not exactly P; this check turns that case into a
  // status first.
  RETURN_IF_ERROR(ResourceManager::CheckResourceType(holder, name, typeid(P)));
  *out = std::any_cast<const P&>(holder);
  return Res();
}

// The pointer set here points into params and is valid only as long as params is.
Res GetParams(const Params& params, const SubWordToWordFstParams** out) {
  if (!params.HasExtension(SubWordToWordFstParams::id)) {
    return Res(INITIALIZATION_ERROR,
               "Must specify parameters of type vesko.SubWordToWordFstParams");
  }
  *out = &params.GetExtension(SubWordToWordFstParams::id);
  return Res();
}

}  // namespace

Res SubWordToWordFstSessionResourceBuilder::LoadSymbolTables(
    const SubWordToWordFstParams& params, const ResourceManager& manager,
    std::unique_ptr<nlp_fst::SymbolTable>* subwords,
    std::shared_ptr<nlp_fst::SymbolTable>* words) {
  const nlp_fst::SymbolTable* loaded = nullptr;
  RETURN_IF_ERROR(manager.GetResource(params.subword_symbols_ref(), &loaded));
  // A direct copy will do only when there is nothing to leave out and the table can be copied.
  if (params.excluded_symbol().empty() && !speech::ReadOnlySymbolTable::IsReadOnly(loaded)) {
    subwords->reset(loaded->Copy());
  } else {
    // A read-only table cannot be copied, nor asked for its name or its
    // available key: its pairs go into a plain table, in its order, keys
    // kept.
    const std::set<std::string> excluded(params.excluded_symbol().begin(),
                                         params.excluded_symbol().end());
    auto table = std::make_unique<nlp_fst::SymbolTable>("<unspecified>");
    for (const auto& item : *loaded) {
      const std::string symbol = item.Symbol();
      // Keeping the keys leaves gaps: without the symbol at key 1, the table goes from 0 to 2, and
      // the other labels mean what they did before.
      if (excluded.count(symbol) == 0) table->AddSymbol(symbol, item.Label());
    }
    *subwords = std::move(table);
  }
  // Both lookups use the filtered table, so excluding the sequence end itself makes it "not
  // found". An empty value passes; whether it is required is up to the create functions.
  if (!params.sequence_end().empty() &&
      (*subwords)->Find(params.sequence_end()) == nlp_fst::kNoSymbol) {
    return Res(INITIALIZATION_ERROR, "sequence_end not found: " + params.sequence_end());
  }
  if (!params.word_separator().empty() &&
      (*subwords)->Find(params.word_separator()) == nlp_fst::kNoSymbol) {
    return Res(INITIALIZATION_ERROR, "word_separator not found: " + params.word_separator());
  }
  // Asks for the mutable kind exactly, so a word table stored as const is a type mismatch.
  return GetShared(manager, params.word_symbols_ref(), words);
}

Res CreateSubWordToWordFst(const Params& params, const ResourceManager& manager, StdFst** out) {
  const SubWordToWordFstParams* p = nullptr;
  RETURN_IF_ERROR(GetParams(params, &p));
  std::unique_ptr<nlp_fst::SymbolTable> subwords;
  std::shared_ptr<nlp_fst::SymbolTable> words;
  RETURN_IF_ERROR(
      SubWordToWordFstSessionResourceBuilder::LoadSymbolTables(*p, manager, &subwords, &words));
  std::shared_ptr<const speech::plexicon::PrefixDictionary> dictionary;
  std::shared_ptr<const nlp_fst::SymbolTable> units;
  // The unit table is looked up only along with a dictionary, and then it must exist. Without a
  // dictionary both pointers stay null and are passed on like that.
  if (!p->prefix_dictionary_ref().empty()) {
    RETURN_IF_ERROR(GetShared(manager, p->prefix_dictionary_ref(), &dictionary));
    RETURN_IF_ERROR(GetShared(manager, p->prefix_symbols_ref(), &units));
  }
  // Tested after loading, so a missing table is reported before a missing separator. An empty
  // sequence end is accepted here, unlike in the dynamic FST.
  if (p->word_separator().empty()) {
    return Res(INITIALIZATION_ERROR, "word_separator required");
  }
  std::unique_ptr<speech::SubWordToWordFst> fst = speech::CreateSubWordToWordFst(
      *subwords, std::move(words), p->word_separator(), p->sequence_end(), p->max_word_length(),
      std::move(dictionary), std::move(units));
  if (fst == nullptr) return Res(INITIALIZATION_ERROR, "CreateSubWordToWordFst failed");
  *out = fst.release();
  return Res();
}

Res CreateDynamicSubWordToWordFst(const Params& params, const ResourceManager& manager,
                                  StdFst** out) {
  const SubWordToWordFstParams* p = nullptr;
  RETURN_IF_ERROR(GetParams(params, &p));
  std::unique_ptr<nlp_fst::SymbolTable> subwords;
  std::shared_ptr<nlp_fst::SymbolTable> words;
  RETURN_IF_ERROR(
      SubWordToWordFstSessionResourceBuilder::LoadSymbolTables(*p, manager, &subwords, &words));
  speech::DynamicSubWordToWordFstOptions options;
  options.word_piece_model = p->word_piece_model();
  // Word pieces drop the separator, but LoadSymbolTables has already checked it, so one that is
  // set must be a sub-word symbol in this mode too.
  options.word_separator = p->word_piece_model() ? "" : p->word_separator();
  options.sequence_end = p->sequence_end();
  options.max_word_length = p->max_word_length();
  options.enforce_structure = p->enforce_structure();
  if (options.sequence_end.empty()) return Res(INITIALIZATION_ERROR, "sequence_end required");
  if (!options.word_piece_model && options.word_separator.empty()) {
    return Res(INITIALIZATION_ERROR, "word_separator required");
  }
  *out = new speech::DynamicSubWordToWordFst(options, *subwords, std::move(words));
  return Res();
}

SubWordToWordFstSessionResourceBuilder::SubWordToWordFstSessionResourceBuilder()
    : SessionResourceBuilderBase("SubWordToWordFst",
                                 SessionFactory<StdFst>(&CreateSubWordToWordFst)) {}

DynamicSubWordToWordFstSessionResourceBuilder::DynamicSubWordToWordFstSessionResourceBuilder()
    : SessionResourceBuilderBase("DynamicSubWordToWordFst",
                                 SessionFactory<StdFst>(&CreateDynamicSubWordToWordFst)) {}

REGISTER_CLASS(SubWordToWordFstSessionResourceBuilder);
REGISTER_CLASS(DynamicSubWordToWordFstSessionResourceBuilder);

}  // namespace vesko
