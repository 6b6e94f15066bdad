// The "Context" session resource: the choice of context, the model's
// outcome and its log lines, the backoff aliases, the recognition-context
// resource, the manager's context-model lookup, and the session decoder
// graph built over the names the resource guarantees.
#include "speech/vesko3/context/context_session_resource.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/android_log.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/fst/prewalk/compose-replace-test-util.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/portable/fst/nlp_fst.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/context/context_aware_model.h"
#include "speech/vesko3/context/recognition_context_resource_params.pb.h"
#include "speech/vesko3/context/testing/scripted_context_model.h"
#include "speech/vesko3/fst/testing/dynamic_decoder_graph_fixture.h"
#include "speech/vesko3/resource/resource.pb.h"

namespace vesko {

// Proto2 setters refuse a number that the enum lacks (a debug assertion) and
// parsing keeps one out of the field, but code built without assertions can
// still store it. The test stores it the way such code would, through the
// message's storage, reached by the explicit-instantiation access rule.
struct BackoffAliasStorage {
  // Declared with a deduced return type and no body, so SetUnknownNullType can name it through
  // argument-dependent lookup on the tag. The body comes from the template's friend definition,
  // and the type is known only once that has been instantiated.
  friend auto StorageOf(BackoffAliasStorage);
};
template <auto Member>
struct BackoffAliasStorageAccess {
  // Each instantiation defines the one StorageOf for the tag, returning the member pointer it was
  // given. A second instantiation with another member would therefore redefine the same function
  // and not compile.
  friend auto StorageOf(BackoffAliasStorage) { return Member; }
};
// This must stand before SetUnknownNullType: the instantiation emits StorageOf's body, and without
// it the call there has no deduced type to use.
template struct BackoffAliasStorageAccess<&BackoffAlias::_impl_>;

namespace {

using context_testing::AddScriptedModel;
using context_testing::ScriptedModel;
using dynamic_graph_testing::GraphFixture;
using speech::common::RecognitionContext;
using speech::common::RequestContext;

// Gives alias a null_type that counts as present but holds value, a number outside the enum. Tests
// call it as an edit after parsing, because the text form cannot express such a number.
void SetUnknownNullType(BackoffAlias* alias, int value) {
  // A legal value goes in first because only the setter marks the field as present. With the raw
  // write alone the alias would count as having neither ref nor null_type, and the unknown number
  // would not be reached.
  alias->set_null_type(BackoffAlias::NULL_FST);  // the has-bit
  (alias->*StorageOf(BackoffAliasStorage{})).null_type_ = value;
}

// A context full of personal text; none of it may reach the log.
RecognitionContext PrivateContext() {
  // "Alice Zebrowska" and "recipient_field" are both 15 bytes long (5+1+9 and 9+1+5), which is
  // where the "<15 bytes>" expected in the redacted log comes from. Keep that length when changing
  // these texts, or change the expectation too.
  RecognitionContext context;
  google::protobuf::TextFormat::ParseFromString(
      R"(application_name: "com.example.secretapp"
         field_name: "recipient_field"
         request_context {
           type: TOP_CONTACTS
           top_contacts_context {
             top_contact { name: "Alice Zebrowska" affinity: 0.5 }
             top_contact { name: "Bob Quuxley" affinity: 0.25 }
           }
         }
         request_context {
           type: DYNAMIC_CLASS
           dynamic_class_context {
             class_type: APP_NAME
             instance { value: "Secret Diary" affinity: 2 }
           }
         })",
      &context);
  return context;
}
const std::vector<std::string>& PrivateTexts() {
  // The vector is allocated once and not freed, so no destructor runs at exit. The first contact's
  // two names are listed apart so that a log holding only one of them is still caught.
  static const auto* const kTexts = new std::vector<std::string>{
      "com.example.secretapp", "recipient_field", "Alice", "Zebrowska",
      "Bob Quuxley", "Secret Diary"};
  return *kTexts;
}

// Builds the definition of a "Context" resource named "ctx"; that name prefixes what a scripted
// model adds, so the suffix ".contacts_fst" appears as "ctx.contacts_fst". The edit runs last and
// can therefore override anything the text set.
ResourceDef ContextDef(const std::string& params_text,
                       const std::function<void(ContextParams*)>& edit = nullptr) {
  ResourceDef def;
  def.set_name("ctx");
  def.set_classname("Context");
  ContextParams* params = def.mutable_params()->MutableExtension(ContextParams::id);
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
  // used in a function that returns one.
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(params_text, params))
      << params_text;
  if (edit) edit(params);
  return def;
}

