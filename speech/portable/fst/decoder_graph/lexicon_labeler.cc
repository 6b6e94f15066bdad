/*
 * Turns a word and its phone names into label sequences, one pronunciation per call. The
 * constructor indexes the phone names and settles whether composed words may be split; GetLabels
 * then resolves the word, the phones, the pronunciation-specific label and the disambiguation
 * symbol, in that order. The counters and both tables carry over from call to call, so the labels
 * depend on the order in which pronunciations arrive. BuildWordMap reads what those calls recorded
 * and so belongs after the last of them.
 */
#include "speech/portable/fst/decoder_graph/lexicon_labeler.h"

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "base/logging.h"

namespace speech {

LexiconLabeler::LexiconLabeler(const LexiconTransducerOptions& options,
                               const nlp_fst::SymbolTable& word_symbols,
                               const nlp_fst::SymbolTable& phone_symbols)
    : options_(options), word_symbols_(word_symbols), phone_symbols_(phone_symbols) {
  phone_labels_.reserve(phone_symbols_.NumSymbols());
  for (const auto& it : phone_symbols_) {
    phone_labels_.emplace(it.Symbol(), static_cast<int32_t>(it.Label()));
  }
  CheckComposedWordDelimiter();
}

void LexiconLabeler::CheckComposedWordDelimiter() {
  const std::string& delimiter = options_.composed_word_delimiter;
  // Zero first, so that each early return below leaves splitting off.
  delimiter_ = 0;
  if (delimiter.empty()) return;
  if (delimiter.size() > 1) {
    LOG(WARNING) << "Symbol '" << delimiter
                 << "' for ComposedWordDelimiter must be a single character, "
                    "disabling ComposedWordDelimiter";
    return;
  }
  const char c = delimiter[0];
  // A word that already holds the character could not be told from a composed one.
  for (const auto& it : word_symbols_) {
    if (it.Symbol().find(c) != std::string::npos) {
      LOG(WARNING) << "Symbol '" << c << "' already in use: '" << it.Symbol()
                   << "'. Disabling ComposedWordDelimiter";
      return;
    }
  }
  delimiter_ = c;
}

int32_t LexiconLabeler::WordLabel(const std::string& word,
                                  std::vector<int32_t>* parts) {
  // The whole word is tried first: a composed word is split only until it has a symbol of its own,
  // and later calls return here with parts still empty.
  const int64_t key = word_symbols_.Find(word);
  if (key != nlp_fst::kNoSymbol) return static_cast<int32_t>(key);
  if (delimiter_ == 0) return -1;
  CHECK(parts != nullptr) << "split_words != nullptr ";
  for (absl::string_view piece :
       absl::StrSplit(word, delimiter_, absl::SkipEmpty())) {
    const int64_t part = word_symbols_.Find(std::string(piece));
    if (part == nlp_fst::kNoSymbol) {
      LOG(ERROR) << "No symbol for word: " << piece;
      return -1;
    }
    parts->push_back(static_cast<int32_t>(part));
  }
  // Added only once all parts are known, so a failed split leaves no symbol for the word.
  return static_cast<int32_t>(word_symbols_.AddSymbol(word));
}

int32_t LexiconLabeler::PronunciationLabel(int32_t label, int32_t n) {
  int32_t result = label;
  if (n > 0) {
    result = static_cast<int32_t>(word_symbols_.AddSymbol(absl::StrCat(
        word_symbols_.Find(label), options_.unique_pronunciation_separator, n)));
  }
  word_map_source_[result] = label;
  return result;
}

Status LexiconLabeler::GetLabels(const std::string& word,
                                 const std::vector<std::string>& phones,
                                 std::vector<int32_t>* word_labels,
                                 std::vector<int32_t>* phone_labels) {
  word_labels->clear();
  int32_t label = WordLabel(word, word_labels);
  if (label < 0) {
    return Status(MISSING_WORD, absl::StrCat("No symbol for word token: '", word, "'"));
  }
  // n is the number of earlier pronunciations, 0 for the first. A call that then fails on a phone
  // has used up its number too.
  const int32_t n = pron_counts_[label]++;

  phone_labels->clear();
  for (const std::string& phone : phones) {
    auto found = phone_labels_.find(phone);
    if (found == phone_labels_.end()) {
      return Status(MISSING_PHONE, absl::StrCat("Phone not found: '", phone, "'"));
    }
    phone_labels->push_back(found->second);
  }

  // Part labels are present only at the first sight of a composed word, which is neither renamed
  // nor recorded for the word map.
  if (word_labels->empty()) {
    if (options_.unique_pronunciations) label = PronunciationLabel(label, n);
    word_labels->push_back(label);
  }

  if (options_.use_disambiguation) {
    std::string name;
    if (options_.word_sync_disambiguation) {
      name = absl::StrCat(options_.word_disambiguation_prefix,
                          word_symbols_.Find(label));
    } else {
      // Counted on the bare phones, before the symbol is appended: w and v, both with phones "a
      // b", get ___1 and ___2, which keeps homophones apart.
      const int32_t count = ++disambiguation_counts_[*phone_labels];
      name = absl::StrCat(options_.disambiguation_prefix, count);
    }
    phone_labels->push_back(static_cast<int32_t>(phone_symbols_.AddSymbol(name)));
  }
  return Status::OK();
}

void LexiconLabeler::BuildWordMap(nlp_fst::StdVectorFst* word_map) const {
  using Arc = nlp_fst::StdArc;
  word_map->DeleteStates();
  const auto state = word_map->AddState();
  word_map->SetStart(state);
  word_map->SetFinal(state, Arc::Weight::One());
  for (const auto& [label, word] : word_map_source_) {
    if (label < 1) continue;
    word_map->AddArc(state, Arc(label, word, Arc::Weight::One(), state));
  }
  nlp_fst::ArcSort(word_map, nlp_fst::OLabelCompare<Arc>());
}

}  // namespace speech
