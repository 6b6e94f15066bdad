/*
 * Tests the streams that filter, join, paste or wrap tagged objects and signals. Most streams are
 * made through the registry by name, so registration, Init, Connect and Read are covered together.
 * Make does the first three, and the tests then read the stream to its first failure and compare
 * the text form of the outputs. Parameters come from small helpers that fill in the matching
 * extension message.
 */
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/frontend/base/filter_tags_stream.h"
#include "speech/vesko3/frontend/base/filter_tags_stream.pb.h"
#include "speech/vesko3/frontend/base/join_signal_stream.h"
#include "speech/vesko3/frontend/base/join_tags_stream.h"
#include "speech/vesko3/frontend/base/join_tags_stream.pb.h"
#include "speech/vesko3/frontend/base/signal_wrap_stream.h"
#include "speech/vesko3/frontend/base/stream_test_util.h"
#include "speech/vesko3/frontend/base/tag_paster.h"
#include "speech/vesko3/frontend/base/tag_paster_params.pb.h"

namespace vesko {
namespace {

using testing_util::Describe;
using testing_util::End;
using testing_util::MakeFrame;
using testing_util::ReadAll;
using testing_util::ScriptedStream;
using testing_util::Start;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

std::shared_ptr<ScriptedStream> Script(std::vector<ObjectPtr> objects) {
  return std::make_shared<ScriptedStream>(std::move(objects));
}

// Creates a registered stream by name, initialises and connects it.
template <typename S>
std::shared_ptr<S> Make(const std::string& name, const Params& params,
                        std::shared_ptr<InputStream> input, Res* init = nullptr) {
  // Create hands over a raw pointer that the caller owns. If the object is of another type the
  // cast gives null and the shared pointer owns nothing, so the object has to be deleted by hand
  // below.
  Object* object = ObjectRegistry::Instance::get()->Create(name);
  std::shared_ptr<S> stream(dynamic_cast<S*>(object));
  EXPECT_NE(stream, nullptr) << name;
  if (stream == nullptr) {
    delete object;
    return nullptr;
  }
  // Set before Init because messages from Init can start with the name, as in "s: Missing
  // FilterTagsParams."
  stream->set_name("s");
  Res res = stream->Init(params);
  // A failed Init is not reported here, and the stream is connected all the same. Tests that
  // expect a failure pass init and check it themselves.
  if (init != nullptr) *init = res;
  EXPECT_TRUE(stream->Connect(std::move(input)).ok());
  return stream;
}

Params Filter(std::vector<std::string> tags) {
  Params params;
  for (auto& t : tags) params.MutableExtension(FilterTagsParams::id)->add_keep_tag(t);
  return params;
}

TEST(FilterTagsStreamTest, KeepsConfiguredTags) {
  // A signal made by End() counts as having the empty tag: keeping only "a" drops E, while adding
  // "" to the list lets it through. b1 is dropped in both cases.
  struct Case {
    std::vector<std::string> keep;
    std::vector<std::string> expected;
  } cases[] = {
      {{"a"}, {"a1", "a2"}},
      {{"a", ""}, {"a1", "E", "a2"}},
  };
  for (const Case& c : cases) {
    auto stream = Make<FilterTagsStream>(
        "FilterTagsStream", Filter(c.keep),
        Script({MakeFrame(1, "a"), MakeFrame(1, "b"), End(), MakeFrame(2, "a")}));
    Res end;
    EXPECT_THAT(ReadAll(stream.get(), &end), ElementsAreArray(c.expected));
    EXPECT_TRUE(end.Is(END_OF_STREAM));
  }
}

TEST(FilterTagsStreamTest, MissingParamsFailInit) {
  Res init;
  // Params() has no extension at all, which is the condition this test needs.
  Make<FilterTagsStream>("FilterTagsStream", Params(), Script({}), &init);
  EXPECT_TRUE(init.Is(INITIALIZATION_ERROR));
  EXPECT_STREQ(init.Message(), "s: Missing FilterTagsParams.");
}

TEST(JoinTagsStreamTest, JoinsOneObjectPerTag) {
  Params params;
  params.MutableExtension(JoinTagsParams::id)->add_join_tag("a");
  params.MutableExtension(JoinTagsParams::id)->add_join_tag("b");
  // a1 and a2 wait while the untagged frame 0 passes at once. b1 then completes the first pair and
  // b2 the second. a3 finds no partner and is missing from the output when the input ends.
  auto stream = Make<JoinTagsStream>(
      "JoinTagsStream", params,
      Script({MakeFrame(1, "a"), MakeFrame(2, "a"), MakeFrame(0), MakeFrame(1, "b"),
              MakeFrame(2, "b"), MakeFrame(3, "a")}));
  Res end;
  EXPECT_THAT(ReadAll(stream.get(), &end),
              ElementsAre("0", "{a:a1 b:b1}", "{a:a2 b:b2}"));
  EXPECT_TRUE(end.Is(END_OF_STREAM));

  Res init;
  Make<JoinTagsStream>("JoinTagsStream", Params(), Script({}), &init);
  EXPECT_TRUE(init.Is(INITIALIZATION_ERROR));
  EXPECT_STREQ(init.Message(), "JoinTagsStream requires JoinTagsParams");
}

Params Paste(std::vector<std::string> tags) {
  Params params;
  // Creates the message even when the list is empty, so the case without tags tests an empty tag
  // list and not missing params.
  params.MutableExtension(TagPasterParams::id);
  for (auto& t : tags) params.MutableExtension(TagPasterParams::id)->add_tag(t);
  return params;
}

TEST(TagPasterTest, PastesOneFramePerTag) {
  // a7 waits for a frame tagged b, so c3 and E overtake it. b8 completes the pair: values 1,2 and
  // then 3, with index 7 from tag a. b9 is left waiting and does not come out.
  auto stream = Make<TagPaster>(
      "TagPaster", Paste({"a", "b"}),
      Script({MakeFrame(7, "a", {1, 2}), MakeFrame(3, "c", {9}), End(),
              MakeFrame(8, "b", {3}), MakeFrame(9, "b", {4})}));
  Res end;
  EXPECT_THAT(ReadAll(stream.get(), &end), ElementsAre("c3=9", "E", "a,b7=1,2,3"));
  EXPECT_TRUE(end.Is(END_OF_STREAM));
}

TEST(TagPasterTest, InitRejectsNoTagOrARepeatedTag) {
  struct Case {
    std::vector<std::string> tags;
    std::string message;
  } cases[] = {
      {{}, "Must have at least one tag."},
      {{"a", "b", "a"}, "s: Tag 'a' is listed more than once."},
  };
  for (const Case& c : cases) {
    Res init;
    // The returned stream is dropped, as only the result of Init matters.
    Make<TagPaster>("TagPaster", Paste(c.tags), Script({}), &init);
    EXPECT_TRUE(init.Is(INITIALIZATION_ERROR));
    EXPECT_EQ(std::string(init.Message()), c.message);
  }
}

TEST(SignalWrapStreamTest, WrapsTheInputInOneUtterance) {
  auto stream = Make<SignalWrapStream>("SignalWrapStream", Params(),
                                       Script({MakeFrame(1), MakeFrame(2)}));
  // The first object is read on its own because its text form is just S and would not show the id.
  ObjectPtr first;
  ASSERT_TRUE(stream->Read(&first).ok());
  EXPECT_EQ(std::dynamic_pointer_cast<const UtteranceStartSignal>(first)->id, -1);
  Res end;
  EXPECT_THAT(ReadAll(stream.get(), &end), ElementsAre("1", "2", "E"));
  EXPECT_TRUE(end.Is(END_OF_STREAM));
  ObjectPtr out;
  EXPECT_TRUE(stream->Read(&out).Is(END_OF_STREAM));

  auto failing = Make<SignalWrapStream>(
      "SignalWrapStream", Params(),
      std::make_shared<ScriptedStream>(std::vector<ObjectPtr>{MakeFrame(1)},
                                       Res(STREAM_CANCELED)));
  // On a failure other than the normal end no end signal is made up: the list stops at 1 and the
  // code reaches the caller.
  EXPECT_THAT(ReadAll(failing.get(), &end), ElementsAre("S", "1"));
  EXPECT_TRUE(end.Is(STREAM_CANCELED));
}

// Builds a join over all the inputs, of which there must be at least one, since Make connects the
// first. The names in0, in1 and so on follow the connection order, so they match the input numbers
// in the error texts.
std::shared_ptr<JoinSignalStream> JoinOf(std::vector<std::vector<ObjectPtr>> inputs) {
  auto first = Script(std::move(inputs[0]));
  first->set_name("in0");
  auto stream = Make<JoinSignalStream>("JoinSignalStream", Params(), first);
  for (size_t i = 1; i < inputs.size(); ++i) {
    auto input = Script(std::move(inputs[i]));
    input->set_name("in" + std::to_string(i));
    EXPECT_TRUE(stream->Connect(input).ok());
  }
  return stream;
}

TEST(JoinSignalStreamTest, JoinsDataAndPassesAlignedSignals) {
  // Only the first input's frame has a tag, and the joined vector takes it over: t[t1 2]. The
  // signals agree on both inputs and come out once.
  auto stream = JoinOf({{Start(), MakeFrame(1, "t"), End()},
                        {Start(), MakeFrame(2), End()}});
  Res end;
  EXPECT_THAT(ReadAll(stream.get(), &end), ElementsAre("S", "t[t1 2]", "E"));
  EXPECT_TRUE(end.Is(END_OF_STREAM));

  // Built directly and never connected, to reach the check for missing inputs.
  JoinSignalStream empty;
  ObjectPtr out;
  EXPECT_TRUE(empty.Read(&out).Is(INITIALIZATION_ERROR));
}

TEST(JoinSignalStreamTest, MisalignedSignalsAreUnexpectedInput) {
  // Input 0 is the one the others are held against, and the message names the input that differs
  // from it. In the last case inputs 0 and 1 agree, so input 2 is named.
  struct Case {
    std::vector<std::vector<ObjectPtr>> inputs;
    std::string message;
  } cases[] = {
      {{{Start()}, {MakeFrame(1)}},
       "Stream 's': input 0 ('in0') emitted the signal UtteranceStartSignal but input 1 "
       "('in1') emitted a non-signal at the same time"},
      {{{Start()}, {End()}},
       "Stream 's': input 0 ('in0') emitted the signal UtteranceStartSignal but input 1 "
       "('in1') emitted the signal UtteranceEndSignal at the same time"},
      {{{MakeFrame(1)}, {Start()}},
       "Stream 's': input 0 ('in0') emitted a non-signal but input 1 ('in1') emitted the "
       "signal UtteranceStartSignal at the same time"},
      {{{Start()}, {Start()}, {MakeFrame(1)}},
       "Stream 's': input 0 ('in0') emitted the signal UtteranceStartSignal but input 2 "
       "('in2') emitted a non-signal at the same time"},
  };
  for (const Case& c : cases) {
    auto stream = JoinOf(c.inputs);
    ObjectPtr out;
    Res res = stream->Read(&out);
    EXPECT_TRUE(res.Is(UNEXPECTED_INPUT)) << res;
    EXPECT_EQ(std::string(res.Message()), c.message);
  }
}

}  // namespace
}  // namespace vesko
