/*
 * Checks both FST LM builders against a real resource manager and a small FST written to a
 * temporary directory. The fixture stores symbol tables, an FST, a modifier and a resource of an
 * unsuitable type, and the tests name these in text-format parameters. Each test then builds
 * through a builder and looks at the stored product or at the returned status. The shared builder
 * is covered by one table of successes and one of failures; the session builder is built twice
 * from the same parameters to compare the copies.
 */
#include "speech/vesko3/rescoring/fst_lm_resource.h"

#include <any>
#include <fstream>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/decoder2/rescoring/testing/backoff_fst.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/logs/logger.h"
#include "speech/vesko3/resource/fst_params.pb.h"

namespace vesko {
namespace {

using speech_decoder::testing::BackoffState;
using speech_decoder::testing::MakeBackoffFst;

// Two states are enough for a backoff: state 1 lists only word 2 and names state 0 as its backoff
// state. The labels 1 to 3 are also the keys that "a", "b" and "</S>" get in the "words" table.
std::unique_ptr<nlp_fst::StdVectorFst> TestFst() {
  std::vector<BackoffState> states(2);
  states[0].words = {{1, 1.0f, 1}, {2, 2.0f, 0}, {3, 0.5f, 0}};
  states[0].final_cost = 0.5f;
  states[1].words = {{2, 0.25f, 0}};
  states[1].backoff = 0;
  states[1].backoff_cost = 0.5f;
  return MakeBackoffFst(states);
}

// Takes ownership of value. std::any remembers the exact type put into it, here shared_ptr<const
// T>, so T has to be the type under which the resource is later requested.
template <typename T>
void Store(ResourceManager* manager, const std::string& name, T* value) {
  manager->StoreResource(name, std::any(std::shared_ptr<const T>(value)));
}

class FstLmResourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "/fst_lm_resource";
    std::filesystem::create_directories(dir_);
    // Written afresh for each test, so a test does not depend on files from an earlier one.
    ASSERT_TRUE(TestFst()->Write(dir_ + "/lm.fst"));
    // The temporary stream closes at the end of this statement, so the text is on file before a
    // builder opens it.
    std::ofstream(dir_ + "/not_an_fst.fst") << "no FST here";
    dirs_ = {dir_};
    auto* words = new nlp_fst::SymbolTable("words");
    // AddSymbol numbers the words from 0 in this order, which makes "</S>" key 3, the sentence end
    // expected in SharedBuilds.
    for (const char* w : {"<eps>", "a", "b", "</S>"}) words->AddSymbol(w);
    Store(&manager_, "words", words);
    // The same words without "</S>", for the failing sentence end lookup.
    auto* no_end = new nlp_fst::SymbolTable("no_end");
    for (const char* w : {"<eps>", "a", "b"}) no_end->AddSymbol(w);
    Store(&manager_, "no_end", no_end);
    // T is given explicitly because TestFst returns a StdVectorFst, while the builders ask for a
    // StdFst.
    Store<nlp_fst::StdFst>(&manager_, "lm_fst", TestFst().release());
    // A string where RescoringParams are expected, to provoke the type mismatch.
    Store(&manager_, "not_params", new std::string("text"));
    auto* modifier = new RescoringParams;
    modifier->set_model_ref("lm_fst");
    Store(&manager_, "modifier", modifier);
    manager_.StoreResource(
        "logger", std::any(std::make_shared<const std::shared_ptr<Logger>>(
                      std::make_shared<Logger>(-1))));
  }

  // A parse failure is reported with its text but does not stop the test, which goes on with
  // whatever was parsed.
  static Params Rescoring(const std::string& text) {
    Params params;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(
        text, params.MutableExtension(FstRescoringLmParams::id)))
        << text;
    return params;
  }

  Res BuildShared(const std::string& name, const Params& params) {
    return FstLmResourceBuilder().Build(name, params, dirs_, &manager_);
  }
  Res BuildSession(const std::string& name, const Params& params) {
    return FstLmSessionResourceBuilder().Build(name, params, &manager_);
  }
  // Gives null both when the lookup fails and when the resource is not an FstLm, so callers check
  // the pointer before using it.
  const FstLm* Get(const std::string& name) {
    const LatticeRescoringLm* lm = nullptr;
    EXPECT_TRUE(manager_.GetResource(name, &lm).ok()) << name;
    return dynamic_cast<const FstLm*>(lm);
  }

  std::string dir_;
  Dirs dirs_;
  ResourceManager manager_;
};

