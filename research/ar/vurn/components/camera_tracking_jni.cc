// The JNI entry points of the camera classes. Each Java peer holds the
// address of its native object in its long field "mNativeInstance"; the
// Java methods are synchronized, so that release and the other calls on one
// peer exclude each other. Every export checks its handle (0 answers false,
// 0, -1 or nothing), and a behaviour handle is used only while it names a
// live behaviour made here, so that a stale or foreign handle from
// getNativeInstance is refused rather than followed.
#include <jni.h>

#include <cstdint>
#include <unordered_set>

#include "camtrack/base/logging.h"
#include "camtrack/base/mutex.h"
#include "research/ar/vurn/behaviors/behavior.h"
#include "research/ar/vurn/behaviors/box_tracking.h"
#include "research/ar/vurn/behaviors/stability_detection.h"
#include "research/ar/vurn/components/camera_processor.h"

namespace {

using vurn::behaviors::Behavior;
using vurn::behaviors::BoxTracking;
using vurn::behaviors::StabilityDetection;
using vurn::components::CameraProcessor;

// The live behaviours; a behaviour is removed before it is deleted.
camtrack::Mutex* LiveMutex() {
  // Allocated once and never freed, so no destructor runs at process exit while another thread may
  // still be inside an export.
  static camtrack::Mutex* const mutex = new camtrack::Mutex;
  return mutex;
}
// Hands out the bare set without locking: the caller must hold LiveMutex() for as long as it uses
// the reference.
std::unordered_set<Behavior*>& LiveBehaviors() {
  static auto* const live = new std::unordered_set<Behavior*>;
  return *live;
}

// Looks the field up on the object's own class at every call, so nothing is cached between the
// different peer classes. Null for a null peer or a class without the field.
jfieldID HandleField(JNIEnv* env, jobject self) {
  if (self == nullptr) return nullptr;
  jclass cls = env->GetObjectClass(self);
  jfieldID field = env->GetFieldID(cls, "mNativeInstance", "J");
  env->DeleteLocalRef(cls);
  // A failed GetFieldID leaves a Java error pending, and most JNI calls are illegal until it is
  // cleared. Clearing it turns the failure into a plain null.
  if (field == nullptr) env->ExceptionClear();
  return field;
}

// A peer without the field and a peer whose field is 0 look the same here; callers treat both as
// having no native object.
jlong GetHandle(JNIEnv* env, jobject self) {
  jfieldID field = HandleField(env, self);
  return field == nullptr ? 0 : env->GetLongField(self, field);
}

// Stores the handle; false when the peer has no handle field.
bool SetHandle(JNIEnv* env, jobject self, jlong handle) {
  jfieldID field = HandleField(env, self);
  if (field == nullptr) return false;
  env->SetLongField(self, field, handle);
  return true;
}

// The field holds the address of the Behavior base, as NewBehavior stored it, so it is read back
// as that type first and only then cast down to T. The cast is not checked at run time: T must be
// the class that the calling export's newInstance creates.
template <typename T>
T* BehaviorOf(JNIEnv* env, jobject self) {
  Behavior* behavior = reinterpret_cast<Behavior*>(GetHandle(env, self));
  return behavior == nullptr ? nullptr : static_cast<T*>(behavior);
}

CameraProcessor* ProcessorOf(JNIEnv* env, jobject self) {
  return reinterpret_cast<CameraProcessor*>(GetHandle(env, self));
}

// Takes ownership of behavior. It enters the live set before its address reaches the Java field,
// so a handle that Java can read is already known to addBehavior. If the field cannot be written,
// the entry and the object are both undone and 0 is returned.
jlong NewBehavior(JNIEnv* env, jobject self, Behavior* behavior) {
  const jlong handle = reinterpret_cast<jlong>(behavior);
  {
    camtrack::MutexLock lock(LiveMutex());
    LiveBehaviors().insert(behavior);
  }
  if (!SetHandle(env, self, handle)) {
    camtrack::MutexLock lock(LiveMutex());
    LiveBehaviors().erase(behavior);
    delete behavior;
    return 0;
  }
  return handle;
}

// The old handle is read first, then the field is zeroed, so a second release finds 0 and returns
// without a second delete.
void ReleaseBehavior(JNIEnv* env, jobject self) {
  Behavior* behavior = reinterpret_cast<Behavior*>(GetHandle(env, self));
  if (!SetHandle(env, self, 0) || behavior == nullptr) return;
  {
    camtrack::MutexLock lock(LiveMutex());
    // Erasing decides who deletes: an address that is not in the set yields 0 and is left alone.
    // The lock also makes this wait for an addBehavior that is still using the behaviour.
    if (LiveBehaviors().erase(behavior) == 0) return;
  }
  delete behavior;
}

// Maps the point in the "x" and "y" fields of in into those of out.
template <typename Map>
jboolean MapPoint(JNIEnv* env, const char* call, jobject in, jobject out, Map map) {
  if (in == nullptr || out == nullptr) {
    LOG_WRITTEN(ERROR) << "StabilityDetectionNativeImpl." << call << ": null "
                       << (in == nullptr ? "input" : "output") << " point";
    return JNI_FALSE;
  }
  jclass in_class = env->GetObjectClass(in);
  jfieldID in_x = env->GetFieldID(in_class, "x", "F");
  // Skipped when "x" failed, since a second lookup must not run with an error pending. A null in_y
  // therefore stands for either field missing.
  jfieldID in_y = in_x == nullptr ? nullptr : env->GetFieldID(in_class, "y", "F");
  env->DeleteLocalRef(in_class);
  if (in_y == nullptr) {
    env->ExceptionClear();
    return JNI_FALSE;
  }
  // Looked up apart from the input's, because the two points may be of different classes and field
  // IDs belong to a class.
  jclass out_class = env->GetObjectClass(out);
  jfieldID out_x = env->GetFieldID(out_class, "x", "F");
  jfieldID out_y = out_x == nullptr ? nullptr : env->GetFieldID(out_class, "y", "F");
  env->DeleteLocalRef(out_class);
  if (out_y == nullptr) {
    env->ExceptionClear();
    return JNI_FALSE;
  }
  // The result goes to locals first: out stays untouched when map refuses, and in and out may be
  // the same object, as both inputs are read before anything is written.
  float x = 0, y = 0;
  if (!map(env->GetFloatField(in, in_x), env->GetFloatField(in, in_y), &x, &y)) {
    return JNI_FALSE;
  }
  env->SetFloatField(out, out_x, x);
  env->SetFloatField(out, out_y, y);
  return JNI_TRUE;
}

}  // namespace

