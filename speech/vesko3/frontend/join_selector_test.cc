/*
 * Scripted input streams are connected to a selector and its outputs are read back one by one, so
 * the tests cover the slicing together with the merging of signals done by the base class. Ranges
 * turns pairs into parameters and MakeSelector expects Init to accept them, so ranges that Init
 * must refuse are tested on a bare JoinSelector instead. Failures that depend on frame sizes show
 * up only on reading.
 */
#include "speech/vesko3/frontend/join_selector.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/frontend/base/stream_test_util.h"

namespace vesko {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing_util::End;
using testing_util::MakeFrame;
using testing_util::ReadAll;
using testing_util::ScriptedStream;
using testing_util::Start;

// With a first value of 100 * i, as MakeSelector passes it, an expected value tells its origin:
// 101 is element 1 of input 1.
std::vector<float> Iota(int n, float first) {
  std::vector<float> v(n);
  for (int i = 0; i < n; ++i) v[i] = first + i;
  return v;
}

// The pairs are unsigned like the values given to the setters, so a test writes a negative bound
// as its 32-bit pattern: 0xFFFFFFFF is read by the selector as -1.
Params Ranges(std::vector<std::pair<uint32_t, uint32_t>> ranges) {
  Params params;
  JoinSelectorParams* join = params.MutableExtension(JoinSelectorParams::id);
  for (auto [begin, end] : ranges) {
    JoinerRange* range = join->add_range();
    range->set_begin(begin);
    range->set_end(end);
  }
  return params;
}

// A selector over one utterance of one frame per input (sizes as given).
std::shared_ptr<JoinSelector> MakeSelector(const Params& params,
                                           const std::vector<int>& sizes) {
  auto selector = std::make_shared<JoinSelector>();
  selector->set_name("js");
  Res res = selector->Init(params);
  EXPECT_TRUE(res.ok()) << res.ToString();
  for (size_t i = 0; i < sizes.size(); ++i) {
    // Input 0 is tagged "a" and the others "b", which lets a test see whose tag the joined frame
    // carries.
    EXPECT_TRUE(selector
                    ->Connect(std::make_shared<ScriptedStream>(std::vector<ObjectPtr>{
                        Start(),
                        MakeFrame(3, i == 0 ? "a" : "b", Iota(sizes[i], 100 * i)),
                        End()}))
                    .ok());
  }
  return selector;
}

// The cases cover whole frames, an inner slice, an empty slice next to a used one, a slice that
// ends exactly at the frame size, and an empty input frame. In the third case 5 to 5 adds nothing
// and 1 to 3 takes 101 and 102 from the second input.
TEST(JoinSelectorTest, RangesTable) {
  struct Case {
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    std::vector<int> sizes;
    std::vector<float> expected;
  };
  std::vector<float> both = Iota(13, 0);
  for (float v : Iota(26, 100)) both.push_back(v);
  const Case cases[] = {
      {{{0, 0}, {0, 0}}, {13, 26}, both},
      {{{2, 5}}, {13}, {2, 3, 4}},
      {{{5, 5}, {1, 3}}, {13, 4}, {101, 102}},
      {{{12, 13}, {0, 0}}, {13, 1}, {12, 100}},
      {{{0, 0}, {0, 0}}, {0, 2}, {100, 101}},
  };
  for (const Case& c : cases) {
    auto selector = MakeSelector(Ranges(c.ranges), c.sizes);
    ObjectPtr object;
    // Two inputs each send a start and an end signal, yet one of each is expected from the joined
    // stream.
    ASSERT_TRUE(selector->Read(&object).ok());
    EXPECT_EQ(testing_util::Describe(object), "S");
    ASSERT_TRUE(selector->Read(&object).ok());
    auto* frame = dynamic_cast<const Frame*>(object.get());
    ASSERT_NE(frame, nullptr);
    EXPECT_THAT(frame->channels[0], ElementsAreArray(c.expected));
    EXPECT_EQ(frame->Dimension(), static_cast<int>(c.expected.size()));
    EXPECT_EQ(frame->index, 3);
    EXPECT_EQ(frame->timestamp, 3000);
    EXPECT_EQ(TagOf(object), "a");
    ASSERT_TRUE(selector->Read(&object).ok());
    EXPECT_EQ(testing_util::Describe(object), "E");
  }
}

TEST(JoinSelectorTest, InvalidRangeIsLogged) {
  speech::TestLogCapture log;
  JoinSelector selector;
  selector.set_name("js");
  // Init returns at the first bad range, so 5 to 2 is logged and 7 to 1 is never reached.
  Res res = selector.Init(Ranges({{0, 0}, {5, 2}, {7, 1}}));
  EXPECT_EQ(res.code(), INITIALIZATION_ERROR);
  // The explanation goes to the log only; the status carries just the code.
  EXPECT_STREQ(res.Message(), "");
  EXPECT_THAT(log.Text(), HasSubstr("js: Invalid range: 5 to 2"));
  EXPECT_THAT(log.Text(), ::testing::Not(HasSubstr("7 to 1")));
  // Compared as signed values: an end of 2^32 - 1 lies before a begin of 0.
  EXPECT_EQ(selector.Init(Ranges({{0, 0xFFFFFFFFu}})).code(),
            INITIALIZATION_ERROR);
  EXPECT_TRUE(selector.Init(Ranges({{3, 3}})).ok());
  // Having no ranges at all is accepted here, and the mismatch with the inputs appears only once a
  // frame is computed.
  EXPECT_TRUE(selector.Init(Params()).ok());
}

TEST(JoinSelectorTest, StepsThatDoNotFitFail) {
  Res end;
  // No ranges for two inputs.
  auto no_ranges = MakeSelector(Params(), {13, 13});
  // The start signal does not pass through ComputeFrame, so it still comes out before the failing
  // step.
  EXPECT_THAT(ReadAll(no_ranges.get(), &end), ElementsAre("S"));
  EXPECT_EQ(end.code(), UNEXPECTED_INPUT);
  EXPECT_STREQ(end.Message(), "js: 2 input frames for 0 ranges.");
  // A range past the end of its frame, and one that begins below 0.
  auto past = MakeSelector(Ranges({{0, 0}, {2, 6}}), {13, 5});
  EXPECT_THAT(ReadAll(past.get(), &end), ElementsAre("S"));
  EXPECT_EQ(end.code(), UNEXPECTED_INPUT);
  EXPECT_STREQ(end.Message(),
               "js: range 2 to 6 does not fit input 1 of 5 values.");
  // Read as -1 to 2, this range is in order and gets through Init, so the refusal comes from the
  // begin < 0 test in ComputeFrame.
  auto negative = MakeSelector(Ranges({{0xFFFFFFFFu, 2}}), {13});
  EXPECT_THAT(ReadAll(negative.get(), &end), ElementsAre("S"));
  EXPECT_EQ(end.code(), UNEXPECTED_INPUT);
}

TEST(JoinSelectorTest, Registered) {
  std::unique_ptr<Object> object(
      ObjectRegistry::Instance::get()->Create("JoinSelector"));
  EXPECT_NE(dynamic_cast<JoinSelector*>(object.get()), nullptr);
}

}  // namespace
}  // namespace vesko
