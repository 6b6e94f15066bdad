// Real FFT of the spectrogram: split-radix, decimation in frequency, for the
// lengths 32, 64, 256, 512, 1024 and 2048.
//
// The N real inputs are packed into N/2 complex values (v[c], v[c + N/2]).
// A spine of real passes halves the real part down to length 2; each pass
// leaves a quarter-length complex block whose transform holds the odd bins,
// and those blocks run the split-radix complex kernels of the front end. A
// per-length table then gathers the bins out of the scrambled work array.
#ifndef AUDIO_AURL_COMMON_REAL_FFT_H_
#define AUDIO_AURL_COMMON_REAL_FFT_H_

namespace audio_aurl {

// Whether RealFft accepts the length.
bool IsSupportedFftLength(int fft_length);

// Forward transform X[k] = sum_n v[n] e^{-2 pi i kn/N} of the N values in
// `in`, no scaling; work is N floats of scratch. out receives N/2 complex
// values as (real, imaginary) pairs: out[0] = (X[0], X[N/2]) and out[k] =
// X[k] for 0 < k < N/2. Fatal for an unsupported length.
void RealFft(int fft_length, const float* in, float* work, float* out);

}  // namespace audio_aurl

#endif  // AUDIO_AURL_COMMON_REAL_FFT_H_
