/*
 * Drives JoinInputStream and DelayStream with scripted inputs and checks both what comes out and
 * how often the inputs were read or closed. ScriptStream is the source in these tests; ReadJoin
 * and ReadDelay turn one read into a string, so that texts, a tag or an error code can be compared
 * in one line. Where counters are checked, the test holds its own shared pointer to the input,
 * because a join lets go of its inputs after a successful Close. The last test parses an extension
 * of Params from text format.
 */
#include <memory>
#include <string>
#include <vector>

#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/pipeline/delay_stream.h"
#include "speech/vesko3/pipeline/file_params.pb.h"
#include "speech/vesko3/pipeline/join_input_stream.h"

namespace vesko {
namespace {

// Produces the named objects "<prefix>0", "<prefix>1", ... (`count` of
// them, tagged when `tag` is set), then `end`; counts reads and closes.
class ScriptStream : public InputStream {
 public:
  ScriptStream(std::string prefix, int count, Res end = Res(END_OF_STREAM),
               std::string tag = "")
      : prefix_(std::move(prefix)), count_(count), end_(end), tag_(tag) {}
  Res Read(ObjectPtr* out) override {
    // Counted before the end check, so a failing read counts as well: with a count of 1, two reads
    // give one object, one end and reads == 2.
    ++reads;
    // next_ no longer moves here, so each later read returns end_ again. A count of 0 fails from
    // the first read on.
    if (count_ >= 0 && next_ >= count_) return end_;
    std::string value = prefix_ + std::to_string(next_++);
    if (tag_.empty()) {
      *out = std::make_shared<String>(value);
    } else {
      auto tagged = std::make_shared<TaggedObject<String>>(tag_);
      tagged->value = value;
      *out = tagged;
    }
    return Res();
  }
  Res Close() override {
    ++closes;
    return close_status;
  }
  int reads = 0;
  int closes = 0;
  // Returned by each Close; a test may change it between two calls. The default is not an error.
  Res close_status;

