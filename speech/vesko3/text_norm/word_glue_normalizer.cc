#include "speech/vesko3/text_norm/word_glue_normalizer.h"

#include <string>

#include "absl/strings/match.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "speech/vesko3/core/registry.h"

namespace vesko {

Res WordGlueNormalizer::Normalize(NormalizedText* text) const {
  if (text->decoded_words_size() > 0) {
    GlueWords(text);
    return Res();
  }
  NormalizedText pieces;
  for (absl::string_view piece : absl::StrSplit(text->text(), ' ', absl::SkipEmpty())) {
    speech::DecodedWord* word = pieces.add_decoded_words();
    word->set_text(std::string(piece));
    word->set_start_frame(0);
    word->set_end_frame(0);
  }
  GlueWords(&pieces);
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
    while (next < words.size()) {
      const speech::DecodedWord& following = words.Get(next);
      const bool left_open = !absl::EndsWith(current.text(), "_");
      const bool right_open = !absl::StartsWith(following.text(), "_");
      const bool glue = strict_ ? (left_open && right_open) : (left_open || right_open);
      if (!glue) break;
      current.mutable_text()->append(following.text());
      current.set_end_frame(following.end_frame());
      ++next;
    }
    current.set_text(absl::StrReplaceAll(current.text(), {{"_", ""}}));
    if (!glued.text().empty()) glued.mutable_text()->push_back(' ');
    glued.mutable_text()->append(current.text());
    *glued.add_decoded_words() = std::move(current);
  }
  text->Swap(&glued);
}

StrictWordGlueNormalizerResourceBuilder::StrictWordGlueNormalizerResourceBuilder()
    : ResourceBuilderBase(
          "StrictWordGlueNormalizer",
          IndependentFactory<StrictWordGlueNormalizer>(
              &CreateUninitialized<StrictWordGlueNormalizer>)) {}

GreedyWordGlueNormalizerResourceBuilder::GreedyWordGlueNormalizerResourceBuilder()
    : ResourceBuilderBase(
          "GreedyWordGlueNormalizer",
          IndependentFactory<GreedyWordGlueNormalizer>(
              &CreateUninitialized<GreedyWordGlueNormalizer>)) {}

REGISTER_CLASS(GreedyWordGlueNormalizerResourceBuilder);
REGISTER_CLASS(StrictWordGlueNormalizerResourceBuilder);

}  // namespace vesko
