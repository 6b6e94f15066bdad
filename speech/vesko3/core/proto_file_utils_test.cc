/*
 * Runs the proto file readers and writers, the required-field checks and the type-name demangler
 * on generated test messages. The file tests share a fixture that gives each test a fresh
 * directory; they put input there, or let the writers do so, and compare status codes and message
 * texts, so the wording of errors is pinned here too. The required-field and demangling tests
 * touch no files. Calls that stop the process run as death tests, in a child process.
 */
#include "speech/vesko3/core/proto_file_utils.h"

#include <unistd.h>

#include <filesystem>
#include <string>

#include "file/file.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/core/proto_file_utils_test.pb.h"

namespace vesko {
namespace {

using test::TestConfig;
using test::TestSub;

class ProtoFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TempDir() ends in a separator, so none is added. mkdtemp replaces the X's in place and so
    // needs a writable buffer; dir_ is set only once the directory exists.
    std::string templ = ::testing::TempDir() + "proto_file_test_XXXXXX";
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Returns the full path, which tests need to build the expected messages. The check is an EXPECT
  // because an ASSERT compiles only in a function returning void.
  std::string Write(const std::string& name, const std::string& contents) {
    const std::string path = dir_ + "/" + name;
    EXPECT_TRUE(file::SetContents(path, contents).ok());
    return path;
  }

  static TestConfig FullConfig() {
    TestConfig config;
    config.set_name("pipeline");
    config.set_count(-7);
    config.mutable_a()->set_b("inner");
    config.add_values(1);
    config.add_values(2);
    // The explicit length keeps both bytes: built from the bare literal, the string would end at
    // the leading NUL and be empty.
    config.set_blob(std::string("\0\xff", 2));
    return config;
  }

