// The context compiler's handle functions: every failure path with its log
// lines, and a contacts model compiling a context to files.
#include "speech/vesko3/api/context_compiler.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/common/proto/recognition_context.pb.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/vesko3/pipeline/pipeline.pb.h"

namespace vesko {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The stream closes on return, so the text is on file before a compiler reads it.
void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

// The configuration of a context model; "$" stands for the model's lines.
std::string Config(const std::string& model) {
  // The model's text follows two shared resources, 'phones' and 'gen', which the contacts model
  // names in its refs. With an empty model the configuration still loads but has no
  // 'context_model'.
  return "resource { name: 'phones' classname: 'SymbolTable' "
         "  params { [vesko.SymbolTableParams.id] { filename: 'phones.syms' } } } "
         "resource { name: 'gen' classname: 'PronGenerator' "
         "  params { [vesko.PronGeneratorParams.id] { dictionary_filename: 'names.dict' } } } " +
         model;
}

const char kContacts[] =
    "resource { name: 'context_model' classname: 'ContactsModel' "
    "  params { [vesko.ContactsModelParams.id] { pron_generator_ref: 'gen' "
    "  phonelist_ref: 'phones' } } }";
// Loads without error, but its CompileToDisk answers that compilation to disk is not supported.
const char kTwiddler[] =
    "resource { name: 'context_model' classname: 'TwiddlerModel' "
    "  params { [vesko.TwiddlerModelParams.id] { } } }";
// A list with no member models, so no model in it can take the context and the compile fails.
const char kEmptyList[] =
    "resource { name: 'context_model' classname: 'ContextAwareModelList' "
    "  params { [vesko.ContextAwareModelListParams.id] { } } }";

// Each test starts with a fresh, uninitialised handle, a directory of small model files and one
// serialized context, and picks the model by the configuration it loads.
class ContextCompilerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("context_compiler_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "out");
    // The symbols cover the dictionary's only entry: "Kosa" is k o s a, that is 2 3 4 5.
    WriteFile(dir_ / "phones.syms", "<epsilon> 0\nsil 1\nk 2\no 3\ns 4\na 5\n");
    WriteFile(dir_ / "names.dict", "Kosa k o s a\n");
    for (const auto& [name, model] : std::vector<std::pair<std::string, std::string>>{
             {"contacts.txt", kContacts}, {"twiddler.txt", kTwiddler},
             {"list.txt", kEmptyList}, {"none.txt", ""}}) {
      WriteFile(dir_ / name, Config(model));
    }
    handle_ = ContextCompilerConstruct();
    // One request context with one contact, whose name is the word in names.dict.
    context_.add_request_context()->set_type(speech::common::RequestContext::TOP_CONTACTS);
    context_.mutable_request_context(0)
        ->mutable_top_contacts_context()
        ->add_top_contact()
        ->set_name("Kosa");
    context_bytes_ = context_.SerializeAsString();
  }
  void TearDown() override {
    // A test that deletes the handle itself sets it to 0, so it is not freed twice here.
    if (handle_ != 0) ContextCompilerDelete(handle_);
    std::filesystem::remove_all(dir_);
  }

  bool InitFile(const std::string& name) {
    // The configurations name their files without a directory, so dir_ is given as the place to
    // find them.
    return ContextCompilerInitFromFile(handle_, (dir_ / name).string(), {dir_.string()});
  }
  bool Compile(const std::string& bytes) {
    return ContextCompilerCompile(handle_, bytes.data(), bytes.size(), (dir_ / "out").string(),
                                  "");
  }
  // The ERROR lines logged by f, in order.
  template <typename F>
  std::vector<std::string> Errors(F f, bool expected = false) {
    // Capture begins before f runs. Lines of other priorities are dropped, so ElementsAre in the
    // tests counts errors alone.
    speech::TestLogCapture log;
    EXPECT_EQ(f(), expected);
    std::vector<std::string> lines;
    for (const auto& entry : log.entries()) {
      if (entry.priority == ANDROID_LOG_ERROR) lines.push_back(entry.text);
    }
    return lines;
  }

  std::filesystem::path dir_;
  int64_t handle_ = 0;
  speech::common::RecognitionContext context_;
  std::string context_bytes_;
};

