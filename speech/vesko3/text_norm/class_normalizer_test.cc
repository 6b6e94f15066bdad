/*
 * Checks class-span rewriting through the resource manager, first with a scripted rewriter and
 * then with a real one-rule FST file. The scripted rewriter isolates the scanning of tags: it
 * answers from a map, so expected outputs follow from which span was passed to it. The FST test
 * covers building from a file, frame times, prefetching and the refused configurations. Both get
 * their normalizer from the fixture, which stores it under the name "class".
 */
#include "speech/vesko3/text_norm/class_normalizer.h"

#include <any>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/resource/resource.pb.h"
#include "speech/vesko3/text_norm/class_normalizer_params.pb.h"
#include "speech/vesko3/text_norm/fst_normalizer_params.pb.h"
#include "speech/vesko3/text_norm/text_norm_test_util.h"

namespace vesko {
namespace {

using ::testing::ElementsAre;
using text_norm_testing::Timed;
using text_norm_testing::TimedWord;
using text_norm_testing::WordsOf;

// Rewrites a span by its joined words; spans it does not know become empty.
class ScriptedRewriter : public RuntimeNormalizer {
 public:
  explicit ScriptedRewriter(std::map<std::string, std::string> script)
      : script_(std::move(script)) {}
  Res Normalize(NormalizedText* text) const override {
    std::string joined;
    JoinWordsWithSpace(text->decoded_words(), &joined);
    ++calls;
    // Fails if a span arrives with text, which holds ClassNormalizer to passing words alone.
    if (!text->text().empty()) return Res(INITIALIZATION_ERROR, "span with text");
    if (joined == "<money> fail </money>") return Res(INITIALIZATION_ERROR, "scripted failure");
    text->Clear();
    const auto it = script_.find(joined);
    // OK with an empty message is how a rewriter declines a span; ClassNormalizer then drops the
    // opening tag and scans on.
    if (it == script_.end()) return Res();
    text->set_text(it->second);
    speech::DecodedWord* word = text->add_decoded_words();
    word->set_text(it->second);
    // Frames 100 to 101 lie outside the test's input times, so a rewritten word cannot be mistaken
    // for a copied one.
    word->set_start_frame(100);
    word->set_end_frame(101);
    return Res();
  }
  mutable int calls = 0;

 private:
  std::map<std::string, std::string> script_;
};

// Gives each test a fresh temporary directory, which is also the sole search directory for rule
// files, and removes it afterwards.
class ClassNormalizerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fst_testing::MakeTempDir("class_normalizer");
    dirs_ = {dir_};
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  Res Build(const std::string& text, ResourceManager* manager) {
    ResourceDef def;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &def)) << text;
    // Overrides a name in the definition, so lookups can use "class" throughout.
    def.set_name("class");
    return ResourceManager::BuildResource(def, dirs_, manager);
  }
  std::string dir_;
  Dirs dirs_;
};

TEST_F(ClassNormalizerTest, SpansWithAScriptedRewriter) {
  ResourceManager manager;
  // The rewriter has to be stored before Build, which resolves the reference. std::any remembers
  // the exact type it is given, hence a shared_ptr to const RuntimeNormalizer and not to
  // ScriptedRewriter.
  manager.StoreResource("rewriter",
                        std::any(std::shared_ptr<const RuntimeNormalizer>(new ScriptedRewriter(
                            {{"<money> five </money>", "$5"}, {"<time> a b </time>", "AB"}}))));
  ASSERT_TRUE(Build("classname: 'ClassNormalizer' params { [vesko.ClassNormalizerParams.id] "
                    "{ fullmatch_normalizer_ref: 'rewriter' } }",
                    &manager)
                  .ok());
  const RuntimeNormalizer* normalizer = nullptr;
  ASSERT_TRUE(manager.GetResource("class", &normalizer).ok());
  struct Case {
    std::string in;
    std::string out;
  };
  // In "<time> a <time> a b </time>" the first span runs to the closing tag and is not in the
  // script. Its opening tag is dropped, "a" is copied, and the inner span then matches, giving "a
  // AB".
  const std::vector<Case> cases = {
      {"  a   b ", "a b"},
      {"x <time> a b </time> y", "x AB y"},
      {"<time> a b", "a b"},
      {"</time> a", "a"},
      {"<time> <money> five </money> </time>", "$5"},
      {"<money> ten </money>", "ten"},  // rewritten to nothing
      {"<time> a <time> a b </time>", "a AB"},
      {"<CONTACT> bob </CONTACT>", "bob"},
  };
  for (const Case& c : cases) {
    NormalizedText text;
    text.set_text(c.in);
    ASSERT_TRUE(normalizer->Normalize(&text).ok()) << c.in;
    EXPECT_EQ(text.text(), c.out) << c.in;
    // The input had text alone, so the words made for the scan must not be returned.
    EXPECT_EQ(text.decoded_words_size(), 0) << c.in;
  }
  // Timed: the rewriter's words replace the span; an empty word is dropped.
  NormalizedText timed =
      Timed({{"x", 0, 1}, {"", 1, 2}, {"<time>", 2, 3}, {"a", 3, 4}, {"b", 4, 5}, {"</time>", 5, 6}});
  ASSERT_TRUE(normalizer->Normalize(&timed).ok());
  EXPECT_EQ(timed.text(), "x AB");
  EXPECT_THAT(WordsOf(timed), ElementsAre(TimedWord{"x", 0, 1}, TimedWord{"AB", 100, 101}));

  // A failure is returned; the message keeps the words split from the text.
  NormalizedText failing;
  failing.set_text("<money> fail </money>");
  EXPECT_STREQ(normalizer->Normalize(&failing).Message(), "scripted failure");
  // Three words prove that the split is done in the caller's message before the rewriter runs.
  EXPECT_EQ(failing.decoded_words_size(), 3);
}

