/*
 * Exercises the FST-backed rescoring LM directly and through the factory, then pins the field
 * numbers, defaults and extensions of the rescoring messages. Most LM tests share the five-state
 * FST of FailureRhoFst and vary the text options that Params turns into an extension, so a case is
 * a set of options, a state and a label. SetModelName carries those options to Init, which has to
 * happen before Transition. The factory tests reach the same LM by way of named resources in a
 * ResourceManager.
 */
#include "speech/decoder2/rescoring/fst_rescoring_lm.h"

#include <any>
#include <cfloat>
#include <memory>
#include <string>

#include "google/protobuf/descriptor.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/decoder2/rescoring/fst_rescoring_lm_params.pb.h"
#include "speech/decoder2/rescoring/rescoring_weight_detailer_params.pb.h"
#include "speech/portable/fst/detailed_arc.pb.h"
#include "speech/portable/fst/elaborate_annotation.pb.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/decoder/rescoring_lm.h"
#include "speech/vesko3/logs/logger.h"
#include "speech/vesko3/rescoring/lattice_lm_rescorer.pb.h"

namespace speech_decoder {
namespace {

using nlp_fst::StdArc;
using nlp_fst::StdVectorFst;

// The rho label has to differ from the word labels, or an ordinary word would match the rho arc by
// its own label.
constexpr int kA = 1, kB = 2, kC = 3, kRho = 9;

// 0: a/1 -> 1, failure/0.5 -> 2; 1: no arcs; 2: b/2 -> 3, rho/3 -> 4.
std::unique_ptr<StdVectorFst> FailureRhoFst() {
  auto fst = std::make_unique<StdVectorFst>();
  for (int i = 0; i < 5; ++i) fst->AddState();
  fst->SetStart(0);
  // Arcs are added in ascending order of input label, 0 before 1 here and 2 before 9 at state 2.
  // Init refuses an FST whose arcs are not sorted on the input side.
  fst->AddArc(0, StdArc(0, 0, 0.5f, 2));
  fst->AddArc(0, StdArc(kA, kA, 1.0f, 1));
  fst->AddArc(2, StdArc(kB, kB, 2.0f, 3));
  fst->AddArc(2, StdArc(kRho, kRho, 3.0f, 4));
  return fst;
}

// With "-" the extension stays absent, whereas an empty string would create it with no field set.
RescoringLmParams Params(const std::string& fst_options) {
  RescoringLmParams params;
  params.set_model_name("fst");
  if (fst_options != "-") {
    FstRescoringLmParams* options = params.MutableExtension(FstRescoringLmParams::id);
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(fst_options, options))
        << fst_options;
  }
  return params;
}

class FstRescoringLmTest : public ::testing::Test {
 protected:
  // RhoMatcher reports a rho label of 0 as an error; the engine makes such
  // reports non-fatal.
  FstRescoringLmTest() { FLAGS_fst_error_fatal = false; }
};

TEST_F(FstRescoringLmTest, InitResults) {
  const auto good = FailureRhoFst();
  StdVectorFst unsorted;
  unsorted.SetStart(unsorted.AddState());
  // Label 2 comes before label 1, which makes the arcs of state 0 unsorted on the input side.
  unsorted.AddArc(0, StdArc(kB, kB, 1.0f, 0));
  unsorted.AddArc(0, StdArc(kA, kA, 1.0f, 0));
  struct Case {
    const char* name;
    const StdVectorFst* fst;
    std::string options;  // "-": no extension
    const char* error;    // nullptr: success
  } cases[] = {
      {"no FST", nullptr, "-", "rescoring FST is NULL"},
      {"rho 0 with failure arcs", good.get(), "rho_label: 0", "Invalid rho_label: 0"},
      {"rho 0 with failure arcs (explicit)", good.get(), "failure_arcs: true rho_label: 0",
       "Invalid rho_label: 0"},
      {"unsorted, failure arcs", &unsorted, "-", "cannot match on input labels of rescoring FST"},
      {"unsorted, sorted matcher", &unsorted, "failure_arcs: false",
       "cannot match on input labels of rescoring FST"},
      {"unsorted, rho over sorted", &unsorted, "failure_arcs: false rho_label: 9",
       "cannot match on input labels of rescoring FST"},
      {"rho 0 without failure arcs", good.get(), "failure_arcs: false rho_label: 0", nullptr},
      {"defaults", good.get(), "-", nullptr},
      {"rho over failure arcs", good.get(), "rho_label: 9", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FstRescoringLm lm(c.fst);
    // The status comes from Init, which receives the params through this call.
    const speech::Status s = lm.SetModelName(Params(c.options));
    if (c.error == nullptr) {
      EXPECT_TRUE(s.ok()) << s.ToString();
    } else {
      EXPECT_TRUE(s.Is(INITIALIZATION_ERROR)) << s.ToString();
      // The code is the same for the different failures, so the message is what shows which check
      // refused the options.
      EXPECT_STREQ(s.Message(), c.error);
    }
  }
}

TEST_F(FstRescoringLmTest, UseBeforeInitIsFatal) {
  FstRescoringLm no_fst(nullptr);
  // InitialHistory needs the FST but no matcher, so a null FST is what makes it fail.
  EXPECT_DEATH(no_fst.InitialHistory(), "fst_ != nullptr");
  const auto fst = FailureRhoFst();
  FstRescoringLm lm(fst.get());
  RescoringWeights weights;
  int32_t next = 0;
  // Here the FST is present but Init has not run, so the check on the matcher is the one that
  // fires.
  EXPECT_DEATH(lm.Transition(0, kA, &weights, &next, 0), "matcher_ != nullptr");
}

TEST_F(FstRescoringLmTest, Validity) {
  const auto good = FailureRhoFst();
  StdVectorFst no_start;
  // A state exists but none is set as start, so Start() gives kNoStateId.
  no_start.AddState();
  StdVectorFst no_arcs;
  no_arcs.SetStart(no_arcs.AddState());
  no_arcs.AddState();
  // The only arc leaves state 1. The FST is not empty, but its start state 0 has no arc, and that
  // is what IsValid looks at.
  no_arcs.AddArc(1, StdArc(kA, kA, 1.0f, 0));
  EXPECT_TRUE(FstRescoringLm(good.get()).IsValid());
  EXPECT_FALSE(FstRescoringLm(nullptr).IsValid());
  EXPECT_FALSE(FstRescoringLm(&no_start).IsValid());
  EXPECT_FALSE(FstRescoringLm(&no_arcs).IsValid());
}

TEST_F(FstRescoringLmTest, Transitions) {
  const auto fst = FailureRhoFst();
  // The expected weights follow from the FST. From state 0, kB takes the failure arc and then the
  // arc b: 0.5 + 2.0 = 2.5. kC takes the failure arc and then the rho arc: 0.5 + 3.0 = 3.5. State
  // 1 has no arcs at all, so it misses under any options.
  struct Case {
    std::string options;
    int state;
    int label;
    bool found;
    float weight;  // FLT_MAX when not found
    int next;      // -1: left untouched
  } cases[] = {
      // Failure arcs (default): their weights add up along the way.
      {"-", 0, kA, true, 1.0f, 1},
      {"-", 0, kB, true, 2.5f, 3},
      {"-", 0, kC, false, FLT_MAX, -1},
      {"-", 1, kA, false, FLT_MAX, -1},
      // A rho arc matches what nothing else does, also behind a failure arc.
      {"rho_label: 9", 0, kB, true, 2.5f, 3},
      {"rho_label: 9", 0, kC, true, 3.5f, 4},
      {"rho_label: 9", 2, kC, true, 3.0f, 4},
      {"rho_label: 9", 2, kA, true, 3.0f, 4},
      {"rho_label: 9", 1, kC, false, FLT_MAX, -1},
      // Neither: input epsilon is an ordinary arc label.
      {"failure_arcs: false", 0, kA, true, 1.0f, 1},
      {"failure_arcs: false", 0, kB, false, FLT_MAX, -1},
      {"failure_arcs: false", 2, kB, true, 2.0f, 3},
      {"failure_arcs: false", 2, kC, false, FLT_MAX, -1},
      // Rho without failure arcs.
      {"failure_arcs: false rho_label: 9", 2, kC, true, 3.0f, 4},
      {"failure_arcs: false rho_label: 9", 0, kC, false, FLT_MAX, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options + " state " + std::to_string(c.state) + " label " +
                 std::to_string(c.label));
    FstRescoringLm lm(fst.get());
    ASSERT_TRUE(lm.SetModelName(Params(c.options)).ok());
    EXPECT_EQ(lm.InitialHistory(), 0);
    RescoringWeights weights{7.0f};  // appended to, never cleared
    // -1 is no state of the FST, so it shows whether a miss wrote to next.
    int32_t next = -1;
    // The base cost of 100 must not show in the weights, since Transition ignores that argument.
    EXPECT_EQ(lm.Transition(c.state, c.label, &weights, &next, 100.0f), c.found);
    // One entry joins the 7.0 whether or not the label was found. Callers can count on one weight
    // per call.
    ASSERT_EQ(weights.size(), 2u);
    EXPECT_EQ(weights[0], 7.0f);
    EXPECT_FLOAT_EQ(weights[1], c.weight);
    EXPECT_EQ(next, c.next);
  }
}

TEST_F(FstRescoringLmTest, InitAgainReplacesTheMatcher) {
  const auto fst = FailureRhoFst();
  FstRescoringLm lm(fst.get());
  ASSERT_TRUE(lm.SetModelName(Params("rho_label: 9")).ok());
  // The second call builds a new matcher from its own options alone, so the rho label of the first
  // call does not carry over.
  ASSERT_TRUE(lm.SetModelName(Params("failure_arcs: false")).ok());
  RescoringWeights weights;
  int32_t next = -1;
  // Under the first options this would succeed with 0.5 + 3.0. With the new ones, state 0 has arcs
  // for labels 0 and 1 only, so kC finds nothing.
  EXPECT_FALSE(lm.Transition(0, kC, &weights, &next, 0));
}

// The builder registered under STD_FST, through the rescoring factory.
class FstRescoringLmFactoryTest : public FstRescoringLmTest {
 protected:
  // Takes ownership of value. std::any gives back only the exact type put in, so the callers name
  // nlp_fst::StdFst as T: deduced from the pointer, it would be StdVectorFst for these objects, a
  // different type to std::any.
  template <typename T>
  void Store(const std::string& name, T* value) {
    manager_.StoreResource(name, std::any(std::shared_ptr<const T>(value)));
  }

  void SetUp() override {
    Store<nlp_fst::StdFst>("lm", FailureRhoFst().release());
    auto no_start = new StdVectorFst;
    // Has a state but no start state, the first of two ways in which IsValid fails for an FST that
    // exists.
    no_start->AddState();
    Store<nlp_fst::StdFst>("no_start", no_start);
    auto no_arcs = new StdVectorFst;
    // Has a start state without arcs, the second way.
    no_arcs->SetStart(no_arcs->AddState());
    Store<nlp_fst::StdFst>("no_arcs", no_arcs);
    // The stored object is itself a shared_ptr to the logger, hence the two levels of shared_ptr.
    manager_.StoreResource("logger", std::any(std::make_shared<const std::shared_ptr<vesko::Logger>>(
                                         std::make_shared<vesko::Logger>(-1))));
  }

  vesko::Res Create(const std::string& model_ref, std::unique_ptr<RescoringComponents>* out) {
    vesko::RescoringParams params;
    params.set_type(vesko::RescoringParams::STD_FST);
    params.set_model_ref(model_ref);
    // Sets the rho label and leaves failure_arcs at its default of true.
    params.mutable_lm_params()->MutableExtension(FstRescoringLmParams::id)->set_rho_label(kRho);
    return vesko::RescoringLmFactory::Create(manager_, params, nullptr, true, out);
  }

  vesko::ResourceManager manager_;
};

TEST_F(FstRescoringLmFactoryTest, BuildsValidLmsAndRefusesInvalidOnes) {
  std::unique_ptr<RescoringComponents> components;
  ASSERT_TRUE(Create("lm", &components).ok());
  ASSERT_NE(components, nullptr);
  ASSERT_NE(dynamic_cast<FstRescoringLm*>(components->rescoring_lm()), nullptr);
  // The options reached Init: the rho arc is taken.
  float cost = 0;
  int32_t next = -1;
  // State 2 has no arc for kC, so the call succeeds only over the rho arc to state 4. Had the
  // options been lost on the way, it would return false.
  EXPECT_TRUE(components->Transition(2, kC, &cost, &next));
  EXPECT_EQ(next, 4);

  for (const char* ref : {"no_start", "no_arcs"}) {
    SCOPED_TRACE(ref);
    std::unique_ptr<RescoringComponents> refused;
    // An invalid LM is not reported as an error: the status is ok and the output stays null. A
    // caller therefore has to test the pointer as well as the status.
    EXPECT_TRUE(Create(ref, &refused).ok());
    EXPECT_EQ(refused, nullptr);
  }
  std::unique_ptr<RescoringComponents> missing;
  // A resource that does not exist is an error, unlike an FST that is found but unusable.
  EXPECT_FALSE(Create("absent", &missing).ok());
  EXPECT_EQ(missing, nullptr);
}

// Numbers and defaults of the phone library's rescoring messages that no
// component of it reads yet.
TEST(PhoneRescoringMessagesTest, FieldsAndDefaults) {
  using google::protobuf::Descriptor;
  // Protobuf's binary format identifies a field by its number and not by its name, so a changed
  // number would break the reading of messages already written.
  struct Field {
    const Descriptor* message;
    const char* name;
    int number;
  } fields[] = {
      {vesko::LatticeLmRescorerParams::descriptor(), "empty_lattice_if_skipped", 10},
      {vesko::LatticeLmRescorerParams::descriptor(), "epsilon_words", 11},
      {vesko::LatticeLmRescorerParams::descriptor(), "weight_detailer_params", 12},
      {vesko::LatticeLmRescorerParams::descriptor(), "dynamic_epsilon_non_terminals_ref", 13},
      {vesko::LatticeLmRescorerParams::descriptor(), "output_recognizer_message", 14},
      {vesko::LatticeLmRescorerParams::descriptor(), "output_elaborate_lattice", 15},
      {vesko::LatticeLmRescorerParams::descriptor(), "elaborate_annotation_store_ref", 16},
      {RescoringWeightDetailerParams::descriptor(), "use_previous_weight", 1},
      {RescoringWeightDetailerParams::descriptor(), "pass_name", 2},
      {RescoringWeightDetailerParams::descriptor(), "log_first_pass", 3},
      {FstRescoringLmParams::descriptor(), "failure_arcs", 1},
      {FstRescoringLmParams::descriptor(), "rho_label", 2},
      {speech::ElaborateAnnotationList::descriptor(), "annotation", 1},
  };
  for (const Field& f : fields) {
    const auto* field = f.message->FindFieldByName(f.name);
    // Stops at an absent field, since the next line reads through the pointer.
    ASSERT_NE(field, nullptr) << f.name;
    EXPECT_EQ(field->number(), f.number) << f.name;
  }
  // A generated message type has one descriptor, so comparing the pointers shows that the field
  // has exactly this type and not one that merely looks alike.
  EXPECT_EQ(vesko::LatticeLmRescorerParams::descriptor()
                ->FindFieldByName("weight_detailer_params")
                ->message_type(),
            RescoringWeightDetailerParams::descriptor());
  const RescoringWeightDetailerParams detailer;
  EXPECT_FALSE(detailer.use_previous_weight());
  EXPECT_EQ(detailer.pass_name(), speech::FIRST);
  EXPECT_TRUE(detailer.log_first_pass());
  const FstRescoringLmParams fst_options;
  // The cases above that pass "-" or only a rho label rely on this default to get failure arcs.
  EXPECT_TRUE(fst_options.failure_arcs());
  // Init tests for presence, so an unset rho label means no rho matcher rather than a rho label of
  // 0.
  EXPECT_FALSE(fst_options.has_rho_label());
}

// Lattice annotations carry rescoring details as extensions, the semantic
// pass among them.
TEST(PhoneRescoringMessagesTest, ElaborateAnnotationsRoundTrip) {
  EXPECT_EQ(speech::WeightModificationPassName_descriptor()->FindValueByName("SEMANTIC")->number(),
            2);
  // Extension numbers are part of the binary format too, and must stay the same for stored
  // annotations to be readable.
  EXPECT_EQ(speech::RescoringLmInfo::elaborate_annotation_ext.number(), 173595098);
  EXPECT_EQ(speech::WeightModificationPass::elaborate_annotation_ext.number(), 173595099);
  speech::ElaborateAnnotationList list;
  // Each annotation carries one extension: the LM info goes into the first and the pass into the
  // second.
  speech::RescoringLmInfo* info = list.add_annotation()->MutableExtension(
      speech::RescoringLmInfo::elaborate_annotation_ext);
  info->set_model_name("contacts");
  info->set_weight(1.5f);
  speech::WeightModificationPass* pass = list.add_annotation()->MutableExtension(
      speech::WeightModificationPass::elaborate_annotation_ext);
  pass->set_name(speech::SEMANTIC);
  pass->set_rescoring_lm_index(2);
  pass->set_base_weight(3.0f);
  pass->set_rescored_weight(2.0f);

  speech::ElaborateAnnotationList parsed;
  // The trip through bytes also shows that the parser knows the extensions. An unknown one would
  // end up among the unknown fields, and HasExtension would return false for it.
  ASSERT_TRUE(parsed.ParseFromString(list.SerializeAsString()));
  ASSERT_EQ(parsed.annotation_size(), 2);
  const auto& got_info =
      parsed.annotation(0).GetExtension(speech::RescoringLmInfo::elaborate_annotation_ext);
  EXPECT_EQ(got_info.model_name(), "contacts");
  EXPECT_EQ(got_info.weight(), 1.5f);
  // The two kinds stay apart: the pass set on the second annotation does not appear on the first.
  EXPECT_FALSE(parsed.annotation(0).HasExtension(
      speech::WeightModificationPass::elaborate_annotation_ext));
  const auto& got_pass =
      parsed.annotation(1).GetExtension(speech::WeightModificationPass::elaborate_annotation_ext);
  EXPECT_EQ(got_pass.name(), speech::SEMANTIC);
  EXPECT_EQ(got_pass.rescoring_lm_index(), 2);
  EXPECT_EQ(got_pass.rescored_weight(), 2.0f);

  // The weight detailer names the pass it records.
  vesko::Params params;
  // The bracketed name is the full name of the extension. Parsing fails unless that extension is
  // linked in and extends vesko::Params.
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      "[speech_decoder.RescoringWeightDetailerParams.id] { pass_name: SEMANTIC }", &params));
  // SEMANTIC differs from the default FIRST, so the value must have come from the text.
  EXPECT_EQ(params.GetExtension(RescoringWeightDetailerParams::id).pass_name(), speech::SEMANTIC);
}

}  // namespace
}  // namespace speech_decoder
