// The dynamic class model: which request context it takes, its factory and
// names, reweighting and decoration, and its two kinds of output (session
// resources, files that survive a failed or repeated write).
#include "speech/vesko3/context/dynamic_class_model.h"

#include <sys/mman.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/context/testing/table_pron_generator.h"
#include "speech/vesko3/fst/mmap_fst.h"
#include "speech/vesko3/resource/fst_params.pb.h"
#include "speech/vesko3/resource/resource.pb.h"
#include "speech/vesko3/resource/symbol_table_params.pb.h"

namespace vesko {
namespace {

using nlp_fst::StdArc;
using speech::common::RecognitionContext;
using speech::common::RequestContext_DynamicClassContext;
using ::testing::HasSubstr;

// Uses EXPECT, not ASSERT, because ASSERT can only return from a void function; bad text marks the
// test failed and the caller still gets a message.
RecognitionContext ParseContext(const std::string& text) {
  RecognitionContext context;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &context)) << text;
  return context;
}

// Takes names separated by commas. They are pasted unescaped between single quotes, so a name must
// hold neither a comma nor a quote. The trailing space lets results be joined with those of
// DynamicClass in either order.
std::string TopContacts(const std::string& names) {
  std::string text = "request_context { type: TOP_CONTACTS top_contacts_context { ";
  for (const std::string& name : std::vector<std::string>(absl::StrSplit(names, ','))) {
    text += "top_contact { name: '" + name + "' affinity: 1 } ";
  }
  return text + "} } ";
}

// The class type is written as a number, which text format accepts for an enum: these tests use 3
// for SONG_NAME and 6 for CONTACT_NAME.
std::string DynamicClass(int type, const std::string& value) {
  return "request_context { type: DYNAMIC_CLASS dynamic_class_context { class_type: " +
         std::to_string(type) + " instance { value: '" + value + "' } } } ";
}

// A file that cannot be opened reads as an empty string, so a caller comparing contents has to
// check first that the file was there.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every (input, output) string of an acyclic, epsilon-free-enough FST.
std::map<std::string, std::string> Paths(const nlp_fst::StdFst& fst) {
  std::map<std::string, std::string> paths;
  // Input labels are looked up in the output table as well, so the FST must number both sides by
  // one table.
  const nlp_fst::SymbolTable* symbols = fst.OutputSymbols();
  std::function<void(StdArc::StateId, std::string, std::string, int)> walk =
      [&](StdArc::StateId s, std::string in, std::string out, int depth) {
        // Stops the recursion if the FST has a cycle. The ASSERT returns only from this call of
        // the lambda, not from Paths.
        ASSERT_LT(depth, 60);
        // Keyed by input: two paths with the same input string leave one entry, so the map's size
        // counts distinct inputs.
        if (fst.Final(s) != StdArc::Weight::Zero()) paths[in] = out;
        for (nlp_fst::ArcIterator<nlp_fst::StdFst> it(fst, s); !it.Done(); it.Next()) {
          const StdArc& arc = it.Value();
          // Label 0 is epsilon and adds nothing. Other symbols are followed by a space, so the
          // strings end in one and can be joined directly with a tag.
          walk(arc.nextstate, arc.ilabel ? in + symbols->Find(arc.ilabel) + " " : in,
               arc.olabel ? out + symbols->Find(arc.olabel) + " " : out, depth + 1);
        }
      };
  if (fst.Start() != nlp_fst::kNoStateId) walk(fst.Start(), "", "", 0);
  return paths;
}

