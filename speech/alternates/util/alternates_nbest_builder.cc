/*
 * Collects hypotheses as word chains that all leave one start state, then asks a generator for the
 * alternates of each span of the top text. AddHypothesis gives the chains their rank and times,
 * and BuildAlternates creates the generator, loads the lattice, and walks the spans by first word
 * and then by length. Word positions and byte offsets are tracked side by side, because the
 * generator is asked in bytes while the client may want either unit. Hypotheses must be added best
 * first, since their order alone sets their cost.
 */
#include "speech/alternates/util/alternates_nbest_builder.h"

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "speech/alternates/generators/utterance_alternates_generator.h"
#include "speech/portable/fst/nlp_fst.h"

namespace speech {

namespace {
constexpr char kEpsilon[] = "<epsilon>";

// The key of an absent symbol, under the name the epsilon check prints.
struct SymbolTable {
  static constexpr int64_t kNoSymbol = nlp_fst::kNoSymbol;
};

// Limits compared as unsigned after sign extension: a negative limit sets
// none.
uint64_t AsUnsignedLimit(int32_t limit) {
  return static_cast<uint64_t>(static_cast<int64_t>(limit));
}
}  // namespace

struct AlternatesNbestBuilder::Lattice {
  nlp_fst::VectorFst<nlp_fst::StdLatticeArc> fst;
  nlp_fst::SymbolTable symbols{"nbestlattice"};
};

AlternatesNbestBuilder::AlternatesNbestBuilder(const AlternatesGeneratorConfig& config,
                                               int32_t max_span_length,
                                               const common::AlternateParams& client_params)
    : lattice_(std::make_unique<Lattice>()),
      config_(config),
      max_span_length_(max_span_length),
      client_params_(client_params) {
  lattice_->symbols.AddSymbol(kEpsilon);
  // Every chain begins at this state, so it must exist before the first hypothesis is added.
  lattice_->fst.SetStart(lattice_->fst.AddState());
}

AlternatesNbestBuilder::~AlternatesNbestBuilder() = default;

int64_t AlternatesNbestBuilder::GetOrAddSymbol(const std::string& word) {
  const int64_t id = lattice_->symbols.Find(word);
  if (id != SymbolTable::kNoSymbol) return id;
  return lattice_->symbols.AddSymbol(word);
}

void AlternatesNbestBuilder::AddHypothesis(
    const std::string& text, const google::protobuf::RepeatedPtrField<DecodedWord>& words) {
  // A wholly empty hypothesis is not counted, so the next one takes the rank it would have had.
  if (words.empty() && text.empty()) return;
  ++num_hypotheses_;
  const float rank = static_cast<float>(num_hypotheses_);
  auto state = lattice_->fst.Start();
  bool first = true;
  auto add_word = [&](const std::string& word, uint32_t start, uint32_t end) {
    const auto label = static_cast<nlp_fst::StdLatticeArc::Label>(GetOrAddSymbol(word));
    // Only the first arc carries the rank, so a whole chain costs 1, 2, 3 and so on, whatever its
    // number of words.
    const float cost = first ? rank : 0.0f;
    first = false;
    const auto next = lattice_->fst.AddState();
    lattice_->fst.AddArc(state, nlp_fst::StdLatticeArc(
                               label, label,
                               nlp_fst::StdLatticeWeight(cost, cost, static_cast<int32_t>(start),
                                                         static_cast<int32_t>(end)),
                               next));
    state = next;
  };
  if (words.empty()) {
    const std::vector<std::string> pieces = absl::StrSplit(text, ' ', absl::SkipEmpty());
    // A text of spaces only counts as a hypothesis but adds no chain.
    if (pieces.empty()) return;
    for (const std::string& piece : pieces) add_word(piece, 0, 0);
  } else {
    for (const DecodedWord& word : words) add_word(word.text(), word.start_frame(), word.end_frame());
  }
  // Each chain has its own final state with no added cost, so chains share nothing beyond the
  // start.
  lattice_->fst.SetFinal(state, nlp_fst::StdLatticeWeight::One());
}

Res AlternatesNbestBuilder::BuildAlternates(bool prepend_space,
                                            common::RecognitionClientAlternates* alternates,
                                            std::string* top_text) {
  const int32_t unit = client_params_.unit();
  const bool client_limit = client_params_.has_max_span_length();
  // Set before the early returns below, so the client gets the unit and limit even without
  // hypotheses or a generator.
  alternates->set_unit(unit);
  alternates->set_max_span_length(client_limit ? client_params_.max_span_length()
                                               : max_span_length_);
  if (num_hypotheses_ == 0) return Res::OK();

  lattice_->fst.SetInputSymbols(&lattice_->symbols);
  lattice_->fst.SetOutputSymbols(&lattice_->symbols);
  const int64_t epsilon_sym = lattice_->symbols.Find(kEpsilon);
  CHECK(epsilon_sym != SymbolTable::kNoSymbol);
  const std::set<int64_t> epsilons = {epsilon_sym};

  AlternatesGeneratorConfig config = config_;
  // Replaces the configured n-best size, so that the generator may look at as many paths as there
  // were hypotheses.
  config.set_max_nbest(static_cast<int32_t>(num_hypotheses_));
  UtteranceAlternatesGenerator* generator_tmp = nullptr;
  Res status = CreateAlternatesGenerator(config, &generator_tmp);
  if (!status.ok()) return status;
  std::unique_ptr<UtteranceAlternatesGenerator> generator(CHECK_NOTNULL(generator_tmp));

  const std::string top = generator->SetLattice(lattice_->fst, epsilons);
  if (top_text != nullptr) *top_text = prepend_space ? " " + top : top;

  const std::vector<std::string> words = absl::StrSplit(top, ' ', absl::SkipEmpty());
  const uint64_t n = words.size();
  const uint64_t max_words = AsUnsignedLimit(max_span_length_);
  int32_t maxlen = 0;
  uint64_t offset = 0;
  std::vector<std::string> alts;
  // The offset is advanced before the index, so it grows by the word just left plus one space: in
  // "call mom now" it takes the values 0, 5 and 9.
  for (uint64_t i = 0; i < n; offset += words[i].size() + 1, ++i) {
    for (uint64_t length = 1; length <= max_words && i + length <= n; ++length) {
      const std::string phrase = absl::StrJoin(words.begin() + i, words.begin() + i + length, " ");
      const uint64_t len = phrase.size();
      // The client's limit is in bytes here and applies on top of the limit in words. A skipped
      // span is never sent to the generator.
      if (unit == common::AlternateParams::UTF8_BYTES && client_limit &&
          len > AsUnsignedLimit(client_params_.max_span_length())) {
        continue;
      }
      generator->GetAlternates(offset, len, &alts);
      if (!alts.empty()) {
        common::AlternateSpan span;
        bool known_unit = true;
        if (unit == common::AlternateParams::WORD) {
          span.set_start(static_cast<int32_t>(i));
          span.set_length(static_cast<int32_t>(length));
        } else if (unit == common::AlternateParams::UTF8_BYTES) {
          // The client counts bytes in the text with its leading space, so "mom" in "call mom now"
          // starts at 6 instead of 5. Word positions do not change with that space.
          span.set_start(static_cast<int32_t>(prepend_space ? offset + 1 : offset));
          span.set_length(static_cast<int32_t>(len));
        } else {
          // A span without start and length could not be serialised; the
          // unit comes from the client, so it is only reported.
          LOG(ERROR) << "Unknown client_params.unit specified: " << unit;
          known_unit = false;
        }
        if (known_unit) {
          for (const std::string& alt : alts) span.add_alternates()->set_text(alt);
          *alternates->add_span() = std::move(span);
        }
      }
      // Spans without alternates count too: with at most two words over "call mom now" the longest
      // is "call mom", 8 bytes.
      maxlen = std::max(maxlen, static_cast<int32_t>(len));
    }
  }
  generator->Finish();
  // Without a client limit the value set at the top was a number of words, so for byte units it is
  // replaced by the longest span tried, in bytes.
  if (unit == common::AlternateParams::UTF8_BYTES && !client_limit) {
    alternates->set_max_span_length(maxlen);
  }
  return Res::OK();
}

}  // namespace speech
