/*
 * Carries the audio type over by number: the listed values are taken to mean the same encoding in
 * both enums, and others are refused.
 */
#include "speech/vesko3/logs/audio_encoding_converter.h"

#include "base/logging.h"

namespace vesko {

bool ConvertAudioEncoding(RecognizerSessionParams::AudioType type,
                          speech::logs::RecognizerLog::AudioEncodingType* out) {
  // Switching on the integer admits values by number; 7 is not listed and fails.
  switch (static_cast<int>(type)) {
    case 0:  // LINEAR16
    case 1:  // FLOAT32
    case 2:  // FLAC
    case 3:  // AMR
    case 4:  // MULAW
    case 5:  // SPEEX_NB
    case 6:  // SPEEX_WB
    case 8:  // ADTS_AAC
    case 9:  // AMR_WB
      *out = static_cast<speech::logs::RecognizerLog::AudioEncodingType>(
          static_cast<int>(type));
      return true;
    default:
      LOG(ERROR) << "Unrecognizable audio encoding: " << static_cast<int>(type);
      return false;
  }
}

}  // namespace vesko
