// The phone recognizer's class names: the common ones and its two more.
#include "gtest/gtest.h"
#include "speech/portable/fst/compact/class_tags.h"

namespace speech {
namespace {

TEST(PhoneClassTagsTest, KnowsTwoMoreClasses) {
  const std::vector<std::string>& names = KnownClassNames();
  ASSERT_EQ(names.size(), 30u);
  EXPECT_EQ(names[28], "$ALPHANUMSEQ");
  EXPECT_EQ(names[29], "$DYNAMICCLASS");
  EXPECT_EQ(ClassTagName("$DYNAMICCLASS"), "dynamicclass");
}

}  // namespace
}  // namespace speech
