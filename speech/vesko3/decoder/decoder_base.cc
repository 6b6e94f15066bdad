/*
 * Carries the work around a frame-by-frame search: set-up, feeding frames and turning search
 * results into messages. Init resolves parameters, score cache and symbol table and must succeed
 * before Reset, which in turn must precede AddFrame and DecodeAll. Frames go into a buffer that
 * the score cache reads; DecodeAvailable hands the ready ones in order to DecodeFrame and keeps
 * the count and the times. The builders of partial results, final results and events then combine
 * those times with the alignments and lattice of a DecoderResult.
 */
#include "speech/vesko3/decoder/decoder_base.h"

#include <any>
#include <sstream>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "speech/decoder/confidence/word_conf_extractor.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/decoder/score_cache_factory.h"

namespace vesko {

namespace {

// Words that never show in texts.
const char* const kNonDisplayWords[] = {"<epsilon>", "{pause}", "{bckgrnd}",
                                        "</S>",      "<S>",     "<s>",
                                        "</s>"};

// The lattice in OpenFst's binary format.
std::string SerializeLattice(const DecoderLattice& lattice) {
  std::ostringstream out;
  lattice.Write(out, nlp_fst::FstWriteOptions("lattice"));
  return out.str();
}

void AppendConfFeatures(const std::vector<speech::WordConfFeature>& features,
                        google::protobuf::RepeatedPtrField<speech::WordConfFeature>* out) {
  for (const speech::WordConfFeature& feature : features) *out->Add() = feature;
}

}  // namespace

// Measures the tail of an alignment; label 0 marks a filler. p drops trailing fillers, and q steps
// back over the run of silences and fillers that ends there. Take silence label 5 and segments 7
// (0 to 10), 5 (10 to 25) and 0 (25 to 30): p is 2, q is 1, the reference start is 10 and the
// length 20. The silence suffix, the last segment and the distance from the last phone are then
// all 20 frames, with one phone counted.
void AnalyzeSilence(const speech::Alignment& phone_alignment,
                    int32_t silence_label, DecoderEvent* event) {
  const std::vector<speech::Segment>& segments = phone_alignment.segments();
  const int n = static_cast<int>(segments.size());
  if (n == 0) {
    // The frame fields stay unset, which MakeDecoderEvent tells apart from zero.
    event->set_contains_speech(false);
    return;
  }
  auto label = [&segments](int k) { return segments[k].ilabel; };
  // p: one past the last segment that is not a filler.
  int p = n;
  while (p > 0 && label(p - 1) == 0) --p;
  bool contains_speech = p > 0;
  // q: the first segment of the trailing run of silences and fillers.
  bool silence_tail = false;
  int q = p;
  if (p > 0 && label(p - 1) == silence_label) {
    silence_tail = true;
    q = p - 1;
    while (q > 0 && (label(q - 1) == silence_label || label(q - 1) == 0)) --q;
    if (q == 0) contains_speech = false;
  }
  int32_t reference_start;
  if (p == 0) {
    // Fillers only: the lengths cover the whole alignment, yet the silence suffix is 0 because no
    // silence was found.
    reference_start = segments[0].start;
  } else if (silence_tail) {
    reference_start = segments[q].start;
  } else {
    reference_start = segments[p - 1].start;
  }
  const int32_t end = segments[n - 1].end;
  const int32_t length = end - reference_start;
  event->set_silence_suffix_frames(silence_tail ? length : 0);
  event->set_last_segment_frames(length);
  event->set_contains_speech(contains_speech);
  // After a phone, only the fillers behind it count: a phone from 10 to 22 and a filler from 22 to
  // 30 give 8 here, while the last segment length is 20. In the other cases the two are equal.
  event->set_last_phone_to_end_frames(
      contains_speech && !silence_tail ? end - segments[p - 1].end : length);
  int32_t num_phones = 0;
  // Stops at q, which leaves out the silence tail; silences and fillers between phones are
  // skipped.
  for (int k = 0; k < q; ++k) {
    if (label(k) != silence_label && label(k) != 0) ++num_phones;
  }
  event->set_num_phones(num_phones);
}

DecoderBase::DecoderBase() : search_statistics_(kSearchStatisticsFrames) {}

DecoderBase::~DecoderBase() = default;

// Returning false tells MakeDecoderEvent that there are no frame counts to convert to
// milliseconds.
bool DecoderBase::FillSilenceInfo(DecoderResult* result, DecoderEvent* event) {
  return false;
}

void DecoderBase::AnnotateRescoring(const std::string& text,
                                    const DecoderLattice* lattice,
                                    RecognitionResult* result) {}

// Later steps depend on earlier ones: PrepareParams may change the copied parameters, so the
// checks read params_ and not params; InitDecoder is handed the score cache; and the partial
// result generator, which Reset insists on, is made last. An early return leaves the members set
// so far as they are.
Res DecoderBase::Init(const ResourceManager* manager,
                      const DecoderParams& params) {
  if (manager == nullptr) {
    return Res(INITIALIZATION_ERROR, "decoder requires a resource manager");
  }
  params_ = params;
  RETURN_IF_ERROR(PrepareParams(*manager, &params_));
  if (params_.has_stabilizer_config()) {
    RETURN_IF_ERROR(speech::CheckStabilizerConfig(params_.stabilizer_config()));
  }
  if (params_.num_batch_frames() <= 0) {
    return Res(INITIALIZATION_ERROR,
               "Check failed: frame_buffer_size_ > 0 (num_batch_frames = " +
                   std::to_string(params_.num_batch_frames()) + ")");
  }

  if (params_.score_cache_ref().empty()) {
    LOG(WARNING) << "score_cache_ref not set. "
                 << "Using deprecated score cache creation.";
    RETURN_IF_ERROR(CreateDeprecatedScoreCache(*manager));
  } else {
    std::any holder;
    RETURN_IF_ERROR(manager->GetResource(params_.score_cache_ref(), &holder));
    // Checked first because the any_cast below throws on a wrong type, while a failed check
    // returns a status.
    RETURN_IF_ERROR(ResourceManager::CheckResourceType(
        holder, params_.score_cache_ref(),
        typeid(std::shared_ptr<speech::ScoreCacheInterface>)));
    // The copied shared_ptr keeps the cache alive after holder is gone; score_cache_ is only a
    // plain pointer to it.
    shared_score_cache_ =
        std::any_cast<const std::shared_ptr<speech::ScoreCacheInterface>&>(holder);
    score_cache_ = shared_score_cache_.get();
  }

  if (params_.symbol_table_ref().empty()) {
    return Res(INITIALIZATION_ERROR,
               "Invalid DecoderParams - symbol_table_ref not set");
  }
#ifdef SPEECH_PHONE_RECOGNIZER
  // The word table may be of the mutable kind (a session's augmented table
  // that sub-word FSTs extend with the words they emit).
  {
    std::any holder;
    RETURN_IF_ERROR(manager->GetResource(params_.symbol_table_ref(), &holder));
    // The pointer form of any_cast gives null for another type instead of throwing, so a table of
    // another kind goes on to the typed lookup.
    if (const auto* mutable_table = std::any_cast<std::shared_ptr<nlp_fst::SymbolTable>>(&holder)) {
      // Only the raw pointer is kept and holder ends with this block, so another owner must keep
      // the table alive while the decoder uses it.
      word_symbols_ = mutable_table->get();
    } else {
      RETURN_IF_ERROR(manager->GetResource(params_.symbol_table_ref(), &word_symbols_));
    }
  }
#else
  RETURN_IF_ERROR(manager->GetResource(params_.symbol_table_ref(), &word_symbols_));
#endif

  RETURN_IF_ERROR(InitDecoder(*manager, params_, score_cache_));

  CHECK(word_symbols_ != nullptr);
  frame_buffer_size_ = params_.num_batch_frames();
  non_display_labels_.clear();
  for (const char* word : kNonDisplayWords) {
    const int64_t label = word_symbols_->Find(word);
    // Find returns -1 for a word the table lacks; such words are skipped.
    if (label >= 0) non_display_labels_.insert(label);
  }
  // The table's own epsilon (key 0) never shows, whatever its text ("<eps>"
  // in many tables).
  non_display_labels_.insert(0);
  auto generator = std::make_unique<PartialResultGenerator>();
  generator->stabilizer =
      params_.has_stabilizer_config()
          ? std::make_unique<speech::Stabilizer>(params_.stabilizer_config())
          : std::make_unique<speech::Stabilizer>();
  // Without a binner, MakePartialResult reports a partial result as changed whenever there is a
  // word alignment.
  if (UseStabilityBinner()) {
    generator->binner = std::make_unique<speech::StabilityBinner>();
    generator->binner->SetBins({0.01, 0.9});
  }
  partial_result_generator_ = std::move(generator);
  return Res::OK();
}

Res DecoderBase::CreateDeprecatedScoreCache(const ResourceManager& manager) {
  ScoreCacheFactory factory;
  // The language model weight goes in as its reciprocal: a weight of 4 is passed as 0.25.
  RETURN_IF_ERROR(factory.Init(
      UsesFloatScores(params_) ? 1 : 0, manager, params_.acoustic_model_ref(),
      params_.use_separate_scorer(), params_.num_batch_frames(),
      params_.gauss_selection_centroids(), 1.0f / params_.lm_weight()));
  owned_score_cache_.reset(factory.Create(nullptr));
  CHECK(owned_score_cache_ != nullptr);
  score_cache_ = owned_score_cache_.get();
  return Res::OK();
}

// Prepares for a new utterance: frames, times and statistics start over, while the parameters,
// symbol table and score cache chosen by Init stay in use.
void DecoderBase::Reset() {
  ResetSearch();
  CHECK(partial_result_generator_ != nullptr);
  if (partial_result_generator_->binner != nullptr) {
    partial_result_generator_->binner->Clear();
  }
  CHECK_GT(frame_buffer_size_, 0);
  // The cache reads the buffer; it gets the new one before the old goes.
  auto frame_buffer = std::make_unique<FrameBuffer>(frame_buffer_size_);
  CHECK(score_cache_ != nullptr);
  score_cache_->SetFeatureSource(frame_buffer.get());
  score_cache_->Reset();
  frame_buffer_ = std::move(frame_buffer);
  frames_decoded_ = 0;
  first_frame_time_ = 0;
  current_frame_time_ = 0;
  // Negative means not yet known; DecodeAvailable derives the period from the timestamps.
  frame_period_ms_ = -1;
  search_statistics_.Clear();
}

Res DecoderBase::AddFrame(std::shared_ptr<const Frame> frame) {
  CHECK(frame_buffer_ != nullptr) << "AddFrame before Reset";
  if (frame == nullptr) {
    return Res(INVALID_PARAMETER, "decoder given a null frame");
  }
  frame_buffer_->AddFrame(std::move(frame));
  return DecodeAvailable(false);
}

Res DecoderBase::DecodeAll() {
  CHECK(frame_buffer_ != nullptr) << "DecodeAll before Reset";
  return DecodeAvailable(true);
}

Res DecoderBase::DecodeAvailable(bool flush) {
  const int32_t ready =
      score_cache_->NumFramesReady(flush, frame_buffer_->NumFrames());
  while (frames_decoded_ < ready) {
    const int64_t t = frame_buffer_->At(frames_decoded_).timestamp;
    if (frames_decoded_ == 0) {
      first_frame_time_ = t;
    } else if (frame_period_ms_ < 0 && t != first_frame_time_) {
      // Timestamps are in nanoseconds. The period is set once, at the first frame whose time
      // differs from that of frame 0: if this is frame 2, 20000000 ns later, the period is 20 / 2
      // = 10 ms. Less than 1 ms per frame gives 0, for which MakeDecoderEvent fills in no
      // millisecond fields.
      const uint64_t elapsed_ms =
          static_cast<uint64_t>(t - first_frame_time_) / 1000000;
      frame_period_ms_ = static_cast<int32_t>(elapsed_ms / frames_decoded_);
    }
    current_frame_time_ = t;
    // Must precede DecodeFrame, so that the scores served during the search step belong to this
    // frame.
    score_cache_->SetCurrentFrame(frames_decoded_);
    RETURN_IF_ERROR(DecodeFrame(frames_decoded_, t));
    // A frame that does not fit the acoustic model ends the utterance.
    RETURN_IF_ERROR(score_cache_->FrameStatus());
    // Reached only on success: after an error the count still points at the failing frame, though
    // current_frame_time_ already holds its time.
    ++frames_decoded_;
  }
  return Res::OK();
}

// The return value tells whether a word alignment existed; changed is separate, and can be false
// on success when the binner's Update says so.
bool DecoderBase::MakePartialResult(bool with_lattice, DecoderResult* result,
                                    bool* changed, PartialResult* partial) {
  CHECK(result != nullptr) << "decoder_result != nullptr";
  const speech::Alignment* word_align =
      result->GetWordAlignment(PadPartialAlignment());
  if (word_align == nullptr) {
    *changed = false;
    return false;
  }
  // Declared here because the confidence extractor below also uses it; it stays null when no
  // lattice is asked for.
  std::unique_ptr<DecoderLattice> lattice;
  if (with_lattice) {
    lattice = result->GetLattice();
    if (lattice != nullptr && lattice->NumStates() >= 2) {
      partial->set_lattice_fst(SerializeLattice(*lattice));
    }
  }
  partial->set_start_time_usec(first_frame_time_ / 1000);
  partial->set_end_time_usec(current_frame_time_ / 1000);
  *changed = true;

  if (word_symbols_ != nullptr && partial_result_generator_ != nullptr) {
    std::vector<speech::StabilityMeasure> measures;
    partial_result_generator_->extractor.ComputeFeatures(
        0, *word_align, non_display_labels_, &measures);
    std::vector<std::string> parts;
    std::vector<double> stabilities;
    partial_result_generator_->stabilizer->Stabilize(measures, &parts,
                                                     &stabilities);
    if (partial_result_generator_->binner != nullptr) {
      *changed = partial_result_generator_->binner->Update(&parts, &stabilities,
                                                           false);
    }
    for (size_t k = 0; k < parts.size(); ++k) {
      // The index still advances past an empty part, so a text goes with its own stability.
      if (parts[k].empty()) continue;
      PartialPart* part = partial->add_part();
      part->set_text(parts[k]);
      part->set_stability(stabilities[k]);
    }
  }

  const speech::Alignment* phone_align = result->GetPhoneAlignment();
  const speech::Alignment* state_align = result->GetStateAlignment();
  if (params_.output_partial_alignments()) {
    word_align->ToProto(partial->mutable_word_align());
    if (phone_align != nullptr) phone_align->ToProto(partial->mutable_phone_align());
    if (state_align != nullptr) state_align->ToProto(partial->mutable_state_align());
  }
  if (params_.output_partial_word_conf_features() &&
      (phone_align != nullptr || state_align != nullptr)) {
    speech::WordConfExtractor extractor(lattice.get(), &search_statistics_);
    std::vector<speech::WordConfFeature> features;
    if (!extractor.Extract(*word_align,
                           phone_align != nullptr ? *phone_align : *state_align,
                           non_display_labels_, &features)) {
      LOG(ERROR) << "word confidence feature computation failed";
    } else {
      AppendConfFeatures(features, partial->mutable_word_conf_feature());
    }
  }
  return true;
}

bool DecoderBase::MakeRecognitionResult(DecoderResult* result,
                                        RecognitionResult* recognition_result) {
  CHECK(result != nullptr) << "decoder_result != nullptr";
  recognition_result->set_start_time_usec(first_frame_time_ / 1000);
  recognition_result->set_end_time_usec(current_frame_time_ / 1000);
  std::unique_ptr<DecoderLattice> lattice;
  if (RecognitionResultUsesLattice()) {
    lattice = result->GetLattice();
  }
  // Fetched only when an output needs it, and then also the last fallback for best. A result with
  // neither phone nor state alignment, and with neither of these outputs asked for, therefore ends
  // in false below.
  const speech::Alignment* word_align = nullptr;
  if (params_.output_alignments() || params_.output_word_conf_features()) {
    word_align = result->GetWordAlignment(false);
  }
  const speech::Alignment* phone_align = result->GetPhoneAlignment();
  const speech::Alignment* state_align = result->GetStateAlignment();
  if (params_.output_word_lattice() && lattice != nullptr) {
    recognition_result->set_lattice_fst(SerializeLattice(*lattice));
  }
  const speech::Alignment* best =
      phone_align != nullptr ? phone_align
                             : (state_align != nullptr ? state_align : word_align);
  // The times, and possibly the lattice, are already written when this returns false.
  if (best == nullptr) return false;

  Hypothesis* hypothesis = recognition_result->add_hypothesis();
  hypothesis->set_text(
      best->GetTranscript(word_symbols_, false, &non_display_labels_, false));
  if (params_.output_alignments()) {
    if (phone_align != nullptr) phone_align->ToProto(hypothesis->mutable_phone_align());
    if (state_align != nullptr) state_align->ToProto(hypothesis->mutable_state_align());
    CHECK(word_align != nullptr) << "word_align != nullptr";
    word_align->ToProto(hypothesis->mutable_word_align());
  }
  if (params_.output_word_conf_features()) {
    CHECK(word_align != nullptr) << "word_align != nullptr";
    // With compute_lattice_posterior off the extractor gets no lattice, even when one was fetched
    // for other outputs.
    speech::WordConfExtractor extractor(
        params_.compute_lattice_posterior() ? lattice.get() : nullptr,
        &search_statistics_);
    std::vector<speech::WordConfFeature> features;
    if (!extractor.Extract(*word_align, *best, non_display_labels_, &features)) {
      LOG(ERROR) << "word confidence feature computation failed";
    } else {
      AppendConfFeatures(features, hypothesis->mutable_word_conf_feature());
    }
  }
#ifndef SPEECH_PHONE_RECOGNIZER
  // The phone recognizer's results never tell whether rescoring changed the
  // lattice.
  AnnotateRescoring(hypothesis->text(), lattice.get(), recognition_result);
#endif
  return true;
}

DecoderEvent DecoderBase::MakeDecoderEvent(DecoderResult* result) {
  DecoderEvent event;
  event.set_end_time_usec(current_frame_time_ / 1000);
  event.set_frames_processed(frames_decoded_);
  if (result == nullptr) return event;
  const speech::Alignment* word_align = result->GetWordAlignment(false);
  if (word_align != nullptr) {
    // Uses the result's own symbols and passes no set of hidden labels, unlike the text of the
    // final result.
    event.set_transcript(
        word_align->GetTranscript(result->word_symbols(), false, nullptr, false));
  }
  // FillSilenceInfo comes first so that the frame counts are filled even while the period is
  // unknown. The times are then products: 20 frames of 10 ms give 200 ms.
  if (FillSilenceInfo(result, &event) && frame_period_ms_ > 0) {
    if (event.has_last_segment_frames()) {
      event.set_last_segment_ms(event.last_segment_frames() * frame_period_ms_);
    }
    if (event.has_last_phone_to_end_frames()) {
      event.set_last_phone_to_end_ms(event.last_phone_to_end_frames() *
                                     frame_period_ms_);
    }
    if (event.has_silence_suffix_frames()) {
      event.set_silence_suffix_ms(event.silence_suffix_frames() *
                                  frame_period_ms_);
    }
  }
  if (result->sentence_end_cost() != 0) {
    event.set_sentence_end_cost(result->sentence_end_cost());
  }
  return event;
}

void DecoderBase::SetInspector(
    std::unique_ptr<speech_decoder::Inspector> inspector) {
  inspector_ = std::move(inspector);
}

}  // namespace vesko
