/*
 * Drives IncrementalResult through scripted recognition events and checks the rewritten text, the
 * returned status and the committed and pending contexts. The fixture stores toy normalizers under
 * the names that the parameters refer to, MakeParams builds the parameters from text protos, and
 * Event wraps words or parts in an event. The tests cover the context states, the path without a
 * usable lattice, the errors of Init, the generator's parameters and partial n-best. The last test
 * reads through the registered IncrementalNorm stream, fed one object at a time by FeedStream.
 */
#include "speech/vesko3/text_norm/incremental_result.h"

#include <any>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "base/android_log.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/text_norm/incremental_norm_phone.h"
#include "speech/vesko3/text_norm/testing/lattice_paths.h"
#include "speech/vesko3/text_norm/testing/toy_normalizers.h"
#include "speech/vesko3/text_norm/word_glue_normalizer.h"
#include "speech/vesko3/text_norm/word_glue_normalizer.pb.h"

namespace vesko {
namespace {

using google::protobuf::TextFormat;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace text_norm_testing;  // NOLINT

// The smallest set of own parameters that Init accepts. MakeParams appends text to it, so repeated
// fields such as normalizer_ref grow, while a singular field given here must not be given again:
// the text parser rejects a second value.
constexpr char kOwnParams[] = R"pb(
  symbol_table_ref: "words"
  normalizer_ref: "capitalize"
  alternates_config { generator_config { name: "NbestAlternatesGenerator" } }
)pb";

// Counts entries of ERROR priority and ignores other priorities, so additional informational lines
// do not upset a test that expects exactly one error.
int CountErrors(const speech::TestLogCapture& log) {
  int n = 0;
  for (const auto& e : log.entries()) n += e.priority == ANDROID_LOG_ERROR;
  return n;
}

// Renders a context as "(prenorm|normalized)", for example "(hello|Hello)". An absent context
// gives "none" and an existing but empty one gives "(|)"; the tests rely on that difference to
// tell "nothing pending" from "nothing said yet".
std::string Describe(const NormalizationContext* context) {
  if (context == nullptr) return "none";
  return absl::StrCat("(", context->prenorm_text, "|", context->normalized_text, ")");
}

class IncrementalResultTest : public testing::Test, public NormalizationResources {
 protected:
  // Stores the normalizers under the names used in normalizer_ref. The glue normalizer gets its
  // special symbol through Init before release() hands it over; without "{pause}" as a special
  // symbol it would have no reason to keep the context apart from the new text.
  IncrementalResultTest() {
    Store("capitalize", new Capitalizer);
    auto glue = std::make_unique<WordGlueNormalizer>(true);
    Params glue_params;
    glue_params.MutableExtension(WordGlueNormalizerParams::id)->add_special_symbols("{pause}");
    EXPECT_TRUE(glue->Init(glue_params, {}).ok());
    Store("glue", glue.release());
  }

  // Both arguments are text protos: `own` is appended to kOwnParams, `session` fills the
  // recognizer session's extension. A parse error fails the calling test through EXPECT_TRUE.
  static Params MakeParams(const std::string& own = "", const std::string& session = "") {
    Params params;
    EXPECT_TRUE(TextFormat::ParseFromString(absl::StrCat(kOwnParams, own),
                                            params.MutableExtension(IncrementalNormParams::id)));
    // MutableExtension makes the session extension present even when no field is set in it, which
    // satisfies Init's check for a required extension.
    EXPECT_TRUE(TextFormat::ParseFromString(
        session, params.MutableExtension(RecognizerSessionParams::id)));
    return params;
  }

  // Passes no leading or trailing normalizers, so the ones that run come from the parameters
  // alone.
  Res Init(IncrementalResult* result, const Params& params) {
    return result->Init(params, {}, {}, &manager());
  }

