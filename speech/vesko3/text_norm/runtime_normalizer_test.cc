/*
 * Checks how a normalizer list is filled and run, using toy normalizers whose effect can be read
 * off the text. Each marking normalizer appends its own marker, so the final string spells out
 * which members ran and in what order. The fixture's manager holds the named resources, and the
 * list tests fill a list from it, from shared objects or from both, then compare text, status and
 * member count. A last table covers the joining of words.
 */
#include "speech/vesko3/text_norm/runtime_normalizer.h"

#include <any>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/core/params.pb.h"

namespace vesko {
namespace {

// Appends a marker to the text and counts its calls.
class MarkingNormalizer : public RuntimeNormalizer {
 public:
  explicit MarkingNormalizer(std::string marker) : marker_(std::move(marker)) {}
  Res Normalize(NormalizedText* text) const override {
    ++calls_;
    text->set_text(text->text() + marker_);
    return Res();
  }
  int calls() const { return calls_; }

 private:
  std::string marker_;
  // Mutable because Normalize is const. The plain int has no synchronization, which is enough for
  // tests that normalize on one thread.
  mutable int calls_ = 0;
};

// Returns its error without touching the text, so any change seen after a failed run came from the
// members before it.
class FailingNormalizer : public RuntimeNormalizer {
 public:
  Res Normalize(NormalizedText* /*text*/) const override {
    return Res(INITIALIZATION_ERROR, "toy failure");
  }
};

class RuntimeNormalizerListTest : public testing::Test {
 protected:
  // Stores normalizer as the manager holds every normalizer resource.
  template <typename T>
  const T* Store(const std::string& name, T* normalizer) {
    // The any must hold exactly shared_ptr<const RuntimeNormalizer>, since a shared_ptr to the
    // derived class would be a different type to any_cast. The shared_ptr takes over the raw
    // pointer, so callers must not delete what they passed in.
    manager_.StoreResource(name, std::any(std::shared_ptr<const RuntimeNormalizer>(normalizer)));
    return normalizer;
  }

