// Test-only JNI entry point (the test builds of the speech libraries): makes
// the JNI layer's next requests of a kind to the VM fail, as they fail when
// the Java heap is full. Java: `static native void refuse(int request, int
// times)` of the test class JniRefusals; request 0 attaches an engine
// thread, 1 allocates the audio read's array.
#include <jni.h>

#include <atomic>

#include "speech/portable/jni/jni_utils.h"

namespace speech {
namespace {

std::atomic<int> refusals[2];

bool Refused(JniRequest request) {
  std::atomic<int>& left = refusals[static_cast<int>(request)];
  int n = left.load();
  while (n > 0) {
    if (left.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

}  // namespace
}  // namespace speech

extern "C" JNIEXPORT void JNICALL Java_JniRefusals_refuse(JNIEnv*, jclass, jint request,
                                                         jint times) {
  if (request < 0 || request > 1) return;
  speech::refusals[request] = times;
  speech::jni_refusal_for_testing = &speech::Refused;
}
