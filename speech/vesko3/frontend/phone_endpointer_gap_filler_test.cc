// The phone recognizer's gap filler: the flag that marks everything after the
// first speech frame as speech, and its statuses with messages.
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/frontend/base/signal.h"
#include "speech/vesko3/frontend/base/stream_test_util.h"
#include "speech/vesko3/frontend/endpointer_gap_filler.h"

namespace vesko {
namespace {

ObjectPtr Decision(int index, float value) {
  auto frame = std::make_shared<Frame>();
  frame->index = index;
  // The LL suffix makes the product 64 bits wide: in a 32-bit int it would overflow from index 215
  // on.
  frame->timestamp = index * 10000000LL;
  frame->channels[0] = {value};
  return frame;
}

// A source with room for one object. It reports END_OF_STREAM whenever the slot is empty and
// delivers again once next is refilled, so a test can drain the filler after each input.
struct Source : InputStream {
  Res Read(ObjectPtr* out) override {
    if (next == nullptr) return Res(END_OF_STREAM);
    *out = std::move(next);
    // The slot must be empty before the next Read, or the same object would be delivered twice.
    next = nullptr;
    return Res();
  }
  ObjectPtr next;
};

Params FillerParams(bool all_frames, bool after_detection) {
  Params params;
  EndpointerGapFillerParams* filler =
      params.MutableExtension(EndpointerGapFillerParams::id);
  filler->set_process_all_frames(all_frames);
  filler->set_process_all_as_speech_after_detection(after_detection);
  return params;
}

// For each input object what it released ("k=v" frames, signal names),
// joined by spaces.
std::vector<std::string> Released(const Params& params,
                                  std::vector<ObjectPtr> input) {
  EndpointerGapFiller filler;
  filler.set_name("gaps");
  EXPECT_TRUE(filler.Init(params).ok());
  auto source = std::make_shared<Source>();
  EXPECT_TRUE(filler.Connect(source).ok());
  std::vector<std::string> steps;
  for (ObjectPtr& object : input) {
    // Each object is offered alone and the filler is read until it has nothing more to give. What
    // comes out thus belongs to this input, and the step shows whether a frame was held or passed
    // at once.
    source->next = std::move(object);
    std::vector<std::string> out;
    while (true) {
      ObjectPtr got;
      Res res = filler.Read(&got);
      if (res.IsError()) {
        // END_OF_STREAM only means that the slot is empty. Another error is recorded as "!" and
        // its code, so it shows up in the comparison.
        if (res.code() != END_OF_STREAM) out.push_back(absl::StrCat("!", res.code()));
        break;
      }
      out.push_back(testing_util::Describe(got));
    }
    // An input that released nothing still adds an entry, the empty string, so steps stays aligned
    // with the input list.
    steps.push_back(absl::StrJoin(out, " "));
  }
  return steps;
}

TEST(PhoneEndpointerGapFillerTest, AllSpeechAfterDetection) {
  struct Case {
    const char* name;
    bool after_detection;
    std::vector<ObjectPtr> input;
    std::vector<std::string> steps;
  };
  // In the last case frame 1 is a pause after speech: its step is empty, and it comes out as
  // speech together with frame 2, once speech has resumed. With the flag set, the same pause frame
  // leaves at once as 1=1. Frames before the first speech stay 0 either way, also after an
  // utterance start.
  const Case cases[] = {
      {"after the first speech frame nothing is held",
       true,
       {Decision(0, 0), Decision(1, 1), Decision(2, 0), Decision(3, 0),
        testing_util::End()},
       {"0=0", "1=1", "2=1", "3=1", "E"}},
      {"an utterance start rearms the detection",
       true,
       {Decision(0, 1), Decision(1, 0), testing_util::Start(), Decision(0, 0),
        Decision(1, 1), Decision(2, 0)},
       {"0=1", "1=1", "S", "0=0", "1=1", "2=1"}},
      {"a flush after detection passes, as no frame is held",
       true,
       {Decision(0, 1), Decision(1, 0), std::make_shared<FlushSignal>(true)},
       {"0=1", "1=1", "Fs"}},
      {"unset, pauses are held as before",
       false,
       {Decision(0, 1), Decision(1, 0), Decision(2, 1)},
       {"0=1", "", "1=1 2=1"}},
  };
  for (const Case& c : cases) {
    // The first flag is false in each case because Init refuses both flags together.
    EXPECT_EQ(Released(FillerParams(false, c.after_detection), c.input), c.steps)
        << c.name;
  }
}

TEST(PhoneEndpointerGapFillerTest, InitStatuses) {
  struct Case {
    bool with_params;
    bool all_frames;
    bool after_detection;
    int code;
    const char* message;
  } cases[] = {
      {false, false, false, INITIALIZATION_ERROR,
       "gaps: Invalid base params. Does not contain EndpointerGapFillerParams "
       "extension."},
      {true, true, true, INITIALIZATION_ERROR,
       "gaps: Unable to set both process_all_frames and "
       "process_all_as_speech_after_detection"},
      {true, true, false, 0, ""},
      {true, false, true, 0, ""},
  };
  // Each flag is accepted alone and only the pair is refused. An accepted Init has code 0 and an
  // empty message.
  for (const Case& c : cases) {
    EndpointerGapFiller filler;
    filler.set_name("gaps");
    // Without the extension the two flags of the case play no part, as plain Params are passed.
    const Res res = filler.Init(
        c.with_params ? FillerParams(c.all_frames, c.after_detection) : Params());
    EXPECT_EQ(res.code(), c.code) << c.message;
    // Compares the whole message, including the stream name in front, so the name has to be set
    // before Init.
    EXPECT_STREQ(res.Message(), c.message);
  }
}

}  // namespace
}  // namespace vesko
