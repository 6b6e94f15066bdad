// PronDict: the in-memory pronunciation dictionary, the input of the lexicon
// transducer compiler.
//
// Each word holds an ordered list of distinct pronunciations (phone names
// separated by spaces), each with a tropical cost. Whether a word's
// pronunciations carry weights is fixed by its first pronunciation. Words
// iterate in insertion order, so whatever walks the dictionary (the lexicon
// builders) sees the same order on every run.
//
// The text format, one pronunciation a line:
//   word [probability] phone...
// Fields are separated by spaces and tabs (a carriage return is part of a
// field). A probability is recognised only as the first field after the word,
// when at least one phone follows it, it contains '.' or 'e' and parses whole
// as a number; its cost is -ln(probability), and a probability <= 0 ignores
// the line. Reading stops at the first failing line; what was added before it
// stays.
//
// A plain value object; not thread-safe.
#ifndef SPEECH_PORTABLE_FST_DECODER_GRAPH_PRON_DICT_H_
#define SPEECH_PORTABLE_FST_DECODER_GRAPH_PRON_DICT_H_

#include <istream>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/string_view.h"
#include "speech/common/status.h"

namespace fst {
class SymbolTable;
}  // namespace fst

namespace speech {

class PronDict {
 public:
  struct Pron {
    std::string text;
    float weight = 0.0f;  // a tropical cost; 0 (within 2^-18) when unweighted
  };
  using PronList = std::vector<Pron>;
  struct Entry {
    PronList prons;  // insertion order, no two with the same text
    bool has_weight = false;
  };
  // (word, entry) pairs in insertion order.
  using Words = std::list<std::pair<std::string, Entry>>;
  using const_iterator = Words::const_iterator;

  PronDict();
  ~PronDict();
  PronDict(const PronDict&) = delete;
  PronDict& operator=(const PronDict&) = delete;

  // Adds pron to word. An unweighted add must pass a weight that is 0 within
  // 2^-18. A pronunciation the word already has is kept once; a weighted
  // re-add keeps the smaller cost. A failed add changes nothing.
  Status AddPron(const std::string& word, const std::string& pron,
                 bool has_weight, float weight);
  Status AddPronUnweighted(const std::string& word, const std::string& pron) {
    return AddPron(word, pron, false, 0.0f);
  }
  Status AddPronWeighted(const std::string& word, const std::string& pron,
                         float weight) {
    return AddPron(word, pron, true, weight);
  }
  Status DeleteWord(const std::string& word);

  // The word's pronunciations; the empty list for an absent word.
  const PronList& GetProns(absl::string_view word) const;
  // The word's entry, or null for an absent word.
  const Entry* Find(absl::string_view word) const;

  void Clear();
  int32_t num_prons() const { return num_prons_; }
  size_t num_words() const { return words_.size(); }

  // Clear, then read the text format. The path is opened in binary mode;
  // failure is PRONTABLE_OPEN_FAILURE with the path as message. A line that
  // is refused stops the read with PRONTABLE_SYNTAX_ERROR, "line <n>
  // '<text>': <what is wrong>", which ReadFromFile prefixes with
  // "Pronunciation dictionary <path>: "; the lines before it stay read.
  Status ReadFromFile(const std::string& path);
  Status ReadFromStream(std::istream& in);

  const_iterator begin() const { return words_.begin(); }
  const_iterator end() const { return words_.end(); }

  // An optional phone table that travels with the dictionary; absent by
  // default. The dictionary itself never reads it.
  const fst::SymbolTable* phone_table() const { return phone_table_.get(); }
  void set_phone_table(std::unique_ptr<fst::SymbolTable> table);

 private:
  Status ParseLine(const std::string& line);

  Words words_;
  // Keys view the words held by words_ (list nodes never move).
  absl::flat_hash_map<absl::string_view, Words::iterator> index_;
  int32_t num_prons_ = 0;
  std::unique_ptr<fst::SymbolTable> phone_table_;
};

}  // namespace speech

#endif  // SPEECH_PORTABLE_FST_DECODER_GRAPH_PRON_DICT_H_
