// The Java-facing helpers of the user validators over a fake JNIEnv: a VM
// that cannot give an element of a String[] (out of memory) or a Java object
// without the callback methods (an app build that renamed them) is a logged
// failure, never a process abort.
#include "speech/grammar/zumbrel/api/jni_validators.h"

#include <jni.h>

#include <cstdarg>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/portable/core/test_log_capture.h"

namespace speech {
namespace zumbrel {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A Java string; its characters cannot be had when `fails`.
struct FakeString {
  std::string text;
  bool fails = false;
};

// A String[] of the given strings (null for a null element); fetching the
// element at `fetch_fails_at` throws.
struct FakeArray {
  std::vector<FakeString*> elements;
  // The default of -1 matches no index, so fetching succeeds for each element unless a case names
  // one.
  int fetch_fails_at = -1;
};

// The VM state the fake functions read and write.
struct FakeVm {
  // Whether a Java exception is pending. The fakes that fail set it, ExceptionCheck and
  // ExceptionOccurred report it, and it stays set until ExceptionClear or a test resets it.
  bool pending = false;
  bool has_methods = true;
  // Differs from the 0 expected without the callbacks and is exact in binary, so the score tells
  // which path produced it.
  float posterior = 0.75f;
  std::string canonical = "java form";
  // Counts calls of both Java callbacks together.
  int calls = 0;
};

// A JNI function table holds plain functions with no room for a test object, so the fakes reach
// the current test's state through this pointer. It is null outside a fixture's lifetime, and the
// fakes that use it must not run then.
FakeVm* vm_state = nullptr;

// Passes the address of a C++ object off as a Java reference. The fakes cast it back unchecked, so
// the object must outlive its use and be of the type that the fake expects.
jobject Fake(const void* p) { return reinterpret_cast<jobject>(const_cast<void*>(p)); }

// Declared early because the two tables refer to each other: GetJavaVM needs the VM, whose GetEnv
// needs the environment.
JavaVM* FakeJavaVm();

jint GetJavaVM(JNIEnv*, JavaVM** vm) {
  *vm = FakeJavaVm();
  return JNI_OK;
}
// A reference is just the object's address, so a global one is the same pointer and DeleteRef has
// nothing to free.
jobject NewGlobalRef(JNIEnv*, jobject obj) { return obj; }
void DeleteRef(JNIEnv*, jobject) {}
jsize GetArrayLength(JNIEnv*, jarray array) {
  return static_cast<jsize>(reinterpret_cast<FakeArray*>(array)->elements.size());
}
// Fails as a VM does, with null and a pending exception. A null element also gives null but leaves
// no exception, so the caller must look at the exception to tell the two apart.
jobject GetObjectArrayElement(JNIEnv*, jobjectArray array, jsize i) {
  const FakeArray* fake = reinterpret_cast<FakeArray*>(array);
  if (i == fake->fetch_fails_at) {
    vm_state->pending = true;
    return nullptr;
  }
  return Fake(fake->elements[i]);
}
// The result points into the fake's own text, which is why ReleaseStringUTFChars does nothing.
const char* GetStringUTFChars(JNIEnv*, jstring s, jboolean*) {
  const FakeString* fake = reinterpret_cast<FakeString*>(s);
  if (fake->fails) {
    vm_state->pending = true;
    return nullptr;
  }
  return fake->text.c_str();
}
void ReleaseStringUTFChars(JNIEnv*, jstring, const char*) {}
jboolean ExceptionCheck(JNIEnv*) { return vm_state->pending ? JNI_TRUE : JNI_FALSE; }
// The address of the VM state serves as a non-null throwable; none of the fakes reads through it.
jthrowable ExceptionOccurred(JNIEnv*) {
  return vm_state->pending ? reinterpret_cast<jthrowable>(vm_state) : nullptr;
}
void ExceptionClear(JNIEnv*) { vm_state->pending = false; }
void ExceptionDescribe(JNIEnv*) {}
jclass GetObjectClass(JNIEnv*, jobject obj) { return reinterpret_cast<jclass>(obj); }
jmethodID GetMethodID(JNIEnv*, jclass, const char* name, const char*) {
  if (!vm_state->has_methods) {
    vm_state->pending = true;  // NoSuchMethodError
    return nullptr;
  }
  // The name's address serves as the method ID. It only has to be non-null, since the call fakes
  // ignore it.
  return reinterpret_cast<jmethodID>(const_cast<char*>(name));
}
// The one string that NewStringUTF and CallObjectMethodV both hand out. Text given to NewStringUTF
// is dropped, which does no harm because the call fakes ignore their arguments.
FakeString returned_string;
jstring NewStringUTF(JNIEnv*, const char*) { return reinterpret_cast<jstring>(&returned_string); }
// The variadic CallFloatMethod of the C++ JNIEnv forwards to this va_list form, so only the V
// slots need filling.
jfloat CallFloatMethodV(JNIEnv*, jobject, jmethodID, va_list) {
  ++vm_state->calls;
  return vm_state->posterior;
}
jobject CallObjectMethodV(JNIEnv*, jobject, jmethodID, va_list) {
  ++vm_state->calls;
  returned_string.text = vm_state->canonical;
  return Fake(&returned_string);
}

JNIEnv* FakeEnv();

jint GetEnv(JavaVM*, void** env, jint) {
  *env = FakeEnv();
  return JNI_OK;
}

JavaVM* FakeJavaVm() {
  static JNIInvokeInterface_ table = [] {
    JNIInvokeInterface_ t{};
    t.GetEnv = &GetEnv;
    return t;
  }();
  static JavaVM vm{&table};
  return &vm;
}

JNIEnv* FakeEnv() {
  // Slots left out stay null, so code under test that starts using another JNI function needs a
  // fake added here first.
  static JNINativeInterface_ table = [] {
    JNINativeInterface_ t{};
    t.GetJavaVM = &GetJavaVM;
    t.NewGlobalRef = &NewGlobalRef;
    t.DeleteGlobalRef = &DeleteRef;
    t.DeleteLocalRef = &DeleteRef;
    t.GetArrayLength = &GetArrayLength;
    t.GetObjectArrayElement = &GetObjectArrayElement;
    t.GetStringUTFChars = &GetStringUTFChars;
    t.ReleaseStringUTFChars = &ReleaseStringUTFChars;
    t.ExceptionCheck = &ExceptionCheck;
    t.ExceptionOccurred = &ExceptionOccurred;
    t.ExceptionClear = &ExceptionClear;
    t.ExceptionDescribe = &ExceptionDescribe;
    t.GetObjectClass = &GetObjectClass;
    t.GetMethodID = &GetMethodID;
    t.NewStringUTF = &NewStringUTF;
    t.CallFloatMethodV = &CallFloatMethodV;
    t.CallObjectMethodV = &CallObjectMethodV;
    return t;
  }();
  static JNIEnv env{&table};
  return &env;
}

// Gives each test a fresh VM state and points the fakes at it for as long as the test runs.
class JniValidatorsTest : public ::testing::Test {
 protected:
  JniValidatorsTest() { vm_state = &vm_; }
  ~JniValidatorsTest() override { vm_state = nullptr; }

