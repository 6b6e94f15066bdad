// What the phone recognizer's recognizer, pipeline, pipeline builder,
// resource manager and threads do that the speech engine does not.
#include <atomic>
#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/android_log.h"
#include "base/mutex.h"
#include "base/notification.h"
#include "base/vlog_is_on.h"
#include "google/protobuf/text_format.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/vesko3/api/zorbel_recognizer.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/core/thread.h"
#include "speech/vesko3/pipeline/copy_stream.h"
#include "speech/vesko3/pipeline/pipeline.h"
#include "speech/vesko3/resource/resource.pb.h"
#include "speech/vesko3/resource/resource_builder.h"

namespace vesko {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// The texts captured at one priority.
std::vector<std::string> Texts(const speech::TestLogCapture& capture, int priority) {
  // Entries keep the order in which they were captured, and a priority nobody logged at gives an
  // empty vector.
  std::vector<std::string> texts;
  for (const auto& e : capture.entries()) {
    if (e.priority == priority) texts.push_back(e.text);
  }
  return texts;
}

// Supplies no audio: each read returns 0 at once and leaves the buffer untouched, so the tests see
// only what the recognizer does around the audio.
class SilentReader : public AudioReader {
 public:
  int Read(char*, int) override { return 0; }
};

// Parses a pipeline written in text format. EXPECT is used because ASSERT needs a function
// returning void, so a text that does not parse fails the test but the definition is still
// returned.
PipelineDef Def(const std::string& text) {
  PipelineDef def;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &def));
  return def;
}

TEST(PhoneRecognizerTest, ReportsOutputsWithoutStreamAtVerboseLevelOne) {
  const int previous = SetModuleVerboseLevel("base_recognizer", 1);
  // Declared outside the block so that the messages outlive the capture, which ends with the
  // block.
  std::vector<std::string> texts;
  {
    speech::TestLogCapture capture;
    ResourceManager mgr;
    ZorbelRecognizer r;
    SilentReader reader;
    r.SetAudioReader(&reader);
    // Only "input" and "audio_events" exist here, so of the five event streams checked below four
    // are missing and one is present.
    ASSERT_EQ(r.Init(Def(R"(
      stream { name: "input" classname: "CopyStream" }
      stream { name: "audio_events" classname: "CopyStream" }
      connect { from: "input" to: "audio_events" })"),
                     &mgr),
              0);
    EXPECT_EQ(r.Run(RecognizerSessionParams(), nullptr), STATUS_SUCCESS);
    for (const auto& e : capture.entries()) texts.push_back(e.text);
  }
  SetModuleVerboseLevel("base_recognizer", previous);
  // Builds a matcher that wants one captured text holding the whole sentence. For example,
  // reported("hotword_events", "HotwordEvents") looks for "No stream named 'hotword_events' in
  // pipeline, so no HotwordEvents will be provided."
  auto reported = [&](const std::string& name, const std::string& kind) {
    return Contains(HasSubstr("No stream named '" + name + "' in pipeline, so no " + kind +
                              " will be provided."));
  };
  EXPECT_THAT(texts, reported("recognition_events", "RecognitionEvents"));
  EXPECT_THAT(texts, reported("endpointer_events", "EndpointerEvents"));
  EXPECT_THAT(texts, reported("audio_level_events", "AudioLevelEvents"));
  EXPECT_THAT(texts, reported("hotword_events", "HotwordEvents"));
  // The counterpart of the four checks above: this stream is in the pipeline, so reporting it as
  // missing would be wrong.
  EXPECT_THAT(texts, Not(reported("audio_events", "AudioEvents")));
}

// Counts its reads.
class CountingStream : public CopyStream {
 public:
  Res Read(ObjectPtr* out) override {
    // Counted before delegating, so that a read that fails is counted too.
    ++reads;
    return CopyStream::Read(out);
  }
  // Atomic because a pipeline thread could raise it while the test thread looks at it.
  std::atomic<int> reads{0};
};

