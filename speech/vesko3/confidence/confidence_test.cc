// The confidence stream over scripted events, with a logistic model written
// here and a few fake classifiers.
#include "speech/vesko3/confidence/confidence.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/android_log.h"
#include "base/logging.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/decoder/confidence/classifier.h"
#include "speech/decoder/confidence/logistic_conf_classifier.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/portable/fst/nlp_fst.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/confidence/confidence_features.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/resource/logistic_conf_classifier_params.pb.h"
#include "speech/vesko3/resource/resource.pb.h"

namespace vesko {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::FloatNear;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Class 1 has the probability given by the first feature.
class EchoClassifier : public speech::Classifier {
 public:
  // The class count reported to Init and the length of the vector Classify returns are set apart,
  // so a model can claim two classes and still return three values. That mismatch shows only while
  // reading.
  EchoClassifier(int num_classes, size_t output_size, Res status)
      : num_classes_(num_classes), output_size_(output_size), status_(std::move(status)) {}
  // Reads features[0] unchecked, so at least one feature must be configured; Init refuses a model
  // without features. The output is filled before the status is returned, so a failing classifier
  // leaves scores behind too.
  Res Classify(const std::vector<float>& features, std::vector<float>* output) const override {
    *output = {1 - features[0], features[0]};
    // With an output size of 3, a feature of 0.5 gives {0.5, 0.5, 0}: resize appends a zero.
    output->resize(output_size_);
    return status_;
  }
  int NumClasses() const override { return num_classes_; }

 private:
  int num_classes_;
  size_t output_size_;
  Res status_;
};

// Score = sigmoid(lat_posterior + 0.5 am_score) with the features below.
constexpr char kModel[] = "weights { constant_term: 0 linear_weights: 1 linear_weights: 0.5 }";

// Partial messages are allowed so that the fixtures can leave out required fields. A syntax error
// or an unknown field still aborts through the CHECK, which prints the text.
template <typename T>
T Parse(const std::string& text) {
  T message;
  google::protobuf::TextFormat::Parser parser;
  parser.AllowPartialMessage(true);
  CHECK(parser.ParseFromString(text, &message)) << text;
  return message;
}

ObjectPtr Event(const std::string& text) {
  return std::make_shared<MessageObject<RecognitionEvent>>(Parse<RecognitionEvent>(text));
}

// The reference points into the object, so the ObjectPtr must be kept alive while it is used. A
// null object or one of another type gives a null cast and aborts.
const RecognitionEvent& EventOf(const ObjectPtr& object) {
  const auto* event = dynamic_cast<const MessageObject<RecognitionEvent>*>(object.get());
  CHECK(event != nullptr);
  return event->message();
}

// Hands out one object per read.
class OneByOne : public InputStream {
 public:
  Res Read(ObjectPtr* out) override {
    // A null object is a legal thing to pass on, so has_next_ tells a pushed null, which is read
    // with an OK status, from nothing pushed, which ends the stream.
    if (next_ == nullptr && !has_next_) return Res(END_OF_STREAM);
    *out = next_;
    // Both the pointer and the flag are reset, or the next read would find something to hand out
    // again.
    next_ = nullptr;
    has_next_ = false;
    return Res();
  }
  // There is a single slot: a second Push before a Read replaces the first object.
  void Push(ObjectPtr object) {
    next_ = std::move(object);
    has_next_ = true;
  }

 private:
  ObjectPtr next_;
  bool has_next_ = false;
};

// Words a, <eps>, b, each with its own features; phones start words a and b.
constexpr char kFinal[] = R"pb(
  result {
    hypothesis {
      word_align {
        Segment { olabel: 1 olabel_str: "a" start: 0 end: 2 }
        Segment { olabel: 0 start: 2 end: 3 }
        Segment { olabel: 2 olabel_str: "b" start: 3 end: 5 }
      }
      word_conf_feature { lat_posterior: 0.5 am_score: 1 }
      word_conf_feature { lat_posterior: 0.25 }
      word_conf_feature { lat_posterior: -1 am_score: -2 }
    }
  }
)pb";

// Two of the four segments have a nonzero olabel, while the word alignment of kFinal has three
// segments. The phone alignment therefore uses only the first two word confidences.
constexpr char kPhones[] = R"pb(
  phone_align {
    Segment { olabel: 1 ilabel: 7 start: 0 end: 1 }
    Segment { olabel: 0 ilabel: 8 start: 1 end: 2 }
    Segment { olabel: 0 ilabel: 1 start: 2 end: 3 }
    Segment { olabel: 2 ilabel: 9 start: 3 end: 5 }
  }
)pb";