// These macros paste the method name onto the symbol the JVM looks up, so package, class and
// method names must match the Java side exactly.
#define BOX_TRACKING(name) Java_com_zorbel_android_libraries_vurn_common_behaviors_BoxTrackingNativeImpl_##name
#define STABILITY(name) \
  Java_com_zorbel_android_libraries_vurn_common_behaviors_StabilityDetectionNativeImpl_##name
#define PROCESSOR(name) \
  Java_com_zorbel_android_libraries_vurn_common_components_CameraProcessorNativeImpl_##name

extern "C" {

// BoxTrackingNativeImpl.

JNIEXPORT jlong JNICALL BOX_TRACKING(newInstance)(JNIEnv* env, jobject self) {
  return NewBehavior(env, self, new BoxTracking);
}

JNIEXPORT jint JNICALL BOX_TRACKING(register)(JNIEnv* env, jobject self, jfloat center_x,
                                                jfloat center_y, jfloat width, jfloat height) {
  BoxTracking* b = BehaviorOf<BoxTracking>(env, self);
  // Register itself also answers -1 while the behaviour has no recognizer, so Java sees one
  // failure value for both.
  return b == nullptr ? -1 : b->Register(center_x, center_y, width, height);
}

JNIEXPORT void JNICALL BOX_TRACKING(unregister)(JNIEnv* env, jobject self, jint id) {
  if (BoxTracking* b = BehaviorOf<BoxTracking>(env, self)) b->Unregister(id);
}

JNIEXPORT void JNICALL BOX_TRACKING(unregisterAll)(JNIEnv* env, jobject self) {
  if (BoxTracking* b = BehaviorOf<BoxTracking>(env, self)) b->UnregisterAll();
}

JNIEXPORT jboolean JNICALL BOX_TRACKING(getTracked)(JNIEnv* env, jobject self, jint id) {
  BoxTracking* b = BehaviorOf<BoxTracking>(env, self);
  return b != nullptr && b->GetTracked(id) ? JNI_TRUE : JNI_FALSE;
}

// Defines one exported float getter by box id. Without a behaviour it answers 0, which cannot be
// told from a real 0.
#define BOX_GETTER(java_name, method)                                                   \
  JNIEXPORT jfloat JNICALL BOX_TRACKING(java_name)(JNIEnv * env, jobject self, jint id) { \
    BoxTracking* b = BehaviorOf<BoxTracking>(env, self);                                \
    return b == nullptr ? 0.0f : b->method(id);                                         \
  }
BOX_GETTER(getCenterX, GetCenterX)
BOX_GETTER(getCenterY, GetCenterY)
BOX_GETTER(getWidth, GetWidth)
BOX_GETTER(getHeight, GetHeight)
BOX_GETTER(getScale, GetScale)
BOX_GETTER(getRotation, GetRotation)
#undef BOX_GETTER

JNIEXPORT void JNICALL BOX_TRACKING(release)(JNIEnv* env, jobject self) {
  ReleaseBehavior(env, self);
}

// StabilityDetectionNativeImpl.

JNIEXPORT jlong JNICALL STABILITY(newInstance__)(JNIEnv* env, jobject self) {
  // The name ends in two underscores because newInstance is overloaded: JNI then appends the
  // argument signature, which is empty here.
  return NewBehavior(env, self, new StabilityDetection);
}

// DDI is the signature of (double, double, int); changing the Java parameters means changing this
// suffix too.
JNIEXPORT jlong JNICALL STABILITY(newInstance__DDI)(JNIEnv* env, jobject self, jdouble first,
                                                      jdouble second, jint count) {
  // Refused options leave the peer without a behaviour (logged).
  if (!StabilityDetection::ValidOptions(first, second)) return 0;
  // Only first and second are validated. With a count the balance cannot reach, such as -1, only
  // anchorNext() makes the behaviour stable.
  return NewBehavior(env, self, new StabilityDetection(first, second, count));
}

JNIEXPORT jboolean JNICALL STABILITY(stable)(JNIEnv* env, jobject self) {
  StabilityDetection* s = BehaviorOf<StabilityDetection>(env, self);
  return s != nullptr && s->GetStable() ? JNI_TRUE : JNI_FALSE;
}

// Reading consumes the change: after the frame that turns stable it answers 1, then 0 on the next
// call. -1 means no behaviour or no recognizer.
JNIEXPORT jint JNICALL STABILITY(getUpdate)(JNIEnv* env, jobject self) {
  StabilityDetection* s = BehaviorOf<StabilityDetection>(env, self);
  return s == nullptr ? -1 : s->GetUpdate();
}

// Only files a request; the next processed frame becomes the anchor and is stable at once, even if
// it moves.
JNIEXPORT void JNICALL STABILITY(anchorNext)(JNIEnv* env, jobject self) {
  if (StabilityDetection* s = BehaviorOf<StabilityDetection>(env, self)) s->RequestAnchor();
}

JNIEXPORT jboolean JNICALL STABILITY(mapFromAnchor)(JNIEnv* env, jobject self, jobject in,
                                                      jobject out) {
  StabilityDetection* s = BehaviorOf<StabilityDetection>(env, self);
  if (s == nullptr) return JNI_FALSE;
  return MapPoint(env, "mapFromAnchor", in, out, [s](float x, float y, float* ox, float* oy) {
    return s->MapFromAnchor(x, y, ox, oy);
  });
}

JNIEXPORT jboolean JNICALL STABILITY(mapToAnchor)(JNIEnv* env, jobject self, jobject in,
                                                    jobject out) {
  StabilityDetection* s = BehaviorOf<StabilityDetection>(env, self);
  if (s == nullptr) return JNI_FALSE;
  return MapPoint(env, "mapToAnchor", in, out, [s](float x, float y, float* ox, float* oy) {
    return s->MapToAnchor(x, y, ox, oy);
  });
}

JNIEXPORT jint JNICALL STABILITY(getLastFeatureCount)(JNIEnv* env, jobject self) {
  StabilityDetection* s = BehaviorOf<StabilityDetection>(env, self);
  return s == nullptr ? -1 : s->LastFeatureCount();
}

JNIEXPORT void JNICALL STABILITY(release)(JNIEnv* env, jobject self) {
  ReleaseBehavior(env, self);
}

// CameraProcessorNativeImpl.

JNIEXPORT jlong JNICALL PROCESSOR(newInstance)(JNIEnv* env, jobject self) {
  // Processors need no live set: their handle is read only from their own peer's field, never
  // accepted from another object.
  auto* processor = new CameraProcessor;
  const jlong handle = reinterpret_cast<jlong>(processor);
  if (!SetHandle(env, self, handle)) {
    delete processor;
    return 0;
  }
  return handle;
}

JNIEXPORT jboolean JNICALL PROCESSOR(addBehavior)(JNIEnv* env, jobject self, jobject behavior) {
  CameraProcessor* p = ProcessorOf(env, self);
  if (p == nullptr) return JNI_FALSE;
  if (behavior == nullptr) {
    LOG_WRITTEN(ERROR) << "CameraProcessorNativeImpl.addBehavior: null behaviour";
    return JNI_FALSE;
  }
  // The handle is asked of the behaviour through its Java method, so it may be any number and is
  // checked against the live set before use.
  jclass cls = env->GetObjectClass(behavior);
  jmethodID get = env->GetMethodID(cls, "getNativeInstance", "()J");
  env->DeleteLocalRef(cls);
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    return JNI_FALSE;
  }
  if (get == nullptr) return JNI_FALSE;
  const jlong handle = env->CallLongMethod(behavior, get);
  // An exception of getNativeInstance stays pending for the caller.
  if (env->ExceptionCheck() || handle == 0) return JNI_FALSE;
  Behavior* b = reinterpret_cast<Behavior*>(handle);
  // Held across AddBehavior, not just the lookup: ReleaseBehavior must take this lock before it
  // deletes, so the behaviour cannot vanish between the check and the end of the call.
  camtrack::MutexLock lock(LiveMutex());
  if (LiveBehaviors().count(b) == 0) return JNI_FALSE;
  // The processor does not become the owner; the behaviour is still freed by its own peer's
  // release, before or after the processor.
  return p->AddBehavior(b) ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT void JNICALL PROCESSOR(start)(JNIEnv* env, jobject self) {
  if (CameraProcessor* p = ProcessorOf(env, self)) p->Start();
}

JNIEXPORT void JNICALL PROCESSOR(stop)(JNIEnv* env, jobject self) {
  if (CameraProcessor* p = ProcessorOf(env, self)) p->Stop();
}

JNIEXPORT jboolean JNICALL PROCESSOR(process)(JNIEnv* env, jobject self, jint width, jint height,
                                                jint num_channels, jint pixel_stride,
                                                jint row_stride, jobject buffer) {
  CameraProcessor* p = ProcessorOf(env, self);
  if (p == nullptr) return JNI_FALSE;
  if (buffer == nullptr) {
    LOG_WRITTEN(ERROR) << "CameraProcessorNativeImpl.process: null buffer";
    return JNI_FALSE;
  }
  // Works for direct buffers only: others give a null address or a capacity of -1, both refused
  // below.
  const auto* pixels = static_cast<const uint8_t*>(env->GetDirectBufferAddress(buffer));
  const jlong capacity = env->GetDirectBufferCapacity(buffer);
  if (pixels == nullptr || capacity < 0) return JNI_FALSE;
  // Process checks the layout against capacity. The last row needs no padding: 64x48 with four
  // channels and rows of 300 bytes needs 47 * 300 + 256 = 14356 bytes.
  return p->Process(width, height, num_channels, pixel_stride, row_stride, pixels, capacity)
             ? JNI_TRUE
             : JNI_FALSE;
}

JNIEXPORT void JNICALL PROCESSOR(release)(JNIEnv* env, jobject self) {
  CameraProcessor* p = ProcessorOf(env, self);
  // The field is cleared before the delete, so later calls on this peer see 0; a repeated release
  // deletes null, which does nothing.
  if (!SetHandle(env, self, 0)) return;
  delete p;
}

}  // extern "C"
