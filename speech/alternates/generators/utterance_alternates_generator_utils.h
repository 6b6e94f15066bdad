// Maps a byte span of a hypothesis text to the words (phrases) it covers.
#ifndef SPEECH_ALTERNATES_GENERATORS_UTTERANCE_ALTERNATES_GENERATOR_UTILS_H_
#define SPEECH_ALTERNATES_GENERATORS_UTTERANCE_ALTERNATES_GENERATOR_UTILS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace speech_alternates_utils {

// The phrases from phrase_search_start on, phrase_search_size of them, are
// taken as joined by single spaces, byte 0 being the first byte of phrase
// phrase_search_start. The byte span [start, start + length) must begin at
// the start of a phrase and end at the end of the same or a later one; then
// *phrase_start is that first phrase's index and *phrase_length the number of
// phrases covered. Otherwise one ERROR line says why and the result is false
// (*phrase_start may already be set).
bool GetPhraseIndices(const std::vector<std::string>& phrases, uint64_t phrase_search_start,
                      uint64_t phrase_search_size, uint64_t start, uint64_t length,
                      uint64_t* phrase_start, uint64_t* phrase_length);

}  // namespace speech_alternates_utils

#endif  // SPEECH_ALTERNATES_GENERATORS_UTTERANCE_ALTERNATES_GENERATOR_UTILS_H_
