/*
 * Runs the generator against a real logistic classifier built through the ResourceManager from a
 * small model file. The fixture parses the same model text a second time as a reference scorer, so
 * expected confidences are computed rather than typed in. One test covers which configurations
 * Create accepts and what it logs; the other feeds hypotheses and small hand-made lattices through
 * ComputeConfidences and compares segments, average and stored posteriors.
 */
#include "speech/vesko3/confidence/lattice_posterior_confidence_generator.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/logging.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/decoder/confidence/classifier.h"
#include "speech/decoder/confidence/logistic_conf_classifier.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/portable/fst/nlp_fst.h"
#include "speech/vesko3/api/recognizer.pb.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/confidence/confidence_params.pb.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/resource/logistic_conf_classifier_params.pb.h"
#include "speech/vesko3/resource/resource.pb.h"

namespace vesko {
namespace {

using ::testing::FloatNear;
using ::testing::HasSubstr;
using ::testing::Pointwise;
using Lattice = fst::VectorFst<nlp_fst::StdLatticeArc>;

// P(correct) = sigmoid(2 * posterior - 1).
constexpr char kModel[] = "weights { constant_term: -1 linear_weights: 2 }";

// Three classes; never asked to classify.
class ThreeClasses : public speech::Classifier {
 public:
  // Exists because the interface requires it; Create rejects this class on NumClasses alone.
  Res Classify(const std::vector<float>&, std::vector<float>* output) const override {
    *output = {0.2f, 0.3f, 0.5f};
    return Res();
  }
  // Anything other than 2 makes Create refuse the classifier.
  int NumClasses() const override { return 3; }
};

// Builds a message from text format and aborts the test binary on malformed text, so a typo in a
// table cannot pass for an empty message.
template <typename T>
T Parse(const std::string& text) {
  T message;
  google::protobuf::TextFormat::Parser parser;
  // Lets the tables leave out required fields that do not matter to a case.
  parser.AllowPartialMessage(true);
  CHECK(parser.ParseFromString(text, &message)) << text;
  return message;
}

// Word 1 over frames 0-1, a gap at frame 2, then word 2 over frames 3-4 and,
// when `rival`, word 3 over the same frames at the same cost (posteriors 0.5).
Lattice WordLattice(bool rival) {
  Lattice lattice;
  for (int s = 0; s < 4; ++s) lattice.AddState();
  lattice.SetStart(0);
  // Frame ranges are half-open: start 0 and end 2 cover frames 0-1. The label serves as both input
  // and output label, and label 0 marks the gap.
  auto arc = [](int label, int start, int end, int next) {
    return nlp_fst::StdLatticeArc(label, label,
                                  nlp_fst::StdLatticeWeight(1, 0, start, end), next);
  };
  lattice.AddArc(0, arc(1, 0, 2, 1));
  lattice.AddArc(1, arc(0, 2, 3, 2));
  lattice.AddArc(2, arc(2, 3, 5, 3));
  // Runs parallel to word 2 between the same states with the same weight, so the two split the
  // probability evenly while word 1 keeps posterior 1.
  if (rival) lattice.AddArc(2, arc(3, 3, 5, 3));
  lattice.SetFinal(3, nlp_fst::StdLatticeWeight::One());
  return lattice;
}

class LatticePosteriorConfidenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) / "lattice_posterior_confidence";
    std::filesystem::create_directories(dir_);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before BuildResource reads it.
    std::ofstream((dir_ / "conf.txt").string()) << kModel;
    ResourceDef def;
    def.set_name("conf");
    def.set_classname("LogisticConfClassifier");
    def.mutable_params()->MutableExtension(LogisticConfClassifierParams::id)->set_filename(
        "conf.txt");
    // The file name in the definition is relative and is found through the search directory passed
    // here.
    CHECK(!ResourceManager::BuildResource(def, {dir_.string()}, &manager_).IsError());
    CHECK(reference_.ParseText(kModel).ok());
    // The explicit shared_ptr to const Classifier matches the type Create casts to. With a
    // shared_ptr to ThreeClasses the cast would fail, and the test would see the lookup error
    // instead of the class count error.
    manager_.StoreResource("three",
                           std::shared_ptr<const speech::Classifier>(new ThreeClasses));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Create with a configuration that names model_ref as its classifier resource.
  std::unique_ptr<LatticePosteriorConfidenceGenerator> Make(const std::string& model_ref) {
    return LatticePosteriorConfidenceGenerator::Create(
        Parse<Params>("[vesko.ConfidenceParams.id] { word_conf_params { model_ref: '" +
                      model_ref + "' } }"),
        manager_);
  }
  // Expected confidence for a posterior above 0: P(0.5) is sigmoid(0) = 0.5 and P(1) is
  // sigmoid(1), about 0.731. It does not hold for 0, which the generator maps to 0 without
  // scoring.
  float P(float posterior) const { return reference_.Score({posterior}); }

  std::filesystem::path dir_;
  ResourceManager manager_;
  speech::LogisticConfClassifier reference_;
};

TEST_F(LatticePosteriorConfidenceTest, CreateNeedsABinaryClassifier) {
  speech::TestLogCapture log;
  // Default Params carry no confidence extension, so the result is null and nothing may be logged.
  EXPECT_EQ(LatticePosteriorConfidenceGenerator::Create(Params(), manager_), nullptr);
  EXPECT_TRUE(log.entries().empty());
  EXPECT_NE(Make("conf"), nullptr);
  EXPECT_TRUE(log.entries().empty());

  EXPECT_EQ(Make("three"), nullptr);
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_THAT(log.Text(), HasSubstr("Expect binary classifier for confidence computation."));
  // Emptied so that the next expectation sees only the message for the absent resource.
  log.Clear();
  EXPECT_EQ(Make("absent"), nullptr);
  EXPECT_THAT(log.Text(), HasSubstr("Failed to get confidence classifier absent"));
}

