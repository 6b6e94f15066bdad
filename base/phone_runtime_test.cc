// Flags, module initializers, per-thread data and pure virtual calls of the
// phone recognizer's runtime base.
#include <absl/flags/flag.h>

#include <string>
#include <thread>
#include <vector>

#include "base/android_log.h"
#include "base/commandlineflags.h"
#include "base/init_zorbel.h"
#include "base/per_thread.h"
#include "base/zorbelinit.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

using ::testing::MatchesRegex;

struct Entry {
  int prio;
  std::string text;
};

// Collects log entries for one scope. The hook captures this, so the destructor must remove it
// before entries goes away.
class LogCapture {
 public:
  LogCapture() {
    base_logging::SetAndroidLogHook(
        [this](int prio, const char*, const char* text) { entries.push_back({prio, text}); });
  }
  ~LogCapture() { base_logging::SetAndroidLogHook(nullptr); }
  std::vector<Entry> entries;
};

// Both accept every value; the tests only need two functions that the registry can tell apart.
bool ValidatorA(const char*, const std::string&) { return true; }
bool ValidatorB(const char*, const std::string&) { return true; }

TEST(FlagsTest, DefaultsAndSetFlag) {
  EXPECT_EQ(absl::GetFlag(FLAGS_vmodule), "");
  EXPECT_EQ(absl::GetFlag(FLAGS_rnnt_inference_log_dir), "");
  EXPECT_EQ(absl::GetFlag(FLAGS_speech_fst_search_debug_write_lattice_path), "");
  absl::SetFlag(&FLAGS_rnnt_inference_log_dir, "/tmp/rnnt");
  EXPECT_EQ(absl::GetFlag(FLAGS_rnnt_inference_log_dir), "/tmp/rnnt");
  // Flags are global to the process, so the default is put back for other tests.
  absl::SetFlag(&FLAGS_rnnt_inference_log_dir, "");
}

// The calls build on each other: registering the same function again is accepted, a different one
// is refused, and only after nullptr has detached the first can ValidatorB take its place.
TEST(FlagsTest, RegisterValidateFunction) {
  LogCapture capture;
  int not_a_flag = 0;
  EXPECT_FALSE(RegisterValidateFunction(&not_a_flag, ValidatorA));
  // vmodule has its validator from start-up.
  EXPECT_FALSE(RegisterValidateFunction(&FLAGS_vmodule, ValidatorA));

  const void* dir = &FLAGS_rnnt_inference_log_dir;
  EXPECT_TRUE(RegisterValidateFunction(dir, ValidatorA));
  EXPECT_TRUE(RegisterValidateFunction(dir, ValidatorA));   // the same again
  EXPECT_FALSE(RegisterValidateFunction(dir, ValidatorB));  // another one
  EXPECT_TRUE(RegisterValidateFunction(dir, nullptr));      // detaches
  EXPECT_TRUE(RegisterValidateFunction(dir, ValidatorB));

  // One warning for each of the three refused calls; the accepted ones log nothing.
  ASSERT_EQ(capture.entries.size(), 3u);
  for (const Entry& e : capture.entries) EXPECT_EQ(e.prio, 5);
  EXPECT_THAT(capture.entries[0].text,
              MatchesRegex("commandlineflags:943 Ignoring RegisterValidateFunction\\(\\) for flag "
                           "pointer 0x[0-9a-f]+: no flag found at that address\n"));
  EXPECT_EQ(capture.entries[1].text,
            "commandlineflags:951 Ignoring RegisterValidateFunction() for flag 'vmodule': "
            "validate-fn already registered\n");
  EXPECT_EQ(capture.entries[2].text,
            "commandlineflags:951 Ignoring RegisterValidateFunction() for flag "
            "'rnnt_inference_log_dir': validate-fn already registered\n");
}

TEST(FlagsTest, NormalizeFlagFileName) {
  // The path is cut after the first "speech_engine/", then leading slashes are removed. So
  // "speech_engine//base/x.cc" leaves "/base/x.cc" and then "base/x.cc", and a second
  // "speech_engine" further on stays. Without that directory only the slashes go.
  const std::pair<const char*, const char*> cases[] = {
      {"/home/u/speech_engine/base/logging.cc", "base/logging.cc"},
      {"speech_engine//base/x.cc", "base/x.cc"},
      {"/a/speech_engine/b/speech_engine/c.cc", "b/speech_engine/c.cc"},
      {"//base/y.cc", "base/y.cc"},
      {"base/z.cc", "base/z.cc"},
      {"speech_engine///", ""},
      {"", ""},
  };
  for (auto [in, out] : cases) EXPECT_EQ(NormalizeFlagFileName(in), out) << in;
}

void Nothing() {}

TEST(ModuleInitializerTest, StartUpRegistrations) {
  for (const char* name : {"logging", "command_line_flags_parsing", "command_line_flags_parsed"}) {
    EXPECT_TRUE(zorbel_internal::HasInitializer("module", name)) << name;
  }
  EXPECT_FALSE(zorbel_internal::HasInitializer("module", "absent"));
}

