// Test support for the static sub-word to word FST: a text form of prefix
// dictionaries and the session builder "TestPrefixDictionary", which test
// binaries register to put a dictionary into a resource manager.
//
// The text holds one pronunciation per line, "word<TAB>unit unit ..."; empty
// lines are skipped.
#ifndef SPEECH_VESKO3_CONTRIB_FST_TESTING_TEST_PREFIX_DICTIONARY_H_
#define SPEECH_VESKO3_CONTRIB_FST_TESTING_TEST_PREFIX_DICTIONARY_H_

#include <string>

#include "speech/portable/fst/prefix_dictionary.h"
#include "speech/vesko3/resource/resource_builder.h"

namespace vesko {
namespace testing_util {

// Adds the text's pronunciations to *out; INITIALIZATION_ERROR naming the
// line for a line without a tab, a word or a unit.
Res ReadPrefixDictionaryText(const std::string& text, speech::plexicon::PrefixDictionary* out);

// The text the next "TestPrefixDictionary" builds read.
void SetTestPrefixDictionaryText(const std::string& text);

}  // namespace testing_util

// Builds a const speech::plexicon::PrefixDictionary from the text set above
// (its params are not read).
class TestPrefixDictionarySessionResourceBuilder
    : public SessionResourceBuilderBase<speech::plexicon::PrefixDictionary,
                                        const speech::plexicon::PrefixDictionary> {
 public:
  TestPrefixDictionarySessionResourceBuilder();
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_CONTRIB_FST_TESTING_TEST_PREFIX_DICTIONARY_H_
