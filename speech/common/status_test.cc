/*
 * Checks how statuses print, share and give up their messages, and what the error-code table and
 * the generic error space hold. The status tests rely on the table, because printing turns a code
 * into its registered name. The table is filled before the tests run and they only read it. The
 * rejected registrations run inside death tests, in a child process, so they cannot disturb the
 * row counts checked elsewhere.
 */
#include "speech/common/status.h"

#include <string>
#include <vector>

#include "base/once.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/common/error_code.h"
#include "speech/common/error_codes_def.h"
#include "speech/common/generic_error_space.h"

namespace speech {
namespace {

TEST(ResTest, PrintFormats) {
  struct Case {
    Res status;
    const char* printed;
  };
  // The colon part depends on the message record, not on success: Res(0) has no record, but Res(0,
  // "note") has one and prints it. Codes without a row, such as -1000 and 7, print as plain
  // numbers.
  const Case cases[] = {
      {Res(0), "*** Success status SUCCESS ***\n"},
      {Res(), "*** Success status SUCCESS ***\n"},
      {Res(-73530), "*** Error status vesko::END_OF_STREAM: <no msg> ***\n"},
      {Res(-73551, "bad"), "*** Error status vesko::INVALID_PARAMETER: bad ***\n"},
      {Res(0, "note"), "*** Success status SUCCESS: note ***\n"},
      {Res(-1000), "*** Error status -1000: <no msg> ***\n"},
      {Res(-76001, std::string("x")), "*** Error status speech::FILE_NOT_FOUND: x ***\n"},
      {Res(-73543, static_cast<const char*>(nullptr)),
       "*** Error status vesko::STREAM_CANCELED: <no msg> ***\n"},
      {Res(7), "*** Success status 7 ***\n"},
  };
  // ToString and the stream operator must give the same text for each row.
  for (const Case& c : cases) {
    EXPECT_EQ(c.status.ToString(), c.printed);
    std::ostringstream os;
    os << c.status;
    EXPECT_EQ(os.str(), c.printed);
  }
}

TEST(ResTest, SubStatusIsPrintedAfterwards) {
  Res outer(vesko::STREAM_BROKEN, "outer");
  // The sub-status is built from a code alone, so its record is empty and it prints "<no msg>" on
  // its own line.
  outer.set_sub_status(std::make_shared<Res>(vesko::END_OF_STREAM));
  EXPECT_EQ(outer.ToString(),
            "*** Error status vesko::STREAM_BROKEN: outer ***\n"
            "With Sub-Res:\n"
            "*** Error status vesko::END_OF_STREAM: <no msg> ***\n");
}

TEST(ResTest, CodesAndMessages) {
  EXPECT_FALSE(Res(0).IsError());
  // Positive codes count as success; only negative ones are errors.
  EXPECT_FALSE(Res(5).IsError());
  EXPECT_TRUE(Res(-1).IsError());
  EXPECT_STREQ(Res(0).Message(), "");
  EXPECT_FALSE(Res(0).HasMessage());
  // HasMessage reports the record, not its text: a bare negative code has a record whose message
  // is empty.
  EXPECT_TRUE(Res(-73530).HasMessage());
  EXPECT_STREQ(Res(-73530).Message(), "");
  EXPECT_EQ(Res(vesko::END_OF_STREAM).code(), -73530);
  Status alias = Res(vesko::INTERRUPTED);  // one type, two names
  EXPECT_EQ(alias.code(), -73524);
}

TEST(ResTest, CopiesShareMessageAndMoveTakesIt) {
  auto first = std::make_unique<Res>(vesko::INVALID_PARAMETER, "kept");
  Res copy = *first;
  // Message returns a C string, so this compares addresses rather than characters and proves that
  // both statuses use one record.
  EXPECT_EQ(copy.Message(), first->Message());  // same record
  // Destroying the original must leave the record alive, since the copy shares its ownership.
  first.reset();
  EXPECT_STREQ(copy.Message(), "kept");

  Res source(vesko::DUPLICATE_STREAM, "moved");
  Res target(vesko::STREAM_BROKEN, "old");
  // The target already holds a record, so this also covers replacing an old message.
  target = std::move(source);
  EXPECT_EQ(target.code(), vesko::DUPLICATE_STREAM);
  EXPECT_STREQ(target.Message(), "moved");
  // Reading the source after the move is intended here: the assignment copies the code and empties
  // only the pointers.
  EXPECT_EQ(source.code(), vesko::DUPLICATE_STREAM);  // keeps its code
  EXPECT_FALSE(source.HasMessage());
}

TEST(ErrorCodeTableTest, CodeToString) {
  EXPECT_EQ(ErrorCodeTable::CodeToString(0), "SUCCESS");
  EXPECT_EQ(ErrorCodeTable::CodeToString(-73543), "vesko::STREAM_CANCELED");
  EXPECT_EQ(ErrorCodeTable::CodeToString(-76502), "speech::FILE_READ_ERROR");
  // The name FILE_READ_ERROR exists in two spaces under different codes, so a name identifies a
  // row only together with its space.
  EXPECT_EQ(ErrorCodeTable::CodeToString(-73502), "vesko::FILE_READ_ERROR");
  EXPECT_EQ(ErrorCodeTable::CodeToString(-500), "speech_tts::MISSING_LEXICAL_ANALYSIS");
  EXPECT_EQ(ErrorCodeTable::CodeToString(-77001), "speech_decoder::INITIALIZATION_ERROR");
  // A code without a row falls back to its decimal text.
  EXPECT_EQ(ErrorCodeTable::CodeToString(-12345), "-12345");
  EXPECT_EQ(ErrorCodeTable::Find(0)->description, "operation successful");
}

// The whole table as registered at load: every row in block order, with the
// descriptions as they stand.
TEST(ErrorCodeTableTest, EveryRowRegisteredInBlockOrder) {
  struct Row {
    const char* space;
    const char* name;
    int32_t code;
    const char* description;
  };
// The block macros call ROW once per row. The # operator turns the space and name tokens into
// strings, so the expected list follows the row lists without a second copy to maintain.
#define ROW(space, name, code, desc) {#space, #name, code, desc},
  const std::vector<Row> expected = {
      SPEECH_ERROR_BLOCK_1(ROW) SPEECH_ERROR_BLOCK_2(ROW)
      SPEECH_ERROR_BLOCK_3(ROW) SPEECH_ERROR_BLOCK_4(ROW)
      SPEECH_ERROR_BLOCK_5(ROW) SPEECH_ERROR_BLOCK_6(ROW)
      SPEECH_ERROR_BLOCK_7(ROW) SPEECH_ERROR_BLOCK_8(ROW)};
#undef ROW
  const std::vector<int32_t>& order = ErrorCodeTable::RegistrationOrder();
  // The extra entry is the success row, code 0, which comes first and is not part of the blocks.
  // Row i of the blocks is therefore at position i + 1.
  ASSERT_EQ(order.size(), expected.size() + 1);
  EXPECT_EQ(order[0], 0);
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(order[i + 1], expected[i].code) << i;
    const ErrorCodeEntry* e = ErrorCodeTable::Find(expected[i].code);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->space, expected[i].space);
    EXPECT_EQ(e->name, expected[i].name);
    EXPECT_EQ(e->description, expected[i].description);
  }
}