// Holds the resources that models are built from and a scratch directory. GoogleTest makes a new
// fixture for each test, so nothing stored here passes from one test to the next.
class DynamicClassModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Declared as a pointer to the const interface because std::any remembers the exact type it
    // was given; a pointer to TablePronGenerator would be a different type. Words outside this
    // table, such as "Unknown", have no pronunciation.
    std::shared_ptr<const PronGeneratorInterface> generator =
        std::make_shared<context_testing::TablePronGenerator>(
            std::map<std::string, std::vector<std::string>>{{"Kosa", {"k o s a"}},
                                                            {"Nodi", {"n o d i"}},
                                                            {"Mudi", {"m u d i"}}});
    shared_.StoreResource("gen", std::any(generator));
    auto phones = std::make_shared<nlp_fst::SymbolTable>("phones");
    // Keys are given in order from 0, so "<epsilon>" must come first to get label 0, which OpenFst
    // reserves for epsilon.
    for (const char* p : {"<epsilon>", "sil", "k", "o", "s", "a", "n", "d", "i", "m", "u"}) {
      phones->AddSymbol(p);
    }
    shared_.StoreResource("phones",
                          std::any(std::shared_ptr<const nlp_fst::SymbolTable>(phones)));
    // A resource of a type no model reference can use, for the type mismatch case of the factory
    // test.
    shared_.StoreResource("number", std::any(std::make_shared<const int>(1)));
    // The process id keeps test processes that run side by side out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("dynamic_class_model_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Wraps the text in the model's params extension and calls the factory. The raw result goes into
  // the unique_ptr even on failure, so a caller can check that a failed call left it null.
  Res Create(const std::string& text, std::unique_ptr<DynamicClassModel>* model) {
    Params params;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(
        text, params.MutableExtension(DynamicClassModelParams::id)))
        << text;
    DynamicClassModel* raw = nullptr;
    const Res status = CreateDynamicClassModel(params, {}, shared_, &raw);
    model->reset(raw);
    return status;
  }
  // class_params is pasted inside dynamic_class_params after the class type, so it may hold any
  // further field of that message. On failure the test is marked failed and null is returned.
  std::unique_ptr<DynamicClassModel> Make(const std::string& class_params,
                                          int class_type = 6) {
    std::unique_ptr<DynamicClassModel> model;
    const Res status = Create("pron_generator_ref: 'gen' phone_syms_ref: 'phones' "
                              "dynamic_class_params { class_type: " +
                                  std::to_string(class_type) + " " + class_params + " }",
                              &model);
    EXPECT_TRUE(status.ok()) << status;
    return model;
  }

  ResourceManager shared_;
  std::filesystem::path dir_;
};

TEST_F(DynamicClassModelTest, TakesTheFirstMatchingContextOfItsClass) {
  const std::unique_ptr<DynamicClassModel> contacts = Make("");
  const std::unique_ptr<DynamicClassModel> songs = Make("", 3);
  const struct {
    std::string name;
    const DynamicClassModel* model;
    std::string context;
    std::string values;  // "" with can_process false
  } cases[] = {
      {"dynamic class first", contacts.get(), DynamicClass(6, "A") + TopContacts("B"), "A"},
      {"top contacts first", contacts.get(), TopContacts("B,C") + DynamicClass(6, "A"), "B,C"},
      {"top contacts without sub-message", contacts.get(),
       "request_context { type: TOP_CONTACTS } " + DynamicClass(6, "A"), "A"},
      {"other class ignores top contacts", songs.get(), TopContacts("B") + DynamicClass(3, "S"),
       "S"},
      {"other class, only top contacts", songs.get(), TopContacts("B"), ""},
      {"class type differs", contacts.get(), DynamicClass(3, "S"), ""},
  };
  // Each context is tried with both CanProcess and ExtractClassContext, which have to agree: when
  // one says no, the other must return the error. The entry of type TOP_CONTACTS that lacks its
  // sub-message must be passed over, not taken as an empty list.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RecognitionContext context = ParseContext(c.context);
    EXPECT_EQ(c.model->CanProcess(context), !c.values.empty());
    RequestContext_DynamicClassContext class_context;
    const Res status = c.model->ExtractClassContext(context.request_context(),
                                                    c.model->params().class_type(),
                                                    &class_context);
    if (c.values.empty()) {
      EXPECT_TRUE(status.Is(INVALID_PARAMETER));
      EXPECT_EQ(std::string(status.Message()),
                "No dynamic class context of type " +
                    std::to_string(c.model->params().class_type()) + " was found.");
      continue;
    }
    ASSERT_TRUE(status.ok()) << status;
    std::vector<std::string> values;
    for (const auto& instance : class_context.instance()) values.push_back(instance.value());
    EXPECT_EQ(absl::StrJoin(values, ","), c.values);
    // Also holds for members that came from TOP_CONTACTS, whose entry names no class type in these
    // texts.
    EXPECT_EQ(class_context.class_type(), c.model->params().class_type());
  }
  // A top contact without affinity becomes an instance of affinity 0.
  RequestContext_DynamicClassContext class_context;
  ASSERT_TRUE(contacts
                  ->ExtractClassContext(
                      ParseContext("request_context { type: TOP_CONTACTS top_contacts_context "
                                   "{ top_contact { name: 'X' } } }")
                          .request_context(),
                      RequestContext_DynamicClassContext::CONTACT_NAME, &class_context)
                  .ok());
  ASSERT_EQ(class_context.instance_size(), 1);
  // The value alone would prove nothing, since an unset field reads as 0 too; the presence bit
  // shows that the affinity was really set.
  EXPECT_TRUE(class_context.instance(0).has_affinity());
  EXPECT_EQ(class_context.instance(0).affinity(), 0.0f);
}

