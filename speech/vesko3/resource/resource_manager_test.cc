/*
 * Exercises building, storing, looking up and prefetching resources, then the factories that load
 * protos and symbol tables from files. The builders and the prefetcher near the top are registered
 * globally, so a definition reaches them by string: the classname 'TestCounted' plus a suffix
 * selects the builder, the session builder or the prefetcher. The resource factory and the
 * prefetcher read globals such as next_status and block_prefetch, which a test sets before it
 * builds or starts anything. Outcomes are checked through Res codes and messages, and Counted's
 * live count shows whether objects were freed. Nested scopes fix when managers are destroyed,
 * which several tests depend on.
 */
#include "speech/vesko3/api/resource_manager.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/android_log.h"
#include "base/notification.h"
#include "google/protobuf/text_format.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/resource/params_resource.h"
#include "speech/vesko3/resource/proto_params.pb.h"
#include "speech/vesko3/resource/proto_resource.h"
#include "speech/vesko3/resource/resource.pb.h"
#include "speech/vesko3/resource/resource_builder.h"
#include "speech/vesko3/resource/symbol_table_params.pb.h"

namespace vesko {

// --- Test-only builders and prefetchers ------------------------------------

// A resource whose construction and destruction are counted.
struct Counted {
  // Objects alive now, not objects ever made. It is atomic because a test also builds a Counted on
  // a second thread.
  static std::atomic<int> alive;
  Counted() { ++alive; }
  ~Counted() { --alive; }
};
std::atomic<int> Counted::alive{0};

// The next status the test factory returns.
Res next_status;

class TestCountedResourceBuilder : public ResourceBuilderBase<Counted, const Counted> {
 public:
  TestCountedResourceBuilder()
      : ResourceBuilderBase("TestCounted",
                            IndependentFactory<Counted>(
                                [](const Params&, const Dirs&, Counted** out) {
                                  // An error returns before *out is written, so a failing factory
                                  // hands over no object.
                                  if (next_status.IsError()) return next_status;
                                  *out = new Counted;
                                  return Res();
                                })) {}
};
REGISTER_CLASS(TestCountedResourceBuilder);

class TestCountedSessionResourceBuilder
    : public SessionResourceBuilderBase<Counted, const Counted> {
 public:
  TestCountedSessionResourceBuilder()
      : SessionResourceBuilderBase(
            "TestCounted",
            SessionFactory<Counted>([](const Params&, const ResourceManager&,
                                       Counted** out) {
              *out = new Counted;
              return Res();
            })) {}
};
REGISTER_CLASS(TestCountedSessionResourceBuilder);

// Counts prefetches; blocks while `block` is set until interrupted.
std::atomic<int> prefetches{0};
std::atomic<bool> block_prefetch{false};
base::Notification* prefetch_started = nullptr;

// The count goes up as the last step, so a value of 1 means that a prefetch has finished, not
// merely begun.
class TestCountedRegisteredResourcePrefetcher : public RegisteredResourcePrefetcher {
 public:
  void Prefetch(const speech::InterruptedCallback* callback) override {
    EXPECT_NE(resource<Counted>(), nullptr);
    if (block_prefetch) {
      // Notify comes before the wait so that a test can tell the prefetch is running. A
      // Notification may be notified only once, so a blocking test may let this run only once.
      prefetch_started->Notify();
      while (!callback->IsInterrupted()) std::this_thread::yield();
    }
    ++prefetches;
  }
};
REGISTER_CLASS(TestCountedRegisteredResourcePrefetcher);

// Registered under a builder name but of the wrong base.
class TestWrongTypeResourceBuilder : public Object {};
REGISTER_CLASS(TestWrongTypeResourceBuilder);

namespace {

// Uses EXPECT because ASSERT cannot return from a non-void function. Bad text therefore fails the
// test, printing the text, but the partly filled definition is still returned.
ResourceDef Def(const std::string& text) {
  ResourceDef def;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &def)) << text;
  return def;
}

class ResourceManagerTest : public ::testing::Test {
 protected:
  // These globals outlive a single test, so they are reset here. Counted::alive and block_prefetch
  // are not: a test that changes them has to bring them back to 0 and false itself.
  void SetUp() override { next_status = Res(); prefetches = 0; }
  Dirs dirs_;
};

