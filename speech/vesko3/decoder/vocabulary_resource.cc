/*
 * Turns vocabulary parameters into a new vocabulary object. The symbol tables are looked up first,
 * then the unknown word's key, and then each table is checked for the operation its role requires,
 * so construction starts only when everything is in place. The shared and the session builder both
 * go through the same function and use the same class name.
 */
#include "speech/vesko3/decoder/vocabulary_resource.h"

#include <memory>
#include <string>

#include "absl/strings/str_cat.h"
#include "speech/portable/fst/read_only_symbol_table.h"
#include "speech/vesko3/decoder/vocabulary_params.pb.h"
#include "speech/vesko3/fst/mmap_symbol_table.h"

namespace vesko {
namespace {

// The read-only tables stop the process on the operations they lack, so
// those are refused here with a status instead.
Res CheckEnumerable(const nlp_fst::SymbolTable& table, const std::string& ref) {
  // The concrete type decides; ref serves only to name the table in the message.
  if (dynamic_cast<const nlp_fst::MMapSymbolTable*>(&table) != nullptr) {
    return Res(INITIALIZATION_ERROR,
               absl::StrCat("symbol table '", ref,
                            "' cannot enumerate its symbols (memory-mapped "
                            "symbol table)"));
  }
  return Res();
}

Res CheckAvailableKey(const nlp_fst::SymbolTable& table, const std::string& ref) {
  if (speech::ReadOnlySymbolTable::IsReadOnly(&table)) {
    return Res(INITIALIZATION_ERROR,
               absl::StrCat("symbol table '", ref,
                            "' cannot report its next available key "
                            "(read-only symbol table)"));
  }
  return Res();
}

}  // namespace

// Leaves *out unassigned on every failure path, so callers must look at the status first.
Res BuildVocabulary(const Params& params, const ResourceManager& manager,
                    speech_decoder::Vocabulary** out) {
  if (!params.HasExtension(VocabularyParams::id)) {
    return Res(INITIALIZATION_ERROR, "VocabularyParams not found");
  }
  const VocabularyParams& vocabulary = params.GetExtension(VocabularyParams::id);
  const nlp_fst::SymbolTable* symbols = nullptr;
  RETURN_IF_ERROR(manager.GetResource(vocabulary.symbols_ref(), &symbols));
  const nlp_fst::SymbolTable* intersection = nullptr;
  if (vocabulary.has_intersection_symbols_ref()) {
    RETURN_IF_ERROR(
        manager.GetResource(vocabulary.intersection_symbols_ref(), &intersection));
  }
  // The default applies only when the field is absent; a word set explicitly is used as it stands,
  // even if empty.
  const std::string unknown_word =
      vocabulary.has_unknown_word() ? vocabulary.unknown_word() : "<UNK>";
  // Searched in the main table even when an intersection is configured, so the unknown word must
  // be listed there. Find reports a missing symbol as -1.
  const int64_t unknown_key = symbols->Find(unknown_word);
  if (unknown_key == -1) {
    return Res(INITIALIZATION_ERROR,
               absl::StrCat("missing symbol '", unknown_word, "'"));
  }
  // Each table is tested only for its own role. A read-only table that is not memory-mapped can
  // therefore serve as the intersection, but is refused as the main table beside one.
  if (intersection != nullptr) {
    RETURN_IF_ERROR(CheckAvailableKey(*symbols, vocabulary.symbols_ref()));
    RETURN_IF_ERROR(
        CheckEnumerable(*intersection, vocabulary.intersection_symbols_ref()));
    *out = new speech_decoder::VocabularyIntersection(
        *symbols, *intersection, static_cast<int32_t>(unknown_key));
  } else {
    // Without an intersection the main table is the one enumerated, and its next available key is
    // not needed.
    RETURN_IF_ERROR(CheckEnumerable(*symbols, vocabulary.symbols_ref()));
    *out = new speech_decoder::Vocabulary(*symbols,
                                          static_cast<int32_t>(unknown_key));
  }
  return Res();
}

VocabularyResourceBuilder::VocabularyResourceBuilder()
    : ResourceBuilderBase(
          "Vocabulary",
          DependentFactory<speech_decoder::Vocabulary>(
              [](const Params& params, const Dirs& /*dirs*/,
                 const ResourceManager& manager, speech_decoder::Vocabulary** out) {
                // The directories are dropped because the vocabulary is built from resources
                // already in the manager.
                return BuildVocabulary(params, manager, out);
              })) {}

// BuildVocabulary is passed directly here, since the session factory supplies no directories to
// discard.
VocabularySessionResourceBuilder::VocabularySessionResourceBuilder()
    : SessionResourceBuilderBase("Vocabulary",
                                 SessionFactory<speech_decoder::Vocabulary>(
                                     &BuildVocabulary)) {}

}  // namespace vesko