 private:
  std::string prefix_;
  int count_;  // -1: never ends
  int next_ = 0;
  Res end_;
  std::string tag_;
};

std::string TextOf(const ObjectPtr& object) {
  // The cast gives null for a null object and for an object of another type, so both read as
  // "<null>".
  auto s = std::dynamic_pointer_cast<const String>(object);
  return s ? s->value : "<null>";
}

// Reads a join once: its entries' texts and tag, or the status code.
std::string ReadJoin(JoinInputStream* join) {
  ObjectPtr object;
  Res status = join->Read(&object);
  if (status.IsError()) return "error " + std::to_string(status.code());
  auto joined = std::dynamic_pointer_cast<const JoinInputStream::Joined>(object);
  if (joined == nullptr) return "<not joined>";
  std::string text = "[" + joined->tag() + "]";
  for (const auto& entry : joined->values) text += " " + TextOf(entry);
  return text;
}

TEST(JoinInputStreamTest, Reads) {
  const std::string eos = "error " + std::to_string(END_OF_STREAM);
  // One join per case: reads holds the expected results of consecutive ReadJoin calls, input_reads
  // the number of reads each input has seen after all of them, failing ones included.
  struct Case {
    std::string name;
    std::vector<std::shared_ptr<ScriptStream>> inputs;
    std::vector<std::string> reads;
    std::vector<int> input_reads;
  };
  const std::vector<Case> cases = {
      // Empty joins for ever would never end a session.
      {"no inputs", {}, {"error " + std::to_string(INITIALIZATION_ERROR)}, {}},
      {"first ends first",
       {std::make_shared<ScriptStream>("a", 1),
        std::make_shared<ScriptStream>("b", 5)},
       {"[] a0 b0", eos},
       {2, 1}},
      // The object of the first input read in the failing call is lost.
      {"second ends first",
       {std::make_shared<ScriptStream>("a", 5),
        std::make_shared<ScriptStream>("b", 1)},
       {"[] a0 b0", eos, eos},
       {3, 3}},
      {"tag of the first entry",
       {std::make_shared<ScriptStream>("a", 5, Res(END_OF_STREAM), "left"),
        std::make_shared<ScriptStream>("b", 5)},
       {"[left] a0 b0"},
       {1, 1}},
      {"later tags ignored",
       {std::make_shared<ScriptStream>("a", 5),
        std::make_shared<ScriptStream>("b", 5, Res(END_OF_STREAM), "right")},
       {"[] a0 b0"},
       {1, 1}},
      {"other errors pass",
       {std::make_shared<ScriptStream>("a", 0, Res(STREAM_BROKEN))},
       {"error " + std::to_string(STREAM_BROKEN)},
       {1}},
  };
  for (const Case& c : cases) {
    JoinInputStream join;
    for (const auto& input : c.inputs) ASSERT_FALSE(join.Connect(input).IsError());
    // Reads run on past an error where a case lists several, which shows that the end is reported
    // again and not only once.
    for (const std::string& expected : c.reads) {
      EXPECT_EQ(ReadJoin(&join), expected) << c.name;
    }
    // Tells how far a failing read got: in "first ends first" the second call stops at input 0,
    // leaving 2 and 1 reads; in "second ends first" both later calls still take an object from
    // input 0, leaving 3 and 3.
    for (size_t i = 0; i < c.input_reads.size(); ++i) {
      EXPECT_EQ(c.inputs[i]->reads, c.input_reads[i]) << c.name << " " << i;
    }
  }
}

// Two inputs fail with different codes, so the result shows which failure wins: b comes before c
// in connection order, hence STREAM_BROKEN.
TEST(JoinInputStreamTest, CloseReportsTheFirstFailureAndKeepsInputs) {
  auto a = std::make_shared<ScriptStream>("a", 5);
  auto b = std::make_shared<ScriptStream>("b", 5);
  auto c = std::make_shared<ScriptStream>("c", 5);
  b->close_status = Res(STREAM_BROKEN, "b");
  c->close_status = Res(INITIALIZATION_ERROR, "c");
  {
    JoinInputStream join;
    for (const auto& input : {a, b, c}) ASSERT_FALSE(join.Connect(input).IsError());
    Res status = join.Close();
    EXPECT_TRUE(status.Is(STREAM_BROKEN));
    // c follows the failing b, so its count proves that a failure does not cut the closing short.
    EXPECT_EQ(c->closes, 1);
    // Still connected: reads go on.
    EXPECT_EQ(ReadJoin(&join), "[] a0 b0 c0");
    // With both failures removed the second Close succeeds, which is what makes the join drop its
    // inputs.
    b->close_status = Res();
    c->close_status = Res();
    EXPECT_FALSE(join.Close().IsError());
    // Inputs dropped: the destructor's Close closes nothing more, and a read
    // is refused.
    EXPECT_EQ(ReadJoin(&join), "error " + std::to_string(INITIALIZATION_ERROR));
  }
  // One close from each explicit Close call; a third would mean that the destructor still reached
  // the input.
  EXPECT_EQ(a->closes, 2);
}

// Reads a delay stream once: the object's text or the status code.
std::string ReadDelay(DelayStream* delay) {
  ObjectPtr object;
  Res status = delay->Read(&object);
  if (status.IsError()) return "error " + std::to_string(status.code());
  return TextOf(object);
}

TEST(DelayStreamTest, PassesFirstInputOnceSecondHasEnded) {
  auto first = std::make_shared<ScriptStream>("a", 2);
  auto second = std::make_shared<ScriptStream>("b", 3);
  DelayStream delay;
  ASSERT_FALSE(delay.Connect(first).IsError());
  ASSERT_FALSE(delay.Connect(second).IsError());
  EXPECT_EQ(ReadDelay(&delay), "a0");
  EXPECT_EQ(second->reads, 4);  // three dropped, then the end
  EXPECT_EQ(ReadDelay(&delay), "a1");
  // This end comes from the first input, which has run out after two objects.
  EXPECT_EQ(ReadDelay(&delay), "error " + std::to_string(END_OF_STREAM));
  // Once its end has been seen, the second input is not read again.
  EXPECT_EQ(second->reads, 4);
  // Closing a delay stream leaves its inputs alone.
  EXPECT_FALSE(delay.Close().IsError());
  EXPECT_EQ(first->closes + second->closes, 0);
}

TEST(DelayStreamTest, SecondAlreadyEndedDrainsNothing) {
  auto first = std::make_shared<ScriptStream>("a", 2);
  auto second = std::make_shared<ScriptStream>("b", 0);
  DelayStream delay;
  ASSERT_FALSE(delay.Connect(first).IsError());
  ASSERT_FALSE(delay.Connect(second).IsError());
  EXPECT_EQ(ReadDelay(&delay), "a0");
  // The single read is the one that finds the end; no object had to be dropped.
  EXPECT_EQ(second->reads, 1);
}

TEST(DelayStreamTest, SecondInputErrorIsReturnedAndDrainingResumes) {
  // Two objects, then STREAM_BROKEN on every later read.
  auto first = std::make_shared<ScriptStream>("a", 2);
  auto second = std::make_shared<ScriptStream>("b", 2, Res(STREAM_BROKEN));
  DelayStream delay;
  ASSERT_FALSE(delay.Connect(first).IsError());
  ASSERT_FALSE(delay.Connect(second).IsError());
  EXPECT_EQ(ReadDelay(&delay), "error " + std::to_string(STREAM_BROKEN));
  EXPECT_EQ(ReadDelay(&delay), "error " + std::to_string(STREAM_BROKEN));
  // The first call reads b0, b1 and the error, three reads; the second call tries again and gets
  // the error at once, the fourth.
  EXPECT_EQ(second->reads, 4);
  // Nothing may be taken from the first input before the second has ended, or that object would be
  // lost with the error.
  EXPECT_EQ(first->reads, 0);
}

TEST(DelayStreamTest, NeedsExactlyTwoInputs) {
  DelayStream delay;
  EXPECT_EQ(ReadDelay(&delay), "error " + std::to_string(INITIALIZATION_ERROR));
  // With one input a read must fail just as with none.
  ASSERT_FALSE(delay.Connect(std::make_shared<ScriptStream>("a", 1)).IsError());
  ObjectPtr object;
  Res status = delay.Read(&object);
  EXPECT_TRUE(status.Is(INITIALIZATION_ERROR));
  EXPECT_STREQ(status.Message(),
               "Exactly two streams must be connected to DelayStream");
  ASSERT_FALSE(delay.Connect(std::make_shared<ScriptStream>("b", 1)).IsError());
  // The limit is enforced when connecting, so a third input is refused before any read.
  status = delay.Connect(std::make_shared<ScriptStream>("c", 1));
  EXPECT_TRUE(status.Is(STREAM_NOT_CONNECTABLE));
  EXPECT_STREQ(status.Message(),
               "Can't connect more than 2 streams to DelayStream");
}

TEST(FileParamsTest, ParsesAsParamsExtension) {
  Params params;
  // The bracketed name is the full name of the extension field, which text format resolves among
  // the linked descriptors.
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      "[vesko.FileParams.id] { filename: \"audio.raw\" }", &params));
  EXPECT_EQ(params.GetExtension(FileParams::id).filename(), "audio.raw");
}

}  // namespace
}  // namespace vesko