TEST_F(ResourceManagerTest, ParamsResourceAndTypedLookup) {
  ResourceManager mgr;
  ASSERT_FALSE(ResourceManager::BuildResource(
                   Def("name: 'p' classname: 'Params' params { "
                       "[vesko.PrefetchParams.id] { prefetch: false } }"),
                   dirs_, &mgr)
                   .IsError());
  // Without a params block the resource still exists: the lookup succeeds and gives a non-null
  // message of 0 bytes.
  ASSERT_FALSE(ResourceManager::BuildResource(Def("name: 'empty' classname: 'Params'"),
                                              dirs_, &mgr)
                   .IsError());
  const Params* p = nullptr;
  ASSERT_FALSE(mgr.GetResource("p", &p).IsError());
  EXPECT_TRUE(p->HasExtension(PrefetchParams::id));
  const Params* empty = nullptr;
  ASSERT_FALSE(mgr.GetResource("empty", &empty).IsError());
  EXPECT_EQ(empty->ByteSizeLong(), 0u);

  // The name exists but the requested type differs, which must give a different code from an
  // unknown name. The message spells out both shared_ptr types, so a change to how resources are
  // held changes this text.
  const ResourceDef* wrong = nullptr;
  Res r = mgr.GetResource("p", &wrong);
  EXPECT_EQ(r.code(), RESOURCE_TYPE_MISMATCH);
  EXPECT_STREQ(r.Message(),
               "Error retrieving resource p: Type std::shared_ptr<vesko::ResourceDef const> "
               "requested, but stored resource is of type "
               "std::shared_ptr<vesko::Params const>.");

  r = mgr.GetResource("x", &p);
  EXPECT_EQ(r.code(), RESOURCE_NOT_DEFINED);
  EXPECT_STREQ(r.Message(), "Resource 'x' not defined");
}

TEST_F(ResourceManagerTest, DefinitionErrors) {
  struct Case {
    std::string def;
    int32_t code;
    std::string message_prefix;
  };
  // Rows follow the order in which a definition can fail: no name, no classname, no class
  // registered as classname plus 'ResourceBuilder', and a registered class that isn't a
  // ResourceBuilder. The last message holds the mangled type name, in which 5 and 15 are the
  // lengths of 'vesko' and 'ResourceBuilder'.
  const std::vector<Case> cases = {
      {"classname: 'Params'", INITIALIZATION_ERROR,
       "Missing name attribute in resource definition:classname: \"Params\"\n"},
      {"name: 'a'", INITIALIZATION_ERROR,
       "Missing classname attribute in resource definition:name: \"a\"\n"},
      {"name: 'a' classname: 'Nope'", UNREGISTERED_CLASS,
       "Attempt to instantiate unregistered class 'NopeResourceBuilder'.  Verify"},
      {"name: 'a' classname: 'TestWrongType'", CLASS_TYPE_MISMATCH,
       "Type mismatch when instantiating registered class N5vesko15ResourceBuilderE"},
  };
  for (const Case& c : cases) {
    ResourceManager mgr;
    Res r = ResourceManager::BuildResource(Def(c.def), dirs_, &mgr);
    EXPECT_EQ(r.code(), c.code) << c.def;
    EXPECT_THAT(r.Message(), testing::StartsWith(c.message_prefix)) << c.def;
  }
  // The session twin names the session builder class.
  ResourceManager mgr;
  // 'Params' has a resource builder, as the earlier test shows, yet fails here because session
  // builds look up a separate class name.
  Res r = ResourceManager::BuildSessionResource(Def("name: 'a' classname: 'Params'"),
                                                Params(), &mgr);
  EXPECT_EQ(r.code(), UNREGISTERED_CLASS);
  EXPECT_THAT(r.Message(), testing::HasSubstr("'ParamsSessionResourceBuilder'"));
}

TEST_F(ResourceManagerTest, DuplicateNameKeepsFirstAndFreesSecond) {
  ResourceManager mgr;
  ASSERT_FALSE(ResourceManager::BuildResource(Def("name: 'c' classname: 'TestCounted'"),
                                              dirs_, &mgr).IsError());
  // Keeps the first object's address, so the later lookup can prove that the entry was not
  // replaced by an equal one.
  const Counted* first = nullptr;
  mgr.GetResource("c", &first);
  Res r = ResourceManager::BuildResource(Def("name: 'c' classname: 'TestCounted'"),
                                         dirs_, &mgr);
  EXPECT_EQ(r.code(), DUPLICATE_RESOURCE);
  EXPECT_STREQ(r.Message(), "Duplicate definition for resource 'c'");
  // One live object means the rejected build left nothing behind. This also relies on earlier
  // tests having released theirs.
  EXPECT_EQ(Counted::alive.load(), 1);
  const Counted* still = nullptr;
  mgr.GetResource("c", &still);
  EXPECT_EQ(still, first);
}

