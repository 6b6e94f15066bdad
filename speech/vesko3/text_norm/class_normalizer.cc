/*
 * Scans a word list for class spans, hands each complete span to one rewriter and puts its words
 * in place of the span. A rewriter must be set once, by Init or InitWithExternalNormalizer, before
 * Normalize runs. Normalize first brings text and words in line, then builds a separate result and
 * swaps it in at the end. The factory picks the rewriter from the parameters, and the prefetcher
 * has work just for a normalizer that owns its rule file.
 */
#include "speech/vesko3/text_norm/class_normalizer.h"

#include <utility>
#include <vector>

#include "absl/strings/str_split.h"
#include "base/logging.h"
#include "speech/portable/fst/compact/class_tags.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/core/proto_file_utils.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/text_norm/class_normalizer_params.pb.h"

namespace vesko {
namespace {

// The classes' tag pairs in the order they are tried.
const std::vector<ClassNormalizer::TagPair>& ClassTagTable() {
  // Built on first use, with initialization that C++ makes thread-safe, and left allocated so that
  // no destructor runs at exit while the table may still be in use.
  static const auto* const kTable = [] {
    auto* table = new std::vector<ClassNormalizer::TagPair>;
    for (const std::string& name : speech::KnownClassNames()) {
      table->push_back(speech::ClassTags(name));
    }
    return table;
  }();
  return *kTable;
}

// Fills in the missing side: words from a text-only message, text from the
// words.
void SyncTextAndWords(NormalizedText* text) {
  // A message with both sides filled stays as it is, even if they disagree; with both empty it
  // stays empty.
  if (text->decoded_words_size() == 0) {
    for (absl::string_view piece : absl::StrSplit(text->text(), ' ', absl::SkipEmpty())) {
      speech::DecodedWord* word = text->add_decoded_words();
      word->set_text(std::string(piece));
    }
  }
  if (text->text().empty()) {
    std::string joined;
    JoinWordsWithSpace(text->decoded_words(), &joined);
    text->set_text(std::move(joined));
  }
}

}  // namespace

bool ClassNormalizer::LookUpClassTag(const std::string& word, TagPair* tags) {
  for (const TagPair& pair : ClassTagTable()) {
    if (pair.first == word || pair.second == word) {
      *tags = pair;
      return true;
    }
  }
  return false;
}

Res ClassNormalizer::Init(const Params& params, const std::list<std::string>& search_path) {
  if (class_rewriter_ != nullptr) {
    return Res(INITIALIZATION_ERROR, "Cannot call Init twice.");
  }
  own_fst_normalizer_ = std::make_unique<FstNormalizer>();
  RETURN_IF_ERROR(own_fst_normalizer_->Init(params, search_path));
  if (own_fst_normalizer_->num_rules() != 1) {
    return Res(INITIALIZATION_ERROR,
               "There must be exactly one class normalizer FST. FST union can be used to "
               "normalized more than one class. ");
  }
  // Set last, so a failed Init leaves the rewriter null: Normalize keeps refusing and Init may be
  // tried again.
  class_rewriter_ = own_fst_normalizer_.get();
  return Res();
}

Res ClassNormalizer::InitWithExternalNormalizer(const RuntimeNormalizer* normalizer) {
  if (class_rewriter_ != nullptr) {
    return Res(INITIALIZATION_ERROR, "Cannot call InitWithExternalNormalizer twice.");
  }
  class_rewriter_ = normalizer;
  return Res();
}

Res ClassNormalizer::Normalize(NormalizedText* text) const {
  if (class_rewriter_ == nullptr) {
    return Res(INITIALIZATION_ERROR, "ClassNormalizer used before Init");
  }
  // Taken before the sync, which adds words to a text-only message; the count decides at the end
  // whether words are returned.
  const int input_words = text->decoded_words_size();
  SyncTextAndWords(text);

  NormalizedText result;
  const auto& words = text->decoded_words();
  int i = 0;
  while (i < words.size()) {
    TagPair tags;
    if (!LookUpClassTag(words.Get(i).text(), &tags)) {
      *result.add_decoded_words() = words.Get(i);
      ++i;
      continue;
    }
    NormalizedText span;
    bool complete = false;
    // Starts at i so that the span includes its opening tag. A repeated opening tag of the same
    // class does not end the span. In "<time> <money> five </money> </time>" the money tag
    // abandons the time span at j = 1; the money span is then found from i = 1.
    for (int j = i; j < words.size(); ++j) {
      const std::string& word = words.Get(j).text();
      *span.add_decoded_words() = words.Get(j);
      TagPair other;
      if (!LookUpClassTag(word, &other)) continue;
      if (other != tags) break;                   // another class: abandoned
      if (word == tags.second) {
        complete = j != i;                        // a closing tag opens nothing
        break;
      }
    }
    if (!complete) {
      ++i;
      continue;
    }
    // The rewriter changes span in place, so the number of input words to skip is saved first.
    const int span_size = span.decoded_words_size();
    // On failure result is dropped, and text keeps its synced but otherwise unchanged words.
    RETURN_IF_ERROR(class_rewriter_->Normalize(&span));
    if (span.decoded_words_size() > 0 && !span.text().empty()) {
      for (const speech::DecodedWord& word : span.decoded_words()) {
        *result.add_decoded_words() = word;
      }
      i += span_size;
    } else {
      // Just the opening tag is dropped, and scanning resumes inside the span: an empty rewrite of
      // "<money> ten </money>" leaves "ten", because the lone closing tag is dropped later too.
      ++i;
    }
  }
  // The result has words but no text so far, so the text is joined from the words; the text a
  // rewriter returned serves merely as a sign of success.
  SyncTextAndWords(&result);
  if (input_words == 0) result.clear_decoded_words();
  text->Swap(&result);
  return Res();
}

namespace {

Res CreateClassNormalizer(const Params& params, const Dirs& dirs, const ResourceManager& manager,
                          ClassNormalizer** out) {
  auto normalizer = std::make_unique<ClassNormalizer>();
  if (params.HasExtension(ClassNormalizerParams::id)) {
    const ClassNormalizerParams& p = params.GetExtension(ClassNormalizerParams::id);
    RETURN_IF_ERROR(CheckRequiredField(p, "fullmatch_normalizer_ref"));
    const RuntimeNormalizer* fullmatch_normalizer = nullptr;
    RETURN_IF_ERROR(manager.GetResource(p.fullmatch_normalizer_ref(), &fullmatch_normalizer));
    CHECK(fullmatch_normalizer != nullptr);
    // The normalizer borrows this pointer, so the referenced resource has to outlive it.
    RETURN_IF_ERROR(normalizer->InitWithExternalNormalizer(fullmatch_normalizer));
  } else {
    RETURN_IF_ERROR(normalizer->Init(params, dirs));
  }
  *out = normalizer.release();
  return Res();
}

}  // namespace

ClassNormalizerResourceBuilder::ClassNormalizerResourceBuilder()
    : ResourceBuilderBase("ClassNormalizer",
                          DependentFactory<ClassNormalizer>(&CreateClassNormalizer)) {}

void ClassNormalizerRegisteredResourcePrefetcher::Prefetch(
    const speech::InterruptedCallback* callback) {
  const ClassNormalizer* normalizer = resource<ClassNormalizer>();
  if (normalizer == nullptr || normalizer->own_fst_normalizer() == nullptr) return;
  const speech::MMapHandle& handle = normalizer->own_fst_normalizer()->handle();
  if (handle.is_open()) handle.Prefetch(callback);
}

REGISTER_CLASS(ClassNormalizerResourceBuilder);
REGISTER_CLASS(ClassNormalizerRegisteredResourcePrefetcher);

}  // namespace vesko