// A sentence end of -1 means that none was requested. With rescoring weight 0.7 and no lattice
// weight, the lattice weight becomes 1 - 0.7 = 0.3; the next case sets it to 0 and must get 0,
// which shows that an explicit zero is not taken for unset.
TEST_F(FstLmResourceTest, SharedBuilds) {
  struct Case {
    const char* name;
    Params params;
    float rescoring, lattice;
    bool modifier;
    int32_t sentence_end;
  };
  Params plain;
  plain.MutableExtension(FstParams::id)->set_filename("lm.fst");
  const std::vector<Case> cases = {
      {"plain FstParams", plain, 1, 0, false, -1},
      {"defaults", Rescoring("fst_file: 'lm.fst'"), 1, 0, false, -1},
      {"lattice weight from the rescoring weight",
       Rescoring("fst_file: 'lm.fst' rescoring_lm_weight: 0.7"), 0.7f,
       1 - 0.7f, false, -1},
      {"explicit lattice weight 0",
       Rescoring("fst_file: 'lm.fst' rescoring_lm_weight: 0.7 "
                 "lattice_lm_weight: 0"),
       0.7f, 0, false, -1},
      {"sentence end and inline modifier",
       Rescoring("fst_file: 'lm.fst' symbols_ref: 'words' "
                 "implicit_sentence_end: true lm_modifier { model_ref: "
                 "'lm_fst' }"),
       1, 0, true, 3},
      {"modifier by reference", Rescoring("fst_file: 'lm.fst' "
                                          "lm_modifier_ref: 'modifier'"),
       1, 0, true, -1},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own name, "lm0", "lm1" and so on, because the products stay in the one
    // manager for the whole test.
    const std::string name = "lm" + std::to_string(i++);
    const Res status = BuildShared(name, c.params);
    ASSERT_TRUE(status.ok()) << status;
    const FstLm* lm = Get(name);
    ASSERT_NE(lm, nullptr);
    EXPECT_FLOAT_EQ(lm->rescoring_lm_weight(), c.rescoring);
    EXPECT_FLOAT_EQ(lm->lattice_lm_weight(), c.lattice);
    EXPECT_EQ(lm->HasLmModifier(), c.modifier);
    EXPECT_EQ(lm->sentence_end(), c.sentence_end);
    // Holds for each case, since all of them load the same file.
    EXPECT_EQ(lm->model_name(), "lm.fst");
    EXPECT_FALSE(lm->IsEmpty());
  }
}

TEST_F(FstLmResourceTest, SharedBuildFailures) {
  struct Case {
    const char* name;
    Params params;
    int code;
    std::string message;
  };
  // The sentence end and modifier cases name a good file, so their errors can only come from
  // resolving the model parts.
  const std::vector<Case> cases = {
      {"no parameters", Params(), INITIALIZATION_ERROR,
       "Invalid parameter - does not contain FstParams or FstRescoringLmParams"},
      {"no file", Rescoring("rescoring_lm_weight: 1"), INITIALIZATION_ERROR,
       "Invalid FstParams - filename not specified"},
      {"missing file", Rescoring("fst_file: 'missing.fst'"),
       speech::FILE_NOT_FOUND, ""},
      {"not an FST", Rescoring("fst_file: 'not_an_fst.fst'"),
       INITIALIZATION_ERROR, "unable to read fst from file "},
      {"sentence end without symbols",
       Rescoring("fst_file: 'lm.fst' implicit_sentence_end: true"),
       INITIALIZATION_ERROR,
       "Invalid FstRescoringParams - symbols need to be specified when "
       "implicit_sentence_end is set to true"},
      {"symbols without </S>",
       Rescoring("fst_file: 'lm.fst' symbols_ref: 'no_end' "
                 "implicit_sentence_end: true"),
       INITIALIZATION_ERROR, "No sentence end </S> in symbol table"},
      {"modifier reference of another type",
       Rescoring("fst_file: 'lm.fst' lm_modifier_ref: 'not_params'"),
       RESOURCE_TYPE_MISMATCH, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Res status = BuildShared("failed", c.params);
    EXPECT_EQ(status.code(), c.code) << status;
    // Compares only as many characters as the case gives: an empty message accepts any text, and
    // "unable to read fst from file " leaves out the path, which depends on the temporary
    // directory.
    EXPECT_EQ(std::string(status.Message()).substr(0, c.message.size()),
              c.message);
    // A failed build must leave nothing behind under its name, which is also why the cases can
    // share the name "failed".
    std::any holder;
    EXPECT_FALSE(manager_.GetResource("failed", &holder).ok());
  }
}

TEST_F(FstLmResourceTest, SessionBuilds) {
  // fst_file is set as well to show that it is ignored: the model name checked below is "lm_fst",
  // not "lm.fst". The unset lattice weight becomes 1 - 0.5 = 0.5.
  const Params params =
      Rescoring("fst_ref: 'lm_fst' fst_file: 'lm.fst' rescoring_lm_weight: 0.5");
  ASSERT_TRUE(BuildSession("first", params).ok());
  ASSERT_TRUE(BuildSession("second", params).ok());
  const FstLm* first = Get("first");
  const FstLm* second = Get("second");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->model_name(), "lm_fst");
  EXPECT_FLOAT_EQ(first->lattice_lm_weight(), 0.5f);
  const nlp_fst::StdFst* shared = nullptr;
  ASSERT_TRUE(manager_.GetResource("lm_fst", &shared).ok());
  // Different addresses with equal contents show that each session has an FST of its own, apart
  // from the other session's and from the stored one.
  EXPECT_NE(&first->lm_fst(), &second->lm_fst());
  EXPECT_NE(&first->lm_fst(), shared);
  EXPECT_TRUE(nlp_fst::Equal(first->lm_fst(), *shared));

  const Res no_ref = BuildSession("x", Rescoring("fst_file: 'lm.fst'"));
  EXPECT_EQ(no_ref.code(), INITIALIZATION_ERROR);
  EXPECT_STREQ(no_ref.Message(), "fst_ref required for session resource");
  Params plain;
  plain.MutableExtension(FstParams::id)->set_filename("lm.fst");
  EXPECT_STREQ(BuildSession("y", plain).Message(),
               "Invalid parameter - does not contain FstRescoringLmParams");
  // The error comes from the manager's lookup of the reference and is passed on unchanged.
  EXPECT_EQ(BuildSession("z", Rescoring("fst_ref: 'missing'")).code(),
            RESOURCE_NOT_DEFINED);
}

}  // namespace
}  // namespace vesko
