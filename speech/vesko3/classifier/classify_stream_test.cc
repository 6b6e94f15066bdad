/*
 * Tests ClassifyStream against a fake classifier whose results are easy to work out by hand. The
 * fixture stores resources in a manager, Make creates a stream through the object registry and
 * initialises it, and the tests look at the status of Init or at what Read returns for scripted
 * input. They cover the order of the selected outputs, the errors of Init, and classifier errors
 * that first show up at Read.
 */
#include "speech/vesko3/classifier/classify_stream.h"

#include <any>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/frontend/base/stream_test_util.h"

namespace vesko {
namespace {

using ::testing::ElementsAreArray;
using testing_util::End;
using testing_util::MakeFrame;
using testing_util::ParamsWith;
using testing_util::ScriptedStream;
using testing_util::Start;

// Class k of features x gets probability 0.1 (k + 1) + x[0]; features of
// another count than two fail; it hands out `given` probabilities.
class FakeClassifier : public speech::Classifier {
 public:
  // The two counts are separate so that a fake can claim more classes than it fills in:
  // FakeClassifier(2, 1) reports two classes but gives one probability.
  FakeClassifier(int classes, int given) : classes_(classes), given_(given) {}
  Res Classify(const std::vector<float>& features,
               std::vector<float>* output) const override {
    if (features.size() != 2) return Res(UNEXPECTED_INPUT, "two features, please");
    // For features [1, 5], class 0 gets 0.1 + 1 = 1.1 and class 1 gets 0.2 + 1 = 1.2. Values are
    // appended, so the caller has to pass an empty vector.
    for (int k = 0; k < given_; ++k) output->push_back(0.1f * (k + 1) + features[0]);
    return Res();
  }
  int NumClasses() const override { return classes_; }

 private:
  int classes_;
  int given_;
};

class ClassifyStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The explicit conversion matters: std::any keeps the exact type it is given, and a shared_ptr
    // to FakeClassifier is a different type from a shared_ptr to const speech::Classifier.
    manager_.StoreResource("two", std::any(std::shared_ptr<const speech::Classifier>(
                                      std::make_shared<FakeClassifier>(2, 2))));
    manager_.StoreResource("short", std::any(std::shared_ptr<const speech::Classifier>(
                                        std::make_shared<FakeClassifier>(2, 1))));
    // Holds an int, for the case where the name exists but the type is wrong.
    manager_.StoreResource("number", std::any(std::make_shared<const int>(3)));
  }

  // Returns the stream even when Init fails and leaves the status in *init, so the failure tests
  // can use it too.
  std::unique_ptr<ClassifyStream> Make(const std::string& params, Res* init) {
    std::unique_ptr<ClassifyStream> stream(
        dynamic_cast<ClassifyStream*>(ObjectRegistry::Instance::get()->Create("ClassifyStream")));
    EXPECT_NE(stream, nullptr);
    stream->set_name("classify");
    // Has to come before Init, which looks the classifier up in the manager and dies without one.
    stream->SetResourceManager(&manager_);
    *init = stream->Init(ParamsWith<ClassifyParams>(params));
    return stream;
  }

  // Owns the classifiers that streams point to, so it must outlive them; streams local to a test
  // body are destroyed before the fixture.
  ResourceManager manager_;
};

TEST_F(ClassifyStreamTest, SelectedClassesInSelectionOrder) {
  struct Case {
    std::string params;
    std::vector<float> expected;  // for features [1, 5]
  };
  const std::vector<Case> cases = {
      {"classifier_ref: 'two'", {1.1f, 1.2f}},
      {"classifier_ref: 'two' selected_state_indices: [1]", {1.2f}},
      {"classifier_ref: 'two' selected_state_indices: [1, 0, 1]", {1.2f, 1.1f, 1.2f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    Res init;
    auto stream = Make(c.params, &init);
    ASSERT_TRUE(init.ok()) << init.Message();
    ASSERT_TRUE(stream
                    ->Connect(std::make_shared<ScriptedStream>(std::vector<ObjectPtr>{
                        Start(), MakeFrame(4, "t", {1, 5}), End()}))
                    .ok());
    ObjectPtr object;
    // The first Read takes the start signal and the second one the frame.
    ASSERT_TRUE(stream->Read(&object).ok());
    ASSERT_TRUE(stream->Read(&object).ok());
    const auto& frame = dynamic_cast<const Frame&>(*object);
    EXPECT_EQ(frame.index, 4);
    EXPECT_EQ(frame.timestamp, 4000);
    EXPECT_EQ(TagOf(object), "t");
    EXPECT_THAT(frame.channels[0], ElementsAreArray(c.expected));
    ASSERT_TRUE(stream->Read(&object).ok());
    EXPECT_EQ(testing_util::Describe(object), "E");
  }
}

TEST_F(ClassifyStreamTest, InitFailures) {
  struct Case {
    std::string params;
    const char* text;  // nullptr: the resource manager's status
  };
  // Index 2 is the first one past two classes. In [0, -1] the bad value comes second, so the
  // message must name position 1.
  const std::vector<Case> cases = {
      {"", "Must set model_ref in ClassifyStreamParams"},
      {"classifier_ref: 'two' selected_state_indices: [2]",
       "selected_state_indices[0] (2) is not within 0 and total number of states (2)"},
      {"classifier_ref: 'two' selected_state_indices: [0, -1]",
       "selected_state_indices[1] (-1) is not within 0 and total number of states (2)"},
      {"classifier_ref: 'none'", nullptr},
      {"classifier_ref: 'number'", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    Res init;
    Make(c.params, &init);
    EXPECT_TRUE(init.IsError());
    if (c.text != nullptr) {
      EXPECT_EQ(init.code(), INITIALIZATION_ERROR);
      EXPECT_STREQ(init.Message(), c.text);
    }
  }
}

TEST_F(ClassifyStreamTest, ClassifierFailuresEndTheRead) {
  struct Case {
    std::string params;
    std::vector<float> features;
    int code;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"classifier_ref: 'two'", {1, 2, 3}, UNEXPECTED_INPUT, "two features, please"},
      {"classifier_ref: 'short' selected_state_indices: [1]", {1, 2},
       GENERIC_STREAM_FAILURE, "classify: Classifier gave 1 probabilities for 2 classes."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    Res init;
    auto stream = Make(c.params, &init);
    // Init passes even for 'short', because it asks only for the class count, which is 2; the
    // missing probability is noticed when a frame is read.
    ASSERT_TRUE(init.ok());
    ASSERT_TRUE(stream
                    ->Connect(std::make_shared<ScriptedStream>(
                        std::vector<ObjectPtr>{MakeFrame(0, "", c.features)}))
                    .ok());
    ObjectPtr object;
    Res read = stream->Read(&object);
    EXPECT_EQ(read.code(), c.code);
    EXPECT_STREQ(read.Message(), c.text);
  }
}

}  // namespace
}  // namespace vesko
