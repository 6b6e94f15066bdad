// speech::LabelUtil: translation between strings and FST label sequences.
//
//   ByteLabelUtil    one label per byte (0 to 255)
//   SymbolLabelUtil  separator-delimited symbol names through a symbol table
//                    (not owned; it must outlive the utility). Without a
//                    table every conversion with labels fails.
//
// Both are stateless after construction and may be shared by threads.
#ifndef SPEECH_PORTABLE_G2P_LABEL_UTIL_H_
#define SPEECH_PORTABLE_G2P_LABEL_UTIL_H_

#include <cstdint>
#include <string>
#include <vector>

namespace fst {
class SymbolTable;
}  // namespace fst

namespace speech {

class LabelUtil {
 public:
  virtual ~LabelUtil() = default;
  // Text to labels; false (after an ERROR) when the text has no labels.
  virtual bool StringToLabels(const std::string& text,
                              std::vector<int32_t>* labels) const = 0;
  // Labels to text; false (after an ERROR) when a label has no text.
  virtual bool LabelsToString(const std::vector<int32_t>& labels,
                              std::string* text) const = 0;
};

class ByteLabelUtil : public LabelUtil {
 public:
  // Each byte read as unsigned; always true.
  bool StringToLabels(const std::string& text,
                      std::vector<int32_t>* labels) const override;
  // text gets one byte per label. A label outside 0 to 255 logs "Invalid
  // byte label: " and returns false; the bytes from it on are not written.
  bool LabelsToString(const std::vector<int32_t>& labels,
                      std::string* text) const override;
};

class SymbolLabelUtil : public LabelUtil {
 public:
  SymbolLabelUtil(const fst::SymbolTable* symbols, std::string separator)
      : symbols_(symbols), separator_(std::move(separator)) {}

  // Splits at the separator, skipping empty pieces. An unknown piece logs
  // "Unknown symbol: ", a key wider than 32 bits "Magnitude of symbol label
  // too large: "; both return false.
  bool StringToLabels(const std::string& text,
                      std::vector<int32_t>* labels) const override;
  // Names joined by the separator. A label without a name logs "Unknown
  // symbol label: " and returns false with the names before it in text.
  bool LabelsToString(const std::vector<int32_t>& labels,
                      std::string* text) const override;

 private:
  const fst::SymbolTable* symbols_;
  std::string separator_;
};

}  // namespace speech

#endif  // SPEECH_PORTABLE_G2P_LABEL_UTIL_H_
