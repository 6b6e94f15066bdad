// The timeline format: defaults and field order.
#include <string>

#include "google/protobuf/descriptor.h"
#include "gtest/gtest.h"
#include "logs/proto/speech/service/timeline_event.pb.h"
#include "speech/testing/message_test_util.h"

namespace speech {
namespace logs {
namespace timeline {
namespace {

using speech_testing::Bytes;
using speech_testing::ExpectUnsetValues;
using speech_testing::Hex;

TEST(TimelineEventTest, UnsetEnumsReadTheirFirstValue) {
  ExpectUnsetValues(BackendRecognizerEvent::default_instance(), {{"type", "FRAME_ARRIVED"}});
  // The first value is number 1 here, so an unset type cannot be told from a real FRAME_ARRIVED by
  // its value alone.
  EXPECT_EQ(BackendRecognizerEvent().type(), 1);
  ExpectUnsetValues(LanguageSelectionDecision::default_instance(),
                    {{"decision_type", "DECISION_PARTIAL"}});
  ExpectUnsetValues(EndpointerEvent::default_instance(),
                    {{"end_of_utterance_type", "ACOUSTIC_SILENCE"}});
  ExpectUnsetValues(LanguageSelectionDetails::default_instance(),
                    {{"recognizer_cancel_reason", "CANCEL_OTHER_SELECTED"}});
}

TEST(TimelineEventTest, BackendEventIsDeclaredBeforeFrontendButWrittenAfter) {
  // The descriptor lists fields in the order of declaration, which is what the two index checks
  // rely on.
  const google::protobuf::Descriptor* descriptor = TimelineEvent::descriptor();
  EXPECT_EQ(descriptor->field(5)->name(), "backend_recognizer_event");
  EXPECT_EQ(descriptor->field(6)->name(), "frontend_event");
  TimelineEvent event;
  // Calling the mutable getter is enough to mark a sub-message as present, even when it stays
  // empty. The output follows field numbers, not the order of these calls: 0x32 is field 6 and
  // 0x3A is field 7, each with length 0.
  event.mutable_backend_recognizer_event();
  event.mutable_frontend_event();
  EXPECT_EQ(Hex(event.SerializeAsString()), Hex(Bytes({0x32, 0x00, 0x3A, 0x00})));
}

TEST(TimelineEventTest, ValueOfAnOutsideServiceIsKeptUnknown) {
  // InputEvent.Event 1 and TimelineEvent.Type 4 are not defined here.
  // Unknown fields are written after the known ones.
  const std::string bytes = Bytes({0x1A, 0x02, 0x08, 0x01, 0x10, 0x04});
  // The input is field 3 holding an inner field 1 set to 1, then field 2 set to 4. Field 2 comes
  // last because it ends up unknown; with the two swapped, the output would no longer match the
  // input byte for byte.
  TimelineEvent event;
  ASSERT_TRUE(event.ParseFromString(bytes));
  EXPECT_FALSE(event.has_type());
  // The inner value is unknown to the sub-message, which keeps it among its own unknown fields.
  EXPECT_FALSE(event.input_event().has_event());
  EXPECT_EQ(Hex(event.SerializeAsString()), Hex(bytes));
}

TEST(TimelineEventTest, FileHoldsEighteenMessages) {
  const google::protobuf::FileDescriptor* file = TimelineLog::descriptor()->file();
  int messages = 0;
  for (int i = 0; i < file->message_type_count(); ++i) {
    // Counts each top-level message and those directly inside it. A message nested deeper would
    // not be counted.
    messages += 1 + file->message_type(i)->nested_type_count();
  }
  EXPECT_EQ(messages, 18);
}

}  // namespace
}  // namespace timeline
}  // namespace logs
}  // namespace speech