// The session's parameters, with context when it is not null.
Params SessionParams(const RecognitionContext* context) {
  // A null context leaves the RecognizerSessionParams extension out altogether, which is how the
  // tests say "no context". An empty but non-null context would still set the field and count as
  // present.
  Params params;
  if (context != nullptr) {
    *params.MutableExtension(RecognizerSessionParams::id)->mutable_recognition_context() =
        *context;
  }
  return params;
}

// Builds the resource in manager and returns the builder's status. The text decides between two
// kinds of emptiness: "" leaves the parameter extension out, while " " creates the extension with
// none of its fields set.
Res BuildRecognitionContextResource(const std::string& name, const std::string& text,
                                    ResourceManager* manager) {
  ResourceDef def;
  def.set_name(name);
  def.set_classname("RecognitionContextResource");
  // MutableExtension creates the extension as a side effect, so it must not be reached for "". A
  // single space passes this test and parses to zero fields.
  if (!text.empty()) {
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(
        text, def.mutable_params()->MutableExtension(RecognitionContextResourceParams::id)));
  }
  return ResourceManager::BuildResource(def, {}, manager);
}

// Returns the text of each WARNING without its "file:line " prefix, so "f.cc:12 abc" becomes
// "abc". An entry without a space is kept whole: find gives npos, and npos + 1 wraps round to 0.
std::vector<std::string> Warnings(const speech::TestLogCapture& log) {
  std::vector<std::string> out;
  for (const auto& entry : log.entries()) {
    if (entry.priority != ANDROID_LOG_WARN) continue;
    // "file:line text\n"
    out.push_back(entry.text.substr(entry.text.find(' ') + 1));
  }
  return out;
}

// Models and fixed resources live in shared_, while session_ is its child and receives what a
// build adds. Tests that need several builds create further managers under the same parent, so
// that one build's products are not visible to the next.
class ContextSessionResourceTest : public ::testing::Test {
 protected:
  // The three scripts cover the outcomes a model can have: it accepts and adds a product, it
  // declines, or it adds a product and then fails. A fatal failure in here keeps the test body
  // from running.
  void SetUp() override {
    model_ = AddScriptedModel("model", "can,add:.contacts_fst", &shared_);
    cannot_ = AddScriptedModel("cannot", "cannot", &shared_);
    failing_ = AddScriptedModel("failing", "add:.partial,fail", &shared_);
    ASSERT_NE(model_, nullptr);
    ASSERT_NE(cannot_, nullptr);
    ASSERT_NE(failing_, nullptr);
    // An int under a valid name gives the type-mismatch rows something that exists but is neither
    // a model nor a context.
    shared_.StoreResource("number", std::any(std::make_shared<const int>(7)));
    // std::any keeps exactly the type it is given, so the vector FST is first wrapped as a
    // shared_ptr to const StdFst, the interface type FstOf asks for.
    shared_.StoreResource(
        "shared_fst",
        std::any(std::shared_ptr<const nlp_fst::StdFst>(new nlp_fst::StdVectorFst())));
    ASSERT_TRUE(BuildRecognitionContextResource(
                    "fixed_context", "recognition_context { application_name: 'fixed' }",
                    &shared_)
                    .ok());
    session_.set_parent(&shared_);
  }

