/*
 * Builds one search from its parameters and then forwards the per-frame and result calls to it.
 * Init creates the backtrace first, because its prospective mode helps choose the search space,
 * lets an inspector replace the backtrace, and only then hands the collaborators to the search
 * space and initialises it. The forwarding methods dereference search_space_ without a check, so a
 * successful Init must come before them. The inspector class name is shared by the whole process.
 */
#include "speech/decoder2/fst_search.h"

#include "base/logging.h"
#include "speech/vesko3/core/enum_values.h"

namespace speech_decoder {

namespace {

// The string is created on first use and never deleted, so it stays usable during static
// construction and destruction. Access takes no lock.
std::string& InspectorClassNameSetting() {
  static std::string* name = new std::string;
  return *name;
}

}  // namespace

FstSearchOptions::FstSearchOptions(DecoderGraph* decoder_graph,
                                   speech::ScoreCacheInterface* score_cache,
                                   const EpsilonWordSet* epsilon_words,
                                   const speech::HmmList* hmm_list)
    : decoder_graph(decoder_graph),
      epsilon_words(epsilon_words),
      hmm_list(hmm_list),
      score_cache(score_cache) {
  if (decoder_graph == nullptr) {
    LOG(FATAL) << "'decoder_graph' Must be non NULL";
  }
  if (epsilon_words == nullptr) {
    LOG(FATAL) << "'epsilon_words' Must be non NULL";
  }
  if (score_cache == nullptr) {
    LOG(FATAL) << "'score_cache' Must be non NULL";
  }
}

FstSearch::~FstSearch() {
  delete inspector_;
  delete backtrace_;
  delete search_space_;
}

void FstSearch::SetInspectorClassName(const std::string& name) {
  InspectorClassNameSetting() = name;
}

const std::string& FstSearch::InspectorClassName() {
  return InspectorClassNameSetting();
}

speech::Res FstSearch::Init(const FstSearchParams& params,
                            const FstSearchOptions& options) {
  CHECK(options.decoder_graph != nullptr);
  // Numbers outside the enumerations arrive among the unknown fields and
  // would read as the defaults (ONEBEST_PHONEME, FLOAT).
  if (vesko::EnumValueArrivedUnknown(params, FstSearchParams::kResponseFieldNumber)) {
    return speech::Res(INITIALIZATION_ERROR, "unknown response type");
  }
  if (vesko::EnumValueArrivedUnknown(params, FstSearchParams::kScoreTypeFieldNumber)) {
    return speech::Res(INITIALIZATION_ERROR, "unknown score type");
  }
  delete backtrace_;
  backtrace_ = CreateBacktrace(params.response(), options.rescoring_components,
                               options.rescoring_reachability,
                               options.tuple_state_mapper);
  if (backtrace_ == nullptr) {
    return speech::Res(INITIALIZATION_ERROR, "unknown response type");
  }
  // The word-token backtraces size their records by num_word_tokens and
  // check it fatally; a bad session parameter must not get that far.
  const int response = params.response();
  if ((response == FstSearchParams::WORD_TOKEN_LATTICE ||
       response == FstSearchParams::WORD_TOKEN_PHONEME_LATTICE ||
       response == FstSearchParams::RESCORED_WORD_LATTICE) &&
      params.num_word_tokens() <= 0) {
    // The new backtrace is freed and the pointer cleared so that neither the destructor nor the
    // next Init deletes it twice.
    delete backtrace_;
    backtrace_ = nullptr;
    return speech::Res(INITIALIZATION_ERROR,
                       "num_word_tokens must be positive");
  }
  delete search_space_;
  // Every score type but INT selects float costs. This call and SearchSpaceRefusal below must get
  // the same three arguments, or the reported reason would belong to a different request.
  search_space_ = options.decoder_graph->CreateSearchSpace(
      params.score_type() != FstSearchParams::INT,
      params.expand_decoder_graph(), backtrace_->ProspectiveMode() != 0);
  if (search_space_ == nullptr) {
    // The graph's own reason, where it names one.
    speech::Res refusal = options.decoder_graph->SearchSpaceRefusal(
        params.score_type() != FstSearchParams::INT, params.expand_decoder_graph(),
        backtrace_->ProspectiveMode() != 0);
    if (refusal.IsError()) return refusal;
    return speech::Res(INITIALIZATION_ERROR, "unknown decoder graph type");
  }
  Inspector* inspector = options.inspector;
#ifdef SPEECH_PHONE_RECOGNIZER
  // The phone recognizer's setting takes precedence over the caller's.
  const bool by_name = !InspectorClassName().empty();
#else
  // In this build a caller's inspector wins and the class name is only a fallback; an empty name
  // creates nothing.
  const bool by_name = inspector == nullptr && !InspectorClassName().empty();
#endif
  if (by_name) {
    Inspector* created = CreateInspector(InspectorClassName());
    if (created == nullptr) {
      return speech::Res(INITIALIZATION_ERROR, "unknown inspector class");
    }
    // The old inspector goes only after the new one exists, so an unknown class name leaves
    // inspector_ untouched. One supplied through the options is never stored in inspector_ and so
    // is not deleted here.
    delete inspector_;
    inspector_ = created;
    inspector = created;
  }
  if (inspector != nullptr) {
#ifdef SPEECH_PHONE_RECOGNIZER
    inspector->SetSearchParams(params);
#endif
    // The inspector may hand back a different object, or null, and from here on that result is
    // what this class deletes. This must precede the backtrace's Init and the collaborator setup,
    // which would otherwise use the unwrapped backtrace.
    backtrace_ = inspector->CreateBacktrace(backtrace_);
    search_space_->SetInspector(inspector);
  }
  if (backtrace_ != nullptr) backtrace_->Init(params);
  if (options.score_cache == nullptr) {
    return speech::Res(INITIALIZATION_ERROR,
                       "cannot initialize without a scorer");
  }
  if (backtrace_ == nullptr) {
    return speech::Res(INITIALIZATION_ERROR,
                       "cannot initialize without a backtrace");
  }
  SearchCollaborators collaborators;
  collaborators.score_cache = options.score_cache;
  collaborators.backtrace = backtrace_;
  collaborators.frame_score_window = options.frame_score_window;
  collaborators.hmm_list = options.hmm_list;
  collaborators.epsilon_words = options.epsilon_words;
  // Initialize comes last, once the backtrace has its parameters and the search space holds its
  // collaborators.
  search_space_->SetCollaborators(collaborators);
  return search_space_->Initialize(params);
}

void FstSearch::Reset() { search_space_->Reset(); }

void FstSearch::ResumeSearch() {
  std::vector<std::pair<Trace*, int32_t>> best;
  // With n = 1 the heap order of the list does not matter; the pair's second value is the graph
  // state to restart from.
  search_space_->GetNBest(1, /*include_final_states=*/false, &best);
  if (best.empty()) {
    search_space_->Reset();
  } else {
    search_space_->RestartAt(best.front().second);
  }
}

void FstSearch::ProcessFrame(const DecoderFrame& frame) {
  search_space_->ProcessFrame(frame);
}

void FstSearch::KeepHypothesesWithWordPrefix(
    const std::vector<int32_t>& words) {
  search_space_->KeepHypothesesWithWordPrefix(words);
}

void FstSearch::GetResult(bool close_paths, FstSearchResult* result) {
  result->final_traces_.clear();
  result->is_final_ = search_space_->GetResult(
      close_paths, &result->final_traces_, &result->best_cost_,
      &result->final_cost_);
  // Only the pointer is lent: the backtrace is still deleted by this search, in its destructor or
  // at the next Init.
  result->backtrace_ = backtrace_;
}

void FstSearch::GetNBest(int32_t n, bool include_final_states,
                         std::vector<std::pair<Trace*, int32_t>>* out) {
  out->clear();
  if (n >= 1) search_space_->GetNBest(n, include_final_states, out);
}

void FstSearch::Finalize() { search_space_->Finalize(); }

}  // namespace speech_decoder
