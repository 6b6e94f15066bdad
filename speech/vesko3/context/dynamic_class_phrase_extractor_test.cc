// The phrase extractor: what Extract makes of a class under scripted
// transformers and verbalizers, and the factory over a pipeline definition.
#include "speech/vesko3/context/dynamic_class_phrase_extractor.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "base/android_log.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/vesko3/context/ascii_text_transformer.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/pipeline/pipeline.pb.h"
#include "speech/vesko3/resource/resource.pb.h"

namespace vesko {

using Results = std::vector<std::pair<std::string, float>>;
using TransformFn = std::function<Res(const std::string& text, int max, Results* out)>;

// A transformer that runs a script and records the result limits it is
// given. Registered for pipeline definitions; its default script answers
// each text with itself.
class TestRecordingTransformer : public TextTransformer {
 public:
  explicit TestRecordingTransformer(TransformFn fn = nullptr) : fn_(std::move(fn)) {}

  Res Transform(const std::string& text, int max_results, Results* results) const override {
    {
      // The lock covers only the record, so a script runs unlocked and calls from several threads
      // do not wait on each other's scripts.
      MutexLock lock(&mu_);
      limits_.push_back(max_results);
    }
    if (fn_) return fn_(text, max_results, results);
    results->emplace_back(text, 1.0f);
    return Res();
  }

  // Returns a copy made under the lock, so a caller can iterate it while further calls are
  // recorded.
  std::vector<int> limits() const {
    MutexLock lock(&mu_);
    return limits_;
  }

 private:
  TransformFn fn_;
  mutable Mutex mu_;
  mutable std::vector<int> limits_;
};

// Stored as a const TextTransformer, the type the extractor factory looks up; tests that want the
// recorded limits have to cast back down.
class TestRecordingTransformerResourceBuilder
    : public ResourceBuilderBase<TestRecordingTransformer, const TextTransformer> {
 public:
  TestRecordingTransformerResourceBuilder()
      : ResourceBuilderBase("TestRecordingTransformer",
                            IndependentFactory<TestRecordingTransformer>(
                                [](const Params&, const Dirs&, TestRecordingTransformer** out) {
                                  *out = new TestRecordingTransformer;
                                  return Res();
                                })) {}
};
REGISTER_CLASS(TestRecordingTransformerResourceBuilder);

namespace {

using speech::common::RequestContext_DynamicClassContext;

// "#position original=weight:written words" and, with spoken forms,
// " /[a,b][c]".
std::string Describe(const TranscribablePhrase& phrase) {
  // Flattening a phrase to one string lets whole lists compare in one EXPECT_EQ. StrCat prints
  // floats with six significant digits, so 2 times 0.3f shows as 0.6.
  const WrittenPhrase& written = phrase.written_phrase();
  std::string out = absl::StrCat(written.has_position() ? absl::StrCat("#", written.position(), " ") : "",
                                 written.original_phrase(), "=", written.weight(), ":",
                                 absl::StrJoin(written.written_word(), " "));
  // A missing spoken phrase prints nothing, while a word without forms prints [], which keeps the
  // absence of a verbalizer apart from a verbalizer without an answer.
  if (phrase.has_spoken_phrase()) {
    out += " /";
    for (const SpokenForms& forms : phrase.spoken_phrase().spoken_forms()) {
      out += "[" + absl::StrJoin(forms.variant(), ",") + "]";
    }
  }
  return out;
}

// Answers from a table; texts it lacks get nothing.
TransformFn Table(std::vector<std::pair<std::string, Results>> table) {
  // The table is captured by value, since the script outlives the call that made it. A missing
  // text still returns OK with no results: at phrase level that drops the phrase, for a word it
  // leaves an empty entry.
  return [table](const std::string& text, int, Results* out) {
    for (const auto& [key, results] : table) {
      if (key == text) out->insert(out->end(), results.begin(), results.end());
    }
    return Res();
  };
}
Res Identity(const std::string& text, int, Results* out) {
  out->emplace_back(text, 1.0f);
  return Res();
}

struct ExtractCase {
  std::string name;
  std::string instances;  // DynamicClassContext text
  std::vector<TransformFn> transformers;
  TransformFn verbalizer;  // none when null
  int code;
  std::string message;                // compared for errors
  std::vector<std::string> expected;  // after the phrase already in the list
  int warnings;
};

// Each row runs on a fresh extractor and is judged by status, described phrases, number of
// warnings and the limits passed on.
TEST(DynamicClassPhraseExtractorTest, Extract) {
  const std::vector<ExtractCase> cases = {
      {"default extractor",
       "instance { value: 'Ann Lee' affinity: 2 } instance { value: 'Bo' }", {}, nullptr, 0,
       "", {"#0 Ann Lee=2:Ann Lee", "#1 Bo=1:Bo"}, 0},
      {"weights multiply through two transformers",
       "instance { value: 'x' affinity: 2 }",
       {Table({{"x", {{"a", 0.5f}, {"b", 0.3f}, {"c", 0.2f}}}}), Identity}, nullptr, 0, "",
       {"#0 x=1:a", "#0 x=0.6:b", "#0 x=0.4:c"}, 0},
      {"no result drops the instance",
       "instance { value: 'keep' } instance { value: 'drop' } instance { value: 'more' }",
       {Table({{"keep", {{"kept", 1}}}, {"more", {{"m1", 0.5f}, {"m2", 0.5f}}}})}, nullptr,
       0, "", {"#0 keep=1:kept", "#2 more=0.5:m1", "#2 more=0.5:m2"}, 0},
      {"double, leading and trailing spaces", "instance { value: ' a  b ' }", {}, nullptr,
       0, "", {"#0  a  b =1:a b"}, 0},
      {"only spaces: no words, no spoken forms", "instance { value: '   ' }", {}, Identity,
       0, "", {"#0    =1:"}, 0},
      {"verbalizer forms per word, none for one",
       "instance { value: 'dr who' }",
       {}, Table({{"dr", {{"doctor", 0.7f}, {"d r", 0.3f}}}}), 0, "",
       {"#0 dr who=1:dr who /[doctor,d r][]"}, 0},
      {"failing verbalizer warns and keeps what it returned",
       "instance { value: 'a b' }", {},
       [](const std::string& text, int, Results* out) {
         // The result is written before the refusal of 'a', so [a!] shows that partial output is
         // kept and [b!] that later words still run; one failure gives one warning.
         out->emplace_back(text + "!", 1.0f);
         return text == "a" ? Res(INVALID_PARAMETER, "verbalizer refused") : Res();
       },
       0, "", {"#0 a b=1:a b /[a!][b!]"}, 1},
      {"instance without affinity", "instance { value: 'v' }", {Identity}, nullptr, 0, "",
       {"#0 v=1:v"}, 0},
      {"failing second transformer leaves the list alone",
       "instance { value: 'v' }",
       {Identity, [](const std::string&, int, Results* out) {
          // The first transformer has already produced a phrase and this one writes a partial
          // result before failing, yet the expected list is empty: nothing reaches the caller
          // before the whole cascade succeeds.
          out->emplace_back("partial", 1.0f);
          return Res(NOT_IMPLEMENTED, "second refused");
        }},
       nullptr, NOT_IMPLEMENTED, "second refused", {}, 0},
  };
  for (const ExtractCase& c : cases) {
    SCOPED_TRACE(c.name);
    RequestContext_DynamicClassContext class_context;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.instances, &class_context));
    // The extractor keeps raw pointers, so owned has to live as long as it does. Growing the
    // vector moves the unique_ptrs, not the transformers, so pointers taken earlier stay valid.
    std::vector<std::unique_ptr<TestRecordingTransformer>> owned;
    std::vector<const TextTransformer*> transformers;
    for (const TransformFn& fn : c.transformers) {
      owned.push_back(std::make_unique<TestRecordingTransformer>(fn));
      transformers.push_back(owned.back().get());
    }
    std::unique_ptr<TestRecordingTransformer> verbalizer;
    // Without a script no recorder may be made, as one with a null script would echo each word and
    // so add spoken forms.
    if (c.verbalizer) verbalizer = std::make_unique<TestRecordingTransformer>(c.verbalizer);
    // The two limits differ so that a mix-up between them would show.
    const DynamicClassPhraseExtractor extractor(transformers, verbalizer.get(), 7, 3);