  Res Build(const ResourceDef& def, const RecognitionContext* context) {
    return ResourceManager::BuildSessionResource(def, SessionParams(context), &session_);
  }

  // Declared before session_ on purpose: members are destroyed in reverse order, so the child
  // manager goes before the parent it points to.
  ResourceManager shared_;
  ResourceManager session_;
  // The models record their calls over a whole test, across every manager built under shared_.
  // Expectations on operations() must therefore count all earlier builds of the same test.
  const ScriptedModel* model_ = nullptr;
  const ScriptedModel* cannot_ = nullptr;
  const ScriptedModel* failing_ = nullptr;
};

// One row of the table below. The edit may be null and is applied after params has been parsed;
// code 0 means that Build succeeded, which includes the rows where the model declined or failed.
struct FailureCase {
  std::string name;
  std::string params;
  std::function<void(ContextParams*)> edit;
  int code;
  std::string message;  // compared when not empty
  std::string warning;  // the one WARNING's prefix; "" for none
};

// One row per situation of the resource's failure handling.
TEST_F(ContextSessionResourceTest, FailureHandling) {
  // Every row runs with a context present, so a named model is really looked up. The alias rows
  // name no model and expect no WARNING, which keeps the model step out of their result.
  const std::vector<FailureCase> cases = {
      {"context ref of another type",
       "context_model_ref: 'model' recognition_context_ref: 'number'", nullptr,
       RESOURCE_TYPE_MISMATCH, "", ""},
      {"context ref names nothing",
       "context_model_ref: 'model' recognition_context_ref: 'nothing'", nullptr, 0, "",
       ""},
      {"model not defined", "context_model_ref: 'nothing'", nullptr,
       RESOURCE_NOT_DEFINED, "Resource 'nothing' not defined", ""},
      {"model of another type", "context_model_ref: 'number'", nullptr,
       RESOURCE_TYPE_MISMATCH, "", ""},
      {"model cannot process", "context_model_ref: 'cannot'", nullptr, 0, "",
       "ContextAwareModel cannot cannot process the following RecognitionContext:\n"},
      {"model fails", "context_model_ref: 'failing'", nullptr, 0, "",
       "RecognitionContext not applied: "},
      {"alias with both", "backoff_alias { alias: 'a' ref: 'shared_fst' null_type: NULL_FST }",
       nullptr, INVALID_PARAMETER, "Must have *either* null_type or ref.", ""},
      {"alias with neither", "backoff_alias { alias: 'a' }", nullptr, INVALID_PARAMETER,
       "Must have *either* null_type or ref.", ""},
      {"alias ref not defined", "backoff_alias { alias: 'a' ref: 'nothing' }", nullptr,
       RESOURCE_NOT_DEFINED, "Resource 'nothing' not defined", ""},
      {"alias name empty", "backoff_alias { alias: '' null_type: NULL_WORDLIST }", nullptr,
       INITIALIZATION_ERROR, "resource name is empty or missing", ""},
      {"unknown null type", "backoff_alias { alias: 'a' }",
       [](ContextParams* p) { SetUnknownNullType(p->mutable_backoff_alias(0), 2); },
       BAD_PROTO_FILE, "Unknown BackoffAlias.NullType: 2", ""},
  };
  const RecognitionContext context = PrivateContext();
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh session per row is needed because several rows use the alias "a": had one row made
    // it, the next would find the name visible and skip the alias it means to test.
    ResourceManager session;
    session.set_parent(&shared_);
    // Opened inside the loop so that the captured log holds only this row's build; otherwise the
    // count of one WARNING would include earlier rows.
    speech::TestLogCapture log;
    const Res status = ResourceManager::BuildSessionResource(
        ContextDef(c.params, c.edit), SessionParams(&context), &session);
    EXPECT_EQ(status.code(), c.code) << status.Message();
    if (!c.message.empty()) EXPECT_EQ(std::string(status.Message()), c.message);
    // Taken once and used for both the count and the content. The entries were filtered by
    // priority, so log lines of other levels do not disturb the count.
    const std::vector<std::string> warnings = Warnings(log);
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty());
    } else {
      // Fatal, because the checks that follow index warnings[0]. A failure here also ends the
      // remaining rows.
      ASSERT_EQ(warnings.size(), 1u);
      // Only the beginning is compared, since the printed context or the model's error follows it.
      EXPECT_EQ(warnings[0].substr(0, c.warning.size()), c.warning);
      // Structure stays visible.
      EXPECT_NE(warnings[0].find("TOP_CONTACTS"), std::string::npos);
      // 0.25 is the second contact's affinity: numbers and enum names survive redaction, and only
      // text is replaced by its length.
      EXPECT_NE(warnings[0].find("affinity: 0.25"), std::string::npos);
      EXPECT_NE(warnings[0].find("<15 bytes>"), std::string::npos);
    }
    // The search covers the whole log rather than just the warnings, and runs for rows that expect
    // none as well, so a private text at any level in any row fails the test.
    const std::string all = log.Text();
    for (const std::string& text : PrivateTexts()) {
      EXPECT_EQ(all.find(text), std::string::npos) << text;
    }
  }
  // A failing model's products stay, and it was asked first.
  ResourceManager session;
  // One more build with the same model outside the table, because the row's own session is gone by
  // now and its products can no longer be inspected.
  session.set_parent(&shared_);
  ASSERT_TRUE(ResourceManager::BuildSessionResource(
                  ContextDef("context_model_ref: 'failing'"), SessionParams(&context),
                  &session)
                  .ok());
  // The model's script fails after adding ".partial", so the name is visible only if the builder
  // leaves the product in place and still returns success.
  EXPECT_TRUE(session.HasResource("ctx.partial"));
  // (once in the table, once here)
  EXPECT_EQ(failing_->operations(),
            (std::vector<std::string>{"CanProcess", "CompileToResourceManager",
                                      "CanProcess", "CompileToResourceManager"}));
  // Index 1 is the first CompileToResourceManager, after the CanProcess at index 0; its argument
  // is the session resource's name, which the model uses as a prefix.
  EXPECT_EQ(failing_->calls()[1].argument, "ctx");
  // Only the table used this model, and once. A declined context must not go on to
  // CompileToResourceManager.
  EXPECT_EQ(cannot_->operations(), (std::vector<std::string>{"CanProcess"}));
}

