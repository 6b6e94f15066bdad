/*
 * These tests feed scripted events through StabilityBinnerStream and compare what comes out as
 * short strings. Event and its wrappers build the input, ReadAll drains the stream, and Describe
 * turns each object into text, so an expected list shows dropped, passed and rebinned events at
 * once. A new stream is made for each case because the binner keeps history between reads.
 */
#include "speech/vesko3/decoder/stability_binner_stream.h"

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "gtest/gtest.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/vesko3/api/recognizer.pb.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/decoder/stability_binner_params.pb.h"
#include "speech/vesko3/frontend/base/stream_test_util.h"

namespace vesko {
namespace {

using testing_util::ParamsWith;
using testing_util::ScriptedStream;
using Parts = std::vector<std::pair<std::string, double>>;

// A recognition event with a partial result of `parts` (text, stability;
// a negative stability stays unset), and a final result when `result`.
ObjectPtr Event(const Parts& parts, bool partial = true, bool result = false) {
  RecognitionEvent e;
  if (result) e.mutable_result()->add_hypothesis()->set_text("final");
  if (partial) {
    PartialResult* p = e.mutable_partial_result();
    // Describe expects this value in every partial result, so the two must change together.
    p->set_end_time_usec(77);
    for (const auto& [text, stability] : parts) {
      PartialPart* part = p->add_part();
      part->set_text(text);
      if (stability >= 0) part->set_stability(stability);
    }
  }
  return std::make_shared<MessageObject<RecognitionEvent>>(e);
}
ObjectPtr Partial(const Parts& parts) { return Event(parts); }
ObjectPtr Result() { return Event({}, /*partial=*/false, /*result=*/true); }
ObjectPtr Decoder() { return std::make_shared<MessageObject<DecoderEvent>>(DecoderEvent()); }

// "P[text@bin|...]" for a partial result (R in front with a final result),
// "R" for a final result only, "D" for a decoder event.
std::string Describe(const ObjectPtr& o) {
  // Null is handled first so that it shows up as "null" and not as the "?" of an unknown type.
  if (o == nullptr) return "null";
  if (dynamic_cast<const MessageObject<DecoderEvent>*>(o.get())) return "D";
  const auto* r = dynamic_cast<const MessageObject<RecognitionEvent>*>(o.get());
  if (r == nullptr) return "?";
  const RecognitionEvent& e = r->message();
  std::string text = e.has_result() ? "R" : "";
  if (e.has_partial_result()) {
    EXPECT_EQ(e.partial_result().end_time_usec(), 77);  // other fields kept
    std::vector<std::string> parts;
    for (const PartialPart& p : e.partial_result().part()) {
      parts.push_back(absl::StrCat(p.text(), "@", p.stability()));
    }
    absl::StrAppend(&text, "P[", absl::StrJoin(parts, "|"), "]");
  }
  return text;
}

// Reads the stream to its end; descriptions of what came out.
std::vector<std::string> ReadAll(StabilityBinnerStream* stream) {
  // Stops at the first status that is not OK, whatever its code; a test that cares about the code
  // has to call Read itself.
  std::vector<std::string> out;
  ObjectPtr object;
  while (stream->Read(&object).ok()) out.push_back(Describe(object));
  return out;
}

// A stability falls to the highest bin that it reaches, or to 0 below all of them. With 0.01 and
// 0.9, a (0.95) goes to 0.9, b (0.6) and c (0.3) both go to 0.01 and are joined as "bc", and d
// (0.005) goes to 0. The second row shows that neither the order of the bins nor a double space
// matters. In the tab row the only bin is 0.5, so a and b join there and c and d join at 0.
TEST(StabilityBinnerStreamTest, BinsFromParameters) {
  const Parts parts = {{"a", 0.95}, {"b", 0.6}, {"c", 0.3}, {"d", 0.005}};
  struct Case {
    const char* params;
    std::string expected;
  } cases[] = {
      {"", "P[a@0.9|bc@0.01|d@0]"},                // the default "0.01 0.9"
      {"bins: '0.9  0.01'", "P[a@0.9|bc@0.01|d@0]"},
      {"bins: '0.5\t0.9'", "P[ab@0.5|cd@0]"},      // a tab does not separate
      {"bins: 'x'", "P[abcd@0]"},                  // atof gives 0
      {"bins: ' 0.2 '", "P[abc@0.2|d@0]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    StabilityBinnerStream stream;
    ASSERT_TRUE(stream.Init(testing_util::ParamsWith<StabilityBinnerParams>(c.params)).ok());
    ASSERT_TRUE(stream.Connect(std::make_shared<ScriptedStream>(std::vector<ObjectPtr>{
                                   Partial(parts)}))
                    .ok());
    EXPECT_EQ(ReadAll(&stream), std::vector<std::string>{c.expected});
  }
}

TEST(StabilityBinnerStreamTest, InitFailures) {
  // An empty string and one of spaces alone both leave no piece after the split.
  for (const char* params : {"bins: ''", "bins: '   '"}) {
    SCOPED_TRACE(params);
    speech::TestLogCapture log;
    StabilityBinnerStream stream;
    EXPECT_EQ(stream.Init(testing_util::ParamsWith<StabilityBinnerParams>(params)).code(),
              INITIALIZATION_ERROR);
    // The parameters' text form follows the line break.
    const std::string expected =
        absl::StrCat("Must provide at least one bin in config:\nbins: \"",
                     std::string(params).substr(7, strlen(params) - 8), "\"\n");
    // The expected text reuses what stands between the quotes of params. The opening "bins: '"
    // takes 7 characters and the closing quote one more, so "bins: '   '" with its 11 characters
    // yields the 3 spaces.
    EXPECT_NE(log.Text().find(expected), std::string::npos) << log.Text();
  }
  speech::TestLogCapture log;
  StabilityBinnerStream stream;
  EXPECT_EQ(stream.Init(Params()).code(), INITIALIZATION_ERROR);
  EXPECT_NE(log.Text().find("Must specify StabilityBinnerParams extension"), std::string::npos);
}

TEST(StabilityBinnerStreamTest, EventsInAndOut) {
  const Parts ab = {{"a", 0.95}, {" b", 0.5}};
  // 0.5 and 0.6 both lie between 0.01 and 0.9, so this bins just like ab.
  const Parts ab_later = {{"a", 0.95}, {" b", 0.6}};  // the same bins
  // " b" has risen to 0.95 and joins "a" in the 0.9 bin, which makes it a change.
  const Parts abc = {{"a", 0.95}, {" b", 0.95}, {" c", 0.5}};
  const Parts empty_texts = {{"", 0.95}, {"", 0.5}};
  struct Case {
    const char* what;
    std::vector<ObjectPtr> input;
    std::vector<std::string> expected;
  } cases[] = {
      {"unchanged partials are dropped",
       {Partial(ab), Partial(ab_later), Partial(abc), Partial(abc)},
       {"P[a@0.9| b@0.01]", "P[a b@0.9| c@0.01]"}},
      {"a result clears the history",
       {Partial(ab), Result(), Partial(ab), Partial(ab)},
       {"P[a@0.9| b@0.01]", "R", "P[a@0.9| b@0.01]"}},
      {"a result with a partial is always handed on",
       {Partial(ab), Event(ab, true, true), Event(ab, true, true)},
       {"P[a@0.9| b@0.01]", "RP[a@0.9| b@0.01]", "RP[a@0.9| b@0.01]"}},
      {"decoder events and null objects pass and change nothing",
       {Partial(ab), Decoder(), nullptr, Partial(ab_later)},
       {"P[a@0.9| b@0.01]", "D", "null"}},
      {"a part without stability counts 0",
       {Partial({{"a", 0.95}, {" b", -1}})}, {"P[a@0.9| b@0]"}},
      {"parts of empty text bin to none, handed on after parts",
       {Partial(empty_texts), Partial(ab), Partial(empty_texts), Partial(empty_texts)},
       {"P[a@0.9| b@0.01]", "P[]"}},
  };
  // In the last row the first event is dropped, as an empty binned form equals the empty history.
  // After ab the same input is a change and comes out as "P[]", and its repeat is dropped again.
  // In the decoder row the final partial is missing from the output because the objects in between
  // do not reset the history.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StabilityBinnerStream stream;
    // Empty parameters still carry the extension, so Init succeeds with the default bins.
    ASSERT_TRUE(stream.Init(testing_util::ParamsWith<StabilityBinnerParams>("")).ok());
    ASSERT_TRUE(stream.Connect(std::make_shared<ScriptedStream>(c.input)).ok());
    EXPECT_EQ(ReadAll(&stream), c.expected);
  }
}

// Compares pointers, so a copy with equal content would fail.
TEST(StabilityBinnerStreamTest, PassesOtherObjectsWithoutCopyAndEndsWithTheInput) {
  const ObjectPtr result = Result();
  const ObjectPtr decoder = Decoder();
  StabilityBinnerStream stream;
  ASSERT_TRUE(stream.Init(testing_util::ParamsWith<StabilityBinnerParams>("")).ok());
  ASSERT_TRUE(stream
                  .Connect(std::make_shared<ScriptedStream>(std::vector<ObjectPtr>{result, decoder},
                                                            Res(STREAM_CANCELED)))
                  .ok());
  ObjectPtr out;
  ASSERT_TRUE(stream.Read(&out).ok());
  EXPECT_EQ(out, result);
  ASSERT_TRUE(stream.Read(&out).ok());
  EXPECT_EQ(out, decoder);
  // The input's own status comes back unchanged instead of turning into a plain end of stream.
  EXPECT_EQ(stream.Read(&out).code(), STREAM_CANCELED);
}

}  // namespace
}  // namespace vesko
