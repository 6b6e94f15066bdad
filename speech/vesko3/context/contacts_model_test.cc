// The contacts model: its forced class and product names, and the spoken
// form its normalizer gives each word.
#include "speech/vesko3/context/contacts_model.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/context/ascii_phrase_cleaner.h"
#include "speech/vesko3/context/testing/table_pron_generator.h"

namespace vesko {
namespace {

using speech::common::RecognitionContext;
using ::testing::HasSubstr;

// A normalizer that fails on every text.
class FailingNormalizer : public RuntimeNormalizer {
 public:
  Res Normalize(NormalizedText*) const override { return Res(INVALID_PARAMETER, "no"); }
};

// Holds one shared manager with the resources the parameter texts refer to by name: "gen",
// "phones", "cleaner" and "failing". Make builds a model from them and Compile runs it against a
// fresh session manager.
class ContactsModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The table has "Kosa" and "kosa" but no entry with punctuation, so "Kosa," has a
    // pronunciation here only once it has been cleaned to "kosa".
    generator_ = std::make_shared<context_testing::TablePronGenerator>(
        std::map<std::string, std::vector<std::string>>{{"Kosa", {"k o s a"}},
                                                        {"kosa", {"k o s a"}},
                                                        {"nodi", {"n o d i"}}});
    // std::any gives back only the exact type it holds, so the pointer is first converted to a
    // shared pointer to the const interface, the type the factory asks for. The other resources
    // below are converted for the same reason.
    shared_.StoreResource("gen", std::any(std::shared_ptr<const PronGeneratorInterface>(generator_)));
    auto phones = std::make_shared<nlp_fst::SymbolTable>("phones");
    // Covers each phone used in the generator's table above; a pronunciation added there with a
    // new phone needs that phone here too.
    for (const char* p : {"<epsilon>", "sil", "k", "o", "s", "a", "n", "d", "i"}) {
      phones->AddSymbol(p);
    }
    shared_.StoreResource("phones",
                          std::any(std::shared_ptr<const nlp_fst::SymbolTable>(phones)));
    shared_.StoreResource("cleaner", std::any(std::shared_ptr<const RuntimeNormalizer>(
                                         std::make_shared<AsciiPhraseCleaner>())));
    shared_.StoreResource("failing", std::any(std::shared_ptr<const RuntimeNormalizer>(
                                         std::make_shared<FailingNormalizer>())));
  }

  // Appends text to the two required references, so a test names only what it varies. EXPECT is
  // used because the ASSERT macros cannot stand in a function that returns a value.
  std::unique_ptr<ContactsModel> Make(const std::string& text) {
    Params params;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(
        "pron_generator_ref: 'gen' phonelist_ref: 'phones' " + text,
        params.MutableExtension(ContactsModelParams::id)));
    ContactsModel* raw = nullptr;
    const Res status = CreateContactsModel(params, {}, shared_, &raw);
    EXPECT_TRUE(status.ok()) << status;
    return std::unique_ptr<ContactsModel>(raw);
  }

  // The written outputs of the session's class FST for the contact names.
  std::vector<std::string> Compile(const ContactsModel& model, const std::string& name) {
    // The returned strings are the symbols of the word list; the FST is looked up only to show
    // that it was produced. They are copied out as strings because the session manager ends with
    // this call.
    ResourceManager session;
    session.set_parent(&shared_);
    const RecognitionContext context = Context(name);
    EXPECT_TRUE(model.CanProcess(context));
    EXPECT_TRUE(model.CompileToResourceManager("ctx", context, &session).ok());
    const nlp_fst::SymbolTable* words = nullptr;
    EXPECT_TRUE(session.GetResource("ctx.contacts_wordlist", &words).ok());
    const nlp_fst::StdFst* fst = nullptr;
    EXPECT_TRUE(session.GetResource("ctx.contacts_fst", &fst).ok());
    std::vector<std::string> symbols;
    // A failed EXPECT does not stop the function, so a missing word list must be caught before the
    // loop dereferences it.
    if (words == nullptr) return symbols;
    for (const auto& it : *words) symbols.push_back(it.Symbol());
    return symbols;
  }

  // Puts the whole name into a single top contact, so "Kosa, nodi!" goes in as one string and
  // splitting it into words is left to the model.
  static RecognitionContext Context(const std::string& name) {
    RecognitionContext context;
    auto* request = context.add_request_context();
    request->set_type(speech::common::RequestContext::TOP_CONTACTS);
    request->mutable_top_contacts_context()->add_top_contact()->set_name(name);
    return context;
  }

  std::shared_ptr<context_testing::TablePronGenerator> generator_;
  ResourceManager shared_;
};