TEST_F(DynamicClassModelTest, FactoryFailuresAndDefaultNames) {
  const struct {
    std::string params;
    int code;
    std::string message;
  } failures[] = {
      {"phone_syms_ref: 'phones' dynamic_class_params { class_type: 3 }",
       RESOURCE_NOT_DEFINED, ""},
      {"pron_generator_ref: 'phones' dynamic_class_params { class_type: 3 }",
       RESOURCE_TYPE_MISMATCH, ""},
      {"pron_generator_ref: 'gen' word_syms_ref: 'number' dynamic_class_params { class_type: 3 }",
       RESOURCE_TYPE_MISMATCH, ""},
      {"pron_generator_ref: 'gen' phrase_extractor_ref: 'none' "
       "dynamic_class_params { class_type: 3 }",
       RESOURCE_NOT_DEFINED, ""},
      {"pron_generator_ref: 'gen'", INVALID_PARAMETER, "Unknown dynamic class type."},
  };
  // The cases cover a generator reference left out, references to a resource of the wrong type, an
  // extractor name that is not defined, and an absent class type. Leaving the extractor out is no
  // error, as Make does it throughout.
  for (const auto& f : failures) {
    SCOPED_TRACE(f.params);
    std::unique_ptr<DynamicClassModel> model;
    const Res status = Create(f.params, &model);
    EXPECT_TRUE(status.Is(f.code)) << status;
    // An empty message in the table means that only the code is checked.
    if (!f.message.empty()) EXPECT_EQ(std::string(status.Message()), f.message);
    EXPECT_EQ(model, nullptr);
  }
  // Copied by value: params() returns a reference into the model, and the temporary that Make
  // returns is gone at the end of the statement.
  const DynamicClassParams songs = Make("", 3)->params();
  EXPECT_EQ(songs.output_fst_filename(), "SONG_NAME.fst");
  EXPECT_EQ(songs.output_syms_filename(), "SONG_NAME.syms");
  EXPECT_EQ(songs.output_fst_resource_name(), "SONG_NAME_FST");
  EXPECT_EQ(songs.output_syms_resource_name(), "SONG_NAME_SYMS");
  // A name set to the empty string counts as present, so the default must not replace it.
  const DynamicClassParams named = Make("output_fst_filename: ''", 3)->params();
  EXPECT_TRUE(named.has_output_fst_filename());
  EXPECT_EQ(named.output_fst_filename(), "");

  ResourceManager session;
  session.set_parent(&shared_);
  // The prefix "ctx" and the default name SONG_NAME_FST join with a dot to give
  // "ctx.SONG_NAME_FST".
  ASSERT_TRUE(Make("", 3)->CompileToResourceManager("ctx", ParseContext(DynamicClass(3, "Kosa")),
                                                    &session)
                  .ok());
  EXPECT_TRUE(session.HasResource("ctx.SONG_NAME_FST"));
  EXPECT_TRUE(session.HasResource("ctx.SONG_NAME_SYMS"));
}

// Two paths, of costs 1 and 3.
nlp_fst::StdVectorFst TwoPaths() {
  nlp_fst::StdVectorFst fst;
  fst.AddState();
  fst.AddState();
  fst.SetStart(0);
  fst.SetFinal(1, StdArc::Weight::One());
  fst.AddArc(0, StdArc(1, 1, 1.0f, 1));
  fst.AddArc(0, StdArc(2, 2, 3.0f, 1));
  return fst;
}

// Works only for FSTs shaped like TwoPaths, where the start is state 0 and a path is a single arc.
// The costs come in arc order, which reweighting keeps.
std::vector<float> PathCosts(const nlp_fst::StdVectorFst& fst) {
  std::vector<float> costs;
  for (nlp_fst::ArcIterator<nlp_fst::StdVectorFst> it(fst, 0); !it.Done(); it.Next()) {
    costs.push_back(it.Value().weight.Value() + fst.Final(it.Value().nextstate).Value());
  }
  return costs;
}

