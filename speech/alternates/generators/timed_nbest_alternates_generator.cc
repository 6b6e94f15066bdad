/*
 * Offers alternates for a span of the top path by comparing word times instead of neighbouring
 * words. SetLattice stores the top path in two parallel lists, phrases_ and times_. GetAlternates
 * turns the span into a time range and hands it, with one path after another, to
 * GetAlternateFromPath, which has an engine and a phone definition, so a binary links just one of
 * them. ReplacePhrase edits the two lists but not the paths in nbest_.
 */
#include "speech/alternates/generators/timed_nbest_alternates_generator.h"

#include <unordered_set>

#include "absl/strings/str_join.h"
#include "speech/alternates/generators/utterance_alternates_generator_utils.h"
#include "speech/portable/fst/nbest.h"
#include "speech/vesko3/core/registry.h"

namespace speech {

TimedNbestAlternatesGenerator::TimedNbestAlternatesGenerator() = default;
TimedNbestAlternatesGenerator::~TimedNbestAlternatesGenerator() = default;

Res TimedNbestAlternatesGenerator::Init(const AlternatesGeneratorConfig& config) {
  Res status = UtteranceAlternatesGenerator::Init(config);
  if (!status.ok()) return status;
  // Both limits are allowed: at 0 a word that merely touches the edge of the span passes the
  // overlap test, and at 1 a word that starts before the span and ends inside it fails.
  minimum_overlap_ = GetExtension<TimedNbestAlternatesGeneratorConfig>().minimum_overlap();
  // Written so that NaN fails too.
  if (!(minimum_overlap_ >= 0 && minimum_overlap_ <= 1)) {
    return Res(vesko::INITIALIZATION_ERROR, "minimum_overlap must be between 0 and 1");
  }
  return Res::OK();
}

std::string TimedNbestAlternatesGenerator::GetWord(int32_t label) const {
  std::string word = symbols_ != nullptr ? symbols_->Find(label) : "";
  if (word.empty()) LOG(ERROR) << "No word found for label " << label;
  return word;
}

std::string TimedNbestAlternatesGenerator::SetLattice(const AlternatesLattice& lattice,
                                                      const std::set<int64_t>& epsilons) {
  symbols_.reset(CHECK_NOTNULL(lattice.OutputSymbols())->Copy());
  nbest_ = std::make_unique<nlp_fst::NbestFst<nlp_fst::StdLatticeArc>>(lattice);
  epsilons_ = epsilons;
  phrases_.clear();
  times_.clear();
  std::vector<nlp_fst::StdLatticeArc> arcs;
  nbest_->ComputeNextPath(&arcs);
  // Set even when the lattice gave no path; times_ is then empty, has_times_ becomes false, and
  // GetAlternates returns before it would read path 0.
  num_paths_ = 1;
  for (const auto& arc : arcs) {
    const uint32_t start = static_cast<uint32_t>(arc.weight.Start());
    const uint32_t end = static_cast<uint32_t>(arc.weight.End());
    // A word ending at 40 followed by an epsilon ending at 55 comes to end at 55. An end of 0 is
    // ignored, since it would wipe out the word's own end, and epsilons before the first word are
    // dropped.
    if (epsilons_.count(arc.olabel)) {
      // An epsilon arc extends the word before it.
      if (!times_.empty() && end != 0) times_.back().end = end;
      continue;
    }
    // A label without text still adds an empty entry, which keeps phrases_ and times_ in step.
    phrases_.push_back(GetWord(arc.olabel));
    // The first word is made to start at 0, so a first word timed 30 to 50 is stored as 0 to 50
    // and its span also takes in words of other paths that begin earlier.
    times_.push_back(
        {arc.weight.Value1(), arc.weight.Value2(), times_.empty() ? 0u : start, end});
  }
  UpdateHasTimes();
  return TopText();
}

void TimedNbestAlternatesGenerator::UpdateHasTimes() {
  has_times_ = false;
  for (const WordTime& t : times_) {
    if (t.start != 0 || t.end != 0) has_times_ = true;
  }
}

void TimedNbestAlternatesGenerator::GetAlternates(uint64_t start, uint64_t length,
                                                  std::vector<std::string>* alternates) {
  CHECK_NOTNULL(alternates);
  alternates->clear();
  // Returns before the lookup, so without times even a misaligned span logs nothing.
  if (!has_times_) return;
  uint64_t ps = 0;
  uint64_t pl = 0;
  if (!speech_alternates_utils::GetPhraseIndices(phrases_, 0, phrases_.size(), start, length, &ps,
                                                 &pl)) {
    LOG(ERROR) << "GetAlternates() returning empty alternates due to "
               << "GetPhraseIndices() error";
    return;
  }
  const std::string phrase = absl::StrJoin(phrases_.begin() + ps, phrases_.begin() + ps + pl, " ");
  // For words timed 0-40, 40-70 and 70-100, a span over the last two becomes the range 40 to 100.
  const uint32_t span_start = times_[ps].start;
  const uint32_t span_end = times_[ps + pl - 1].end;
  std::string first_word;
  std::string last_word;
  // For "my mom" a candidate "the mom" is rejected because it ends with the same word, while "tom"
  // may pass. One-word spans leave both empty, which turns these tests off for words that have
  // text.
  if (pl >= 2) {
    first_word = phrases_[ps];
    last_word = phrases_[ps + pl - 1];
  }

  std::unordered_set<std::string> seen;
  for (int64_t i = 0; i < config_.max_nbest() &&
                      static_cast<int64_t>(alternates->size()) < config_.max_alternates();
       ++i) {
    std::vector<nlp_fst::StdLatticeArc> path;
    // Paths extracted earlier are reread by index. Beyond them i equals num_paths_, so the next
    // extraction is path i; when none is left the count stays as it is and the loop ends.
    if (i < num_paths_) {
      nlp_fst::StdLatticeWeight weight;
      nbest_->GetPath(static_cast<int>(i), &path, &weight, /*final_weight_only=*/false);
    } else {
      nbest_->ComputeNextPath(&path);
      if (!path.empty()) ++num_paths_;
    }
    if (path.empty()) break;
    std::string alternate;
    GetAlternateFromPath(span_start, span_end, first_word, last_word, path, &alternate);
    if (alternate.empty() || alternate == phrase || seen.count(alternate)) continue;
    seen.insert(alternate);
    alternates->push_back(std::move(alternate));
  }
}

std::string TimedNbestAlternatesGenerator::ReplacePhrase(uint64_t start, uint64_t length,
                                                         const std::string& replacement) {
  uint64_t phrase_start = 0;
  uint64_t phrase_length = 0;
  CHECK(speech_alternates_utils::GetPhraseIndices(
      phrases_, 0, phrases_.size(), start, length, &phrase_start, &phrase_length));
  // Both times are read before the lists change. Replacing words timed 40-70 and 70-100 leaves one
  // entry timed 40-100, even when the replacement has several words, so a later search for it
  // covers the same range.
  const uint32_t s = times_[phrase_start].start;
  const uint32_t e = times_[phrase_start + phrase_length - 1].end;
  phrases_[phrase_start] = replacement;
  times_[phrase_start] = {0, 0, s, e};
  phrases_.erase(phrases_.begin() + phrase_start + 1,
                 phrases_.begin() + phrase_start + phrase_length);
  // The same range is erased from both lists to keep them aligned; for a one-word span it is
  // empty.
  times_.erase(times_.begin() + phrase_start + 1, times_.begin() + phrase_start + phrase_length);
  return TopText();
}

std::string TimedNbestAlternatesGenerator::TopText() const {
  return absl::StrJoin(phrases_, " ");
}

REGISTER_CLASS(TimedNbestAlternatesGenerator);

}  // namespace speech