TEST_F(ResourceManagerTest, FileNotFoundSkipRule) {
  struct Case {
    Res factory;
    bool skip;
    int32_t code;
  };
  // Only the pair of FILE_NOT_FOUND and skip turns into success. The first row returns code 0 and
  // still stores nothing, so a successful build doesn't guarantee that the name can be looked up.
  // The third row shows that skip doesn't hide other errors.
  const Case cases[] = {
      {Res(speech::FILE_NOT_FOUND), true, 0},
      {Res(speech::FILE_NOT_FOUND), false, speech::FILE_NOT_FOUND},
      {Res(INVALID_PARAMETER), true, INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    next_status = c.factory;
    ResourceManager mgr;
    std::string text = "name: 'c' classname: 'TestCounted'";
    if (c.skip) text += " params { [vesko.ResourceLoadParams.id] { skip_file_not_found: true } }";
    EXPECT_EQ(ResourceManager::BuildResource(Def(text), dirs_, &mgr).code(), c.code);
    const Counted* out = nullptr;
    EXPECT_EQ(mgr.GetResource("c", &out).code(), RESOURCE_NOT_DEFINED);
  }
}

// Walks a chain of managers: session falls back to parent for names it lacks, while its own entry
// hides the parent's entry of the same name.
TEST_F(ResourceManagerTest, ParentFallbackAndShadowing) {
  ResourceManager parent;
  ResourceManager session;
  session.set_parent(&parent);
  ResourceManager::BuildResource(Def("name: 'shared' classname: 'Params'"), dirs_, &parent);
  ResourceManager::BuildResource(Def("name: 'both' classname: 'Params'"), dirs_, &parent);
  // Succeeds although the parent already has 'both', because the duplicate check covers only the
  // manager being filled.
  ASSERT_FALSE(ResourceManager::BuildResource(Def("name: 'both' classname: 'Params'"),
                                              dirs_, &session).IsError());
  const Params* from_parent = nullptr;
  const Params* via_session = nullptr;
  parent.GetResource("shared", &from_parent);
  session.GetResource("shared", &via_session);
  EXPECT_EQ(via_session, from_parent);
  const Params* parent_both = nullptr;
  const Params* session_both = nullptr;
  parent.GetResource("both", &parent_both);
  session.GetResource("both", &session_both);
  EXPECT_NE(parent_both, session_both);

  // The source name is found through the parent, but the alias is stored in session. Both names
  // then share one object, which the pointer comparison below confirms.
  ASSERT_FALSE(session.CopyResource(session, "shared", "alias").IsError());
  const Params* alias = nullptr;
  session.GetResource("alias", &alias);
  EXPECT_EQ(alias, from_parent);
  EXPECT_EQ(session.CopyResource(session, "shared", "alias").code(), DUPLICATE_RESOURCE);
  // The alias checks the new name before it looks the old one up.
  EXPECT_EQ(session.CopyResource(session, "nothing", "alias").code(), DUPLICATE_RESOURCE);
  // An empty new name is also rejected before the old one is looked up, otherwise the code would
  // be RESOURCE_NOT_DEFINED.
  EXPECT_EQ(session.CopyResource(session, "nothing", "").code(), INITIALIZATION_ERROR);
  EXPECT_EQ(session.CopyResource(session, "nothing", "new").code(), RESOURCE_NOT_DEFINED);

  // Any type, own map then every ancestor.
  ResourceManager grandchild;
  grandchild.set_parent(&session);
  // Stored directly as std::any holding an int, with no builder involved, to show that HasResource
  // goes by name and ignores the type.
  grandchild.StoreResource("own", std::any(std::make_shared<const int>(1)));
  for (const char* name : {"own", "alias", "shared", "both"}) {
    EXPECT_TRUE(grandchild.HasResource(name)) << name;
  }
  // The failed copy to 'new' above must not have left an entry behind.
  EXPECT_FALSE(grandchild.HasResource("new"));
  EXPECT_FALSE(grandchild.HasResource(""));
  // Lookup goes from child to parent, never down to a child.
  EXPECT_FALSE(session.HasResource("own"));
}

TEST_F(ResourceManagerTest, SessionResourceMergesParamsAndNeverPrefetches) {
  ResourceManager mgr;
  Params extra;
  // Asks for prefetching through the extra params. The build must still succeed and the manager
  // must list no prefetcher.
  extra.MutableExtension(PrefetchParams::id)->set_prefetch(true);
  ASSERT_FALSE(ResourceManager::BuildSessionResource(
                   Def("name: 's' classname: 'TestCounted'"), extra, &mgr)
                   .IsError());
  std::vector<RegisteredResourcePrefetcher*> list;
  mgr.ListPrefetchers(&list);
  EXPECT_TRUE(list.empty());
}

TEST_F(ResourceManagerTest, PrefetchRunsOnSessionPoolEachStart) {
  {
    ResourceManager parent;
    ResourceManager::BuildResource(
        Def("name: 'c' classname: 'TestCounted' params { [vesko.PrefetchParams.id] { "
            "prefetch: true } }"),
        dirs_, &parent);
    {
      ResourceManager empty;
      EXPECT_FALSE(empty.StartPrefetch().IsError());  // nothing listed: no pool
    }
    {
      // Declared inside the parent's scope so that it is destroyed first, while the resource its
      // prefetches use still exists.
      ResourceManager session;
      session.set_parent(&parent);
      // The session has no resources of its own, so both runs come from the parent's entry: two
      // calls, one prefetcher, a count of 2. The wait stays inside this scope because destroying a
      // manager interrupts its prefetches.
      EXPECT_FALSE(session.StartPrefetch().IsError());
      EXPECT_FALSE(session.StartPrefetch().IsError());
      // Each call schedules the parent's prefetcher again on the session pool.
      while (prefetches.load() < 2) std::this_thread::yield();
    }
    EXPECT_EQ(prefetches.load(), 2);
  }
  // With both managers gone, nothing may still hold the resource, including a prefetch that has
  // finished.
  EXPECT_EQ(Counted::alive.load(), 0);
}

// The resource is stored before its prefetcher class is looked up. The build therefore reports
// UNREGISTERED_CLASS, yet 'p' can still be retrieved, so a caller can't take an error to mean that
// nothing was stored.
TEST_F(ResourceManagerTest, PrefetchWithoutRegisteredPrefetcherFailsAfterStoring) {
  ResourceManager mgr;
  Res r = ResourceManager::BuildResource(
      Def("name: 'p' classname: 'Params' params { [vesko.PrefetchParams.id] { "
          "prefetch: true } }"),
      dirs_, &mgr);
  EXPECT_EQ(r.code(), UNREGISTERED_CLASS);
  EXPECT_THAT(r.Message(), testing::HasSubstr("'ParamsRegisteredResourcePrefetcher'"));
  const Params* p = nullptr;
  EXPECT_FALSE(mgr.GetResource("p", &p).IsError());
}

TEST_F(ResourceManagerTest, DestructionInterruptsRunningPrefetch) {
  base::Notification started;
  prefetch_started = &started;
  block_prefetch = true;
  {
    ResourceManager mgr;
    ResourceManager::BuildResource(
        Def("name: 'c' classname: 'TestCounted' params { [vesko.PrefetchParams.id] { "
            "prefetch: true } }"),
        dirs_, &mgr);
    mgr.StartPrefetch();
    // Makes sure the prefetch is already spinning when the manager goes out of scope. Without this
    // wait the destructor could run before the prefetch had begun.
    started.WaitForNotification();
  }
  block_prefetch = false;
  // The prefetcher counts only after it sees the interruption, so 1 proves that the destructor
  // both interrupted it and waited for it to finish.
  EXPECT_EQ(prefetches.load(), 1);
}

// --- Serial phase ------------------------------------------------------------

class DependentBuilder : public ResourceBuilderBase<Counted, const Counted> {
 public:
  // Not registered: the test creates it directly because it must call EnterSerialPhase on the same
  // builder that is blocked.
  DependentBuilder()
      : ResourceBuilderBase("Dep", DependentFactory<Counted>(
                                       [](const Params&, const Dirs&,
                                          const ResourceManager&, Counted** out) {
                                         *out = new Counted;
                                         return Res();
                                       })) {}
};

// A dependent factory may read other resources, so BuildWithPreload holds it back until
// EnterSerialPhase is called. The build runs on its own thread because it blocks.
TEST(ResourceBuilderTest, DependentBuildWaitsForSerialPhase) {
  ResourceManager mgr;
  DependentBuilder builder;
  std::atomic<bool> done{false};
  std::thread t([&] {
    EXPECT_FALSE(builder.BuildWithPreload("d", Params(), Dirs(), &mgr).IsError());
    done = true;
  });
  // Gives the thread a chance to finish too early. If it is slow to start, the check below passes
  // anyway, so timing can't cause a false failure.
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  EXPECT_FALSE(done.load());
  // Must come before join, which would otherwise wait forever on the blocked build.
  builder.EnterSerialPhase();
  builder.EnterSerialPhase();  // harmless
  t.join();
  const Counted* c = nullptr;
  EXPECT_FALSE(mgr.GetResource("d", &c).IsError());
}

// The callback can be called repeatedly within one factory run and gives the same manager each
// time: three loop turns, three matches.
TEST(ResourceBuilderTest, PreloadCallbackReturnsManagerEachCall) {
  ResourceManager mgr;
  int calls = 0;
  ResourceBuilderBase<Counted, const Counted> builder(
      "Pre", PreloadFactory<Counted>([&](const Params&, const Dirs&,
                                         const ManagerCallback& get, Counted** out) {
        for (int i = 0; i < 3; ++i) {
          if (get() == &mgr) ++calls;
        }
        *out = new Counted;
        return Res();
      }));
  EXPECT_FALSE(builder.Build("p", Params(), Dirs(), &mgr).IsError());
  EXPECT_EQ(calls, 3);
}

class NoFactoryBuilder : public ResourceBuilderBase<Counted, const Counted> {
 public:
  NoFactoryBuilder() : ResourceBuilderBase("None") {}
};

// Constructing the builder without a factory is allowed; the process dies only when Build needs
// one. EXPECT_DEATH runs that call in a child process.
TEST(ResourceBuilderDeathTest, NoFactoryIsFatal) {
  ResourceManager mgr;
  NoFactoryBuilder builder;
  EXPECT_DEATH(builder.Build("x", Params(), Dirs(), &mgr),
               "Improper ResourceBuilderBase construction - need a valid "
               "factory function.");
}

// --- Proto and symbol-table resources ------------------------------------------

class FileResourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TempDir() + "/resource_test_" +
           testing::UnitTest::GetInstance()->current_test_info()->name();
    // Clears what an earlier run of the same test left, since the directory name depends only on
    // the test name.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // The first directory doesn't exist, so a file is found only if the search goes on to the
    // second.
    dirs_ = {"/nonexistent", dir_};
  }
  void Write(const std::string& name, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is read.
    std::ofstream(dir_ + "/" + name) << text;
  }
  std::string dir_;
  Dirs dirs_;
};

