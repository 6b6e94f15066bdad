// vesko::NormalizedNbest: the hypotheses a user sees for one lattice. It
// walks the lattice's best paths with distinct word strings, normalizes each
// word string with the runtime normalizers in the context of the previous
// segment, drops hypotheses whose displayed text repeats an earlier one, and
// gives each hypothesis its texts, costs, a word alignment of its lattice
// path and a word alignment of its displayed words. Every path examined can
// also feed an alternates builder, which then builds the top hypothesis'
// alternates.
//
// The phone recognizer builds it as vesko::NormalizedNbestGenerator, with its
// own differences: each path's arc times are made monotonic first, a cyclic
// lattice or a missing hypothesis list is an error status, and with an
// annotation symbol table (and the language-model cost without rescoring
// wanted) each hypothesis also gets lm_cost_without_rescoring: the
// language-model costs of its path's arcs whose output label is not an
// annotation word.
//
// The generator is immutable after construction; Generate runs on the
// caller's thread and keeps nothing between calls but what the caller's
// context and builder hold. The symbol tables and the normalizers are
// borrowed and must outlive the generator.
#ifndef SPEECH_VESKO3_FST_NORMALIZED_NBEST_H_
#define SPEECH_VESKO3_FST_NORMALIZED_NBEST_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "speech/alternates/util/alternates_nbest_builder.h"
#include "speech/common/status.h"
#include "speech/decoder/common/alignment.pb.h"
#include "speech/portable/fst/lattice_arc.h"
#include "speech/vesko3/api/recognizer.pb.h"
#include "speech/vesko3/text_norm/runtime_normalizer.h"
#include "speech/vesko3/text_norm/runtime_normalizer.pb.h"
#include "speech/vesko3/text_norm/util.h"

namespace fst {
class SymbolTable;
template <class A>
class Fst;
}  // namespace fst

namespace speech_decoder {
class RescoringLmAnnotation;
}  // namespace speech_decoder

namespace vesko {

// The prenormalization text and the normalized text of the last committed
// top hypothesis: what the next segment is normalized against.
struct NormalizationContext {
  // Nothing when `prenorm` is empty; otherwise both texts are stored with
  // leading and trailing spaces removed.
  void Set(const std::string& prenorm, const std::string& normalized);

  std::string prenorm_text;
  std::string normalized_text;
};

class NormalizedNbest {
 public:
  // `main_normalizers` and `offensive_word_normalizers` may be null, and so
  // may `annotation_symbols`. lm_cost_without_rescoring is filled only when
  // `no_lm_cost_without_rescoring` is false and an annotation table is given.
  // `space_symbol`, when not empty, is put between the context and the new
  // text when the two are normalized together.
  NormalizedNbest(const fst::SymbolTable* symbols, const EpsilonLabelSet& skip_labels,
                  int32_t max_paths, int32_t num_nbest, bool compute_alignments,
                  bool no_lm_cost_without_rescoring, const fst::SymbolTable* annotation_symbols,
                  bool pretextnorm_alternates, const RuntimeNormalizer* main_normalizers,
                  const RuntimeNormalizer* offensive_word_normalizers,
                  const std::string& space_symbol);
  // The engine library's form: no annotation table (lm_cost_without_rescoring
  // stays unset) and no space symbol.
  NormalizedNbest(const fst::SymbolTable* symbols, const EpsilonLabelSet& epsilons,
                  int32_t max_paths, int32_t num_nbest, bool compute_alignments,
                  bool pretextnorm_alternates, const RuntimeNormalizer* main_normalizers,
                  const RuntimeNormalizer* offensive_word_normalizers);
  ~NormalizedNbest();