    // One phrase is already in the list, to show that Extract appends; the comparison below
    // therefore starts at index 1.
    std::vector<TranscribablePhrase> phrases(1);
    phrases[0].mutable_written_phrase()->set_original_phrase("earlier");
    speech::TestLogCapture log;
    const Res status = extractor.Extract(class_context, &phrases);
    EXPECT_EQ(status.code(), c.code);
    if (c.code != 0) EXPECT_EQ(std::string(status.Message()), c.message);
    ASSERT_FALSE(phrases.empty());
    EXPECT_EQ(phrases[0].written_phrase().original_phrase(), "earlier");
    std::vector<std::string> described;
    for (size_t i = 1; i < phrases.size(); ++i) described.push_back(Describe(phrases[i]));
    EXPECT_EQ(described, c.expected);
    int warnings = 0;
    for (const auto& entry : log.entries()) warnings += entry.priority == ANDROID_LOG_WARN;
    EXPECT_EQ(warnings, c.warnings);
    if (c.warnings > 0) EXPECT_NE(log.Text().find("verbalizer refused"), std::string::npos);
    // The limits are passed on as configured.
    for (const auto& t : owned) {
      for (int limit : t->limits()) EXPECT_EQ(limit, 7);
    }
    if (verbalizer) {
      for (int limit : verbalizer->limits()) EXPECT_EQ(limit, 3);
    }
  }
}