TEST(PhonePipelineTest, StartWithoutManagerIsAStatusBeforeAnyThread) {
  Pipeline pipeline;
  auto stream = std::make_shared<CountingStream>();
  stream->set_name("s");
  ASSERT_FALSE(pipeline.AddStream(stream).IsError());
  // Gives the pipeline a thread on "s", so there would be something to read the stream if Start
  // got that far.
  ASSERT_FALSE(pipeline.AddThread("s").IsError());
  Res status = pipeline.Start();
  EXPECT_TRUE(status.Is(INVARIANT_VIOLATED)) << status;
  EXPECT_STREQ(status.Message(),
               "No ResourceManager available. Did you call SetResourceManager()?");
  // Leaves a wrongly started thread 20 ms to make its first read. Without the pause the count
  // could be 0 just because the thread had not run yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(stream->reads, 0);
}

// A stream that takes 30 ms to initialize.
class TestSlowStream : public CopyStream {
 public:
  Res Init(const Params& params) override {
    // 30 ms lies well above the 10 ms limit, so the report does not hang on small timing
    // differences.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return CopyStream::Init(params);
  }
};
// Registration lets the pipeline text below name the class in its classname field.
REGISTER_CLASS(TestSlowStream);

// A stream slower than 10 ms is reported at verbose level 1 of the builder
// only; a session resource that fails to load is an error.
TEST(PhonePipelineBuilderTest, LogsSlowStreamsAtVerboseLevelOneAndFailingSessionResources) {
  constexpr char kSlow[] = R"(stream { name: "slow" classname: "TestSlowStream" })";
  constexpr char kFast[] = R"(stream { name: "input" classname: "CopyStream" })";
  struct Case {
    const char* def;
    int level;  // of the module pipeline_builder
    const char* text;
    int priority;  // of the entry with the text; 0: no entry has it
  } cases[] = {
      {kSlow, 1, "Stream 'slow' constructed in ", ANDROID_LOG_DEBUG},
      {kSlow, 0, "constructed in", 0},
      {kFast, 1, "constructed in", 0},
      {R"(session_resource { name: "r" classname: "NoSuchBuilder" })", 0,
       "Non-async session resource failed to load: ", ANDROID_LOG_ERROR},
  };
  // Each case gets its own capture, manager and recognizer, so that no entry or resource carries
  // over to the next one.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.def) + " at level " + std::to_string(c.level));
    const int previous = SetModuleVerboseLevel("pipeline_builder", c.level);
    speech::TestLogCapture capture;
    ResourceManager mgr;
    ZorbelRecognizer r;
    SilentReader reader;
    r.SetAudioReader(&reader);
    // Whether Init succeeds is not checked, because the table is about log entries only. Run is
    // called just for the pipelines that did initialize.
    const bool initialized = r.Init(Def(c.def), &mgr) == 0;
    if (initialized) r.Run(RecognizerSessionParams(), nullptr);
    SetModuleVerboseLevel("pipeline_builder", previous);
    if (c.priority != 0) {
      EXPECT_THAT(Texts(capture, c.priority), Contains(HasSubstr(c.text)));
    } else {
      // With priority 0 the text must be missing from the entries of every priority, not just from
      // one of them.
      for (const auto& e : capture.entries()) EXPECT_THAT(e.text, Not(HasSubstr(c.text)));
    }
  }
}

// Prefetchers of the tests: "TestSlow" takes 50 ms; "TestBlocking" runs
// until interrupted. Each counts its runs.
std::atomic<int> g_slow_runs{0};
// Both counters are atomic because the prefetch thread raises them while a test thread reads them.
// They are shared by the tests of this process, so a test that checks one sets it to 0 first.
std::atomic<int> g_blocking_runs{0};

// Counts after the sleep, so g_slow_runs tells of finished runs: a waiter that returned too early
// would still see 0. Tests ask for it as "TestSlow", the class name without its
// RegisteredResourcePrefetcher ending.
class TestSlowRegisteredResourcePrefetcher : public RegisteredResourcePrefetcher {
 public:
  void Prefetch(const speech::InterruptedCallback*) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ++g_slow_runs;
  }
};
REGISTER_CLASS(TestSlowRegisteredResourcePrefetcher);