// The contexts are told apart by application_name, "own" for the session's and "fixed" for the
// resource's, which the scripted model records with each call.
TEST_F(ContextSessionResourceTest, ChoiceOfContext) {
  RecognitionContext own;
  own.set_application_name("own");
  // The session's own context, when the reference names nothing.
  ASSERT_TRUE(Build(ContextDef("context_model_ref: 'model' "
                               "recognition_context_ref: 'nothing'"),
                    &own)
                  .ok());
  // The fixed context wins over the session's.
  ResourceManager second;
  // A separate manager, since session_ already holds ctx.contacts_fst from the first build.
  second.set_parent(&shared_);
  ASSERT_TRUE(ResourceManager::BuildSessionResource(
                  ContextDef("context_model_ref: 'model' "
                             "recognition_context_ref: 'fixed_context'"),
                  SessionParams(&own), &second)
                  .ok());
  // The fixed context also stands in for a session without one.
  ResourceManager third;
  third.set_parent(&shared_);
  ASSERT_TRUE(ResourceManager::BuildSessionResource(
                  ContextDef("context_model_ref: 'model' "
                             "recognition_context_ref: 'fixed_context'"),
                  SessionParams(nullptr), &third)
                  .ok());
  // Only CanProcess calls are kept, so each of the three builds contributes a single entry, in
  // build order, although an accepted context also leads to a compile call.
  std::vector<std::string> seen;
  for (const ScriptedModel::Call& call : model_->calls()) {
    if (call.operation == "CanProcess") seen.push_back(call.application_name);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"own", "fixed", "fixed"}));
  EXPECT_TRUE(session_.HasResource("ctx.contacts_fst"));

  // No context at all: the model is not even looked up, nothing is logged,
  // and the aliases are made.
  speech::TestLogCapture log;
  // The model reference is the probe here: with a context, the same 'nothing' gives
  // RESOURCE_NOT_DEFINED in FailureHandling, so an OK status shows that the lookup was left out.
  ResourceManager none;
  none.set_parent(&shared_);
  ASSERT_TRUE(ResourceManager::BuildSessionResource(
                  ContextDef("context_model_ref: 'nothing' "
                             "backoff_alias { alias: 'ctx.contacts_fst' null_type: NULL_FST } "
                             "backoff_alias { alias: 'words' ref: 'shared_fst' }"),
                  SessionParams(nullptr), &none)
                  .ok());
  EXPECT_TRUE(none.HasResource("ctx.contacts_fst"));
  EXPECT_TRUE(none.HasResource("words"));
  // The capture was opened after the three builds above, so an empty text speaks for this build
  // alone.
  EXPECT_EQ(log.Text(), "");
  // Nothing is stored under the session resource's own name.
  EXPECT_FALSE(none.HasResource("ctx"));
}

