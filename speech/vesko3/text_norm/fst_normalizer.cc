#include "speech/vesko3/text_norm/fst_normalizer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "speech/portable/core/path.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/text_norm/fst_normalizer_delta.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/fst/fast_connect_fst.h"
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

using ComposeMatcher = nlp_fst::Matcher<nlp_fst::StdFst>;
using ComposeFilter = nlp_fst::SequenceComposeFilter<ComposeMatcher>;
using ComposeStateTable =
    nlp_fst::GenericComposeStateTable<StdArc, ComposeFilter::FilterState>;
using ComposeOptions = nlp_fst::ComposeFstImplOptions<ComposeMatcher, ComposeMatcher,
                                                      ComposeFilter, ComposeStateTable>;

// The best path after each rule.
using WorkingFst =
    nlp_fst::VectorFst<StdArc, nlp_fst::VectorState<StdArc, nlp_fst::PoolAllocator<StdArc>>>;

constexpr int kSpace = 32;
constexpr int kFirstNonByteLabel = 256;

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

// Calls visit(label, span) for each byte of the words joined by spaces, with
// each byte's share of its word's span; spaces carry the time One.
template <class Visit>
void ForEachTimedByte(const FstNormalizer::Words& words, Visit visit) {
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
      visit(static_cast<unsigned char>(c), TimePair(negated_start, stored_end));
      start = h;
    }
    if (w + 1 < words.size()) visit(kSpace, StartEndTimeWeight::One());
  }
}

// One arc of a time-aligned best path: its output label and input span.
struct TimedOutput {
  int olabel;
  StartEndTimeWeight time;
};

// Pairs the best path with the timed input bytes directly. The path is a
// chain whose input labels, epsilons aside, spell the input; the timed
// composition of the input with it is then the same chain, each consuming
// arc carrying its byte's span. False when the path is not such a chain (or
// the input holds a zero byte, an epsilon of the timed acceptor): the caller
// composes instead.
bool AlignAlongPath(const nlp_fst::StdExpandedFst& path, const FstNormalizer::Words& words,
                    std::vector<TimedOutput>* aligned) {
  aligned->clear();
  std::vector<std::pair<int, StartEndTimeWeight>> bytes;
  bool zero_byte = false;
  ForEachTimedByte(words, [&](int label, const StartEndTimeWeight& time) {
    if (label == 0) zero_byte = true;
    bytes.emplace_back(label, time);
  });
  if (zero_byte) return false;
  size_t next_byte = 0;
  StdArc::StateId s = path.Start();
  if (s == nlp_fst::kNoStateId) return false;
  for (StdArc::StateId steps = 0; steps <= path.NumStates(); ++steps) {
    const size_t num_arcs = path.NumArcs(s);
    if (path.Final(s) != StdArc::Weight::Zero()) {
      if (num_arcs != 0 || next_byte != bytes.size()) return false;
      return true;
    }
    if (num_arcs != 1) return false;
    const StdArc& arc = nlp_fst::ArcIterator<nlp_fst::StdFst>(path, s).Value();
    if (arc.weight == StdArc::Weight::Zero()) return false;
    if (arc.ilabel == 0) {
      aligned->push_back({arc.olabel, StartEndTimeWeight::One()});
    } else {
      if (next_byte == bytes.size() || bytes[next_byte].first != arc.ilabel) return false;
      aligned->push_back({arc.olabel, bytes[next_byte].second});
      ++next_byte;
    }
    s = arc.nextstate;
  }
  return false;  // a cycle
}