// Spot checks of the table against the texts as published, so a slip in the
// row list itself is caught.
TEST(ErrorCodeTableTest, PublishedRows) {
  struct Case {
    int32_t code;
    const char* printed;
    const char* description;
  };
  // Descriptions are compared character for character, double spaces included. A null description
  // means that only the printed name is checked.
  const Case cases[] = {
      {-76501, "speech::UNEXPECTED_INPUT", "Unexpected input."},
      {-77002, "speech_decoder::DECODER_GRAPH_SIZE_EXCEEDED", "decoder graph size limit exceeded"},
      {-79005, "vesko::NEGATIVE_WEIGHT", "Weight shouldn't be negative, setting to zero"},
      {-1, "speech::GENERIC_FAILURE", "Generic failure code (i.e undocumented code)."},
      {-200, "speech::JAVASCRIPT_COMPILE_ERROR", "SemanticParser error:  Could not compile script."},
      {-201, "speech::CYCLIC_SEMANTIC_GRAMMAR_ERROR", "SemanticParser error:  Could not compile script."},
      {-622, "speech_tts::SSML_INVALID_ELEMENT", "Invalid element"},
      {-503, "speech::DECORATOR_SPACING_ERROR", nullptr},
      {-711, "speech::FST_MISMATCH", "FST Mismtach"},
      {-34, "speech::INVALID_GRAMMAR_INPUT_TYPE",
       "Invalid grammar input type - perhaps you forgot to link in the library to support this grammar input type?"},
      {-73544, "vesko::PULL_REQUEST", "ResultGenerator Requesting Pull from CombinedResultStream"},
      {-73570, "vesko::LOGGING_DISABLED", "Logging not enabled for request."},
      {-76002, "speech::MMAP_READ_ERROR", "MMAP File Read Error"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorCodeTable::CodeToString(c.code), c.printed);
    if (c.description != nullptr) {
      EXPECT_EQ(ErrorCodeTable::Find(c.code)->description, c.description);
    }
  }
  // This total includes the success row, so the eight blocks together hold 174 rows. Adding or
  // removing a row means changing this number.
  EXPECT_EQ(ErrorCodeTable::RegistrationOrder().size(), 175u);
}

