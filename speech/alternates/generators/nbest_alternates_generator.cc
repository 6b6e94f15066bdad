/*
 * Offers alternates for a byte span of the top text by finding its neighbouring words again in the
 * n-best paths. SetLattice resets the state and extracts path 0, which becomes both paths_[0] and
 * words_, the current text. ReplacePhrase edits words_ alone, so GetAlternates takes its contexts
 * from the edited text but searches the paths as they were extracted. EnsurePath lengthens paths_
 * one path at a time while GetAlternates walks it from 0.
 */
#include "speech/alternates/generators/nbest_alternates_generator.h"

#include <algorithm>
#include <unordered_set>

#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "speech/alternates/generators/utterance_alternates_generator_utils.h"
#include "speech/portable/fst/nbest.h"
#include "speech/vesko3/core/registry.h"

namespace speech {

namespace {
constexpr char kSentenceStart[] = "<S>";
constexpr char kSentenceEnd[] = "</S>";
}  // namespace

NbestAlternatesGenerator::NbestAlternatesGenerator() = default;
NbestAlternatesGenerator::~NbestAlternatesGenerator() = default;

Res NbestAlternatesGenerator::Init(const AlternatesGeneratorConfig& config) {
  Res status = UtteranceAlternatesGenerator::Init(config);
  if (!status.ok()) return status;
  const auto& own = GetExtension<NbestAlternatesGeneratorConfig>();
  left_context_words_ = own.left_context_words();
  right_context_words_ = own.right_context_words();
  // An empty context would match anywhere: with no left words the match begins at index 0 and
  // takes in the start marker, and with no right words it ends after one word.
  if (left_context_words_ <= 0) {
    return Res(vesko::INITIALIZATION_ERROR, "Left context words must be > 0");
  }
  if (right_context_words_ <= 0) {
    return Res(vesko::INITIALIZATION_ERROR, "Right context words must be > 0");
  }
  return Res::OK();
}

std::string NbestAlternatesGenerator::SetLattice(const AlternatesLattice& lattice,
                                                 const std::set<int64_t>& epsilons) {
  lattice_set_ = true;
  symbols_.reset(CHECK_NOTNULL(lattice.OutputSymbols())->Copy());
  nbest_ = std::make_unique<nlp_fst::NbestFst<nlp_fst::StdLatticeArc>>(lattice);
  epsilons_ = epsilons;
  words_.clear();
  paths_.clear();
  num_paths_ = 0;
  if (!EnsurePath(0)) return "";
  words_ = paths_[0];
  return TopText();
}

// One call extracts at most one path, so callers must ask in rising order without gaps: with two
// paths held, i = 2 fetches the third. num_paths_ and paths_.size() grow together.
bool NbestAlternatesGenerator::EnsurePath(uint64_t i) {
  // nbest_ is still null here, and paths_ is empty, so the answer is false.
  if (!lattice_set_) return i < paths_.size();
  if (i < static_cast<uint64_t>(num_paths_)) return true;
  std::vector<nlp_fst::StdLatticeArc> arcs;
  nbest_->ComputeNextPath(&arcs);
  if (arcs.empty()) return false;
  ++num_paths_;
  std::vector<std::string> words = {kSentenceStart};
  for (const auto& arc : arcs) {
    if (epsilons_.count(arc.olabel)) continue;
    words.push_back(symbols_->Find(arc.olabel));
  }
  words.push_back(kSentenceEnd);
  paths_.push_back(std::move(words));
  return true;
}

bool NbestAlternatesGenerator::FindBetweenContexts(const std::vector<std::string>& left,
                                                   const std::vector<std::string>& right,
                                                   const std::vector<std::string>& path,
                                                   std::string* alternate) {
  const size_t l = left.size();
  const size_t r = right.size();
  const size_t n = path.size();
  // Leaves room for at least one word besides the contexts, and keeps the unsigned n - r - l below
  // from wrapping.
  if (l + r >= n) return false;
  for (size_t i = 0; i < n - r - l; ++i) {
    if (!std::equal(left.begin(), left.end(), path.begin() + i)) continue;
    // Starting one past the left context keeps the middle from being empty. With contexts "the"
    // and "sat" and the path "the big bat sat" inside its markers, i = 1 matches, c goes from 3 to
    // 4, and words 2 and 3 give "big bat".
    for (size_t c = i + l + 1; c <= n - r; ++c) {
      if (std::equal(right.begin(), right.end(), path.begin() + c)) {
        *alternate = absl::StrJoin(path.begin() + i + l, path.begin() + c, " ");
        return true;
      }
    }
  }
  return false;
}

void NbestAlternatesGenerator::GetAlternates(uint64_t start, uint64_t length,
                                             std::vector<std::string>* alternates) {
  CHECK_NOTNULL(alternates);
  alternates->clear();
  uint64_t ws = 0;
  uint64_t wl = 0;
  // With fewer than the two markers there is nothing to search.
  const uint64_t search_size = words_.size() >= 2 ? words_.size() - 2 : 0;
  if (!speech_alternates_utils::GetPhraseIndices(words_, 1, search_size, start, length, &ws,
                                                 &wl)) {
    LOG(ERROR) << "GetAlternates() returning empty alternates due to "
               << "GetPhraseIndices() error";
    return;
  }
  // ws counts the start marker as index 0. For "cat" in "the cat sat", ws = 2 and wl = 1, so two
  // words stand on the left and 5 - 2 - 1 = 2 on the right; wider configured contexts are cut to
  // that.
  const uint64_t l = std::min<uint64_t>(ws, left_context_words_);
  const std::vector<std::string> left(words_.begin() + (ws - l), words_.begin() + ws);
  const uint64_t after = words_.size() - ws - wl;
  const uint64_t r = std::min<uint64_t>(after, right_context_words_);
  const std::vector<std::string> right(words_.begin() + ws + wl, words_.begin() + ws + wl + r);
  const std::string phrase = absl::StrJoin(words_.begin() + ws, words_.begin() + ws + wl, " ");

  std::unordered_set<std::string> seen;
  // The limits are tested before EnsurePath so that no path is extracted once enough alternates
  // are found. Path 0 counts toward max_nbest; it usually yields the phrase itself, which is
  // dropped below, but after ReplacePhrase it can offer the old words.
  for (uint64_t i = 0; static_cast<int64_t>(i) < config_.max_nbest() &&
                       static_cast<int64_t>(alternates->size()) < config_.max_alternates() &&
                       EnsurePath(i);
       ++i) {
    std::string alternate;
    if (!FindBetweenContexts(left, right, paths_[i], &alternate)) continue;
    if (alternate == phrase || alternate.empty() || seen.count(alternate)) continue;
    seen.insert(alternate);
    alternates->push_back(std::move(alternate));
  }
}

std::string NbestAlternatesGenerator::ReplacePhrase(uint64_t start, uint64_t length,
                                                    const std::string& replacement) {
  uint64_t words_start = 0;
  uint64_t words_length = 0;
  // A span that does not line up with words is fatal here, while GetAlternates logs it and returns
  // nothing.
  CHECK(speech_alternates_utils::GetPhraseIndices(
      words_, 1, words_.size() - 2, start, length, &words_start, &words_length));
  // Repeated spaces add no empty words, and an empty replacement gives no pieces, which deletes
  // the span.
  const std::vector<std::string> pieces = absl::StrSplit(replacement, ' ', absl::SkipEmpty());
  words_.erase(words_.begin() + words_start, words_.begin() + words_start + words_length);
  words_.insert(words_.begin() + words_start, pieces.begin(), pieces.end());
  return TopText();
}

std::string NbestAlternatesGenerator::TopText() const {
  if (words_.size() < 2) return "";
  return absl::StrJoin(words_.begin() + 1, words_.end() - 1, " ");
}

REGISTER_CLASS(NbestAlternatesGenerator);

}  // namespace speech
