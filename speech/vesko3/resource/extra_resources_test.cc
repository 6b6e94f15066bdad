/*
 * Builds resources from text definitions and reads them back by name, for parameter messages,
 * string maps, single strings and PhoneStats. A definition goes through Def and Build into the
 * fixture's manager, with files looked up in a temporary directory made for the test. Success is
 * checked on the stored object, failure on the returned code and, in most cases, on the name
 * staying undefined. Because the builds of one test share a manager, definitions that succeed use
 * different names, while failing ones can reuse a name.
 */
#include <filesystem>
#include <string>
#include <vector>

#include "file/file.h"
#include "google/protobuf/text_format.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/decoder/lib/fst_search_parameter.pb.h"
#include "speech/decoder2/fst_search_params.pb.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/core/proto_file_utils.h"
#include "speech/vesko3/frontend/endpointer_params.pb.h"
#include "speech/vesko3/hotword/phone_stats.pb.h"
#include "speech/vesko3/resource/resource.pb.h"
#include "speech/vesko3/resource/string_map_resource.h"

namespace vesko {
namespace {

// Malformed text ends the test program through CHECK, so a typo in a definition cannot pass for
// the build error that a test expects. The bracketed extension names resolve through the generated
// messages linked into the test.
ResourceDef Def(const std::string& text) {
  ResourceDef def;
  CHECK(google::protobuf::TextFormat::ParseFromString(text, &def)) << text;
  return def;
}

// Parses the bare params that a session passes beside a definition, with the same CHECK on
// malformed text.
Params ParamsOf(const std::string& text) {
  Params params;
  CHECK(google::protobuf::TextFormat::ParseFromString(text, &params)) << text;
  return params;
}

class ExtraResourcesTest : public testing::Test {
 protected:
  // The directory name contains the test's name, so tests of this fixture running at the same time
  // do not delete each other's files.
  void SetUp() override {
    dir_ = std::filesystem::path(testing::TempDir()) /
           ("extra_resources_" +
            std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    // A run that ended before TearDown may have left files here; a stale "missing" would turn an
    // expected lookup failure into a success.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    dirs_ = {dir_.string()};
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The assertion returns from this helper only, so after a failed write the test is marked as
  // failed but goes on.
  void Write(const std::string& name, const std::string& contents) {
    ASSERT_TRUE(file::SetContents((dir_ / name).string(), contents).ok());
  }
  // Uses the fixture's search path and manager, so a resource built by one call can be fetched
  // later in the same test.
  Res Build(const std::string& def_text) {
    return ResourceManager::BuildResource(Def(def_text), dirs_, &manager_);
  }

  // The temporary directory is also the sole entry of dirs_, which is why definitions can use bare
  // file names.
  std::filesystem::path dir_;
  std::list<std::string> dirs_;
  ResourceManager manager_;
};

// Each definition sets a single field. The tests then read fields that were left out, to show that
// they keep the defaults of the message type.
TEST_F(ExtraResourcesTest, ParameterMessagesAreCopiedWithDefaults) {
  ASSERT_FALSE(Build("name: 'ep' classname: 'EndpointerThresholdParams' params { "
                     "[vesko.EndpointerThresholdParams.id] { ep_decision_threshold: 0.25 } }")
                   .IsError());
  ASSERT_FALSE(Build("name: 'old' classname: 'FstSearchParameter' params { "
                     "[speech.FstSearchParameter.id] { max_arcs: 7 } }")
                   .IsError());
  ASSERT_FALSE(Build("name: 'new' classname: 'FstSearchParams' params { "
                     "[speech_decoder.FstSearchParams.id] { local_beam: 12 } }")
                   .IsError());

  const EndpointerThresholdParams* ep = nullptr;
  ASSERT_FALSE(manager_.GetResource("ep", &ep).IsError());
  EXPECT_FLOAT_EQ(ep->ep_decision_threshold(), 0.25f);
  // Presence is kept too: a field that the definition leaves out is still reported as unset.
  EXPECT_FALSE(ep->has_endpoint_margin());

  const speech::FstSearchParameter* old_params = nullptr;
  ASSERT_FALSE(manager_.GetResource("old", &old_params).IsError());
  EXPECT_EQ(old_params->max_arcs(), 7);
  // Neither 500 nor 26 occurs in the definition, which sets max_arcs alone; both are message
  // defaults.
  EXPECT_EQ(old_params->min_arcs(), 500);
  EXPECT_FLOAT_EQ(old_params->phoneme_lookahead_beam(), 26.0f);

  const speech_decoder::FstSearchParams* new_params = nullptr;
  ASSERT_FALSE(manager_.GetResource("new", &new_params).IsError());
  EXPECT_FLOAT_EQ(new_params->local_beam(), 12.0f);
  // Here max_arcs was not set, so the default of this message type appears, unrelated to the 7
  // given to 'old'.
  EXPECT_EQ(new_params->max_arcs(), 100000);
  EXPECT_EQ(new_params->search_buffer_size(), 1048576);
  EXPECT_TRUE(new_params->expand_decoder_graph());
}

// The two search parameter messages have similar names but are separate types with separate
// extensions, so one cannot stand in for the other even though both have a max_arcs field.
TEST_F(ExtraResourcesTest, WrongExtensionFailsAndStoresNothing) {
  Res r = Build("name: 'sp' classname: 'FstSearchParams' params { "
                "[speech.FstSearchParameter.id] { max_arcs: 7 } }");
  EXPECT_EQ(r.code(), INITIALIZATION_ERROR);
  const speech_decoder::FstSearchParams* stored = nullptr;
  EXPECT_TRUE(manager_.GetResource("sp", &stored).IsError());
  // Leaving out the params altogether gives the same code as giving the wrong extension; the
  // builder does not fall back to a default message.
  EXPECT_EQ(Build("name: 'ep' classname: 'EndpointerThresholdParams'").code(),
            INITIALIZATION_ERROR);
  // No prefetcher exists for these resources, so asking for one fails.
  EXPECT_EQ(Build("name: 'pf' classname: 'FstSearchParameter' params { "
                  "[vesko.PrefetchParams.id] { prefetch: true } "
                  "[speech.FstSearchParameter.id] { max_arcs: 7 } }")
                .code(),
            UNREGISTERED_CLASS);
}

// Three layers are in play: the shared resource, the session's definition and the extra params of
// the session. Each sets different fields, so the values read back show which layer supplied them.
TEST_F(ExtraResourcesTest, SessionSearchParamsMergeExtrasAndShadowTheSharedOnes) {
  ASSERT_FALSE(Build("name: 'sp' classname: 'FstSearchParams' params { "
                     "[speech_decoder.FstSearchParams.id] { local_beam: 12 max_arcs: 5 } }")
                   .IsError());
  ResourceManager session;
  session.set_parent(&manager_);
  ASSERT_FALSE(ResourceManager::BuildSessionResource(
                   Def("name: 'sp' classname: 'FstSearchParams' params { "
                       "[speech_decoder.FstSearchParams.id] { local_beam: 20 word_pen: 1 } }"),
                   ParamsOf("[speech_decoder.FstSearchParams.id] { word_pen: 3 }"), &session)
                   .IsError());

  // The name exists in both managers, and the lookup through the session must find the session's
  // own object.
  const speech_decoder::FstSearchParams* in_session = nullptr;
  ASSERT_FALSE(session.GetResource("sp", &in_session).IsError());
  EXPECT_FLOAT_EQ(in_session->local_beam(), 20.0f);
  // The extras win over the definition: word_pen is 1 in the definition and 3 in the extras, so 3
  // results, while local_beam keeps the definition's 20 because the extras do not mention it.
  EXPECT_FLOAT_EQ(in_session->word_pen(), 3.0f);
  // The shared resource has max_arcs 5, but the session's message starts from its own definition
  // and not from the parent's, so the default comes back.
  EXPECT_EQ(in_session->max_arcs(), 100000);

  const speech_decoder::FstSearchParams* shared = nullptr;
  ASSERT_FALSE(manager_.GetResource("sp", &shared).IsError());
  // Building the session resource must leave the shared one as it was, since other sessions may
  // read it.
  EXPECT_FLOAT_EQ(shared->local_beam(), 12.0f);
  EXPECT_EQ(shared->max_arcs(), 5);
}

TEST_F(ExtraResourcesTest, StringMapHoldsWholeFileContents) {
  // The length is given because construction from a plain literal would stop at the first zero
  // byte and keep one byte instead of five.
  const std::string binary("a\0b\0\xff", 5);
  Write("empty.txt", "");
  Write("binary.bin", binary);
  // An empty file, an empty key and one file under two keys are all valid; only a repeated key is
  // refused.
  ASSERT_FALSE(Build("name: 'm' classname: 'StringMap' params { [vesko.StringMapParams.id] {"
                     " entry { key: 'e' filename: 'empty.txt' }"
                     " entry { key: '' filename: 'binary.bin' }"
                     " entry { key: 'b2' filename: 'binary.bin' } } }")
                   .IsError());
  const StringMap* map = nullptr;
  ASSERT_FALSE(manager_.GetResource("m", &map).IsError());
  ASSERT_EQ(map->size(), 3u);
  EXPECT_EQ(map->at("e"), "");
  EXPECT_EQ(map->at(""), binary);
  EXPECT_EQ(map->at("b2"), binary);

  // An extension without entries gives an empty map, whereas a definition without the extension is
  // an error, as StringMapFailures shows.
  ASSERT_FALSE(
      Build("name: 'none' classname: 'StringMap' params { [vesko.StringMapParams.id] {} }")
          .IsError());
  const StringMap* none = nullptr;
  ASSERT_FALSE(manager_.GetResource("none", &none).IsError());
  EXPECT_TRUE(none->empty());
}

TEST_F(ExtraResourcesTest, StringMapFailures) {
  Write("a.txt", "a");
  struct Case {
    std::string def;
    int32_t code;
    // Left empty where the text is not compared and the code alone decides.
    std::string message;
  };
  const std::vector<Case> cases = {
      {"name: 'x' classname: 'StringMap'", INITIALIZATION_ERROR,
       "Invalid params - does not contain StringMapParams"},
      // The duplicate is reported although its file does not exist.
      {"name: 'x' classname: 'StringMap' params { [vesko.StringMapParams.id] {"
       " entry { key: 'k' filename: 'a.txt' } entry { key: 'k' filename: 'missing' } } }",
       INITIALIZATION_ERROR, "Duplicate definition of key 'k' in StringMap resource definition"},
      {"name: 'x' classname: 'StringMap' params { [vesko.StringMapParams.id] {"
       " entry { key: 'k' filename: 'a.txt' } entry { key: 'j' filename: 'missing' } } }",
       speech::FILE_NOT_FOUND, ""},
      // A directory is found on the path but cannot be read as a file.
      {"name: 'x' classname: 'StringMap' params { [vesko.StringMapParams.id] {"
       " entry { key: 'k' filename: '" + dir_.string() + "' } } }",
       INITIALIZATION_ERROR, "Unable to read contents of '" + dir_.string() + "'"},
  };
  for (const Case& c : cases) {
    Res r = Build(c.def);
    EXPECT_EQ(r.code(), c.code) << c.def;
    if (!c.message.empty()) {
      EXPECT_EQ(r.Message(), c.message) << c.def;
    }
    // The cases share the name 'x' and one manager, so this check after each build also shows that
    // no earlier case left a map behind, for instance one holding the entries read before the
    // failing one.
    const StringMap* map = nullptr;
    EXPECT_TRUE(manager_.GetResource("x", &map).IsError()) << c.def;
  }

  // A missing file can be skipped: the build succeeds and defines nothing.
  ASSERT_FALSE(Build("name: 'x' classname: 'StringMap' params {"
                     " [vesko.ResourceLoadParams.id] { skip_file_not_found: true }"
                     " [vesko.StringMapParams.id] { entry { key: 'k' filename: 'missing' } } }")
                   .IsError());
  // Success of the build therefore does not prove that the name can be fetched.
  const StringMap* map = nullptr;
  EXPECT_TRUE(manager_.GetResource("x", &map).IsError());
}

TEST_F(ExtraResourcesTest, StringFromValueOrFile) {
  // Eight bytes with a leading space, a newline and a zero byte, so trimming, line-wise reading or
  // C-string handling would each change the result.
  Write("s.txt", std::string(" line\n\0x", 8));
  // A value set to the empty string counts as given: the builder goes by presence, not by length.
  ASSERT_FALSE(Build("name: 'v' classname: 'String' params {"
                     " [vesko.StringResourceParams.id] { value: '' } }")
                   .IsError());
  ASSERT_FALSE(Build("name: 'f' classname: 'String' params {"
                     " [vesko.StringResourceParams.id] { filename: 's.txt' } }")
                   .IsError());
  const std::string* value = nullptr;
  ASSERT_FALSE(manager_.GetResource("v", &value).IsError());
  EXPECT_EQ(*value, "");
  const std::string* from_file = nullptr;
  ASSERT_FALSE(manager_.GetResource("f", &from_file).IsError());
  EXPECT_EQ(*from_file, std::string(" line\n\0x", 8));
}

TEST_F(ExtraResourcesTest, StringFailures) {
  // One message covers no params, neither field set, and both set. In the last case s.txt does not
  // exist in this test, yet the params error is expected and not FILE_NOT_FOUND, so the fields are
  // checked before the file is looked up.
  const std::string exactly_one =
      "StringResourceParams must specify exactly one of filename or value";
  struct Case {
    std::string def;
    int32_t code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"name: 'x' classname: 'String'", INITIALIZATION_ERROR, exactly_one},
      {"name: 'x' classname: 'String' params { [vesko.StringResourceParams.id] {} }",
       INITIALIZATION_ERROR, exactly_one},
      {"name: 'x' classname: 'String' params {"
       " [vesko.StringResourceParams.id] { value: 'v' filename: 's.txt' } }",
       INITIALIZATION_ERROR, exactly_one},
      {"name: 'x' classname: 'String' params {"
       " [vesko.StringResourceParams.id] { filename: 'missing' } }",
       speech::FILE_NOT_FOUND, ""},
      {"name: 'x' classname: 'String' params {"
       " [vesko.StringResourceParams.id] { filename: '" + dir_.string() + "' } }",
       INITIALIZATION_ERROR, "Unable to read contents of '" + dir_.string() + "'"},
  };
  for (const Case& c : cases) {
    Res r = Build(c.def);
    EXPECT_EQ(r.code(), c.code) << c.def;
    if (!c.message.empty()) {
      EXPECT_EQ(r.Message(), c.message) << c.def;
    }
    // As with the maps, a failed build must leave 'x' undefined for the next case.
    const std::string* value = nullptr;
    EXPECT_TRUE(manager_.GetResource("x", &value).IsError()) << c.def;
  }
}

TEST_F(ExtraResourcesTest, PhoneStatsInTextAndBinaryForm) {
  PhoneStats stats;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      "phone_stat { phone: 'aa' duration_mean: 0.08 duration_std_dev: 0.02 }", &stats));
  Write("stats.txt", "phone_stat { phone: 'aa' duration_mean: 0.08 duration_std_dev: 0.02 }");
  Write("stats.bin", stats.SerializeAsString());
  // A file of zero bytes is a valid message in both text and binary form, so it must load as a
  // message without entries.
  Write("empty", "");
  // The common middle of the definitions; a name goes in front, and the file and the closing
  // braces behind.
  const std::string def = "classname: 'PhoneStats' params { [vesko.ProtoParams.id] { ";
  ASSERT_FALSE(Build("name: 't' " + def + "filename: 'stats.txt' } }").IsError());
  ASSERT_FALSE(Build("name: 'b' " + def + "filename: 'stats.bin' binary: true } }").IsError());
  ASSERT_FALSE(Build("name: 'et' " + def + "filename: 'empty' } }").IsError());
  ASSERT_FALSE(Build("name: 'eb' " + def + "filename: 'empty' binary: true } }").IsError());
  for (const char* name : {"t", "b"}) {
    const PhoneStats* loaded = nullptr;
    ASSERT_FALSE(manager_.GetResource(name, &loaded).IsError()) << name;
    // Comparing serialized bytes covers every field at once, so the text and binary files must
    // give the same message.
    EXPECT_EQ(loaded->SerializeAsString(), stats.SerializeAsString()) << name;
  }
  for (const char* name : {"et", "eb"}) {
    const PhoneStats* loaded = nullptr;
    ASSERT_FALSE(manager_.GetResource(name, &loaded).IsError()) << name;
    EXPECT_EQ(loaded->phone_stat_size(), 0) << name;
  }
}

TEST_F(ExtraResourcesTest, PhoneStatsFailures) {
  Write("stats.txt", "phone_stat { phone: 'aa' }");
  Write("stats.bin", std::string("\x0a\x04\x0a\x02", 4));  // truncated message
  const std::string def = "name: 'x' classname: 'PhoneStats' params { ";
  // First no params, then ProtoParams without a filename, then a name that is not on the path; the
  // last one has its own code.
  EXPECT_EQ(Build("name: 'x' classname: 'PhoneStats'").code(), INITIALIZATION_ERROR);
  EXPECT_EQ(Build(def + "[vesko.ProtoParams.id] { } }").code(), INITIALIZATION_ERROR);
  EXPECT_EQ(Build(def + "[vesko.ProtoParams.id] { filename: 'missing' } }").code(),
            speech::FILE_NOT_FOUND);
  // Each file is read in the other's format. Only failure is checked, not which code it has.
  Res as_binary = Build(def + "[vesko.ProtoParams.id] { filename: 'stats.txt' binary: true } }");
  EXPECT_TRUE(as_binary.IsError());
  Res as_text = Build(def + "[vesko.ProtoParams.id] { filename: 'stats.bin' } }");
  EXPECT_TRUE(as_text.IsError());
  // All the failed builds above used the name 'x', so one lookup covers them.
  const PhoneStats* loaded = nullptr;
  EXPECT_TRUE(manager_.GetResource("x", &loaded).IsError());
  // Skipped when missing and asked to.
  EXPECT_FALSE(Build(def + "[vesko.ResourceLoadParams.id] { skip_file_not_found: true }"
                           " [vesko.ProtoParams.id] { filename: 'missing' } }")
                   .IsError());
  EXPECT_TRUE(manager_.GetResource("x", &loaded).IsError());
}

}  // namespace
}  // namespace vesko
