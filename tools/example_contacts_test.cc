// The contacts example end to end without Java: the build-time model set,
// one recognizer, and a session whose recognition context carries the
// user's contacts; a name that is not a vocabulary word is recognized.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/vesko3/api/zorbel_recognizer.h"
#include "tools/example_contacts.h"
#include "tools/example_models.h"
#include "tools/testing/example_session.h"

namespace vesko {
namespace example_models {
namespace {

speech::common::RecognitionContext TopContacts(const std::vector<std::string>& names) {
  speech::common::RecognitionContext context;
  auto* request = context.add_request_context();
  request->set_type(speech::common::RequestContext::TOP_CONTACTS);
  for (const std::string& name : names) {
    request->mutable_top_contacts_context()->add_top_contact()->set_name(name);
  }
  return context;
}

TEST(ExampleContactsTest, SessionContactIsRecognizedWithItsWordsInTimeOrder) {
  const std::string dir = EXAMPLE_CONTACTS_DIR;
  const std::string pipeline = dir + "/example_contacts_recognizer.txt";
  ResourceManager* raw_manager = nullptr;
  ASSERT_FALSE(CreateResourceManagerFromFile(pipeline, {dir}, &raw_manager));
  const std::unique_ptr<ResourceManager> manager(raw_manager);
  EventRecorder recorder;
  ZorbelRecognizer recognizer;
  recognizer.AddCallback(&recorder);
  ASSERT_EQ(recognizer.InitFromFile(pipeline, manager.get()), 0);

  RenderOptions options;
  options.seed = 31;
  const Utterance audio = RenderSpelled({"bako", "kosa", "nodi"}, options);
  SampleReader reader(audio.samples);
  recognizer.SetAudioReader(&reader);
  RecognizerSessionParams params;
  params.set_sample_rate(kSampleRate);
  *params.mutable_recognition_context() =
      TopContacts({"Kosa Nodi", "Kosa Mudi", "Lesa Runo"});
  speech::logs::RecognizerLog log;
  EXPECT_EQ(recognizer.Run(params, &log), STATUS_SUCCESS);
  recognizer.SetAudioReader(nullptr);

  const std::vector<RecognitionEvent> events = recorder.Take();
  ASSERT_FALSE(events.empty());
  const RecognitionEvent& last = events.back();
  ASSERT_EQ(last.event_type(), RecognitionEvent::RECOGNITION_COMPLETED);
  EXPECT_EQ(last.status(), STATUS_SUCCESS);
  ASSERT_GT(last.result().hypothesis_size(), 0);
  const Hypothesis& top = last.result().hypothesis(0);
  EXPECT_EQ(top.text(), "bako Kosa Nodi");

  // The three words are aligned in time order, each starting no later than
  // its rendered centre. (The class FST puts a name's second word label on
  // the first word's last unit, so "Kosa" ends a unit early.)
  const std::vector<std::pair<int64_t, int64_t>> spans = ItemSpans(audio);
  ASSERT_EQ(spans.size(), 3u);
  std::vector<const AlignmentProto::Segment*> words;
  for (const AlignmentProto::Segment& s : top.word_align().segment()) {
    if (s.olabel() != 0) words.push_back(&s);
  }
  ASSERT_EQ(words.size(), 3u) << top.word_align().ShortDebugString();
  const double frame = top.word_align().frame_duration();
  const char* expected[] = {"bako", "Kosa", "Nodi"};
  for (size_t i = 0; i < words.size(); ++i) {
    EXPECT_EQ(words[i]->olabel_str(), expected[i]);
    const double centre =
        static_cast<double>(spans[i].first + spans[i].second) / 2 / kSampleRate;
    EXPECT_LE(words[i]->start() * frame, centre) << expected[i];
    EXPECT_GT(words[i]->end(), words[i]->start()) << expected[i];
    if (i > 0) EXPECT_GE(words[i]->start(), words[i - 1]->end()) << expected[i];
  }
  EXPECT_NEAR(words[0]->start() * frame, static_cast<double>(spans[0].first) / kSampleRate,
              0.1);
  EXPECT_GE(words[2]->end() * frame,
            static_cast<double>(spans[2].first + spans[2].second) / 2 / kSampleRate);
}

}  // namespace
}  // namespace example_models
}  // namespace vesko