// The type name is used by this test alone, because marking it as run affects every later
// registration of that type. The late initializer is still entered; the only sign of trouble is a
// logged error, not a crash.
TEST(ModuleInitializerTest, TooLateIsAnError) {
  LogCapture capture;
  zorbel_internal::MarkInitializersRunForTesting("late_type");
  ModuleInitializer late("late_type", "latecomer", Nothing);
  EXPECT_TRUE(zorbel_internal::HasInitializer("late_type", "latecomer"));
  ASSERT_EQ(capture.entries.size(), 1u);
  EXPECT_EQ(capture.entries[0].prio, 6);
  EXPECT_EQ(capture.entries[0].text,
            "zorbelinit:178 Registering initializer 'latecomer' too late: some "
            "initializers of type 'late_type' have executed\n");
}

// Two different mistakes: another object under a taken name fails the comparison of object
// addresses, while the same object registered twice passes that one and fails on the constructed
// flag. Both run in a child, so type "t" stays unknown to the parent.
TEST(ModuleInitializerDeathTest, DuplicatesAreFatal) {
  EXPECT_DEATH(
      {
        ModuleInitializer first("t", "dup", Nothing);
        ModuleInitializer second("t", "dup", Nothing);
      },
      "F/native: zorbelinit:186 Check failed: idata->initializer_obj == init "
      "\\(0x[0-9a-f]+ vs\\. 0x[0-9a-f]+\\) There is more than one initializer with name 'dup'\n");
  EXPECT_DEATH(
      {
        ModuleInitializer once("t", "again", Nothing);
        RegisterModuleInitializer(&once);
      },
      "F/native: zorbelinit:317 Check failed: !idata->initializer_obj_constructed : "
      "Multiple occurrences of initializer 'again'\n");
}

// Globals, because the slot destructors below are lambdas without captures and can reach nothing
// else.
struct SlotCounts {
  int a = 0, b = 0, c = 0;
};
SlotCounts counts;
int slot_a = -1, slot_b = -1, slot_c = -1;

TEST(PerThreadTest, DestructorPasses) {
  slot_a = PerThread::AllocateSlot([](void*) {
    ++counts.a;
    PerThread::Set(slot_b, &counts);  // sets another slot: a second pass
  });
  slot_b = PerThread::AllocateSlot([](void*) { ++counts.b; });
  slot_c = PerThread::AllocateSlot([](void* v) {
    ++counts.c;
    PerThread::Set(slot_c, v);  // sets itself again every pass
  });
  ASSERT_GE(slot_c, 0);
  EXPECT_EQ(PerThread::Get(slot_a), nullptr);
  // Only slot_a is set in this thread. At exit its destructor fills slot_b, whose destructor must
  // then run too, so a and b each count 1 while c stays 0.
  std::thread t([] {
    PerThread::Set(slot_a, &counts);
    EXPECT_EQ(PerThread::Get(slot_a), &counts);
    EXPECT_EQ(PerThread::Get(slot_b), nullptr);
  });
  // The destructors run as the thread ends, so the counts are complete only after the join.
  t.join();
  EXPECT_EQ(counts.a, 1);
  EXPECT_EQ(counts.b, 1);
  EXPECT_EQ(counts.c, 0);
  // The destructor of slot_c refills its own slot, which would go on forever without the limit on
  // passes.
  std::thread u([] { PerThread::Set(slot_c, &counts); });
  u.join();
  EXPECT_EQ(counts.c, PerThread::kMaxDestructorPasses);
  EXPECT_EQ(PerThread::Get(slot_a), nullptr);  // this thread's slots are its own
}

// This takes every slot left in the process, so a test that needs one has to allocate it earlier.
// Slots already in use make the count smaller, hence an upper bound and not an exact number.
TEST(PerThreadTest, SlotsRunOut) {
  int got = 0;
  while (PerThread::AllocateSlot(nullptr) >= 0) ++got;
  EXPECT_LE(got, PerThread::kSlots);
  EXPECT_EQ(PerThread::AllocateSlot(nullptr), -1);
}

class Abstract {
 public:
  Abstract() { CallF(); }
  virtual ~Abstract() = default;
  virtual void F() = 0;
  // Out of line, so the call goes through the vtable of Abstract.
  __attribute__((noinline)) void CallF() { F(); }
};

// While the base constructor runs, the override below is not yet in effect, so creating a Concrete
// reaches the pure F.
class Concrete : public Abstract {
 public:
  void F() override {}
};

// The virtual destructor makes the class polymorphic, so its name can be found from an object
// pointer.
class Named {
 public:
  virtual ~Named() = default;
};

// Given an object, the message names its class; a call through the vtable has no object to offer
// and gets the shorter text. With nullptr only the death itself is checked, since an empty pattern
// matches any output.
TEST(PureVirtualDeathTest, Messages) {
  EXPECT_DEATH(
      {
        Named named;
        PureVirtualCalled(&named);
      },
      "F/native: init_zorbel:1425 Pure virtual method called: a pure virtual method on class "
      "\\(anonymous namespace\\)::Named was invoked in a constructor or destructor\\.");
  EXPECT_DEATH({ Concrete c; },
               "F/native: init_zorbel:1429 Pure virtual method called: a pure virtual method "
               "was invoked in a constructor or destructor\\.");
  EXPECT_DEATH(PureVirtualCalled(nullptr), "");
}

}  // namespace
