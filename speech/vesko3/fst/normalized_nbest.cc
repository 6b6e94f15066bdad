/*
 * Turns a lattice into a list of distinct display texts. Generate draws paths from the n-best walk
 * one at a time, writes each path's words into a NormalizedText, and passes them through
 * NormalizeWords, which runs the normalizers and, given a context, fits the result to the previous
 * segment through NormalizeInContext. A text not seen before becomes a hypothesis with its costs
 * and alignments, and paths with words also go to the alternates builder when there is one. The
 * context is read for the paths and updated after the last of them, so calls for successive
 * segments must run in order with the same context object.
 */
#include "speech/vesko3/fst/normalized_nbest.h"

#include <unordered_set>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/decoder/common/alignment.h"
#include "speech/decoder/common/path_to_alignment.h"
#include "speech/decoder2/rescoring/rescoring_lm_annotation.h"
#include "speech/portable/fst/nbest.h"
#include "speech/portable/fst/nlp_fst.h"

namespace vesko {
namespace {

using Arc = nlp_fst::StdLatticeArc;
using Weight = nlp_fst::StdLatticeWeight;

bool IsSentenceMarker(const std::string& word) { return word == "<S>" || word == "</S>"; }

// A tag is longer than two characters and enclosed in angle brackets; a
// closing tag has a slash after the opening bracket.
bool IsTag(const std::string& word) {
  // The length test comes first, so front() and back() are not called on an empty word and word[1]
  // exists for the two tests below. "<>" is not a tag.
  return word.size() > 2 && word.front() == '<' && word.back() == '>';
}
// "</S>" passes this test and "<S>" passes the next one, so a caller that treats sentence markers
// differently has to test for them as well.
bool IsClosingTag(const std::string& word) { return IsTag(word) && word[1] == '/'; }
bool IsOpeningTag(const std::string& word) { return IsTag(word) && word[1] != '/'; }

// Adds a final weight's costs to the last segment and to the totals.
void AddToLastSegment(float am, float lm, speech::Alignment* alignment) {
  if (am == 0 && lm == 0) return;
  std::vector<speech::Segment>* segments = alignment->mutable_segments();
  // Without segments the costs still go into the alignment's totals, so the totals stay complete
  // for a path that has nothing but a final weight.
  if (!segments->empty()) {
    speech::Segment& last = segments->back();
    last.am_cost += am;
    last.lm_cost += lm;
    last.cost += am + lm;
  }
  alignment->am_cost += am;
  alignment->lm_cost += lm;
  alignment->total_cost += am + lm;
}

#ifdef SPEECH_PHONE_RECOGNIZER
// The n-best walk needs a topological order: a cyclic lattice gives none.
std::unique_ptr<nlp_fst::NbestFst<Arc>> MakeNbestFst(const fst::Fst<Arc>& lattice) {
  // The second argument makes Properties compute the answer when the lattice does not already know
  // it, which can cost a walk over the whole lattice.
  if (lattice.Properties(fst::kCyclic, true) != 0) {
    LOG(ERROR) << "TopSort failed due to cyclic FST. Cannot initialize NBestFst.";
    LOG(ERROR) << "Unable to init NBestFstImpl.";
    return nullptr;
  }
  return std::make_unique<nlp_fst::NbestFst<Arc>>(lattice);
}
#endif

}  // namespace

void NormalizationContext::Set(const std::string& prenorm, const std::string& normalized) {
  // A segment without words leaves the earlier context in place, so the next segment is still
  // normalized against the last text that had some.
  if (prenorm.empty()) return;
  prenorm_text = std::string(absl::StripAsciiWhitespace(prenorm));
  normalized_text = std::string(absl::StripAsciiWhitespace(normalized));
}

NormalizedNbest::NormalizedNbest(
    const fst::SymbolTable* symbols, const EpsilonLabelSet& skip_labels, int32_t max_paths,
    int32_t num_nbest, bool compute_alignments, bool no_lm_cost_without_rescoring,
    const fst::SymbolTable* annotation_symbols, bool pretextnorm_alternates,
    const RuntimeNormalizer* main_normalizers, const RuntimeNormalizer* offensive_word_normalizers,
    const std::string& space_symbol)
    : symbols_(CHECK_NOTNULL(symbols)),
      main_normalizers_(main_normalizers),
      offensive_word_normalizers_(offensive_word_normalizers),
      skip_labels_(skip_labels),
      max_paths_(max_paths),
      num_nbest_(num_nbest),
      compute_alignments_(compute_alignments),
      pretextnorm_alternates_(pretextnorm_alternates),
      space_symbol_(space_symbol) {
  // label_filter_ stays null unless both conditions hold, and Generate takes that null as the sign
  // to leave lm_cost_without_rescoring unset.
  if (!no_lm_cost_without_rescoring && annotation_symbols != nullptr) {
    label_filter_ = std::make_unique<speech_decoder::RescoringLmAnnotation>(
        *annotation_symbols, *symbols, /*use_input_labels=*/false);
  }
}

NormalizedNbest::NormalizedNbest(const fst::SymbolTable* symbols,
                                 const EpsilonLabelSet& epsilons, int32_t max_paths,
                                 int32_t num_nbest, bool compute_alignments,
                                 bool pretextnorm_alternates,
                                 const RuntimeNormalizer* main_normalizers,
                                 const RuntimeNormalizer* offensive_word_normalizers)
    : NormalizedNbest(symbols, epsilons, max_paths, num_nbest, compute_alignments,
                      /*no_lm_cost_without_rescoring=*/true, /*annotation_symbols=*/nullptr,
                      pretextnorm_alternates, main_normalizers, offensive_word_normalizers,
                      /*space_symbol=*/"") {}

// Defined here because the header only forward-declares RescoringLmAnnotation, and the unique_ptr
// needs the complete type to delete it.
NormalizedNbest::~NormalizedNbest() = default;

// Carries the end of the previous arc along the path. Spans (0,5), (3,3), (4,8), (2,6) become
// (0,5), (5,5), (5,8), (8,8): the second has no length and moves to 5, the third starts later, and
// the last is pushed wholly to 8. The costs are kept.
void NormalizedNbest::MakeArcTimesMonotonic(std::vector<Arc>* path) {
  int32_t prev_end = 0;
  for (Arc& arc : *path) {
    int32_t start = arc.weight.Start();
    int32_t end = arc.weight.End();
    if (start != end) {
      start = std::max(start, prev_end);
      end = std::max(end, start);
    } else {
      start = prev_end;
      end = prev_end;
    }
    arc.weight = Weight(arc.weight.Value1(), arc.weight.Value2(), start, end);
    prev_end = end;
  }
}

// Needs label_filter_ to be set; Generate checks that before the call.
float NormalizedNbest::LmCostWithoutRescoring(const std::vector<Arc>& path) const {
  float cost = 0;
  for (const Arc& arc : path) {
    if (!label_filter_->Contains(arc.olabel)) cost += arc.weight.Value2();
  }
  return cost;
}

Res NormalizedNbest::RunNormalizersInPlace(bool with_main, NormalizedText* text) const {
  if (text->text().empty()) return Res();
  // The offensive-word normalizers run second and so see the text as the main ones left it. An
  // error returns at once, and *text then holds whatever the failed step left there.
  if (with_main && main_normalizers_ != nullptr) {
    RETURN_IF_ERROR(main_normalizers_->Normalize(text));
  }
  if (offensive_word_normalizers_ != nullptr) {
    RETURN_IF_ERROR(offensive_word_normalizers_->Normalize(text));
  }
  return Res();
}

Res NormalizedNbest::Normalize(NormalizedText* text) const {
  return RunNormalizersInPlace(/*with_main=*/true, text);
}

Res NormalizedNbest::Generate(const fst::Fst<Arc>& lattice,
                                       NormalizationContext* context,
                                       std::unique_ptr<speech::AlternatesNbestBuilder>* builder,
                                       std::vector<Hypothesis>* hyps,
                                       float frame_duration) const {
#ifdef SPEECH_PHONE_RECOGNIZER
  if (hyps == nullptr) {
    return Res(GENERIC_STREAM_FAILURE,
               "Called NBest with null hypothesis list, which shouldn't happen.");
  }
#else
  CHECK_NOTNULL(hyps);
#endif
  hyps->clear();
  speech::AlternatesNbestBuilder* alternates = builder != nullptr ? builder->get() : nullptr;
  // Without main normalizers the pretext form would equal the full one, as both would get the
  // offensive-word normalizers alone, so it is made only when the main ones exist and a builder
  // can take it.
  const bool pretext =
      pretextnorm_alternates_ && main_normalizers_ != nullptr && alternates != nullptr;

#ifdef SPEECH_PHONE_RECOGNIZER
  std::unique_ptr<nlp_fst::NbestFst<Arc>> nbest = MakeNbestFst(lattice);
  if (nbest == nullptr) {
    return Res(GENERIC_STREAM_FAILURE, "Unable to create NBestFst, this is probably a cyclic FST.");
  }
#else
  auto nbest = std::make_unique<nlp_fst::NbestFst<Arc>>(lattice);
#endif
  std::unordered_set<std::string> seen(193);
  seen.max_load_factor(1.0);
  // Says whether the list still accepts hypotheses. When it turns false the loop goes on only for
  // the alternates builder; max_paths_ limits both uses.
  bool more = true;
  // The path's words are normalized where PathToNormalizedText writes them.
  NormalizedText pre, normalized;
  std::string prenorm, out;
  for (int i = 0; i < max_paths_ && (more || alternates != nullptr); ++i) {
    // Each round computes one further path, so that path i is there for GetPath; the loop ends
    // when the lattice has no such path.
    nbest->ComputeNextPath(nullptr);
    std::vector<Arc> path;
    Weight final_weight;
    if (!nbest->GetPath(i, &path, &final_weight, /*final_weight_only=*/true)) break;
#ifdef SPEECH_PHONE_RECOGNIZER
    MakeArcTimesMonotonic(&path);
#endif
    PathToNormalizedText(path, symbols_, skip_labels_, &normalized);
    // Copied now because NormalizeWords overwrites normalized in place, while the text before
    // normalization is still needed for the context and the hypothesis.
    prenorm = normalized.text();
    // Once the list is full a path only feeds the alternates builder, which
    // takes its plain normalization: its text in context (a second, joint
    // normalizer run) would not be read.
    RETURN_IF_ERROR(NormalizeWords(prenorm, &normalized, pretext ? &pre : nullptr,
                                   more ? context : nullptr, &out));

    // Repeats are judged by the displayed text, not by the words: if the first three paths show
    // "a", "a", "b" and num_nbest_ is 2, paths 0 and 2 make the list. A repeated path still counts
    // against max_paths_.
    if (more && seen.insert(out).second) {
      Hypothesis& hyp = hyps->emplace_back();
      hyp.set_prenorm_text(prenorm);
      hyp.set_text(out);
      if (compute_alignments_) {
        speech::Alignment word_align = speech::PathToAlignment(path, symbols_, symbols_);
        word_align.frame_duration = frame_duration;
        // The final weight belongs to no arc, so PathToAlignment, which is given only the arcs,
        // cannot include it; without this step the totals would lack the cost of ending the path.
        AddToLastSegment(final_weight.Value1(), final_weight.Value2(), &word_align);
        word_align.ToProto(hyp.mutable_word_align());
        // With no decoded words AlignNormalizedWords would return without writing anything, so the
        // path's own alignment is used instead.
        if (normalized.decoded_words_size() > 0) {
          AlignNormalizedWords(path, final_weight, normalized,
                               hyp.mutable_normalized_word_align(), frame_duration);
        } else {
          *hyp.mutable_normalized_word_align() = hyp.word_align();
        }
        const AlignmentProto& align = hyp.word_align();
        if (align.has_lm_cost()) hyp.set_lm_cost(align.lm_cost());
        if (align.has_am_cost()) hyp.set_am_cost(align.am_cost());
        if (align.has_total_cost()) hyp.set_total_cost(align.total_cost());
      }
      if (label_filter_ != nullptr) hyp.set_lm_cost_without_rescoring(LmCostWithoutRescoring(path));
      // Tested after the insertion, so the first path makes a hypothesis even if num_nbest_ is 0.
      // If that first path displays nothing, the list ends with this one empty hypothesis, and
      // later paths serve just the builder.
      if (static_cast<int32_t>(seen.size()) >= num_nbest_) {
        more = false;
      } else if (i == 0) {
        more = !out.empty();
      }
    }
    if (alternates != nullptr && !prenorm.empty()) {
      // At this point normalized holds the text after all normalizers but without context, so the
      // builder does not get the leading space or the letter case that out may have. With pretext
      // on, the same path is added a second time in its offensive-words-only form.
      alternates->AddHypothesis(normalized.text(), normalized.decoded_words());
      if (pretext) alternates->AddHypothesis(pre.text(), pre.decoded_words());
    }
  }

  // Waits until the loop is over so that the paths were all normalized against the previous
  // segment and not against this one's top text. An empty top text leaves the context alone, and
  // so does an error from BuildAlternates, which returns before Set.
  if (!hyps->empty() && !hyps->front().text().empty()) {
    Hypothesis& top = hyps->front();
    if (alternates != nullptr) {
      RETURN_IF_ERROR(alternates->BuildAlternates(top.text().front() == ' ',
                                                  top.mutable_alternates(), nullptr));
    }
    if (context != nullptr) context->Set(top.prenorm_text(), top.text());
  }
  return Res();
}

Res NormalizedNbest::NormalizePath(const NormalizedText& input,
                                            NormalizedText* pretext_output,
                                            NormalizedText* textnorm_output,
                                            const NormalizationContext* context,
                                            std::string* context_normalized_nbest) const {
  CHECK(textnorm_output != nullptr);
  CHECK(context_normalized_nbest != nullptr);
  // Taken as a copy, so it keeps the original words while textnorm_output, which starts as a copy
  // of the input, is rewritten by the normalizers.
  const std::string prenorm = input.text();
  *textnorm_output = input;
  return NormalizeWords(prenorm, textnorm_output, pretext_output, context,
                        context_normalized_nbest);
}

Res NormalizedNbest::NormalizeWords(const std::string& prenorm, NormalizedText* text,
                                    NormalizedText* pretext_output,
                                    const NormalizationContext* context,
                                    std::string* context_normalized_nbest) const {
  // Has to come before the main run below: *text is both input and output, and afterwards the
  // words without main normalization would be gone. pretext_output must therefore be a different
  // object from text.
  if (pretext_output != nullptr) {
    *pretext_output = *text;
    RETURN_IF_ERROR(RunNormalizersInPlace(/*with_main=*/false, pretext_output));
  }
  RETURN_IF_ERROR(RunNormalizersInPlace(/*with_main=*/true, text));
  // Without a context the displayed text is the plain normalization, with no leading space.
  if (context == nullptr) {
    *context_normalized_nbest = text->text();
    return Res();
  }
  std::string in_context;
  bool prepend = false;
  // The space is added whenever prepend comes back true, which includes the case where the joint
  // text did not match and in_context is just the plain normalization.
  RETURN_IF_ERROR(NormalizeInContext(*context, prenorm, text->text(), &in_context, &prepend));
  *context_normalized_nbest = prepend ? " " + in_context : in_context;
  return Res();
}

Res NormalizedNbest::NormalizeInContext(const NormalizationContext& context,
                                                 const std::string& prenorm,
                                                 const std::string& normalized,
                                                 std::string* output,
                                                 bool* prepend_space) const {
  CHECK_NOTNULL(prepend_space);
  if (context.prenorm_text.empty() || prenorm.empty()) {
    *prepend_space = false;
    *output = normalized;
    return Res();
  }
  NormalizedText joint_input;
  std::string joined = context.prenorm_text;
  // The symbol goes only into the normalizers' input. The comparison below still expects the two
  // normalized texts to meet directly or with one space between them.
  if (!space_symbol_.empty()) absl::StrAppend(&joined, " ", space_symbol_);
  absl::StrAppend(&joined, " ", prenorm);
  joint_input.set_text(joined);
  NormalizedText& joint = joint_input;
  // Runs the same normalizers in the same order as the new words got on their own; otherwise the
  // two results could differ for reasons other than context.
  RETURN_IF_ERROR(RunNormalizersInPlace(/*with_main=*/true, &joint));
  const std::string& combined = joint.text();
  // AsciiStrToLower keeps every byte's position and leaves non-ASCII bytes as they are, so lengths
  // taken from the original strings also fit the lowered ones.
  const std::string a = absl::AsciiStrToLower(combined);
  const std::string b = absl::AsciiStrToLower(context.normalized_text);
  const std::string c = absl::AsciiStrToLower(normalized);
  // True when the new text attaches without a space: "well" and ", yes" against a joint "well,
  // yes". The comparison is case-blind because a change of letter case is the very thing to be
  // picked up.
  const bool direct = a == b + c;
  *prepend_space = !direct;
  // The joint run may rewrite words across the border. If "20" and "5" come out jointly as "25",
  // neither "205" nor "20 5" matches, no tail can be cut out for the new words, and the plain "5"
  // is used.
  if (!direct && a != b + " " + c) {
    *output = normalized;
    return Res();
  }
  // Sizes are unsigned, so subtracting a longer length would wrap and give substr a start far past
  // the end. The split for the log is computed in signed numbers, so a shortfall of two bytes
  // reads as -2.
  if (combined.size() < normalized.size()) {
    const int64_t split =
        static_cast<int64_t>(combined.size()) - static_cast<int64_t>(normalized.size());
    LOG(ERROR) << "We encountered an out-of-bounds error during normalization:"
               << " context: \"" << context.prenorm_text << "\" / \""
               << context.normalized_text << "\" prenorm: \"" << prenorm << "\" combined: \""
               << combined << "\" normalized: \"" << normalized
               << "\" combined length: " << combined.size()
               << " normalized length: " << normalized.size() << " split index: " << split
               << " lowercase: \"" << a << "\" \"" << b << "\" \"" << c << "\"";
    return Res(GENERIC_STREAM_FAILURE,
               "Normalization in context aborted to prevent a bounds error.");
  }
  *output = combined.substr(combined.size() - normalized.size());
  return Res();
}

// Walks the arcs while saving up their costs, and gives the sum to the next word once an arc
// reaches that word's end frame. If arcs end at 10, 20 and 30 with acoustic costs 1, 2 and 3, and
// words end at 20 and 30, the first word gets 1 + 2 = 3 and the second gets 3. This depends on the
// decoded words being in time order, since w only moves forward.
void NormalizedNbest::AlignNormalizedWords(const std::vector<Arc>& path,
                                                    const Weight& final_weight,
                                                    const NormalizedText& normalized,
                                                    AlignmentProto* output,
                                                    float frame_duration) const {
  const int num_words = normalized.decoded_words_size();
  if (num_words == 0) return;
  speech::Alignment alignment;
  float acc_am = 0;
  float acc_lm = 0;
  int w = 0;
  auto add_word = [&](int index) {
    const speech::DecodedWord& word = normalized.decoded_words(index);
    // Normalization can produce words the symbol table does not hold; these get label -1 on both
    // sides and keep their text.
    const int64_t found = symbols_->Find(word.text());
    const int32_t label = found == fst::kNoSymbol ? -1 : static_cast<int32_t>(found);
    speech::AppendAlignmentSegment(
        Weight(acc_am, acc_lm, word.start_frame(), word.end_frame()), word.text(),
        word.text(), label, label, &alignment);
    // Cleared so that no cost is counted twice. When one arc reaches the end of two words, the
    // first takes the whole sum and the second gets zero.
    acc_am = 0;
    acc_lm = 0;
  };
  for (size_t k = 0; k < path.size(); ++k) {
    const Arc& arc = path[k];
    const std::string o = symbols_->Find(arc.olabel);
    // A marker takes its own weight and leaves the saved-up costs alone, so costs from arcs before
    // it carry over to the next word.
    if (IsSentenceMarker(o)) {
      speech::AppendAlignmentSegment(arc.weight, o, o, arc.ilabel, arc.olabel, &alignment);
      continue;
    }
    acc_am += arc.weight.Value1();
    acc_lm += arc.weight.Value2();
    if (k + 1 < path.size()) {
      const std::string n = symbols_->Find(path[k + 1].olabel);
      // Puts off closing a word while the next arc ends at the same frame or is a closing tag, so
      // that the costs of such arcs still count towards this word. An opening tag or a sentence
      // marker next does not put it off. The path's last arc has no successor and goes straight to
      // the loop below.
      if (!IsOpeningTag(n) && !IsSentenceMarker(n) &&
          (arc.weight.End() == path[k + 1].weight.End() || IsClosingTag(n))) {
        continue;
      }
    }
    // One arc may complete several words, and an arc that ends before the next word does completes
    // none; its costs then stay saved up.
    while (w < num_words &&
           static_cast<int64_t>(arc.weight.End()) >= normalized.decoded_words(w).end_frame()) {
      add_word(w++);
    }
  }
  while (w < num_words) add_word(w++);
  alignment.frame_duration = frame_duration;
  // By now the words that no arc reached have been added too, the first of them taking the
  // saved-up costs. What is left comes from arcs after the last word, and it joins the final
  // weight on the last segment so that the totals cover the whole path.
  AddToLastSegment(acc_am + final_weight.Value1(), acc_lm + final_weight.Value2(), &alignment);
  alignment.ToProto(output);
}

}  // namespace vesko
