// The "SigmaFst" resource, built by a resource manager from its parameters.
#include "speech/vesko3/fst/sigma_fst/sigma_fst_resource.h"

#include <memory>
#include <string>

#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/vesko3/fst/sigma_fst_params.pb.h"
#include "speech/vesko3/resource/resource.pb.h"

namespace vesko {
namespace {

using Fst = nlp_fst::Fst<nlp_fst::StdArc>;

// Runs the registered builder through a real ResourceManager: Reset fills the manager, Build adds
// "sigma" to it and Sigma fetches the result for inspection.
class SigmaFstResourceTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }

  // A new manager holding "words" and "number".
  void Reset() {
    manager_ = std::make_unique<ResourceManager>();
    // Keys 0 .. 99.
    auto table = std::make_shared<nlp_fst::SymbolTable>("words");
    for (int i = 0; i < 100; ++i) table->AddSymbol("w" + std::to_string(i), i);
    manager_->StoreResource("words", std::any(std::shared_ptr<const nlp_fst::SymbolTable>(table)));
    // An int stored where BuildFailures asks for a symbol table, to provoke the type mismatch.
    manager_->StoreResource("number", std::any(std::make_shared<const int>(1)));
  }

  // Builds "sigma" from the text of SigmaFstParams (no extension when null).
  Res Build(const char* text) {
    ResourceDef def;
    def.set_name("sigma");
    def.set_classname("SigmaFst");
    // Any text, even an empty one, creates the extension through MutableExtension. So "" tests the
    // defaults, while null reaches the check for a missing extension.
    if (text != nullptr) {
      EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(
          text, def.mutable_params()->MutableExtension(SigmaFstParams::id)));
    }
    return ResourceManager::BuildResource(def, {}, manager_.get());
  }

  // The manager hands the FST out under its generic type, so the type name is compared before the
  // downcast. A null result is passed on for the caller to assert on.
  const speech::SigmaFst* Sigma() {
    const Fst* fst = nullptr;
    EXPECT_TRUE(manager_->GetResource("sigma", &fst).ok());
    EXPECT_NE(fst, nullptr);
    if (fst != nullptr) EXPECT_EQ(fst->Type(), "sigma_fst");
    return static_cast<const speech::SigmaFst*>(fst);
  }

  std::unique_ptr<ResourceManager> manager_;
};

// The 'words' case expects 99 labels because key 0 is left out. The last case has weight 0 like a
// plain sigma but two states, since setting the field is enough to add one.
TEST_F(SigmaFstResourceTest, ShapesFromParams) {
  const struct {
    const char* params;
    int num_labels, first_label, num_states;
    float final0;  // weight of the empty sequence
  } kCases[] = {
      {"num_labels: 3 first_label: 10", 3, 10, 1, 0},
      {"symbol_table_ref: 'words'", 99, 0, 1, 0},
      {"", 0, 0, 1, 0},
      {"num_labels: -5", 0, 0, 1, 0},
      {"symbol_table_ref: ''", 0, 0, 1, 0},
      {"num_labels: 2 sigma_plus: true", 2, 0, 2, nlp_fst::TropicalWeight::Zero().Value()},
      {"num_labels: 2 empty_weight: 2.5", 2, 0, 2, 2.5},
      {"num_labels: 2 empty_weight: 0", 2, 0, 2, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.params);
    // Each case builds under the same name, so it starts from a manager that has no "sigma" yet.
    Reset();
    ASSERT_TRUE(Build(c.params).ok());
    const speech::SigmaFst* fst = Sigma();
    ASSERT_NE(fst, nullptr);
    EXPECT_EQ(fst->impl().num_labels(), c.num_labels);
    EXPECT_EQ(fst->impl().first_label(), c.first_label);
    EXPECT_EQ(fst->NumStates(), c.num_states);
    EXPECT_EQ(fst->Final(0).Value(), c.final0);
  }
}

TEST_F(SigmaFstResourceTest, BuildFailures) {
  Res status = Build(nullptr);
  EXPECT_EQ(status.code(), INITIALIZATION_ERROR);
  EXPECT_EQ(std::string(status.Message()), "Invalid Params: does not contain SigmaFstParams");

  const Res absent = Build("symbol_table_ref: 'absent'");
  EXPECT_TRUE(absent.IsError());
  const nlp_fst::SymbolTable* table = nullptr;
  // The lookup error must come through the builder with its code unchanged, so it is compared with
  // that of a direct lookup.
  EXPECT_EQ(absent.code(), manager_->GetResource("absent", &table).code());

  const Res mistyped = Build("symbol_table_ref: 'number'");
  EXPECT_EQ(mistyped.code(), RESOURCE_TYPE_MISMATCH);
}

}  // namespace
}  // namespace vesko