class ConfidenceTest : public testing::Test {
 protected:
  void SetUp() override {
    // The directory carries the test's name, so tests sharing one temporary directory do not
    // overwrite each other's model file.
    dir_ = std::filesystem::path(testing::TempDir()) /
           ("confidence_" +
            std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Clears what a run that never reached TearDown may have left.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before BuildResource needs it.
    std::ofstream((dir_ / "conf.txt").string()) << kModel;
    ResourceDef def;
    def.set_name("conf");
    def.set_classname("LogisticConfClassifier");
    def.mutable_params()->MutableExtension(LogisticConfClassifierParams::id)->set_filename(
        "conf.txt");
    CHECK(!ResourceManager::BuildResource(def, {dir_.string()}, &manager_).IsError());
    // The reference classifier parses the same text as the resource file, so Score gives the
    // values expected from the stream.
    CHECK(reference_.ParseText(kModel).ok());

    auto words = std::make_shared<nlp_fst::SymbolTable>("words");
    // The order matters: with keys handed out from 0, <eps> is 0, a is 1, b is 2 and uh is 3, the
    // olabels used in the fixtures.
    for (const char* word : {"<eps>", "a", "b", "uh", "um"}) words->AddSymbol(word);
    manager_.StoreResource("words", std::shared_ptr<const nlp_fst::SymbolTable>(words));
    Store("echo", 2, 2, Res());
    // Three reported classes are refused by Init, while the next model reports two and is caught
    // by its three outputs at the first classification.
    Store("three_classes", 3, 3, Res());
    Store("wide_output", 2, 3, Res());
    Store("failing", 2, 2, Res(INVALID_PARAMETER, "no score today"));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void Store(const std::string& name, int classes, size_t size, Res status) {
    manager_.StoreResource(name, std::shared_ptr<const speech::Classifier>(
                                     new EchoClassifier(classes, size, std::move(status))));
  }

  // A stream created by its registered name; Init's status in *init.
  std::unique_ptr<Confidence> Make(const std::string& params_text, Res* init) {
    // The registry returns a raw pointer through the argument; the unique_ptr below takes
    // ownership of it at once.
    Confidence* created = nullptr;
    CHECK(!ObjectRegistry::Instance::get()->Instantiate("Confidence", &created).IsError());
    std::unique_ptr<Confidence> stream(created);
    // The manager has to be set before Init, which looks up the referenced resources and dies
    // without one.
    stream->SetResourceManager(&manager_);
    *init = stream->Init(Parse<Params>("[vesko.ConfidenceParams.id] { " + params_text + " }"));
    // Each call replaces input_, so Pass feeds only the stream made last. A test must finish with
    // one stream before it makes the next.
    input_ = std::make_shared<OneByOne>();
    CHECK(stream->Connect(input_).ok());
    return stream;
  }
  // For tests whose configuration must be accepted; a failure they expect later can then come only
  // from reading.
  std::unique_ptr<Confidence> Make(const std::string& params_text) {
    Res init;
    std::unique_ptr<Confidence> stream = Make(params_text, &init);
    EXPECT_TRUE(init.ok()) << init;
    return stream;
  }

  // Passes one object through the stream.
  ObjectPtr Pass(Confidence* stream, const ObjectPtr& in, Res* status = nullptr) {
    // Push comes first because Read pulls from the upstream at once. The object is returned on
    // failure as well, so that callers can look at what the stream left in the output.
    input_->Push(in);
    ObjectPtr out;
    const Res res = stream->Read(&out);
    if (status != nullptr) {
      *status = res;
    } else {
      // Callers that pass no status pointer expect success, so an error is reported here as a test
      // failure.
      EXPECT_TRUE(res.ok()) << res;
    }
    return out;
  }

  // The arguments stand in the order of the feature names in kLogistic, which pairs them with the
  // weights 1 and 0.5. Score(0.5, 1) is sigmoid(0.5 + 0.5), about 0.731.
  float Score(float lat_posterior, float am_score) const {
    return reference_.Score({lat_posterior, am_score});
  }

  std::filesystem::path dir_;
  // Streams are given a plain pointer to this manager. They are locals of the test bodies and so
  // are destroyed before the fixture.
  ResourceManager manager_;
  speech::LogisticConfClassifier reference_;
  // Set by Make and filled by Pass; the connected stream shares it.
  std::shared_ptr<OneByOne> input_;
};

// The features are listed in the order of the model's linear weights; swapping them would swap the
// weights.
constexpr char kLogistic[] =
    "word_conf_params { model_ref: 'conf' feature: 'lat_posterior' feature: 'am_score' }";
// With the echo model and this one feature, each word's confidence is simply its lat_posterior, so
// expected means can be worked out by hand.
constexpr char kEcho[] = "word_conf_params { model_ref: 'echo' feature: 'lat_posterior' }";

// Passing through is checked on the pointer: the very same object must come out, not an equal
// copy.
TEST_F(ConfidenceTest, ObjectsThatDoNotQualifyPassAsTheyCame) {
  const char* const events[] = {
      // A final hypothesis without a word alignment hides a qualifying
      // partial result.
      R"pb(result { hypothesis { text: "a" } }
           partial_result {
             word_align { Segment { olabel: 1 } }
             phone_align { Segment { olabel: 1 } }
             word_conf_feature { lat_posterior: 1 }
           })pb",
      // Partial results without a phone alignment, without features, or
      // without a word alignment.
      R"pb(partial_result {
             word_align { Segment { olabel: 1 } }
             word_conf_feature { lat_posterior: 1 }
           })pb",
      R"pb(partial_result {
             word_align { Segment { olabel: 1 } }
             phone_align { Segment { olabel: 1 } }
           })pb",
      R"pb(partial_result {
             phone_align { Segment { olabel: 1 } }
             word_conf_feature { lat_posterior: 1 }
           })pb",
      // Neither result.
      "event_type: RECOGNITION_COMPLETED",
      "result { }",
  };
  std::unique_ptr<Confidence> stream = Make(kLogistic);
  for (const char* text : events) {
    SCOPED_TRACE(text);
    const ObjectPtr in = Event(text);
    EXPECT_EQ(Pass(stream.get(), in), in);
  }
  // Messages other than recognition events are forwarded too, and so is a null object, with an OK
  // status.
  const ObjectPtr audio = std::make_shared<MessageObject<AudioEvent>>(AudioEvent());
  EXPECT_EQ(Pass(stream.get(), audio), audio);
  const ObjectPtr endpointer = std::make_shared<MessageObject<EndpointerEvent>>(EndpointerEvent());
  EXPECT_EQ(Pass(stream.get(), endpointer), endpointer);
  EXPECT_EQ(Pass(stream.get(), nullptr), nullptr);
  // Nothing was pushed since the last read, so the upstream's end of stream must come through as
  // the status.
  ObjectPtr out;
  EXPECT_EQ(stream->Read(&out).code(), END_OF_STREAM);
}

