// The "LogisticConfClassifier", "ClassifierPB" and "MaxEntRuntime" resources,
// built from pipeline definitions over model files written here.
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/logging.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/decoder/confidence/classifier.h"
#include "speech/decoder/confidence/conf_classifier_interface.h"
#include "speech/decoder/confidence/feature_normalizer.pb.h"
#include "speech/decoder/confidence/logistic_conf_classifier.h"
#include "speech/portable/compat/learning/logistic/classifier.pb.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/classifier/maxent_runtime.pb.h"
#include "speech/vesko3/core/proto_file_utils.h"
#include "speech/vesko3/pipeline/pipeline.pb.h"
#include "speech/vesko3/pipeline/pipeline_builder.h"
#include "speech/vesko3/resource/logistic_conf_classifier_params.pb.h"
#include "speech/vesko3/resource/resource.pb.h"

namespace vesko {
namespace {

using google::protobuf::TextFormat;

// Two calibrations for two linear weights: the counts must match, as the one-calibration model in
// short.txt further down shows. The two maps and the two weights all differ, so swapping or
// dropping a feature would change the score.
constexpr char kLogisticModel[] = R"pb(
  calibration {
    Calibration { raw_value: 0 calibrated_value: -2 }
    Calibration { raw_value: 1 calibrated_value: 2 }
  }
  calibration { Calibration { raw_value: 0 calibrated_value: 0 } }
  weights { constant_term: 0.5 linear_weights: 1.5 linear_weights: -0.5 }
)pb";

// Parses text format into any message type. A typo in a test's literal stops the whole test
// program through CHECK, with the text printed, so it cannot pass for the load error a test is
// waiting for.
template <typename T>
T MessageOf(const std::string& text) {
  T message;
  CHECK(TextFormat::ParseFromString(text, &message)) << text;
  return message;
}

// Each test gets its own directory with the logistic model in both encodings. Load and Build pass
// that directory as the one to search, so definitions can name files bare, as in "conf.txt". Load
// goes through a whole pipeline definition and fills manager_; Build makes one resource in single_
// and suits the failure cases.
class ClassifierResourcesTest : public testing::Test {
 protected:
  void SetUp() override {
    // The test's name is part of the path, so tests of this fixture that run at the same time in
    // separate processes do not overwrite each other's files.
    dir_ = std::filesystem::path(testing::TempDir()) /
           ("classifier_resources_" +
            std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Clears what a run that died before TearDown may have left; a stale file could otherwise
    // satisfy a case that expects it to be absent.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    const auto model = MessageOf<logistic::ClassifierPB>(kLogisticModel);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs on half-written
    // model files.
    ASSERT_FALSE(WriteTextProto(Path("conf.txt"), model).IsError());
    ASSERT_FALSE(WriteBinaryProto(Path("conf.bin"), model).IsError());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // Loads the resources of a pipeline definition into manager_.
  Res Load(const std::string& text) {
    ResourceManager* manager = nullptr;
    const Res status = PipelineBuilder::LoadResources(MessageOf<PipelineDef>(text),
                                                      {dir_.string()}, &manager);
    // Takes ownership whatever the status, so a manager handed back along with an error is freed
    // too. It also destroys the manager of an earlier Load, so pointers obtained from that one
    // must not be used after a second call.
    manager_.reset(manager);
    return status;
  }
  // Takes the message itself for definitions that text format cannot express, such as one carrying
  // an unknown field. The string overload below parses and then lands here.
  Res Build(const ResourceDef& def) {
    return ResourceManager::BuildResource(def, {dir_.string()}, &single_);
  }
  Res Build(const std::string& text) { return Build(MessageOf<ResourceDef>(text)); }

  // Uses EXPECT because gtest's ASSERT macros need a function returning void. A failed lookup
  // therefore does not stop the test and the result may be null. The classifier belongs to the
  // manager; callers must not delete it.
  const speech::Classifier* Get(const ResourceManager& manager, const std::string& name) {
    const speech::Classifier* classifier = nullptr;
    const Res status = manager.GetResource(name, &classifier);
    EXPECT_FALSE(status.IsError()) << name << ": " << status;
    return classifier;
  }

  std::filesystem::path dir_;
  std::unique_ptr<ResourceManager> manager_;
  // Shared by every Build within one test and never reset between them, so cases that look a
  // resource up afterwards need distinct names.
  ResourceManager single_;
};

// Covers both class names, both parameter messages and both encodings with one model. The first
// two resources leave the format out and still read conf.txt, so text is the default here, unlike
// for MaxEntRuntime.
TEST_F(ClassifierResourcesTest, LogisticResourcesOfEitherNameScoreAlike) {
  ASSERT_FALSE(Load(R"pb(
    resource {
      name: "by_params" classname: "LogisticConfClassifier"
      params { [vesko.LogisticConfClassifierParams.id] { filename: "conf.txt" } }
    }
    resource {
      name: "by_message" classname: "ClassifierPB"
      params { [vesko.ProtoParams.id] { filename: "conf.txt" } }
    }
    resource {
      name: "binary" classname: "ClassifierPB"
      params {
        [vesko.LogisticConfClassifierParams.id] { filename: "conf.bin" file_format: BINARY_PROTO }
      }
    }
  )pb").IsError());
  const speech::Classifier* by_params = Get(*manager_, "by_params");
  const speech::Classifier* by_message = Get(*manager_, "by_message");
  const speech::Classifier* binary = Get(*manager_, "binary");
  ASSERT_TRUE(by_params && by_message && binary);
  EXPECT_EQ(by_params->NumClasses(), 2);

  // Parsed straight from the literal, without files or the resource manager, so it gives an
  // independent score to compare with.
  speech::LogisticConfClassifier reference;
  ASSERT_FALSE(reference.ParseText(kLogisticModel).IsError());
  // Against two weights, the vectors hold two, three and one features: an exact fit, one too many
  // and one too few. All three must classify without an error.
  for (const std::vector<float>& features :
       {std::vector<float>{0.25f, 3.0f}, std::vector<float>{-1.0f, 0.0f, 9.0f},
        std::vector<float>{2.0f}}) {
    std::vector<float> a, b, c;
    ASSERT_FALSE(by_params->Classify(features, &a).IsError());
    ASSERT_FALSE(by_message->Classify(features, &b).IsError());
    ASSERT_FALSE(binary->Classify(features, &c).IsError());
    // Exact equality is intended: text and binary copies of the same model must load to identical
    // values.
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
    ASSERT_EQ(a.size(), 2u);
    // Index 1 carries the model's score and index 0 its complement.
    EXPECT_EQ(a[1], reference.Score(features));
    // Floats just below 1 are about 6e-8 apart and those just above about 1.2e-7, so the tolerance
    // admits a sum of 1 or one step below it, and nothing further off.
    EXPECT_NEAR(a[0] + a[1], 1.0f, 1e-7f);
  }
  // Stored under the interface only.
  const speech::LogisticConfClassifier* concrete = nullptr;
  // The same name was found above through speech::Classifier, so the error comes from the
  // requested type and not from a missing resource.
  EXPECT_EQ(manager_->GetResource("by_params", &concrete).code(), RESOURCE_TYPE_MISMATCH);
}

TEST_F(ClassifierResourcesTest, ProtoParamsTakePrecedence) {
  // ProtoParams names the binary file, which only a binary read accepts.
  ASSERT_FALSE(Build(R"pb(
    name: "c" classname: "LogisticConfClassifier"
    params {
      [vesko.ProtoParams.id] { filename: "conf.bin" binary: true }
      [vesko.LogisticConfClassifierParams.id] { filename: "conf.txt" file_format: ASCII_PROTO }
    }
  )pb").IsError());
  // This build settles the precedence. LogisticConfClassifierParams alone would load conf.bin as
  // binary and succeed, so BAD_PROTO_FILE can only come from ProtoParams, which reads as text when
  // binary is left out.
  EXPECT_EQ(Build(R"pb(
    name: "d" classname: "LogisticConfClassifier"
    params {
      [vesko.ProtoParams.id] { filename: "conf.bin" }
      [vesko.LogisticConfClassifierParams.id] { filename: "conf.bin" file_format: BINARY_PROTO }
    }
  )pb").code(), BAD_PROTO_FILE);
}

TEST_F(ClassifierResourcesTest, UnknownFileFormatFailsBeforeTheFileName) {
  // file_format 2 arrives from the wire among the unknown fields.
  for (const char* filename : {"", "conf.txt"}) {
    SCOPED_TRACE(filename);
    ResourceDef def;
    def.set_name("c");
    def.set_classname("LogisticConfClassifier");
    LogisticConfClassifierParams* params =
        def.mutable_params()->MutableExtension(LogisticConfClassifierParams::id);
    if (*filename != '\0') params->set_filename(filename);
    // The arguments are field number, then value. Setting the field through its typed accessor
    // would not put the value among the unknown fields.
    params->mutable_unknown_fields()->AddVarint(2, 2);
    // The round trip through bytes makes the builder see the definition as a parser would deliver
    // it.
    ResourceDef from_wire;
    ASSERT_TRUE(from_wire.ParseFromString(def.SerializeAsString()));
    const Res status = Build(from_wire);
    EXPECT_EQ(status.code(), INITIALIZATION_ERROR);
    EXPECT_STREQ(status.Message(), "LogisticConfClassifier: unknown file format");
  }
}

// ClassifierPB reports under the LogisticConfClassifier name, and MaxEntRuntime, unlike the
// logistic classes, does not accept ProtoParams. The maxent.bin and norm.bin named here are never
// written in this test, so INITIALIZATION_ERROR also shows that parameters are checked before a
// file is opened.
TEST_F(ClassifierResourcesTest, MissingParametersNameWhatIsMissing) {
  struct Case {
    const char* def;
    const char* message;
  };
  const Case cases[] = {
      {"name: 'a' classname: 'LogisticConfClassifier'",
       "LogisticConfClassifier: must specify a filename"},
      {"name: 'b' classname: 'ClassifierPB' params { [vesko.LogisticConfClassifierParams.id] {"
       " file_format: BINARY_PROTO } }",
       "LogisticConfClassifier: must specify a filename"},
      {"name: 'c' classname: 'MaxEntRuntime' params { [vesko.ProtoParams.id] {"
       " filename: 'maxent.bin' } }",
       "Invalid params - does not contain MaxEntRuntimeParams"},
      {"name: 'd' classname: 'MaxEntRuntime' params { [vesko.MaxEntRuntimeParams.id] {"
       " feature_normalizer_filename: 'norm.bin' } }",
       "Invalid MaxEntRuntimeParams - filename not specified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.def);
    const Res status = Build(c.def);
    EXPECT_EQ(status.code(), INITIALIZATION_ERROR);
    EXPECT_STREQ(status.Message(), c.message);
  }
}

TEST_F(ClassifierResourcesTest, MaxEntFilesAreBinaryUnlessToldOtherwise) {
  // With the squared feature added there are two inputs per class, hence four weights for two
  // classes. They form an identity matrix: class 0 takes the feature, class 1 its square.
  const auto model = MessageOf<MaxEntRuntimeProto>(
      "num_classes: 2 weights: 1 weights: 0 weights: 0 weights: 1");
  const auto normalizer = MessageOf<speech::FeatureNormalizerParams>(
      "type: MEAN_STDDEV quadratic: true mean_stddev_calibration { calibration { mean: 1 std_dev: 2 } }");
  ASSERT_FALSE(WriteBinaryProto(Path("maxent.bin"), model).IsError());
  ASSERT_FALSE(WriteBinaryProto(Path("norm.bin"), normalizer).IsError());
  ASSERT_FALSE(WriteTextProto(Path("maxent.txt"), model).IsError());
  ASSERT_FALSE(WriteTextProto(Path("norm.txt"), normalizer).IsError());
  // Has no normalizer, so one weight per class is enough: 1 and -1 on the raw feature.
  ASSERT_FALSE(WriteBinaryProto(Path("plain.bin"),
                                MessageOf<MaxEntRuntimeProto>("num_classes: 2 weights: 1 weights: -1"))
                   .IsError());

  ASSERT_FALSE(Load(R"pb(
    resource {
      name: "binary" classname: "MaxEntRuntime"
      params {
        [vesko.MaxEntRuntimeParams.id] {
          filename: "maxent.bin" feature_normalizer_filename: "norm.bin"
        }
      }
    }
    resource {
      name: "text" classname: "MaxEntRuntime"
      params {
        [vesko.MaxEntRuntimeParams.id] {
          filename: "maxent.txt" feature_normalizer_filename: "norm.txt" file_format: ASCII_PROTO
        }
      }
    }
    resource {
      name: "plain" classname: "MaxEntRuntime"
      params { [vesko.MaxEntRuntimeParams.id] { filename: "plain.bin" } }
    }
  )pb").IsError());
  // One feature, normalised to 2 and expanded by its square 4: class sums
  // 2 and 4.
  std::vector<float> binary, text, plain;
  // The input 5 becomes (5 - 1) / 2 = 2 by the mean and deviation in norm.bin.
  ASSERT_FALSE(Get(*manager_, "binary")->Classify({5.0f}, &binary).IsError());
  ASSERT_FALSE(Get(*manager_, "text")->Classify({5.0f}, &text).IsError());
  // The softmax of 2 and 4, divided through by the larger term: e is about 0.1353, giving about
  // 0.1192 for class 0 and 0.8808 for class 1. The work is done in double and narrowed last
  // because the comparison is exact.
  const double e = std::exp(2.0 - 4.0);
  EXPECT_EQ(binary, (std::vector<float>{static_cast<float>(e / (e + 1.0)),
                                        static_cast<float>(1.0 / (e + 1.0))}));
  EXPECT_EQ(text, binary);
  // A feature of 0 makes both class sums 0 whatever the weights, hence an even split.
  ASSERT_FALSE(Get(*manager_, "plain")->Classify({0.0f}, &plain).IsError());
  EXPECT_EQ(plain, (std::vector<float>{0.5f, 0.5f}));

  // The one file_format governs both files: text read as binary fails.
  EXPECT_EQ(Build("name: 'mixed' classname: 'MaxEntRuntime' params {"
                  " [vesko.MaxEntRuntimeParams.id] { filename: 'maxent.bin'"
                  " feature_normalizer_filename: 'norm.txt' } }")
                .code(),
            BAD_PROTO_FILE);
}

TEST_F(ClassifierResourcesTest, UnusableModelsAndMissingFilesFailTheBuild) {
  ASSERT_FALSE(WriteTextProto(Path("short.txt"),
                              MessageOf<logistic::ClassifierPB>(
                                  "calibration { Calibration { raw_value: 0 calibrated_value: 0 } }"
                                  " weights { constant_term: 0 linear_weights: 1 linear_weights: 1 }"))
                   .IsError());
  // A usable model of one weight per class, so that the cases pairing it with a normalizer fail
  // because of the normalizer.
  ASSERT_FALSE(WriteBinaryProto(Path("maxent.bin"),
                                MessageOf<MaxEntRuntimeProto>("num_classes: 2 weights: 1 weights: 2"))
                   .IsError());
  ASSERT_FALSE(WriteBinaryProto(Path("log_odds.bin"),
                                MessageOf<speech::FeatureNormalizerParams>("type: LOG_ODDS"))
                   .IsError());
  // Carries no weights either, yet the expected message is about the class count.
  ASSERT_FALSE(WriteBinaryProto(Path("three.bin"), MessageOf<MaxEntRuntimeProto>("num_classes: 3"))
                   .IsError());

  struct Case {
    const char* def;
    // An int, since the expected codes are named both with and without the speech namespace.
    int code;
    const char* message;  // part of the status message
  };
  const Case cases[] = {
      {"name: 'a' classname: 'LogisticConfClassifier' params {"
       " [vesko.LogisticConfClassifierParams.id] { filename: 'short.txt' } }",
       INITIALIZATION_ERROR, "cannot be scored: model has 1 calibrations for 2 linear weights"},
      {"name: 'b' classname: 'MaxEntRuntime' params { [vesko.MaxEntRuntimeParams.id] {"
       " filename: 'maxent.bin' feature_normalizer_filename: 'log_odds.bin' } }",
       speech::UNEXPECTED_INPUT, "Must specify log_odds_calibration params."},
      {"name: 'c' classname: 'MaxEntRuntime' params { [vesko.MaxEntRuntimeParams.id] {"
       " filename: 'three.bin' } }",
       UNEXPECTED_INPUT, "Only 2 classes are supported. The proto has: 3"},
      {"name: 'd' classname: 'ClassifierPB' params { [vesko.ProtoParams.id] {"
       " filename: 'absent.txt' } }",
       speech::FILE_NOT_FOUND, "absent.txt"},
      {"name: 'e' classname: 'MaxEntRuntime' params { [vesko.MaxEntRuntimeParams.id] {"
       " filename: 'maxent.bin' feature_normalizer_filename: 'absent.bin' } }",
       speech::FILE_NOT_FOUND, "absent.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.def);
    const Res status = Build(c.def);
    EXPECT_EQ(status.code(), c.code) << status;
    // Searches for a part only, as a status may add context such as the path around the file name.
    EXPECT_NE(std::string(status.Message()).find(c.message), std::string::npos) << status;
    const ResourceDef def = MessageOf<ResourceDef>(c.def);
    const speech::Classifier* stored = nullptr;
    // A failed build must leave nothing behind under its name. Each case uses a name of its own,
    // so an earlier case cannot affect this lookup.
    EXPECT_TRUE(single_.GetResource(def.name(), &stored).IsError());
  }
}

}  // namespace
}  // namespace vesko
