/*
 * Finds a hotword in recognized text, cuts the text behind it and drops the decoded words it
 * covered. Init turns the configured phrases into one regular expression; Normalize then takes its
 * text from the decoded words if there are some, tries the tagged form before the phrase pattern,
 * and brings the word list in line with what is left. HasSpeechAfterHotword reuses both searches
 * on a transcript. The phrase search needs the pattern from a successful Init; the tagged search
 * works without it.
 */
#include "speech/text_norm/normalizers/hotword-normalizer.h"

#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/core/params.pb.h"

namespace speech {
namespace {

constexpr char kOpenTag[] = "<hotword>";
constexpr char kCloseTag[] = "</hotword>";
constexpr char kEscapeTag[] = "<escape>";
constexpr char kBackground[] = "{bckgrnd}";

// Any number of tag tokens, each followed by one whitespace character.
constexpr char kTags[] = "(<([^>\\s])*>\\s)*";

// The alternative of one phrase, or empty when the phrase has no word.
std::string PhrasePattern(const std::string& phrase) {
  // Quoting turns a space into a backslash and a space, which is why the split uses that pair;
  // runs of spaces leave empty pieces, and those are skipped. The pieces of "ok zorbel" are joined
  // by one whitespace character and optional tags. Trailing whitespace belongs to the match, so
  // the remaining text does not start with a blank.
  const std::string quoted = RE2::QuoteMeta(phrase);
  const std::vector<absl::string_view> pieces =
      absl::StrSplit(quoted, "\\ ", absl::SkipEmpty());
  if (pieces.empty()) return "";
  return absl::StrCat("(", absl::StrJoin(pieces, absl::StrCat("\\s", kTags)), "\\s*)");
}

const RE2& LeadingWhitespace() {
  static const RE2* const kRe = new RE2("^\\s");
  return *kRe;
}

// Looser than kTags: blanks inside the brackets are accepted and no whitespace need follow.
const RE2& TagWithTrailingSpace() {
  static const RE2* const kRe = new RE2("<[^>]*>\\s*");
  return *kRe;
}

// The text after the first match of re in text; false (and text unchanged)
// when there is none.
bool DropThroughFirstMatch(const RE2& re, std::string* text) {
  // rest points into *text, so the remainder is copied to a new string before *text is
  // overwritten.
  re2::StringPiece rest(*text);
  if (!RE2::FindAndConsume(&rest, re)) return false;
  *text = std::string(rest);
  return true;
}

int CountTokens(const std::string& text) {
  const std::vector<absl::string_view> tokens = absl::StrSplit(text, ' ', absl::SkipEmpty());
  return static_cast<int>(tokens.size());
}

}  // namespace

Res HotwordNormalizer::Init(const vesko::Params& params,
                            const std::list<std::string>& /*search_path*/) {
  if (!params.HasExtension(vesko::HotwordNormalizerParams::id)) {
    return Res(URI_LOAD_FAILURE, "HotwordNormalizerParams extension required");
  }
  params_ = params.GetExtension(vesko::HotwordNormalizerParams::id);
  // -1 means no trimming. An explicit 0 counts as set and still trims words that end at frame 0.
  preamble_end_frame_ = params_.has_preamble_end_frame() ? params_.preamble_end_frame() : -1;
  phrases_are_case_sensitive_ =
      params_.has_phrases_are_case_sensitive() && params_.phrases_are_case_sensitive();

  // A phrase without any word would match the empty string: skipped like an
  // empty phrase.
  std::vector<std::string> alternatives;
  for (const std::string& phrase : params_.hotword_phrase()) {
    std::string alternative = PhrasePattern(phrase);
    if (!alternative.empty()) alternatives.push_back(std::move(alternative));
  }
  if (alternatives.empty()) {
    return Res(URI_LOAD_FAILURE, "Malformed Hotword Normalizer: No hotword phrases supplied.");
  }

  // At a given position the first listed phrase that matches wins, not the longest: with "ok"
  // listed before "ok zorbel", the text "ok zorbel play" would become "zorbel play".
  const std::string pattern =
      absl::StrCat("(", kTags, "(", absl::StrJoin(alternatives, "|"), "))");
  RE2::Options options;
  options.set_case_sensitive(phrases_are_case_sensitive_);
  auto regex = std::make_unique<RE2>(pattern, options);
  if (!regex->ok()) {
    // A pattern that did not compile leaves the normalizer without one.
    explicit_hotword_regex_.reset();
    return Res(URI_LOAD_FAILURE,
               absl::StrCat("Failed to create hotword phrase regular expression: \"",
                            regex->error(), "\""));
  }
  explicit_hotword_regex_ = std::move(regex);
  return Res();
}

bool HotwordNormalizer::RemoveExplicitHotword(const std::string& input,
                                              std::string* output) const {
  CHECK(explicit_hotword_regex_ != nullptr);
  std::string text = input;
  const bool found = DropThroughFirstMatch(*explicit_hotword_regex_, &text);
  *output = std::move(text);
  return found;
}

bool HotwordNormalizer::StripHotword(const std::string& input, std::string* output) const {
  if (StripTaggedHotword(input, output)) return true;
  std::string unused;
  return RemoveExplicitHotword(input, output != nullptr ? output : &unused);
}

Res HotwordNormalizer::Normalize(vesko::NormalizedText* text) const {
  if (explicit_hotword_regex_ == nullptr) {
    return Res(HOTWORD_NORMALIZATION_ERROR,
               "Init() must be called successfully before Normalize");
  }
  const bool words = text->decoded_words_size() > 0;
  std::string orig;
  if (words) {
    vesko::JoinWordsWithSpace(text->decoded_words(), &orig);
  } else {
    orig = text->text();
  }
  std::string out;
  const bool stripped = StripHotword(orig, &out);
  // Written even without a hotword, so that text built from the decoded words replaces a stale
  // field, and before the count check, so an error below leaves the new text beside the old words.
  text->set_text(out);

  if (!stripped && words && preamble_end_frame_ >= 0) {
    TrimByPreambleEnd(text);
    return Res();
  }
  if (!(stripped && words)) return Res();

  // The number to drop follows from what is left: for the words hey, zorbel, call, mom and the
  // remainder "call mom", 4 - 2 = 2 words go from the front. This relies on each decoded word
  // being one token.
  const int removed = text->decoded_words_size() - CountTokens(out);
  if (removed < 1) {
    return Res(HOTWORD_NORMALIZATION_ERROR,
               absl::StrCat("Normlized text \"", out,
                            "\" should have fewer words than the original \"", orig, "\""));
  }
  text->mutable_decoded_words()->DeleteSubrange(0, removed);
  return Res();
}

void HotwordNormalizer::TrimByPreambleEnd(vesko::NormalizedText* text) const {
  const uint32_t preamble_end = static_cast<uint32_t>(preamble_end_frame_);
  int first_after = 0;
  while (first_after < text->decoded_words_size() &&
         text->decoded_words(first_after).end_frame() <= preamble_end) {
    ++first_after;
  }
  // Normalize has already set the joined text, so there is nothing to update.
  if (first_after == 0) return;
  text->mutable_decoded_words()->DeleteSubrange(0, first_after);
  std::string joined;
  vesko::JoinWordsWithSpace(text->decoded_words(), &joined);
  text->set_text(joined);
}

bool StripTaggedHotword(const std::string& input, std::string* output) {
  const size_t close_length = sizeof(kCloseTag) - 1;
  size_t position = 0;
  while (true) {
    const size_t close = input.find(kCloseTag, position);
    if (close == std::string::npos) break;
    const size_t after = close + close_length;
    // The segment stops short of the closing tag's last character.
    const absl::string_view segment(input.data() + position, after - 1 - position);
    if (absl::StrContains(segment, kOpenTag) && !absl::StrContains(segment, kEscapeTag)) {
      if (output != nullptr) {
        // output may be input itself, so the remainder is copied before anything is written.
        std::string rest = input.substr(after);
        RE2::Replace(&rest, LeadingWhitespace(), "");
        *output = std::move(rest);
      }
      return true;
    }
    // Moving on past this closing tag keeps an opening or escape tag seen so far from counting for
    // the next segment.
    position = after;
  }
  if (output != nullptr && output != &input) *output = input;
  return false;
}

bool HasSpeechAfterHotword(const HotwordNormalizer& normalizer, const std::string& transcript,
                           bool preamble_mode) {
  const RE2* pattern = normalizer.explicit_hotword_regex();
  CHECK(pattern != nullptr) << "HasSpeechAfterHotword needs an initialised normalizer";
  if (absl::StrContains(transcript, kBackground)) return false;

  std::string text = transcript;
  bool stripped_tagged = false;
  while (StripTaggedHotword(text, &text)) stripped_tagged = true;
  // Must follow the loop above, which needs the tags to find its segments. Words of an escaped
  // segment lose their tags here but stay, and so count as speech.
  RE2::GlobalReplace(&text, TagWithTrailingSpace(), "");

  if (preamble_mode && !stripped_tagged) DropThroughFirstMatch(*pattern, &text);
  re2::StringPiece rest(text);
  while (!rest.empty()) {
    const re2::StringPiece before = rest;
    // Consume matches only at the start, so "play ok zorbel" ends the loop at once; the size test
    // ends it if a match took nothing.
    if (!RE2::Consume(&rest, *pattern) || rest.size() == before.size()) break;
  }
  return !rest.empty();
}

std::unique_ptr<HotwordNormalizer> CreateHotwordNormalizer(const vesko::Params& params) {
  auto normalizer = std::make_unique<HotwordNormalizer>();
  Res status = normalizer->Init(params, {});
  if (status.IsError()) {
    LOG(WARNING) << "Init error: " << status.Message();
    return nullptr;
  }
  return normalizer;
}

}  // namespace speech
