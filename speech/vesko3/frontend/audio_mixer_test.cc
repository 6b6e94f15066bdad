/*
 * Tests AudioMixer from its configuration to its mixed output. The fixture's Mixer configures a
 * mixer and connects one ScriptedStream per input; its ReadAll then collects outputs until a
 * status ends the run. The tests compare gains with powers worked out by hand, and check how
 * outputs are cut when inputs arrive in vectors of different lengths, when a signal comes in
 * between, and when setup or an input fails.
 */
#include "speech/vesko3/frontend/audio_mixer.h"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/frontend/base/stream_test_util.h"

namespace vesko {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::FloatNear;
using ::testing::Pointwise;
using testing_util::End;
using testing_util::ScriptedStream;

ObjectPtr Samples(std::vector<float> values) {
  return std::make_shared<Vector<float>>(std::move(values));
}

struct Channel {
  float level_db;
  int64_t delay;
};

// Channel order matters: entry i describes the i-th input connected to the mixer.
Params MixerParams(const std::vector<Channel>& channels) {
  Params params;
  auto* mixer = params.MutableExtension(AudioMixerParams::id);
  for (const Channel& c : channels) {
    auto* channel = mixer->add_channel();
    channel->set_level_db(c.level_db);
    channel->set_delay_in_samples(c.delay);
  }
  return params;
}

// One output of the mixer: "E" for an utterance end, else the samples.
struct Output {
  bool signal = false;
  std::vector<float> samples;
};

class AudioMixerTest : public testing::Test {
 protected:
  // A mixer over the given inputs; inputs_ keeps them alive.
  std::shared_ptr<AudioMixer> Mixer(const std::vector<Channel>& channels,
                                    std::vector<std::vector<ObjectPtr>> inputs) {
    auto mixer = std::make_shared<AudioMixer>();
    mixer->set_name("mix");
    // EXPECT rather than ASSERT, because ASSERT macros cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(mixer->Init(MixerParams(channels)).ok());
    for (auto& objects : inputs) {
      auto input = std::make_shared<ScriptedStream>(std::move(objects));
      inputs_.push_back(input);
      EXPECT_TRUE(mixer->Connect(input).ok());
    }
    return mixer;
  }

  // Collects outputs until the first error and leaves that status in end, so the caller can tell a
  // normal end of stream from a failure.
  std::vector<Output> ReadAll(AudioMixer* mixer, Res* end) {
    std::vector<Output> out;
    // The bound keeps a mixer that never reports an end from hanging the test.
    for (int i = 0; i < 100; ++i) {
      ObjectPtr object;
      *end = mixer->Read(&object);
      if (end->IsError()) break;
      Output o;
      if (dynamic_cast<const Signal*>(object.get()) != nullptr) {
        o.signal = true;
      } else {
        // The cast is to a reference, so an object that is neither a signal nor samples throws
        // instead of being read through null.
        o.samples = dynamic_cast<const Vector<float>&>(*object).values;
      }
      out.push_back(o);
    }
    return out;
  }