TEST_F(ClassNormalizerTest, OwnSingleRuleFstNormalizer) {
  // Deletes "<time> " and " </time>" around the span's words.
  using nlp_fst::StdArc;
  // The rule is a chain of 7 deleting arcs for "<time> ", a body state that loops on copied bytes,
  // and a chain of 8 deleting arcs for " </time>". Output label 0 is epsilon, which deletes the
  // byte.
  nlp_fst::StdVectorFst rule;
  StdArc::StateId s = rule.AddState();
  rule.SetStart(s);
  for (const char c : std::string("<time> ")) {
    const StdArc::StateId next = rule.AddState();
    rule.AddArc(s, StdArc(static_cast<unsigned char>(c), 0, 0, next));
    s = next;
  }
  const StdArc::StateId body = s;
  for (int b = ' '; b <= 'z'; ++b) {
    // Leaving out '<' keeps the loop from copying a tag. A space can both loop and start the
    // closing chain; the byte after it decides.
    if (b != '<') rule.AddArc(body, StdArc(b, b, 0, body));
  }
  for (const char c : std::string(" </time>")) {
    const StdArc::StateId next = rule.AddState();
    rule.AddArc(s, StdArc(static_cast<unsigned char>(c), 0, 0, next));
    s = next;
  }
  rule.SetFinal(s, 0);
  // The closing chain's space arc was added to the body state after the loop arcs, so the state is
  // out of label order, and lookup by input label needs sorted arcs.
  nlp_fst::ArcSort(&rule, nlp_fst::ILabelCompare<StdArc>());
  ASSERT_TRUE(text_norm_testing::WriteRuleFile(dir_ + "/time.fsts", {{"time", rule}}));
  // The second file has two rules and serves the refusal of anything but one rule below.
  ASSERT_TRUE(text_norm_testing::WriteRuleFile(dir_ + "/two.fsts", {{"a", rule}, {"b", rule}}));

  ResourceManager manager;
  ASSERT_TRUE(Build("classname: 'ClassNormalizer' params { [vesko.FstNormalizerParams.id] "
                    "{ filename: 'time.fsts' } [vesko.PrefetchParams.id] { prefetch: true } }",
                    &manager)
                  .ok());
  const RuntimeNormalizer* normalizer = nullptr;
  ASSERT_TRUE(manager.GetResource("class", &normalizer).ok());
  NormalizedText text =
      Timed({{"x", 0, 2}, {"<time>", 2, 3}, {"a", 3, 5}, {"b", 5, 8}, {"</time>", 8, 9}});
  ASSERT_TRUE(normalizer->Normalize(&text).ok());
  EXPECT_EQ(text.text(), "x a b");
  // The deleted tags' bytes count toward the neighbouring output words.
  EXPECT_THAT(WordsOf(text), ElementsAre(TimedWord{"x", 0, 2}, TimedWord{"a", 2, 5},
                                         TimedWord{"b", 5, 9}));
  std::vector<RegisteredResourcePrefetcher*> prefetchers;
  manager.ListPrefetchers(&prefetchers);
  ASSERT_EQ(prefetchers.size(), 1u);
  prefetchers[0]->Prefetch(nullptr);

  // A separate manager keeps these failing builds away from the "class" resource already stored in
  // the first one.
  ResourceManager other;
  Res status = Build("classname: 'ClassNormalizer' params { [vesko.FstNormalizerParams.id] "
                     "{ filename: 'two.fsts' } }",
                     &other);
  EXPECT_EQ(status.code(), INITIALIZATION_ERROR);
  EXPECT_STREQ(status.Message(),
               "There must be exactly one class normalizer FST. FST union can be used to "
               "normalized more than one class. ");
  // The extension is present but empty: its presence alone selects the referenced rewriter, so the
  // missing field is an error and no rule file is tried.
  status = Build("classname: 'ClassNormalizer' params { [vesko.ClassNormalizerParams.id] {} }",
                 &other);
  EXPECT_EQ(status.code(), INITIALIZATION_ERROR);
  EXPECT_STREQ(status.Message(), "Required field fullmatch_normalizer_ref is not set");
  status = Build("classname: 'ClassNormalizer' params { [vesko.ClassNormalizerParams.id] "
                 "{ fullmatch_normalizer_ref: 'absent' } }",
                 &other);
  EXPECT_EQ(status.code(), RESOURCE_NOT_DEFINED);

  ClassNormalizer twice;
  Params params;
  params.MutableExtension(FstNormalizerParams::id)->set_filename("time.fsts");
  ASSERT_TRUE(twice.Init(params, dirs_).ok());
  EXPECT_STREQ(twice.Init(params, dirs_).Message(), "Cannot call Init twice.");
  // Both ways of initializing test the same rewriter pointer, so one blocks the other; the message
  // names the method that was called.
  EXPECT_STREQ(twice.InitWithExternalNormalizer(normalizer).Message(),
               "Cannot call InitWithExternalNormalizer twice.");
}

}  // namespace
}  // namespace vesko
