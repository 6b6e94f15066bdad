/*
 * Rewrites copies of recognition events for display. Init resolves the symbol table and
 * normalizers and builds nbest_; it must succeed before Read, which uses nbest_ and
 * committed_context_ without checking them. Results go through NormalizeResult, which derives
 * hypotheses from the lattice. Partial results go through NormalizePartial, which normalizes the
 * parts' text as a whole and maps the words back onto parts. Both start from committed_context_,
 * and a result's new context waits in pending_context_ until it is committed.
 */
#include "speech/vesko3/text_norm/incremental_norm.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "base/logging.h"
#include "speech/alternates/util/alternates_nbest_builder.h"
#include "speech/common/error_codes.h"
#include "speech/portable/fst/lattice_bytes.h"
#include "speech/portable/fst/nlp_fst.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/text_norm/util.h"

namespace vesko {
namespace {

using Lattice = fst::Fst<nlp_fst::StdLatticeArc>;

// The result's lattice, or an empty one when it has none. Lattice bytes come
// from an upstream event, so bytes that do not read, and cyclic lattices
// (which the n-best walk cannot take), are an input error.
// `what` names the stream and the field in the error texts.
Res DecodeLattice(const std::string& bytes, bool has_lattice, const std::string& what,
                  std::unique_ptr<Lattice>* out) {
  if (!has_lattice) {
    *out = std::make_unique<nlp_fst::VectorFst<nlp_fst::StdLatticeArc>>();
    return Res();
  }
  *out = ReadLatticeBytes(bytes);
  if (*out == nullptr) {
    return Res(UNEXPECTED_INPUT, absl::StrCat(what, ": cannot read the lattice (", bytes.size(),
                                              " bytes)"));
  }
  // Passing true makes OpenFst compute the property when it is not already known, at the cost of a
  // walk over the lattice.
  if ((*out)->Properties(fst::kCyclic, true) != 0) {
    return Res(UNEXPECTED_INPUT, absl::StrCat(what, ": the lattice is cyclic"));
  }
  return Res();
}

}  // namespace

Res IncrementalNorm::CheckParams(const Params& params) const {
  if (!params.HasExtension(RecognizerSessionParams::id)) {
    LOG(ERROR) << "Must specify a RecognizerSessionParams extension";
    return Res(INITIALIZATION_ERROR);
  }
  if (!params.HasExtension(IncrementalNormParams::id)) {
    LOG(ERROR) << "Must specify IncrementalNormParams extension";
    return Res(INITIALIZATION_ERROR);
  }
  const IncrementalNormParams& own = params.GetExtension(IncrementalNormParams::id);
  if (!own.has_symbol_table_ref()) {
    LOG(ERROR) << "Must specify symbol_table_ref";
    return Res(INITIALIZATION_ERROR);
  }
  if (!own.has_alternates_config()) {
    LOG(ERROR) << "Must specify alternates_config";
    return Res(INITIALIZATION_ERROR);
  }
  if (!own.alternates_config().has_generator_config()) {
    LOG(ERROR) << "Must specify alternates_config.generator_config()";
    return Res(INITIALIZATION_ERROR);
  }
  return Res();
}

Res IncrementalNorm::Init(const Params& params) {
  // Checked before any member changes, so parameters that fail here leave an earlier setup as it
  // was.
  RETURN_IF_ERROR(CheckParams(params));
  params_ = params.GetExtension(IncrementalNormParams::id);
  session_params_ = params.GetExtension(RecognizerSessionParams::id);
  const ResourceManager* manager = CHECK_NOTNULL(GetResourceManager());
  // symbols_ is a plain pointer that this class never frees, so the table has to outlive the
  // stream.
  RETURN_IF_ERROR(manager->GetResource<fst::SymbolTable>(params_.symbol_table_ref(), &symbols_));

  // A repeated Init starts from empty lists, so no normalizer runs twice.
  normalizers_ = RuntimeNormalizerList();
  offensive_word_normalizers_ = RuntimeNormalizerList();
  has_normalizers_ = false;
  if (params_.normalizer_ref_size() > 0) {
    RETURN_IF_ERROR(normalizers_.InitFromResources(
        manager, {params_.normalizer_ref().begin(), params_.normalizer_ref().end()}));
    has_normalizers_ = true;
  }
  // Without masking the list stays empty, even when the parameters name offensive word
  // normalizers.
  if (session_params_.mask_offensive_words() && params_.offensive_word_normalizer_ref_size() > 0) {
    RETURN_IF_ERROR(offensive_word_normalizers_.InitFromResources(
        manager, {params_.offensive_word_normalizer_ref().begin(),
                  params_.offensive_word_normalizer_ref().end()}));
    has_normalizers_ = true;
  }

  const IncrementalAlternatesConfig& alternates = params_.alternates_config();
  EpsilonLabelSet epsilons(193);
  epsilons.max_load_factor(1.0);
  // Empty pieces are skipped and words missing from the symbol table are ignored: "a,,x" with x
  // unknown adds only the label of a.
  for (absl::string_view word : absl::StrSplit(alternates.epsilon_set(), ',', absl::SkipEmpty())) {
    const int64_t label = symbols_->Find(std::string(word));
    if (label >= 0) epsilons.insert(static_cast<int32_t>(label));
  }
  // A value set in the session wins over the stream's own parameter, even when it is 0.
  const int32_t num_nbest =
      session_params_.has_num_nbest() ? session_params_.num_nbest() : params_.num_nbest();
  // Takes the addresses of the member lists, which is why Init assigns to those lists in place and
  // fills them first.
  nbest_ = std::make_unique<NormalizedNbest>(
      symbols_, epsilons, alternates.generator_config().max_nbest(), num_nbest,
      /*compute_alignments=*/true, alternates.pretextnorm_alternates(), &normalizers_,
      &offensive_word_normalizers_);
  committed_context_ = std::make_unique<NormalizationContext>();
  return Res();
}

Res IncrementalNorm::Read(ObjectPtr* out) {
  if (input_stream() == nullptr) {
    return Res(INITIALIZATION_ERROR, "Stream '" + name() + "' is not connected.");
  }
  ObjectPtr object;
  RETURN_IF_ERROR(input_stream()->Read(&object));
  // The cast also yields null for a null object, so that is passed on with OK like an object of
  // another type.
  const auto* wrapped = dynamic_cast<const MessageObject<RecognitionEvent>*>(object.get());
  if (wrapped == nullptr) {
    *out = std::move(object);
    return Res();
  }
  // The copy is handed on at once; it is rewritten in place below, before
  // any reader can see it.
  auto copy = std::make_unique<RecognitionEvent>(wrapped->message());
  RecognitionEvent* event = copy.get();
  *out = std::make_shared<MessageObject<RecognitionEvent>>(std::move(copy));

  // Runs before the event's own result is looked at, so that result is normalized after the
  // preliminary one. A submit event without a result still commits the pending context.
  if (event->event_type() == RecognitionEvent::RECOGNITION_SUBMIT_RESULT &&
      pending_context_ != nullptr) {
    committed_context_ = std::move(pending_context_);
  }
  if (event->has_result()) {
    // Works on a copy, so a failure leaves the committed context alone, and two preliminary
    // results in a row both start from the same context, the second replacing the first.
    pending_context_ = std::make_unique<NormalizationContext>(*committed_context_);
    RETURN_IF_ERROR(NormalizeResult(pending_context_.get(), session_params_.enable_alternates(),
                                    event->mutable_result()));
    // The move leaves pending_context_ null, so a later submit event does not commit the same
    // context twice.
    if (event->event_type() != RecognitionEvent::RECOGNITION_PRELIMINARY_RESULT) {
      committed_context_ = std::move(pending_context_);
    }
  }
  if (event->has_partial_result()) {
    PartialResult* partial = event->mutable_partial_result();
    RETURN_IF_ERROR(NormalizePartial(partial));
    // Independent of the parts: a partial result without a lattice keeps the hypotheses it came
    // with.
    if (session_params_.enable_partial_nbest() && partial->has_lattice_fst()) {
      std::unique_ptr<Lattice> lattice;
      RETURN_IF_ERROR(DecodeLattice(
          partial->lattice_fst(), true,
          absl::StrCat("stream '", name(), "': partial_result.lattice_fst"), &lattice));
      // A throwaway copy, because a partial result must not advance the context that later events
      // start from.
      NormalizationContext context = *committed_context_;
      std::vector<Hypothesis> hyps;
      RETURN_IF_ERROR(nbest_->Generate(*lattice, &context, nullptr, &hyps, 0));
      CopyNormalizedHypotheses(symbols_, &hyps, partial);
    }
  }
  return Res();
}

Res IncrementalNorm::NormalizeResult(NormalizationContext* context, bool with_alternates,
                                     RecognitionResult* result) {
  CHECK(context != nullptr);
  CHECK(result != nullptr);
  std::unique_ptr<Lattice> lattice;
  RETURN_IF_ERROR(DecodeLattice(result->lattice_fst(), result->has_lattice_fst(),
                                absl::StrCat("stream '", name(), "': result.lattice_fst"),
                                &lattice));
  std::unique_ptr<speech::AlternatesNbestBuilder> builder;
  if (with_alternates) {
    const IncrementalAlternatesConfig& alternates = params_.alternates_config();
    builder = std::make_unique<speech::AlternatesNbestBuilder>(
        alternates.generator_config(), alternates.max_span_length(),
        session_params_.alternate_params());
  }
  std::vector<Hypothesis> hyps;
  // builder is passed by address even when alternates are off; it is then an empty pointer,
  // whereas the partial path passes nullptr.
  RETURN_IF_ERROR(nbest_->Generate(*lattice, context, &builder, &hyps, 0));
  CopyNormalizedHypotheses(symbols_, &hyps, result);
  return Res();
}

// Each part becomes one decoded word, even if it is blank or holds several words. prenorm keeps
// the joined text from before the normalizers, which NormalizeInContext needs beside the
// normalized one.
Res IncrementalNorm::BuildPartialText(const PartialResult& partial_result, std::string* prenorm,
                                      NormalizedText* output) const {
  output->Clear();
  prenorm->clear();
  for (int i = 0; i < partial_result.part_size(); ++i) {
    const std::string word(absl::StripAsciiWhitespace(partial_result.part(i).text()));
    if (i >= 1) prenorm->push_back(' ');
    prenorm->append(word);
    speech::DecodedWord* decoded = output->add_decoded_words();
    decoded->set_text(word);
    // Part i spans frames 100 * i to 100 * i + 100, so part 2 gets 200 to 300. NormalizePartial
    // divides by the same constant to find the part again.
    decoded->set_start_frame(kFramesPerWord * i);
    decoded->set_end_frame(kFramesPerWord * i + kFramesPerWord);
  }
  output->set_text(*prenorm);
  // The offensive word normalizers run second and so see text that is already normalized.
  RETURN_IF_ERROR(normalizers_.Normalize(output));
  return offensive_word_normalizers_.Normalize(output);
}

Res IncrementalNorm::NormalizePartial(PartialResult* partial_result) {
  // With no normalizer configured the parts stay exactly as received, spacing included.
  if (!has_normalizers_ || partial_result->part_size() == 0) return Res();
  std::string prenorm;
  NormalizedText output;
  RETURN_IF_ERROR(BuildPartialText(*partial_result, &prenorm, &output));
  std::string in_context;
  bool prepend_space = false;
  RETURN_IF_ERROR(nbest_->NormalizeInContext(*committed_context_, prenorm, output.text(),
                                             &in_context, &prepend_space));
  const std::vector<std::string> renormalized =
      absl::StrSplit(in_context, ' ', absl::SkipEmpty());
  const int num_words = output.decoded_words_size();

  // Words are matched to times by position, so the counts must agree. A single part "new york"
  // whose decoded word is left whole gives two pieces against one word and ends up here.
  if (static_cast<int>(renormalized.size()) != num_words) {
    std::vector<std::string> decoded;
    for (const speech::DecodedWord& word : output.decoded_words()) decoded.push_back(word.text());
    LOG(ERROR) << "IncrementalNorm used with a normalizer that doesn't support "
               << "word timing information.  Streaming results are degraded. "
               << "renormalized_words: " << absl::StrJoin(renormalized, ",")
               << " (size: " << renormalized.size() << ")"
               << " decoded_words: " << absl::StrJoin(decoded, ",")
               << " (size: " << decoded.size() << ")"
               << " config: " << params_.ShortDebugString();
    // Read before the deletion below, which removes the last part when there is more than one.
    const double stability =
        partial_result->part(partial_result->part_size() - 1).stability();
    // Keeps only part 0; with a single part the count is 0 and nothing is deleted.
    partial_result->mutable_part()->DeleteSubrange(1, partial_result->part_size() - 1);
    PartialPart* first = partial_result->mutable_part(0);
    first->Clear();
    first->set_text(output.text());
    first->set_stability(stability);
    return Res();
  }
  // Both counts are zero here: normalization removed all the text, so no blank part is left
  // behind.
  if (renormalized.empty()) {
    partial_result->clear_part();
    return Res();
  }

  const int num_parts = partial_result->part_size();
  // Built aside because the loop still looks up stabilities in the old parts.
  google::protobuf::RepeatedPtrField<PartialPart> parts;
  for (int j = 0; j < num_words; ++j) {
    const int64_t end_frame = output.decoded_words(j).end_frame();
    // A word's part is the one whose synthetic frames it ends in. A word
    // ending at frame 0, or past the last part (a normalizer that moved its
    // times), joins the nearest part.
    int64_t index = end_frame / kFramesPerWord - (end_frame % kFramesPerWord == 0 ? 1 : 0);
    // With three parts, end frame 200 gives index 1 and 250 gives 2; end frame 0 gives -1, raised
    // to 0, and 500 gives 4, lowered to 2.
    index = std::clamp<int64_t>(index, 0, num_parts - 1);
    const double stability = partial_result->part(static_cast<int>(index)).stability();
    // Exact comparison works because stabilities are copied, not computed. Neighbouring words of
    // equal stability share a part even if they came from different ones.
    if (!parts.empty() && parts.Get(parts.size() - 1).stability() == stability) {
      PartialPart* last = parts.Mutable(parts.size() - 1);
      last->mutable_text()->append(" " + renormalized[j]);
    } else {
      PartialPart* part = parts.Add();
      // Later parts carry their own leading space, so joining the parts gives the full text: a, b
      // and c with stabilities 0.9, 0.9 and 0.5 become "a b" and " c". The first part gets one
      // only if the context asks for it.
      part->set_text((prepend_space || j > 0 ? " " : "") + renormalized[j]);
      part->set_stability(stability);
    }
  }
  partial_result->mutable_part()->Swap(&parts);
  return Res();
}

}  // namespace vesko
