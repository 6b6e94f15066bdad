// The per-session pronunciation override, built in a session manager over a
// parent that holds a "PronGenerator".
#include "speech/vesko3/fst/pron_override.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/vesko3/fst/pron_generator_params.pb.h"
#include "speech/vesko3/fst/pron_override.pb.h"
#include "speech/vesko3/fst/testing/fst_test_files.h"
#include "speech/vesko3/fst/testing/pron_generator_files.h"
#include "speech/vesko3/resource/resource.pb.h"

namespace vesko {
namespace {

using Prons = std::vector<std::string>;

// parent_ holds "prons", a PronGenerator over dict.txt and l2p.fst, and session_ receives the
// override that a test builds. The base has no normalization FST, so its lookups are
// case-sensitive too.
class PronOverrideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fst_testing::MakeTempDir("pron_override");
    ASSERT_TRUE(pron_testing::WriteModelFiles(dir_));
    ResourceDef def;
    def.set_name("prons");
    def.set_classname("PronGenerator");
    auto* p = def.mutable_params()->MutableExtension(PronGeneratorParams::id);
    p->set_dictionary_filename("dict.txt");
    p->set_l2p_fst_filename("l2p.fst");
    ASSERT_TRUE(ResourceManager::BuildResource(def, {dir_}, &parent_).ok());
    // A resource that exists but is an int, for the case where pron_generator_ref names something
    // other than a generator.
    parent_.StoreResource("number", std::any(std::make_shared<const int>(1)));
    // Without this link a pron_generator_ref of 'prons' would not be found from the session.
    session_.set_parent(&parent_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Builds "override" in the session from the text of PronOverrideParams (no
  // extension when null).
  Res Build(const char* text) {
    ResourceDef def;
    def.set_name("override");
    def.set_classname("PronOverride");
    if (text != nullptr) {
      EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(
          text, def.mutable_params()->MutableExtension(PronOverrideParams::id)));
    }
    return ResourceManager::BuildSessionResource(def, Params(), &session_);
  }

  const PronGeneratorInterface* Override() {
    const PronGeneratorInterface* generator = nullptr;
    EXPECT_TRUE(session_.GetResource("override", &generator).ok());
    return generator;
  }

  std::string dir_;
  // Must come before session_: members are destroyed in reverse order, and the override in
  // session_ keeps a raw pointer to the base in parent_.
  ResourceManager parent_;
  ResourceManager session_;
};

struct Case {
  std::string word;
  int code;
  Prons prons;
  std::string message;
};

void ExpectLookups(const PronGeneratorInterface& generator, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    // Starts non-empty to tell a replaced list from one left alone: a listed word and the base
    // both drop "before", while a miss without a base keeps it.
    Prons prons = {"before"};
    const Res status = generator.GetProns(c.word, &prons);
    EXPECT_EQ(status.code(), c.code) << status;
    EXPECT_EQ(status.Message(), c.message);
    EXPECT_EQ(prons, c.prons);
  }
}

// The second cat entry replaces 'k aa t' instead of adding to it. The last entry names no word,
// which makes it the answer for the empty word, where the base alone would give one empty
// pronunciation. Words are matched whole, so cats goes to the base in spite of the cat entries.
TEST_F(PronOverrideTest, OverridesOverTheBase) {
  ASSERT_TRUE(Build("pron_generator_ref: 'prons' "
                    "pronunciation { word: 'cat' pron: 'k aa t' } "
                    "pronunciation { word: 'cat' pron: 'k ah t' pron: 'k ae t' } "
                    "pronunciation { word: 'tag' } "
                    "pronunciation { pron: 's' }")
                  .ok());
  ExpectLookups(*Override(), {
                                 // The last entry for a word wins.
                                 {"cat", 0, {"k ah t", "k ae t"}, ""},
                                 // An empty list answers; the base is not asked.
                                 {"tag", 0, {}, ""},
                                 {"", 0, {"s"}, ""},
                                 // Case differs: the base answers.
                                 {"Cat", NO_PRONUNCIATIONS_FOUND, {}, ""},
                                 {"dog", 0, {"d aa g"}, ""},
                                 {"cats", 0, {"k ae t s"}, ""},
                             });
}

// The lookup of dog fails although parent_ has a generator that knows it: without
// pron_generator_ref nothing is looked up there.
TEST_F(PronOverrideTest, WithoutABase) {
  ASSERT_TRUE(Build("pronunciation { word: 'cat' pron: 'k aa t' }").ok());
  ExpectLookups(*Override(), {{"cat", 0, {"k aa t"}, ""},
                              {"dog", INVALID_PARAMETER, {"before"}, "No pron found for 'dog'"}});
}

TEST_F(PronOverrideTest, BuildFailures) {
  struct Failure {
    std::string name;
    const char* params;
    int code;
    std::string message_start;
  };
  // The two failures of the base lookup differ in code: a name that was not stored, and a stored
  // name whose type does not fit. Both statuses come through the factory unchanged.
  const std::vector<Failure> cases = {
      {"no extension", nullptr, INITIALIZATION_ERROR, "PronOverrideParams required."},
      {"missing base", "pron_generator_ref: 'nothing'", RESOURCE_NOT_DEFINED,
       "Resource 'nothing' not defined"},
      {"base of another type", "pron_generator_ref: 'number'", RESOURCE_TYPE_MISMATCH,
       "Error retrieving resource number"},
  };
  for (const Failure& c : cases) {
    SCOPED_TRACE(c.name);
    const Res status = Build(c.params);
    EXPECT_EQ(status.code(), c.code) << status;
    EXPECT_EQ(std::string(status.Message()).rfind(c.message_start, 0), 0u) << status;
    EXPECT_FALSE(session_.HasResource("override"));
  }
}

// CreatePronOverride tests for the extension before it calls Init and would return the same
// message, so a direct call is needed to reach Init's own check.
TEST(PronOverrideInitTest, NeedsTheExtension) {
  PronOverride generator(nullptr);
  ResourceManager manager;
  const Res status = generator.Init(Params(), manager);
  EXPECT_EQ(status.code(), INITIALIZATION_ERROR);
  EXPECT_STREQ(status.Message(), "PronOverrideParams required.");
}

}  // namespace
}  // namespace vesko
