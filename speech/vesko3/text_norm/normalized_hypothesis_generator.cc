/*
 * Turns a lattice, a single hypothesis or the parts of a partial result into normalized text that
 * continues a given left context. Init has to succeed first: it settles the list of normalizers,
 * finds the symbol tables and builds the n-best generator that the other paths use. Both
 * GenerateFromLattice overloads save the old top hypothesis, run Generate and write the new
 * hypotheses into the result once that has succeeded. NormalizePartialParts works without a
 * lattice: BuildPartsText gives the parts made-up frame times, and those times lead the normalized
 * words back to their parts. NormalizeHypothesis handles one hypothesis and, like the lattice
 * path, takes a context it may update, whereas the partial parts just read theirs.
 */
#include "speech/vesko3/text_norm/normalized_hypothesis_generator.h"

#include <algorithm>
#include <any>
#include <optional>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/decoder/common/alignment.h"
#include "speech/decoder/common/path_to_alignment.h"
#include "speech/portable/fst/nlp_fst.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/confidence/lattice_posterior_confidence_generator.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/logs/logged_meta_data.pb.h"
#include "speech/vesko3/logs/logger.h"
#include "speech/vesko3/text_norm/contextual_denorm.pb.h"
#include "speech/vesko3/text_norm/normalized_hypothesis_generator_params.pb.h"

