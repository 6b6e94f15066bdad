// The per-session augmented symbol table, built in a session manager over a
// parent that holds the shared base table.
#include "speech/vesko3/contrib/fst/augmented_symbol_table_resource.h"

#include <any>
#include <memory>
#include <string>

#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/vesko3/contrib/fst/augmented_symbol_table_params.pb.h"
#include "speech/vesko3/resource/resource.pb.h"

namespace vesko {
namespace {

class AugmentedSymbolTableResourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto base = std::make_shared<nlp_fst::SymbolTable>("words");
    // Keys 0 to 999 are taken, so the next free key is 1000.
    for (int i = 0; i < 1000; ++i) base->AddSymbol("w" + std::to_string(i), i);
    // The conversion to a pointer to const decides the type held by std::any, and a base is looked
    // up as a const table.
    parent_.StoreResource("words", std::any(std::shared_ptr<const nlp_fst::SymbolTable>(base)));
    parent_.StoreResource("number", std::any(std::make_shared<const int>(1)));
    session_.set_parent(&parent_);
  }

  // Builds "augmented" in the session from the text of the params (no
  // extension when null).
  Res Build(const char* text) {
    // The resource name is fixed, so one session can hold one successful build. Empty text differs
    // from null: it still sets the extension, only with no fields in it.
    ResourceDef def;
    def.set_name("augmented");
    def.set_classname("AugmentedSymbolTable");
    if (text != nullptr) {
      EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(
          text, def.mutable_params()->MutableExtension(AugmentedSymbolTableParams::id)));
    }
    return ResourceManager::BuildSessionResource(def, Params(), &session_);
  }

  // The stored table, of the mutable kind.
  std::shared_ptr<nlp_fst::SymbolTable> Table() {
    std::any holder;
    EXPECT_TRUE(session_.GetResource("augmented", &holder).ok());
    // The pointer form of any_cast gives null for another held type instead of throwing, and the
    // callers assert on that.
    const auto* table = std::any_cast<std::shared_ptr<nlp_fst::SymbolTable>>(&holder);
    return table != nullptr ? *table : nullptr;
  }

  ResourceManager parent_;
  ResourceManager session_;
};

TEST_F(AugmentedSymbolTableResourceTest, WithoutABaseHoldsEpsilon) {
  ASSERT_TRUE(Build("").ok());
  std::shared_ptr<nlp_fst::SymbolTable> table = Table();
  ASSERT_NE(table, nullptr);
  // The stored type is the plain table; the cast shows that the augmented class stands behind it.
  EXPECT_NE(dynamic_cast<speech::AugmentedSymbolTable*>(table.get()), nullptr);
  EXPECT_EQ(table->Find(0), "<epsilon>");
  EXPECT_EQ(table->AvailableKey(), 1);
  EXPECT_EQ(table->AddSymbol("first"), 1);
}

TEST_F(AugmentedSymbolTableResourceTest, OverTheSharedBase) {
  ASSERT_TRUE(Build("symbol_table_ref: 'words'").ok());
  std::shared_ptr<nlp_fst::SymbolTable> table = Table();
  ASSERT_NE(table, nullptr);
  // The new key follows the base's last one, 999, while the base symbols stay readable through the
  // same table.
  EXPECT_EQ(table->AddSymbol("new"), 1000);
  EXPECT_EQ(table->Find("w7"), 7);
  const nlp_fst::SymbolTable* base = nullptr;
  ASSERT_TRUE(parent_.GetResource("words", &base).ok());
  EXPECT_EQ(base->Find("new"), -1);  // the base is not written

  // Only the mutable kind is stored.
  const nlp_fst::SymbolTable* as_const = nullptr;
  EXPECT_EQ(session_.GetResource("augmented", &as_const).code(), RESOURCE_TYPE_MISMATCH);
}

TEST_F(AugmentedSymbolTableResourceTest, BuildFailures) {
  EXPECT_EQ(Build(nullptr).code(), INITIALIZATION_ERROR);
  const nlp_fst::SymbolTable* table = nullptr;
  const Res absent = Build("symbol_table_ref: 'absent'");
  EXPECT_TRUE(absent.IsError());
  // The expected code comes from the manager's own lookup, which shows that the builder passes
  // that status on unchanged.
  EXPECT_EQ(absent.code(), session_.GetResource("absent", &table).code());
  EXPECT_EQ(Build("symbol_table_ref: 'number'").code(), RESOURCE_TYPE_MISMATCH);
  // None of the three failures stored anything, so the name stayed free for each build.
  EXPECT_FALSE(session_.HasResource("augmented"));
}

}  // namespace
}  // namespace vesko