// Like FailureCase, but with a look at the managers afterwards. The check may be null, and it
// receives the parent too, so that a row can compare object addresses across the two managers.
struct AliasCase {
  std::string name;
  std::string params;
  std::function<void(ContextParams*)> edit;
  int code;
  std::string message;
  // Checks the session afterwards.
  std::function<void(const ResourceManager& session, const ResourceManager& shared)> check;
};

// The lookup's status is dropped and the pointer starts as null, so callers judge the pointer
// alone. The address is that of the stored object, which lets rows tell a shared object from a
// copy.
const nlp_fst::StdFst* FstOf(const ResourceManager& manager, const std::string& name) {
  const nlp_fst::StdFst* fst = nullptr;
  manager.GetResource(name, &fst);
  return fst;
}

TEST_F(ContextSessionResourceTest, BackoffAliases) {
  const RecognitionContext context = PrivateContext();
  // Kept in a shared_ptr outside the table so that the row can compare addresses: a different int,
  // even of equal value, would show that the name had been stored again.
  auto seen_in_session = std::make_shared<const int>(1);
  // The first three rows pick alias fields that would be noticed if read: 'seen' has neither ref
  // nor null_type and would give INVALID_PARAMETER, and the next two ask for a word list under a
  // name that already holds an FST.
  const std::vector<AliasCase> cases = {
      {"visible in the session manager: skipped before its fields are read",
       "backoff_alias { alias: 'seen' }", nullptr, 0, "",
       [&](const ResourceManager& session, const ResourceManager&) {
         const int* value = nullptr;
         // A fatal assertion inside a check leaves only that lambda, and the loop goes on to the
         // next row.
         ASSERT_TRUE(session.GetResource("seen", &value).ok());
         EXPECT_EQ(value, seen_in_session.get());
       }},
      {"visible in the parent", "backoff_alias { alias: 'shared_fst' null_type: NULL_WORDLIST }",
       nullptr, 0, "",
       [](const ResourceManager& session, const ResourceManager& shared) {
         EXPECT_EQ(FstOf(session, "shared_fst"), FstOf(shared, "shared_fst"));
       }},
      {"made by the model",
       "context_model_ref: 'model' "
       "backoff_alias { alias: 'ctx.contacts_fst' null_type: NULL_WORDLIST }",
       nullptr, 0, "",
       [](const ResourceManager& session, const ResourceManager&) {
         EXPECT_NE(FstOf(session, "ctx.contacts_fst"), nullptr);
       }},
      {"ref in the parent", "backoff_alias { alias: 'a' ref: 'shared_fst' }", nullptr, 0, "",
       [](const ResourceManager& session, const ResourceManager& shared) {
         // Equal addresses are required: a ref must add a second name for the parent's object, not
         // a copy of it.
         EXPECT_EQ(FstOf(session, "a"), FstOf(shared, "shared_fst"));
       }},
      {"NULL_FST has no states", "backoff_alias { alias: 'a' null_type: NULL_FST }", nullptr,
       0, "",
       [](const ResourceManager& session, const ResourceManager&) {
         const nlp_fst::StdFst* fst = FstOf(session, "a");
         // Must be fatal, as the pointer is dereferenced right after.
         ASSERT_NE(fst, nullptr);
         EXPECT_EQ(fst->Start(), nlp_fst::kNoStateId);
         EXPECT_EQ(nlp_fst::CountStates(*fst), 0);
       }},
      {"NULL_WORDLIST", "backoff_alias { alias: 'a' null_type: NULL_WORDLIST }", nullptr, 0,
       "",
       [](const ResourceManager& session, const ResourceManager&) {
         const nlp_fst::SymbolTable* words = nullptr;
         ASSERT_TRUE(session.GetResource("a", &words).ok());
         EXPECT_EQ(words->Name(), "<unspecified>");
         // One symbol with key 0 is the whole list. It is not the same as an empty table, where
         // looking up "<epsilon>" would give no key.
         EXPECT_EQ(words->NumSymbols(), 1);
         EXPECT_EQ(words->Find("<epsilon>"), 0);
       }},
      {"null_type 2", "backoff_alias { alias: 'a' }",
       [](ContextParams* p) { SetUnknownNullType(p->mutable_backoff_alias(0), 2); },
       BAD_PROTO_FILE, "Unknown BackoffAlias.NullType: 2",
       [](const ResourceManager& session, const ResourceManager&) {
         // The unknown number must be refused before anything is stored, so the name stays free.
         EXPECT_FALSE(session.HasResource("a"));
       }},
      {"explicit NULL_FST beside ref",
       "backoff_alias { alias: 'a' ref: 'shared_fst' null_type: NULL_FST }", nullptr,
       INVALID_PARAMETER, "Must have *either* null_type or ref.", nullptr},
      {"after a failing alias the next is not made",
       "backoff_alias { alias: 'a' ref: 'nothing' } "
       "backoff_alias { alias: 'b' null_type: NULL_FST }",
       nullptr, RESOURCE_NOT_DEFINED, "Resource 'nothing' not defined",
       [](const ResourceManager& session, const ResourceManager&) {
         EXPECT_FALSE(session.HasResource("a"));
         // "b" is valid on its own and would succeed, so its absence shows that the loop over the
         // aliases stopped at "a".
         EXPECT_FALSE(session.HasResource("b"));
       }},
  };
  for (const AliasCase& c : cases) {
    SCOPED_TRACE(c.name);
    ResourceManager session;
    session.set_parent(&shared_);
    // Stored for every row, though only the first one uses it, so that it is visible before the
    // build starts.
    session.StoreResource("seen", std::any(seen_in_session));
    const Res status = ResourceManager::BuildSessionResource(
        ContextDef(c.params, c.edit), SessionParams(&context), &session);
    EXPECT_EQ(status.code(), c.code) << status.Message();
    if (!c.message.empty()) EXPECT_EQ(std::string(status.Message()), c.message);
    // Runs after failed builds too, since several rows check what a failing build did not leave
    // behind.
    if (c.check) c.check(session, shared_);
  }
}

