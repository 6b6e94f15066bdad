// The phone recognizer's log creator: the metadata it alone carries reaches
// the fields its recognizer log adds for them.
#include <deque>

#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/vesko3/logs/log_creator-internal.h"
#include "speech/vesko3/logs/logged_meta_data.pb.h"

namespace vesko {
namespace {

Loggable MetaData(const char* text) {
  LoggedMetaData m;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &m)) << text;
  Loggable item;
  *item.MutableExtension(LoggedMetaData::log_id) = m;
  return item;
}

TEST(PhoneLogCreatorTest, ChangelistAndDenormLogCopiedLaterItemsWin) {
  const std::deque<Loggable> snapshot = {
      MetaData("recognizer_languagepack_model_info_label_changelist: 11 "
               "denorm_log { denorm_ref_name: 'a' denorm_ref_name: 'b' }"),
      MetaData("denorm_log { denorm_ref_name: 'c' } spoken_language: 'en'"),
  };
  speech::logs::RecognizerLog log;
  CreateRecognizerLog(false, snapshot, &log);
  EXPECT_EQ(log.recognizer_languagepack_model_info_changelist(), 11);
  // Messages are copied whole, replacing the earlier value.
  ASSERT_EQ(log.denormalization_log().denorm_ref_name_size(), 1);
  EXPECT_EQ(log.denormalization_log().denorm_ref_name(0), "c");
  EXPECT_EQ(log.spoken_language(), "en");

  speech::logs::RecognizerLog without;
  CreateRecognizerLog(false, {MetaData("spoken_language: 'de'")}, &without);
  EXPECT_FALSE(without.has_recognizer_languagepack_model_info_changelist());
  EXPECT_FALSE(without.has_denormalization_log());
}

}  // namespace
}  // namespace vesko
