/*
 * Turns dictionary text into a PrefixDictionary and registers a session builder that does so on
 * request. SetTestPrefixDictionaryText overwrites one process-wide string, which each build parses
 * afresh, so the text has to be set before the build that should see it.
 */
#include "speech/vesko3/contrib/fst/testing/test_prefix_dictionary.h"

#include <memory>
#include <vector>

#include "absl/strings/str_split.h"
#include "speech/vesko3/core/registry.h"

namespace vesko {
namespace testing_util {
namespace {

// Allocated on first use and never freed, so it stays valid through process exit.
std::string* TextSlot() {
  static std::string* const text = new std::string();
  return text;
}

}  // namespace

Res ReadPrefixDictionaryText(const std::string& text, speech::plexicon::PrefixDictionary* out) {
  int number = 0;
  for (absl::string_view line : absl::StrSplit(text, '\n')) {
    // Counted before the empty-line skip, so the reported number matches the line's 1-based place
    // in the text.
    ++number;
    if (line.empty()) continue;
    const size_t tab = line.find('\t');
    std::vector<std::string> units;
    if (tab != absl::string_view::npos) {
      units = absl::StrSplit(line.substr(tab + 1), ' ', absl::SkipEmpty());
    }
    if (tab == absl::string_view::npos || tab == 0 || units.empty()) {
      return Res(INITIALIZATION_ERROR, "prefix dictionary line " + std::to_string(number) +
                                           ": expected word<TAB>units: " + std::string(line));
    }
    // "cat<TAB>k ae t" adds word "cat" with units k, ae, t. Lines added before a bad one stay in
    // *out.
    out->Add(std::string(line.substr(0, tab)), units);
  }
  return Res();
}

void SetTestPrefixDictionaryText(const std::string& text) { *TextSlot() = text; }

}  // namespace testing_util

namespace {

Res CreateTestPrefixDictionary(const Params& /*params*/, const ResourceManager& /*manager*/,
                               speech::plexicon::PrefixDictionary** out) {
  // On a parse error the unique_ptr frees the partly filled dictionary, and *out is left
  // untouched.
  auto dictionary = std::make_unique<speech::plexicon::PrefixDictionary>();
  RETURN_IF_ERROR(testing_util::ReadPrefixDictionaryText(*testing_util::TextSlot(),
                                                         dictionary.get()));
  *out = dictionary.release();
  return Res();
}

}  // namespace

TestPrefixDictionarySessionResourceBuilder::TestPrefixDictionarySessionResourceBuilder()
    : SessionResourceBuilderBase(
          "TestPrefixDictionary",
          SessionFactory<speech::plexicon::PrefixDictionary>(&CreateTestPrefixDictionary)) {}

REGISTER_CLASS(TestPrefixDictionarySessionResourceBuilder);

}  // namespace vesko