namespace vesko {
namespace {

constexpr char kContextualDenorm[] = "contextual_denorm";
constexpr int64_t kDefaultFramesPerPart = 100;

// Words with these labels never become decoded words.
EpsilonLabelSet SkipLabels(const fst::SymbolTable& symbols) {
  EpsilonLabelSet labels;
  for (const char* word : {"<epsilon>", "{pause}", "{bckgrnd}", "</S>", "<S>", "<s>", "</s>"}) {
    const int64_t label = symbols.Find(word);
    // A table need not contain all of these words. Find returns kNoSymbol for a missing one, and
    // that value must not enter the set as if it were a label.
    if (label != fst::kNoSymbol) labels.insert(static_cast<int32_t>(label));
  }
  // The table's own epsilon (key 0), whatever its text.
  labels.insert(0);
  return labels;
}

// The word table: read-only, or the session's mutable kind.
Res GetWordSymbols(const ResourceManager* manager, const std::string& name,
                   const fst::SymbolTable** out) {
  // Tries the read-only kind first. Just a type mismatch leads to the second attempt; success and
  // other errors, such as a missing resource, are returned as they are.
  Res status = manager->GetResource(name, out);
  if (!status.Is(RESOURCE_TYPE_MISMATCH)) return status;
  std::any holder;
  RETURN_IF_ERROR(manager->GetResource(name, &holder));
  const auto* table = std::any_cast<std::shared_ptr<fst::SymbolTable>>(&holder);
  // The resource is neither kind of table, so the caller gets the mismatch status of the first
  // lookup. When it is one, *out is a plain pointer without ownership, and `holder` ends with this
  // function: the stored resource has to keep the table alive while the pointer is in use.
  if (table == nullptr || *table == nullptr) return status;
  *out = table->get();
  return Res();
}

std::string Stripped(const std::string& text) {
  return std::string(absl::StripAsciiWhitespace(text));
}

}  // namespace

NormalizedHypothesisGenerator::NormalizedHypothesisGenerator() = default;
NormalizedHypothesisGenerator::~NormalizedHypothesisGenerator() = default;

// Tests that a resource of this name exists, not that it is a normalizer. A missing one is logged
// together with the operation, and the caller decides whether to skip one entry or give up the
// whole instruction.
bool NormalizedHypothesisGenerator::CheckNormalizerRef(const ResourceManager* manager,
                                                       const std::string& ref,
                                                       const std::string& operation) const {
  if (manager->HasResource(ref)) return true;
  LOG(ERROR) << "Non-Existent normalizer ref: \"" << ref << "\" for operation type \""
             << operation << "\"";
  return false;
}

// Edits the configured references in place, with a fixed precedence: clearing beats overriding,
// and a successful override beats the individual edits. The edits run as prepend, append,
// substitute, remove, so later ones also act on names that earlier ones brought in.
void NormalizedHypothesisGenerator::ApplyContextualDenorm(const ContextualDenorm& denorm,
                                                          const ResourceManager* manager,
                                                          std::vector<std::string>* refs) const {
  const ContextualDenorm::DenormListOverride& list_override = denorm.list_override();
  if (list_override.clear_denorm_list()) {
    refs->clear();
    return;
  }
  if (list_override.denorm_ref_size() > 0) {
    bool available = true;
    // An override is taken whole or not at all, since a list with a gap could normalize
    // differently from what was asked for. One missing reference cancels it, and the individual
    // edits below then apply to the configured list.
    for (const std::string& ref : list_override.denorm_ref()) {
      if (!CheckNormalizerRef(manager, ref, "override")) {
        available = false;
        break;
      }
    }
    if (available) {
      refs->assign(list_override.denorm_ref().begin(), list_override.denorm_ref().end());
      return;
    }
    LOG(ERROR) << "cancelling denorm-override instruction due to unavailable reference.";
  }
  size_t prepended = 0;
  for (const std::string& ref : denorm.ref_to_prepend()) {
    if (CheckNormalizerRef(manager, ref, "prepend")) {
      // The growing insert position keeps the given order: prepending x, y to a, b gives x, y, a,
      // b, where inserting at the front each time would give y, x, a, b. A missing reference is
      // skipped without moving the position.
      refs->insert(refs->begin() + static_cast<std::ptrdiff_t>(prepended++), ref);
    }
  }
  for (const std::string& ref : denorm.ref_to_append()) {
    if (CheckNormalizerRef(manager, ref, "append")) refs->push_back(ref);
  }
  for (const ContextualDenorm::DenormSubstitution& substitution : denorm.substitution()) {
    // The new name must exist, but the old one is not checked: if it is not in the list, nothing
    // is replaced. Substitutions run one after the other, so a→b followed by b→c turns an a into
    // c.
    if (!CheckNormalizerRef(manager, substitution.in(), "substitution")) continue;
    std::replace(refs->begin(), refs->end(), substitution.out(), substitution.in());
  }
  // Runs last, so it also takes out names that were just prepended, appended or substituted in. It
  // removes all occurrences and needs no existence check.
  for (const std::string& ref : denorm.ref_to_remove()) {
    refs->erase(std::remove(refs->begin(), refs->end(), ref), refs->end());
  }
}

Res NormalizedHypothesisGenerator::Init(const Params& params,
                                        const std::vector<SharedRuntimeNormalizer>& leading,
                                        const std::vector<SharedRuntimeNormalizer>& trailing,
                                        const ResourceManager* manager) {
  CHECK(manager != nullptr);
  const NormalizedHypothesisGeneratorParams& own =
      params.GetExtension(NormalizedHypothesisGeneratorParams::id);
  const RecognizerSessionParams& session = params.GetExtension(RecognizerSessionParams::id);
  if (own.num_nbest() < 1 || own.max_paths() < 1) {
    return Res(INITIALIZATION_ERROR,
               absl::StrCat("The num_best and max_paths should > 0: ", own.ShortDebugString()));
  }
  // Drops the state of an earlier Init, so that normalizers and logged names do not pile up when
  // it is called again.
  normalizers_ = RuntimeNormalizerList();
  offensive_word_normalizers_ = RuntimeNormalizerList();
  has_normalizers_ = false;
  logged_names_.clear();
  hmm_symbols_ = nullptr;
  if (own.has_hmm_symbols_ref()) {
    RETURN_IF_ERROR(manager->GetResource(own.hmm_symbols_ref(), &hmm_symbols_));
  }

  // The contextual edits are applied inside this block, so a contextual_denorm resource alone does
  // not bring normalizers to a configuration that has none of its own and no leading or trailing
  // ones.
  if (own.normalizer_ref_size() > 0 || !leading.empty() || !trailing.empty()) {
    std::vector<std::string> refs(own.normalizer_ref().begin(), own.normalizer_ref().end());
    if (manager->HasResource(kContextualDenorm)) {
      const ContextualDenorm* denorm = nullptr;
      RETURN_IF_ERROR(manager->GetResource(kContextualDenorm, &denorm));
      ApplyContextualDenorm(*denorm, manager, &refs);
    }
    RETURN_IF_ERROR(normalizers_.Init(leading, manager, refs, trailing));
    has_normalizers_ = true;
    // Records the names in the order leading, configured, trailing, using `refs` after the
    // contextual edits, so the log shows the list that was really used.
    for (const SharedRuntimeNormalizer& n : leading) logged_names_.push_back(n->Name());
    logged_names_.insert(logged_names_.end(), refs.begin(), refs.end());
    for (const SharedRuntimeNormalizer& n : trailing) logged_names_.push_back(n->Name());
  }
  // Masking needs both the session's request and configured normalizers. They are kept in a
  // separate list because they run after the ordinary ones, on text that is already normalized.
  if (session.mask_offensive_words() && own.offensive_word_normalizer_ref_size() > 0) {
    const std::vector<std::string> refs(own.offensive_word_normalizer_ref().begin(),
                                        own.offensive_word_normalizer_ref().end());
    RETURN_IF_ERROR(offensive_word_normalizers_.Init({}, manager, refs, {}));
    has_normalizers_ = true;
    logged_names_.insert(logged_names_.end(), refs.begin(), refs.end());
  }

  RETURN_IF_ERROR(GetWordSymbols(manager, own.symbol_table_ref(), &symbols_));
  skip_labels_ = SkipLabels(*symbols_);
  const fst::SymbolTable* annotation_symbols = nullptr;
  if (own.has_annotation_symbols_ref()) {
    RETURN_IF_ERROR(manager->GetResource(own.annotation_symbols_ref(), &annotation_symbols));
  }
  // The session's value, when set, overrides the configured one. The check above covers just the
  // configured value, so a session value of 0 is logged and raised to 1 here.
  int32_t num_nbest = session.has_num_nbest() ? session.num_nbest() : own.num_nbest();
  if (num_nbest == 0) {
    LOG(ERROR) << "Client is setting session.num_nbest to 0";
    num_nbest = 1;
  }
  // Built last because it needs the tables, the skip labels and the final count. It receives the
  // addresses of the two normalizer lists, so these members have to stay where they are for as
  // long as it is in use.
  nbest_ = std::make_unique<NormalizedNbestGenerator>(
      symbols_, skip_labels_, own.max_paths(), num_nbest, /*compute_alignments=*/true,
      !own.compute_lm_cost_without_rescoring(), annotation_symbols, own.pretextnorm_alternates(),
      &normalizers_, &offensive_word_normalizers_, own.space_symbol());
  confidence_ = LatticePosteriorConfidenceGenerator::Create(params, *manager);

  if (Logger* logger = Logger::FromResourceManager(manager)) {
    LoggedMetaData meta;
    for (const std::string& name : logged_names_) {
      meta.mutable_denorm_log()->add_denorm_ref_name(name);
    }
    logger->Add(meta, "");
  }
  return Res();
}

// Shared by both GenerateFromLattice overloads. `old` is the top hypothesis before rewriting, or
// null if there was none; it supplies the frame duration (0 without it) and the test for a lost
// result.
Res NormalizedHypothesisGenerator::Generate(
    const Lattice& lattice, NormalizationContext* context,
    std::unique_ptr<speech::AlternatesNbestBuilder> builder, const Hypothesis* old,
    std::vector<Hypothesis>* hyps) const {
  CHECK(nbest_ != nullptr) << "NormalizedHypothesisGenerator used before Init";
  const float frame_duration = old != nullptr ? old->phone_align().frame_duration() : 0;
  RETURN_IF_ERROR(nbest_->Generate(lattice, context, &builder, hyps, frame_duration));
  // An empty n-best is an error just when the old top hypothesis had text, because that text would
  // then vanish. Silence, with no old hypothesis or an empty one, passes with no hypotheses.
  if (old != nullptr && hyps->empty() && !old->text().empty()) {
    return Res(GENERIC_STREAM_FAILURE,
               "We have empty nbest from lattice and old_top_hyp is not in the lattice. Likely "
               "the decoder is not configured to output the lattice, or the user has asked to "
               "create 0 nbest result.");
  }
  // Confidence is optional: the pointer is null when no generator was created for these
  // parameters. The first hypothesis that fails ends the call with its error.
  if (confidence_ != nullptr) {
    for (Hypothesis& hyp : *hyps) RETURN_IF_ERROR(confidence_->ComputeConfidences(lattice, &hyp));
  }
  return Res();
}

Res NormalizedHypothesisGenerator::GenerateFromLattice(
    const Lattice& lattice, NormalizationContext* context,
    std::unique_ptr<speech::AlternatesNbestBuilder> builder, RecognitionResult* result) const {
  CHECK(result != nullptr);
  // A copy, not a pointer into the result, so the old alignment stays readable whatever is written
  // to the result later.
  std::optional<Hypothesis> old;
  if (const Hypothesis* top = GetTopHypothesis(result)) old = *top;
  std::vector<Hypothesis> hyps;
  RETURN_IF_ERROR(Generate(lattice, context, std::move(builder), old ? &*old : nullptr, &hyps));
  if (old.has_value() && hmm_symbols_ != nullptr) {
    for (const AlignmentProto::Segment& segment : old->state_align().segment()) {
      // Label 0 is epsilon and stands for no symbol, so it yields no phoneme.
      if (segment.ilabel() == 0) continue;
      const std::string symbol = hmm_symbols_->Find(segment.ilabel());
      // Keeps the part before "_1.": "ah_1.3" gives "ah". If the marker is absent, find returns
      // npos and substr keeps the whole symbol.
      result->add_phoneme(symbol.substr(0, symbol.find("_1.")));
    }
  }
  CopyNormalizedHypotheses(symbols_, &hyps, result);
  return Res();
}

// As for a final result, but without phonemes, which are added to final results alone.
Res NormalizedHypothesisGenerator::GenerateFromLattice(
    const Lattice& lattice, NormalizationContext* context,
    std::unique_ptr<speech::AlternatesNbestBuilder> builder, PartialResult* result) const {
  CHECK(result != nullptr);
  std::optional<Hypothesis> old;
  if (const Hypothesis* top = GetTopHypothesis(result)) old = *top;
  std::vector<Hypothesis> hyps;
  RETURN_IF_ERROR(Generate(lattice, context, std::move(builder), old ? &*old : nullptr, &hyps));
  CopyNormalizedHypotheses(symbols_, &hyps, result);
  return Res();
}

// Estimates how many frames one part covers. The times are in microseconds and the step in
// milliseconds, so the quotient is 1000 times too large: 600000 usec with a step of 10 and 2 parts
// gives 30000, hence 30 frames. Quotients below 1000, including those of zero or negative
// durations, give the default, so the result is at least 1 and can be divided by.
int64_t NormalizedHypothesisGenerator::FramesPerPart(const PartialResult& partial_result) {
  if (partial_result.frame_step_msec() <= 0 || partial_result.part_size() == 0) {
    return kDefaultFramesPerPart;
  }
  const int64_t per_part = (partial_result.end_time_usec() - partial_result.start_time_usec()) /
                           partial_result.frame_step_msec() / partial_result.part_size();
  return per_part >= 1000 ? per_part / 1000 : kDefaultFramesPerPart;
}

// Part i becomes one decoded word with the frames from i * frames_per_part to (i + 1) *
// frames_per_part; at 100 frames, part 1 gets 100 to 200. Normalizers that merge or split words
// carry these frames along, which is how NormalizePartialParts finds a word's part again.
Res NormalizedHypothesisGenerator::BuildPartsText(const PartialResult& partial_result,
                                                  int64_t frames_per_part, std::string* prenorm,
                                                  NormalizedText* output) const {
  output->Clear();
  prenorm->clear();
  for (int i = 0; i < partial_result.part_size(); ++i) {
    // The parts carry their own spaces, as in " world". Stripping them leaves the single space
    // added below as the separator.
    const std::string word = Stripped(partial_result.part(i).text());
    if (i > 0) prenorm->push_back(' ');
    prenorm->append(word);
    speech::DecodedWord* decoded = output->add_decoded_words();
    decoded->set_text(word);
    decoded->set_start_frame(static_cast<uint32_t>(i * frames_per_part));
    decoded->set_end_frame(static_cast<uint32_t>((i + 1) * frames_per_part));
  }
  output->set_text(*prenorm);
  RETURN_IF_ERROR(normalizers_.Normalize(output));
  return offensive_word_normalizers_.Normalize(output);
}

// Replaces the parts by normalized ones that continue `context`, which is read but not changed,
// since a partial result may still be revised. Without normalizers, or without parts, the result
// stays as it is.
Res NormalizedHypothesisGenerator::NormalizePartialParts(const NormalizationContext& context,
                                                         PartialResult* partial_result) const {
  if (partial_result == nullptr) {
    return Res(UNEXPECTED_INPUT, "Must call NormalizePartialParts with non-null partial_result.");
  }
  if (!has_normalizers_ || partial_result->part_size() == 0) return Res();
  const int64_t frames_per_part = FramesPerPart(*partial_result);
  std::string prenorm;
  NormalizedText output;
  RETURN_IF_ERROR(BuildPartsText(*partial_result, frames_per_part, &prenorm, &output));
  std::string in_context;
  bool prepend_space = false;
  RETURN_IF_ERROR(
      nbest_->NormalizeInContext(context, prenorm, output.text(), &in_context, &prepend_space));
  const std::vector<std::string> renormalized =
      absl::StrSplit(in_context, ' ', absl::SkipEmpty());
  const int num_words = output.decoded_words_size();
  const int num_parts = partial_result->part_size();

  // The loop below uses one index for the words in context and for the decoded words that hold the
  // frames, so the two counts must agree. If they differ, the parts shrink to one that holds the
  // text normalized without context.
  if (static_cast<int>(renormalized.size()) != num_words) {
    std::vector<std::string> decoded;
    for (const speech::DecodedWord& word : output.decoded_words()) decoded.push_back(word.text());
    LOG(ERROR) << "IncrementalNorm used with a normalizer that doesn't support "
               << "word timing information.  Streaming results are degraded. "
               << "renormalized_words: " << absl::StrJoin(renormalized, ",")
               << " (size: " << renormalized.size() << ")"
               << " decoded_words: " << absl::StrJoin(decoded, ",")
               << " (size: " << decoded.size() << ")";
    // Read before the parts are deleted and cleared. The last part's stability then stands for the
    // whole text.
    const double stability = partial_result->part(num_parts - 1).stability();
    partial_result->mutable_part()->DeleteSubrange(1, num_parts - 1);
    PartialPart* first = partial_result->mutable_part(0);
    first->Clear();
    first->set_text(output.text());
    first->set_stability(stability);
    return Res();
  }
  if (renormalized.empty()) {
    partial_result->clear_part();
    return Res();
  }

  // Built separately because the old parts are still read for their stability; the swap at the end
  // puts the new ones in place.
  google::protobuf::RepeatedPtrField<PartialPart> parts;
  for (int j = 0; j < num_words; ++j) {
    const int64_t end_frame = output.decoded_words(j).end_frame();
    // A word belongs to the part whose frames it ends in. A normalizer may
    // move word frames anywhere: such a word joins the nearest part.
    int64_t index = end_frame >= 1 ? (end_frame - 1) / frames_per_part : 0;
    index = std::clamp<int64_t>(index, 0, num_parts - 1);
    const double stability = partial_result->part(static_cast<int>(index)).stability();
    // Neighbouring words of equal stability share one part, so the new number of parts can differ
    // from the old one.
    if (!parts.empty() && parts.Get(parts.size() - 1).stability() == stability) {
      absl::StrAppend(parts.Mutable(parts.size() - 1)->mutable_text(), " ", renormalized[j]);
    } else {
      PartialPart* part = parts.Add();
      // Add() has already counted the new part, so size() > 1 means that it is not the first.
      // Later parts begin with a space to separate them from the one before; the first gets one
      // just when the text continues the context.
      part->set_text(absl::StrCat(parts.size() > 1 || prepend_space ? " " : "", renormalized[j]));
      part->set_stability(stability);
    }
  }
  partial_result->mutable_part()->Swap(&parts);
  return Res();
}

// Normalizes one hypothesis without a lattice and stores its old text as prenorm_text. A null
// hypothesis is accepted and changes nothing; a null context gives text that stands on its own.
Res NormalizedHypothesisGenerator::NormalizeHypothesis(NormalizationContext* context,
                                                       Hypothesis* hypothesis) const {
  if (hypothesis == nullptr) return Res();
  CHECK(nbest_ != nullptr) << "NormalizedHypothesisGenerator used before Init";
  NormalizedText input;
  if (hypothesis->has_phone_align()) {
    for (const AlignmentProto::Segment& segment : hypothesis->phone_align().segment()) {
      // Segments without a word label, and those of pauses and sentence marks, carry no text to
      // normalize.
      if (segment.olabel() == 0 || skip_labels_.count(segment.olabel()) > 0) continue;
      speech::DecodedWord* word = input.add_decoded_words();
      word->set_text(segment.olabel_str());
      word->set_start_frame(static_cast<uint32_t>(segment.start()));
      word->set_end_frame(static_cast<uint32_t>(segment.end()));
    }
    JoinWordsWithSpace(input.decoded_words(), input.mutable_text());
  } else {
    // Without a phone alignment there are no word times: the plain text is normalized and no
    // decoded words are passed in.
    input.set_text(hypothesis->text());
  }
  // Works on a copy, because the text before normalization is needed again below for the context
  // and for prenorm_text.
  NormalizedText normalized = input;
  RETURN_IF_ERROR(nbest_->Normalize(&normalized));
  std::string text = normalized.text();
  if (context != nullptr) {
    std::string in_context;
    bool prepend_space = false;
    RETURN_IF_ERROR(nbest_->NormalizeInContext(*context, input.text(), normalized.text(),
                                               &in_context, &prepend_space));
    text = prepend_space ? " " + in_context : in_context;
  }
  hypothesis->set_prenorm_text(input.text());
  hypothesis->set_text(text);
  if (normalized.decoded_words_size() > 0) {
    speech::Alignment alignment;
    for (const speech::DecodedWord& word : normalized.decoded_words()) {
      const int64_t found = symbols_->Find(word.text());
      // Normalizing can produce words that the table does not have, such as a capitalized form.
      // They get label -1, and their text is stored in the segment as well, so the word is not
      // lost.
      const int32_t label = found == fst::kNoSymbol ? -1 : static_cast<int32_t>(found);
      speech::AppendAlignmentSegment(
          nlp_fst::StdLatticeWeight(0, 0, static_cast<int32_t>(word.start_frame()),
                                    static_cast<int32_t>(word.end_frame())),
          word.text(), word.text(), label, label, &alignment);
    }
    alignment.frame_duration = hypothesis->phone_align().frame_duration();
    alignment.ToProto(hypothesis->mutable_normalized_word_align());
  }
  // An empty hypothesis leaves the context alone; otherwise a silent result would erase the left
  // context of the next one.
  if (context != nullptr && !hypothesis->prenorm_text().empty()) {
    context->Set(hypothesis->prenorm_text(), hypothesis->text());
  }
  return Res();
}

}  // namespace vesko