  // An event of `type` with a result whose lattice has the one path
  // `words`, or, when `words` is empty, a partial result of one part per
  // entry of `parts`.
  RecognitionEvent Event(RecognitionEvent::EventType type, const std::vector<std::string>& words,
                         const std::vector<std::string>& parts = {}) const {
    RecognitionEvent event;
    event.set_event_type(type);
    if (!words.empty()) {
      event.mutable_result()->set_lattice_fst(Serialized(LatticeOfWords(symbols(), {words})));
    }
    for (const std::string& text : parts) {
      PartialPart* part = event.mutable_partial_result()->add_part();
      part->set_text(text);
      // The equal stability matters: neighbouring words of equal stability are merged, so the
      // parts "hello" and "world" come back as the single part "Hello world".
      part->set_stability(0.5);
    }
    return event;
  }
};

constexpr auto kFinal = RecognitionEvent::RECOGNITION_RESULT;
constexpr auto kPreliminary = RecognitionEvent::RECOGNITION_PRELIMINARY_RESULT;
constexpr auto kSubmit = RecognitionEvent::RECOGNITION_SUBMIT_RESULT;

// Scripted sessions: each step is an event, the status it gets and the
// committed and pending contexts after it.
TEST_F(IncrementalResultTest, ContextStates) {
  // `committed` and `pending` are in Describe's form. They are compared after failing steps too,
  // so a step also states what an error must leave in place.
  struct Step {
    RecognitionEvent::EventType type;
    std::vector<std::string> words;  // a result when not empty
    std::vector<std::string> parts;  // else a partial result
    int32_t code;
    std::string committed;
    std::string pending;
    std::string text;  // the top hypothesis' text, or the partial's parts
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  // The expected texts show which context was on the left. After "hello" is committed, "world"
  // becomes " world": it continues a sentence, so it gets a space and no capital. In the second
  // session "b" still becomes "B", because "a" was merely pending, and the submit then commits "b"
  // and not "a".
  const std::vector<Case> cases = {
      {"a preliminary result, then a submit",
       {{kPreliminary, {"hello"}, {}, 0, "(|)", "(hello|Hello)", "Hello"},
        {kSubmit, {}, {}, 0, "(hello|Hello)", "none", ""},
        {kFinal, {}, {"world"}, 0, "(hello|Hello)", "none", " world"}}},
      {"two preliminary results",
       {{kPreliminary, {"a"}, {}, 0, "(|)", "(a|A)", "A"},
        {kPreliminary, {"b"}, {}, 0, "(|)", "(b|B)", "B"},
        {kSubmit, {}, {}, 0, "(b|B)", "none", ""}}},
      {"final results commit at once",
       {{kFinal, {"hello"}, {}, 0, "(hello|Hello)", "none", "Hello"},
        {kFinal, {"world"}, {}, 0, "(world|world)", "none", " world"}}},
      {"a submit first",
       {{kSubmit, {}, {}, GENERIC_STREAM_FAILURE, "(|)", "none", ""}}},
      {"a partial result only",
       {{kFinal, {}, {"hello", "world"}, 0, "(|)", "none", "Hello world"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new object for each session, so that it starts from the empty context "(|)" and nothing
    // carries over from the case before.
    IncrementalResult incremental;
    ASSERT_TRUE(Init(&incremental, MakeParams()).ok());
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE(i);
      RecognitionEvent event = Event(s.type, s.words, s.parts);
      const Res status = incremental.ProcessEvent(&event);
      EXPECT_EQ(status.code(), s.code) << status;
      if (s.code == GENERIC_STREAM_FAILURE) {
        EXPECT_THAT(status.Message(), HasSubstr("Empty pending_context. We got "
                                                "RECOGNITION_SUBMIT_RESULT without preceding "
                                                "RECOGNITION_PRELIMINARY_RESULT"));
      }
      // Checked whatever the status was: the rejected submit has to leave the committed context
      // empty and nothing pending.
      EXPECT_EQ(Describe(incremental.committed_context()), s.committed);
      EXPECT_EQ(Describe(incremental.pending_context()), s.pending);
      if (event.has_result()) {
        ASSERT_GT(event.result().hypothesis_size(), 0);
        EXPECT_EQ(event.result().hypothesis(0).text(), s.text);
      } else if (event.has_partial_result()) {
        // The parts are joined without a separator because the spaces between words are part of
        // their texts; a missing or doubled space would therefore show up here.
        std::vector<std::string> parts;
        for (const PartialPart& p : event.partial_result().part()) parts.push_back(p.text());
        EXPECT_EQ(absl::StrJoin(parts, ""), s.text);
      }
    }
  }
}

// Without a lattice, or with bytes that are not one, the top hypothesis is
// normalized alone after an ERROR line.
TEST_F(IncrementalResultTest, Fallback) {
  struct Case {
    const char* what;
    std::string result;  // text form
    std::string expected;
  };
  // The last two cases fix which hypothesis counts as the top one. A non-speech hypothesis of rank
  // 0 takes precedence, so "b" becomes "B" while the ordinary "a" keeps its text and merely gains
  // prenorm_text. If the rank 0 entry holds no hypothesis, "a" is still not capitalized and no
  // empty hypothesis may be added to the entry.
  const std::vector<Case> cases = {
      {"no lattice", "hypothesis { text: 'hello world' }",
       "hypothesis { text: 'Hello world' prenorm_text: 'hello world' }"},
      {"unreadable lattice", "lattice_fst: 'not a lattice' hypothesis { text: 'hello' }",
       "lattice_fst: 'not a lattice' hypothesis { text: 'Hello' prenorm_text: 'hello' }"},
      {"a non-speech hypothesis of rank 0",
       "hypothesis { text: 'a' } nonspeech_hypothesis { rank: 0 hypothesis { text: 'b' } }",
       "hypothesis { text: 'a' prenorm_text: 'a' } "
       "nonspeech_hypothesis { rank: 0 hypothesis { text: 'B' prenorm_text: 'b' } }"},
      {"a non-speech hypothesis of rank 0 without a hypothesis: nothing created",
       "hypothesis { text: 'a' } nonspeech_hypothesis { rank: 0 }",
       "hypothesis { text: 'a' prenorm_text: 'a' } nonspeech_hypothesis { rank: 0 }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IncrementalResult incremental;
    ASSERT_TRUE(Init(&incremental, MakeParams()).ok());
    RecognitionEvent event;
    ASSERT_TRUE(TextFormat::ParseFromString(c.result, event.mutable_result()));
    RecognitionResult expected;
    ASSERT_TRUE(TextFormat::ParseFromString(c.expected, &expected));
    // Starts after Init, so the count below covers the log lines of ProcessEvent alone.
    speech::TestLogCapture log;
    ASSERT_TRUE(incremental.ProcessEvent(&event).ok());
    // Comparing the whole message also catches fields that were created or changed by accident,
    // which a check of the text alone would miss.
    EXPECT_EQ(event.result().ShortDebugString(), expected.ShortDebugString());
    EXPECT_EQ(CountErrors(log), 1) << log.Text();
  }
}

TEST_F(IncrementalResultTest, InitTexts) {
  struct Case {
    const char* what;
    Params params;
    std::string logged;
    std::string message;
  };
  // Copies just the own extension into empty parameters, since MakeParams creates the session
  // extension whatever its arguments are.
  Params no_session;
  *no_session.MutableExtension(IncrementalNormParams::id) =
      MakeParams().GetExtension(IncrementalNormParams::id);
  Params no_own;
  // Called for its side effect: it makes the session extension present, so that the own extension
  // is the one thing lacking.
  no_own.MutableExtension(RecognizerSessionParams::id);
  Params no_table = MakeParams();
  no_table.MutableExtension(IncrementalNormParams::id)->clear_symbol_table_ref();
  Params no_alternates = MakeParams();
  no_alternates.MutableExtension(IncrementalNormParams::id)->clear_alternates_config();
  Params no_generator = MakeParams();
  no_generator.MutableExtension(IncrementalNormParams::id)
      ->mutable_alternates_config()
      ->clear_generator_config();
  // An error is reported in one of two places. For absent parameters the text is in the log and
  // the status message is empty; for the hotword normalizer the text is in the status message and
  // nothing is logged.
  const std::vector<Case> cases = {
      {"no session", no_session, "Must specify a RecognizerSessionParams extension", ""},
      {"no own", no_own, "Must specify IncrementalNormParams extension", ""},
      {"no table", no_table, "Must specify symbol_table_ref", ""},
      {"no alternates", no_alternates, "Must specify alternates_config", ""},
      {"no generator", no_generator, "Must specify alternates_config.generator_config()", ""},
      {"a hotword normalizer", MakeParams("hotword_normalizer_resource: 'capitalize'"), "",
       "hotword_normalizer_resource is set but will not be used."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    speech::TestLogCapture log;
    IncrementalResult incremental;
    const Res status = Init(&incremental, c.params);
    EXPECT_EQ(status.code(), INITIALIZATION_ERROR);
    EXPECT_STREQ(status.Message(), c.message.c_str());
    if (c.logged.empty()) {
      EXPECT_EQ(log.Text(), "");
    } else {
      EXPECT_THAT(log.Text(), HasSubstr(c.logged));
      EXPECT_EQ(CountErrors(log), 1);
    }
  }
}

// The stream's parameters reach the generator: the space symbol joins the
// context and new text, max_nbest bounds the paths, num_nbest counts.
TEST_F(IncrementalResultTest, GeneratorParameters) {
  IncrementalResult incremental;
  ASSERT_TRUE(Init(&incremental,
                   MakeParams("num_nbest: 2 space_symbol: '{pause}' normalizer_ref: 'glue'"))
                  .ok());
  // Commits "hello" first; with an empty context there would be nothing for the space symbol to
  // join.
  RecognitionEvent first = Event(kFinal, {"hello"});
  ASSERT_TRUE(incremental.ProcessEvent(&first).ok());
  RecognitionEvent second;
  // Three paths against num_nbest 2: the first two come back and the third, "a", is dropped.
  second.mutable_result()->set_lattice_fst(
      Serialized(LatticeOfWords(symbols(), {{"a", "b"}, {"c"}, {"a"}})));
  ASSERT_TRUE(incremental.ProcessEvent(&second).ok());
  // "hello {pause} a b" glues to "Hello ab": the special symbol keeps
  // "hello" apart, so the new text continues it after a space.
  ASSERT_EQ(second.result().hypothesis_size(), 2);
  EXPECT_EQ(second.result().hypothesis(0).text(), " ab");
  EXPECT_EQ(second.result().hypothesis(0).prenorm_text(), "a b");
  EXPECT_EQ(second.result().hypothesis(1).text(), " c");
  // The context is replaced by the texts of the top hypothesis, not extended: "hello" is gone, and
  // the normalized text is kept without its leading space.
  EXPECT_EQ(Describe(incremental.committed_context()), "(a b|ab)");
}

// Partial n-best: the partial's hypotheses come from its lattice, and the
// committed context does not change.
TEST_F(IncrementalResultTest, PartialNbest) {
  IncrementalResult incremental;
  ASSERT_TRUE(Init(&incremental, MakeParams("", "enable_partial_nbest: true")).ok());
  // The part says "hello" while the lattice below says "hello world", so the expected text can
  // come from the lattice alone. The event has the final type but no final result, hence nothing
  // is committed.
  RecognitionEvent event = Event(kFinal, {}, {"hello"});
  event.mutable_partial_result()->set_lattice_fst(
      Serialized(LatticeOfWords(symbols(), {{"hello", "world"}})));
  ASSERT_TRUE(incremental.ProcessEvent(&event).ok());
  ASSERT_EQ(event.partial_result().hypothesis_size(), 1);
  EXPECT_EQ(event.partial_result().hypothesis(0).text(), "Hello world");
  EXPECT_EQ(Describe(incremental.committed_context()), "(|)");
}

// An input of one slot: Read hands out the object given to Feed once and then reports
// END_OF_STREAM until the next Feed. Feeding again before a Read replaces the waiting object.
class FeedStream : public InputStream {
 public:
  Res Read(ObjectPtr* out) override {
    if (next_ == nullptr) return END_OF_STREAM;
    *out = std::move(next_);
    next_ = nullptr;
    return Res();
  }
  void Feed(ObjectPtr object) { next_ = std::move(object); }

 private:
  ObjectPtr next_;
};

// Goes through the registry and the stream interface, in the order used here: instantiate by name,
// set the resource manager, Init, Connect, Read. The instance arrives as a raw pointer, so the
// test takes ownership of it.
TEST_F(IncrementalResultTest, Stream) {
  IncrementalNorm* stream = nullptr;
  ASSERT_TRUE(ObjectRegistry::Instance::get()->Instantiate("IncrementalNorm", &stream).ok());
  std::unique_ptr<IncrementalNorm> owned(stream);
  stream->SetResourceManager(&manager());
  ASSERT_TRUE(stream->Init(MakeParams()).ok());
  auto feed = std::make_shared<FeedStream>();
  ASSERT_TRUE(stream->Connect(feed).ok());

  // Other objects pass unchanged.
  const ObjectPtr decoder = std::make_shared<MessageObject<DecoderEvent>>(DecoderEvent());
  ObjectPtr out;
  feed->Feed(decoder);
  ASSERT_TRUE(stream->Read(&out).ok());
  // Compares addresses, not contents: an object that is not a recognition event must be passed on
  // itself, not as a copy.
  EXPECT_EQ(out.get(), decoder.get());

  // Events are copies, rewritten.
  const ObjectPtr final_event =
      std::make_shared<MessageObject<RecognitionEvent>>(Event(kFinal, {"hello"}));
  feed->Feed(final_event);
  ASSERT_TRUE(stream->Read(&out).ok());
  // A different address shows that the rewriting happened on a copy, so other holders of the input
  // event do not see its text change.
  ASSERT_NE(out.get(), final_event.get());
  const auto* rewritten = dynamic_cast<const MessageObject<RecognitionEvent>*>(out.get());
  ASSERT_NE(rewritten, nullptr);
  EXPECT_EQ(rewritten->message().result().hypothesis(0).text(), "Hello");

  // A failing event: the slot holds the unprocessed one.
  const ObjectPtr submit = std::make_shared<MessageObject<RecognitionEvent>>(Event(kSubmit, {}));
  feed->Feed(submit);
  EXPECT_EQ(stream->Read(&out).code(), GENERIC_STREAM_FAILURE);
  EXPECT_EQ(out.get(), submit.get());

  // The failure before does not stick: the next Read asks the input again and gets its own answer,
  // here the end of the stream.
  EXPECT_EQ(stream->Read(&out).code(), END_OF_STREAM);
}

}  // namespace
}  // namespace vesko