TEST_F(ConfidenceTest, FinalResultGetsWordAndHypothesisConfidences) {
  // These are sigmoid(1), sigmoid(0.25) and sigmoid(-2), about 0.731, 0.562 and 0.119.
  const float c[] = {Score(0.5f, 1), Score(0.25f, 0), Score(-1, -2)};
  std::unique_ptr<Confidence> stream = Make(kLogistic);
  for (bool with_phones : {false, true}) {
    SCOPED_TRACE(with_phones);
    std::string text = kFinal;
    // The first match lies inside the hypothesis, just after its word alignment, so the phone
    // alignment lands in the same hypothesis.
    if (with_phones) text.replace(text.find("word_conf_feature"), 0, kPhones);
    const ObjectPtr in = Event(text);
    // The bytes taken before the pass show below that the stream writes into a copy: upstream may
    // still hold the input object. The partial form is needed because required fields are unset.
    const std::string before = EventOf(in).SerializePartialAsString();
    const ObjectPtr out = Pass(stream.get(), in);
    ASSERT_NE(out, in);
    EXPECT_EQ(EventOf(in).SerializePartialAsString(), before);

    const Hypothesis& hyp = EventOf(out).result().hypothesis(0);
    std::vector<float> words;
    for (const auto& segment : hyp.word_align().segment()) words.push_back(segment.confidence());
    // Word confidences go by position, so the unlabelled middle segment gets one as well, though
    // it does not count in the hypothesis mean.
    EXPECT_THAT(words, ElementsAre(c[0], c[1], c[2]));
    // The mean over the labelled segments of the phone alignment when there
    // is one (its k-th labelled segment gets word confidence k), or else of
    // the word alignment.
    if (!with_phones) EXPECT_FLOAT_EQ(hyp.confidence(), (c[0] + c[2]) / 2);
    // Without phones the mean is about (0.731 + 0.119) / 2 = 0.425; with phones it is about (0.731
    // + 0.562) / 2 = 0.647, since the second labelled phone takes word confidence 1, not that of
    // word b.
    if (with_phones) {
      std::vector<float> phones;
      for (const auto& segment : hyp.phone_align().segment()) {
        phones.push_back(segment.confidence());
      }
      EXPECT_THAT(phones, ElementsAre(c[0], 0, 0, c[1]));
      EXPECT_FLOAT_EQ(hyp.confidence(), (c[0] + c[1]) / 2);
    }
    // No accept_threshold is configured, so the field must stay unset rather than be written with
    // a default.
    EXPECT_FALSE(hyp.has_accept());
  }
}

