/*
 * Converts both ways between text and 32-bit labels, by byte value or through a symbol table.
 * Results replace what the caller's output held. The loops stop at the first element they cannot
 * convert, so after a false return the output may be partly filled.
 */
#include "speech/portable/g2p/label_util.h"

#include <limits>

#include "absl/strings/str_split.h"
#include "speech/portable/fst/nlp_fst.h"

namespace speech {

bool ByteLabelUtil::StringToLabels(const std::string& text,
                                   std::vector<int32_t>* labels) const {
  labels->resize(text.size());
  // Without the unsigned cast, byte 0xC3 would become -61 instead of 195 where char is signed.
  for (size_t i = 0; i < text.size(); ++i) {
    (*labels)[i] = static_cast<unsigned char>(text[i]);
  }
  return true;
}

bool ByteLabelUtil::LabelsToString(const std::vector<int32_t>& labels,
                                   std::string* text) const {
  text->resize(labels.size());
  for (size_t i = 0; i < labels.size(); ++i) {
    if (labels[i] < 0 || labels[i] > 255) {
      LOG(ERROR) << "Invalid byte label: " << labels[i];
      return false;
    }
    (*text)[i] = static_cast<char>(labels[i]);
  }
  return true;
}

bool SymbolLabelUtil::StringToLabels(const std::string& text,
                                     std::vector<int32_t>* labels) const {
  if (symbols_ == nullptr) {
    LOG(ERROR) << "No symbol table to look symbols up in";
    return false;
  }
  const std::vector<std::string> pieces =
      absl::StrSplit(text, separator_, absl::SkipEmpty());
  labels->resize(pieces.size());
  for (size_t i = 0; i < pieces.size(); ++i) {
    const int64_t key = symbols_->Find(pieces[i]);
    // Tested before the range, since kNoSymbol is -1 and would pass as a 32-bit label.
    if (key == fst::kNoSymbol) {
      LOG(ERROR) << "Unknown symbol: " << pieces[i];
      return false;
    }
    // Narrowing would silently change the label: key 1 << 40 would become 0.
    if (key > std::numeric_limits<int32_t>::max() ||
        key < std::numeric_limits<int32_t>::min()) {
      LOG(ERROR) << "Magnitude of symbol label too large: " << key;
      return false;
    }
    (*labels)[i] = static_cast<int32_t>(key);
  }
  return true;
}

bool SymbolLabelUtil::LabelsToString(const std::vector<int32_t>& labels,
                                     std::string* text) const {
  text->clear();
  // An empty label list needs no table and yields empty text.
  if (symbols_ == nullptr && !labels.empty()) {
    LOG(ERROR) << "No symbol table to look labels up in";
    return false;
  }
  for (const int32_t label : labels) {
    // The separator goes in before the lookup, so labels 1, 9 with 9 unknown leave "k " behind.
    if (!text->empty()) text->append(separator_);
    const std::string name = symbols_->Find(label);
    if (name.empty()) {
      LOG(ERROR) << "Unknown symbol label: " << label;
      return false;
    }
    text->append(name);
  }
  return true;
}

}  // namespace speech
