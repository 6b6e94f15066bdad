// Messages of the MicroData readers: the Android log at error priority under
// the tag "MicroData".
#ifndef SPEECH_MICRO_DATA_LOG_H_
#define SPEECH_MICRO_DATA_LOG_H_

namespace speech_data {

inline constexpr char kLogTag[] = "MicroData";

// printf-style; the text is written as formatted.
void LogError(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace speech_data

#endif  // SPEECH_MICRO_DATA_LOG_H_