// A partial result arrives without a hypothesis, so the stream has to add one to have a place for
// the overall confidence.
TEST_F(ConfidenceTest, PartialResultGetsAHypothesis) {
  // Also when the event's final result has no hypothesis.
  for (const char* result : {"", "result { start_time_usec: 5 }"}) {
    SCOPED_TRACE(result);
    const ObjectPtr in = Event(std::string(result) + R"pb(
      partial_result {
        word_align {
          Segment { olabel: 3 olabel_str: "uh" }
          Segment { olabel: 2 olabel_str: "b" }
        }
        phone_align {
          Segment { olabel: 3 }
          Segment { olabel: 0 }
          Segment { olabel: 2 }
        }
        word_conf_feature { lat_posterior: 0.75 }
        word_conf_feature { lat_posterior: 0.25 }
      })pb");
    std::unique_ptr<Confidence> stream = Make(kEcho);
    const ObjectPtr out = Pass(stream.get(), in);
    ASSERT_NE(out, in);
    EXPECT_EQ(EventOf(in).partial_result().hypothesis_size(), 0);
    const PartialResult& partial = EventOf(out).partial_result();
    // Exactly one hypothesis is added. Its confidence is the mean over the labelled phones, (0.75
    // + 0.25) / 2 = 0.5.
    ASSERT_EQ(partial.hypothesis_size(), 1);
    EXPECT_FLOAT_EQ(partial.hypothesis(0).confidence(), 0.5f);
    EXPECT_EQ(partial.word_align().segment(0).confidence(), 0.75f);
    // The unlabelled phone at index 1 uses up no word confidence, so index 2 gets the second one.
    EXPECT_EQ(partial.phone_align().segment(2).confidence(), 0.25f);
  }
}

// Exclusion affects the mean only. There is no phone alignment here, so the mean runs over the
// labelled word segments.
TEST_F(ConfidenceTest, ExcludedWordsLeaveTheHypothesisConfidence) {
  // Words a, uh and b with confidences 0.25, 0.75 and 0.5.
  const ObjectPtr in = Event(R"pb(
    result {
      hypothesis {
        word_align {
          Segment { olabel: 1 olabel_str: "a" }
          Segment { olabel: 3 olabel_str: "uh" }
          Segment { olabel: 2 olabel_str: "b" }
        }
        word_conf_feature { lat_posterior: 0.25 }
        word_conf_feature { lat_posterior: 0.75 }
        word_conf_feature { lat_posterior: 0.5 }
      }
    })pb");
  // All three words give (0.25 + 0.75 + 0.5) / 3 = 0.5, and without uh it is (0.25 + 0.5) / 2 =
  // 0.375. With every word excluded the result is 0, not a division by zero. A symbol the table
  // lacks, such as zzz, is tolerated, and the symbol list and the pattern add up.
  struct Case {
    const char* params;
    float confidence;
  };
  const Case cases[] = {
      {"", 0.5f},
      {"symbol_table_ref: 'words' exclude_symbol: 'uh' exclude_symbol: 'zzz'", 0.375f},
      {"symbol_table_ref: 'words' exclude_symbol: 'a' exclude_symbol: 'uh' exclude_symbol: 'b'",
       0.0f},
      // The pattern must match the whole word.
      {"exclude_symbols_regexp: 'u'", 0.5f},
      {"exclude_symbols_regexp: 'u.*'", 0.375f},
      {"exclude_symbols_regexp: 'a|b'", 0.75f},
      {"symbol_table_ref: 'words' exclude_symbol: 'a' exclude_symbols_regexp: 'b'", 0.75f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    std::unique_ptr<Confidence> stream = Make(std::string(kEcho) + " " + c.params);
    const ObjectPtr out = Pass(stream.get(), in);
    const Hypothesis& hyp = EventOf(out).result().hypothesis(0);
    EXPECT_FLOAT_EQ(hyp.confidence(), c.confidence);
    // Excluded words keep their own confidence in the alignment.
    EXPECT_EQ(hyp.word_align().segment(0).confidence(), 0.25f);
    EXPECT_EQ(hyp.word_align().segment(1).confidence(), 0.75f);
    EXPECT_EQ(hyp.word_align().segment(2).confidence(), 0.5f);
  }
}

// The single word makes the hypothesis confidence equal to its lat_posterior. A confidence equal
// to the threshold is accepted, and the result of the comparison replaces an upstream value. NaN
// compares false with any number, so it is rejected even at threshold 0.
TEST_F(ConfidenceTest, AcceptThreshold) {
  const float kNaN = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* threshold;  // empty: none
    float confidence;
    const char* upstream_accept;  // empty: unset
    bool accept;
  };
  const Case cases[] = {
      {"0.5", 0.5f, "", true},    {"0.5", 0.25f, "", false}, {"0.5", 0.75f, "false", true},
      {"", 0.25f, "false", false}, {"", 0.25f, "", true},   {"0", kNaN, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.threshold) + " " + std::to_string(c.confidence));
    RecognitionEvent event = Parse<RecognitionEvent>(
        "result { hypothesis { word_align { Segment { olabel: 1 } } word_conf_feature { } } }");
    Hypothesis* hyp = event.mutable_result()->mutable_hypothesis(0);
    // The value is set in code after parsing, which lets one event text serve every case, NaN
    // included.
    hyp->mutable_word_conf_feature(0)->set_lat_posterior(c.confidence);
    // An empty string leaves the field unset, which is not the same as false: without a threshold,
    // an unset accept reads as true.
    if (*c.upstream_accept != '\0') hyp->set_accept(std::string(c.upstream_accept) == "true");
    std::unique_ptr<Confidence> stream = Make(
        std::string(kEcho) + (*c.threshold != '\0' ? std::string(" accept_threshold: ") +
                                                         c.threshold
                                                   : std::string()));
    const ObjectPtr out =
        Pass(stream.get(), std::make_shared<MessageObject<RecognitionEvent>>(event));
    EXPECT_EQ(EventOf(out).result().hypothesis(0).accept(), c.accept);
  }
}

