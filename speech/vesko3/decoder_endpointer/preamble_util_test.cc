/*
 * Checks how a hotword at the start of a recognition text is removed, detected and returned as a
 * prefix, and how PreambleFstParams resources are built and looked up. One detector works by
 * regex; the other delegates to a denormalizer or, when given one, a hotword normalizer, and both
 * go through the same three operations. Output arguments are often preset to the opposite of the
 * expected result, so a call that writes nothing is noticed. The resource tests build from text
 * protos into a shared manager and a session manager.
 */
#include "speech/vesko3/decoder_endpointer/preamble_util.h"

#include <memory>
#include <string>
#include <vector>

#include "base/logging.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/text_norm/normalizers/hotword-normalizer.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/resource/preamble_fst_params.pb.h"
#include "speech/vesko3/resource/resource.pb.h"

namespace vesko {
namespace preamble_util {
namespace {

// The second hypothesis starts with a hotword on purpose: a detector that looked past the top one
// would report true for inputs such as "play" and fail the tests.
RecognitionResult ResultWithTop(const std::string& prenorm) {
  RecognitionResult result;
  result.add_hypothesis()->set_prenorm_text(prenorm);
  result.add_hypothesis()->set_prenorm_text("ok zorbel second");
  return result;
}

// Deletes a leading "ok " and fails on "fail".
class ToyDenormalizer : public RuntimeNormalizer {
 public:
  Res Normalize(NormalizedText* text) const override {
    if (text->text() == "fail") return Res(INITIALIZATION_ERROR, "toy failure");
    // The detector has to hand over plain text with no decoded words attached.
    EXPECT_EQ(text->decoded_words_size(), 0);
    // rfind with position 0 can only match at the very start, so this is a prefix test: "ok play"
    // becomes "play", while "play ok " stays as it is.
    if (text->text().rfind("ok ", 0) == 0) text->set_text(text->text().substr(3));
    return Res();
  }
};

TEST(RegexHotwordDetectorTest, RemoveAndContain) {
  std::unique_ptr<HotwordDetectorWithRegex> detector = CreateRegexHotwordDetector();
  struct Case {
    std::string text;
    std::string removed;
  };
  // Where both strings are equal, no hotword is expected. Those rows show that the match is
  // case-sensitive, must end with the whole word (not "zorbelx") and must stand at the start; the
  // others show that tags before or inside the phrase go with it.
  const std::vector<Case> cases = {
      {"ok zorbel what time is it", "what time is it"},
      {"<s> hey zorbel", ""},
      {"okay <noise> zorbel play", "play"},
      {"okay zorbelx play", "okay zorbelx play"},
      {"OK Zorbel play", "OK Zorbel play"},
      {"play ok zorbel", "play ok zorbel"},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    EXPECT_FALSE(detector->RemoveHotword(&text).IsError());
    EXPECT_EQ(text, c.removed) << c.text;
    bool contains = false;
    EXPECT_FALSE(detector->ContainsHotword(ResultWithTop(c.text), &contains).IsError());
    // Detection must agree with removal, so the expected value is derived: "<s> hey zorbel"
    // shrinks to an empty string and counts as containing one, "play ok zorbel" is unchanged and
    // does not.
    EXPECT_EQ(contains, c.removed != c.text) << c.text;
  }

  // The prefix keeps the space after the hotword, so prefix and remaining text add up to the
  // input: "hey zorbel " plus "play music". Text without a hotword must clear what the previous
  // call left behind.
  std::string prefix = "stale";
  EXPECT_FALSE(detector->GetHotwordPrefix("hey zorbel play music", &prefix).IsError());
  EXPECT_EQ(prefix, "hey zorbel ");
  EXPECT_FALSE(detector->GetHotwordPrefix("play music", &prefix).IsError());
  EXPECT_EQ(prefix, "");
  EXPECT_FALSE(detector->GetHotwordPrefix("ok zorbel", &prefix).IsError());
  EXPECT_EQ(prefix, "ok zorbel");
}

TEST(RegexHotwordDetectorTest, TestedTextWithoutHypotheses) {
  std::unique_ptr<HotwordDetectorWithRegex> detector = CreateRegexHotwordDetector();
  // Only the non-speech hypothesis is filled in, which makes it the text under test while the
  // hypothesis list is empty.
  RecognitionResult nonspeech;
  nonspeech.mutable_nonspeech_hypothesis()->mutable_hypothesis()->set_prenorm_text(
      "ok zorbel");
  bool contains = false;
  EXPECT_FALSE(detector->ContainsHotword(nonspeech, &contains).IsError());
  EXPECT_TRUE(contains);
  // With a hypothesis the non-speech one is not consulted.
  nonspeech.add_hypothesis()->set_prenorm_text("play");
  EXPECT_FALSE(detector->ContainsHotword(nonspeech, &contains).IsError());
  EXPECT_FALSE(contains);

  // An entirely empty result is no error; it has to overwrite the preset true.
  contains = true;
  EXPECT_FALSE(detector->ContainsHotword(RecognitionResult(), &contains).IsError());
  EXPECT_FALSE(contains);
}

TEST(DenormalizerHotwordDetectorTest, WithoutNormalizers) {
  // With neither normalizer each operation succeeds and behaves as if the text held no hotword.
  std::unique_ptr<HotwordDetectorWithDenormalizer> detector =
      CreateDenormalizerHotwordDetector(nullptr, nullptr);
  std::string text = "ok zorbel play";
  EXPECT_FALSE(detector->RemoveHotword(&text).IsError());
  EXPECT_EQ(text, "ok zorbel play");
  bool contains = true;
  EXPECT_FALSE(detector->ContainsHotword(ResultWithTop("ok zorbel play"), &contains).IsError());
  EXPECT_FALSE(contains);
  std::string prefix = "stale";
  EXPECT_FALSE(detector->GetHotwordPrefix("ok zorbel play", &prefix).IsError());
  EXPECT_EQ(prefix, "");
}

TEST(DenormalizerHotwordDetectorTest, WithARuntimeNormalizer) {
  ToyDenormalizer toy;
  std::unique_ptr<HotwordDetectorWithDenormalizer> detector =
      CreateDenormalizerHotwordDetector(&toy, nullptr);
  std::string text = "ok play";
  EXPECT_FALSE(detector->RemoveHotword(&text).IsError());
  EXPECT_EQ(text, "play");
  bool contains = false;
  EXPECT_FALSE(detector->ContainsHotword(ResultWithTop("ok play"), &contains).IsError());
  EXPECT_TRUE(contains);
  EXPECT_FALSE(detector->ContainsHotword(ResultWithTop("play"), &contains).IsError());
  EXPECT_FALSE(contains);
  // The expected prefix is exactly the part the toy deletes: "ok play" is reduced to "play", which
  // leaves "ok ".
  std::string prefix;
  EXPECT_FALSE(detector->GetHotwordPrefix("ok play", &prefix).IsError());
  EXPECT_EQ(prefix, "ok ");

  // Normalizer failures come back from every operation.
  text = "fail";
  Res status = detector->RemoveHotword(&text);
  EXPECT_EQ(status.code(), INITIALIZATION_ERROR);
  // Code and message both have to arrive unchanged from the normalizer, and the caller's text must
  // survive the failure.
  EXPECT_STREQ(status.Message(), "toy failure");
  EXPECT_EQ(text, "fail");
  EXPECT_EQ(detector->ContainsHotword(ResultWithTop("fail"), &contains).code(),
            INITIALIZATION_ERROR);
  EXPECT_EQ(detector->GetHotwordPrefix("fail", &prefix).code(), INITIALIZATION_ERROR);
}

TEST(DenormalizerHotwordDetectorTest, WithTheHotwordNormalizer) {
  Params params;
  params.MutableExtension(HotwordNormalizerParams::id)->add_hotword_phrase("ok zorbel");
  std::unique_ptr<speech::HotwordNormalizer> hotword = speech::CreateHotwordNormalizer(params);
  // Stops here on null, because the detector would then fall back on the toy, as in the test
  // above, and the later checks would examine the wrong normalizer.
  ASSERT_NE(hotword, nullptr);
  ToyDenormalizer toy;
  // The hotword normalizer takes the denormalizer's place.
  std::unique_ptr<HotwordDetectorWithDenormalizer> detector =
      CreateDenormalizerHotwordDetector(&toy, hotword.get());

  // Unlike the regex detector, this path accepts "OK" in capitals, although the phrase was
  // configured in lower case.
  std::string text = "OK <noise> zorbel play";
  EXPECT_FALSE(detector->RemoveHotword(&text).IsError());
  EXPECT_EQ(text, "play");
  bool contains = false;
  // Text already tagged as a hotword counts, even though "x" is not the configured phrase.
  EXPECT_FALSE(
      detector->ContainsHotword(ResultWithTop("<hotword> x </hotword> play"), &contains)
          .IsError());
  EXPECT_TRUE(contains);
  // The toy alone would shorten "ok play" and so report a hotword; false proves that it is not
  // consulted.
  EXPECT_FALSE(detector->ContainsHotword(ResultWithTop("ok play"), &contains).IsError());
  EXPECT_FALSE(contains);
  std::string prefix;
  EXPECT_FALSE(detector->GetHotwordPrefix("ok zorbel play", &prefix).IsError());
  EXPECT_EQ(prefix, "ok zorbel ");
}

ResourceDef Def(const std::string& text) {
  ResourceDef def;
  // Aborts on malformed text, so that a typo in a test's definition cannot pass for a resource
  // that failed to build.
  CHECK(google::protobuf::TextFormat::ParseFromString(text, &def)) << text;
  return def;
}

TEST(PreambleFstParamsResourceTest, SharedAndSessionCopies) {
  ResourceManager manager;
  ASSERT_FALSE(ResourceManager::BuildResource(
                   Def("name: 'pre' classname: 'PreambleFstParams' params { "
                       "[vesko.PreambleFstParams.id] { preamble_phrase { preamble_word: 'ok' "
                       "preamble_word: 'zorbel' } preamble_skip_cost: -20 } }"),
                   {}, &manager)
                   .IsError());
  const PreambleFstParams* shared = nullptr;
  ASSERT_FALSE(manager.GetResource("pre", &shared).IsError());
  ASSERT_EQ(shared->preamble_phrase_size(), 1);
  EXPECT_EQ(shared->preamble_phrase(0).preamble_word(1), "zorbel");
  EXPECT_TRUE(shared->has_preamble_skip_cost());  // set to its default, still present
  EXPECT_TRUE(shared->preamble_fst_enabled());
  EXPECT_FALSE(shared->has_hotword_denormalizer_ref());

  ResourceManager session;
  // Both managers hold a resource named 'pre', so the lookup below shows which one wins.
  session.set_parent(&manager);
  ASSERT_FALSE(ResourceManager::BuildSessionResource(
                   Def("name: 'pre' classname: 'PreambleFstParams' params { "
                       "[vesko.PreambleFstParams.id] { output_labels: true } }"),
                   Params(), &session)
                   .IsError());
  const PreambleFstParams* own = nullptr;
  ASSERT_FALSE(session.GetResource("pre", &own).IsError());
  EXPECT_TRUE(own->output_labels());
  // The session's copy replaces the parent's instead of being merged with it: the phrase set in
  // the shared resource is not inherited.
  EXPECT_EQ(own->preamble_phrase_size(), 0);
}

TEST(PreambleFstParamsResourceTest, MissingExtension) {
  // Has to exist before the builds, whose log lines are counted below.
  speech::TestLogCapture log;
  ResourceManager manager;
  // Here params is present but empty, while the session build below has no params at all; both
  // must fail alike.
  Res shared = ResourceManager::BuildResource(
      Def("name: 'pre' classname: 'PreambleFstParams' params { }"), {}, &manager);
  EXPECT_EQ(shared.code(), INITIALIZATION_ERROR);
  // The status carries no text, so the log is where the reason is found.
  EXPECT_STREQ(shared.Message(), "");
  ResourceManager session;
  Res per_session = ResourceManager::BuildSessionResource(
      Def("name: 'pre' classname: 'PreambleFstParams'"), Params(), &session);
  EXPECT_EQ(per_session.code(), INITIALIZATION_ERROR);
  EXPECT_STREQ(per_session.Message(), "");

  int error_lines = 0;
  for (const speech::TestLogCapture::Entry& e : log.entries()) {
    // Other log entries are tolerated; only this message is counted, once for each failed build.
    if (e.text.find("Invalid paramter: does not contain proto specific extension") !=
        std::string::npos) {
      EXPECT_EQ(e.priority, ANDROID_LOG_ERROR) << e.text;
      ++error_lines;
    }
  }
  EXPECT_EQ(error_lines, 2);
  const PreambleFstParams* none = nullptr;
  // A failed build must leave nothing registered under the name.
  EXPECT_TRUE(manager.GetResource("pre", &none).IsError());
  EXPECT_TRUE(session.GetResource("pre", &none).IsError());
}

}  // namespace
}  // namespace preamble_util
}  // namespace vesko