TEST_F(FileResourceTest, ProtoFromParamsAndFile) {
  Params params;
  // MutableExtension marks the extension as present even with no field set. The pointer refers
  // into params, so each later set_filename changes what the following calls see.
  ProtoParams* pp = params.MutableExtension(ProtoParams::id);
  ProtoParams* copy = nullptr;
  ASSERT_FALSE(ProtoResourceFromParams<ProtoParams>(params, dirs_, &copy).IsError());
  delete copy;

  std::vector<std::string> log;
  // The hook captures the local log by reference, so it has to be removed before this test
  // returns.
  base_logging::SetAndroidLogHook(
      [&](int, const char*, const char* text) { log.push_back(text); });
  Params none;
  EXPECT_EQ(ProtoResourceFromParams<ProtoParams>(none, dirs_, &copy).code(),
            INITIALIZATION_ERROR);
  EXPECT_EQ(ProtoResourceFromFile<ResourceDef>(none, dirs_, nullptr).code(),
            INITIALIZATION_ERROR);
  // Here the extension is present but its filename isn't set yet, which gives the third log line.
  EXPECT_EQ(ProtoResourceFromFile<ResourceDef>(params, dirs_, nullptr).code(),
            INITIALIZATION_ERROR);
  base_logging::SetAndroidLogHook(nullptr);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_THAT(log[0], testing::EndsWith(
                          "Invalid paramter: does not contain proto specific extension\n"));
  EXPECT_THAT(log[1], testing::EndsWith("Invalid paramter -- does not contain ProtoParams\n"));
  EXPECT_THAT(log[2], testing::EndsWith("Invalid ProtoParams - filename not specified\n"));

  pp->set_filename("def.txt");
  ResourceDef* def = nullptr;
  EXPECT_EQ(ProtoResourceFromFile<ResourceDef>(params, dirs_, &def).code(),
            speech::FILE_NOT_FOUND);
  Write("def.txt", "name: 'n' classname: 'c'");
  ASSERT_FALSE(ProtoResourceFromFile<ResourceDef>(params, dirs_, &def).IsError());
  EXPECT_EQ(def->classname(), "c");
  delete def;
  Write("bad.txt", "name: 'n' nonsense {");
  pp->set_filename("bad.txt");
  // The earlier object was deleted, so the pointer is cleared to let the check below show that a
  // failed parse hands back nothing.
  def = nullptr;
  EXPECT_TRUE(ProtoResourceFromFile<ResourceDef>(params, dirs_, &def).IsError());
  EXPECT_EQ(def, nullptr);
}