  // Replaces *hyps by the normalized n-best of `lattice`. `context` (may be
  // null) is read and, when a non-empty top text results, updated. `builder`
  // (it or what it holds may be null) receives every examined path and then
  // builds the top hypothesis' alternates. In the phone recognizer a null
  // `hyps` and a cyclic lattice are GENERIC_STREAM_FAILURE (the engine's form
  // takes an acyclic lattice and a list, fatal otherwise); normalizer and
  // builder errors are returned, hypotheses added before stay.
  Res Generate(const fst::Fst<nlp_fst::StdLatticeArc>& lattice, NormalizationContext* context,
               std::unique_ptr<speech::AlternatesNbestBuilder>* builder,
               std::vector<Hypothesis>* hyps, float frame_duration) const;

  // Normalizes one path's words: into *pretext_output (may be null) with the
  // offensive-word normalizers only, into *textnorm_output with all, and
  // *context_normalized_nbest becomes the displayed text (normalized in
  // `context` when one is given, with one leading space when the joint
  // normalization continues the previous text).
  Res NormalizePath(const NormalizedText& input, NormalizedText* pretext_output,
                    NormalizedText* textnorm_output, const NormalizationContext* context,
                    std::string* context_normalized_nbest) const;

  // Normalizes the context's prenormalization text, the space symbol (when
  // set) and `prenorm` together. When the joint result equals the context's
  // normalized text followed by `normalized` (directly or after one space),
  // ignoring the case of A-Z, *output is the joint result's tail of that
  // length (its letter case); otherwise it is `normalized`. *prepend_space is
  // false only when there is no context or the two texts join without a
  // space. A tail that would start before the joint text is logged and is
  // GENERIC_STREAM_FAILURE.
  Res NormalizeInContext(const NormalizationContext& context, const std::string& prenorm,
                         const std::string& normalized, std::string* output,
                         bool* prepend_space) const;

  // Runs the main normalizers, then the offensive-word ones, on *text (a
  // text without words is left alone).
  Res Normalize(NormalizedText* text) const;

  // The normalized words as alignment segments: each word's costs are those
  // of the path arcs from the previous word end up to the arc that reaches
  // the word's end frame; sentence markers keep segments of their own, and
  // costs left after the last word end (plus the final weight) go to the
  // last segment.
  void AlignNormalizedWords(const std::vector<nlp_fst::StdLatticeArc>& path,
                            const nlp_fst::StdLatticeWeight& final_weight,
                            const NormalizedText& normalized, AlignmentProto* output,
                            float frame_duration) const;

  // Raises each arc's times so that the path runs forward: an arc with a
  // span starts no earlier than the previous arc ends (and ends no earlier
  // than it starts); an arc without one sits at the previous arc's end. The
  // phone recognizer's Generate does this to every path before its words.
  static void MakeArcTimesMonotonic(std::vector<nlp_fst::StdLatticeArc>* path);

 private:
  // Unless the text of *text is empty, runs the given normalizers on it in
  // order (the main ones only with with_main).
  Res RunNormalizersInPlace(bool with_main, NormalizedText* text) const;
  // NormalizePath with *text as both the input (whose text is prenorm) and
  // the normalized output, which saves copying the path's words.
  Res NormalizeWords(const std::string& prenorm, NormalizedText* text,
                     NormalizedText* pretext_output, const NormalizationContext* context,
                     std::string* context_normalized_nbest) const;
  // The language-model costs of the arcs whose output label is not an
  // annotation word.
  float LmCostWithoutRescoring(const std::vector<nlp_fst::StdLatticeArc>& path) const;

  const fst::SymbolTable* symbols_;
  const RuntimeNormalizer* main_normalizers_;
  const RuntimeNormalizer* offensive_word_normalizers_;
  EpsilonLabelSet skip_labels_;
  int32_t max_paths_;
  int32_t num_nbest_;
  bool compute_alignments_;
  bool pretextnorm_alternates_;
  std::string space_symbol_;
  // Present when lm_cost_without_rescoring is filled.
  std::unique_ptr<speech_decoder::RescoringLmAnnotation> label_filter_;
};

// The phone recognizer's name of the same generator.
using NormalizedNbestGenerator = NormalizedNbest;

}  // namespace vesko

#endif  // SPEECH_VESKO3_FST_NORMALIZED_NBEST_H_