// Gives the factory a conflicting class and conflicting resource names and checks that all three
// are replaced, while the FST filename it does not force is kept. The symbols filename is left
// unset and shows the default derived from the forced class, not from SONG_NAME.
TEST_F(ContactsModelTest, ClassAndProductNamesAreForced) {
  const std::unique_ptr<ContactsModel> model =
      Make("contacts_params { class_type: SONG_NAME output_fst_resource_name: 'f' "
           "output_syms_resource_name: 's' output_fst_filename: 'c.fst' }");
  const DynamicClassParams& params = model->inner_model().params();
  EXPECT_EQ(params.class_type(), speech::common::RequestContext_DynamicClassContext::CONTACT_NAME);
  EXPECT_EQ(params.output_fst_resource_name(), "contacts_fst");
  EXPECT_EQ(params.output_syms_resource_name(), "contacts_wordlist");
  EXPECT_EQ(params.output_fst_filename(), "c.fst");
  EXPECT_EQ(params.output_syms_filename(), "CONTACT_NAME.syms");
  // A context with no request in it has no contact names to compile.
  EXPECT_FALSE(model->CanProcess(RecognitionContext()));
}

TEST_F(ContactsModelTest, SpokenFormsComeFromTheNormalizer) {
  // As written: "Kosa" is what the generator is asked for.
  std::vector<std::string> symbols = Compile(*Make(""), "Kosa");
  EXPECT_THAT(symbols, ::testing::Contains("Kosa"));
  // Cleaned: "Kosa, nodi!" is spoken "kosa" "nodi" and written as given.
  symbols = Compile(*Make("contacts_normalizer_ref: 'cleaner'"), "Kosa, nodi!");
  // The word list keeps the punctuation of the written words even though the generator knows only
  // the cleaned forms. IsSupersetOf leaves room for further symbols in the list.
  EXPECT_THAT(symbols, ::testing::IsSupersetOf({"Kosa,", "nodi!", "k.monophone"}));

  // Starts before the compile below so that its warnings are captured.
  speech::TestLogCapture log;
  symbols = Compile(*Make("contacts_normalizer_ref: 'failing'"), "Kosa");
  // The adapter passes the normalizer's error on without adding a spoken form, yet the word must
  // still reach the list as written. The compile inside Compile is also expected to return OK, so
  // the failure shows only as a warning in the log.
  EXPECT_THAT(symbols, ::testing::Contains("Kosa"));
  bool warned = false;
  for (const auto& entry : log.entries()) {
    if (entry.priority == ANDROID_LOG_WARN) warned = true;
  }
  EXPECT_TRUE(warned) << log.Text();
}

// Each text breaks one lookup: the first has no generator reference, the second no phone list
// reference, and the third names a normalizer that was not stored.
TEST_F(ContactsModelTest, MissingResourcesFailTheFactory) {
  for (const std::string& text :
       {std::string("phonelist_ref: 'phones'"), std::string("pron_generator_ref: 'gen'"),
        std::string("pron_generator_ref: 'gen' phonelist_ref: 'phones' "
                    "contacts_normalizer_ref: 'none'")}) {
    Params params;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
        text, params.MutableExtension(ContactsModelParams::id)));
    ContactsModel* raw = nullptr;
    EXPECT_TRUE(CreateContactsModel(params, {}, shared_, &raw).Is(RESOURCE_NOT_DEFINED)) << text;
    // The factory writes its output only after the last lookup has succeeded, so the pointer must
    // still be null.
    EXPECT_EQ(raw, nullptr);
  }
}

}  // namespace
}  // namespace vesko
