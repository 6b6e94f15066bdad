// The phone recognizer's segmenter: skip_frame_filtering passes every feature
// frame on while the flush signals still follow the decisions.
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "base/logging.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/frontend/base/join_tags_stream.h"
#include "speech/vesko3/frontend/base/stream_test_util.h"
#include "speech/vesko3/frontend/segmenter_stream.h"

namespace vesko {
namespace {

constexpr int64_t kMs = 1000000;

// Runs steps <s|n><ms>: feature frame k with a speech (s) or non-speech (n)
// decision at that time. Frames show as their index, flushes as F / Fs,
// empty-frame signals as X@<ms>.
std::string Segments(const SegmenterParams& segmenter_params,
                     const std::string& script) {
  std::vector<ObjectPtr> features, decisions;
  int index = 0;
  for (absl::string_view token : absl::StrSplit(script, ' ')) {
    int64_t ms = 0;
    CHECK(absl::SimpleAtoi(token.substr(1), &ms)) << token;
    auto feature = std::make_shared<Frame>();
    feature->index = index++;
    feature->timestamp = ms * kMs;
    feature->SetDimension(3);
    features.push_back(feature);
    auto decision = std::make_shared<TaggedObject<Frame>>("d");
    decision->timestamp = ms * kMs;
    decision->SetDimension(1);
    decision->channels[0][0] = token[0] == 's' ? 1.0f : 0.0f;
    decisions.push_back(decision);
  }
  Params params;
  *params.MutableExtension(SegmenterParams::id) = segmenter_params;
  SegmenterStream segmenter;
  segmenter.set_name("seg");
  EXPECT_TRUE(segmenter.Init(params).ok());
  CHECK(segmenter.Connect(std::make_shared<testing_util::ScriptedStream>(features)).ok());
  CHECK(segmenter.Connect(std::make_shared<testing_util::ScriptedStream>(decisions)).ok());
  std::vector<std::string> out;
  while (true) {
    ObjectPtr object;
    const Res res = segmenter.Read(&object);
    if (res.IsError()) {
      EXPECT_EQ(res.code(), END_OF_STREAM) << res;
      break;
    }
    if (auto* empty = dynamic_cast<const EmptyFrameSignal*>(object.get())) {
      out.push_back(absl::StrCat("X@", empty->timestamp / kMs));
    } else if (auto* frame = dynamic_cast<const Frame*>(object.get())) {
      out.push_back(absl::StrCat(frame->index));
    } else {
      out.push_back(testing_util::Describe(object));
    }
  }
  return absl::StrJoin(out, " ");
}

TEST(PhoneSegmenterStreamTest, SkipFrameFiltering) {
  // Silence, speech, a pause that ends the segment (1100 ms > 1000 ms),
  // then silence.
  const std::string script = "n0 n100 s200 n300 n1301 n1400";
  struct Case {
    bool skip;
    bool empty_frames;
    const char* expected;
  } cases[] = {
      {false, false, "2 F Fs"},
      {false, true, "X@0 X@100 2 F X@300 Fs X@1301 X@1400"},
      {true, false, "0 1 2 F 3 Fs 4 5"},
      {true, true, "0 1 2 F 3 Fs 4 5"},
  };
  for (const Case& c : cases) {
    SegmenterParams params;
    params.set_skip_frame_filtering(c.skip);
    params.set_send_empty_frames(c.empty_frames);
    EXPECT_EQ(Segments(params, script), c.expected)
        << c.skip << " " << c.empty_frames;
  }
  // A pause within the reset interval: the frames pass at once instead of
  // being held until speech resumes.
  SegmenterParams skip;
  skip.set_skip_frame_filtering(true);
  EXPECT_EQ(Segments(skip, "s0 n250 n500 s750"), "0 F 1 2 3");
  EXPECT_EQ(Segments(skip, "s0 n250 n500"), "0 F 1 2");
  EXPECT_EQ(Segments(SegmenterParams(), "s0 n250 n500"), "0 F");
}

}  // namespace
}  // namespace vesko
