// The Java entry points of the music detector: the static natives of
// com.zorbel.audio.aurl.MusicDetector, over one process-wide detector.
//
// init replaces the detector (a rate other than 8000, 16000 or 32000 leaves
// none and returns false); process and processShorts feed it length / 2
// samples and return 0 until its first decision, then 1 + the newest
// decision's confidence (>= 1 means music). A call the detector cannot take
// (no detector, a null array, length / 2 outside 1 … 4000 or beyond the
// array, failed element access) logs one error and returns 0 with the
// detector untouched. One mutex serialises the four calls, so a close cannot
// free the detector under a running process.
#include <jni.h>

#include <cstdint>
#include <cstring>
#include <map>

#include "audio/aurl/musdet/graphcomp_music_detector.h"
#include "base/logging.h"
#include "base/mutex.h"

namespace {

using audio_aurl::GraphcompMusicDetector;
using audio_aurl::MusicDecision;

constexpr int kMaxNumSamples = 4000;

Mutex g_mutex;
// Owned; null before the first init and after close.
GraphcompMusicDetector* g_detector ABSL_GUARDED_BY(g_mutex) = nullptr;

bool IsSupportedRate(jint rate) {
  return rate == 8000 || rate == 16000 || rate == 32000;
}

float Answer(const std::map<int32_t, MusicDecision>& decisions) {
  if (decisions.empty()) return 0.0f;
  return 1.0f + decisions.rbegin()->second.reported_confidence;
}

// Checks a call's arguments against the detector; the number of samples to
// take, or 0 after logging why the call is refused.
int SamplesToTake(const char* call, JNIEnv* env, jarray array, jint length)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_mutex) {
  if (g_detector == nullptr) {
    LOG(ERROR) << "MusicDetector." << call
               << ": no detector; init was not called, failed or was closed";
    return 0;
  }
  if (array == nullptr) {
    LOG(ERROR) << "MusicDetector." << call << ": the array is null";
    return 0;
  }
  const jint num_samples = length / 2;
  if (num_samples < 1 || num_samples > kMaxNumSamples) {
    LOG(ERROR) << "MusicDetector." << call << ": length " << length
               << " gives " << num_samples << " samples; expected 1 to "
               << kMaxNumSamples;
    return 0;
  }
  return num_samples;
}

}  // namespace

extern "C" {

JNIEXPORT jboolean JNICALL Java_com_zorbel_audio_aurl_MusicDetector_init(
    JNIEnv* env, jclass clazz, jint sample_rate) {
  MutexLock lock(&g_mutex);
  delete g_detector;
  g_detector = nullptr;
  if (!IsSupportedRate(sample_rate)) {
    LOG(ERROR) << "MusicDetector.init: sample rate " << sample_rate
               << " is not supported; expected 8000, 16000 or 32000";
    return JNI_FALSE;
  }
  g_detector = new GraphcompMusicDetector(kMaxNumSamples, sample_rate,
                                          /*log_normalize=*/false);
  return JNI_TRUE;
}

JNIEXPORT void JNICALL Java_com_zorbel_audio_aurl_MusicDetector_close(
    JNIEnv* env, jclass clazz) {
  MutexLock lock(&g_mutex);
  delete g_detector;
  g_detector = nullptr;
}

JNIEXPORT jfloat JNICALL Java_com_zorbel_audio_aurl_MusicDetector_process(
    JNIEnv* env, jclass clazz, jbyteArray data, jint length) {
  MutexLock lock(&g_mutex);
  const int num_samples = SamplesToTake("process", env, data, length);
  if (num_samples == 0) return 0.0f;
  const jsize bytes = env->GetArrayLength(data);
  if (num_samples > bytes / 2) {
    LOG(ERROR) << "MusicDetector.process: length " << length << " asks for "
               << num_samples << " samples; the array holds " << bytes / 2;
    return 0.0f;
  }
  jbyte* elements = env->GetByteArrayElements(data, nullptr);
  if (elements == nullptr) {
    env->ExceptionClear();
    LOG(ERROR) << "MusicDetector.process: cannot access the array";
    return 0.0f;
  }
  // The bytes need not be aligned for 16-bit loads.
  int16_t samples[kMaxNumSamples];
  std::memcpy(samples, elements, sizeof(int16_t) * num_samples);
  env->ReleaseByteArrayElements(data, elements, JNI_ABORT);
  return Answer(g_detector->Process(samples, num_samples));
}

JNIEXPORT jfloat JNICALL
Java_com_zorbel_audio_aurl_MusicDetector_processShorts(JNIEnv* env,
                                                       jclass clazz,
                                                       jshortArray data,
                                                       jint length) {
  MutexLock lock(&g_mutex);
  // Like process, this reads length / 2 values.
  const int num_samples = SamplesToTake("processShorts", env, data, length);
  if (num_samples == 0) return 0.0f;
  const jsize shorts = env->GetArrayLength(data);
  if (num_samples > shorts) {
    LOG(ERROR) << "MusicDetector.processShorts: length " << length
               << " asks for " << num_samples << " samples; the array holds "
               << shorts;
    return 0.0f;
  }
  jshort* elements = env->GetShortArrayElements(data, nullptr);
  if (elements == nullptr) {
    env->ExceptionClear();
    LOG(ERROR) << "MusicDetector.processShorts: cannot access the array";
    return 0.0f;
  }
  const std::map<int32_t, MusicDecision> decisions =
      g_detector->Process(elements, num_samples);
  env->ReleaseShortArrayElements(data, elements, JNI_ABORT);
  return Answer(decisions);
}

}  // extern "C"
