/*
 * Turns a sequence of label ids into a transcript and a list of SemanticInfo messages. Ids below
 * semantic_class_start_id are words and the rest are tags. Convert takes the leading words as the
 * transcript, then reads a tag and its value in turn, using AppendWords for both kinds of text.
 * Each id is looked up through SymbolOf, and an unknown one ends the conversion with an error.
 */
#include "speech/s2p/inference/label_ids_to_semantic_info_converter.h"

#include "absl/strings/str_cat.h"
#include "base/logging.h"

namespace speech {
namespace s2p {
namespace {

bool IsEmpty(const LabeledValue& v) { return !v.has_label() && !v.has_value(); }

bool IsEmpty(const SemanticInfo& info) {
  return IsEmpty(info.vertical()) && IsEmpty(info.intent()) && info.args_size() == 0 &&
         info.sub_intents_size() == 0 && !info.has_score();
}

}  // namespace

LabelIdsToSemanticInfoConverter::LabelIdsToSemanticInfoConverter(
    const nlp_fst::SymbolTable* sym_table, const LabelIdsToSemanticInfoParams& params)
    : sym_table_(sym_table),
      params_(params),
      special_syms_to_ignore_(params.special_syms_to_ignore().begin(),
                              params.special_syms_to_ignore().end()) {
  // An unset symbol is allowed and needs no table, but one that is set must be in the table or the
  // process stops. ParamsError tests the same conditions and returns a message, so a caller can
  // run it first.
  for (const std::string* sym : {&params_.vertical_sym(), &params_.intent_sym()}) {
    if (sym->empty()) continue;
    CHECK(sym_table_) << "sym_table_";
    const int64_t key = sym_table_->Find(*sym);
    CHECK(nlp_fst::kNoSymbol != key) << "nlp_fst::kNoSymbol != key";
  }
}

std::string LabelIdsToSemanticInfoConverter::ParamsError(
    const nlp_fst::SymbolTable* sym_table, const LabelIdsToSemanticInfoParams& params) {
  const std::pair<const char*, const std::string*> fields[] = {
      {"vertical_sym", &params.vertical_sym()}, {"intent_sym", &params.intent_sym()}};
  for (const auto& [name, sym] : fields) {
    if (sym->empty()) continue;
    if (sym_table == nullptr) {
      return absl::StrCat(name, " '", *sym, "' is set but there is no symbol table");
    }
    if (sym_table->Find(*sym) == nlp_fst::kNoSymbol) {
      return absl::StrCat(name, " '", *sym, "' is not in the symbol table");
    }
  }
  // An empty result means the parameters are acceptable to the constructor.
  return "";
}

// An empty symbol counts as not found. Without a table each id is therefore unknown, and Convert
// succeeds only for an empty label list.
bool LabelIdsToSemanticInfoConverter::SymbolOf(int32_t id, std::string* symbol) const {
  *symbol = sym_table_ != nullptr ? sym_table_->Find(id) : std::string();
  return !symbol->empty();
}

void LabelIdsToSemanticInfoConverter::AppendLabel(const std::string& symbol,
                                                  std::string* text) const {
  if (!text->empty() && params_.add_space_between_labels()) text->push_back(' ');
  // Tested before the ignore set, so the space symbol yields a space even when it is listed there
  // too. An unset space_sym matches nothing, as symbols that get here are not empty.
  if (symbol == params_.space_sym()) {
    text->push_back(' ');
  } else if (special_syms_to_ignore_.count(symbol) == 0) {
    text->append(symbol);
  }
}

// Appends words from start up to the next tag and returns the index of the first label not
// consumed, or -1 with *bad_id set. With take_tag, a tag met while text is still empty is consumed
// as the text itself. If tags start at 100, labels {101, 102} read from index 1 give the symbol of
// 102 as the value and return 2.
int LabelIdsToSemanticInfoConverter::AppendWords(const std::vector<int32_t>& labels,
                                                 int start, bool take_tag, std::string* text,
                                                 int32_t* bad_id) const {
  const int64_t first_tag = params_.semantic_class_start_id();
  std::string symbol;
  int i = start;
  for (; i < static_cast<int>(labels.size()) && labels[i] < first_tag; ++i) {
    if (!SymbolOf(labels[i], &symbol)) {
      *bad_id = labels[i];
      return -1;
    }
    AppendLabel(symbol, text);
  }
  if (i == static_cast<int>(labels.size())) return i;
  if (take_tag && text->empty()) {
    if (!SymbolOf(labels[i], &symbol)) {
      *bad_id = labels[i];
      return -1;
    }
    AppendLabel(symbol, text);
    return i + 1;
  }
  return i;
}

// On failure the outputs may hold what was converted before the unknown id, so callers should use
// them only when this returns true. *error is written only on failure.
bool LabelIdsToSemanticInfoConverter::Convert(const std::vector<int32_t>& labels,
                                              std::string* transcript,
                                              std::vector<SemanticInfo>* semantic_infos,
                                              std::string* error) const {
  transcript->clear();
  semantic_infos->clear();
  int32_t bad_id = 0;
  auto not_found = [&](int32_t id) {
    *error = absl::StrCat("Not found Id ", id);
    return false;
  };
  int i = AppendWords(labels, 0, /*take_tag=*/false, transcript, &bad_id);
  if (i < 0) return not_found(bad_id);

  SemanticInfo current;
  std::string symbol;
  while (i < static_cast<int>(labels.size())) {
    if (!SymbolOf(labels[i], &symbol)) return not_found(labels[i]);
    ++i;
    LabeledValue* entry;
    if (symbol == params_.vertical_sym()) {
      // A second vertical closes the current message and starts another; a second intent does the
      // same. The tags vertical, intent, argument, intent give two messages, the second holding
      // only an intent.
      if (current.has_vertical()) {
        semantic_infos->push_back(current);
        current.Clear();
      }
      entry = current.mutable_vertical();
    } else if (symbol == params_.intent_sym()) {
      if (current.has_intent()) {
        semantic_infos->push_back(current);
        current.Clear();
      }
      entry = current.mutable_intent();
    } else {
      // A tag that is neither symbol becomes an argument of the current message, even before any
      // vertical or intent has been seen.
      entry = current.add_args();
    }
    entry->set_label(symbol);
    i = AppendWords(labels, i, /*take_tag=*/true, entry->mutable_value(), &bad_id);
    if (i < 0) return not_found(bad_id);
  }
  // Pushes the last message, which no later tag has closed. It is empty when the labels held no
  // tags, and then only the transcript is returned.
  if (!IsEmpty(current)) semantic_infos->push_back(current);
  return true;
}

}  // namespace s2p
}  // namespace speech
