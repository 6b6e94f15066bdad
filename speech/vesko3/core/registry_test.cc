/*
 * Checks lookup by name, type-checked creation, registrar lifetime and the handling of duplicates,
 * on registries keyed by strings and by an enumeration. The registrations at file scope go into
 * process-wide registries while the program loads, so the tests find them there without any
 * set-up. Fatal and exit-time behaviour is observed in child processes, through their error
 * output. The last test checks that an OpenFst error comes back as a property of the result.
 */
#include "speech/vesko3/core/registry.h"

#include "speech/portable/fst/nlp_fst.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "absl/synchronization/notification.h"
#include "base/logging.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"

namespace vesko {
namespace {

// Constructed before the registrations below, so destroyed after them: at
// exit it sees whether their names are gone.
bool g_report_at_exit = false;
struct ExitObserver {
  ~ExitObserver() {
    if (!g_report_at_exit) return;
    // Goes to the standard error stream because EXPECT_EXIT matches its pattern against that. The
    // query runs during static destruction, so the registry instance must still be usable then.
    std::fprintf(
        stderr, "TestWidget registered at exit: %d\n",
        ObjectRegistry::Instance::get()->Contains("TestWidget") ? 1 : 0);
  }
};
const ExitObserver exit_observer;

// TestGadget objects count too, through their TestWidget base, so a count that returns to its old
// value shows that a rejected object was deleted.
std::atomic<int> g_live_objects{0};

class TestWidget : public Object {
 public:
  TestWidget() { ++g_live_objects; }
  ~TestWidget() override { --g_live_objects; }
};
class TestGadget : public TestWidget {};
class TestOther : public Object {};
template <typename V>
class TestHolder : public Object {
 public:
  V value{};
};

REGISTER_CLASS(TestWidget);
REGISTER_CLASS(TestGadget);
REGISTER_CLASS(TestOther);
// A template's type is registered under a chosen plain name; the C++ spelling of the type does not
// become a key.
REGISTER_CLASS_AS(TestHolder<float>, "TestFloatHolder");

TEST(ObjectRegistryTest, CreatesRegisteredClassesByName) {
  ObjectRegistry* registry = ObjectRegistry::Instance::get();
  ASSERT_NE(registry, nullptr);
  EXPECT_EQ(registry, ObjectRegistry::Instance::get());

  std::unique_ptr<Object> a(registry->Create("TestGadget"));
  std::unique_ptr<Object> b(registry->Create("TestGadget"));
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(typeid(*a), typeid(TestGadget));

  std::unique_ptr<Object> holder(registry->Create("TestFloatHolder"));
  EXPECT_EQ(typeid(*holder), typeid(TestHolder<float>));

  // Names match exactly: case, a trailing space and the spelling of the type all count, and a miss
  // gives null.
  for (const char* name : {"", "testwidget", "TESTWIDGET", "TestWidget ",
                           "TestHolder<float>", "Missing"}) {
    EXPECT_EQ(registry->Create(name), nullptr) << "'" << name << "'";
  }
}

TEST(ObjectRegistryTest, InstantiateChecksTheType) {
  ObjectRegistry* registry = ObjectRegistry::Instance::get();
  TestWidget* widget = nullptr;
  ASSERT_TRUE(registry->Instantiate("TestGadget", &widget).ok());
  ASSERT_NE(widget, nullptr);
  EXPECT_NE(dynamic_cast<TestGadget*>(widget), nullptr);
  delete widget;

  // Not registered.
  widget = reinterpret_cast<TestWidget*>(0x1);
  // The pointer holds a junk non-null value beforehand, so the null check afterwards proves that a
  // failed Instantiate clears it. The junk value is never dereferenced.
  Res status = registry->Instantiate("NoSuchClass", &widget);
  EXPECT_EQ(status.code(), UNREGISTERED_CLASS);
  EXPECT_STREQ(status.Message(),
               "Attempt to instantiate unregistered class 'NoSuchClass'.  "
               "Verify that this class is linked into the binary and "
               "registered using the REGISTER_CLASS macro.");
  EXPECT_EQ(widget, nullptr);

  // Registered, but of another type: the object is deleted.
  const int live_before = g_live_objects;
  TestGadget* gadget = reinterpret_cast<TestGadget*>(0x1);
  status = registry->Instantiate("TestWidget", &gadget);
  EXPECT_EQ(status.code(), CLASS_TYPE_MISMATCH);
  EXPECT_EQ(std::string(status.Message()),
            std::string("Type mismatch when instantiating registered class ") +
                typeid(TestGadget).name());
  EXPECT_EQ(gadget, nullptr);
  EXPECT_EQ(g_live_objects, live_before);

  TestOther* other = nullptr;
  EXPECT_EQ(registry->Instantiate("TestGadget", &other).code(),
            CLASS_TYPE_MISMATCH);
  EXPECT_EQ(g_live_objects, live_before);
}

TEST(RegistryTest, RegisterUnregisterAndEmptyFactories) {
  speech::Registry<std::string, Object> registry;
  EXPECT_TRUE(registry.RegisterClass<TestWidget>("A"));
  // A taken name keeps its first factory.
  EXPECT_FALSE(registry.RegisterClass<TestOther>("A"));
  std::unique_ptr<Object> a(registry.Create("A"));
  EXPECT_EQ(typeid(*a), typeid(TestWidget));

  // An empty factory still occupies its name: Register succeeds and Keys lists it, but Create
  // yields null.
  EXPECT_TRUE(registry.Register("Empty", nullptr));
  EXPECT_TRUE(registry.Register("Null", [] { return nullptr; }));
  EXPECT_EQ(registry.Create("Empty"), nullptr);
  Object* out = nullptr;
  // A factory that returns null is reported like a missing name, not as a type mismatch.
  EXPECT_EQ(registry.Instantiate("Null", &out).code(), UNREGISTERED_CLASS);

  EXPECT_EQ(registry.Keys(), (std::vector<std::string>{"A", "Empty", "Null"}));
  registry.Unregister("A");
  EXPECT_EQ(registry.Create("A"), nullptr);
  registry.Unregister("NotThere");
  EXPECT_EQ(registry.Keys(), (std::vector<std::string>{"Empty", "Null"}));
}

TEST(RegistryTest, ScopedRegistrarUnregistersOnDestruction) {
  ObjectRegistry* registry = ObjectRegistry::Instance::get();
  {
    ClassRegistrar<TestOther> registrar("TestScoped", "TestOther", __FILE__,
                                        __LINE__);
    EXPECT_TRUE(registry->Contains("TestScoped"));
  }
  EXPECT_FALSE(registry->Contains("TestScoped"));
  EXPECT_EQ(registry->Create("TestScoped"), nullptr);
}

// The check is on the name alone: TestOther is not the class registered as TestWidget, yet the
// taken name is fatal. The statement runs in a child process, so the registry of the test process
// is unaffected.
TEST(RegistryDeathTest, DuplicateClassRegistrationIsFatal) {
  EXPECT_DEATH(
      {
        ClassRegistrar<TestOther> again("TestWidget", "TestOther", __FILE__,
                                        __LINE__);
      },
      "registry_test:[0-9]+ Check failed: "
      "vesko::ObjectRegistry::Instance::get\\(\\)->RegisterClass<TestOther>\\( "
      "\"TestWidget\"\\) Duplicate class registration: TestWidget");
}

// std::exit runs the static destructors in the child. The registrars go before exit_observer,
// which should then find the name gone and print 0. The flag is raised only in the child, so the
// parent stays silent at its own exit.
TEST(RegistryDeathTest, NamesAreUnregisteredAtExit) {
  EXPECT_EXIT(
      {
        g_report_at_exit = true;
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "TestWidget registered at exit: 0");
}

// --- Registries keyed by an enumeration ---------------------------------

enum TestKind { TEST_KIND_A = 0, TEST_KIND_B = 3 };

class TestKindBase {
 public:
  virtual ~TestKindBase() = default;
  virtual int id() const = 0;
};
class TestKindOne : public TestKindBase {
  int id() const override { return 1; }
};
class TestKindTwo : public TestKindBase {
  int id() const override { return 2; }
};
using TestKindRegistry = speech::Registry<TestKind, TestKindBase>;

// Both registrars ask for key 0. Objects in one file are initialised in order of definition, so
// kind_one gets the key and kind_two is refused.
const speech::KeyedRegistrar<TestKind, TestKindBase, TestKindOne> kind_one(
    TEST_KIND_A, speech::OnDuplicateKey::kKeepFirst, __FILE__, __LINE__);
const speech::KeyedRegistrar<TestKind, TestKindBase, TestKindTwo> kind_two(
    TEST_KIND_A, speech::OnDuplicateKey::kKeepFirst, __FILE__, __LINE__);

TEST(KeyedRegistryTest, FirstFactoryWinsAndStaysRegistered) {
  EXPECT_TRUE(kind_one.inserted());
  EXPECT_FALSE(kind_two.inserted());
  TestKindRegistry* registry = TestKindRegistry::Instance::get();
  std::unique_ptr<TestKindBase> made(registry->Create(TEST_KIND_A));
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->id(), 1);
  {
    // A refused registrar does not remove the first one's key.
    speech::KeyedRegistrar<TestKind, TestKindBase, TestKindTwo> refused(
        TEST_KIND_A, speech::OnDuplicateKey::kKeepFirst, __FILE__, __LINE__);
  }
  EXPECT_TRUE(registry->Contains(TEST_KIND_A));

  TestKindBase* out = nullptr;
  // TEST_KIND_B was never registered; the message prints the key by its numeric value, 3.
  Res status = registry->Instantiate(TEST_KIND_B, &out);
  EXPECT_EQ(status.code(), UNREGISTERED_CLASS);
  EXPECT_NE(std::string(status.Message()).find("class '3'."), std::string::npos)
      << status.Message();
}

TEST(KeyedRegistryDeathTest, FatalPolicyStopsOnTakenKey) {
  using TwoRegistrar =
      speech::KeyedRegistrar<TestKind, TestKindBase, TestKindTwo>;
  EXPECT_DEATH(
      {
        TwoRegistrar again(TEST_KIND_A, speech::OnDuplicateKey::kFatal,
                           __FILE__, __LINE__);
      },
      "Duplicate class registration: 0");
}

TEST(KeyedRegistryTest, InstanceIsCreatedOnceUnderConcurrentFirstUse) {
  // A type local to this test gives a registry that nothing has touched yet, so the threads really
  // compete for its first use.
  struct Fresh {
    virtual ~Fresh() = default;
  };
  using FreshRegistry = speech::Registry<int, Fresh>;
  absl::Notification go;
  // Each thread writes only its own slot, and the slots are read after the joins, so no lock is
  // needed.
  std::vector<FreshRegistry*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      go.WaitForNotification();
      seen[i] = FreshRegistry::Instance::get();
    });
  }
  go.Notify();
  for (auto& t : threads) t.join();
  for (FreshRegistry* r : seen) {
    EXPECT_NE(r, nullptr);
    EXPECT_EQ(r, seen[0]);
  }
}

// --- Start-up ---------------------------------------------------------------

TEST(StartUpTest, OpenFstErrorsComeBackAsErrors) {
  // OpenFst's errors are fatal by default, so the flag must have been cleared before this test
  // runs.
  EXPECT_FALSE(FLAGS_fst_error_fatal);
  // Composing two FSTs that are sorted neither way is an OpenFst error; with
  // errors not fatal it yields an FST with the error property.
  fst::StdVectorFst a;
  a.AddState();
  a.AddState();
  a.SetStart(0);
  a.SetFinal(1, fst::TropicalWeight::One());
  // Label 2 before label 1 leaves the arcs unsorted on both the input and the output side.
  a.AddArc(0, fst::StdArc(2, 2, 0.0, 1));
  a.AddArc(0, fst::StdArc(1, 1, 0.0, 1));
  fst::StdVectorFst composed;
  fst::Compose(a, a, &composed);
  EXPECT_TRUE(composed.Properties(fst::kError, false));
}

}  // namespace
}  // namespace vesko
