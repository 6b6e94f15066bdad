// The error rows of the phone recognizer library.
#include <cstdint>

#include "gtest/gtest.h"
#include "speech/common/error_code.h"
#include "speech/common/error_codes.h"

namespace speech {
namespace {

// Codes with a space must be found in the table with these exact texts, while codes with a null
// space must be absent. Checking the absences shows that this library does not pull in those
// blocks of rows.
TEST(PhoneErrorCodesTest, NamedRowsAndAbsentBlocks) {
  struct Case {
    int32_t code;
    const char* space;  // null: not registered in this library
    const char* name;
    const char* description;
  };
  const Case cases[] = {
      {-73506, "vesko", "INVARIANT_VIOLATED", "Runtime invariant violated"},
      {-73501, "vesko", "INITIALIZATION_ERROR", "Initialization Error"},
      {-73541, "vesko", "UNEXPECTED_INPUT", "Unexpected Input"},
      {-73542, "vesko", "GENERIC_STREAM_FAILURE", "Internal Stream Failure"},
      {-76001, "speech", "FILE_NOT_FOUND", "File Not Found Error"},
      {-76002, "speech", "MMAP_READ_ERROR", "MMAP File Read Error"},
      {-77001, "speech_decoder", "INITIALIZATION_ERROR", "initialization error"},
      {-77002, "speech_decoder", "DECODER_GRAPH_SIZE_EXCEEDED", "decoder graph size limit exceeded"},
      {-1, "speech", "GENERIC_FAILURE", "Generic failure code (i.e undocumented code)."},
      {-626, "speech_tts", "SSML_SYNTAX_ERROR", "Ssml syntax error"},
      {-40, "speech", "URI_LOAD_MISS_FAILURE", "Generic Uri load missing element failure."},
      {-400, nullptr, nullptr, nullptr},    // synthesizer rows
      {-405, nullptr, nullptr, nullptr},
      {-76501, nullptr, nullptr, nullptr},  // block 1
      {-79001, nullptr, nullptr, nullptr},  // block 3
      {-701, nullptr, nullptr, nullptr},    // block 5
  };
  for (const Case& c : cases) {
    const ErrorCodeEntry* e = ErrorCodeTable::Find(c.code);
    // For an absent code the lookup result must be null, and the loop moves on because there is no
    // entry to compare.
    if (c.space == nullptr) {
      EXPECT_EQ(e, nullptr) << c.code;
      continue;
    }
    // The assertion ends the test on a missing row, before the lines below dereference the entry.
    ASSERT_NE(e, nullptr) << c.code;
    EXPECT_EQ(e->space, c.space) << c.code;
    EXPECT_EQ(e->name, c.name) << c.code;
    EXPECT_EQ(e->description, c.description) << c.code;
  }
  // Ties the named constant to the same number as the first row above.
  EXPECT_EQ(vesko::INVARIANT_VIOLATED, -73506);
}

TEST(PhoneErrorCodesDeathTest, DuplicateCodeIsFatal) {
  // The space, name and description all differ from the existing vesko row, so the clash comes
  // from the code alone. The empty pattern matches whatever is printed, which means only the
  // process death is checked.
  EXPECT_DEATH(RegisterErrorCode("annot", "OTHER_NAME", -73506, "another row"), "");
}

}  // namespace
}  // namespace speech