// Two rules are tested. The word alignment needs one feature per segment, while the phone
// alignment may have fewer labelled segments than features but not more.
TEST_F(ConfidenceTest, MismatchedCountsFailAndTheOutputHoldsTheCopy) {
  std::unique_ptr<Confidence> stream = Make(kEcho);
  // Three word-initial phones for two features: index 2 is the first surplus.
  const ObjectPtr surplus = Event(R"pb(
    partial_result {
      word_align { Segment { olabel: 1 } Segment { olabel: 2 } }
      phone_align {
        Segment { olabel: 1 }
        Segment { olabel: 2 }
        Segment { olabel: 0 }
        Segment { olabel: 1 }
      }
      word_conf_feature { lat_posterior: 0.5 }
      word_conf_feature { lat_posterior: 0.5 }
    })pb");
  Res status;
  ObjectPtr out = Pass(stream.get(), surplus, &status);
  // The output is already the modified copy when the error is returned, not the input and not
  // null.
  ASSERT_NE(out, surplus);
  EXPECT_EQ(status.code(), UNEXPECTED_INPUT);
  EXPECT_THAT(status.Message(),
              StartsWith("Mismatch in the number of word conf features. Required > 2 Actual: 2 "
                         "Alignment:\n"));
  // The text is compared with the alignment in the output, since the copy may hold confidences for
  // the first two phones by the time the third fails.
  EXPECT_THAT(status.Message(),
              EndsWith(EventOf(out).partial_result().phone_align().ShortDebugString()));

  // Fewer word-initial phones than features is fine; the word alignment must
  // match exactly.
  const ObjectPtr short_words = Event(R"pb(
    partial_result {
      word_align { Segment { olabel: 1 } Segment { olabel: 0 } Segment { olabel: 2 } }
      phone_align { Segment { olabel: 1 } }
      word_conf_feature { lat_posterior: 0.5 }
      word_conf_feature { lat_posterior: 0.5 }
    })pb");
  // The unlabelled segment counts here: three segments need three features, but two are given.
  out = Pass(stream.get(), short_words, &status);
  EXPECT_EQ(status.code(), UNEXPECTED_INPUT);
  EXPECT_THAT(status.Message(),
              StartsWith("Mismatch in the number of word conf features. Required: 3 Actual: 2 "
                         "Alignment:\n"));
  // Matching the input's own alignment shows that the word count is checked before any word
  // confidence is written.
  EXPECT_THAT(status.Message(),
              EndsWith(EventOf(short_words).partial_result().word_align().ShortDebugString()));
}

