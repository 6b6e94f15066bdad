// Two sessions build their "Context" resources at once over one shared
// twiddler model, or compile their own contacts on one contacts model; each
// gets its own products.
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/portable/fst/nlp_fst.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/context/context_aware_model.h"
#include "speech/vesko3/context/context_session_resource_params.pb.h"
#include "speech/vesko3/context/contacts_model_params.pb.h"
#include "speech/vesko3/context/testing/table_pron_generator.h"
#include "speech/vesko3/context/twiddler_model_params.pb.h"
#include "speech/vesko3/resource/resource.pb.h"

namespace vesko {
namespace {

TEST(ContextThreadsTest, SessionsShareOneTwiddlerModel) {
  ResourceManager shared;
  auto fst = std::make_shared<nlp_fst::StdVectorFst>();
  // The first state added is number 0, so it is both the start and, by the next line, the only
  // final state. The FST accepts just the empty string, and its single state tells it from a
  // NULL_FST backoff, which has none.
  fst->SetStart(fst->AddState());
  fst->SetFinal(0, 0.0);
  // The table's name is what the threads check later: a backoff word list would be called
  // "<unspecified>" instead.
  nlp_fst::SymbolTable words("words");
  words.AddSymbol("<eps>");
  fst->SetInputSymbols(&words);
  shared.StoreResource("twiddler", std::any(std::shared_ptr<const nlp_fst::StdFst>(fst)));
  ResourceDef model;
  model.set_name("model");
  model.set_classname("TwiddlerModel");
  model.mutable_params()
      ->MutableExtension(TwiddlerModelParams::id)
      ->add_prebuilt_twiddler()
      ->set_fst_ref("twiddler");
  // Built before any thread starts, so the sessions only read the shared manager and the model in
  // it.
  ASSERT_TRUE(ResourceManager::BuildResource(model, {}, &shared).ok());

  ResourceDef context_def;
  context_def.set_name("ctx");
  context_def.set_classname("Context");
  // The first two aliases name what the model is expected to add, and so should be skipped.
  // Nothing else provides "other", which makes every round create one backoff as well.
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      "[vesko.ContextParams.id] { context_model_ref: 'model' "
      "backoff_alias { alias: 'ctx.twiddler_fst' null_type: NULL_FST } "
      "backoff_alias { alias: 'ctx.twiddler_wordlist' null_type: NULL_WORDLIST } "
      "backoff_alias { alias: 'other' null_type: NULL_FST } }",
      context_def.mutable_params()));
  // One parameter message serves both threads, which only read it.
  Params session_params;
  session_params.MutableExtension(RecognizerSessionParams::id)
      ->mutable_recognition_context()
      ->set_application_name("app");

  constexpr int kSessions = 2;
  constexpr int kRounds = 50;
  std::vector<std::thread> threads;
  // Each thread writes only its own element and the vector is not resized while they run, so no
  // lock is needed. The totals are read after the joins.
  std::vector<int> failures(kSessions, 0);
  for (int t = 0; t < kSessions; ++t) {
    // t is captured by value because the loop changes it while the thread may still be starting;
    // the captured references stay valid because the threads are joined in this function.
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // A new manager each round, so that every round builds its products again instead of
        // finding the last round's names.
        ResourceManager session;
        session.set_parent(&shared);
        const Res status =
            ResourceManager::BuildSessionResource(context_def, session_params, &session);
        const nlp_fst::StdFst* installed = nullptr;
        const nlp_fst::SymbolTable* list = nullptr;
        // The order matters: both lookups must succeed before their pointers are dereferenced. One
        // state and the name "words" then show that the model's products were installed and not
        // the backoffs, which would give 0 states and "<unspecified>".
        if (!status.ok() || !session.GetResource("ctx.twiddler_fst", &installed).ok() ||
            !session.GetResource("ctx.twiddler_wordlist", &list).ok() ||
            nlp_fst::CountStates(*installed) != 1 || list->Name() != "words" ||
            !session.HasResource("other")) {
          ++failures[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(kSessions, 0));
}

TEST(ContextThreadsTest, SessionsCompileOnOneContactsModel) {
  ResourceManager shared;
  // The generator knows just the two names, one for each thread, with pronunciations spelled in
  // phones from the table below.
  shared.StoreResource("gen", std::any(std::shared_ptr<const PronGeneratorInterface>(
                                  std::make_shared<context_testing::TablePronGenerator>(
                                      std::map<std::string, std::vector<std::string>>{
                                          {"Kosa", {"k o s a"}}, {"Nodi", {"n o d i"}}}))));
  auto phones = std::make_shared<nlp_fst::SymbolTable>("phones");
  // Holds every phone the two pronunciations use. "<epsilon>" is added first and so gets key 0,
  // the label FSTs reserve for it.
  for (const char* p : {"<epsilon>", "sil", "k", "o", "s", "a", "n", "d", "i"}) {
    phones->AddSymbol(p);
  }
  shared.StoreResource("phones", std::any(std::shared_ptr<const nlp_fst::SymbolTable>(phones)));
  ResourceDef model;
  model.set_name("model");
  model.set_classname("ContactsModel");
  ContactsModelParams* params = model.mutable_params()->MutableExtension(ContactsModelParams::id);
  params->set_pron_generator_ref("gen");
  params->set_phonelist_ref("phones");
  ASSERT_TRUE(ResourceManager::BuildResource(model, {}, &shared).ok());
  // The threads call the model directly, without a "Context" resource, so a failed compile is
  // counted as a failure and not turned into a WARNING.
  const ContextAwareModel* contacts = nullptr;
  ASSERT_TRUE(shared.GetResource("model", &contacts).ok());

  constexpr int kSessions = 2;
  constexpr int kRounds = 20;
  // Indexed by thread: with two sessions, names[1 - t] is the other thread's contact, so thread 0
  // looks for "Kosa" and must not find "Nodi".
  const std::string names[kSessions] = {"Kosa", "Nodi"};
  std::vector<std::thread> threads;
  std::vector<int> failures(kSessions, 0);
  for (int t = 0; t < kSessions; ++t) {
    threads.emplace_back([&, t] {
      // Each thread owns its context and reuses it for every round; only the model and the shared
      // manager are common to both.
      speech::common::RecognitionContext context;
      auto* request = context.add_request_context();
      request->set_type(speech::common::RequestContext::TOP_CONTACTS);
      request->mutable_top_contacts_context()->add_top_contact()->set_name(names[t]);
      for (int round = 0; round < kRounds; ++round) {
        ResourceManager session;
        session.set_parent(&shared);
        const nlp_fst::SymbolTable* words = nullptr;
        // A round fails if the compile or the lookup fails, if the thread's own name is missing,
        // or if the other's is present. The last case would mean that state leaked between two
        // compiles on the one model.
        if (!contacts->CompileToResourceManager("ctx", context, &session).ok() ||
            !session.GetResource("ctx.contacts_wordlist", &words).ok() ||
            words->Find(names[t]) == nlp_fst::kNoSymbol ||
            words->Find(names[1 - t]) != nlp_fst::kNoSymbol) {
          ++failures[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // One expected zero per session, so a mismatch also shows which thread failed and how often.
  EXPECT_EQ(failures, std::vector<int>(kSessions, 0));
}

}  // namespace
}  // namespace vesko
