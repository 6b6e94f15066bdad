// JNI_OnLoad: keeps the Java VM and detaches native threads when they end.
#include <jni.h>
#include <pthread.h>

#include "speech/vesko3/api/jni_vm.h"

namespace vesko {
namespace {

JavaVM* g_vm = nullptr;
pthread_key_t g_detach_key;

void DetachThread(void*) {
  if (g_vm != nullptr) g_vm->DetachCurrentThread();
}

}  // namespace

JavaVM* GetJavaVM() { return g_vm; }

pthread_key_t GetDetachKey() { return g_detach_key; }

}  // namespace vesko

extern "C" JNIEXPORT jint JNI_OnLoad(JavaVM* vm, void* /*reserved*/) {
  vesko::g_vm = vm;
  pthread_key_create(&vesko::g_detach_key, &vesko::DetachThread);
  return JNI_VERSION_1_2;
}
