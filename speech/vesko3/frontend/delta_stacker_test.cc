/*
 * Drives whole utterances through DeltaStacker and compares the stacked frames with derivatives
 * computed separately in double precision or by hand. RunStacker wraps the input frames in start
 * and end signals, initialises and connects a stacker, and reads until the status is no longer ok,
 * collecting labels for order and values for content. Other tests cover the inner stream names,
 * failures coming from inner streams, and creation through the registry.
 */
#include "speech/vesko3/frontend/delta_stacker.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/frontend/base/stream_test_util.h"
#include "speech/vesko3/frontend/delta.pb.h"
#include "speech/vesko3/frontend/join_selector.pb.h"

namespace vesko {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing_util::End;
using testing_util::MakeFrame;
using testing_util::ScriptedStream;
using testing_util::Start;

using Frames = std::vector<std::vector<float>>;

// The regression derivative of an utterance, edge frames repeated, in double
// precision.
Frames ReferenceDelta(const Frames& x, int reach) {
  const int n = static_cast<int>(x.size());
  double norm = 0;
  // For reach 2 the norm is 2 * (1 + 4) = 10.
  for (int i = 1; i <= reach; ++i) norm += 2.0 * i * i;
  Frames d(n, std::vector<float>(x[0].size()));
  for (int t = 0; t < n; ++t) {
    for (size_t j = 0; j < x[0].size(); ++j) {
      double sum = 0;
      for (int i = 1; i <= reach; ++i) {
        // Clamping the index repeats the edge frames: at t = 0 with reach 2 both left neighbours
        // are frame 0. The utterance must have at least one frame.
        sum += i * (x[std::min(t + i, n - 1)][j] - x[std::max(t - i, 0)][j]);
      }
      d[t][j] = static_cast<float>(sum / norm);
    }
  }
  return d;
}

// Signals get a label but no entry in frames, so after a leading "S" frame t has label t + 1.
struct Outputs {
  std::vector<std::string> labels;  // "S", "E" or the frame index
  Frames frames;
  Res end;
};

Outputs RunStacker(const Params& params, const Frames& input,
               const std::string& name = "deltas") {
  std::vector<ObjectPtr> objects = {Start()};
  for (size_t t = 0; t < input.size(); ++t) {
    objects.push_back(MakeFrame(static_cast<int>(t), "x", input[t]));
  }
  objects.push_back(End());
  auto stacker = std::make_shared<DeltaStacker>();
  stacker->set_name(name);
  Res res = stacker->Init(params);
  EXPECT_TRUE(res.ok()) << res.ToString();
  EXPECT_TRUE(stacker->Connect(std::make_shared<ScriptedStream>(objects)).ok());
  Outputs run;
  ObjectPtr object;
  // The status is stored before it is tested, so run.end keeps the one that stopped the loop, be
  // it the normal end or a failure.
  while ((run.end = stacker->Read(&object)).ok()) {
    if (auto* frame = dynamic_cast<const Frame*>(object.get())) {
      run.labels.push_back(std::to_string(frame->index));
      run.frames.push_back(frame->channels[0]);
      // The joined frame must keep the tag, index and timestamp of its static frame although it
      // comes out later.
      EXPECT_EQ(TagOf(object), "x");
      EXPECT_EQ(frame->timestamp, 1000 * frame->index);
    } else {
      run.labels.push_back(testing_util::Describe(object));
    }
  }
  return run;
}

Frames Utterance(int n, int size) {
  Frames x(n, std::vector<float>(size));
  for (int t = 0; t < n; ++t) {
    // The quadratic gives a slope that changes with t, 0.6 t - 2 away from the edges, so the
    // second derivative is not zero. The offset j tells the static values apart and cancels in the
    // derivatives.
    for (int j = 0; j < size; ++j) x[t][j] = 0.3f * t * t - 2.0f * t + j;
  }
  return x;
}

TEST(DeltaStackerTest, DefaultsStackStaticDeltaAndAcceleration) {
  const Frames x = Utterance(7, 13);
  const Outputs run = RunStacker(Params(), x);
  EXPECT_EQ(run.end.code(), END_OF_STREAM);
  ASSERT_THAT(run.labels,
              ElementsAre("S", "0", "1", "2", "3", "4", "5", "6", "E"));
  const Frames d = ReferenceDelta(x, 2);
  // The second derivative repeats the edge frames of d, not of x, because the second Delta sees
  // only the output of the first.
  const Frames a = ReferenceDelta(d, 2);
  for (int t = 0; t < 7; ++t) {
    // The defaults give 3 blocks of 13 values. The static block is copied and compared exactly;
    // the derivatives are summed in float and need a tolerance.
    ASSERT_EQ(run.frames[t].size(), 39u);
    for (int j = 0; j < 13; ++j) {
      EXPECT_EQ(run.frames[t][j], x[t][j]);
      EXPECT_NEAR(run.frames[t][13 + j], d[t][j], 1e-5) << t << " " << j;
      EXPECT_NEAR(run.frames[t][26 + j], a[t][j], 1e-5) << t << " " << j;
    }
  }
}

TEST(DeltaStackerTest, OrderZeroAndInnerNames) {
  Params order0;
  order0.MutableExtension(DeltaStackerParams::id)->set_order(0);
  // Frames of 4 values pass although the deltas expect 13 by default, because order 0 builds no
  // Delta to check the size.
  const Frames x = Utterance(3, 4);
  const Outputs run = RunStacker(order0, x);
  EXPECT_THAT(run.labels, ElementsAre("S", "0", "1", "2", "E"));
  EXPECT_EQ(run.frames, x);

  DeltaStacker stacker;
  stacker.set_name("deltas");
  ASSERT_TRUE(stacker.Init(Params()).ok());
  EXPECT_THAT(stacker.InnerNames(),
              ElementsAre("deltas_static", "deltas_delta0", "deltas_delta1",
                          "deltas_join"));
  // A second Init on the same stacker replaces the graph, so no name of the earlier deltas is
  // left.
  ASSERT_TRUE(stacker.Init(order0).ok());
  EXPECT_THAT(stacker.InnerNames(),
              ElementsAre("deltas_static", "deltas_join"));
}

TEST(DeltaStackerTest, OwnRangesAndInnerParams) {
  // Reach 1 on frames of 3 values; the static block's first value and the
  // whole first derivative.
  Params params;
  params.MutableExtension(DeltaStackerParams::id)->set_order(1);
  params.MutableExtension(DeltaParams::id)->set_reach(1);
  params.MutableExtension(DeltaParams::id)->set_input_size(3);
  JoinSelectorParams* join = params.MutableExtension(JoinSelectorParams::id);
  // An end of 1 keeps only the first static value, and the range without limits keeps all 3
  // derivative values, so each output has 4.
  join->add_range()->set_end(1);
  join->add_range();
  const Frames x = {{1, 2, 3}, {3, 2, 1}, {9, 9, 9}};
  const Outputs run = RunStacker(params, x);
  ASSERT_EQ(run.frames.size(), 3u);
  // With reach 1 the derivative is (next - previous) / 2. Frame 0 stands in for its own left
  // neighbour: (3 - 1) / 2 = 1, (2 - 2) / 2 = 0, (1 - 3) / 2 = -1. Frame 1 gives (9 - 1) / 2 = 4,
  // then 3.5 and 3.
  EXPECT_THAT(run.frames[0], ElementsAre(1, 1, 0, -1));
  EXPECT_THAT(run.frames[1], ElementsAre(3, 4, 3.5, 3));
  EXPECT_THAT(run.frames[2], ElementsAre(9, 3, 3.5, 4));

  // Inner failures come out unchanged: a join with too few ranges, and the
  // deltas' size check.
  params.MutableExtension(JoinSelectorParams::id)->mutable_range()->RemoveLast();
  // Init still succeeds with too few ranges; the failure shows only once frames reach the join,
  // after the start signal has passed.
  Outputs short_join = RunStacker(params, x);
  EXPECT_THAT(short_join.labels, ElementsAre("S"));
  EXPECT_STREQ(short_join.end.Message(),
               "deltas_join: 2 input frames for 1 ranges.");
  // The frames agree with each other at 14 values but not with the output size of 13 taken from
  // input_size.
  Outputs mismatch = RunStacker(Params(), Utterance(6, 14));
  EXPECT_THAT(mismatch.labels, ElementsAre("S"));
  EXPECT_STREQ(mismatch.end.Message(),
               "Frame size mismatch, left=14, right=14, output=13");
}

TEST(DeltaStackerTest, InitFailuresAndRegistration) {
  DeltaStacker stacker;
  stacker.set_name("deltas");
  ObjectPtr object;
  EXPECT_EQ(stacker.Read(&object).code(), INITIALIZATION_ERROR);
  Params params;
  params.MutableExtension(DeltaParams::id)->set_input_size(-2);
  Res res = stacker.Init(params);
  EXPECT_EQ(res.code(), INITIALIZATION_ERROR);
  // The prefix shows that the negative size is refused by the first inner Delta, and that its
  // status is returned as it is.
  EXPECT_THAT(res.Message(), ::testing::StartsWith("deltas_delta0: "));
  // The unique_ptr takes over the created object, and the cast confirms that the registered name
  // leads to this class.
  std::unique_ptr<Object> created(
      ObjectRegistry::Instance::get()->Create("DeltaStacker"));
  EXPECT_NE(dynamic_cast<DeltaStacker*>(created.get()), nullptr);
}

}  // namespace
}  // namespace vesko