// Both models report two classes and get through Init, so the failure appears at the first
// classification. An error from the classifier keeps its code and its message.
TEST_F(ConfidenceTest, ClassifierFailuresWhileReading) {
  const ObjectPtr in = Event(kFinal);
  struct Case {
    const char* model;
    int32_t code;
    const char* message;
  };
  const Case cases[] = {
      {"wide_output", UNEXPECTED_INPUT, "Confidence expected a binary classifier"},
      {"failing", INVALID_PARAMETER, "no score today"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    std::unique_ptr<Confidence> stream = Make(std::string("word_conf_params { model_ref: '") +
                                              c.model + "' feature: 'lat_posterior' }");
    Res status;
    Pass(stream.get(), in, &status);
    EXPECT_EQ(status.code(), c.code);
    EXPECT_STREQ(status.Message(), c.message);
  }
}

// Errors are reported in two ways, told apart by the logged column: some statuses carry only a
// code and the explanation goes to the log, others carry the text themselves. A null message means
// that only the code is checked.
TEST_F(ConfidenceTest, InitErrors) {
  struct Case {
    const char* params;  // null: no extension at all
    int32_t code;
    const char* message;  // the status text, or else the logged line
    bool logged;
  };
  const Case cases[] = {
      {nullptr, INITIALIZATION_ERROR, "Must specify ConfidenceParams extension", true},
      {"", INITIALIZATION_ERROR, "word_conf_params are required", true},
      {"word_conf_params { feature: 'lat_posterior' }", INITIALIZATION_ERROR,
       "word_conf_params.model_ref required", true},
      {"word_conf_params { model_ref: 'conf' }", INITIALIZATION_ERROR,
       "word_conf_params.feature is required", true},
      {"word_conf_params { model_ref: 'conf' feature: 'lat_posterior' } exclude_symbol: 'uh'",
       INITIALIZATION_ERROR, "symbol_table_ref required when specifying exclude_symbols", true},
      {"word_conf_params { model_ref: 'three_classes' feature: 'lat_posterior' }",
       INITIALIZATION_ERROR, "Confidence stream expects a binary classifier", false},
      {"word_conf_params { model_ref: 'conf' feature: 'lat_posterior' }"
       " exclude_symbols_regexp: '(u'",
       INITIALIZATION_ERROR, "Failed to compile exclude regexp from pattern '(u'.", false},
      {"word_conf_params { model_ref: 'conf' feature: 'lat_posterior' feature: 'nope' }",
       INITIALIZATION_ERROR, "No field named nope in WordConfFeature proto", false},
      {"word_conf_params { model_ref: 'conf' feature: 'is_epsilon' }", INITIALIZATION_ERROR,
       "Field named is_epsilon must be type float", false},
      {"word_conf_params { model_ref: 'missing' feature: 'lat_posterior' }",
       RESOURCE_NOT_DEFINED, nullptr, false},
      {"word_conf_params { model_ref: 'words' feature: 'lat_posterior' }",
       RESOURCE_TYPE_MISMATCH, nullptr, false},
      {"word_conf_params { model_ref: 'conf' feature: 'lat_posterior' }"
       " symbol_table_ref: 'conf' exclude_symbol: 'uh'",
       RESOURCE_TYPE_MISMATCH, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params == nullptr ? "none" : c.params);
    // Created anew for each case, so that entries()[0] below belongs to this case alone.
    speech::TestLogCapture log;
    // Built directly and never connected, since Init is expected to fail before any reading.
    Confidence stream;
    stream.SetResourceManager(&manager_);
    // A null pointer gives Params with no extension, while an empty string gives an extension that
    // is present but empty; the first two cases rest on this difference.
    const Res status =
        stream.Init(c.params == nullptr
                        ? Params()
                        : Parse<Params>(std::string("[vesko.ConfidenceParams.id] { ") +
                                        c.params + " }"));
    EXPECT_EQ(status.code(), c.code);
    if (c.message == nullptr) continue;
    if (c.logged) {
      // The status must have no text here, because the explanation is looked for in the log
      // instead.
      EXPECT_STREQ(status.Message(), "");
      ASSERT_FALSE(log.entries().empty());
      EXPECT_EQ(log.entries()[0].priority, ANDROID_LOG_ERROR);
      EXPECT_THAT(log.entries()[0].text, HasSubstr(c.message));
    } else {
      EXPECT_STREQ(status.Message(), c.message);
    }
  }
}

TEST(ConfidenceDeathTest, InitWithoutResourceManagerIsFatal) {
  Confidence stream;
  // Parsed outside EXPECT_DEATH, so a mistake in the text cannot pass for the expected death.
  const Params params = Parse<Params>(std::string("[vesko.ConfidenceParams.id] { ") + kEcho + " }");
  // The message is matched as a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(stream.Init(params), "'GetResourceManager\\(\\)' Must be non NULL");
}

// ---- Computed features ------------------------------------------------------

using Lattice = nlp_fst::VectorFst<nlp_fst::StdLatticeArc>;

// Words 1 and 2 over [0, 2) and [2, 4); word 1 competes with word 3 at equal
// cost when `branch` is set; a loop back to the start when `cyclic` is set.
std::string LatticeBytes(bool branch, bool cyclic) {
  Lattice fst;
  // States 0, 1 and 2 form a chain with one word between neighbours; state 2 is final.
  for (int s = 0; s < 3; ++s) fst.AddState();
  fst.SetStart(0);
  // Input and output labels are the same, and both costs are 1 on each arc, so competing arcs
  // differ only in their label.
  const auto arc = [](int label, int start, int end, int next) {
    return nlp_fst::StdLatticeArc(label, label, nlp_fst::StdLatticeWeight(1, 1, start, end),
                                  next);
  };
  fst.AddArc(0, arc(1, 0, 2, 1));
  // Runs parallel to word 1 at the same cost, so each takes half of the posterior while word 2
  // stays on every path with a posterior of 1.
  if (branch) fst.AddArc(0, arc(3, 0, 2, 1));
  fst.AddArc(1, arc(2, 2, 4, 2));
  // Leads from the final state back to the start, which makes endless paths possible.
  if (cyclic) fst.AddArc(2, arc(4, 4, 5, 0));
  fst.SetFinal(2, nlp_fst::StdLatticeWeight::One());
  std::ostringstream out;
  CHECK(fst.Write(out, nlp_fst::FstWriteOptions("test")));
  return out.str();
}

// The spans agree with the arcs of LatticeBytes, so words can be matched by label and time. The
// four costs all differ, which shows in a failed check which one was used.
constexpr char kWords[] = R"pb(
  word_align {
    Segment { olabel: 1 start: 0 end: 2 lm_cost: 1 am_cost: 2 }
    Segment { olabel: 2 start: 2 end: 4 lm_cost: 3 am_cost: 4 }
  }
)pb";