class TestBlockingRegisteredResourcePrefetcher : public RegisteredResourcePrefetcher {
 public:
  void Prefetch(const speech::InterruptedCallback* stop) override {
    // Counted before the loop, so a value above 0 means that the prefetcher is running now and
    // will go on until it is interrupted.
    ++g_blocking_runs;
    while (!stop->IsInterrupted()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};
REGISTER_CLASS(TestBlockingRegisteredResourcePrefetcher);

// Params that carry the prefetch request. Tests hand them straight to AddPrefetcherIfRequested or
// place them in a ResourceDef.
Params Prefetched() {
  Params params;
  params.MutableExtension(PrefetchParams::id)->set_prefetch(true);
  return params;
}

TEST(PhoneResourceManagerTest, PrefetchStartsOnceAndIsWaitedFor) {
  g_slow_runs = 0;
  ResourceManager mgr;
  ASSERT_FALSE(
      ResourceManager::AddPrefetcherIfRequested("TestSlow", Prefetched(), nullptr, &mgr).IsError());
  ASSERT_FALSE(mgr.StartPrefetch().IsError());
  // Neither a second start nor a late prefetcher is accepted once StartPrefetch has succeeded;
  // both get INVARIANT_VIOLATED, told apart by their messages.
  Res again = mgr.StartPrefetch();
  EXPECT_TRUE(again.Is(INVARIANT_VIOLATED));
  EXPECT_STREQ(again.Message(), "Already started fetching.");
  Res late = ResourceManager::AddPrefetcherIfRequested("TestSlow", Prefetched(), nullptr, &mgr);
  EXPECT_TRUE(late.Is(INVARIANT_VIOLATED));
  EXPECT_STREQ(late.Message(),
               "Already started fetching. All prefetchers must be added before calling "
               "StartPrefetch().");
  // Opened before the wait, so that it holds the entry reporting the end of prefetching.
  speech::TestLogCapture capture;
  EXPECT_FALSE(mgr.WaitForPrefetch().IsError());
  // Exactly 1 proves two things: the wait lasted until the 50 ms run was over, and the two refused
  // calls above led to no further run.
  EXPECT_EQ(g_slow_runs, 1);
  EXPECT_THAT(Texts(capture, ANDROID_LOG_INFO),
              Contains(HasSubstr("All prefetch done. Time taken: ")));
}

TEST(PhoneResourceManagerTest, StopInterruptsAndDropsPrefetchersAndEndsTheWait) {
  g_blocking_runs = 0;
  g_slow_runs = 0;
  ResourceManager mgr;
  // The order matters: "TestBlocking" goes first and keeps the prefetch thread busy, so "TestSlow"
  // is still queued when the stop comes.
  ASSERT_FALSE(ResourceManager::AddPrefetcherIfRequested("TestBlocking", Prefetched(), nullptr, &mgr)
                   .IsError());
  ASSERT_FALSE(
      ResourceManager::AddPrefetcherIfRequested("TestSlow", Prefetched(), nullptr, &mgr).IsError());
  ASSERT_FALSE(mgr.StartPrefetch().IsError());
  while (g_blocking_runs == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The stop has to come from another thread because this one is held in WaitForPrefetch. The 20
  // ms give it time to get there, so that the stop ends a wait already under way.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(mgr.StopPrefetch().IsError());
  });
  EXPECT_FALSE(mgr.WaitForPrefetch().IsError());
  stopper.join();
  // The queued prefetcher was dropped, not run after the blocking one had been interrupted.
  EXPECT_EQ(g_slow_runs, 0);
  // Stopping does not make the manager ready for a new start.
  EXPECT_TRUE(mgr.StartPrefetch().Is(INVARIANT_VIOLATED));
}

// Builders of the tests: one of a resource looked up as const, one of a
// resource looked up as mutable, and a mutable session resource.
Res MakeText(const Params&, const Dirs&, std::string** out) {
  *out = new std::string("text");
  return Res();
}
// The text differs from that of MakeText, so a lookup shows which factory built the resource.
Res MakeSessionText(const Params&, const ResourceManager&, std::string** out) {
  *out = new std::string("session text");
  return Res();
}

// The second template argument is the type the resource is looked up as. Being const is what lets
// this one be a shared resource.
class TestConstTextResourceBuilder : public ResourceBuilderBase<std::string, const std::string> {
 public:
  TestConstTextResourceBuilder()
      : ResourceBuilderBase("TestConstText", IndependentFactory<std::string>(MakeText)) {}
};
REGISTER_CLASS(TestConstTextResourceBuilder);

// Uses the same factory as the const builder and differs in the lookup type, so its refusal below
// comes down to the missing const.
class TestMutableTextResourceBuilder : public ResourceBuilderBase<std::string, std::string> {
 public:
  TestMutableTextResourceBuilder()
      : ResourceBuilderBase("TestMutableText", IndependentFactory<std::string>(MakeText)) {}
};
REGISTER_CLASS(TestMutableTextResourceBuilder);

// Has the same short name, "TestMutableText", as the shared builder above, so one ResourceDef can
// be tried both as a shared and as a session resource.
class TestMutableTextSessionResourceBuilder
    : public SessionResourceBuilderBase<std::string, std::string> {
 public:
  TestMutableTextSessionResourceBuilder()
      : SessionResourceBuilderBase("TestMutableText", MakeSessionText) {}
};
REGISTER_CLASS(TestMutableTextSessionResourceBuilder);

// Does nothing when run. It shares the name "TestConstText" with the resource builder, so a
// resource of that class whose params request prefetching has a prefetcher to go with it.
class TestConstTextRegisteredResourcePrefetcher : public RegisteredResourcePrefetcher {
 public:
  void Prefetch(const speech::InterruptedCallback*) override {}
};
REGISTER_CLASS(TestConstTextRegisteredResourcePrefetcher);

ResourceDef Resource(const std::string& text) {
  ResourceDef def;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &def)) << text;
  return def;
}