// Covers text and binary tables, then bad input. Each successful read gives the caller a table to
// delete.
TEST_F(FileResourceTest, SymbolTables) {
  Write("tabs.syms", "a b\t1\nc\t2\n");
  Write("bad.syms", "x y z\n");
  nlp_fst::SymbolTable written("bin");
  written.AddSymbol("<eps>", 0);
  written.AddSymbol("word", 7);
  written.Write(dir_ + "/table.bin");

  auto read = [&](const std::string& text, nlp_fst::SymbolTable** out) {
    Params params;
    google::protobuf::TextFormat::ParseFromString(text, &params);
    return CreateSymbolTableResource(params, dirs_, out);
  };
  nlp_fst::SymbolTable* table = nullptr;
  // The tab separator keeps 'a b' together as one symbol with key 1. The text parser turns the
  // escaped \t into a real tab.
  ASSERT_FALSE(read("[vesko.SymbolTableParams.id] { filename: 'tabs.syms' "
                    "fst_field_separator: '\\t' }",
                    &table)
                   .IsError());
  EXPECT_EQ(table->Find("a b"), 1);
  delete table;
  ASSERT_FALSE(read("[vesko.SymbolTableParams.id] { filename: 'table.bin' binary: true }",
                    &table)
                   .IsError());
  EXPECT_EQ(table->Find("word"), 7);
  delete table;

  Res r = read("[vesko.SymbolTableParams.id] { filename: 'bad.syms' }", &table);
  EXPECT_EQ(r.code(), INITIALIZATION_ERROR);
  EXPECT_EQ(std::string(r.Message()),
            "Unable to read symbol table from file '" + dir_ + "/bad.syms'");
  EXPECT_STREQ(read("", &table).Message(),
               "Invalid params - does not contain SymbolTableParams");
  EXPECT_STREQ(read("[vesko.SymbolTableParams.id] {}", &table).Message(),
               "Invalid SymbolTableParams - filename not specified");
  EXPECT_EQ(read("[vesko.SymbolTableParams.id] { filename: 'none' }", &table).code(),
            speech::FILE_NOT_FOUND);

  // Found by fuzzing: binary tables whose string lengths or symbol count run
  // past the file (OpenFst's reader takes such a string a byte at a time, for
  // gigabytes and seconds).
  std::string image;
  {
    std::ifstream in(dir_ + "/table.bin", std::ios::binary);
    image.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The largest int32, 2147483647, claims a name of about 2 GiB in a file of a few dozen bytes.
  const int32_t long_name = 0x7fffffff;
  const int64_t many = int64_t{1} << 40;
  std::string long_name_image = image;
  // Bytes 0 to 3 hold the magic number and bytes 4 to 7 the length of the table's name.
  long_name_image.replace(4, 4, reinterpret_cast<const char*>(&long_name), 4);
  std::string many_image = image;
  // The symbol count starts at byte 19: 4 for the magic number, 4 for the name length, 3 for 'bin'
  // and 8 for the next free key. Renaming the table moves this offset.
  many_image.replace(4 + 4 + 3 + 8, 8, reinterpret_cast<const char*>(&many), 8);
  for (const auto& [name, bytes] : {std::pair<std::string, std::string>{"long_name.bin", long_name_image},
                                   {"many.bin", many_image}}) {
    SCOPED_TRACE(name);
    Write(name, bytes);
    r = read("[vesko.SymbolTableParams.id] { filename: '" + name + "' binary: true }", &table);
    EXPECT_EQ(r.code(), INITIALIZATION_ERROR);
    EXPECT_EQ(std::string(r.Message()),
              "Unable to read symbol table from file '" + dir_ + "/" + name + "'");
  }
}

}  // namespace
}  // namespace vesko