TEST_F(LatticePosteriorConfidenceTest, ConfidencesOfHypotheses) {
  auto generator = Make("conf");
  ASSERT_NE(generator, nullptr);
  const Lattice single = WordLattice(false);
  const Lattice rivals = WordLattice(true);
  Lattice cyclic = single;
  // Leads back from state 2 to state 1 and closes a loop with the gap arc, which makes
  // LatticePosterior::Init fail.
  cyclic.AddArc(2, nlp_fst::StdLatticeArc(0, 0, nlp_fst::StdLatticeWeight::One(), 1));
  // The gap starts with confidence 0.5 to show that it is reset to 0.
  const std::string three_words = R"pb(
    phone_align {
      Segment { olabel: 1 start: 0 end: 2 }
      Segment { olabel: 0 start: 2 end: 3 confidence: 0.5 }
      Segment { olabel: 2 start: 3 end: 4 }
      Segment { olabel: 3 start: 4 end: 5 }
    })pb";
  // The stored case passes the cyclic lattice on purpose: it succeeds only if the lattice is never
  // used. Its four values match the four segments, the three words take the first three in turn
  // and 0.1 is left over; the average is (0.690 + 0.599) / 2, about 0.644, since the zero is not
  // counted. In the lattice case one stored value against three segments forces recomputation,
  // giving posteriors 1 and 0.5 and an average of about 0.616.
  struct Case {
    const char* name;
    std::string hypothesis;
    const Lattice* lattice;
    int code;          // 0: success
    const char* error;
    std::vector<float> segments;  // Confidences after success.
    float confidence;
    std::vector<float> features;  // lat_posterior values after success.
  } cases[] = {
      {"stored posteriors 0.9, 0.0, 0.7", three_words + R"pb(
         word_conf_feature { lat_posterior: 0.9 }
         word_conf_feature { lat_posterior: 0 }
         word_conf_feature { lat_posterior: 0.7 }
         word_conf_feature { lat_posterior: 0.1 })pb",
       &cyclic, 0, "", {P(0.9f), 0, 0, P(0.7f)}, (P(0.9f) + P(0.7f)) / 2,
       {0.9f, 0, 0.7f, 0.1f}},
      {"posteriors from the lattice", R"pb(
         phone_align {
           Segment { olabel: 1 start: 0 end: 2 }
           Segment { olabel: 0 start: 2 end: 3 }
           Segment { olabel: 2 start: 3 end: 5 }
         }
         word_conf_feature { lat_posterior: 0.3 })pb",
       &rivals, 0, "", {P(1), 0, P(0.5f)}, (P(1) + P(0.5f)) / 2, {1, 0.5f}},
      {"no word segment", R"pb(
         confidence: 0.8
         phone_align {
           Segment { olabel: 0 start: 0 end: 2 confidence: 0.4 }
           Segment { olabel: 0 start: 2 end: 3 }
         })pb",
       &single, 0, "", {0, 0}, 0, {}},
      {"cyclic lattice", R"pb(
         phone_align { Segment { olabel: 1 start: 0 end: 2 } })pb",
       &cyclic, UNEXPECTED_INPUT, "LatticePosterior::Init failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Hypothesis hypothesis = Parse<Hypothesis>(c.hypothesis);
    const Res res = generator->ComputeConfidences(*c.lattice, &hypothesis);
    // Failing cases check only the code and the message, not the state of the hypothesis.
    if (c.code != 0) {
      EXPECT_EQ(res.code(), c.code);
      EXPECT_THAT(res.Message(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(res.ok()) << res;
    std::vector<float> segments, features;
    for (const auto& s : hypothesis.phone_align().segment()) segments.push_back(s.confidence());
    for (const auto& f : hypothesis.word_conf_feature()) features.push_back(f.lat_posterior());
    // Pointwise also requires equal lengths, so a missing or extra segment fails here too.
    EXPECT_THAT(segments, Pointwise(FloatNear(1e-5), c.segments));
    EXPECT_NEAR(hypothesis.confidence(), c.confidence, 1e-5);
    EXPECT_THAT(features, Pointwise(FloatNear(1e-5), c.features));
  }
  // More word segments than posteriors.
  AlignmentProto words = Parse<Hypothesis>(three_words).phone_align();
  float average = -1;
  // Words 1 and 2 use up both posteriors and the third word fails at index 2, hence "2 vs. 2" in
  // the message.
  const Res few = generator->AssignConfidences({0.9f, 0.2f}, &words, &average);
  EXPECT_EQ(few.code(), UNEXPECTED_INPUT);
  EXPECT_THAT(few.Message(), HasSubstr("Too few word_confidences values found, 2 vs. 2"));
  // Without a phone alignment nothing changes.
  Hypothesis plain = Parse<Hypothesis>("confidence: 0.25 word_conf_feature { lat_posterior: 1 }");
  // Comparing serialized bytes covers the whole message, including the confidence of 0.25 and the
  // stored posterior. The partial form does not insist on required fields.
  const std::string before = plain.SerializePartialAsString();
  EXPECT_TRUE(generator->ComputeConfidences(single, &plain).ok());
  EXPECT_EQ(plain.SerializePartialAsString(), before);
}

}  // namespace
}  // namespace vesko
