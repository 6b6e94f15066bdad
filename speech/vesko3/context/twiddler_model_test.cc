// The twiddler model: the key a context names, the choice of twiddler, and
// the products it installs.
#include "speech/vesko3/context/twiddler_model.h"

#include <memory>
#include <string>
#include <vector>

#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/portable/fst/nlp_fst.h"
#include "speech/vesko3/resource/resource.pb.h"

namespace vesko {
namespace {

using speech::common::RecognitionContext;

// A text that does not parse is only a non-fatal failure that prints the text; the context is
// still returned and the caller runs on.
RecognitionContext ParseContext(const std::string& text) {
  RecognitionContext context;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &context)) << text;
  return context;
}

// Makes one GRAMMAR_IDS entry. The trailing space lets calls be joined into a context with several
// entries, and empty ids give an entry whose grammar_ids_context is present but holds no grammar
// id.
std::string GrammarIds(const std::string& ids) {
  return "request_context { type: GRAMMAR_IDS grammar_ids_context { " + ids + " } } ";
}
// Makes one grammar id whose two client parts form the key: Id("app", "music") stands for
// "app:music". Two of these inside one GrammarIds call are two ids in one entry, not two entries.
std::string Id(const std::string& client, const std::string& context) {
  return "grammar_id { grammar_id: 'g' client_context_id { client_id: '" + client +
         "' context_id: '" + context + "' } } ";
}

// An FST over two states whose input and output tables differ.
std::shared_ptr<const nlp_fst::StdFst> TwiddlerFst(bool with_symbols) {
  auto fst = std::make_shared<nlp_fst::StdVectorFst>();
  fst->AddState();
  fst->AddState();
  fst->SetStart(0);
  fst->SetFinal(1, 0.0);
  // Label 1 sits on both sides of the arc, so with tables it reads "play" on input and "other" on
  // output. That difference lets a test tell which table became the word list.
  fst->AddArc(0, nlp_fst::StdArc(1, 1, 0.5, 1));
  if (with_symbols) {
    nlp_fst::SymbolTable in("twiddler_in");
    in.AddSymbol("<eps>");
    in.AddSymbol("play");
    nlp_fst::SymbolTable out("twiddler_out");
    out.AddSymbol("<eps>");
    out.AddSymbol("other");
    // Both tables are locals passed by address, yet InputSymbols() is read from the stored FST
    // later, so this relies on the setters keeping copies of their own.
    fst->SetInputSymbols(&in);
    fst->SetOutputSymbols(&out);
  }
  // The return type fixes what std::any will hold: a shared pointer to const StdFst. Holding the
  // vector FST pointer instead would be another type to std::any.
  return fst;
}

class TwiddlerModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_.StoreResource("fst_a", std::any(TwiddlerFst(true)));
    shared_.StoreResource("fst_b", std::any(TwiddlerFst(true)));
    shared_.StoreResource("bare", std::any(TwiddlerFst(false)));
    shared_.StoreResource("number", std::any(std::make_shared<const int>(1)));
    // The first two entries share a key, and the third has none, so it answers the empty key. The
    // last three have keys that can be found but references that fail on use, one for each failure
    // that CompileFailures expects after the lookup.
    ASSERT_TRUE(BuildModel("twiddlers",
                           "prebuilt_twiddler { fst_ref: 'fst_a' key: 'app:music' } "
                           "prebuilt_twiddler { fst_ref: 'fst_b' key: 'app:music' } "
                           "prebuilt_twiddler { fst_ref: 'fst_b' } "
                           "prebuilt_twiddler { fst_ref: 'nothing' key: 'missing:fst' } "
                           "prebuilt_twiddler { fst_ref: 'number' key: 'wrong:type' } "
                           "prebuilt_twiddler { fst_ref: 'bare' key: 'no:symbols' }")
                    .ok());
    // The model is fetched under its interface type; the cast then proves the concrete class and
    // gives the pointer used for ExtractTwiddlerKey.
    ASSERT_TRUE(shared_.GetResource("twiddlers", &model_).ok());
    twiddler_ = dynamic_cast<const TwiddlerModel*>(model_);
    ASSERT_NE(twiddler_, nullptr);
    session_.set_parent(&shared_);
  }

  // Builds into shared_. MutableExtension sets the extension even when params is empty, so a model
  // without the extension has to be built by hand, as the last test does.
  Res BuildModel(const std::string& name, const std::string& params) {
    ResourceDef def;
    def.set_name(name);
    def.set_classname("TwiddlerModel");
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(
        params, def.mutable_params()->MutableExtension(TwiddlerModelParams::id)));
    return ResourceManager::BuildResource(def, {}, &shared_);
  }

  ResourceManager shared_;
  // Declared after shared_, so it is destroyed first, while its parent still exists.
  ResourceManager session_;
  // Both pointers borrow the object stored in shared_ and own nothing.
  const ContextAwareModel* model_ = nullptr;
  const TwiddlerModel* twiddler_ = nullptr;
};

