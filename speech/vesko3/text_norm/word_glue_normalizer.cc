/*
 * Joins word pieces into words by looking for a delimiter on either side of each junction.
 * Normalize chooses the input: decoded words are glued with their frames, while bare text is split
 * into temporary words whose result is copied back as text. Both ways end in GlueWords, which
 * builds the new message aside and swaps it in at the end. The builders below register the
 * variants and decide whether Init runs on a new object, which in the phone recognizer replaces
 * the flag set by the constructor.
 */
#include "speech/vesko3/text_norm/word_glue_normalizer.h"

#include <algorithm>
#include <string>

#include "absl/strings/match.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "speech/vesko3/core/registry.h"
#ifdef SPEECH_PHONE_RECOGNIZER
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/text_norm/word_glue_normalizer.pb.h"
#endif

namespace vesko {

Res WordGlueNormalizer::Init(const Params& params, const std::list<std::string>& search_path) {
#ifdef SPEECH_PHONE_RECOGNIZER
  // Back to the defaults first, so that a repeated Init keeps nothing from the parameters of an
  // earlier one.
  strict_ = true;
  delimiter_ = "_";
  special_symbols_.clear();
  if (params.HasExtension(WordGlueNormalizerParams::id)) {
    const WordGlueNormalizerParams& p = params.GetExtension(WordGlueNormalizerParams::id);
    strict_ = p.strict();
    // An empty delimiter would mark every junction: it keeps the default.
    if (!p.word_glue_delimiter().empty()) delimiter_ = p.word_glue_delimiter();
    special_symbols_.assign(p.special_symbols().begin(), p.special_symbols().end());
  }
  return Res();
#else
  return RuntimeNormalizer::Init(params, search_path);
#endif
}

bool WordGlueNormalizer::IsSpecial(const std::string& word) const {
  return std::find(special_symbols_.begin(), special_symbols_.end(), word) !=
         special_symbols_.end();
}

Res WordGlueNormalizer::Normalize(NormalizedText* text) const {
  // When words are present the incoming text is ignored and rebuilt from them.
  if (text->decoded_words_size() > 0) {
    GlueWords(text);
    return Res();
  }
  NormalizedText pieces;
  // Runs of spaces and spaces at the ends produce no empty pieces.
  for (absl::string_view piece : absl::StrSplit(text->text(), ' ', absl::SkipEmpty())) {
    speech::DecodedWord* word = pieces.add_decoded_words();
    word->set_text(std::string(piece));
    word->set_start_frame(0);
    word->set_end_frame(0);
  }
  // A virtual call, so a subclass that overrides GlueWords changes the text-only case as well.
  GlueWords(&pieces);
  // Only the text goes back; the temporary words and their zero frames are discarded, and
  // decoded_words stays empty.
  text->set_text(pieces.text());
  return Res();
}

void WordGlueNormalizer::GlueWords(NormalizedText* text) const {
  NormalizedText glued;
  glued.set_text("");
  const auto& words = text->decoded_words();
  int next = 0;
  while (next < words.size()) {
    speech::DecodedWord current = words.Get(next++);
    // Special symbols are dropped and end the word before them.
    if (IsSpecial(current.text())) continue;
    while (next < words.size()) {
      const speech::DecodedWord& following = words.Get(next);
      // The symbol is not consumed here; the outer loop reads it next and drops it.
      if (IsSpecial(following.text())) break;
      const bool left_open = !absl::EndsWith(current.text(), delimiter_);
      const bool right_open = !absl::StartsWith(following.text(), delimiter_);
      // For "a_" and "b" only the right side is open: strict keeps two words, greedy makes "ab".
      // "a" and "b" are joined by both forms, "a_" and "_b" by neither.
      const bool glue = strict_ ? (left_open && right_open) : (left_open || right_open);
      if (!glue) break;
      current.mutable_text()->append(following.text());
      // The start stays that of the first piece while the end follows the last, so the span covers
      // the whole run.
      current.set_end_frame(following.end_frame());
      ++next;
    }
    // Has to wait until the word is finished, because the loop above tests the end of current for
    // the delimiter.
    current.set_text(absl::StrReplaceAll(current.text(), {{delimiter_, ""}}));
    if (!glued.text().empty()) glued.mutable_text()->push_back(' ');
    glued.mutable_text()->append(current.text());
    *glued.add_decoded_words() = std::move(current);
  }
  // The reference words points into text until here, which is why the result is collected in a
  // separate message.
  text->Swap(&glued);
}

namespace {

// The phone recognizer creates every word-glue normalizer with Init.
#ifdef SPEECH_PHONE_RECOGNIZER
template <typename T>
IndependentFactory<T> WordGlueFactory() {
  return &CreateInitialized<T>;
}
#else
template <typename T>
IndependentFactory<T> WordGlueFactory() {
  // Without Init the strict flag stays as the constructor set it, which is all that separates the
  // two variants.
  return &CreateUninitialized<T>;
}
#endif

}  // namespace

StrictWordGlueNormalizerResourceBuilder::StrictWordGlueNormalizerResourceBuilder()
    : ResourceBuilderBase("StrictWordGlueNormalizer",
                          WordGlueFactory<StrictWordGlueNormalizer>()) {}

GreedyWordGlueNormalizerResourceBuilder::GreedyWordGlueNormalizerResourceBuilder()
    : ResourceBuilderBase("GreedyWordGlueNormalizer",
                          WordGlueFactory<GreedyWordGlueNormalizer>()) {}

WordGlueNormalizerResourceBuilder::WordGlueNormalizerResourceBuilder()
    : ResourceBuilderBase(
          "WordGlueNormalizer",
          IndependentFactory<WordGlueNormalizer>(
              [](const Params& params, const Dirs& dirs, WordGlueNormalizer** out) {
                // CreateInitialized needs a default constructor, which this class does not have,
                // so the object is made here with the strict flag given.
                auto created = std::make_unique<WordGlueNormalizer>(true);
                // On an error the early return destroys the object and leaves *out unset;
                // ownership passes to the caller only through release().
                RETURN_IF_ERROR(created->Init(params, dirs));
                *out = created.release();
                return Res();
              })) {}

REGISTER_CLASS(GreedyWordGlueNormalizerResourceBuilder);
REGISTER_CLASS(StrictWordGlueNormalizerResourceBuilder);

}  // namespace vesko
