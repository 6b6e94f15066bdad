// Stages 1 and 2 of the phrase compiler and the construction of G; the
// OpenFst algorithms of stage 3 are in phrase_compiler_fst.cc.
#include "speech/vesko3/context/phrase_compiler.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "base/logging.h"
#include "speech/common/error_code.h"
#include "speech/vesko3/context/redacted_text.h"

namespace vesko {
namespace {

using nlp_fst::StdArc;

constexpr char kUnspecified[] = "<unspecified>";
constexpr char kEpsilon[] = "<epsilon>";

std::vector<std::string> Tokens(const std::string& text) {
  return absl::StrSplit(text, ' ', absl::SkipEmpty());
}

// True when some variant of form has no token, so the word may go unspoken.
bool HasEmptyVariant(const SpokenForms& form) {
  for (const std::string& variant : form.variant()) {
    if (Tokens(variant).empty()) return true;
  }
  return false;
}

std::unique_ptr<nlp_fst::SymbolTable> NewTable() {
  auto table = std::make_unique<nlp_fst::SymbolTable>(kUnspecified);
  table->AddSymbol(kEpsilon, 0);
  return table;
}

// The bytes of the phrase's text: the class member as it arrived, spaces
// included, or its written words with a space between each two when they are
// longer (a phrase-level transformer may lengthen the text, and a phrase
// built without the extractor has no original).
size_t TextBytes(const WrittenPhrase& written) {
  size_t joined = 0;
  for (const std::string& word : written.written_word()) joined += word.size() + 1;
  if (joined > 0) --joined;
  return std::max(written.original_phrase().size(), joined);
}

// The bytes of all the phrase's spoken variants, a space between each two:
// what stage 1 looks up and G spells out.
size_t SpokenBytes(const SpokenPhrase& spoken) {
  size_t bytes = 0;
  for (const SpokenForms& form : spoken.spoken_forms()) {
    for (const std::string& variant : form.variant()) bytes += variant.size() + 1;
  }
  return bytes > 0 ? bytes - 1 : 0;
}

// Why the phrase is too long to compile, or "" when it is not.
std::string LengthError(const TranscribablePhrase& phrase, size_t limit) {
  if (const size_t bytes = TextBytes(phrase.written_phrase()); bytes > limit) {
    return absl::StrCat("Phrase of ", bytes, " bytes is longer than ", limit, ".");
  }
  if (const size_t bytes = SpokenBytes(phrase.spoken_phrase()); bytes > limit) {
    return absl::StrCat("Spoken forms of ", bytes, " bytes are longer than ", limit, ".");
  }
  return "";
}

bool Usable(float weight) { return std::isfinite(weight) && weight > 0.0f; }

// " (entry N of the list)", N counting from 1, for a phrase whose class
// member's position is known: the redacted log names the dropped member so.
std::string ListPosition(const TranscribablePhrase& phrase) {
  if (!phrase.written_phrase().has_position()) return "";
  return absl::StrCat(" (entry ", int64_t{phrase.written_phrase().position()} + 1,
                      " of the list)");
}

// The phrase's spoken phrase as FillUnspokenForms completes it. When that
// would change nothing (one form with a variant per written word, as the
// extractor gives with a verbalizer) it is the phrase's own, uncopied: the
// copy through reflection cost more than the rest of stage 1. Otherwise
// *filled, the completed copy. *status is FillUnspokenForms's: a phrase whose
// forms do not match its words is refused, and its spoken phrase left as it is.
const SpokenPhrase& FilledSpokenPhrase(const TranscribablePhrase& phrase, SpokenPhrase* filled,
                                       Res* status) {
  const SpokenPhrase& spoken = phrase.spoken_phrase();
  bool complete = spoken.spoken_forms_size() == phrase.written_phrase().written_word_size();
  for (int i = 0; complete && i < spoken.spoken_forms_size(); ++i) {
    complete = spoken.spoken_forms(i).variant_size() > 0;
  }
  *status = Res();
  if (complete) return spoken;
  *filled = spoken;
  *status = FillUnspokenForms(phrase.written_phrase(), filled);
  return *filled;
}

}  // namespace

std::string MonophoneSymbolName(std::string_view phone) {
  if (phone.empty() || phone == kEpsilon) return "";
  return std::string(phone) + ".monophone";
}

Res FillUnspokenForms(const WrittenPhrase& written_phrase, SpokenPhrase* spoken_phrase) {
  const int words = written_phrase.written_word_size();
  if (const int forms = spoken_phrase->spoken_forms_size(); forms != 0 && forms != words) {
    return Res(INVALID_PARAMETER, absl::StrCat("Phrase has ", words, " written words and ", forms,
                                               " spoken forms."));
  }
  if (spoken_phrase->spoken_forms_size() == 0) {
    for (int i = 0; i < words; ++i) spoken_phrase->add_spoken_forms();
  }
  for (int i = 0; i < spoken_phrase->spoken_forms_size(); ++i) {
    SpokenForms* form = spoken_phrase->mutable_spoken_forms(i);
    if (form->variant_size() == 0) form->add_variant(written_phrase.written_word(i));
  }
  return Res::OK();
}

PhraseCompiler::PhraseCompiler(const PronGeneratorInterface* pron_generator,
                               const nlp_fst::SymbolTable* phone_symbols,
                               const nlp_fst::SymbolTable* grapheme_symbols,
                               const nlp_fst::SymbolTable* word_symbols)
    : pron_generator_(pron_generator),
      phone_symbols_(phone_symbols),
      grapheme_symbols_(grapheme_symbols),
      word_symbols_(word_symbols) {
  CHECK(pron_generator_ != nullptr) << "'pron_generator' Must be non NULL";
  CHECK(phone_symbols_ != nullptr) << "'phone_symbols' Must be non NULL";
  CHECK(grapheme_symbols_ != nullptr) << "'grapheme_symbols' Must be non NULL";
  CHECK(word_symbols_ != nullptr) << "'word_symbols' Must be non NULL";
}

void PhraseCompiler::BuildPronDict(const std::vector<TranscribablePhrase>& phrases,
                                   speech::PronDict* dict,
                                   std::vector<TranscribablePhrase>* accepted) const {
  std::unique_ptr<nlp_fst::SymbolTable> owned_units = NewTable();
  for (const auto& it : *phone_symbols_) {
    if (it.Label() == 0) continue;
    owned_units->AddSymbol(MonophoneSymbolName(it.Symbol()));
  }
  nlp_fst::SymbolTable* units = owned_units.get();
  dict->set_phone_table(std::move(owned_units));

  for (const TranscribablePhrase& phrase : phrases) {
    if (const std::string error = LengthError(phrase, kMaxPhraseBytes); !error.empty()) {
      // Not quoted: the log names neither the phrase nor its words.
      LOG(WARNING) << "Phrase not compiled" << ListPosition(phrase) << ": " << error;
      continue;
    }
    SpokenPhrase filled;
    Res status;
    const SpokenPhrase& spoken = FilledSpokenPhrase(phrase, &filled, &status);
    // The message logged for a failure; a generator's own message may quote
    // the word, so only its code is logged.
    std::string log_message = status.Message();
    bool unspoken = true;
    for (const SpokenForms& form : spoken.spoken_forms()) {
      if (!HasEmptyVariant(form)) unspoken = false;
    }
    if (status.ok() && unspoken) {
      status = Res(INVALID_PARAMETER, "Phrase can be unspoken.");
      log_message = status.Message();
    }
    for (int f = 0; status.ok() && f < spoken.spoken_forms_size(); ++f) {
      for (const std::string& variant : spoken.spoken_forms(f).variant()) {
        for (const std::string& token : Tokens(variant)) {
          if (word_symbols_->Find(token) != nlp_fst::kNoSymbol) {
            units->AddSymbol(token);
            status = dict->AddPronUnweighted(token, token);
            log_message = status.Message();
            if (!status.ok()) break;
            continue;
          }
          std::vector<std::string> prons;
          status = pron_generator_->GetProns(token, &prons);
          if (!status.ok()) {
            log_message = "pronunciation generator error " +
                          speech::ErrorCodeTable::CodeToString(status.code());
            break;
          }
          bool added = false;
          for (const std::string& pron : prons) {
            if (pron.empty()) continue;
            std::vector<std::string> phones;
            for (const std::string& phone : Tokens(pron)) {
              phones.push_back(MonophoneSymbolName(phone));
            }
            status = dict->AddPronUnweighted(token, absl::StrJoin(phones, " "));
            log_message = status.Message();
            if (!status.ok()) break;
            added = true;
          }
          if (status.ok() && !added) {
            status = Res(INVALID_PARAMETER,
                         absl::StrCat("No prons found for '", RedactedText(token), "'"));
            log_message = status.Message();
          }
          if (!status.ok()) break;
        }
        if (!status.ok()) break;
      }
    }
    if (!status.ok()) {
      LOG(WARNING) << "Phrase not compiled" << ListPosition(phrase) << ": "
                   << RedactedCopy(phrase).ShortDebugString() << ": " << log_message;
      continue;
    }
    accepted->push_back(phrase);
  }
}

void PhraseCompiler::NormalizeWeights(std::vector<TranscribablePhrase>* accepted) {
  bool all_usable = true;
  double sum = 0.0;
  for (const TranscribablePhrase& phrase : *accepted) {
    const float weight = phrase.written_phrase().weight();
    if (!Usable(weight)) all_usable = false;
    sum += weight;
  }
  const double n = static_cast<double>(accepted->size());
  for (TranscribablePhrase& phrase : *accepted) {
    WrittenPhrase* written = phrase.mutable_written_phrase();
    if (!all_usable) {
      written->set_weight(1.0f);
    } else {
      written->set_weight(static_cast<float>(written->weight() / sum * n));
    }
  }
}

void PhraseCompiler::BuildGrammar(const std::vector<TranscribablePhrase>& accepted,
                                  nlp_fst::StdVectorFst* grammar) {
  std::unique_ptr<nlp_fst::SymbolTable> inputs = NewTable();
  std::unique_ptr<nlp_fst::SymbolTable> outputs = NewTable();
  grammar->DeleteStates();
  const auto start = grammar->AddState();
  const auto final_state = grammar->AddState();
  grammar->SetStart(start);
  grammar->SetFinal(final_state, StdArc::Weight::One());

  absl::flat_hash_set<std::string> seen;
  int64_t disambiguation_count = 0;
  for (const TranscribablePhrase& phrase : accepted) {
    const WrittenPhrase& written = phrase.written_phrase();
    SpokenPhrase filled;
    Res status;
    const SpokenPhrase& spoken = FilledSpokenPhrase(phrase, &filled, &status);
    // Stage 1 accepted only phrases whose forms match their words.
    CHECK(status.ok()) << status.Message();
    const float cost = -std::log(written.weight());
    auto state = start;
    const int n = written.written_word_size();
    for (int i = 0; i < n; ++i) {
      const bool last = i == n - 1;
      const auto next = last ? final_state : grammar->AddState();
      const StdArc::Weight weight = last ? StdArc::Weight(cost) : StdArc::Weight::One();
      const auto output = static_cast<StdArc::Label>(outputs->AddSymbol(written.written_word(i)));
      for (const std::string& variant : spoken.spoken_forms(i).variant()) {
        std::vector<StdArc::Label> labels;
        for (const std::string& token : Tokens(variant)) {
          labels.push_back(static_cast<StdArc::Label>(inputs->AddSymbol(token)));
        }
        if (!seen.insert(variant).second) {
          ++disambiguation_count;
          labels.push_back(static_cast<StdArc::Label>(kDisambiguationBase + disambiguation_count));
        }
        if (labels.empty()) {
          grammar->AddArc(state, StdArc(0, output, weight, next));
          continue;
        }
        auto from = state;
        for (size_t k = 0; k + 1 < labels.size(); ++k) {
          const auto to = grammar->AddState();
          grammar->AddArc(from, StdArc(labels[k], 0, StdArc::Weight::One(), to));
          from = to;
        }
        grammar->AddArc(from, StdArc(labels.back(), output, weight, next));
      }
      state = next;
    }
  }
  grammar->SetInputSymbols(inputs.get());
  grammar->SetOutputSymbols(outputs.get());
}

Res PhraseCompiler::CompilePhrases(const std::vector<TranscribablePhrase>& phrases,
                                   nlp_fst::StdMutableFst* fst) const {
  speech::PronDict dict;
  std::vector<TranscribablePhrase> accepted;
  BuildPronDict(phrases, &dict, &accepted);
  NormalizeWeights(&accepted);
  if (accepted.empty()) return Res::OK();

  nlp_fst::StdVectorFst grammar;
  BuildGrammar(accepted, &grammar);
  OptimizeGrammar(&grammar);

  const nlp_fst::SymbolTable& spoken = *grammar.InputSymbols();
  for (const auto& it : spoken) {
    if (it.Label() == 0) continue;
    if (dict.Find(it.Symbol()) == nullptr) {
      LOG(ERROR) << "Pron table is missing word: " << RedactedText(it.Symbol());
    }
  }
  std::vector<std::string> unused;
  for (const auto& [word, entry] : dict) {
    if (spoken.Find(word) == nlp_fst::kNoSymbol) unused.push_back(word);
  }
  for (const std::string& word : unused) RETURN_IF_ERROR(dict.DeleteWord(word));

  return ComposeWithLexicon(grammar, dict, fst);
}

}  // namespace vesko