// The expected texts are regular expressions, hence the escaped parentheses and dots.
TEST(ErrorCodeTableDeathTest, RegistrationRules) {
  EXPECT_DEATH(RegisterErrorCode("vesko", "BAD", 5, "d"),
               "error_code:59 Check failed: code < 0 \\(5 vs\\. 0\\) ; cannot "
               "register non-negative error code vesko::BAD \\(5\\): d\n");
  // Zero is refused too, because the check demands a code strictly below 0. With an empty
  // description the message ends after the code, without a colon.
  EXPECT_DEATH(RegisterErrorCode("vesko", "ZERO", 0, ""),
               "cannot register non-negative error code vesko::ZERO \\(0\\)\n");
  // The message names both the refused row and the one already holding the code, so either side of
  // a clash can be found.
  EXPECT_DEATH(
      RegisterErrorCode("other", "DUP", -73530, "x"),
      "error_code:64 ; cannot register error code other::DUP \\(-73530\\): x"
      " because an error with the same code already exists: "
      "vesko::END_OF_STREAM \\(-73530\\): End of Stream\n");
}

TEST(GenericErrorSpaceTest, Texts) {
  const GenericErrorSpace* space = GenericErrorSpace::Get();
  EXPECT_EQ(space->SpaceName(), "generic");
  // Codes 0 to 16 and 20 are sampled for names, and 20 shares the text "unknown" with 2. The other
  // codes tried, 17, 19, 21 and -1, come back as decimal numbers.
  const std::pair<int, const char*> cases[] = {
      {0, "OK"},           {1, "cancelled"},          {2, "unknown"},
      {3, "invalid_argument"}, {9, "failed_precondition"}, {16, "unauthenticated"},
      {17, "17"},          {19, "19"},                {20, "unknown"},
      {21, "21"},          {-1, "-1"}};
  for (auto [code, text] : cases) EXPECT_EQ(space->String(code), text) << code;
}

TEST(GenericErrorSpaceTest, CanonicalCodeAndGetterList) {
  const GenericErrorSpace* space = GenericErrorSpace::Get();
  EXPECT_EQ(space->CanonicalCode(space, 5), 5);
  // Code 20 maps to itself although its text is the same as that of code 2.
  EXPECT_EQ(space->CanonicalCode(space, 20), 20);
  // Code 18 maps to 2, the unknown code. The next line gets 2 for code 5 as well, because the
  // space passed in is not the generic one.
  EXPECT_EQ(space->CanonicalCode(space, 18), 2);
  EXPECT_EQ(space->CanonicalCode(nullptr, 5), 2);
  std::vector<ErrorSpaceGetter> getters = ErrorSpaceGetters();
  ASSERT_EQ(getters.size(), 1u);
  // The list holds functions, and calling the one entry must return the same instance as Get.
  EXPECT_EQ(getters[0](), space);
}

}  // namespace
}  // namespace speech