TEST(PhoneResourceManagerTest, SharedResourcesMustBeConst) {
  const ResourceDef mutable_def = Resource(R"(name: "m" classname: "TestMutableText")");
  // The refusal quotes the definition, so the expected message is made by printing the same
  // definition instead of spelling out its text format here.
  std::string def_text;
  google::protobuf::TextFormat::PrintToString(mutable_def, &def_text);
  const std::string refusal =
      "Resource is required to be const, but defined as mutable resource: " + def_text;
  // The flag passed to the checks decides how deep they go. With true the resource is instantiated
  // on trial, which shows that it is mutable; with false only name and class are looked at, so the
  // same definition is accepted.
  struct Case {
    const char* what;
    std::function<Res()> check;
    const char* message;  // null: accepted
  } cases[] = {
      {"trial instantiation", [&] { return ResourceManager::CheckResourceDef(mutable_def, true); },
       refusal.c_str()},
      {"name and class only", [&] { return ResourceManager::CheckResourceDef(mutable_def, false); },
       nullptr},
      {"const resource",
       [&] {
         return ResourceManager::CheckResourceDef(
             Resource(R"(name: "c" classname: "TestConstText")"), true);
       },
       nullptr},
      {"mutable session resource",
       [&] { return ResourceManager::CheckSessionResourceDef(mutable_def, true); }, nullptr},
  };
  for (const Case& c : cases) {
    Res status = c.check();
    if (c.message == nullptr) {
      EXPECT_FALSE(status.IsError()) << c.what << ": " << status;
    } else {
      EXPECT_TRUE(status.Is(INITIALIZATION_ERROR)) << c.what << ": " << status;
      // Turned into a std::string so that the characters are compared and not two pointers.
      EXPECT_EQ(std::string(status.Message()), c.message) << c.what;
    }
  }

  // Building refuses the mutable shared resource and stores nothing; the
  // const one and the mutable session resource are stored.
  ResourceManager shared;
  Res refused = ResourceManager::BuildResource(mutable_def, {}, &shared);
  EXPECT_TRUE(refused.Is(INITIALIZATION_ERROR)) << refused;
  EXPECT_EQ(std::string(refused.Message()), refusal);
  EXPECT_FALSE(shared.HasResource("m"));
  ASSERT_FALSE(ResourceManager::BuildResource(Resource(R"(name: "c" classname: "TestConstText")"),
                                              {}, &shared)
                   .IsError());
  const std::string* text = nullptr;
  ASSERT_FALSE(shared.GetResource("c", &text).IsError());
  EXPECT_EQ(*text, "text");
  ResourceManager session;
  session.set_parent(&shared);
  ASSERT_FALSE(ResourceManager::BuildSessionResource(mutable_def, Params(), &session).IsError());
  // Looking up into a std::any yields the stored holder itself. The any_cast throws unless that
  // holder is a shared_ptr to a non-const string, so it also proves that the session resource
  // stayed mutable.
  std::any holder;
  ASSERT_FALSE(session.GetResource("m", &holder).IsError());
  EXPECT_EQ(*std::any_cast<std::shared_ptr<std::string>>(holder), "session text");
}