// Computed values replace existing ones field by field, and fields that are not computed survive:
// lm_score goes from 9 to 1, while ascore_mean stays 7.
TEST_F(ConfidenceTest, ComputedFeaturesMergeIntoTheExistingOnes) {
  std::unique_ptr<Confidence> stream = Make(std::string(kLogistic) + " compute_features: true");
  RecognitionEvent event = Parse<RecognitionEvent>(std::string("result { hypothesis {") + kWords +
                                                   R"pb(
        word_conf_feature { lm_score: 9 ascore_mean: 7 lat_posterior: 0.125 }
        word_conf_feature { am_score: 9 }
      } })pb");
  // The lattice belongs to the result, not to the hypothesis. It is binary, so it is set in code
  // rather than in the text.
  event.mutable_result()->set_lattice_fst(LatticeBytes(true, false));
  const ObjectPtr out =
      Pass(stream.get(), std::make_shared<MessageObject<RecognitionEvent>>(event));
  const Hypothesis& hyp = EventOf(out).result().hypothesis(0);
  ASSERT_EQ(hyp.word_conf_feature_size(), 2);
  const speech::WordConfFeature& a = hyp.word_conf_feature(0);
  EXPECT_EQ(a.lm_score(), 1.0f);
  EXPECT_EQ(a.am_score(), 2.0f);
  EXPECT_EQ(a.ascore_mean(), 7.0f);
  // The existing 0.125 is replaced by the posterior from the lattice, where words 1 and 3 share
  // the span equally. The tolerance allows for rounding in the computation.
  EXPECT_NEAR(a.lat_posterior(), 0.5f, 1e-5f);
  EXPECT_NEAR(hyp.word_conf_feature(1).lat_posterior(), 1.0f, 1e-5f);
  EXPECT_EQ(hyp.word_conf_feature(1).am_score(), 4.0f);
  // The classifier saw the computed features.
  EXPECT_FLOAT_EQ(hyp.word_align().segment(0).confidence(), Score(a.lat_posterior(), 2));
}

TEST_F(ConfidenceTest, ComputedFeaturesWithoutAReadableLattice) {
  // No lattice, bytes that are no FST, and an FST over other arcs: costs only.
  nlp_fst::StdVectorFst other;
  other.AddState();
  other.SetStart(0);
  other.SetFinal(0, nlp_fst::TropicalWeight::One());
  std::ostringstream other_bytes;
  CHECK(other.Write(other_bytes, nlp_fst::FstWriteOptions("test")));
  std::unique_ptr<Confidence> stream = Make(std::string(kLogistic) + " compute_features: true");
  // None of these inputs is an error: reading goes on and only the posterior is missing.
  for (const std::string& bytes : {std::string(), std::string("not an fst"), other_bytes.str()}) {
    RecognitionEvent event =
        Parse<RecognitionEvent>(std::string("result { hypothesis {") + kWords + "} }");
    event.mutable_result()->set_lattice_fst(bytes);
    const ObjectPtr out =
        Pass(stream.get(), std::make_shared<MessageObject<RecognitionEvent>>(event));
    const Hypothesis& hyp = EventOf(out).result().hypothesis(0);
    // The event came without features, so the computed ones are added, one per word segment.
    ASSERT_EQ(hyp.word_conf_feature_size(), 2);
    EXPECT_FALSE(hyp.word_conf_feature(0).has_lat_posterior());
    EXPECT_EQ(hyp.word_conf_feature(1).lm_score(), 3.0f);
    // The missing posterior enters the classifier as 0, so the score is sigmoid(0.5 * 4), about
    // 0.881.
    EXPECT_FLOAT_EQ(hyp.word_align().segment(1).confidence(), Score(0, 4));
  }
}