  ResourceManager manager_;
};

TEST_F(RuntimeNormalizerListTest, StopsAtTheFirstFailureAfterEarlierChanges) {
  const MarkingNormalizer* first = Store("first", new MarkingNormalizer("+1"));
  Store("fails", new FailingNormalizer);
  const MarkingNormalizer* third = Store("third", new MarkingNormalizer("+3"));

  RuntimeNormalizerList list;
  ASSERT_FALSE(list.InitFromResources(&manager_, {"first", "fails", "third"}).IsError());
  ASSERT_EQ(list.normalizers().size(), 3u);
  NormalizedText text;
  text.set_text("a");
  Res status = list.Normalize(&text);
  EXPECT_EQ(status.code(), INITIALIZATION_ERROR);
  EXPECT_STREQ(status.Message(), "toy failure");
  // The marker of "first" stays because the list does not roll back, and "+3" is missing because
  // the loop returned before reaching "third".
  EXPECT_EQ(text.text(), "a+1");
  EXPECT_EQ(first->calls(), 1);
  EXPECT_EQ(third->calls(), 0);
}

TEST_F(RuntimeNormalizerListTest, FailedLookupKeepsEarlierMembersAndReturnsItsStatus) {
  Store("first", new MarkingNormalizer("+1"));
  // The name exists but holds a string, so this lookup fails on the type, whereas "undefined"
  // fails on the name.
  manager_.StoreResource("text", std::any(std::make_shared<const std::string>("not one")));
  struct Case {
    std::string second;
    int32_t code;
  };
  for (const Case& c : std::vector<Case>{{"undefined", RESOURCE_NOT_DEFINED},
                                         {"text", RESOURCE_TYPE_MISMATCH}}) {
    RuntimeNormalizerList list;
    // "first" is repeated after the bad name so that a loop that carried on past the failure would
    // show up as two members instead of one.
    Res status = list.InitFromResources(&manager_, {"first", c.second, "first"});
    EXPECT_EQ(status.code(), c.code) << c.second;
    // The manager's own status comes back unchanged.
    const RuntimeNormalizer* direct = nullptr;
    EXPECT_EQ(status.ToString(), manager_.GetResource(c.second, &direct).ToString());
    ASSERT_EQ(list.normalizers().size(), 1u) << c.second;
    NormalizedText text;
    EXPECT_FALSE(list.Normalize(&text).IsError());
    EXPECT_EQ(text.text(), "+1");
  }
}

TEST_F(RuntimeNormalizerListTest, LaterCallsAppendAndAnEmptyListChangesNothing) {
  Store("first", new MarkingNormalizer("+1"));
  Store("second", new MarkingNormalizer("+2"));
  RuntimeNormalizerList list;
  ASSERT_FALSE(list.InitFromResources(&manager_, {}).IsError());
  NormalizedText text;
  text.set_text("a");
  speech::DecodedWord* word = text.add_decoded_words();
  word->set_text("a");
  word->set_start_frame(0);
  word->set_end_frame(3);
  // Comparing serialized bytes covers the decoded word and its frames as well as the text.
  const std::string before = text.SerializeAsString();
  EXPECT_FALSE(list.Normalize(&text).IsError());
  EXPECT_EQ(text.SerializeAsString(), before);

  ASSERT_FALSE(list.InitFromResources(&manager_, {"second"}).IsError());
  // Calls add to the list and duplicates are kept: {"second"} followed by {"first", "second"}
  // gives second, first, second, so the same "+2" object runs twice and "a" becomes "a+2+1+2".
  ASSERT_FALSE(list.InitFromResources(&manager_, {"first", "second"}).IsError());
  EXPECT_EQ(list.normalizers().size(), 3u);
  EXPECT_FALSE(list.Normalize(&text).IsError());
  EXPECT_EQ(text.text(), "a+2+1+2");
  // The default Init accepts anything.
  EXPECT_FALSE(list.Init(Params(), {"/nowhere"}).IsError());
}

// Filled from normalizer objects around the resources: the list keeps the
// objects alive, and a null one is refused after the members before it.
TEST_F(RuntimeNormalizerListTest, FilledFromObjectsAndResources) {
  Store("middle", new MarkingNormalizer("+m"));
  auto lead = std::make_shared<MarkingNormalizer>("+l");
  auto trail = std::make_shared<MarkingNormalizer>("+t");
  RuntimeNormalizerList list;
  ASSERT_TRUE(list.Init({lead}, &manager_, {"middle"}, {trail}).ok());
  // Drops the test's own references before the run. From here the lead and trail objects live only
  // through the list, while "middle" is held by the manager too.
  lead.reset();
  trail.reset();
  NormalizedText text;
  text.set_text("a");
  ASSERT_TRUE(list.Normalize(&text).ok());
  EXPECT_EQ(text.text(), "a+l+m+t");
  EXPECT_EQ(list.Name(), "unnamed");

  struct Case {
    std::vector<SharedRuntimeNormalizer> leading;
    std::vector<std::string> refs;
    std::vector<SharedRuntimeNormalizer> trailing;
    int32_t code;
    size_t kept;
  };
  const SharedRuntimeNormalizer one = std::make_shared<MarkingNormalizer>("+1");
  // The last number is how many members remain after the refusal. Row one appends `one`, then
  // meets the null before any ref is looked up: 1. Row two appends "middle" and `one` before the
  // null: 2. Row three appends `one`, then fails on "nope", so trailing is never reached: 1.
  for (const Case& c : std::vector<Case>{{{one, nullptr}, {"middle"}, {}, INITIALIZATION_ERROR, 1},
                                         {{}, {"middle"}, {one, nullptr}, INITIALIZATION_ERROR, 2},
                                         {{one}, {"nope"}, {one}, RESOURCE_NOT_DEFINED, 1}}) {
    RuntimeNormalizerList refused;
    const Res status = refused.Init(c.leading, &manager_, c.refs, c.trailing);
    EXPECT_EQ(status.code(), c.code);
    // The text is compared only for null members, where the list words the error itself; a failed
    // lookup carries the manager's message.
    if (c.code == INITIALIZATION_ERROR) {
      EXPECT_STREQ(status.Message(), "input normalizer is nullptr.");
    }
    EXPECT_EQ(refused.normalizers().size(), c.kept);
  }
}

TEST(JoinWordsWithSpaceTest, Table) {
  struct Case {
    std::vector<std::string> words;
    std::string joined;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{"hey"}, "hey"},
      {{"call", "my", "mom"}, "call my mom"},
  };
  for (const Case& c : cases) {
    NormalizedText text;
    for (const std::string& w : c.words) text.add_decoded_words()->set_text(w);
    // Starts non-empty to show that the output is replaced rather than appended to, which matters
    // most for the row with no words.
    std::string out = "stale";
    JoinWordsWithSpace(text.decoded_words(), &out);
    EXPECT_EQ(out, c.joined);
  }
}

}  // namespace
}  // namespace vesko