// Stores the resource "late" into g_late_target once released, as a build
// finishing on the prefetch thread would.
base::Notification* g_release_late = nullptr;
// The registry creates the prefetcher without arguments, so these globals are its only link to the
// test. They point to locals of the test: set them before StartPrefetch and clear them only after
// WaitForPrefetch.
ResourceManager* g_late_target = nullptr;

class TestStoringRegisteredResourcePrefetcher : public RegisteredResourcePrefetcher {
 public:
  void Prefetch(const speech::InterruptedCallback*) override {
    // The interruption callback is ignored, so nothing but the notification lets this run go on.
    g_release_late->WaitForNotification();
    // Held as a pointer to const, matching the const std::string the test looks up.
    g_late_target->StoreResource("late",
                                 std::any(std::make_shared<const std::string>("late text")));
  }
};
REGISTER_CLASS(TestStoringRegisteredResourcePrefetcher);

// The prefetcher belongs to the shared manager, while the start, the store and the lookup go
// through its child, the session manager. The test thereby covers waiting across the two levels.
TEST(PhoneResourceManagerTest, LookupWaitsForAResourceStoredByAPrefetcher) {
  base::Notification release;
  g_release_late = &release;
  ResourceManager shared;
  ResourceManager session;
  session.set_parent(&shared);
  g_late_target = &session;
  session.set_lookup_wait(std::chrono::seconds(60));  // never reached
  ASSERT_FALSE(
      ResourceManager::AddPrefetcherIfRequested("TestStoring", Prefetched(), nullptr, &shared)
          .IsError());
  ASSERT_FALSE(session.StartPrefetch().IsError());

  // The prefetcher (on the prefetch thread) stores only once the lookup has
  // missed and announced its wait, so the store comes during the wait.
  const int previous = SetModuleVerboseLevel("resource_manager", 1);
  // The hook can be called from the test thread and the prefetch thread, so adding to texts needs
  // a lock.
  Mutex texts_mu;
  std::vector<std::string> texts;
  base_logging::SetAndroidLogHook([&](int, const char*, const char* text) {
    MutexLock lock(&texts_mu);
    texts.push_back(text);
    // The manager's own message releases the prefetcher. The limit of 60 s set above appears in it
    // as 60000ms.
    if (std::string(text).find("Waiting for resource 'late' up to 60000ms.") != std::string::npos) {
      release.Notify();
    }
  });
  const std::string* text = nullptr;
  Res status = session.GetResource("late", &text);
  // Removed before texts is read without the lock, and before the locals that the hook refers to
  // go away.
  base_logging::SetAndroidLogHook(nullptr);
  SetModuleVerboseLevel("resource_manager", previous);
  ASSERT_FALSE(status.IsError()) << status;
  EXPECT_EQ(*text, "late text");
  EXPECT_THAT(texts,
              Contains(::testing::ContainsRegex("Delayed resource late got in [0-9]+ms\\. ")));
  // Makes sure that the prefetcher has returned before its globals are cleared and the
  // notification is destroyed.
  EXPECT_FALSE(session.WaitForPrefetch().IsError());
  g_release_late = nullptr;
  g_late_target = nullptr;
}

