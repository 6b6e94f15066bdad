/*
 * Feeds the gap filler one object at a time and records what each one released, so a held frame
 * shows up as an empty step and its later release under the object that caused it. Steps puts an
 * object into Source, reads the filler until it reports an error, and then supplies the next
 * object to the same filler, whose state carries over.
 */
#include "speech/vesko3/frontend/endpointer_gap_filler.h"

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/frontend/base/signal.h"
#include "speech/vesko3/frontend/base/stream_test_util.h"

namespace vesko {
namespace {

using testing_util::End;
using testing_util::Start;

ObjectPtr Decision(int index, float value) {
  auto frame = std::make_shared<Frame>();
  frame->index = index;
  frame->timestamp = index * 10000000LL;
  frame->channels[0] = {value};
  return frame;
}

// One-object source driven step by step, so each test sees what every input
// object released.
struct Source : InputStream {
  Res Read(ObjectPtr* out) override {
    // An empty slot reports END_OF_STREAM. That ends the inner loop of Steps but not the run: once
    // next is set again, the same filler reads on.
    if (next == nullptr) return Res(END_OF_STREAM);
    *out = std::move(next);
    next = nullptr;
    return Res();
  }
  ObjectPtr next;
};

Params WithFiller(bool all_frames) {
  Params params;
  params.MutableExtension(EndpointerGapFillerParams::id)
      ->set_process_all_frames(all_frames);
  return params;
}

// For each input object, what it released ("k=v" frames, signal names, or
// "!code" for a failed step), joined by spaces.
std::vector<std::string> Steps(const Params& params, std::vector<ObjectPtr> input) {
  EndpointerGapFiller filler;
  filler.set_name("gaps");
  EXPECT_TRUE(filler.Init(params).ok());
  auto source = std::make_shared<Source>();
  EXPECT_TRUE(filler.Connect(source).ok());
  std::vector<std::string> steps;
  for (ObjectPtr& object : input) {
    source->next = std::move(object);
    std::vector<std::string> out;
    // One input can release several objects: the speech frame after a two-frame pause gives three,
    // and an utterance end gives the held frames plus the signal. Running dry adds nothing to the
    // step, while any other error is recorded and also ends it.
    while (true) {
      ObjectPtr got;
      Res res = filler.Read(&got);
      if (res.IsError()) {
        if (res.code() != END_OF_STREAM) out.push_back(absl::StrCat("!", res.code()));
        break;
      }
      out.push_back(testing_util::Describe(got));
    }
    steps.push_back(absl::StrJoin(out, " "));
  }
  return steps;
}

TEST(EndpointerGapFillerTest, Cases) {
  const std::string unexpected = absl::StrCat("!", UNEXPECTED_INPUT);
  struct Case {
    const char* name;
    bool all_frames;
    std::vector<ObjectPtr> input;
    std::vector<std::string> steps;
  };
  // In the flush case frame 1 stays held across the failed signal, so speech at frame 2 releases
  // both. In the 0.5 case frame 1 fails before it is held, so no output carries index 1, and frame
  // 2 waits alone for the end.
  const Case cases[] = {
      {"pauses inside speech are bridged",
       false,
       {Decision(0, 0), Decision(1, 1), Decision(2, 0), Decision(3, 0),
        Decision(4, 1), Decision(5, 0), End()},
       {"0=0", "1=1", "", "", "2=1 3=1 4=1", "", "5=0 E"}},
      {"leading silence leaves at once; start rearms",
       false,
       {Decision(0, 0), Decision(1, 0), Decision(2, 1), Decision(3, 0), Start(),
        Decision(0, 0), Decision(1, 1)},
       {"0=0", "1=0", "2=1", "", "3=0 S", "0=0", "1=1"}},
      {"process_all_frames",
       true,
       {Decision(0, 0), Decision(1, 1), Decision(2, 0), End()},
       {"0=1", "1=1", "2=1", "E"}},
      {"flush inside a pause fails, outside passes",
       false,
       {std::make_shared<FlushSignal>(true), Decision(0, 1), Decision(1, 0),
        std::make_shared<FlushSignal>(true), Decision(2, 1)},
       {"Fs", "0=1", "", unexpected, "1=1 2=1"}},
      {"a decision of 0.5 fails the read",
       false,
       {Decision(0, 1), Decision(1, 0.5f), Decision(2, 0), End()},
       {"0=1", unexpected, "", "2=0 E"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Steps(WithFiller(c.all_frames), c.input), c.steps) << c.name;
  }
}

// Params() carries no extension at all, so Init leaves at its first check, before it reads a flag.
TEST(EndpointerGapFillerTest, InitNeedsItsParams) {
  EndpointerGapFiller filler;
  filler.set_name("gaps");
  Res res = filler.Init(Params());
  EXPECT_EQ(res.code(), INITIALIZATION_ERROR);
  EXPECT_STREQ(res.Message(), "");
}

}  // namespace
}  // namespace vesko