  JNIEnv* env() { return FakeEnv(); }
  static jobjectArray Array(FakeArray* array) { return reinterpret_cast<jobjectArray>(array); }

  FakeVm vm_;
  FakeString a_{"a"}, b_{"b"}, x_{"x"}, unreadable_{"u", /*fails=*/true};
};

// The set starts with "stale" in it, so the expected sets also show that old contents go, on
// failure too. With element 1 failing, the "a" already read from element 0 must not remain either.
TEST_F(JniValidatorsTest, StringArrayToSet) {
  struct Case {
    const char* name;
    FakeArray array;
    bool ok;
    std::set<std::string> set;
    const char* logged;  // "" for no error line
  };
  const std::vector<Case> cases = {
      {"nulls skipped, duplicates merged", {{&a_, nullptr, &b_, &a_}}, true, {"a", "b"}, ""},
      {"empty", {{}}, true, {}, ""},
      {"characters out of memory", {{&a_, &unreadable_, &b_}}, false, {},
       "cannot read the characters of element 1 of a String[]"},
      {"element out of memory", {{&a_, &b_}, /*fetch_fails_at=*/1}, false, {},
       "cannot read element 1 of a String[]"},
  };
  // Copied by value because Array() needs a FakeArray that is not const.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    vm_.pending = false;
    TestLogCapture log;
    std::set<std::string> set = {"stale"};
    EXPECT_EQ(JavaStringArrayToSet(env(), Array(&c.array), &set), c.ok);
    EXPECT_EQ(set, c.set);
    // The VM's exception stays pending for the Java caller.
    EXPECT_EQ(vm_.pending, !c.ok);
    if (*c.logged == '\0') {
      EXPECT_THAT(log.Text(), IsEmpty());
    } else {
      EXPECT_THAT(log.Text(), HasSubstr(c.logged));
    }
  }
  // A null array counts as an empty one: the call succeeds and clears the set.
  std::set<std::string> set = {"stale"};
  EXPECT_TRUE(JavaStringArrayToSet(env(), nullptr, &set));
  EXPECT_THAT(set, IsEmpty());
}

// Failure and a pending exception are separate columns because differing lengths fail without an
// exception. nativeAddMapBasedValidator relies on that difference to decide what to log.
TEST_F(JniValidatorsTest, StringArraysToMap) {
  struct Case {
    const char* name;
    FakeArray keys, values;
    bool ok;
    bool pending;
    std::map<std::string, std::string> map;
  };
  const std::vector<Case> cases = {
      {"pairs, a null side skipped", {{&a_, &b_, nullptr}}, {{&x_, nullptr, &a_}}, true, false,
       {{"a", "x"}}},
      {"lengths differ", {{&a_, &b_}}, {{&x_}}, false, false, {}},
      {"a value out of memory", {{&a_, &b_}}, {{&x_, &unreadable_}}, false, true, {}},
      {"a key out of memory", {{&unreadable_}}, {{&x_}}, false, true, {}},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    vm_.pending = false;
    std::map<std::string, std::string> map = {{"stale", "stale"}};
    EXPECT_EQ(JavaStringArraysToMap(env(), Array(&c.keys), Array(&c.values), &map), c.ok);
    EXPECT_EQ(map, c.map);
    EXPECT_EQ(vm_.pending, c.pending);
  }
}

// A Java type's callbacks; without the methods on the object, the type
// scores 0 and canonicalizes through the native validators, as when the
// callback throws, and no exception is left pending.
TEST_F(JniValidatorsTest, CallbacksOfAJavaType) {
  FakeString object{"validators"};
  for (const bool has_methods : {true, false}) {
    SCOPED_TRACE(has_methods ? "with the methods" : "without the methods");
    // Resets the call count and the pending flag as well, so the second round does not see the
    // first one's.
    vm_ = FakeVm();
    vm_.has_methods = has_methods;
    JNIValidators validators(env(), Fake(&object));
    validators.AddJavaValidator("J");
    // Registers a native validator for the same type "J", so that "java form" or "native form"
    // shows which of the two answered.
    ASSERT_TRUE(validators.AddMapBasedValidator("J", {{"x", "native form"}}).ok());
    // Capturing starts after the setup, so the missing methods have to be reported by the calls
    // below.
    TestLogCapture log;
    EXPECT_FLOAT_EQ(validators.Score("J", "x"), has_methods ? 0.75f : 0.0f);
    std::string canonical;
    EXPECT_TRUE(validators.Canonicalize("J", "x", &canonical));
    EXPECT_EQ(canonical, has_methods ? "java form" : "native form");
    EXPECT_FALSE(vm_.pending);
    // One call for Score and one for Canonicalize make 2.
    EXPECT_EQ(vm_.calls, has_methods ? 2 : 0);
    if (has_methods) {
      EXPECT_THAT(log.Text(), IsEmpty());
    } else {
      EXPECT_THAT(log.Text(), HasSubstr("UserValidators.getPosterior(Ljava/lang/String;"
                                        "Ljava/lang/String;)F is not a method"));
      EXPECT_THAT(log.Text(), HasSubstr("UserValidators.canonicalize("));
    }
  }
}

}  // namespace
}  // namespace zumbrel
}  // namespace speech