TEST(ReweightClassFstTest, ShiftsEveryPathByAlphaAndTheBestByBeta) {
  const struct {
    float alpha, beta;
    std::vector<float> costs;
  } cases[] = {{0, 1, {1, 3}}, {2, 1, {-1, 1}}, {1, 2, {-1, 1}}, {0.5f, 3, {-1.5f, 0.5f}}};
  // The best path costs 1. With alpha 0.5 and beta 3 the shift is -(2 * 1 + 0.5) = -2.5, so costs
  // 1 and 3 become -1.5 and 0.5; the gap of 2 between them stays. The numbers are exact in binary,
  // so plain equality works.
  for (const auto& c : cases) {
    nlp_fst::StdVectorFst fst = TwoPaths();
    ReweightClassFst(&fst, c.alpha, c.beta);
    EXPECT_EQ(PathCosts(fst), c.costs) << c.alpha << " " << c.beta;
  }
  // A null FST and one without a start state must both be left alone.
  ReweightClassFst(nullptr, 1, 2);
  nlp_fst::StdVectorFst empty;
  ReweightClassFst(&empty, 1, 2);
  EXPECT_EQ(empty.NumStates(), 0);
}

TEST_F(DynamicClassModelTest, DecoratorWrapsEveryOutputAndKeepsInputs) {
  const RecognitionContext context = ParseContext(TopContacts("Kosa Nodi,Kosa Mudi"));
  RequestContext_DynamicClassContext class_context;
  std::unique_ptr<DynamicClassModel> plain = Make("");
  std::unique_ptr<DynamicClassModel> decorated = Make("decorator: 'contact'");
  ASSERT_TRUE(plain->ExtractClassContext(context.request_context(),
                                         RequestContext_DynamicClassContext::CONTACT_NAME,
                                         &class_context)
                  .ok());
  std::unique_ptr<nlp_fst::StdVectorFst> fst_a, fst_b;
  std::unique_ptr<nlp_fst::SymbolTable> syms_a, syms_b;
  // Both models compile the same class context, so the decorator setting is the only difference
  // between the two results.
  ASSERT_TRUE(plain->BuildClassFst(class_context, &fst_a, &syms_a).ok());
  ASSERT_TRUE(decorated->BuildClassFst(class_context, &fst_b, &syms_b).ok());
  EXPECT_EQ(syms_b->NumSymbols(), syms_a->NumSymbols() + 2);
  // The opening tag is added first and takes the first free key of the undecorated table; the
  // closing tag follows it.
  EXPECT_EQ(syms_b->Find("<contact>"), syms_a->AvailableKey());
  EXPECT_EQ(fst_b->InputSymbols()->LabeledCheckSum(), syms_b->LabeledCheckSum());
  std::map<std::string, std::string> paths_a = Paths(*fst_a);
  const std::map<std::string, std::string> paths_b = Paths(*fst_b);
  // Two contacts, each with and without the optional silence between words.
  ASSERT_EQ(paths_a.size(), 4u);
  ASSERT_EQ(paths_b.size(), 4u);
  // The tag arcs have epsilon as input, so each input string must be found again unchanged, with
  // its output now between the two tags.
  for (auto& [input, output] : paths_a) {
    ASSERT_EQ(paths_b.count(input), 1u) << input;
    EXPECT_EQ(paths_b.at(input), "<contact> " + output + "</contact> ");
  }
  // A tag already in the table keeps its key.
  nlp_fst::StdVectorFst fst = TwoPaths();
  nlp_fst::SymbolTable table("t");
  table.AddSymbol("<epsilon>");
  // The closing tag already has key 1, so only the opening tag is new and gets key 2.
  table.AddSymbol("</x>");
  DecorateClassFst("x", &fst, &table);
  EXPECT_EQ(table.Find("</x>"), 1);
  EXPECT_EQ(table.Find("<x>"), 2);
  DecorateClassFst("x", nullptr, &table);
  DecorateClassFst("x", &fst, nullptr);
  EXPECT_EQ(table.NumSymbols(), 3u);
}

