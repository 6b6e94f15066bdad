// LexiconLabeler: turns one dictionary pronunciation (a word and its phone
// names) into the output and input labels of its path in the lexicon
// transducer L.
//
// It splits composed words ("new|york") into their known parts, gives every
// pronunciation after a word's first its own word symbol when unique
// pronunciations are on, closes each pronunciation with a disambiguation
// symbol, and records which pronunciation-specific word label stands for
// which word (the word map FST). It extends its own copies of the word and
// phone tables; the lexicon builder hands them on. Single-threaded.
#ifndef SPEECH_PORTABLE_FST_DECODER_GRAPH_LEXICON_LABELER_H_
#define SPEECH_PORTABLE_FST_DECODER_GRAPH_LEXICON_LABELER_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "speech/common/status.h"
#include "speech/portable/fst/nlp_fst.h"

namespace speech {

// What the lexicon builders and their labeler are told by the compiler.
struct LexiconTransducerOptions {
  // Every pronunciation after a word's first gets a word symbol of its own.
  bool unique_pronunciations = false;
  // Every pronunciation ends with a disambiguation symbol.
  bool use_disambiguation = true;
  // Disambiguation symbols are named after the word label instead of
  // numbered per phone sequence.
  bool word_sync_disambiguation = false;
  // The dictionary's pronunciation costs go on the paths.
  bool weighted_pronunciations = false;
  // Joins the parts of a composed word; anything but one character disables
  // composed words.
  std::string composed_word_delimiter = "|";
  std::string unique_pronunciation_separator = "___";
  std::string word_disambiguation_prefix = "___";
  std::string disambiguation_prefix = "___";
};

class LexiconLabeler {
 public:
  LexiconLabeler(const LexiconTransducerOptions& options,
                 const nlp_fst::SymbolTable& word_symbols,
                 const nlp_fst::SymbolTable& phone_symbols);

  // The labels of one pronunciation of word. word_labels gets one label, or
  // the part labels of a composed word (first pronunciation only); phone
  // labels get the phones' labels and, with disambiguation, the closing
  // disambiguation symbol. MISSING_WORD or MISSING_PHONE when a word, part or
  // phone has no symbol; symbols added before the failure stay.
  Status GetLabels(const std::string& word, const std::vector<std::string>& phones,
                   std::vector<int32_t>* word_labels,
                   std::vector<int32_t>* phone_labels);

  // Makes word_map a one-state transducer (start and final) with a self-loop
  // (pronunciation-specific label : word label) per recorded label, sorted by
  // output label.
  void BuildWordMap(nlp_fst::StdVectorFst* word_map) const;

  const nlp_fst::SymbolTable& word_symbols() const { return word_symbols_; }
  const nlp_fst::SymbolTable& phone_symbols() const { return phone_symbols_; }

 private:
  void CheckComposedWordDelimiter();
  // The label of word, adding a composed word to the table (with its part
  // labels in parts); -1 when there is none.
  int32_t WordLabel(const std::string& word, std::vector<int32_t>* parts);
  // label for n = 0; else the label of "<label text><separator><n>".
  int32_t PronunciationLabel(int32_t label, int32_t n);

  const LexiconTransducerOptions options_;
  nlp_fst::SymbolTable word_symbols_;
  nlp_fst::SymbolTable phone_symbols_;
  // Built from the phone table at construction; disambiguation symbols added
  // later are never looked up by name.
  absl::flat_hash_map<std::string, int32_t> phone_labels_;
  char delimiter_ = 0;  // 0: composed words disabled
  absl::flat_hash_map<std::vector<int32_t>, int32_t> disambiguation_counts_;
  // Keyed by word label rather than indexed by it: a table's keys may be
  // sparse and large.
  std::map<int32_t, int32_t> word_map_source_;  // pronunciation label -> word label
  absl::flat_hash_map<int32_t, int32_t> pron_counts_;  // pronunciations seen
};

}  // namespace speech

#endif  // SPEECH_PORTABLE_FST_DECODER_GRAPH_LEXICON_LABELER_H_
