// The loggable forms of timeline events and tags.
#include <string>

#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"
#include "logs/proto/speech/service/timeline_event.pb.h"
#include "speech/testing/message_test_util.h"
#include "speech/vesko3/core/loggable.pb.h"
#include "speech/vesko3/logs/backend_recognizer_event_wrapper.pb.h"
#include "speech/vesko3/logs/loggable_tag.pb.h"

namespace vesko {
namespace {

using google::protobuf::util::MessageDifferencer;
using speech::logs::timeline::BackendRecognizerEvent;
using speech_testing::Bytes;
using speech_testing::Hex;

TEST(BackendRecognizerEventWrapperTest, LoggableParsesBackToTheSameWrapper) {
  BackendRecognizerEventWrapper wrapper;
  wrapper.set_timestamp_ms(1700000000123);
  BackendRecognizerEvent* event = wrapper.mutable_event();
  event->set_type(BackendRecognizerEvent::DECODER);
  event->set_end_time_usec(30000);
  event->set_duration_usec(1234);

  Loggable loggable;
  *loggable.MutableExtension(BackendRecognizerEventWrapper::log_id) = wrapper;
  // Calling MutableExtension is enough to mark the tag as present; without it no bytes would be
  // written for the tag.
  loggable.MutableExtension(LoggableTag::log_id);  // the empty tag

  // A key is the field number * 8 + 2 for a length-delimited value: 62700942 gives 501607538, a
  // five-byte varint that starts with 0xF2. The 0x00 after it is the empty tag's length, and five
  // bytes of the wrapper's key make 11. The wrapper's content is checked by parsing instead.
  const std::string bytes = loggable.SerializeAsString();
  // The empty tag (field 62700942), then the wrapper under field 62700943.
  EXPECT_EQ(Hex(bytes.substr(0, 11)), Hex(Bytes({0xF2, 0xD8, 0x97, 0xEF, 0x01, 0x00, 0xFA,
                                                 0xD8, 0x97, 0xEF, 0x01})));

  Loggable parsed;
  ASSERT_TRUE(parsed.ParseFromString(bytes));
  ASSERT_TRUE(parsed.HasExtension(BackendRecognizerEventWrapper::log_id));
  EXPECT_TRUE(MessageDifferencer::Equals(
      parsed.GetExtension(BackendRecognizerEventWrapper::log_id), wrapper));
  EXPECT_TRUE(parsed.HasExtension(LoggableTag::log_id));
  // The tag message must come back present while its text stays unset.
  EXPECT_FALSE(parsed.GetExtension(LoggableTag::log_id).has_tag());
}

}  // namespace
}  // namespace vesko