// OpenFst's single shortest path of the connected composition into out. On
// an acyclic FST the shortest path's own queue is a TopOrderQueue in the
// order of a depth-first search, the one Connect has just made: it is
// handed over instead of searched for again.
void BestPath(const nlp_fst::FastConnectFst& connected, nlp_fst::StdMutableFst* out) {
  using StateId = StdArc::StateId;
  if (connected.top_order().empty()) {
    nlp_fst::ShortestPath(connected, out, 1, /*unique=*/false, /*first_path=*/false,
                          StdArc::Weight::Zero(), nlp_fst::kNoStateId,
                          kFstNormalizerShortestPathDelta);
    return;
  }
  std::vector<StdArc::Weight> distance;
  nlp_fst::TopOrderQueue<StateId> queue(connected.top_order());
  const nlp_fst::AnyArcFilter<StdArc> filter;
  const nlp_fst::ShortestPathOptions<StdArc, nlp_fst::TopOrderQueue<StateId>,
                                     nlp_fst::AnyArcFilter<StdArc>>
      options(&queue, filter, 1, /*unique=*/false, /*has_distance=*/false,
              kFstNormalizerShortestPathDelta, /*first_path=*/false, StdArc::Weight::Zero(),
              nlp_fst::kNoStateId);
  nlp_fst::ShortestPath(connected, out, &distance, options);
}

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
  // States and arcs of the working path come from the FST's own pools,
  // which it keeps from rule to rule.
  WorkingFst working;
  BuildTextFst(*text, &working);
  // Each composition is expanded once into the flat arrays of one
  // FastConnectFst and connected there; the lazy composition keeps no states.
  // The best path is read from the connected arrays themselves, which carry
  // the properties (acyclic among them) that a copy would carry.
  // One per thread, so that its arrays keep their storage from call to call.
  thread_local nlp_fst::FastConnectFst connect;
  nlp_fst::CacheOptions cache;
  cache.gc_limit = 0;
  for (const auto& rule : rules_) {
    {
      // OpenFst's default composition, its state table sized for a chain
      // about as long as the working path.
      ComposeOptions options(cache);
      options.state_table = new ComposeStateTable(working, *rule, 2 * working.NumStates());
      const nlp_fst::ComposeFst<StdArc> lazy(working, *rule, options);
      connect.Init(lazy);
    }
    connect.Connect();
    BestPath(connect, &working);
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

void FstNormalizer::BuildTextFst(const NormalizedText& text, nlp_fst::StdMutableFst* fst) {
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
  ForEachTimedByte(words, [&](int label, const StartEndTimeWeight& time) {
    AppendArc(label, TimedTextWeight(time, nlp_fst::TropicalWeight::One()), fst, &current);
  });
  fst->SetFinal(current, TimedTextWeight::One());
}

void FstNormalizer::AlignWordTimes(const nlp_fst::StdExpandedFst& fst, const Words& input_words,
                                   Words* output_words) {
  output_words->Clear();
  if (fst.NumStates() == 0) {
    speech::DecodedWord* word = output_words->Add();
    word->set_text("");
    word->set_start_frame(input_words.empty() ? 0 : input_words.Get(0).start_frame());
    word->set_end_frame(input_words.empty() ? 0 : input_words.Get(input_words.size() - 1).end_frame());
    return;
  }
  StartEndTimeWeight time = StartEndTimeWeight::One();
  std::string running;
  // Adds the arc's span and byte to the running word; ends it at a space or
  // at the last arc.
  const auto add_arc = [&](int olabel, const StartEndTimeWeight& span, bool last_arc) {
    time = fst::Times(time, span);
    if (olabel != 0 && olabel != kSpace && olabel < kFirstNonByteLabel) {
      running.push_back(static_cast<char>(olabel));
    }
    if (olabel == kSpace || last_arc) {
      speech::DecodedWord* word = output_words->Add();
      word->set_text(running);
      word->set_start_frame(ToFrame(-time.Value1().Value()));
      word->set_end_frame(ToFrame(time.Value2().Value()));
      running.clear();
      time = StartEndTimeWeight::One();
    }
  };
  std::vector<TimedOutput> aligned;
  if (AlignAlongPath(fst, input_words, &aligned)) {
    for (size_t i = 0; i < aligned.size(); ++i) {
      add_arc(aligned[i].olabel, aligned[i].time, i + 1 == aligned.size());
    }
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
  for (TimedTextArc::StateId i = 0; i <= last; ++i) {
    nlp_fst::ArcIterator<TimedTextFst> aiter(composed, i);
    if (aiter.Done()) continue;  // not a chain: nothing to read here
    add_arc(aiter.Value().olabel, aiter.Value().weight.Value1(), i == last);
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
