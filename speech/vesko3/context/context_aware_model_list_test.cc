// The model list: which members it asks and applies, in which order, and
// what it returns.
#include "speech/vesko3/context/context_aware_model_list.h"

#include <string>
#include <vector>

#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/vesko3/context/context_aware_model_list_params.pb.h"
#include "speech/vesko3/context/testing/scripted_context_model.h"
#include "speech/vesko3/resource/resource.pb.h"

namespace vesko {
namespace {

using context_testing::AddScriptedModel;
using context_testing::ScriptedModel;
using speech::common::RecognitionContext;

// Keeps scripted models in a shared manager and lists them by name. As used below, "first" and
// "second" add a product with their own suffix, "cannot" declines the context and "failing"
// returns an error when compiled. The models record their calls, which lets the tests check what
// was asked and in which order.
class ContextAwareModelListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    first_ = AddScriptedModel("first", "add:.first", &shared_);
    second_ = AddScriptedModel("second", "add:.second", &shared_);
    cannot_ = AddScriptedModel("cannot", "cannot", &shared_);
    failing_ = AddScriptedModel("failing", "fail", &shared_);
    // The tests read these pointers without checking them, so a failed setup has to stop here.
    ASSERT_TRUE(first_ && second_ && cannot_ && failing_);
    // Not a model: an int under a valid name, for the lookup with the wrong type in
    // BuildingNeedsEveryMember.
    shared_.StoreResource("number", std::any(std::make_shared<const int>(1)));
    context_.set_application_name("Private App");
  }

  // Goes through ResourceManager::BuildResource with the class name, so the builder and its
  // parameters are exercised as well as the list itself.
  Res BuildList(const std::string& name, const std::vector<std::string>& members) {
    ResourceDef def;
    def.set_name(name);
    def.set_classname("ContextAwareModelList");
    auto* params = def.mutable_params()->MutableExtension(ContextAwareModelListParams::id);
    for (const std::string& member : members) params->add_context_aware_model_ref(member);
    return ResourceManager::BuildResource(def, {}, &shared_);
  }

  const ContextAwareModel* List(const std::string& name) {
    const ContextAwareModel* list = nullptr;
    EXPECT_TRUE(shared_.GetResource(name, &list).ok());
    return list;
  }

  ResourceManager shared_;
  const ScriptedModel* first_ = nullptr;
  const ScriptedModel* second_ = nullptr;
  const ScriptedModel* cannot_ = nullptr;
  const ScriptedModel* failing_ = nullptr;
  RecognitionContext context_;
};

// With no members both compile operations must end in the same message. "Private App" is 7 + 1 + 3
// = 11 characters, which is why its redacted form reads "<11 bytes>".
TEST_F(ContextAwareModelListTest, EmptyListSupportsNothing) {
  ASSERT_TRUE(BuildList("list", {}).ok());
  const ContextAwareModel* list = List("list");
  EXPECT_FALSE(list->CanProcess(context_));
  ResourceManager session;
  const std::string expected =
      "RecognitionContext not supported:\napplication_name: \"<11 bytes>\"\n";
  for (const Res& status : {list->CompileToResourceManager("ctx", context_, &session),
                            list->CompileToDisk(context_, "/out", "second")}) {
    EXPECT_EQ(status.code(), INVALID_PARAMETER);
    EXPECT_EQ(std::string(status.Message()), expected);
  }
}

// The list is used three times: one CanProcess and two compiles. "cannot" is asked each time and
// never compiled. "second" is not asked in the first use, because "first" has already answered
// true, so it has one CanProcess fewer than "first".
TEST_F(ContextAwareModelListTest, MembersApplyInOrder) {
  ASSERT_TRUE(BuildList("list", {"cannot", "first", "second"}).ok());
  const ContextAwareModel* list = List("list");
  EXPECT_TRUE(list->CanProcess(context_));
  ResourceManager session;
  ASSERT_TRUE(list->CompileToResourceManager("ctx", context_, &session).ok());
  EXPECT_TRUE(session.HasResource("ctx.first"));
  EXPECT_TRUE(session.HasResource("ctx.second"));
  ASSERT_TRUE(list->CompileToDisk(context_, "/out", "second path").ok());
  // CanProcess stops at the first member that answers true.
  EXPECT_EQ(cannot_->operations(),
            (std::vector<std::string>{"CanProcess", "CanProcess", "CanProcess"}));
  EXPECT_EQ(first_->operations(),
            (std::vector<std::string>{"CanProcess", "CanProcess",
                                      "CompileToResourceManager", "CanProcess",
                                      "CompileToDisk"}));
  EXPECT_EQ(second_->operations(),
            (std::vector<std::string>{"CanProcess", "CompileToResourceManager",
                                      "CanProcess", "CompileToDisk"}));
  // In the record of "second", entry 1 is the compile into the manager and entry 3 the compile to
  // disk, each following the CanProcess that allowed it. The resource name and the output
  // directory must arrive unchanged.
  EXPECT_EQ(second_->calls()[1].argument, "ctx");
  EXPECT_EQ(second_->calls()[3].argument, "/out");
}

// The second pass adds "ctx.first" again under the same resource name and is refused as a
// duplicate. The product of the first pass stays in the session, since the list does not undo
// earlier members.
TEST_F(ContextAwareModelListTest, MemberTwiceMeetsItsOwnProducts) {
  ASSERT_TRUE(BuildList("list", {"first", "first"}).ok());
  ResourceManager session;
  const Res status = List("list")->CompileToResourceManager("ctx", context_, &session);
  EXPECT_EQ(status.code(), DUPLICATE_RESOURCE);
  EXPECT_EQ(std::string(status.Message()), "Duplicate definition for resource 'ctx.first'");
  EXPECT_TRUE(session.HasResource("ctx.first"));
}

TEST_F(ContextAwareModelListTest, FailingFirstMemberStopsTheList) {
  ASSERT_TRUE(BuildList("list", {"failing", "second"}).ok());
  ResourceManager session;
  const Res status = List("list")->CompileToResourceManager("ctx", context_, &session);
  EXPECT_EQ(status.code(), INVALID_PARAMETER);
  EXPECT_EQ(std::string(status.Message()), "scripted failure");
  EXPECT_FALSE(session.HasResource("ctx.second"));
  // No calls at all means that "second" was not even asked whether it can process the context.
  EXPECT_TRUE(second_->calls().empty());
}

// In "missing" the first member resolves and the second does not, which shows that one bad
// reference is enough to fail the build. Neither failed build may leave a resource under the
// list's name.
TEST_F(ContextAwareModelListTest, BuildingNeedsEveryMember) {
  EXPECT_EQ(BuildList("missing", {"first", "nothing"}).code(), RESOURCE_NOT_DEFINED);
  EXPECT_EQ(BuildList("mistyped", {"number"}).code(), RESOURCE_TYPE_MISMATCH);
  EXPECT_FALSE(shared_.HasResource("missing"));
  EXPECT_FALSE(shared_.HasResource("mistyped"));
  // A list may hold a list.
  ASSERT_TRUE(BuildList("inner", {"first"}).ok());
  // The outer list skips "cannot" and asks "inner", which answers for its own member. The resource
  // name passes through both levels unchanged, so the product is "ctx.first" with no trace of the
  // nesting.
  ASSERT_TRUE(BuildList("outer", {"cannot", "inner"}).ok());
  ResourceManager session;
  EXPECT_TRUE(List("outer")->CompileToResourceManager("ctx", context_, &session).ok());
  EXPECT_TRUE(session.HasResource("ctx.first"));
}

}  // namespace
}  // namespace vesko
