/*
 * Configures an FST search and drives it frame by frame. PrepareParams folds deprecated and shared
 * parameters into one FstDecoderParams; InitDecoder reads that message to set up the HMM list,
 * graph, state mapper and optional rescoring LM, and InitSearch lends them to the search as raw
 * pointers. DecodeFrame then feeds it frames, ResetSearch begins or resumes a segment, and
 * FinishSearch and GetResult finalize the search and package its outcome. These four abort when no
 * search has been created.
 */
#include "speech/vesko3/decoder/fst_decoder.h"

#include <algorithm>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "speech/decoder/lib/fst_search_parameter.pb.h"
#include "speech/portable/fst/compact/class_tags.h"
#include "speech/vesko3/acoustic_model/acoustic_model_interface.h"
#include "speech/vesko3/acoustic_model/integer_acoustic_model.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/core/enum_values.h"
#include "speech/vesko3/decoder/rescoring_lm.h"
#include "speech/vesko3/decoder/rescoring_params.pb.h"
#include "speech/vesko3/decoder/std_fst_decoder_graph_builder.h"
#include "speech/vesko3/decoder/word_reachability_resource_builder.h"

namespace vesko {

namespace {

// Translates the set fields of the old search options into search_params
// and the decoder parameters.
Res TranslateOldSearchParams(const speech::FstSearchParameter& old,
                             FstDecoderParams* fst_params,
                             DecoderParams* params) {
  // Creates search_params if there is none yet. A field set in the old message overwrites the
  // value already here and an unset one leaves it, so the two forms can be mixed.
  speech_decoder::FstSearchParams* search = fst_params->mutable_search_params();
#define VESKO_COPY_IF_SET(field) \
  if (old.has_##field()) search->set_##field(old.field())
  VESKO_COPY_IF_SET(histogram_scale);
  VESKO_COPY_IF_SET(histogram_buckets);
  VESKO_COPY_IF_SET(max_arcs);
  VESKO_COPY_IF_SET(local_beam);
  VESKO_COPY_IF_SET(lattice_beam);
  VESKO_COPY_IF_SET(next_pen);
  VESKO_COPY_IF_SET(loop_pen);
  VESKO_COPY_IF_SET(word_pen);
  VESKO_COPY_IF_SET(activate_with_lm);
  VESKO_COPY_IF_SET(epsilon_prune);
  VESKO_COPY_IF_SET(garbage_collect_interval);
  VESKO_COPY_IF_SET(require_final);
  VESKO_COPY_IF_SET(num_word_tokens);
  VESKO_COPY_IF_SET(rescore_lm_cache);
#undef VESKO_COPY_IF_SET
  // These words are appended to the ones search_params already lists; they do not replace them.
  for (int32_t word : old.lattice_exclude_words()) {
    search->add_lattice_exclude_words(word);
  }
  if (old.has_response()) {
    const int32_t response = old.response();
    // 2 and 3 are the old phoneme and word lattices, which no backtrace
    // builds; values the new enumeration lacks cannot be stored.
    if (response == 2 || response == 3 ||
        !speech_decoder::FstSearchParams_ResponseType_IsValid(response)) {
      return Res(INITIALIZATION_ERROR,
                 absl::StrCat("invalid reponse type: ", response));
    }
    search->set_response(
        static_cast<speech_decoder::FstSearchParams_ResponseType>(response));
  }
  // Zero counts as unset here, so an old value of 0 leaves the one in params alone. The has_ tests
  // around it do let an explicit zero or false through.
  if (old.num_batch_frames() != 0) {
    params->set_num_batch_frames(old.num_batch_frames());
  }
  if (old.has_stabilizer_config()) {
    params->mutable_stabilizer_config()->CopyFrom(old.stabilizer_config());
  }
  if (old.has_use_separate_scorer()) {
    params->set_use_separate_scorer(old.use_separate_scorer());
  }
  if (old.has_gauss_selection_centroids()) {
    params->set_gauss_selection_centroids(old.gauss_selection_centroids());
  }
  if (old.has_lm_weight()) params->set_lm_weight(old.lm_weight());
  if (old.has_output_word_lattice()) {
    params->set_output_word_lattice(old.output_word_lattice());
  }
  // The LM cache goes to an LM that is configured; it makes none itself.
  if (search->has_rescore_lm_cache() && fst_params->has_rescoring_params()) {
    // Takes the merged value, so a cache size that came from search_params reaches the LM too when
    // the old message sets none.
    fst_params->mutable_rescoring_params()->mutable_lm_params()->set_lm_cache(
        search->rescore_lm_cache());
  }
  return Res::OK();
}

}  // namespace

FstDecoder::FstDecoder() = default;

// Users go before what they use: the search holds raw pointers to the graph, the mapper and the
// rescoring objects, and the reachability object was built on the LM that rescoring_ provides.
FstDecoder::~FstDecoder() {
  search_.reset();
  state_mapper_.reset();
  rescoring_reachability_.reset();
  rescoring_.reset();
  decoder_graph_.reset();
}

Res FstDecoder::FinishSearch() {
  CHECK(search_ != nullptr);
  search_->Finalize();
  return Res::OK();
}

// Rewrites params in place. Deprecated outer fields move into the extension, then each parameter
// ref is resolved into an inline message, and the old search options are merged in last. An inline
// message beside its own nonempty ref is refused. A resolved ref stays set next to the copy made
// from it, so a message that used one would be refused on a second pass: prepare each message
// once.
Res FstDecoder::PrepareParams(const ResourceManager& manager,
                              DecoderParams* params) {
  CHECK(params != nullptr) << "decoder_params != nullptr";
  FstDecoderParams* fst = params->MutableExtension(FstDecoderParams::id);
  // A position outside the enumeration arrives among the unknown fields and
  // would read as the default, moving every word's alignment.
  if (EnumValueArrivedUnknown(*params, DecoderParams::kWordLabelPositionFieldNumber) ||
      EnumValueArrivedUnknown(*fst, FstDecoderParams::kWordLabelPositionFieldNumber)) {
    return Res(INITIALIZATION_ERROR, "Unknown word_label_position");
  }

  // The deprecated fields are read only to convert them into their
  // replacements (or refuse them beside those).
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
  if (params->has_decoder_fst_ref()) fst->set_decoder_fst_ref(params->decoder_fst_ref());
  // As with the other outer fields, a value set here overwrites the same field of the extension.
  if (params->has_hmm_list_ref()) fst->set_hmm_list_ref(params->hmm_list_ref());
  if (params->has_rescore_fst_ref()) fst->set_rescore_fst_ref(params->rescore_fst_ref());
  if (params->has_rescore_lm_ref()) fst->set_rescore_lm_ref(params->rescore_lm_ref());
  if (params->has_word_label_position()) {
    fst->set_word_label_position(params->word_label_position());
  }
  if (params->has_fst_search_params_ref()) {
    fst->set_fst_search_params_ref(params->fst_search_params_ref());
  }
  // Moved before the conflict checks below, so an outer inline message beside a nonempty
  // fst_search_params_ref is refused as well.
  if (params->has_fst_search_params()) {
    fst->mutable_fst_search_params()->CopyFrom(params->fst_search_params());
  }
  // The LM ref wins when both are set. Either one creates rescoring_params, so neither can be
  // combined with a nonempty rescoring_params_ref further down. The FST ref leaves the rescoring
  // type as it was.
  if (fst->has_rescore_lm_ref()) {
    RescoringParams* rescoring = fst->mutable_rescoring_params();
    rescoring->set_type(RescoringParams::MMAP_LOUDS_LM);
    rescoring->set_model_ref(fst->rescore_lm_ref());
  } else if (fst->has_rescore_fst_ref()) {
    fst->mutable_rescoring_params()->set_model_ref(fst->rescore_fst_ref());
  }

  if (fst->has_search_params() && !fst->search_params_ref().empty()) {
    return Res(INITIALIZATION_ERROR,
               "Can't specify both search_params and search_params_ref");
  }
  // Some source of search options is required, but the old options alone are enough: the
  // translation at the end then creates search_params.
  if (!fst->has_search_params()) {
    if (fst->has_search_params_ref()) {
      const speech_decoder::FstSearchParams* shared = nullptr;
      RETURN_IF_ERROR(manager.GetResource(fst->search_params_ref(), &shared));
      // Copied because the shared message is const, while the old options may still have to be
      // merged into this one.
      fst->mutable_search_params()->CopyFrom(*shared);
    } else if (!fst->has_fst_search_params() &&
               !fst->has_fst_search_params_ref()) {
      return Res(INITIALIZATION_ERROR,
                 "No search params specified. Must specify search_params, "
                 "search_params_ref, fst_search_params, "
                 "orfst_search_params_ref");
    }
  }
  if (fst->has_fst_search_params() && !fst->fst_search_params_ref().empty()) {
    return Res(INITIALIZATION_ERROR,
               "Can't specify both fst_search_params and fst_search_params_ref");
  }
  if (!fst->fst_search_params_ref().empty()) {
    const speech::FstSearchParameter* shared = nullptr;
    RETURN_IF_ERROR(manager.GetResource(fst->fst_search_params_ref(), &shared));
    fst->mutable_fst_search_params()->CopyFrom(*shared);
  }

  if (fst->has_rescoring_params() && !fst->rescoring_params_ref().empty()) {
    return Res(INITIALIZATION_ERROR,
               "Can't specify both rescore_lm_params and rescore_lm_params_ref");
  }
  if (!fst->rescoring_params_ref().empty()) {
    const RescoringParams* shared = nullptr;
    RETURN_IF_ERROR(manager.GetResource(fst->rescoring_params_ref(), &shared));
    fst->mutable_rescoring_params()->CopyFrom(*shared);
  }

  // Runs last so that the old options override search_params whether it was inline or shared, and
  // so that rescoring_params is already resolved when the LM cache is passed on. With max_arcs at
  // 5000 in the shared message and 3000 in the old one, the search gets 3000.
  if (fst->has_fst_search_params()) {
    RETURN_IF_ERROR(
        TranslateOldSearchParams(fst->fst_search_params(), fst, params));
  }
#pragma clang diagnostic pop
  return Res::OK();
}

// An explicit hmm_list_ref wins; otherwise the list comes from the acoustic model, which is looked
// up first as a float model and then as an integer one. With neither ref, hmm_list_ stays null and
// the result is still OK. The list is borrowed from a resource of the manager and is not owned
// here.
Res FstDecoder::InitHmmList(const ResourceManager& manager,
                            const DecoderParams& params) {
  const FstDecoderParams& fst = params.GetExtension(FstDecoderParams::id);
  hmm_list_ = nullptr;
  if (!fst.hmm_list_ref().empty()) {
    return manager.GetResource(fst.hmm_list_ref(), &hmm_list_);
  }
  if (params.acoustic_model_ref().empty()) return Res::OK();
  const speech::HmmList* list = nullptr;
  const speech::AcousticModelInterface<float, float>* float_model = nullptr;
  Res float_status = manager.GetResource(params.acoustic_model_ref(), &float_model);
  if (float_status.ok()) {
    list = &float_model->GetHmmList();
  } else {
    const IntegerAcousticModel* integer_model = nullptr;
    Res integer_status =
        manager.GetResource(params.acoustic_model_ref(), &integer_model);
    // Both lookups have failed by now, so both messages are reported: either model type could have
    // been the intended one.
    if (integer_status.IsError()) {
      return Res(RESOURCE_TYPE_MISMATCH,
                 absl::StrCat("cannot load acoustic model: ",
                              float_status.Message(), " / ",
                              integer_status.Message(), " "));
    }
    list = &integer_model->GetHmmList();
  }
  // A model without an HMM list hands out an empty one.
  if (list->NumHmms() <= 0) {
    return Res(INITIALIZATION_ERROR,
               absl::StrCat("Check failed: hmm_list_ != nullptr (acoustic model '",
                            params.acoustic_model_ref(), "' has no HMM list)"));
  }
  // Stored only after the count check, so the errors above leave hmm_list_ null.
  hmm_list_ = list;
  return Res::OK();
}

// Gathers the range of acoustic states that DecodeFrame compares with the score cache. The minimum
// starts at 0 and moves only for a negative label, so labels 3, 7 and 12 give 0 to 12. A null or
// empty list leaves 0 to -1, which no cache size contradicts.
void FstDecoder::FindStateLabels() {
  min_state_label_ = 0;
  max_state_label_ = -1;
  // Makes the next DecodeFrame check the new range, since a repeated InitDecoder can bring another
  // list or score cache.
  state_labels_checked_ = false;
  if (hmm_list_ == nullptr) return;
  for (int32_t h = 0; h < hmm_list_->NumHmms(); ++h) {
    const speech::HmmEntry& hmm = hmm_list_->GetHmm(h);
    for (int32_t i = 0; i < hmm.num_states; ++i) {
      min_state_label_ = std::min(min_state_label_, hmm.states[i]);
      max_state_label_ = std::max(max_state_label_, hmm.states[i]);
    }
  }
}

// A symbol table, when given, decides alone: the first entry whose base name is "sil" supplies the
// label, a table without one is an error, and silence_input_label is not consulted. With no table
// the configured label is used. If that is unset too, -1 remains and FillSilenceInfo reports
// nothing.
Res FstDecoder::InitSilenceLabel(const ResourceManager& manager,
                                 const FstDecoderParams& fst) {
  silence_label_ = -1;
  if (!fst.hmm_symbols_ref().empty()) {
    const nlp_fst::SymbolTable* hmm_symbols = nullptr;
    RETURN_IF_ERROR(manager.GetResource(fst.hmm_symbols_ref(), &hmm_symbols));
    for (const auto& entry : *hmm_symbols) {
      if (speech::HmmBaseName(entry.Symbol()) == "sil") {
        silence_label_ = static_cast<int32_t>(entry.Label());
        return Res::OK();
      }
    }
    return Res(INITIALIZATION_ERROR, "silence HMM not found");
  }
  if (fst.has_silence_input_label()) silence_label_ = fst.silence_input_label();
  return Res::OK();
}

// Builds what the search borrows before InitSearch connects it. The HMM list comes first because
// FindStateLabels scans it. The manager's resources have to outlive this decoder's use of them,
// since hmm_list_ and the reachability intervals point into them, and the score cache is likewise
// passed on as a bare pointer.
Res FstDecoder::InitDecoder(const ResourceManager& manager,
                            const DecoderParams& params,
                            speech::ScoreCacheInterface* score_cache) {
  CHECK(score_cache != nullptr) << "score_cache != nullptr";
  const FstDecoderParams& fst = params.GetExtension(FstDecoderParams::id);
  RETURN_IF_ERROR(InitHmmList(manager, params));
  FindStateLabels();
  RETURN_IF_ERROR(InitSilenceLabel(manager, fst));
  if (fst.decoder_fst_ref().empty()) {
    return Res(INITIALIZATION_ERROR,
               "Invalid FstDecoderParams - decoder_fst_ref not set");
  }

  // A type outside this library's enumeration (the phone library's graph
  // types) arrives among the unknown fields and would read as STD_FST.
  int64_t unknown_type = 0;
  if (EnumValueArrivedUnknown(fst, FstDecoderParams::kDecoderGraphTypeFieldNumber,
                              &unknown_type)) {
    return Res(UNREGISTERED_CLASS,
               absl::StrCat("Type '", unknown_type, "' is not registered."));
  }
  std::unique_ptr<DecoderGraphBuilder> builder(
      DecoderGraphBuilderRegistry::Instance::get()->Create(
          fst.decoder_graph_type()));
  // The test above catches numbers outside the enumeration; this one catches known types for which
  // no builder is registered.
  if (builder == nullptr) {
    return Res(UNREGISTERED_CLASS,
               absl::StrCat("Type '", static_cast<int>(fst.decoder_graph_type()),
                            "' is not registered."));
  }
  // Owned locally at first, so an error from the builder or from the FST lookup returns with
  // decoder_graph_ unchanged.
  std::unique_ptr<speech_decoder::DecoderGraph> graph;
  RETURN_IF_ERROR(builder->Build(manager, params, &graph));
  const nlp_fst::StdFst* decoder_fst = nullptr;
  RETURN_IF_ERROR(manager.GetResource(fst.decoder_fst_ref(), &decoder_fst));
  state_mapper_ = CreateStateMapper(*decoder_fst);
  CHECK(graph != nullptr) << "decoder_graph_ptr != nullptr";
  search_.reset();  // it may borrow the graph it replaces
  decoder_graph_ = std::move(graph);

  // Reachability goes first because it was built on the LM of rescoring_. Clearing both also means
  // that a new configuration without rescoring_params does not inherit the earlier LM.
  rescoring_reachability_.reset();
  rescoring_.reset();
  if (fst.has_rescoring_params()) {
    RETURN_IF_ERROR(RescoringLmFactory::Create(
        manager, fst.rescoring_params(), word_symbols(),
        fst.allow_partial_rescoring_lm(), &rescoring_));
    // Reachability is tied to an LM, so word_reachability_ref has no effect when Create leaves
    // rescoring_ null.
    if (rescoring_ != nullptr && !fst.word_reachability_ref().empty()) {
      const WordReachability* reachability = nullptr;
      RETURN_IF_ERROR(
          manager.GetResource(fst.word_reachability_ref(), &reachability));
      // Borrows the resource's vectors, which the manager keeps alive.
      rescoring_reachability_ =
          std::make_unique<speech_decoder::RescoringReachability>(
              reachability->intervals(), reachability->state_indices(),
              rescoring_->rescoring_lm());
    }
  }
  return InitSearch(fst, score_cache);
}

// Turns the configured words into labels and then lends the search everything it works with. A
// word missing from the symbol table fails the initialization instead of being skipped.
Res FstDecoder::InitSearch(const FstDecoderParams& fst,
                           speech::ScoreCacheInterface* score_cache) {
  search_ = CreateSearch();
  CHECK(word_symbols() != nullptr) << "word_symbols() != nullptr";
  // A copy, because the sentence end label found below is written into it and fst is const.
  speech_decoder::FstSearchParams search_params = fst.search_params();
  word_label_position_ = fst.word_label_position();
#ifdef SPEECH_PHONE_RECOGNIZER
  resume_search_ = fst.enable_resume_search();
  reset_period_ms_ = fst.reset_period_ms();
  last_frame_time_ = 0;
  last_reset_time_ = 0;
  // Forces the first ResetSearch after each initialization to be a full reset.
  reset_once_ = false;
#endif

  // Emptied first so that words of an earlier configuration do not linger. The search options take
  // the address of this set, which is why it is a member and not a local.
  epsilon_words_.clear();
  for (const std::string& word : search_params.epsilon_words()) {
    const int64_t label = word_symbols()->Find(word);
    if (label < 0) {
      return Res(INITIALIZATION_ERROR,
                 absl::StrCat("Unknown epsilon word '", word, "'"));
    }
    epsilon_words_.insert(static_cast<int32_t>(label));
  }
  // A symbol given by name overrides a sentence_end_label already in the parameters; without a
  // name that label stays as it is.
  if (!search_params.sentence_end_symbol().empty()) {
    const int64_t label = word_symbols()->Find(search_params.sentence_end_symbol());
    if (label < 0) {
      return Res(INITIALIZATION_ERROR,
                 absl::StrCat("Unknown sentence_end_symbol: '",
                              search_params.sentence_end_symbol(), "'"));
    }
    search_params.set_sentence_end_label(static_cast<int32_t>(label));
  }

  speech_decoder::FstSearchOptions options(decoder_graph_.get(), score_cache,
                                           &epsilon_words_, hmm_list_);
  options.frame_score_window = mutable_search_statistics();
  options.inspector = inspector();
  // Null when no rescoring is configured, as is the reachability pointer below.
  options.rescoring_components = rescoring_.get();
  options.rescoring_reachability = rescoring_reachability_.get();
  options.tuple_state_mapper = state_mapper_.get();
  return search_->Init(search_params, options);
}

// The elapsed time is divided as an integer before it is compared. With a period of 500, a
// difference of 499999999 gives 499 and resumes the search, while 500000000 gives 500 and resets
// it fully. Without the phone recognizer build flag every reset is a full one.
void FstDecoder::ResetSearch() {
  CHECK(search_ != nullptr);
#ifdef SPEECH_PHONE_RECOGNIZER
  // Within the reset period (always, when it is below 1) a segment reset
  // resumes the search; the first reset is always a full one.
  if (resume_search_ && reset_once_ &&
      (reset_period_ms_ < 1 ||
       (last_frame_time_ - last_reset_time_) / 1000000 < reset_period_ms_)) {
    search_->ResumeSearch();
    return;
  }
  // Moves only on a full reset, so a run of resumes does not stretch the period.
  last_reset_time_ = last_frame_time_;
  reset_once_ = true;
#endif
  search_->Reset();
}

// Passes one frame to the search and returns the graph's status afterwards, so an error met while
// reading the graph surfaces as the result of this call.
Res FstDecoder::DecodeFrame(int32_t frame, int64_t frame_time) {
  CHECK(search_ != nullptr);
  if (!state_labels_checked_) {
    // A state the score cache does not score would be read out of its rows.
    state_labels_checked_ = true;
    const int32_t num_states = score_cache()->NumStates();
    // Valid labels are 0 to num_states - 1: with 4000 states, 3999 passes and 4000 fails. If both
    // ends of the range are out, the message names the negative one.
    if (min_state_label_ < 0 || max_state_label_ >= num_states) {
      return Res(INITIALIZATION_ERROR,
                 absl::StrCat("the HMM list names acoustic state ",
                              min_state_label_ < 0 ? min_state_label_ : max_state_label_,
                              ", but the score cache scores states 0 to ", num_states - 1));
    }
  }
#ifdef SPEECH_PHONE_RECOGNIZER
  // ResetSearch measures the reset period with this time, so it follows the frames and not a
  // clock.
  last_frame_time_ = frame_time;
#endif
  search_->ProcessFrame(speech_decoder::DecoderFrame(frame, frame_time));
  return search_->GraphStatus();
}

// The search fills a raw record, and FstDecoderResult combines it with the word symbols and frame
// timing. The final flag goes to the search, while with_lattice only affects the result object.
std::unique_ptr<DecoderResult> FstDecoder::GetResult(bool final,
                                                     bool with_lattice) {
  CHECK(search_ != nullptr);
  speech_decoder::FstSearchResult record;
  search_->GetResult(final, &record);
  return std::make_unique<FstDecoderResult>(word_symbols(), frames_decoded(),
                                            frame_period_ms(),
                                            word_label_position_, record,
                                            with_lattice);
}

// Returns false, with the event untouched, when no silence label is known or the result has no
// phone alignment.
bool FstDecoder::FillSilenceInfo(DecoderResult* result, DecoderEvent* event) {
  if (silence_label_ < 0) return false;
  const speech::Alignment* phones = result->GetPhoneAlignment();
  if (phones == nullptr) return false;
  AnalyzeSilence(*phones, silence_label_, event);
  return true;
}

// Leaves the field unset unless there is a valid LM that supports matching and a lattice to match.
// An unset field therefore means that no comparison was made, which differs from a comparison that
// came out false.
void FstDecoder::AnnotateRescoring(const std::string& text,
                                   const DecoderLattice* lattice,
                                   RecognitionResult* result) {
  if (rescoring_ == nullptr || !rescoring_->IsValid() || lattice == nullptr) {
    return;
  }
  speech_decoder::RescoringLm* lm = rescoring_->rescoring_lm();
  if (!lm->SupportsFstMatch()) return;
  // The phone library's messages mark rescoring_modified_lattice deprecated
  // and still carry it.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
  result->set_rescoring_modified_lattice(lm->MatchesFst(*lattice));
#pragma clang diagnostic pop
}

// Looks only at the inline search_params, so a score type from search_params_ref counts only after
// PrepareParams has copied it in. Every type other than INT is treated as float.
bool FstDecoder::UsesFloatScores(const DecoderParams& params) const {
  return params.GetExtension(FstDecoderParams::id).search_params().score_type() !=
         speech_decoder::FstSearchParams::INT;
}

std::unique_ptr<speech_decoder::FstSearch> FstDecoder::CreateSearch() {
  return std::make_unique<speech_decoder::FstSearch>();
}

std::unique_ptr<speech_decoder::StdComposeReplaceStateMapper>
FstDecoder::CreateStateMapper(const nlp_fst::StdFst& decoder_fst) {
  return std::make_unique<speech_decoder::StdComposeReplaceStateMapper>(
      decoder_fst);
}

REGISTER_DECODER(DecoderParams::FST_SEARCH, FstDecoder);

}  // namespace vesko