// key_or_message is the expected key when code is 0 and the status message otherwise. can_process
// is a field of its own because a key can be extracted and still match no entry, as ":" does.
struct KeyCase {
  std::string name;
  std::string context;
  int code;
  std::string key_or_message;
  bool can_process;
};

TEST_F(TwiddlerModelTest, KeysOfContexts) {
  const std::vector<KeyCase> cases = {
      {"no GRAMMAR_IDS entry: the empty key, matching a twiddler without key",
       "application_name: 'x' request_context { type: PHRASES }", 0, "", true},
      {"the last of two entries wins",
       GrammarIds(Id("first", "one")) + GrammarIds(Id("app", "music")), 0, "app:music",
       true},
      {"other types between are skipped",
       GrammarIds(Id("app", "music")) + "request_context { type: TOP_CONTACTS }", 0,
       "app:music", true},
      {"no client context id", GrammarIds("grammar_id { grammar_id: 'g' }"), 0, ":", false},
      {"a ':' inside a part is not escaped", GrammarIds(Id("a:b", "c")), 0, "a:b:c", false},
      {"negative biasing",
       "request_context { type: GRAMMAR_IDS negative_biasing: true "
       "grammar_ids_context { " +
           Id("app", "music") + "} }",
       NOT_IMPLEMENTED, "Negative biasing not yet implemented", false},
      {"two grammar ids", GrammarIds(Id("app", "music") + Id("app", "video")),
       NOT_IMPLEMENTED, "Multiple prebuilt twiddlers not yet supported", false},
      {"an entry without grammar ids keeps the key",
       GrammarIds(Id("app", "music")) + GrammarIds("") +
           "request_context { type: GRAMMAR_IDS }",
       0, "app:music", true},
      {"an entry without grammar ids alone", GrammarIds(""), 0, "", true},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const RecognitionContext context = ParseContext(c.context);
    // A fresh string for each case, so no key carries over from the one before.
    std::string key;
    const Res status = twiddler_->ExtractTwiddlerKey(context, &key);
    EXPECT_EQ(status.code(), c.code);
    // The std::string gives both branches one type and makes the comparison one of text, not of
    // pointers.
    EXPECT_EQ(c.code == 0 ? key : std::string(status.Message()), c.key_or_message);
    EXPECT_EQ(model_->CanProcess(context), c.can_process);
  }
}

TEST_F(TwiddlerModelTest, CompileInstallsTheFirstMatch) {
  const RecognitionContext context = ParseContext(GrammarIds(Id("app", "music")));
  ASSERT_TRUE(model_->CompileToResourceManager("ctx", context, &session_).ok());
  const nlp_fst::StdFst* shared_fst = nullptr;
  ASSERT_TRUE(shared_.GetResource("fst_a", &shared_fst).ok());
  const nlp_fst::StdFst* fst = nullptr;
  ASSERT_TRUE(session_.GetResource("ctx.twiddler_fst", &fst).ok());
  // Different pointers with equal content: the session holds an FST object of its own, not the
  // shared one.
  EXPECT_NE(fst, shared_fst);
  EXPECT_TRUE(nlp_fst::Equal(*fst, *shared_fst));
  // The word list is the input table, not the output table.
  const nlp_fst::SymbolTable* words = nullptr;
  ASSERT_TRUE(session_.GetResource("ctx.twiddler_wordlist", &words).ok());
  EXPECT_NE(words, shared_fst->InputSymbols());
  EXPECT_EQ(words->Name(), "twiddler_in");
  EXPECT_EQ(words->Find("play"), 1);

  // A second compile meets its own products.
  const Res again = model_->CompileToResourceManager("ctx", context, &session_);
  EXPECT_EQ(again.code(), DUPLICATE_RESOURCE);
  EXPECT_EQ(std::string(again.Message()),
            "Duplicate definition for resource 'ctx.twiddler_fst'");
}