// Walks one handle through its states in order: first the zero handle, then constructed but not
// loaded, then loaded with configurations that fail later and later in the compile.
TEST_F(ContextCompilerTest, FailurePathsLogAtErrorAndAnswerFalse) {
  const std::string not_constructed = "Context compiler is not constructed.";
  EXPECT_THAT(Errors([] { return ContextCompilerDelete(0); }), ElementsAre(HasSubstr(not_constructed)));
  EXPECT_THAT(Errors([&] { return ContextCompilerInitFromFile(0, "x", {}); }),
              ElementsAre(HasSubstr(not_constructed)));
  EXPECT_THAT(Errors([&] { return ContextCompilerInitFromProto(0, "", 0, {}); }),
              ElementsAre(HasSubstr(not_constructed)));
  EXPECT_THAT(Errors([&] { return ContextCompilerCompile(0, "", 0, "", ""); }),
              ElementsAre(HasSubstr(not_constructed)));

  // The context bytes are valid here; the missing manager is noticed before they are parsed.
  EXPECT_THAT(Errors([&] { return Compile(context_bytes_); }),
              ElementsAre(HasSubstr("Context compiler is not initialized.")));
  // A lone 0xff byte cannot be parsed: its high bit announces another varint byte, and none
  // follows. The handle stays without a manager.
  EXPECT_THAT(Errors([&] { return ContextCompilerInitFromProto(handle_, "\xff", 1, {}); }),
              ElementsAre(HasSubstr("Error loading context proto.")));

  // Loads a manager that has no context model. Bad bytes then give one line, since parsing comes
  // before the lookup; good bytes give two, one for the lookup and one for the null model.
  ASSERT_TRUE(InitFile("none.txt"));
  EXPECT_THAT(Errors([&] { return Compile("\xff\xff"); }),
              ElementsAre(HasSubstr("Error loading context proto.")));
  EXPECT_THAT(Errors([&] { return Compile(context_bytes_); }),
              ElementsAre(HasSubstr("Problem finding ContextModel: "),
                          HasSubstr("ContextModel is null.")));

  ASSERT_TRUE(InitFile("twiddler.txt"));
  EXPECT_THAT(Errors([&] { return Compile(context_bytes_); }),
              ElementsAre(HasSubstr("Recognition context compiler error: Compilation to disk "
                                    "not yet supported.")));

  ASSERT_TRUE(InitFile("list.txt"));
  const std::vector<std::string> unsupported = Errors([&] { return Compile(context_bytes_); });
  ASSERT_EQ(unsupported.size(), 1u);
  EXPECT_THAT(unsupported[0], HasSubstr("Recognition context compiler error: RecognitionContext "
                                        "not supported:\n"));
  // The message gives the length of the contact's name, 4 for "Kosa", in place of the name, so
  // that contacts do not end up in the log.
  EXPECT_THAT(unsupported[0], HasSubstr("<4 bytes>"));
  EXPECT_THAT(unsupported[0], Not(HasSubstr("Kosa")));
}

TEST_F(ContextCompilerTest, CompilesToFilesAndKeepsItsManagerOnAFailedInit) {
  ASSERT_TRUE(InitFile("contacts.txt"));
  EXPECT_TRUE(Compile(context_bytes_));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "out" / "CONTACT_NAME.fst"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "out" / "CONTACT_NAME.syms"));
  // Clears the first compile's files, so that finding CONTACT_NAME.fst further down proves the
  // later compile wrote it.
  std::filesystem::remove_all(dir_ / "out");
  std::filesystem::create_directories(dir_ / "out");

  // The loader may log lines of its own first, so only the last one is compared. Its "1" is the
  // failure flag printed as a number.
  const std::vector<std::string> failed = Errors([&] { return InitFile("missing.txt"); });
  ASSERT_FALSE(failed.empty());
  EXPECT_THAT(failed.back(), HasSubstr("Error loading resources from config file: 1"));
  // Works only because the failed init left the contacts manager in the holder.
  EXPECT_TRUE(Compile(context_bytes_));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "out" / "CONTACT_NAME.fst"));

  // The same configuration as PipelineDef bytes.
  PipelineDef def;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(Config(kContacts), &def));
  const std::string bytes = def.SerializeAsString();
  // Replaces the manager that was loaded from the file with one built from the bytes.
  EXPECT_TRUE(ContextCompilerInitFromProto(handle_, bytes.data(), bytes.size(), {dir_.string()}));
  EXPECT_TRUE(Compile(context_bytes_));

  EXPECT_TRUE(ContextCompilerDelete(handle_));
  // Keeps TearDown from deleting the same holder again.
  handle_ = 0;
  // Deleting a handle that was never initialised works too.
  EXPECT_TRUE(ContextCompilerDelete(ContextCompilerConstruct()));
}

}  // namespace
}  // namespace vesko
