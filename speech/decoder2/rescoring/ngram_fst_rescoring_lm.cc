/*
 * Scores words against a back-off n-gram FST by walking from a history towards the unigram state
 * until some state on the way knows the label. Init prepares the matcher and finds the end of that
 * chain, so it has to succeed before Transition or CollectNextLabels is called. Both of these
 * reposition the one shared matcher, so calls on the same object must not overlap.
 */
#include "speech/decoder2/rescoring/ngram_fst_rescoring_lm.h"

#include <unordered_set>

#include "base/logging.h"
#include "speech/portable/fst/cached_matcher.h"

namespace speech_decoder {

namespace {

using nlp_fst::StdArc;
using Weight = StdArc::Weight;

// Back-off arcs are real epsilon arcs; kNoLabel finds those without the
// implicit epsilon loop.
constexpr int32_t kBackoffLabel = nlp_fst::kNoLabel;

// A back-off chain longer than this is a loop in a malformed model; the walk
// stops there instead of spinning.
constexpr int kMaxBackoffSteps = 1 << 16;

}  // namespace

bool NgramFstRescoringLm::IsValid() const {
  if (fst_ == nullptr) return false;
  const StdArc::StateId start = fst_->Start();
  // The start state is tested first because NumArcs needs a real state.
  return start != nlp_fst::kNoStateId && fst_->NumArcs(start) > 0;
}

int32_t NgramFstRescoringLm::InitialHistory() const {
  CHECK(fst_ != NULL);
  return fst_->Start();
}

std::unique_ptr<NgramFstRescoringLm::Matcher>
NgramFstRescoringLm::CreateMatcher() const {
  std::unique_ptr<Matcher> matcher(fst_->InitMatcher(nlp_fst::MATCH_INPUT));
  // An FST type with no matcher of its own returns null here and gets the generic sorted one.
  if (matcher == nullptr) {
    matcher = std::make_unique<nlp_fst::SortedMatcher<nlp_fst::Fst<StdArc>>>(
        fst_, nlp_fst::MATCH_INPUT);
  }
  return matcher;
}

speech::Status NgramFstRescoringLm::Init(const RescoringLmParams& params) {
  if (fst_ == nullptr) {
    return speech::Status(INITIALIZATION_ERROR, "rescoring LM fst is NULL");
  }
  matcher_ = CreateMatcher();
  // Type(true) makes the matcher test the arcs, so an FST not sorted by input label is refused
  // here.
  if (matcher_->Type(true) != nlp_fst::MATCH_INPUT) {
    return speech::Status(INITIALIZATION_ERROR,
                          "cannot match on input labels of rescoring LM fst");
  }
  if (params.lm_cache() >= 2) {
    matcher_ = std::make_unique<nlp_fst::CachedMatcher<Matcher>>(
        matcher_.release(), params.lm_cache());
  }
  if (params.augment_search()) augment_ = true;
  if (params.has_sentence_end_label()) {
    sentence_end_label_ = params.sentence_end_label();
  }
  const StdArc::StateId start = fst_->Start();
  // An empty FST is no error: the unigram state stays -1 and IsValid reports false.
  if (start == nlp_fst::kNoStateId) return speech::Status::OK();
  std::unordered_set<StdArc::StateId> visited;
  StdArc::StateId s = start;
  while (true) {
    // Coming back to a visited state means the back-off arcs form a cycle, so no last state
    // exists.
    if (!visited.insert(s).second) {
      return speech::Status(INITIALIZATION_ERROR,
                            "cannot determinize unigram state of rescoring LM "
                            "fst");
    }
    matcher_->SetState(s);
    if (!matcher_->Find(kBackoffLabel)) break;
    s = matcher_->Value().nextstate;
  }
  unigram_state_ = s;
  return speech::Status::OK();
}

bool NgramFstRescoringLm::Transition(int32_t history, int32_t label,
                                     RescoringWeights* weights, int32_t* next,
                                     float /*base_cost*/) {
  const int32_t mapped = MapLabel(label);
  StdArc::StateId h = history;
  matcher_->SetState(h);
  Weight backoff = Weight::One();
  for (int step = 0; step < kMaxBackoffSteps; ++step) {
    // Compares the raw label, not the mapped one, so an unknown word mapped to the end label is
    // still looked up as a word.
    if (label == sentence_end_label_) {
      const Weight final_weight = fst_->Final(h);
      // A state that is not final falls through to its back-off arc.
      if (final_weight != Weight::Zero()) {
        weights->push_back(fst::Times(backoff, final_weight).Value());
        *next = InitialHistory();
        return true;
      }
    } else if (matcher_->Find(mapped)) {
      const StdArc& arc = matcher_->Value();
      weights->push_back(fst::Times(backoff, arc.weight).Value());
      *next = arc.nextstate;
      return true;
    }
    if (!matcher_->Find(kBackoffLabel)) break;
    const StdArc& arc = matcher_->Value();
    // Times adds costs: a back-off of 0.5 and a word cost of 3 give 3.5. Weight and next state are
    // read before SetState moves the matcher that arc refers to.
    backoff = fst::Times(backoff, arc.weight);
    h = arc.nextstate;
    matcher_->SetState(h);
  }
  // Failure also adds exactly one value, and leaves next untouched.
  weights->push_back(kNoWeight);
  return false;
}

void NgramFstRescoringLm::CollectNextLabels(int32_t history,
                                            std::vector<int32_t>* labels) {
  if (!augment_) return;
  StdArc::StateId h = history;
  for (int step = 0; step < kMaxBackoffSteps; ++step) {
    matcher_->SetState(h);
    for (nlp_fst::ArcIterator<nlp_fst::Fst<StdArc>> aiter(*fst_, h);
         !aiter.Done(); aiter.Next()) {
      const int32_t ilabel = aiter.Value().ilabel;
      // Epsilon is skipped; a label found at several levels is added once for each.
      if (ilabel != 0) labels->push_back(ilabel);
    }
    if (!matcher_->Find(kBackoffLabel)) return;
    h = matcher_->Value().nextstate;
  }
}

}  // namespace speech_decoder