TEST_F(ContextSessionResourceTest, RecognitionContextResource) {
  // Without the extension, or without its field: an empty context, which the
  // session builder treats as chosen.
  ASSERT_TRUE(BuildRecognitionContextResource("empty", "", &shared_).ok());
  // The single space makes the helper create the extension but set no field, unlike the "" before
  // it.
  ASSERT_TRUE(BuildRecognitionContextResource("empty_field", " ", &shared_).ok());
  for (const char* name : {"empty", "empty_field"}) {
    const RecognitionContext* context = nullptr;
    ASSERT_TRUE(shared_.GetResource(name, &context).ok());
    // A serialized size of zero means that no field is set, not even one holding its default
    // value.
    EXPECT_EQ(context->ByteSizeLong(), 0u);
  }
  // The session passes no context of its own, so the model is consulted only if the empty
  // referenced context counts as a context.
  ASSERT_TRUE(Build(ContextDef("context_model_ref: 'cannot' "
                               "recognition_context_ref: 'empty'"),
                    nullptr)
                  .ok());
  EXPECT_EQ(cannot_->operations(), (std::vector<std::string>{"CanProcess"}));

  // The stored context is a copy of the parameters'.
  ResourceDef def;
  def.set_name("copy");
  def.set_classname("RecognitionContextResource");
  def.mutable_params()
      ->MutableExtension(RecognitionContextResourceParams::id)
      ->mutable_recognition_context()
      ->set_application_name("before");
  ASSERT_TRUE(ResourceManager::BuildResource(def, {}, &shared_).ok());
  // Edits the same definition after the build. A resource that merely pointed into the parameters
  // would now show "after".
  def.mutable_params()
      ->MutableExtension(RecognitionContextResourceParams::id)
      ->mutable_recognition_context()
      ->set_application_name("after");
  const RecognitionContext* stored = nullptr;
  ASSERT_TRUE(shared_.GetResource("copy", &stored).ok());
  EXPECT_EQ(stored->application_name(), "before");
}

