/*
 * Runs the eavesdropper on prepared lists of objects and checks both what comes out of it and what
 * it leaves on disk. ListStream feeds the objects in, Drain reads them through, and the files are
 * examined after the stream has been destroyed, because that is when they are written. The fixture
 * gives each test its own directory, and Make creates the stream through the registry as a
 * pipeline would name it.
 */
#include "speech/vesko3/api/recognition_event_eavesdropper.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/android_log.h"
#include "base/logging.h"
#include "file/file.h"
#include "google/protobuf/text_format.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/vesko3/api/recognizer.pb.h"
#include "speech/vesko3/core/proto_file_utils.h"
#include "speech/vesko3/core/registry.h"

namespace vesko {
namespace {

// Hands out its objects in order, then END_OF_STREAM.
class ListStream : public InputStream {
 public:
  explicit ListStream(std::vector<ObjectPtr> objects) : objects_(std::move(objects)) {}
  Res Read(ObjectPtr* out) override {
    // The position stays at the end, so further reads keep returning END_OF_STREAM.
    if (next_ == objects_.size()) return Res(END_OF_STREAM, "");
    *out = objects_[next_++];
    return Res();
  }

 private:
  std::vector<ObjectPtr> objects_;
  size_t next_ = 0;
};

// The time serves as a label by which a test recognizes the event in the written file.
ObjectPtr Recognition(int64_t time_ms) {
  RecognitionEvent event;
  event.set_generation_time_ms(time_ms);
  return std::make_shared<MessageObject<RecognitionEvent>>(event);
}

ObjectPtr Decoder(int64_t end_time_usec) {
  DecoderEvent event;
  event.set_end_time_usec(end_time_usec);
  return std::make_shared<MessageObject<DecoderEvent>>(event);
}

// Wraps the given fields in the extension that Init looks for. A text that does not parse aborts
// the test program, since nothing after it would make sense.
Params EavesdropperParams(const std::string& text) {
  Params params;
  CHECK(google::protobuf::TextFormat::ParseFromString(
      "[vesko.RecognitionEventEavesdropperParams.id] { " + text + " }", &params));
  return params;
}

class RecognitionEventEavesdropperTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(testing::TempDir()) /
           ("eavesdropper_" +
            std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Clears what an earlier, aborted run may have left, so that checks for missing files and the
    // count of directory entries start from nothing.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // Creates the stream by its registered name, configured and connected.
  std::unique_ptr<RecognitionEventEavesdropper> Make(const std::string& params_text,
                                                     std::vector<ObjectPtr> input) {
    RecognitionEventEavesdropper* created = nullptr;
    CHECK(!ObjectRegistry::Instance::get()
               ->Instantiate("RecognitionEventEavesdropper", &created)
               .IsError());
    // The registry hands back a raw pointer; from here on the unique_ptr owns the stream, and
    // resetting or dropping it triggers the write.
    std::unique_ptr<RecognitionEventEavesdropper> stream(created);
    CHECK(!stream->Init(EavesdropperParams(params_text)).IsError());
    CHECK(stream->Connect(std::make_shared<ListStream>(std::move(input))).ok());
    return stream;
  }

  // Reads to the end; every object must come out as it went in.
  static void Drain(InputStream* stream, const std::vector<ObjectPtr>& expected) {
    ObjectPtr out;
    for (const ObjectPtr& object : expected) {
      ASSERT_FALSE(stream->Read(&out).IsError());
      // Compares the pointers, so the very same object must come out, not an equal copy.
      EXPECT_EQ(out, object);
    }
    EXPECT_EQ(stream->Read(&out).code(), END_OF_STREAM);
  }

  std::filesystem::path dir_;
};

TEST_F(RecognitionEventEavesdropperTest, RecordsEventsInOrderAndPassesEverythingOn) {
  // Two objects that must pass without being recorded: a message of another type, and an object
  // that is no message at all.
  auto other = std::make_shared<MessageObject<AudioEvent>>(AudioEvent());
  auto plain = std::make_shared<Vector<float>>(std::vector<float>{1.0f});
  const std::vector<ObjectPtr> input = {Recognition(1), other,         Decoder(7),
                                        Recognition(2), plain,         Recognition(3)};
  // Both encodings go through the same steps, with separate file names so that the second round
  // cannot read files of the first.
  for (bool binary : {false, true}) {
    SCOPED_TRACE(binary);
    const std::string events_file = Path(binary ? "events.bin" : "events.txt");
    const std::string decoder_file = Path(binary ? "decoder.bin" : "decoder.txt");
    {
      auto stream = Make("filename: '" + events_file + "' decoder_events_filename: '" +
                             decoder_file + "' binary: " + (binary ? "true" : "false"),
                         input);
      Drain(stream.get(), input);
      // Nothing is written before destruction.
      EXPECT_FALSE(file::Exists(events_file).ok());
    }
    RecognitionEventList events;
    DecoderEventList decoder_events;
    if (binary) {
      ASSERT_FALSE(ReadBinaryProto(events_file, &events).IsError());
      ASSERT_FALSE(ReadBinaryProto(decoder_file, &decoder_events).IsError());
    } else {
      ASSERT_FALSE(ReadTextProto(events_file, &events).IsError());
      ASSERT_FALSE(ReadTextProto(decoder_file, &decoder_events).IsError());
    }
    ASSERT_EQ(events.event_size(), 3);
    // The recognition events went in with times 1, 2 and 3 and other objects between them, so
    // event i must carry i + 1.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(events.event(i).generation_time_ms(), i + 1);
    ASSERT_EQ(decoder_events.event_size(), 1);
    EXPECT_EQ(decoder_events.event(0).end_time_usec(), 7);
  }
}

TEST_F(RecognitionEventEavesdropperTest, DecoderEventsNeedTheirFilename) {
  const std::vector<ObjectPtr> input = {Decoder(1), Recognition(5)};
  { Drain(Make("filename: '" + Path("events.txt") + "'", input).get(), input); }
  RecognitionEventList events;
  ASSERT_FALSE(ReadTextProto(Path("events.txt"), &events).IsError());
  EXPECT_EQ(events.event_size(), 1);
  // Counts the directory's entries: one file means that the decoder event passed through without
  // leaving a file of its own.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(RecognitionEventEavesdropperTest, InitErrors) {
  // Init fails both times below and leaves no filename, so destroying this stream writes nothing.
  RecognitionEventEavesdropper stream;
  Res missing = stream.Init(Params());
  EXPECT_EQ(missing.code(), INITIALIZATION_ERROR);
  EXPECT_STREQ(missing.Message(), "Params must contain RecognitionEventEavesdropperParams extension");
  // The extension is present this time, which takes Init past its first check to the one for the
  // filename.
  Res empty = stream.Init(EavesdropperParams("binary: true"));
  EXPECT_EQ(empty.code(), INITIALIZATION_ERROR);
  EXPECT_STREQ(empty.Message(), "Must specify a filename");
}

TEST_F(RecognitionEventEavesdropperTest, FailedWriteIsLoggedNotFatal) {
  std::vector<std::string> errors;
  // Collects error entries only, so the exact count below is not upset by messages of other
  // priorities.
  base_logging::SetAndroidLogHook([&errors](int prio, const char*, const char* text) {
    if (prio == ANDROID_LOG_ERROR) errors.push_back(text);
  });
  const std::vector<ObjectPtr> input = {Recognition(1)};
  // The events file lies in a directory that does not exist; the decoder
  // events file is then not attempted.
  {
    // The stream is a temporary that dies at the end of this statement. The failing write
    // therefore happens while the hook is still installed.
    Drain(Make("filename: '" + Path("missing/events.txt") + "' decoder_events_filename: '" +
                   Path("decoder.txt") + "'",
               input)
              .get(),
          input);
  }
  base_logging::SetAndroidLogHook(nullptr);
  // One failure gives one entry, as WriteEvents stops at the first file it cannot write.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], testing::HasSubstr("Failed to write the recorded events"));
  EXPECT_FALSE(file::Exists(Path("decoder.txt")).ok());
}

// Needs no fixture: the stream is neither configured nor connected, so no file is involved.
TEST(RecognitionEventEavesdropperStreamTest, ReadWithoutInputIsRefused) {
  RecognitionEventEavesdropper stream;
  ObjectPtr out;
  const Res status = stream.Read(&out);
  EXPECT_EQ(status.code(), INITIALIZATION_ERROR);
  EXPECT_THAT(std::string(status.Message()), testing::HasSubstr("is not connected"));
}

}  // namespace
}  // namespace vesko
