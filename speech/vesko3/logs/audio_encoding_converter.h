// Maps the session's audio type to the recognizer log's audio encoding.
#ifndef SPEECH_VESKO3_LOGS_AUDIO_ENCODING_CONVERTER_H_
#define SPEECH_VESKO3_LOGS_AUDIO_ENCODING_CONVERTER_H_

#include "logs/proto/speech/service/recognizer_log.pb.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"

namespace vesko {

// Returns false, logging the value and leaving `out` unchanged, for types
// the log has no encoding for.
bool ConvertAudioEncoding(RecognizerSessionParams::AudioType type,
                          speech::logs::RecognizerLog::AudioEncodingType* out);

}  // namespace vesko

#endif  // SPEECH_VESKO3_LOGS_AUDIO_ENCODING_CONVERTER_H_
