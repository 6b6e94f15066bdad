/*
 * Runs tables of inputs through the tag mapping and the unit base-name function and compares the
 * results, printing the failing input. The total of 28 names holds for a library whose own list of
 * extra names is empty; the phone recognizer's test expects 30.
 */
#include "speech/portable/fst/compact/class_tags.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace speech {
namespace {

TEST(ClassTagsTest, Table) {
  struct Case {
    std::string class_name;
    std::string open;
    std::string close;
  };
  const std::vector<Case> cases = {
      {"$TIME", "<time>", "</time>"},
      {"$FULLPHONENUM", "<fullphonenum>", "</fullphonenum>"},
      {"$CONTACTS", "<CONTACT>", "</CONTACT>"},
      {"$RECENCY", "<RECENCY>", "</RECENCY>"},
      {"$GRAMMARS", "<GRAMMARS>", "</GRAMMARS>"},
      {"$OOV_CLASS_X", "<OOV_CLASS_X>", "</OOV_CLASS_X>"},
      {"$OOV_CLASS", "<OOV_CLASS>", "</OOV_CLASS>"},
      {"$ROOT", "", ""},
      {"$NOTACLASS", "", ""},
      {"$time", "", ""},  // case-sensitive
      {"TIME", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    const auto tags = ClassTags(c.class_name);
    EXPECT_EQ(tags.first, c.open) << c.class_name;
    EXPECT_EQ(tags.second, c.close) << c.class_name;
  }
  EXPECT_EQ(KnownClassNames().size(), 28u);
  EXPECT_EQ(MakeClassTags("x"), std::make_pair(std::string("<x>"), std::string("</x>")));
}

// The cut falls at the first "_1.", so "a_1.2_1.3" gives "a", while "ah_2.1" and "x_1" lack that
// exact text and come back whole.
TEST(ClassTagsTest, HmmBaseName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"sil", "sil"},           {"sil_1.0", "sil"},   {"a_1.2_1.3", "a"},
      {"ah_2.1", "ah_2.1"},     {"_1.", ""},          {"ab", "ab"},
      {"", ""},                 {"x_1", "x_1"},
  };
  for (const auto& c : cases) EXPECT_EQ(HmmBaseName(c.first), c.second) << c.first;
}

}  // namespace
}  // namespace speech