  std::vector<std::shared_ptr<InputStream>> inputs_;
};

TEST_F(AudioMixerTest, GainsBringInputsToThePowerOfInputZero) {
  // P0 = 4, P1 = 1.
  auto mixer = Mixer({{0, 0}, {6, 0}},
                     {{Samples({2, -2}), Samples({2, -2})},
                      {Samples({1, -1}), Samples({1, -1})}});
  Res end;
  std::vector<Output> out = ReadAll(mixer.get(), &end);
  EXPECT_TRUE(end.Is(END_OF_STREAM));
  // Repeats the gain formula for a power ratio of 4 / 1 and a 6 dB attenuation: 6.02 - 6 leaves
  // about 0.02 dB, hence a gain near 1.002.
  const float gain1 = static_cast<float>(
      std::sqrt(std::pow(10.0, (10.0 * std::log10(4.0) - 6.0) / 10.0)));
  EXPECT_NEAR(gain1, 1.002f, 0.001f);
  ASSERT_EQ(mixer->gains().size(), 2u);
  // Input 0 is compared with itself, so at level 0 its gain is exactly 1.
  EXPECT_EQ(mixer->gains()[0], 1.0f);
  EXPECT_FLOAT_EQ(mixer->gains()[1], gain1);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_THAT(out[0].samples, Pointwise(FloatNear(1e-6f), std::vector<float>{
                                            2 + gain1, -2 - gain1}));
  EXPECT_THAT(out[1].samples, Pointwise(FloatNear(1e-6f), std::vector<float>{
                                            2 + gain1, -2 - gain1}));
}

TEST_F(AudioMixerTest, MutedDelayedAndSilentInputs) {
  struct Case {
    std::string name;
    std::vector<Channel> channels;
    std::vector<std::vector<ObjectPtr>> inputs;
    std::vector<float> expected_gains;
    std::vector<std::vector<float>> expected;
  };
  // In the muted case the queues hold 3 and 2 samples, so the first output has 2 and the second
  // the remaining 1. With the delay, input 1 queues 0, 0, 0, 1, 1 and adds to the last two ones of
  // input 0. With unequal lengths, input 1 runs out after 3 samples while input 0 still has one
  // queued, which is not output.
  const Case cases[] = {
      {"muted input 1 is still consumed",
       {{0, 0}, {-1, 0}},
       {{Samples({1, 2, 3})}, {Samples({5, 5}), Samples({5})}},
       {1, 0},
       {{1, 2}, {3}}},
      {"delay 3 on input 1",
       {{0, 0}, {0, 3}},
       {{Samples({1, 1, 1, 1, 1})}, {Samples({1, 1})}},
       {1, 1},
       {{1, 1, 1, 2, 2}}},
      {"unequal lengths stop at the first end",
       {{0, 0}, {0, 0}},
       {{Samples({1, 1}), Samples({1, 1}), Samples({1, 1})}, {Samples({1, 1, 1})}},
       {1, 1},
       {{2, 2}, {2}}},
      {"input 0 all zeros mutes everything",
       {{0, 0}, {0, 0}},
       {{Samples({0, 0})}, {Samples({3, 4})}},
       {0, 0},
       {{0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto mixer = Mixer(c.channels, c.inputs);
    Res end;
    std::vector<Output> out = ReadAll(mixer.get(), &end);
    EXPECT_TRUE(end.Is(END_OF_STREAM)) << end.ToString();
    EXPECT_THAT(mixer->gains(), ElementsAreArray(c.expected_gains));
    ASSERT_EQ(out.size(), c.expected.size());
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_FALSE(out[i].signal);
      EXPECT_THAT(out[i].samples, ElementsAreArray(c.expected[i]));
    }
  }
}

// The first output uses both samples of input 1 and leaves two of input 0 queued. Refilling input
// 1 then meets the signal, which is output alone, and the two queued samples are mixed with the
// next vector.
TEST_F(AudioMixerTest, ASignalOnInput1LeavesAtOnce) {
  auto mixer = Mixer({{0, 0}, {0, 0}},
                     {{Samples({1, 1, 1, 1})},
                      {Samples({1, 1}), End(), Samples({1, 1})}});
  Res end;
  std::vector<Output> out = ReadAll(mixer.get(), &end);
  EXPECT_TRUE(end.Is(END_OF_STREAM));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_THAT(out[0].samples, ElementsAre(2, 2));
  EXPECT_TRUE(out[1].signal);
  EXPECT_THAT(out[2].samples, ElementsAre(2, 2));
}

TEST_F(AudioMixerTest, ConfigurationAndInputErrors) {
  AudioMixer unconnected;
  unconnected.set_name("mix");
  ASSERT_TRUE(unconnected.Init(MixerParams({{0, 0}})).ok());
  ObjectPtr out;
  Res none = unconnected.Read(&out);
  EXPECT_TRUE(none.Is(INITIALIZATION_ERROR));
  EXPECT_STREQ(none.Message(), "AudioMixer stream mix has no connected inputs");

  // Init accepts this configuration because no input is connected yet; the count is compared only
  // in Read.
  auto mismatch = Mixer({{0, 0}}, {{Samples({1})}, {Samples({1})}});
  Res count = mismatch->Read(&out);
  EXPECT_TRUE(count.Is(INITIALIZATION_ERROR));
  EXPECT_STREQ(count.Message(),
               "Invalid configuration - the number of AudioMixer channel "
               "descriptions (1) does not match the number of connected "
               "streams (2).  Update your configuration to have one connect "
               "statement per AudioMixer channel input and run again");

  // One step outside each end of the accepted range, placed on the second channel to show that
  // Init checks beyond the first.
  for (int64_t delay : {int64_t{-1}, AudioMixer::kMaxDelaySamples + 1}) {
    AudioMixer mixer;
    EXPECT_TRUE(mixer.Init(MixerParams({{0, 0}, {0, delay}})).Is(INITIALIZATION_ERROR));
  }
  AudioMixer negative;
  EXPECT_STREQ(negative.Init(MixerParams({{0, -3}})).Message(),
               "Invalid configuration - delay_in_samples must be a "
               "non-negative number.");

  // A foreign object fails the power measurement, naming its type.
  auto foreign = Mixer({{0, 0}}, {{Samples({1}), testing_util::MakeFrame(0)}});
  Res bad = foreign->Read(&out);
  EXPECT_TRUE(bad.Is(UNEXPECTED_INPUT));
  // Looks only for a part of the name, since the text typeid gives is up to the implementation.
  EXPECT_NE(std::string(bad.Message()).find("Frame"), std::string::npos)
      << bad.Message();

  // A failing input status reaches the caller.
  auto failing = std::make_shared<AudioMixer>();
  ASSERT_TRUE(failing->Init(MixerParams({{0, 0}})).ok());
  // The stream delivers one vector and then ends with this status. The power pass reads to the end
  // first, so the error surfaces on the very first Read and no samples are mixed.
  auto canceled = std::make_shared<ScriptedStream>(
      std::vector<ObjectPtr>{Samples({1})}, Res(STREAM_CANCELED));
  inputs_.push_back(canceled);
  ASSERT_TRUE(failing->Connect(canceled).ok());
  EXPECT_TRUE(failing->Read(&out).Is(STREAM_CANCELED));
}

}  // namespace
}  // namespace vesko
