/*
 * Runs ChannelSelector on scripted sample vectors and compares the mixed samples, the status that
 * ends the stream and the messages of refused parameters. The stream tests build Params with
 * MakeParams, call Init and only then hand the selector to ReadAll, which connects the input and
 * reads until a status is an error. Vectors and signals land in one ordered list, where a signal
 * appears as the single value -1, so their relative order can be checked too.
 */
#include "speech/vesko3/frontend/channel_selector.h"

#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/frontend/base/stream_test_util.h"

namespace vesko {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing_util::ScriptedStream;

ObjectPtr Samples(std::vector<float> values) {
  return std::make_shared<Vector<float>>(std::move(values));
}

// A count of 0 or less leaves channel_count absent rather than setting it, so the count comes from
// the session parameters or the default of 1. A test that needs an explicit 0 has to set it on the
// extension itself.
Params MakeParams(int32_t count, std::vector<int32_t> channels,
                  std::vector<float> weights = {}) {
  Params params;
  ChannelParams* channel = params.MutableExtension(ChannelParams::id);
  if (count > 0) channel->set_channel_count(count);
  for (int32_t c : channels) channel->add_channel(c);
  for (float w : weights) channel->add_channel_weight(w);
  return params;
}

// Reads every object up to the end status; vectors become their values.
std::vector<std::vector<float>> ReadAll(ChannelSelector* selector,
                                        std::vector<ObjectPtr> input,
                                        Res* end) {
  EXPECT_TRUE(
      selector->Connect(std::make_shared<ScriptedStream>(std::move(input)))
          .ok());
  std::vector<std::vector<float>> outputs;
  while (true) {
    ObjectPtr object;
    Res res = selector->Read(&object);
    // The normal end of the stream also arrives as an error status, so this is the only way out of
    // the loop; the caller decides from *end which kind it was.
    if (res.IsError()) {
      *end = res;
      return outputs;
    }
    if (auto* v = dynamic_cast<const Vector<float>*>(object.get())) {
      outputs.push_back(v->values);
    } else {
      outputs.push_back({-1.0f});  // a signal
    }
  }
}

TEST(ChannelSelectorTest, MixesListedChannelsAcrossVectors) {
  struct Case {
    Params params;
    std::vector<std::vector<float>> input;
    std::vector<float> expected;  // all outputs concatenated
  };
  // In the second case the weight missing for channel 1 acts as 0.5: 0.25 * 4 + 0.5 * 8 = 5 and
  // 0.25 * 12 + 0.5 * 16 = 11. In the descending case weights follow list order, not channel
  // order: the frame (1, 2, 3) gives 1 * 3 + 10 * 1 = 13, and its first vector alone completes no
  // frame.
  const std::vector<Case> cases = {
      {MakeParams(2, {1}), {{0, 1, 2, 3, 4, 5}}, {1, 3, 5}},
      {MakeParams(2, {0, 1}, {0.25f}), {{4, 8, 12, 16}}, {5, 11}},
      // Odd-length vectors stay aligned to sample frames.
      {MakeParams(2, {1}), {{0, 1, 2}, {3, 4}, {5}}, {1, 3, 5}},
      // A descending list over a frame split between vectors.
      {MakeParams(3, {2, 0}, {1.0f, 10.0f}), {{1, 2}, {3, 4, 5, 6}},
       {13, 46}},
      // No list: channel 0 alone.
      {MakeParams(3, {}), {{7, 8, 9, 10, 11, 12}}, {7, 10}},
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    // A new selector for each case, so no partial frame or sample total carries over.
    ChannelSelector selector;
    ASSERT_TRUE(selector.Init(cases[c].params).ok()) << c;
    std::vector<ObjectPtr> input;
    for (const auto& v : cases[c].input) input.push_back(Samples(v));
    Res end;
    std::vector<float> all;
    for (const auto& v : ReadAll(&selector, input, &end)) {
      all.insert(all.end(), v.begin(), v.end());
    }
    EXPECT_TRUE(end.Is(END_OF_STREAM)) << c;
    EXPECT_THAT(all, ElementsAreArray(cases[c].expected)) << c;
  }
}

// Frame (1, 2) mixes to 3 while sample 3 stays pending. The signal does not wait for that sample,
// and the empty vector yields an empty output. At the end, 3 samples do not divide into 2
// channels, so the end status becomes an error.
TEST(ChannelSelectorTest, SignalPassesAtOnceAndOddTotalFailsAtEnd) {
  ChannelSelector selector;
  ASSERT_TRUE(selector.Init(MakeParams(2, {0, 1}, {1, 1})).ok());
  Res end;
  auto outputs = ReadAll(
      &selector, {Samples({1, 2, 3}), testing_util::End(), Samples({})}, &end);
  EXPECT_THAT(outputs, ElementsAre(ElementsAre(3.0f), ElementsAre(-1.0f),
                                   ElementsAre()));
  EXPECT_EQ(end.code(), UNEXPECTED_INPUT);
  EXPECT_STREQ(end.Message(),
               "Invalid audio, did not receive the same number of samples for "
               "all channels.  Channels: 2 total samples: 3");
}

TEST(ChannelSelectorTest, InitChecksAndChannelCountSources) {
  ChannelSelector selector;
  EXPECT_STREQ(selector.Init(MakeParams(0, {})).Message(), "");
  Params zero = MakeParams(-1, {});
  // A count that is present but 0 is refused; only an absent one falls back.
  zero.MutableExtension(ChannelParams::id)->set_channel_count(0);
  EXPECT_STREQ(ChannelSelector().Init(zero).Message(),
               "ChannelParams.channel_count must be positive");
  EXPECT_STREQ(ChannelSelector().Init(MakeParams(2, {0}, {1, 1})).Message(),
               "Size of ChannelParams.channel_weight must be less than or "
               "equal to the size of ChannelParams.channel");
  EXPECT_STREQ(ChannelSelector().Init(MakeParams(2, {3})).Message(),
               "ChannelParams.channel must be between 0..channel_count-1");
  Params fallback = MakeParams(2, {3});
  fallback.MutableExtension(ChannelParams::id)
      ->set_fall_back_to_channel_zero(true);
  ChannelSelector falls_back;
  ASSERT_TRUE(falls_back.Init(fallback).ok());
  // The replaced index is visible in params(), not just in the mixing.
  EXPECT_EQ(falls_back.params().channel(0), 0);

  // The run's channel count applies when ChannelParams has none.
  Params session = MakeParams(0, {1});
  session.MutableExtension(RecognizerSessionParams::id)->set_channel_count(2);
  EXPECT_EQ(EffectiveChannelCount(session), 2);
  ChannelSelector from_session;
  // Channel 1 is in range only because the count of 2 was taken from the session, and Init writes
  // that count back into params().
  ASSERT_TRUE(from_session.Init(session).ok());
  EXPECT_EQ(from_session.params().channel_count(), 2);
  EXPECT_EQ(EffectiveChannelCount(Params()), 1);
}

TEST(ChannelSelectorTest, OtherObjectsAreRejected) {
  ChannelSelector selector;
  ASSERT_TRUE(selector.Init(MakeParams(1, {})).ok());
  Res end;
  // A feature frame is neither a sample vector nor a signal. Only the end status matters here, so
  // the outputs are dropped.
  ReadAll(&selector, {testing_util::MakeFrame(0)}, &end);
  EXPECT_EQ(end.code(), UNEXPECTED_INPUT);
  EXPECT_THAT(end.Message(), ::testing::HasSubstr("seen in ChannelSelector"));
}

}  // namespace
}  // namespace vesko