// One refused name fails the class as a whole, and no phrase is appended for the other.
TEST(DynamicClassPhraseExtractorTest, AsciiTransformerFailsTheClass) {
  RequestContext_DynamicClassContext class_context;
  class_context.add_instance()->set_value("Mary-Jane");
  class_context.add_instance()->set_value("Mary Jane");
  const AsciiTextTransformer ascii;
  const DynamicClassPhraseExtractor extractor({&ascii}, nullptr, 100, 20);
  std::vector<TranscribablePhrase> phrases;
  speech::TestLogCapture log;
  const Res status = extractor.Extract(class_context, &phrases);
  EXPECT_EQ(status.code(), INVALID_PARAMETER);
  // Both names are 9 bytes long, so the message does not tell which one was refused.
  EXPECT_EQ(std::string(status.Message()), "Cannot transform: <9 bytes>");
  EXPECT_TRUE(phrases.empty());
  // The text must stay out of the log too; the status gives only its length.
  EXPECT_EQ(log.Text().find("Mary"), std::string::npos);
}

class ExtractorFactoryTest : public ::testing::Test {
 protected:
  // Builds the resources of a pipeline definition in order; the first error
  // is returned.
  Res BuildPipeline(const std::string& text) {
    PipelineDef def;
    if (!google::protobuf::TextFormat::ParseFromString(text, &def)) {
      return Res(INVALID_PARAMETER, "bad definition");
    }
    for (const ResourceDef& resource : def.resource()) {
      // Order matters, since the extractor resolves its references while it is built: what it
      // names has to come first. The manager persists between calls within a test, so a later
      // definition can refer to resources built by an earlier one.
      RETURN_IF_ERROR(ResourceManager::BuildResource(resource, {}, &manager_));
    }
    return Res();
  }

  // Gives null when the lookup fails or the resource is another kind of transformer. Callers
  // dereference the result unchecked, so the name must be a recorder's.
  const TestRecordingTransformer* Recorder(const std::string& name) const {
    const TextTransformer* transformer = nullptr;
    if (!manager_.GetResource(name, &transformer).ok()) return nullptr;
    return dynamic_cast<const TestRecordingTransformer*>(transformer);
  }

  ResourceManager manager_;
};

TEST_F(ExtractorFactoryTest, DefaultLimitsReachTheTransformers) {
  ASSERT_TRUE(BuildPipeline(R"(
      resource { name: 'phrase' classname: 'TestRecordingTransformer' }
      resource { name: 'words' classname: 'TestRecordingTransformer' }
      resource {
        name: 'extractor' classname: 'DynamicClassPhraseExtractor'
        params { [vesko.DynamicClassPhraseExtractorParams.id] {
          phrase_level_text_transformer_ref: 'phrase'
          phrase_level_text_transformer_ref: 'phrase'
          verbalizer_ref: 'words' } }
      })")
                  .ok());
  const DynamicClassPhraseExtractor* extractor = nullptr;
  ASSERT_TRUE(manager_.GetResource("extractor", &extractor).ok());
  RequestContext_DynamicClassContext class_context;
  class_context.add_instance()->set_value("a b");
  std::vector<TranscribablePhrase> phrases;
  ASSERT_TRUE(extractor->Extract(class_context, &phrases).ok());
  ASSERT_EQ(phrases.size(), 1u);
  EXPECT_EQ(Describe(phrases[0]), "#0 a b=1:a b /[a][b]");
  // The definition sets no limits, so the parameter defaults arrive. Both references resolve to
  // one recorder, called once per reference: its echo keeps a single phrase, hence two entries.
  EXPECT_EQ(Recorder("phrase")->limits(), (std::vector<int>{100, 100}));
  // The verbalizer is called per word, once for a and once for b.
  EXPECT_EQ(Recorder("words")->limits(), (std::vector<int>{20, 20}));
}

TEST_F(ExtractorFactoryTest, ReferencesMustBeTextTransformers) {
  // Both resources exist, but 'params' holds no text transformer, so naming it is a type mismatch,
  // while 'nothing' is not built and counts as undefined.
  ASSERT_TRUE(BuildPipeline("resource { name: 'phrase' classname: 'TestRecordingTransformer' } "
                            "resource { name: 'params' classname: 'Params' }")
                  .ok());
  // The first and last rows begin with a valid reference, to show that an earlier success does not
  // hide a later failure.
  const struct {
    std::string extension;
    int code;
  } cases[] = {
      {"phrase_level_text_transformer_ref: 'phrase' phrase_level_text_transformer_ref: 'nothing'",
       RESOURCE_NOT_DEFINED},
      {"phrase_level_text_transformer_ref: 'params'", RESOURCE_TYPE_MISMATCH},
      {"verbalizer_ref: 'nothing'", RESOURCE_NOT_DEFINED},
      {"phrase_level_text_transformer_ref: 'phrase' verbalizer_ref: 'params'",
       RESOURCE_TYPE_MISMATCH},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extension);
    EXPECT_EQ(BuildPipeline("resource { name: 'extractor' classname: "
                            "'DynamicClassPhraseExtractor' params { "
                            "[vesko.DynamicClassPhraseExtractorParams.id] { " +
                            c.extension + " } } }")
                  .code(),
              c.code);
    // A failed build must leave no entry; each row reuses the name 'extractor', so a leftover
    // could affect the rows after it.
    EXPECT_FALSE(manager_.HasResource("extractor"));
  }
}

}  // namespace
}  // namespace vesko
