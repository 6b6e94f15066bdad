#include "speech/vesko3/text_norm/fst_normalizer.h"

#include <cmath>
#include <limits>
#include <utility>

#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "speech/portable/core/path.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/fst/mmap_fst.h"
#include "speech/vesko3/text_norm/fst_normalizer_params.pb.h"

namespace vesko {
namespace {

using nlp_fst::StartEndTimeWeight;
using nlp_fst::StdArc;
using nlp_fst::StdVectorFst;
using nlp_fst::TimedTextArc;
using nlp_fst::TimedTextFst;
using nlp_fst::TimedTextWeight;

// The rule files hold FSTs with 8-bit labels.
using RuleFst = nlp_fst::StdUint8MMapFst;

constexpr int kSpace = 32;
constexpr int kFirstNonByteLabel = 256;
constexpr float kShortestPathDelta = 1.0f / 1024;

StartEndTimeWeight TimePair(float negated_start, float end) {
  return StartEndTimeWeight(nlp_fst::MinMaxWeight(negated_start), nlp_fst::MinMaxWeight(end));
}

// Adds a state after *current, reached by label with weight, and moves to it.
template <class F>
void AppendArc(int label, const typename F::Arc::Weight& weight, F* fst,
               typename F::Arc::StateId* current) {
  const auto next = fst->AddState();
  fst->AddArc(*current, typename F::Arc(label, label, weight, next));
  *current = next;
}

// Rounds a time component to a frame: 0 for infinity, not-a-number or a
// negative result.
uint32_t ToFrame(float value) {
  if (!std::isfinite(value)) return 0;
  const float rounded = std::trunc(value + 0.5f);
  if (!(rounded >= 0)) return 0;
  if (rounded >= static_cast<float>(std::numeric_limits<uint32_t>::max())) {
    return std::numeric_limits<uint32_t>::max();
  }
  return static_cast<uint32_t>(rounded);
}

// Drops the rules' costs: every non-Zero weight becomes the product One.
struct DropCostMapper {
  TimedTextArc operator()(const StdArc& arc) const {
    const TimedTextWeight weight =
        arc.weight == StdArc::Weight::Zero() ? TimedTextWeight::Zero() : TimedTextWeight::One();
    return TimedTextArc(arc.ilabel, arc.olabel, weight, arc.nextstate);
  }
  nlp_fst::MapFinalAction FinalAction() const { return nlp_fst::MAP_NO_SUPERFINAL; }
  nlp_fst::MapSymbolsAction InputSymbolsAction() const { return nlp_fst::MAP_COPY_SYMBOLS; }
  nlp_fst::MapSymbolsAction OutputSymbolsAction() const { return nlp_fst::MAP_COPY_SYMBOLS; }
  uint64_t Properties(uint64_t props) const {
    return props & nlp_fst::kWeightInvariantProperties;
  }
};

}  // namespace

FstNormalizer::~FstNormalizer() {
  rules_.clear();
  rule_names_.clear();
  handle_.Close();
}

Res FstNormalizer::Init(const Params& params, const std::list<std::string>& search_path) {
  if (!params.HasExtension(FstNormalizerParams::id)) {
    return Res(INITIALIZATION_ERROR, "Must supply FstNormalizerParams");
  }
  const FstNormalizerParams& p = params.GetExtension(FstNormalizerParams::id);
  if (!p.has_filename()) {
    return Res(INITIALIZATION_ERROR, "FstNormalizerParams requires filename");
  }
  std::string path;
  RETURN_IF_ERROR(FindFileOnPath(p.filename(), search_path, &path));
  rules_.clear();
  rule_names_.clear();
  Res status = RuleFst::Read(path, &handle_, &rules_, &rule_names_);
  if (status.IsError()) {
    rules_.clear();
    rule_names_.clear();
    return status;
  }
  for (size_t i = 0; i < rules_.size(); ++i) {
    if (rules_[i]->Properties(nlp_fst::kILabelSorted, /*test=*/false) == 0) {
      return Res(INITIALIZATION_ERROR,
                 absl::StrCat("Rule FST '", rule_names_[i], "' in '", path,
                              "' is not input-label sorted"));
    }
  }
  return Res();
}

Res FstNormalizer::Normalize(NormalizedText* text) const {
  StdVectorFst working;
  BuildTextFst(*text, &working);
  for (const auto& rule : rules_) {
    StdVectorFst composed;
    nlp_fst::Compose(working, *rule, &composed);  // connects the result
    nlp_fst::ShortestPath(composed, &working, 1, /*unique=*/false, /*first_path=*/false,
                          StdArc::Weight::Zero(), nlp_fst::kNoStateId, kShortestPathDelta);
  }
  if (text->decoded_words_size() > 0) {
    Words output;
    AlignWordTimes(working, text->decoded_words(), &output);
    text->mutable_decoded_words()->Swap(&output);
  }
  std::string out;
  FstToString(working, &out);
  text->set_text(std::move(out));
  return Res();
}

void FstNormalizer::BuildTextFst(const NormalizedText& text, StdVectorFst* fst) {
  fst->DeleteStates();
  StdArc::StateId current = fst->AddState();
  fst->SetStart(current);
  const auto add_bytes = [&](const std::string& bytes) {
    for (const char c : bytes) {
      AppendArc(static_cast<unsigned char>(c), StdArc::Weight::One(), fst, &current);
    }
  };
  if (text.decoded_words_size() == 0) {
    add_bytes(text.text());
  } else {
    for (int i = 0; i < text.decoded_words_size(); ++i) {
      if (i > 0) AppendArc(kSpace, StdArc::Weight::One(), fst, &current);
      add_bytes(text.decoded_words(i).text());
    }
  }
  fst->SetFinal(current, StdArc::Weight::One());
}

void FstNormalizer::FstToString(const nlp_fst::StdFst& fst, std::string* out) {
  out->clear();
  StdArc::StateId s = fst.Start();
  if (s == nlp_fst::kNoStateId) return;
  // The FST is a single path; the bound guards against a cycle.
  const int64_t bound = nlp_fst::CountStates(fst);
  for (int64_t steps = 0; steps <= bound && fst.Final(s) == StdArc::Weight::Zero(); ++steps) {
    nlp_fst::ArcIterator<nlp_fst::StdFst> aiter(fst, s);
    if (aiter.Done()) {
      LOG(ERROR) << "FstToString: state " << s << " has no arc";
      return;
    }
    const StdArc& arc = aiter.Value();
    if (arc.olabel < kFirstNonByteLabel) {
      if (arc.olabel > 0) out->push_back(static_cast<char>(arc.olabel));
    } else {
      LOG(WARNING) << "arc.olabel out of range (" << arc.olabel << ")";
    }
    s = arc.nextstate;
  }
}

void FstNormalizer::BuildTimedWordFst(const Words& words, TimedTextFst* fst) {
  fst->DeleteStates();
  TimedTextArc::StateId current = fst->AddState();
  fst->SetStart(current);
  for (int w = 0; w < words.size(); ++w) {
    const speech::DecodedWord& word = words.Get(w);
    float start = static_cast<float>(word.start_frame());
    const float end = static_cast<float>(word.end_frame());
    const size_t n = word.text().size();
    const float d = n == 0 ? 0.0f : (end - start) / static_cast<float>(n);
    for (const char c : word.text()) {
      if (end < start) start = end;
      const float h = start + d;
      float byte_end = std::min(end, h);
      if (byte_end < start) byte_end = start;
      const float negated_start = start <= 0 ? -0.0f : -start;
      const float stored_end = byte_end <= 0 ? 0.0f : byte_end;
      AppendArc(static_cast<unsigned char>(c),
                TimedTextWeight(TimePair(negated_start, stored_end), nlp_fst::TropicalWeight::One()),
                fst, &current);
      start = h;
    }
    if (w + 1 < words.size()) {
      AppendArc(kSpace, TimedTextWeight::One(), fst, &current);
    }
  }
  fst->SetFinal(current, TimedTextWeight::One());
}

void FstNormalizer::AlignWordTimes(const StdVectorFst& fst, const Words& input_words,
                                   Words* output_words) {
  output_words->Clear();
  if (fst.NumStates() == 0) {
    speech::DecodedWord* word = output_words->Add();
    word->set_text("");
    word->set_start_frame(input_words.empty() ? 0 : input_words.Get(0).start_frame());
    word->set_end_frame(input_words.empty() ? 0 : input_words.Get(input_words.size() - 1).end_frame());
    return;
  }
  TimedTextFst timed_words;
  BuildTimedWordFst(input_words, &timed_words);
  TimedTextFst timed_path;
  nlp_fst::ArcMap(fst, &timed_path, DropCostMapper());
  TimedTextFst composed;
  nlp_fst::Compose(timed_words, timed_path, &composed);  // connects the result
  nlp_fst::TopSort(&composed);

  const TimedTextArc::StateId last = composed.NumStates() - 2;
  StartEndTimeWeight time = StartEndTimeWeight::One();
  std::string running;
  for (TimedTextArc::StateId i = 0; i <= last; ++i) {
    nlp_fst::ArcIterator<TimedTextFst> aiter(composed, i);
    if (aiter.Done()) continue;  // not a chain: nothing to read here
    const TimedTextArc& arc = aiter.Value();
    time = fst::Times(time, arc.weight.Value1());
    if (arc.olabel != 0 && arc.olabel != kSpace && arc.olabel < kFirstNonByteLabel) {
      running.push_back(static_cast<char>(arc.olabel));
    }
    if (arc.olabel == kSpace || i == last) {
      speech::DecodedWord* word = output_words->Add();
      word->set_text(running);
      word->set_start_frame(ToFrame(-time.Value1().Value()));
      word->set_end_frame(ToFrame(time.Value2().Value()));
      running.clear();
      time = StartEndTimeWeight::One();
    }
  }
}

FstNormalizerResourceBuilder::FstNormalizerResourceBuilder()
    : ResourceBuilderBase("FstNormalizer",
                          IndependentFactory<FstNormalizer>(
                              [](const Params& params, const Dirs& dirs, FstNormalizer** out) {
                                auto normalizer = std::make_unique<FstNormalizer>();
                                RETURN_IF_ERROR(normalizer->Init(params, dirs));
                                *out = normalizer.release();
                                return Res();
                              })) {}

void FstNormalizerRegisteredResourcePrefetcher::Prefetch(
    const speech::InterruptedCallback* callback) {
  const FstNormalizer* normalizer = resource<FstNormalizer>();
  if (normalizer != nullptr && normalizer->handle().is_open()) {
    normalizer->handle().Prefetch(callback);
  }
}

REGISTER_CLASS(FstNormalizerResourceBuilder);
REGISTER_CLASS(FstNormalizerRegisteredResourcePrefetcher);

}  // namespace vesko