TEST_F(TwiddlerModelTest, CompileFailures) {
  const struct {
    std::string context;
    int code;
    std::string message;  // compared when not empty
  } cases[] = {
      {GrammarIds(Id("no", "match")), INVALID_PARAMETER, "Cannot find twiddler: no:match"},
      {GrammarIds(Id("missing", "fst")), RESOURCE_NOT_DEFINED,
       "Resource 'nothing' not defined"},
      {GrammarIds(Id("wrong", "type")), RESOURCE_TYPE_MISMATCH, ""},
      {GrammarIds(Id("no", "symbols")), INITIALIZATION_ERROR,
       "Twiddler FSTs must contain symbol tables."},
      {GrammarIds(Id("app", "music") + Id("app", "video")), NOT_IMPLEMENTED,
       "Multiple prebuilt twiddlers not yet supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.context);
    // A new session for each case, so the check at the end sees only what this compile stored.
    ResourceManager session;
    session.set_parent(&shared_);
    const Res status =
        model_->CompileToResourceManager("ctx", ParseContext(c.context), &session);
    EXPECT_EQ(status.code(), c.code) << status.Message();
    if (!c.message.empty()) EXPECT_EQ(std::string(status.Message()), c.message);
    EXPECT_FALSE(session.HasResource("ctx.twiddler_fst"));
  }
  // The empty context would match the entry without a key, so the refusal here does not come from
  // a failed lookup.
  const Res disk = model_->CompileToDisk(ParseContext(""), "/tmp", "");
  EXPECT_EQ(disk.code(), NOT_IMPLEMENTED);
  EXPECT_EQ(std::string(disk.Message()), "Compilation to disk not yet supported.");

  // The word list's name taken: the FST stays stored.
  ResourceManager session;
  session.set_parent(&shared_);
  // Any resource takes the name, whatever its type; an int is enough to make the second store
  // fail.
  session.StoreResource("ctx.twiddler_wordlist", std::any(std::make_shared<const int>(1)));
  EXPECT_EQ(model_->CompileToResourceManager("ctx", ParseContext(""), &session).code(),
            DUPLICATE_RESOURCE);
  // Nothing is rolled back, so another compile with this prefix in this session would collide on
  // the FST name.
  EXPECT_TRUE(session.HasResource("ctx.twiddler_fst"));
}

TEST_F(TwiddlerModelTest, ParamsAreCopiedAndReferencesUnchecked) {
  // The builder checks no reference, and an absent extension is an empty
  // model that processes nothing.
  ASSERT_TRUE(BuildModel("unchecked", "prebuilt_twiddler { fst_ref: 'nothing' }").ok());
  // The params are left untouched here, unlike in BuildModel, so the extension is really absent.
  ResourceDef def;
  def.set_name("bare_model");
  def.set_classname("TwiddlerModel");
  ASSERT_TRUE(ResourceManager::BuildResource(def, {}, &shared_).ok());
  const ContextAwareModel* bare = nullptr;
  ASSERT_TRUE(shared_.GetResource("bare_model", &bare).ok());
  // The context yields the empty key, which model_ can process through its entry without a key;
  // here there is no entry to match, and compiling gives the same code as an unknown key.
  EXPECT_FALSE(bare->CanProcess(ParseContext("")));
  EXPECT_EQ(bare->CompileToResourceManager("ctx", ParseContext(""), &session_).code(),
            INVALID_PARAMETER);
}

}  // namespace
}  // namespace vesko