TEST_F(ConfidenceTest, ComputedFeatureFailures) {
  std::unique_ptr<Confidence> stream = Make(std::string(kLogistic) + " compute_features: true");
  struct Case {
    bool partial;
    const char* features;
    bool cyclic;
    const char* message;
  };
  // Too few and too many existing features both fail. The last case has a wrong count as well as a
  // cycle, and its message shows that the lattice failure is reported first.
  const Case cases[] = {
      {false, "word_conf_feature { }", false,
       "mismatched number of features: existing=1 computed=2. Word alignment is not expected "
       "to change between confidence feature extraction and confidence computation"},
      {true, "word_conf_feature { } word_conf_feature { } word_conf_feature { }", false,
       "mismatched number of features: existing=3 computed=2. Word alignment is not expected "
       "to change between confidence feature extraction and confidence computation"},
      {false, "", true,
       "Computation of word confidence features failed. Possibly because of an invalid "
       "lattice."},
      {true, "word_conf_feature { }", true,
       "Computation of word confidence features failed. Possibly because of an invalid "
       "lattice."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.features) + (c.partial ? " partial" : " final"));
    RecognitionEvent event;
    if (c.partial) {
      // The empty phone_align is there because a partial result without one would be passed on
      // untouched.
      event = Parse<RecognitionEvent>(std::string("partial_result {") + kWords +
                                      "phone_align { } " + c.features + "}");
      event.mutable_partial_result()->set_lattice_fst(LatticeBytes(false, c.cyclic));
    } else {
      event = Parse<RecognitionEvent>(std::string("result { hypothesis {") + kWords +
                                      c.features + "} }");
      event.mutable_result()->set_lattice_fst(LatticeBytes(false, c.cyclic));
    }
    speech::TestLogCapture log;
    Res status;
    const ObjectPtr in = std::make_shared<MessageObject<RecognitionEvent>>(event);
    // Even when the computation fails, the output holds a different object from the input.
    EXPECT_NE(Pass(stream.get(), in, &status), in);
    EXPECT_EQ(status.code(), UNEXPECTED_INPUT);
    EXPECT_STREQ(status.Message(), c.message);
  }
}

TEST(ReadLatticeBytesTest, ReadsWholeLatticesOnly) {
  const std::string bytes = LatticeBytes(true, false);
  std::unique_ptr<fst::Fst<nlp_fst::StdLatticeArc>> lattice = ReadLatticeBytes(bytes);
  ASSERT_NE(lattice, nullptr);
  // Counting the states and checking the start shows that the contents were read, not just the
  // header.
  EXPECT_EQ(nlp_fst::CountStates(*lattice), 3);
  EXPECT_EQ(lattice->Start(), 0);

  speech::TestLogCapture log;
  // Every truncation.
  for (size_t n = 0; n < bytes.size(); ++n) {
    EXPECT_EQ(ReadLatticeBytes(bytes.substr(0, n)), nullptr) << n;
  }
  // The last arc (word 2) leads past the last state: the last state's final
  // weight (16 bytes) and arc count (8) follow that arc's next state.
  std::string bad_target = bytes;
  const size_t next_state = bytes.size() - 16 - 8 - 4;
  // The states are 0 to 2, so 3 is the first number out of range.
  const int32_t beyond = 3;
  // Copied bytewise, because the offset in the string need not be aligned for an int32_t.
  std::memcpy(&bad_target[next_state], &beyond, sizeof(beyond));
  EXPECT_EQ(ReadLatticeBytes(bad_target), nullptr);
  // A state count far beyond the bytes: the count sits right before the
  // first state, 24 bytes after the arc type.
  const std::string arc_type = nlp_fst::StdLatticeArc::Type();
  // The offset is found from the arc type's text, so it does not depend on the length of what
  // precedes it; the sum 4 + 4 + 8 + 8 skips the 24 bytes in between.
  const size_t count = bytes.find(arc_type) + arc_type.size() + 4 + 4 + 8 + 8;
  std::string huge = bytes;
  // Reserving room for 2^60 states could not succeed, so the count has to be refused before it is
  // used for an allocation.
  const int64_t many = int64_t{1} << 60;
  std::memcpy(&huge[count], &many, sizeof(many));
  EXPECT_EQ(ReadLatticeBytes(huge), nullptr);
}

}  // namespace
}  // namespace vesko
