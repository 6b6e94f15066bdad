// The phone recognizer's multiple rescoring LM takes its components by
// group: the included groups when any are listed, never an excluded one;
// decorators match no lattice.
#include <any>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/decoder2/rescoring/padding_rescoring_lm.h"
#include "speech/decoder2/rescoring/testing/backoff_fst.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/decoder/rescoring_lm.h"
#include "speech/vesko3/decoder/rescoring_params.pb.h"
#include "speech/vesko3/logs/logger.h"
#include "speech/vesko3/rescoring/multiple_rescoring_lm.h"

namespace vesko {
namespace {

using speech_decoder::RescoringComponents;

// A text that does not parse is recorded as a failure but does not stop the test, because ASSERT
// cannot be used in a function that returns a value.
RescoringParams Parse(const std::string& text) {
  RescoringParams params;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &params)) << text;
  return params;
}

// The group filter in Create is compiled only when SPEECH_PHONE_RECOGNIZER is defined, so these
// expectations hold only in a build with that macro.
TEST(PhoneRescoringLmFactoryTest, MultipleLmTakesComponentsByGroup) {
  ResourceManager manager;
  // One state with a at cost 1 and b at cost 2, both looping back to it, and no state to back off
  // to. The any must hold exactly a shared_ptr to const StdFst, the type the lookup asks for.
  manager.StoreResource("lm", std::any(std::shared_ptr<const nlp_fst::StdFst>(
                                  speech_decoder::testing::MakeBackoffFst(
                                      {{{{1, 1.0f, 0}, {2, 2.0f, 0}}, -1, 0, 0.0f}}))));
  // A logger is needed because CreateSingle fails for a valid LM when the resource is missing.
  manager.StoreResource("logger", std::any(std::make_shared<const std::shared_ptr<Logger>>(
                                      std::make_shared<Logger>(-1))));
  // Two components without a group and one semantic one.
  const struct {
    const char* name;
    const char* group;
  } components[] = {{"plain", ""}, {"semantic", "lm_group: SEMANTIC"}, {"other", ""}};
  // All three share the FST and differ in model name, so the names alone tell which components
  // were taken. An empty group leaves lm_group unset, which the cases below count as NO_GROUP.
  for (const auto& c : components) {
    manager.StoreResource(
        c.name, std::any(std::make_shared<const RescoringParams>(Parse(
                    std::string("model_ref: 'lm' lm_params { model_name: '") + c.name + "' } " +
                    c.group))));
  }
  nlp_fst::SymbolTable words;
  for (const char* w : {"<eps>", "a", "b"}) words.AddSymbol(w);

  const struct {
    const char* name;
    std::string selection;
    std::vector<std::string> models;  // empty: no LM at all
  } cases[] = {
      {"no selection: all", "", {"plain", "semantic", "other"}},
      {"include semantic", "include_lm_group: SEMANTIC", {"semantic"}},
      {"include no group", "include_lm_group: NO_GROUP", {"plain", "other"}},
      {"exclude semantic", "exclude_lm_group: SEMANTIC", {"plain", "other"}},
      {"include both groups", "include_lm_group: NO_GROUP include_lm_group: SEMANTIC",
       {"plain", "semantic", "other"}},
      {"exclusion wins", "include_lm_group: SEMANTIC exclude_lm_group: SEMANTIC", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<RescoringComponents> bundle;
    // use_min_weight avoids mixture weights, whose number would have to match the three listed
    // components whatever the selection keeps.
    const Res status = RescoringLmFactory::Create(
        manager,
        Parse("type: MULTI_RESCORING_LM [vesko.MultipleRescoringParams.id] { "
              "rescoring_params_ref: 'plain' rescoring_params_ref: 'semantic' "
              "rescoring_params_ref: 'other' use_min_weight: true " +
              c.selection + " }"),
        &words, /*allow_partial=*/true, &bundle);
    ASSERT_TRUE(status.ok()) << status;
    // Refusing all components is a success without an LM, so the null bundle stays null.
    if (c.models.empty()) {
      EXPECT_EQ(bundle, nullptr);
      continue;
    }
    ASSERT_NE(bundle, nullptr);
    auto* multiple =
        dynamic_cast<speech_decoder::MultipleRescoringLm*>(bundle->rescoring_lm());
    ASSERT_NE(multiple, nullptr);
    // The order matters too: the kept components stay in the order in which they were listed.
    EXPECT_EQ(multiple->ModelNames(), c.models);
    // No rescoring LM of this library tells whether it changed a lattice.
    EXPECT_FALSE(multiple->SupportsFstMatch());
    EXPECT_FALSE(multiple->MatchesFst(nlp_fst::VectorFst<nlp_fst::StdLatticeArc>()));
  }
}

// An LM that would match every lattice.
class MatchingLm : public speech_decoder::RescoringLm {
 public:
  int32_t InitialHistory() const override { return 0; }
  bool Transition(int32_t, int32_t, speech_decoder::RescoringWeights*, int32_t*,
                  float) override {
    return false;
  }
  // Both match methods say yes here, so a no from a wrapper around this LM can only be the
  // wrapper's own answer.
  bool SupportsFstMatch() const override { return true; }
  bool MatchesFst(const nlp_fst::Fst<nlp_fst::StdLatticeArc>&) override { return true; }
  speech::Status Init(const speech_decoder::RescoringLmParams&) override { return {}; }
};

TEST(PhoneRescoringLmFactoryTest, DecoratorsMatchNoLattice) {
  // If the padding decorator passed these questions on to the wrapped LM, both answers would be
  // true.
  speech_decoder::PaddingRescoringLm lm(std::make_unique<MatchingLm>());
  EXPECT_FALSE(lm.SupportsFstMatch());
  EXPECT_FALSE(lm.MatchesFst(nlp_fst::VectorFst<nlp_fst::StdLatticeArc>()));
}

}  // namespace
}  // namespace vesko