  std::string dir_;
};

TEST_F(ProtoFileTest, TextAndBinaryRoundTrip) {
  const TestConfig config = FullConfig();
  const std::string text_path = dir_ + "/config.txt";
  const std::string binary_path = dir_ + "/config.bin";
  ASSERT_TRUE(WriteTextProto(text_path, config).ok());
  ASSERT_TRUE(WriteBinaryProto(binary_path, config).ok());

  TestConfig from_text, from_binary;
  ASSERT_TRUE(ReadTextProto(text_path, &from_text).ok());
  ASSERT_TRUE(ReadBinaryProto(binary_path, &from_binary).ok());
  EXPECT_EQ(from_text.SerializeAsString(), config.SerializeAsString());
  EXPECT_EQ(from_binary.SerializeAsString(), config.SerializeAsString());

  std::string text;
  ASSERT_TRUE(file::GetContents(text_path, &text).ok());
  // A round trip alone would also pass if writer and reader agreed on some other format; this
  // shows that the file holds text format.
  EXPECT_NE(text.find("name: \"pipeline\""), std::string::npos) << text;
}

TEST_F(ProtoFileTest, UnreadableFiles) {
  TestConfig config;
  const std::string missing = dir_ + "/missing";
  for (Res status :
       {ReadTextProto(missing, &config), ReadBinaryProto(missing, &config)}) {
    EXPECT_EQ(status.code(), FILE_READ_ERROR);
    EXPECT_EQ(std::string(status.Message()),
              "unable to read file '" + missing + "'");
  }
  // A null message is reported ahead of the missing file.
  EXPECT_EQ(ReadTextProto(missing, nullptr).code(), INVALID_PARAMETER);
}

TEST_F(ProtoFileTest, TextSyntaxErrorListsTheParserLine) {
  const std::string path =
      Write("bad.txt", "name: \"x\"\nvalues: 3\nvalues: oops\n");
  TestConfig config;
  Res status = ReadTextProto(path, &config);
  EXPECT_EQ(status.code(), BAD_PROTO_FILE);
  // The parser counts lines and columns from 0: the third line is 2.
  EXPECT_EQ(std::string(status.Message()),
            "unable to parse contents of ascii proto file '" + path +
                "': ; 2(8): Expected integer, got: oops\n");
}

TEST_F(ProtoFileTest, TextMissingRequiredField) {
  const std::string path = Write("partial.txt", "count: 3\n");
  TestConfig config;
  Res status = ReadTextProto(path, &config);
  EXPECT_EQ(status.code(), BAD_PROTO_FILE);
  // name now fills the list before the semicolon. The error concerns the whole message and has no
  // position, which shows as line -1, column 0.
  EXPECT_EQ(std::string(status.Message()),
            "unable to parse contents of ascii proto file '" + path +
                "': name; -1(0): Message missing required fields: name\n");
}

// Nesting past the limit is refused before the parser's recursion can
// exhaust a thread's stack (a Java thread has 1 MB; 400 levels of a real
// definition overflowed it); nesting up to the limit reads.
TEST_F(ProtoFileTest, TextNestingIsLimited) {
  // The first level opens a, each further one an inner inside it: two levels give name: "deep" a {
  // inner { }}.
  const auto nested = [](int levels) {
    std::string text = "name: \"deep\" ";
    for (int i = 0; i < levels; ++i) text += i == 0 ? "a { " : "inner { ";
    return text + std::string(levels, '}');
  };
  const struct {
    int levels;
    bool reads;
  } cases[] = {{1, true}, {kMaxTextProtoDepth - 1, true}, {kMaxTextProtoDepth + 1, false},
               {400, false}, {100000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.levels);
    const std::string path = Write("deep.txt", nested(c.levels));
    TestConfig config;
    Res status = ReadTextProto(path, &config);
    if (c.reads) {
      EXPECT_TRUE(status.ok()) << status.Message();
      continue;
    }
    EXPECT_EQ(status.code(), BAD_PROTO_FILE);
    // The limit is spelled out as 100 here while the cases use the constant, so a change of
    // kMaxTextProtoDepth must be repeated in this string.
    EXPECT_NE(std::string(status.Message()).find("recursion limit of 100"), std::string::npos)
        << status.Message();
  }
}

TEST_F(ProtoFileTest, BinaryParseFailures) {
  TestConfig config;
  // Parses, but the required field is missing.
  TestConfig partial;
  // Serialized below with SerializePartialAsString, which skips the required-field check that
  // SerializeAsString makes.
  partial.set_count(1);
  const std::string partial_path =
      Write("partial.bin", partial.SerializePartialAsString());
  Res status = ReadBinaryProto(partial_path, &config);
  EXPECT_EQ(status.code(), BAD_PROTO_FILE);
  EXPECT_EQ(
      std::string(status.Message()),
      "unable to parse contents of proto file '" + partial_path + "': name");

  // Truncated: a length-delimited field running past the end.
  const std::string truncated =
      Write("truncated.bin", FullConfig().SerializeAsString().substr(0, 5));
  status = ReadBinaryProto(truncated, &config);
  EXPECT_EQ(status.code(), BAD_PROTO_FILE);
  // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
  // text after the colon open.
  EXPECT_EQ(
      std::string(status.Message())
          .rfind("unable to parse contents of proto file '" + truncated + "': ",
                 0),
      0u)
      << status.Message();

  // An empty file is a valid message without required fields.
  const std::string empty = Write("empty.bin", "");
  TestSub sub;
  // Set beforehand to show that reading replaces the old contents instead of merging into them.
  sub.set_b("stale");
  EXPECT_TRUE(ReadBinaryProto(empty, &sub).ok());
  EXPECT_FALSE(sub.has_b());
}

TEST_F(ProtoFileTest, WriteFailures) {
  TestConfig partial;  // name missing
  Res status = WriteBinaryProto(dir_ + "/p.bin", partial);
  EXPECT_EQ(status.code(), BAD_PROTO_FILE);
  EXPECT_EQ(
      std::string(status.Message()),
      "unable to format contents of binary proto file: '" + dir_ + "/p.bin'");
  EXPECT_FALSE(file::Exists(dir_ + "/p.bin").ok());

  // The parent directories do not exist and are not created. The full config has its required
  // field, so the error comes from the write and not from serializing.
  const std::string nowhere = dir_ + "/no/such/dir/f";
  status = WriteBinaryProto(nowhere, FullConfig());
  EXPECT_EQ(status.code(), FILE_WRITE_ERROR);
  EXPECT_EQ(std::string(status.Message()),
            "unable to write binary proto file: '" + nowhere + "'");
  status = WriteTextProto(nowhere, FullConfig());
  EXPECT_EQ(status.code(), FILE_WRITE_ERROR);
  EXPECT_EQ(std::string(status.Message()),
            "unable to write ascii proto file: '" + nowhere + "'");
}

TEST(CheckRequiredFieldTest, Cases) {
  TestConfig config;
  // An assigned field counts as set whatever its value: the empty name is refused for being empty,
  // not for being unset, while a count of 0 passes.
  config.set_name("");
  config.set_count(0);
  config.add_values(1);
  struct Case {
    const char* fields;
    int code;
    const char* message;
  };
  // In "a.b,c" the unset a is reported first, so b and c are not reached. Empty pieces are
  // skipped: ",,count," checks count alone, and "..." checks nothing and succeeds.
  const Case cases[] = {
      {"count", 0, ""},
      {"name", INITIALIZATION_ERROR,
       "Required field name cannot be an empty string"},
      {"c", INITIALIZATION_ERROR, "Required field c is not set"},
      {"values", INITIALIZATION_ERROR,
       "Repeated field values canot be required"},
      {"a.b,c", INITIALIZATION_ERROR, "Required field a is not set"},
      {",,count,", 0, ""},
      {"...", 0, ""},
  };
  for (const Case& c : cases) {
    Res status = CheckRequiredFields(config, c.fields);
    EXPECT_EQ(status.code(), c.code) << c.fields;
    EXPECT_STREQ(status.Message(), c.message) << c.fields;
  }
  EXPECT_EQ(CheckRequiredField(config, "name").code(), INITIALIZATION_ERROR);
  EXPECT_TRUE(CheckRequiredField(config, "count").ok());
}

TEST(CheckRequiredFieldTest, PathsDescendIntoSetSubMessages) {
  TestConfig config;
  // Calling mutable_a() is enough to make a count as set, though it holds nothing yet.
  config.mutable_a();
  // a is set: b is checked inside it, then c.
  Res status = CheckRequiredFields(config, "a.b,c");
  EXPECT_STREQ(status.Message(), "Required field b is not set");
  config.mutable_a()->set_b("x");
  status = CheckRequiredFields(config, "a.b,c");
  EXPECT_STREQ(status.Message(), "Required field c is not set");
  config.set_c("y");
  EXPECT_TRUE(CheckRequiredFields(config, "a.b,c").ok());
  // Deeper chains.
  EXPECT_STREQ(CheckRequiredFields(config, "a.inner.d").Message(),
               "Required field inner is not set");
  config.mutable_a()->mutable_inner()->set_d(0);
  // The empty piece between the two dots is skipped, so this is the path a.inner.d; d is set, if
  // only to 0.
  EXPECT_TRUE(CheckRequiredFields(config, "a..inner.d").ok());
  EXPECT_STREQ(CheckRequiredFields(config, "subs.b").Message(),
               "Repeated field subs canot be required");
}

TEST(CheckRequiredFieldDeathTest, UnknownNamesStopTheProcess) {
  TestConfig config;
  // a must be set for the last case: the path a.nope would otherwise end with a status about a and
  // not reach the unknown name.
  config.mutable_a();
  EXPECT_DEATH(CheckRequiredField(config, "nope"),
               "Check failed: field_desc != NULL Field nope not found");
  EXPECT_DEATH(CheckRequiredFields(config, "nope.b"),
               "Check failed: field_desc != NULL No field nope found");
  // count is not set here, yet the process stops: its type is checked before its presence. The
  // pattern is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(CheckRequiredFields(config, "count.b"),
               "Check failed: field_desc->cpp_type\\(\\) == "
               "proto2::FieldDescriptor::CPPTYPE_MESSAGE Field count is not "
               "a sub message");
  EXPECT_DEATH(CheckRequiredFields(config, "a.nope"), "Field nope not found");
}

TEST(DemangleTypeNameTest, Cases) {
  // In the mangled form, 5 and 12 are the lengths of the names that follow them, vesko and
  // OutputStream.
  EXPECT_EQ(DemangleTypeName("N5vesko12OutputStreamE"), "vesko::OutputStream");
  EXPECT_EQ(DemangleTypeName(typeid(TestConfig).name()),
            "vesko::test::TestConfig");
  EXPECT_EQ(DemangleTypeName("word"), "word");
  EXPECT_EQ(DemangleTypeName(""), "");
  EXPECT_EQ(DemangleTypeName(nullptr), "");
}

}  // namespace
}  // namespace vesko