TEST_F(ContextSessionResourceTest, ManagerLookups) {
  // Starts out non-null on purpose: the null expected after each failed lookup then proves that
  // the call cleared the output, not that it was left untouched.
  const ContextAwareModel* model = model_;
  EXPECT_EQ(shared_.GetContextModel(&model).code(), RESOURCE_NOT_DEFINED);
  EXPECT_EQ(model, nullptr);
  session_.StoreResource("context_model", std::any(std::make_shared<const int>(1)));
  // Set again because the failed lookup before it has reset the pointer.
  model = model_;
  EXPECT_EQ(session_.GetContextModel(&model).code(), RESOURCE_TYPE_MISMATCH);
  EXPECT_EQ(model, nullptr);
  // A fresh manager, since session_ now holds an int under "context_model". Copying "model" under
  // that name is all GetContextModel needs to find it.
  ResourceManager child;
  child.set_parent(&shared_);
  ASSERT_TRUE(child.CopyResource(shared_, "model", "context_model").ok());
  ASSERT_TRUE(child.GetContextModel(&model).ok());
  // The copy shares the object, so the model's address is unchanged under the second name.
  EXPECT_EQ(model, model_);
}

// The session graph over the names the "Context" resource guarantees.
class ContextGraphTest : public ::testing::Test {
 protected:
  // The fixture's shared manager takes the place of shared_ above: it supplies what the graph
  // refers to, and the session adds the class resources.
  void SetUp() override {
    ASSERT_TRUE(fixture_.ok()) << fixture_.status().Message();
    session_.set_parent(fixture_.mutable_shared());
  }

  // Builds the context resource and then the graph in session_, in that order, because the graph
  // refers to ctx.class_fst and ctx.class_syms by name. The aliases cover both names, so a model's
  // products are used when present and empty ones otherwise.
  Res BuildBoth(const std::string& context_params, const RecognitionContext* context,
                const std::string& graph_params = "") {
    RETURN_IF_ERROR(ResourceManager::BuildSessionResource(
        ContextDef(context_params +
                   " backoff_alias { alias: 'ctx.class_fst' null_type: NULL_FST }"
                   " backoff_alias { alias: 'ctx.class_syms' null_type: NULL_WORDLIST }"),
        SessionParams(context), &session_));
    // Replaces the non-terminal $A by the session's class. A caller's graph_params are appended to
    // the same text, so they must be valid fields of the graph's parameters.
    return GraphFixture::BuildSession(
        GraphFixture::GraphParams("replace_pair { non_terminal: '$A' "
                                  "fst_resource: 'ctx.class_fst' "
                                  "symbols_resource: 'ctx.class_syms' } " +
                                  graph_params),
        &session_);
  }

