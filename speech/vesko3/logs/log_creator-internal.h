// Turns the items a session logged into one recognizer log.
#ifndef SPEECH_VESKO3_LOGS_LOG_CREATOR_INTERNAL_H_
#define SPEECH_VESKO3_LOGS_LOG_CREATOR_INTERNAL_H_

#include <deque>

#include "logs/proto/speech/service/recognizer_log.pb.h"
#include "speech/vesko3/core/loggable.pb.h"

namespace vesko {

// Fills `log` from `snapshot` (the session logger's items in logging order):
// recognition results, audio, session parameters and request metadata.
// Items of other kinds are ignored. Never fails as a whole: parts that cannot
// be filled are left unset and logged. The frame-log mode takes features in
// place of the waveforms.
void CreateRecognizerLog(bool frame_log_mode,
                         const std::deque<Loggable>& snapshot,
                         speech::logs::RecognizerLog* log);

}  // namespace vesko

#endif  // SPEECH_VESKO3_LOGS_LOG_CREATOR_INTERNAL_H_