// The one instance has no pronunciation, so no phrase compiles. A decorator and an alpha are set
// to show that neither touches the result: the table holds no tags and the single state has no
// finite weight.
TEST_F(DynamicClassModelTest, AllPhrasesFailingGivesTheOneStateFst) {
  std::unique_ptr<nlp_fst::StdVectorFst> fst;
  std::unique_ptr<nlp_fst::SymbolTable> syms;
  RequestContext_DynamicClassContext class_context;
  class_context.add_instance()->set_value("Unknown");
  ASSERT_TRUE(Make("decorator: 'c' reweight_params { alpha: 2 }")
                  ->BuildClassFst(class_context, &fst, &syms)
                  .ok());
  EXPECT_EQ(fst->NumStates(), 1);
  EXPECT_EQ(fst->Start(), 0);
  // Zero is the infinite cost, which means the state is not final.
  EXPECT_EQ(fst->Final(0), StdArc::Weight::Zero());
  EXPECT_EQ(syms->NumSymbols(), 1u);
  EXPECT_EQ(syms->Find(0), "<epsilon>");
}

// The second call uses another contact, so replacing the first result would show. It must be
// refused by name alone, whatever the new content is.
TEST_F(DynamicClassModelTest, SecondCompileIntoOneManagerAddsNothing) {
  const std::unique_ptr<DynamicClassModel> model = Make("");
  ResourceManager session;
  session.set_parent(&shared_);
  const RecognitionContext context = ParseContext(TopContacts("Kosa Nodi"));
  ASSERT_TRUE(model->CompileToResourceManager("ctx", context, &session).ok());
  const nlp_fst::StdFst* first = nullptr;
  ASSERT_TRUE(session.GetResource("ctx.CONTACT_NAME_FST", &first).ok());
  const nlp_fst::SymbolTable* syms = nullptr;
  ASSERT_TRUE(session.GetResource("ctx.CONTACT_NAME_SYMS", &syms).ok());
  // The table stored under its own name must match the one the FST carries, or labels would map to
  // the wrong words.
  EXPECT_EQ(syms->LabeledCheckSum(), first->OutputSymbols()->LabeledCheckSum());

  const Res again = model->CompileToResourceManager(
      "ctx", ParseContext(TopContacts("Kosa Mudi")), &session);
  EXPECT_TRUE(again.Is(INVALID_PARAMETER));
  EXPECT_EQ(std::string(again.Message()),
            "One or more of these resources already exists on the resource manager: "
            "ctx.CONTACT_NAME_FST, ctx.CONTACT_NAME_SYMS");
  const nlp_fst::StdFst* still = nullptr;
  ASSERT_TRUE(session.GetResource("ctx.CONTACT_NAME_FST", &still).ok());
  // Compares addresses, not contents: the resource must be the same object, since a session may
  // still hold pointers to it.
  EXPECT_EQ(still, first);
}

class CompileToDiskTest : public DynamicClassModelTest {
 protected:
  // These paths follow from the default output names, so tests of this class must not set file
  // names in the params.
  std::string FstPath() const { return (dir_ / "CONTACT_NAME.fst").string(); }
  std::string SymsPath() const { return (dir_ / "CONTACT_NAME.syms").string(); }

  // The FST and table as the recognizer loads them.
  void Load(ResourceManager* manager) {
    ResourceDef fst_def;
    fst_def.set_name("fst");
    fst_def.set_classname("StdMMapFst");
    fst_def.mutable_params()->MutableExtension(FstParams::id)->set_filename(FstPath());
    ResourceDef syms_def;
    syms_def.set_name("syms");
    syms_def.set_classname("SymbolTable");
    auto* syms_params = syms_def.mutable_params()->MutableExtension(SymbolTableParams::id);
    syms_params->set_filename(SymsPath());
    // Must match the binary form the model writes; the reader would otherwise take the file for
    // text.
    syms_params->set_binary(true);
    // A failed ASSERT returns only from Load; the calling test goes on, and its own ASSERT on
    // GetResource then stops it.
    ASSERT_TRUE(ResourceManager::BuildResource(fst_def, {}, manager).ok());
    ASSERT_TRUE(ResourceManager::BuildResource(syms_def, {}, manager).ok());
  }
};

