// Analysis windows of the spectrogram.
#ifndef AUDIO_AURL_COMMON_WINDOW_H_
#define AUDIO_AURL_COMMON_WINDOW_H_

namespace audio_aurl {

// Writes the Hamming window of `size` values to out: w[i] = 0.54 -
// 0.46 cos(2 pi i / D), D = size when periodic and size - 1 when not,
// computed in double precision; size 1 gives {1}. When reversed, w[i] goes to
// out[size - 1 - i]. Fatal unless size > 0.
void HammingWindow(int size, bool periodic, bool reversed, float* out);

}  // namespace audio_aurl

#endif  // AUDIO_AURL_COMMON_WINDOW_H_