  // Null both when "g.fst" is missing and when the stored FST is not a Graph, so callers check
  // once before using it.
  const dynamic_graph_testing::Graph* SessionGraph() const {
    const nlp_fst::StdFst* fst = nullptr;
    if (!session_.GetResource("g.fst", &fst).ok()) return nullptr;
    return dynamic_cast<const dynamic_graph_testing::Graph*>(fst);
  }

  // Compares 100 random paths of at most 30 arcs each; the limit ends walks that would otherwise
  // loop through a cycle. The fixed seed makes every run draw the same paths, and true means that
  // no difference was found on them.
  static bool Equivalent(const nlp_fst::StdFst& lazy, const nlp_fst::StdVectorFst& eager) {
    return nlp_fst::RandEquivalent(lazy, eager, 100, nlp_fst::kDelta, /*seed=*/7,
                                   /*max_length=*/30);
  }

  // Precedes session_ so that it outlives it, since session_ has the fixture's manager as its
  // parent.
  GraphFixture fixture_;
  ResourceManager session_;
};

TEST_F(ContextGraphTest, BackoffAliasesLeaveTheClassEmpty) {
  // With a null context the undefined model 'nothing' is not looked up, which leaves both names to
  // the aliases.
  ASSERT_TRUE(BuildBoth("context_model_ref: 'nothing'", nullptr).ok());
  const dynamic_graph_testing::Graph* graph = SessionGraph();
  ASSERT_NE(graph, nullptr);
  // The class accepts nothing.
  nlp_fst::StdVectorFst spliced(
      graph->GetReplaceFst().GetFst(compose_replace_testing::kClassA));
  // Removes every state that is not on a path from the start to a final state. What remains is
  // what the class accepts, so zero states means nothing at all.
  nlp_fst::Connect(&spliced);
  EXPECT_EQ(spliced.NumStates(), 0);
  const auto& parts = fixture_.parts();
  // Stands for class A in the eager reference, while class B keeps its usual contents. Equivalence
  // then shows that emptying one class leaves the rest of the graph intact.
  const nlp_fst::StdVectorFst empty;
  const nlp_fst::StdVectorFst reference = compose_replace_testing::EagerReference(
      *parts.left, {{compose_replace_testing::kRootLabel, &parts.root},
                    {compose_replace_testing::kClassA, &empty},
                    {compose_replace_testing::kClassB, &parts.classes[1].second}});
  EXPECT_TRUE(Equivalent(*graph, reference));
}

TEST_F(ContextGraphTest, ModelProductsReplaceTheClass) {
  // The script's suffixes become ctx.class_fst and ctx.class_syms, the very names BuildBoth backs
  // off, so the aliases find them visible and are skipped.
  ASSERT_NE(AddScriptedModel("model",
                             "add:.class_fst=class_a,add:.class_syms=class_a_syms",
                             fixture_.mutable_shared()),
            nullptr);
  const RecognitionContext context = PrivateContext();
  // The fixture's reference counts the annotation symbols into the word
  // list keys.
  ASSERT_TRUE(BuildBoth("context_model_ref: 'model'", &context,
                        "annotation_symbols_ref: 'annotation'")
                  .ok());
  const dynamic_graph_testing::Graph* graph = SessionGraph();
  ASSERT_NE(graph, nullptr);
  // The reference includes class A's contents. If the aliases had won, the graph would lack them,
  // as in the test before.
  EXPECT_TRUE(Equivalent(*graph, fixture_.SessionReference()));
}

}  // namespace
}  // namespace vesko