TEST(PhoneResourceManagerTest, LookupOfAMissingNameWaitsOnlyWhilePrefetching) {
  // Without a queued or running prefetch job a miss fails at once, whatever
  // the limit; with one it waits for the limit and says so.
  ResourceManager idle;
  const std::string* text = nullptr;
  Res status = idle.GetResource("never", &text);
  EXPECT_TRUE(status.Is(RESOURCE_NOT_DEFINED));
  EXPECT_STREQ(status.Message(), "Resource 'never' not defined");

  ResourceManager busy;
  // Short, because this lookup is meant to use up its whole limit: the blocking prefetcher never
  // stores "never" and does not end by itself.
  busy.set_lookup_wait(std::chrono::milliseconds(1));
  ASSERT_FALSE(
      ResourceManager::AddPrefetcherIfRequested("TestBlocking", Prefetched(), nullptr, &busy)
          .IsError());
  ASSERT_FALSE(busy.StartPrefetch().IsError());
  status = busy.GetResource("never", &text);
  EXPECT_TRUE(status.Is(RESOURCE_NOT_DEFINED));
  // The time waited varies, so only its form is checked. MatchesRegex covers the whole message,
  // which must therefore end with the digits, as in "waited 1".
  EXPECT_THAT(status.Message(),
              ::testing::MatchesRegex("Resource 'never' not defined: waited [0-9]+"));
  // Neither failed lookup touched the output pointer.
  EXPECT_EQ(text, nullptr);

  // Once prefetching is over, nothing is waited for.
  busy.set_lookup_wait(ResourceManager::kDefaultLookupWait);
  ASSERT_FALSE(busy.StopPrefetch().IsError());
  status = busy.GetResource("never", &text);
  EXPECT_STREQ(status.Message(), "Resource 'never' not defined");
}

TEST(PhoneResourceManagerTest, PrefetchersAreNamedAfterTheirResource) {
  ResourceManager shared;
  Params params = Prefetched();
  ResourceDef def = Resource(R"(name: "c" classname: "TestConstText")");
  *def.mutable_params() = params;
  // Stores "c" and, because its params ask for prefetching, adds the "TestConstText" prefetcher
  // under that resource's name.
  ASSERT_FALSE(ResourceManager::BuildResource(def, {}, &shared).IsError());
  // A prefetcher added for a value that was not just admitted has no name.
  ASSERT_FALSE(
      ResourceManager::AddPrefetcherIfRequested("TestSlow", params, nullptr, &shared).IsError());
  ResourceManager session;
  session.set_parent(&shared);
  std::vector<RegisteredResourcePrefetcher*> prefetchers;
  // The session manager has no prefetchers of its own; the two listed are those of its parent, in
  // the order they were added.
  session.ListPrefetchers(&prefetchers);
  ASSERT_EQ(prefetchers.size(), 2u);
  EXPECT_EQ(session.PrefetcherResourceName(prefetchers[0]), "c");
  EXPECT_EQ(session.PrefetcherResourceName(prefetchers[1]), "");
}

// Joins itself once its owner's Start has returned: the system refuses.
class SelfJoiningThread : public Thread {
 public:
  Res Run() override {
    started.WaitForNotification();
    // pthread_join refuses a thread that joins itself. The status is kept for the test, while Run
    // returns success so that this failure is not mixed up with the thread's own result.
    self_join = Join();
    return Res();
  }
  base::Notification started;
  // Written on the thread and read by the test only after its own Join has returned, so it needs
  // no lock.
  Res self_join;
};

TEST(PhoneThreadTest, JoinFailureIsLoggedAtError) {
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
  // ThreadSanitizer's join interceptor aborts on a thread joining itself
  // instead of letting pthread_join fail.
  GTEST_SKIP() << "a self-join cannot be observed under ThreadSanitizer";
#endif
#endif
  speech::TestLogCapture capture;
  SelfJoiningThread thread;
  ASSERT_FALSE(thread.Start().IsError());
  thread.started.Notify();
  // The refused self-join leaves the thread joinable, so the owner can still join it normally.
  EXPECT_FALSE(thread.Join().IsError());
  EXPECT_TRUE(thread.self_join.Is(JOIN_THREAD_FAILED));
  EXPECT_THAT(Texts(capture, ANDROID_LOG_ERROR), Contains(HasSubstr("Thread join failed: ")));
}

}  // namespace
}  // namespace vesko