TEST_F(CompileToDiskTest, RoundTripThroughTheRecognizersReaders) {
  const std::unique_ptr<DynamicClassModel> model = Make("");
  const RecognitionContext context = ParseContext(TopContacts("Kosa Nodi,Kosa Mudi"));
  ASSERT_TRUE(model->CompileToDisk(context, dir_.string(), "unused").ok());
  // After success the temporaries have been renamed, so neither may remain.
  EXPECT_FALSE(std::filesystem::exists(FstPath() + ".tmp"));
  EXPECT_FALSE(std::filesystem::exists(SymsPath() + ".tmp"));

  // The expected result is built in memory by the same steps, so a difference can only come from
  // writing or reading the files.
  RequestContext_DynamicClassContext class_context;
  ASSERT_TRUE(model->ExtractClassContext(context.request_context(),
                                         RequestContext_DynamicClassContext::CONTACT_NAME,
                                         &class_context)
                  .ok());
  std::unique_ptr<nlp_fst::StdVectorFst> expected;
  std::unique_ptr<nlp_fst::SymbolTable> expected_syms;
  ASSERT_TRUE(model->BuildClassFst(class_context, &expected, &expected_syms).ok());

  ResourceManager manager;
  Load(&manager);
  const nlp_fst::StdFst* fst = nullptr;
  ASSERT_TRUE(manager.GetResource("fst", &fst).ok());
  // Equal compares state by state and arc by arc, so the state numbering must survive the round
  // trip too, not just the accepted strings.
  EXPECT_TRUE(nlp_fst::Equal(*fst, *expected));
  const nlp_fst::SymbolTable* syms = nullptr;
  ASSERT_TRUE(manager.GetResource("syms", &syms).ok());
  EXPECT_EQ(syms->LabeledCheckSum(), expected_syms->LabeledCheckSum());

  // The output directory is not created on demand. The error names the final path, not the
  // temporary one.
  const Res missing = model->CompileToDisk(context, (dir_ / "missing").string(), "");
  EXPECT_TRUE(missing.Is(FILE_WRITE_ERROR));
  EXPECT_EQ(std::string(missing.Message()),
            "failed to write fst to file " + (dir_ / "missing" / "CONTACT_NAME.fst").string());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
}

TEST_F(CompileToDiskTest, FailedOrRepeatedWritesLeaveReadersIntact) {
  const std::unique_ptr<DynamicClassModel> model = Make("");
  ASSERT_TRUE(model->CompileToDisk(ParseContext(TopContacts("Kosa Nodi")), dir_.string(), "")
                  .ok());
  const std::string old_fst = ReadFile(FstPath());
  const std::string old_syms = ReadFile(SymsPath());
  // Without this check, two missing files would compare equal further down.
  ASSERT_FALSE(old_fst.empty());

  // The symbol table's temporary cannot be created: the old pair stays.
  std::filesystem::create_directory(SymsPath() + ".tmp");
  const Res failed =
      model->CompileToDisk(ParseContext(TopContacts("Kosa Mudi,Kosa Nodi")), dir_.string(), "");
  EXPECT_TRUE(failed.Is(FILE_WRITE_ERROR));
  EXPECT_EQ(std::string(failed.Message()), "failed to write symbol table to file " + SymsPath());
  // The contacts of the failed call differ from the old ones, so unchanged bytes show that the new
  // FST was not renamed into place before the table was written.
  EXPECT_EQ(ReadFile(FstPath()), old_fst);
  EXPECT_EQ(ReadFile(SymsPath()), old_syms);
  EXPECT_FALSE(std::filesystem::exists(FstPath() + ".tmp"));
  // Clears the obstacle so that the next compile can succeed.
  std::filesystem::remove(SymsPath() + ".tmp");

  // A recognizer that mapped the old FST keeps reading the old bytes.
  ResourceManager manager;
  Load(&manager);
  const nlp_fst::StdFst* mapped = nullptr;
  ASSERT_TRUE(manager.GetResource("fst", &mapped).ok());
  // Copies the states and arcs into memory of its own, so it stays a fixed reference whatever
  // happens to the mapped file.
  const nlp_fst::StdVectorFst before(*mapped);
  ASSERT_TRUE(
      model->CompileToDisk(ParseContext(TopContacts("Kosa Mudi,Kosa Nodi")), dir_.string(), "")
          .ok());
  // Makes sure that the file was really replaced; the check after it would otherwise pass without
  // testing anything.
  EXPECT_NE(ReadFile(FstPath()), old_fst);
  // A rename points the path at a new file, while the mapping keeps the old one alive. Writing
  // over the old file in place would change the bytes under the reader.
  EXPECT_TRUE(nlp_fst::Equal(*mapped, before));
}

}  // namespace
}  // namespace vesko
