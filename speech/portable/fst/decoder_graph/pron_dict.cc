/*
 * Keeps the pronunciations of each word in a list, which gives the iteration order, and finds a
 * word's list node through a hash index. Text comes in through ReadFromFile and ReadFromStream,
 * which hand one line after another to ParseLine; that turns a probability into a cost and ends in
 * AddPron, where the rules on weights and duplicates are enforced. List, index and pronunciation
 * count must change together: the index keys view strings owned by the list nodes, so a node is
 * added before its index entry and removed after it.
 */
#include "speech/portable/fst/decoder_graph/pron_dict.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "file/file.h"
#include "speech/portable/fst/nlp_fst.h"

namespace speech {
namespace {

constexpr size_t kInitialBuckets = 193;

// The largest |weight| an unweighted pronunciation may carry.
bool NearZero(float weight) {
  if (weight == 0.0f) return true;
  if (!std::isfinite(weight)) return false;
  // The relative part takes over only above 1 and is then far below |weight| itself, so the limit
  // is in effect 2^-18, about 3.8e-6: -3e-6 passes, 1e-5 does not. Infinity must be turned away
  // before this, since it would equal its own tolerance.
  const float tolerance = std::max(std::ldexp(1.0f, -18),
                                   std::ldexp(1.0f, -18) * std::fabs(weight));
  return std::fabs(weight) <= tolerance;
}

// A probability field: contains '.' or 'e' and is a number as a whole.
bool ParseProbability(const std::string& field, double* value) {
  // A phone named "1" has neither character and stays a phone, while "1.0" and "1e-3" count as
  // probabilities. A phone named "e" gets past this test but not the last one, because strtod
  // consumes nothing of it.
  if (field.find_first_of(".e") == std::string::npos) return false;
  const char* begin = field.c_str();
  char* end = nullptr;
  *value = std::strtod(begin, &end);
  return end != begin && *end == '\0';
}

}  // namespace

PronDict::PronDict() { index_.reserve(kInitialBuckets); }

// Defined here because the header only declares SymbolTable, and unique_ptr needs the full type to
// destroy it.
PronDict::~PronDict() = default;

Status PronDict::AddPron(const std::string& word, const std::string& pron,
                         bool has_weight, float weight) {
  if (!has_weight && !NearZero(weight)) {
    return Status(PRONTABLE_SYNTAX_ERROR,
                  "Set flag has_weight to 'false' but input weight isn't 0.0.");
  }
  if (word.empty()) return Status(PRONTABLE_SYNTAX_ERROR, "word must not be empty");
  if (pron.empty()) return Status(PRONTABLE_SYNTAX_ERROR, "pron must not be empty");
  auto found = index_.find(word);
  if (found != index_.end() && found->second->second.has_weight != has_weight) {
    return Status(PRONTABLE_SYNTAX_ERROR,
                  has_weight ? "Previous prons do not have a weight, you cannot "
                               "add a pron with a weight."
                             : "Previous prons have a weight, you cannot add a "
                               "pron without a weight.");
  }
  // All checks are done by now, so a refused call leaves no empty entry behind.
  if (found == index_.end()) {
    words_.emplace_back(word, Entry());
    auto it = std::prev(words_.end());
    it->second.has_weight = has_weight;
    // The key must view the string inside the list node, not the argument, which may not outlive
    // the call.
    found = index_.emplace(absl::string_view(it->first), it).first;
  }
  PronList& prons = found->second->second.prons;
  for (Pron& p : prons) {
    // Texts are compared exactly, so "p q" and "p  q" are two pronunciations. A match leaves the
    // count and the order as they are.
    if (p.text == pron) {
      if (has_weight && weight < p.weight) p.weight = weight;
      return Status::OK();
    }
  }
  prons.push_back({pron, weight});
  ++num_prons_;
  return Status::OK();
}

Status PronDict::DeleteWord(const std::string& word) {
  if (word.empty()) return Status(PRONTABLE_SYNTAX_ERROR, "word must not be empty");
  auto found = index_.find(word);
  if (found == index_.end()) {
    return Status(PRONTABLE_SYNTAX_ERROR, "word to delete was not found");
  }
  const Words::iterator it = found->second;
  num_prons_ -= static_cast<int32_t>(it->second.prons.size());
  // The index entry goes first, while the string its key views still exists.
  index_.erase(found);
  words_.erase(it);
  return Status::OK();
}

const PronDict::PronList& PronDict::GetProns(absl::string_view word) const {
  // Never freed, so the reference handed out for an absent word stays valid until the program
  // ends.
  static const PronList* const kEmpty = new PronList();
  const Entry* entry = Find(word);
  return entry == nullptr ? *kEmpty : entry->prons;
}

const PronDict::Entry* PronDict::Find(absl::string_view word) const {
  auto found = index_.find(word);
  return found == index_.end() ? nullptr : &found->second->second;
}

void PronDict::Clear() {
  index_.clear();
  words_.clear();
  num_prons_ = 0;
}

void PronDict::set_phone_table(std::unique_ptr<fst::SymbolTable> table) {
  phone_table_ = std::move(table);
}

Status PronDict::ReadFromFile(const std::string& path) {
  // Lines are read to end of file: a device that never ends is refused.
  if (!file::IsRegularFile(path).ok()) return Status(PRONTABLE_OPEN_FAILURE, path);
  std::ifstream in(path, std::ios::in | std::ios::binary);
  if (!in.is_open()) return Status(PRONTABLE_OPEN_FAILURE, path);
  const Status status = ReadFromStream(in);
  if (status.ok()) return status;
  return Status(status.code(), absl::StrCat("Pronunciation dictionary ", path, ": ",
                                            status.Message()));
}

Status PronDict::ReadFromStream(std::istream& in) {
  // The phone table is not part of what Clear resets and survives a read.
  Clear();
  std::string line;
  for (int64_t number = 1; std::getline(in, line); ++number) {
    const Status status = ParseLine(line);
    if (!status.ok()) {
      return Status(status.code(),
                    absl::StrCat("line ", number, " '", line, "': ", status.Message()));
    }
  }
  return Status::OK();
}

Status PronDict::ParseLine(const std::string& line) {
  std::vector<std::string> fields =
      absl::StrSplit(line, absl::ByAnyChar(" \t\n"), absl::SkipEmpty());
  if (fields.empty()) return Status::OK();
  if (fields.size() == 1) {
    return Status(PRONTABLE_SYNTAX_ERROR,
                  "a word and no phones; expected: word [probability] phone...");
  }
  double probability = 0.0;
  // With only two fields, as in "word 0.5", the second is taken as a phone, since a pronunciation
  // may not be empty.
  const bool weighted =
      fields.size() >= 3 && ParseProbability(fields[1], &probability);
  const size_t first_phone = weighted ? 2 : 1;
  const std::string text = absl::StrJoin(fields.begin() + first_phone, fields.end(), " ");
  if (!weighted) return AddPronUnweighted(fields[0], text);
  // Not above zero (NaN included): no usable probability, the line is skipped.
  if (!(probability > 0.0)) return Status::OK();
  // Probability 0.25 gives cost 1.3863; one above 1 gives a negative cost.
  return AddPronWeighted(fields[0], text, static_cast<float>(-std::log(probability)));
}

}  // namespace speech
