#include "speech/grammar/zumbrel/api/validators/trovelin_validator.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "i18n/languages/proto/languages.pb.h"
#include "speech/common/error_codes.h"
#include "speech/grammar/zumbrel/annotations/annotation_options.pb.h"
#include "speech/grammar/zumbrel/validator_manager.h"
#include "speech/portable/core/test_log_capture.h"

namespace speech {
namespace zumbrel {
namespace {

using ::testing::HasSubstr;

// Must stay above kWednesday: constants of one source file are initialised in order, and At uses
// mktime, which reads the zone set here. Tests that compare times assert kUtc first.
const bool kUtc = [] {
  setenv("TZ", "UTC", 1);
  tzset();
  return true;
}();

// Takes ordinary calendar numbers and shifts them to the struct tm bases, so 2024 becomes 124 and
// March becomes 2. The result is local time, which is UTC only because kUtc has run.
time_t At(int year, int month, int day, int hour, int minute = 0) {
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  return mktime(&t);
}

// Wednesday 13 March 2024, 10:00 UTC.
const time_t kWednesday = At(2024, 3, 13, 10);

// --- The client over the stand-in library's variants ---

std::string FixturePath() {
  // The lambda runs once, on the first call, so all tests in the process share one file. The
  // process id in its name keeps test processes running side by side from overwriting each other's
  // fixture.
  static const std::string path = [] {
    const std::string dir = ::testing::TempDir();
    const std::string file =
        dir + "/date_annotator_fixture_" + std::to_string(::getpid()) + ".txt";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is returned. Spans must fit the text for ValidateSpans to accept them: "march 3" is
    // bytes 0 to 7, byte 7 is the space, and "at 5" is 8 to 12, the length of the text.
    std::ofstream(file) << "five pm|0:7|hour=17\n"
                        << "next monday|0:11|rel:weekday=2,modifiers=6,forward=1\n"
                        << "march 3 at 5|0:7|month=3,day=3|8:12|hour=17\n"
                        << "other kind|type=2\n";
    return file;
  }();
  return path;
}

sorbe::AnnotationsRequest Request(const std::string& text) {
  sorbe::AnnotationsRequest request;
  request.set_text(text);
  request.set_int32_2(4);
  request.mutable_annotation_options()->set_bool_1(true);
  request.mutable_annotation_options()->add_strings_3("action");
  return request;
}

// Loading and annotating fail independently. A library without the annotate entry still loads,
// because entries are looked up only when called, and fails at the call. A null reply counts as a
// successful answer with no entries, while an unparsable one is a failure. The low version is
// 8083999, one below the minimum.
TEST(SorbeNativeApiClientTest, Variants) {
  setenv("TEST_DATE_ANNOTATOR_FIXTURE", FixturePath().c_str(), 1);
  struct Case {
    const char* name;
    const char* path;
    bool loads;
    bool annotates;
    int entries;
  };
  const Case cases[] = {
      {"accepted", TEST_DATE_ANNOTATOR_PATH, true, true, 1},
      {"low version", TEST_DATE_ANNOTATOR_V8083999_PATH, false, false, 0},
      {"no version", TEST_DATE_ANNOTATOR_NO_VERSION_PATH, false, false, 0},
      {"no annotate entry", TEST_DATE_ANNOTATOR_NO_ANNOTATE_PATH, true, false, 0},
      {"null reply", TEST_DATE_ANNOTATOR_NULL_REPLY_PATH, true, true, 0},
      {"unparsable reply", TEST_DATE_ANNOTATOR_BAD_REPLY_PATH, true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    std::unique_ptr<SorbeNativeApiClient> client = SorbeNativeApiClient::Load(c.path, &error);
    // The assertion ends the test if a library that should load does not, so the calls below never
    // see a null client; variants that are meant to be refused leave through the continue.
    ASSERT_EQ(client != nullptr, c.loads) << error;
    if (client == nullptr) continue;
    // The second call shows that a reply, even a failed one, leaves the client usable.
    for (int call = 0; call < 2; ++call) {
      sorbe::AnnotationsResponse response;
      EXPECT_EQ(client->Annotate(Request("five pm"), &response), c.annotates);
      if (c.annotates) EXPECT_EQ(response.entries_size(), c.entries);
    }
    // The destructor still runs at the end of the iteration, so this also covers destroying a
    // client that is already closed.
    client->Close();
  }
  EXPECT_EQ(SorbeNativeApiClient::MinimumVersion(), 8084000);
}

// The paths are a bare file name, a relative path, a directory, a missing file and an empty path.
// The first two name the real library, so they show that the form of the path alone is enough for
// refusal.
TEST(SorbeNativeApiClientTest, OnlyAbsolutePathsOfRegularFilesAreOpened) {
  const std::string library = TEST_DATE_ANNOTATOR_PATH;
  const std::string base = library.substr(library.rfind('/') + 1);
  const std::string dir = library.substr(0, library.rfind('/'));
  for (const std::string& path :
       {base, std::string("./") + base, dir, dir + "/missing.so", std::string()}) {
    SCOPED_TRACE(path);
    std::string error;
    EXPECT_EQ(SorbeNativeApiClient::Load(path, &error), nullptr);
    EXPECT_THAT(error, HasSubstr("not an absolute path of a regular file"));

    // The same path goes through the validator, where the loader's reason is dropped and the log
    // names just the path.
    TrovelinValidator validator("TIME", path, 0);
    TestLogCapture log;
    Status status = validator.Init();
    EXPECT_EQ(status.code(), vesko::INVALID_PARAMETER);
    EXPECT_EQ(std::string(status.Message()), "");
    EXPECT_THAT(log.Text(), HasSubstr("Trovelin validator not initialized:" + path));
    // A null output is acceptable here because Canonicalize returns as soon as Annotate fails,
    // before it writes anything.
    EXPECT_FALSE(validator.Canonicalize("five pm", nullptr));
    EXPECT_EQ(validator.Score("five pm"), 0.0f);
  }
  // A failed Init leaves the validator out of the user validators.
  UserValidators users;
  EXPECT_FALSE(users.AddTrovelinValidator(new TrovelinValidator("TIME", base, 0)).ok());
  EXPECT_FALSE(users.HasValidator("TIME"));
  // The same type name is added again, this time with a library that loads, so the failed attempt
  // must not have blocked it.
  EXPECT_TRUE(users.AddTrovelinValidator(new TrovelinValidator("TIME", library, 0)).ok());
  EXPECT_TRUE(users.HasValidator("TIME"));
}

// --- Span validation and canonicalization over given answers ---

annotations::DateInstance Piece(int begin, int end) {
  annotations::DateInstance piece;
  piece.set_span_begin(begin);
  piece.set_span_end(end);
  return piece;
}

// Replaces the library with a settable answer and the clock with a settable time, leaving the base
// class logic as it is. The answer still passes through ValidateSpans, so its spans must fit the
// text given to Canonicalize or Score.
class GivenAnswer : public TrovelinBase {
 public:
  GivenAnswer() : TrovelinBase("TIME") {}
  bool Annotate(const std::string& value, annotations::DateTimes* date_times) override {
    *date_times = answer;
    return ValidateSpans(value, date_times);
  }
  bool HandlesRelativeDates() override { return true; }
  time_t Now(time_t* out) override { return *out = now; }

  annotations::DateTimes answer;
  time_t now = kWednesday;
};

// All cases use "hello world", 11 bytes with the space at byte 5. In the overflow case, INT_MAX +
// 1 computed in 32 bits could wrap to INT_MIN and make the two pieces look adjacent.
TEST(TrovelinTest, ValidateSpans) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> spans;
    bool ok;
    const char* log;
  };
  const Case cases[] = {
      {"whole text", {{0, 11}}, true, ""},
      {"adjacent pieces", {{0, 5}, {6, 11}}, true, ""},
      {"a gap", {{0, 5}, {7, 11}}, false, "Consecutive annotated spans are not adjacent."},
      {"no pieces", {}, false, "No valid date info in annotation results."},
      {"starts at 1", {{1, 11}}, false, "No valid date info in annotation results."},
      {"short of the end", {{0, 10}}, false, ""},
      {"no overflow past INT_MAX", {{0, INT_MAX}, {INT_MIN, 11}}, false,
       "Consecutive annotated spans are not adjacent."},
  };
  GivenAnswer validator;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    annotations::DateTimes date_times;
    for (const auto& span : c.spans) *date_times.add_instances() = Piece(span.first, span.second);
    TestLogCapture log;
    EXPECT_EQ(validator.ValidateSpans("hello world", &date_times), c.ok);
    // Stopping short of the end is refused without a message, so for such a case the log must stay
    // empty, just as for an accepted one.
    if (*c.log) {
      EXPECT_THAT(log.Text(), HasSubstr(c.log));
    } else {
      EXPECT_EQ(log.Text(), "");
    }
  }
  TestLogCapture log;
  EXPECT_FALSE(validator.ValidateSpans("x", nullptr));
  EXPECT_THAT(log.Text(), HasSubstr("date_time is nullptr."));
}

// Describes one piece of an answer. Modifiers are kept apart from the fields because they repeat
// and their order matters: Canonicalize acts on the first one it handles.
struct PieceDesc {
  std::vector<std::pair<std::string, int>> fields;  // "rel." prefix: relative
  std::vector<int> modifiers;
};

// Sets the fields in the order given. For enum_21 the value is ignored and one fixed enumerator is
// set, since Canonicalize looks only at its presence.
annotations::DateInstance Build(const PieceDesc& desc, int begin, int end) {
  annotations::DateInstance piece = Piece(begin, end);
  for (const auto& [key, value] : desc.fields) {
    annotations::RelativeDate* rel = piece.mutable_relative();
    if (key == "year") piece.set_year(value);
    else if (key == "month") piece.set_month(value);
    else if (key == "day") piece.set_day(value);
    else if (key == "hour") piece.set_hour(value);
    else if (key == "minute") piece.set_minute(value);
    else if (key == "second") piece.set_second(value);
    else if (key == "enum_21") piece.set_enum_21(annotations::ExtractionEnum::ENUM_21_0);
    else if (key == "rel.year") rel->set_year_offset(value);
    else if (key == "rel.month") rel->set_month_offset(value);
    else if (key == "rel.week") rel->set_week_offset(value);
    else if (key == "rel.day") rel->set_day_offset(value);
    else if (key == "rel.hour") rel->set_hour_offset(value);
    else if (key == "rel.minute") rel->set_minute_offset(value);
    else if (key == "rel.second") rel->set_second_offset(value);
    else if (key == "rel.forward") rel->set_forward(value != 0);
    else if (key == "rel.weekday") rel->set_weekday(static_cast<annotations::CommonEnum::Weekday>(value));
    // mutable_relative above creates the relative part even for a plain field such as hour. It is
    // removed again while still empty, because its mere presence would stop the day, month and
    // year rolls in Canonicalize. An explicit zero offset has a non-zero encoded size and is kept.
    if (key.rfind("rel.", 0) != 0 && rel->ByteSizeLong() == 0 && desc.modifiers.empty()) {
      piece.clear_relative();
    }
  }
  for (int m : desc.modifiers) {
    piece.mutable_relative()->add_modifiers(
        static_cast<annotations::RelativeEnum::RelativeModifier>(m));
  }
  return piece;
}

TEST(TrovelinTest, Canonicalize) {
  ASSERT_TRUE(kUtc);
  struct Case {
    const char* name;
    time_t now;
    std::vector<PieceDesc> pieces;
    bool ok;
    const char* out;
  };
  // Most cases start from Wednesday 13 March 2024, 10:00. February seen from 10 April is 69 days
  // past, within the 366-day limit, so it becomes 2025. May 2023 is 317 days past, also within the
  // limit, and stays only because its year is given. In the two-piece case, March 3 is 10 days
  // past and rolls to 2025 first; hour 17 then lands on that date and is no longer past.
  const Case cases[] = {
      {"hour 5 at 10:00 rolls 12 hours", kWednesday, {{{{"hour", 5}}}}, true, "17:00:00"},
      {"hour 5 at 18:00 rolls a day", At(2024, 3, 13, 18), {{{{"hour", 5}}}}, true, "05:00:00"},
      {"enum_21 stops the 12 hours", kWednesday, {{{{"hour", 5}, {"enum_21", 0}}}}, true,
       "05:00:00"},
      {"hour and minute", kWednesday, {{{{"hour", 14}, {"minute", 30}}}}, true, "14:30:00"},
      {"day 3 on the 10th rolls a month", At(2024, 3, 10, 10), {{{{"day", 3}}}}, true,
       "2024/04/03"},
      {"february in april rolls a year", At(2024, 4, 10, 10), {{{{"month", 2}}}}, true,
       "2025/02/01"},
      {"an explicit past year stays", kWednesday, {{{{"year", 2023}, {"month", 5}}}}, true,
       "2023/05/01"},
      {"year 1", kWednesday, {{{{"year", 1}}}}, true, "0001/01/01"},
      {"relative backwards", kWednesday, {{{{"rel.day", 2}, {"rel.forward", 0}}}}, true,
       "2024/03/11"},
      {"relative week forwards", kWednesday, {{{{"rel.week", 1}, {"rel.forward", 1}}}}, true,
       "2024/03/20"},
      {"a zero second offset sets no time", kWednesday,
       {{{{"rel.day", 1}, {"rel.second", 0}, {"rel.forward", 1}}}}, true, "2024/03/14"},
      {"relative hours", kWednesday, {{{{"rel.hour", 3}, {"rel.forward", 1}}}}, true,
       "13:00:00"},
      {"relative part with an hour: the 12-hour rule", kWednesday,
       {{{{"hour", 9}, {"rel.day", 0}, {"rel.forward", 1}}}}, true, "2024:03:13:21:00:00"},
      {"relative part with an hour: no day roll", kWednesday,
       {{{{"hour", 9}, {"rel.day", 1}, {"rel.forward", 0}}}}, true, "2024:03:12:09:00:00"},
      {"next monday", kWednesday, {{{{"rel.weekday", 2}}, {6}}}, true, "2024/03/18"},
      {"monday of next week", kWednesday, {{{{"rel.weekday", 2}}, {3}}}, true, "2024/03/18"},
      {"last monday", kWednesday, {{{{"rel.weekday", 2}}, {1}}}, true, "2024/03/11"},
      {"a skipped modifier", kWednesday, {{{{"rel.weekday", 2}}, {8, 6}}}, true, "2024/03/18"},
      {"modifier 7 keeps the day but prints the date", kWednesday,
       {{{{"hour", 9}, {"rel.weekday", 2}}, {7}}}, true, "2024:03:13:21:00:00"},
      {"a weekday without modifiers sets no date", kWednesday,
       {{{{"hour", 9}, {"rel.weekday", 2}}}}, true, "21:00:00"},
      {"a date piece then a time piece", kWednesday,
       {{{{"month", 3}, {"day", 3}}}, {{{"hour", 17}}}}, true, "2025:03:03:17:00:00"},
      // Fields beyond the range of int fail instead of overflowing.
      {"year beyond int", kWednesday, {{{{"year", INT_MIN}}}}, false, ""},
      {"year offset beyond int", kWednesday,
       {{{{"rel.year", INT_MAX}, {"rel.forward", 1}}}}, false, ""},
      {"day offset beyond int", kWednesday,
       {{{{"rel.day", INT_MIN}, {"rel.forward", 0}}}}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GivenAnswer validator;
    validator.now = c.now;
    std::string text;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      // Each piece covers four bytes and a space separates them, so two pieces span 0:4 and 5:9 in
      // a text of 9 bytes. The begin is taken before the text grows.
      const int begin = static_cast<int>(text.size()) + (i == 0 ? 0 : 1);
      *validator.answer.add_instances() = Build(c.pieces[i], begin, begin + 4);
      text += (i == 0 ? "" : " ") + std::string("xxxx");
    }
    // The marker shows that a failed call leaves the output alone, even when it fails after
    // several fields were already changed.
    std::string out = "untouched";
    EXPECT_EQ(validator.Canonicalize(text, &out), c.ok);
    EXPECT_EQ(out, c.ok ? c.out : "untouched");
  }
}

TEST(TrovelinTest, Score) {
  GivenAnswer validator;
  *validator.answer.add_instances() = Piece(0, 4);
  EXPECT_FLOAT_EQ(validator.Score("noon"), 0.8820138f);
  validator.answer.mutable_instances(0)->set_span_end(8);
  // This text has 7 bytes while the span now ends at 8, so it is refused before any words are
  // counted. The next one has 8 bytes and scores as two words despite the double space.
  EXPECT_FLOAT_EQ(validator.Score("at\tnoon"), 0.0f);
  EXPECT_FLOAT_EQ(validator.Score("at  noon"), 0.8996647f);
}

// --- End to end through the stand-in library ---

class FixedClock : public TrovelinValidator {
 public:
  using TrovelinValidator::TrovelinValidator;
  // Only the clock is fixed; loading, requests and span checks are those of TrovelinValidator.
  time_t Now(time_t* out) override { return *out = kWednesday; }
};

TEST(TrovelinTest, ThroughTheLibrary) {
  ASSERT_TRUE(kUtc);
  setenv("TEST_DATE_ANNOTATOR_FIXTURE", FixturePath().c_str(), 1);
  FixedClock validator("TIME", TEST_DATE_ANNOTATOR_PATH, 7);
  ASSERT_TRUE(validator.Init().ok());
  // Init again replaces the client.
  ASSERT_TRUE(validator.Init().ok());
  struct Case {
    const char* value;
    bool ok;
    const char* out;
    float score;
  };
  const Case cases[] = {
      {"five pm", true, "17:00:00", 0.8996647f},
      {"next monday", true, "2024/03/18", 0.8996647f},
      {"march 3 at 5", true, "2025:03:03:17:00:00", 0.89999f},
      {"other kind", false, "", 0.0f},
      {"unknown", false, "", 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    TestLogCapture log;
    std::string out;
    EXPECT_EQ(validator.Canonicalize(c.value, &out), c.ok);
    EXPECT_EQ(out, c.out);
    // The tolerance is needed for the four-word text, whose score is about 0.8999999 against the
    // 0.89999 listed.
    EXPECT_NEAR(validator.Score(c.value), c.score, 1e-4);
    // With no entry of the DateTimes type, Annotate returns before ValidateSpans, the step that
    // would log. "other kind" gets an entry of type 2, which is skipped, and "unknown" gets none.
    if (!c.ok) EXPECT_EQ(log.Text(), "");
  }
  annotations::DateTimes date_times;
  EXPECT_TRUE(validator.Annotate("five pm", &date_times));
  ASSERT_EQ(date_times.instances_size(), 1);
  EXPECT_EQ(date_times.instances(0).hour(), 17);
}

TEST(TrovelinTest, UnparsableRepliesAreNoAnswer) {
  setenv("TEST_DATE_ANNOTATOR_FIXTURE", FixturePath().c_str(), 1);
  FixedClock validator("TIME", TEST_DATE_ANNOTATOR_BAD_REPLY_PATH, 0);
  // Init succeeds because this variant reports its version normally; only its annotation replies
  // are broken, so the failure appears at the first Annotate.
  ASSERT_TRUE(validator.Init().ok());
  std::string out = "untouched";
  EXPECT_FALSE(validator.Canonicalize("five pm", &out));
  EXPECT_EQ(out, "untouched");
  EXPECT_EQ(validator.Score("five pm"), 0.0f);
}

// --- Wire format of the annotation messages ---

TEST(AnnotationMessagesTest, Wire) {
  // weekday 8 (field 9) is not a valid value: unknown, written back last.
  annotations::RelativeDate relative;
  ASSERT_TRUE(relative.ParseFromString(std::string("\x48\x08\x08\x01", 4)));
  EXPECT_FALSE(relative.has_weekday());
  EXPECT_EQ(relative.weekday(), annotations::CommonEnum::WEEKDAY_UNSET);
  EXPECT_EQ(relative.year_offset(), 1);
  EXPECT_EQ(relative.SerializeAsString(), std::string("\x08\x01\x48\x08", 4));
  // Parsing clears the message first, so nothing from the earlier input remains. The explicit
  // length is needed because the data contains a zero byte, which would end a plain C string.
  ASSERT_TRUE(relative.ParseFromString(std::string("\x48\x00", 2)));
  EXPECT_FALSE(relative.has_weekday());

  // modifiers: 10 goes to the unknown fields; packed and unpacked alike.
  annotations::RelativeDate unpacked, packed;
  ASSERT_TRUE(unpacked.ParseFromString(std::string("\x50\x06\x50\x0a\x50\x03", 6)));
  ASSERT_TRUE(packed.ParseFromString(std::string("\x52\x03\x06\x0a\x03", 5)));
  for (const annotations::RelativeDate* r : {&unpacked, &packed}) {
    // Three values were sent but only the two known ones are counted, in the order they arrived.
    ASSERT_EQ(r->modifiers_size(), 2);
    EXPECT_EQ(r->modifiers(0), annotations::RelativeEnum::MODIFIER_6);
    EXPECT_EQ(r->modifiers(1), annotations::RelativeEnum::MODIFIER_3);
  }
  // Written unpacked, the unknown value after the known ones.
  EXPECT_EQ(packed.SerializeAsString(), std::string("\x50\x06\x50\x03\x50\x0a", 6));

  // A negative span_begin takes 10 bytes.
  annotations::DateInstance piece;
  piece.set_span_begin(-1);
  const std::string bytes = piece.SerializeAsString();
  // One byte for the field tag and ten for the value: a negative int32 is sign-extended to 64
  // bits, and a varint carries 7 bits in each byte.
  EXPECT_EQ(bytes.size(), 11u);
  annotations::DateInstance back;
  ASSERT_TRUE(back.ParseFromString(bytes));
  EXPECT_EQ(back.span_begin(), -1);
  EXPECT_EQ(back.enum_21(), annotations::ExtractionEnum::ENUM_21_UNSET);
  EXPECT_EQ(back.enum_14(), annotations::ExtractionEnum::ENUM_14_UNSET);
  // Validity means being a declared value, not lying below a maximum: 50 is refused although 457
  // is accepted.
  EXPECT_FALSE(annotations::ExtractionEnum::Enum14_IsValid(50));
  EXPECT_TRUE(annotations::ExtractionEnum::Enum14_IsValid(457));

  annotations::AnnotationOptions options;
  // Unset fields take no bytes, yet they read as their declared defaults, which need not be zero:
  // true and 0.32 here.
  EXPECT_EQ(options.SerializeAsString(), "");
  EXPECT_TRUE(options.bool_2());
  EXPECT_FLOAT_EQ(options.float_16(), 0.32f);

  // A truncated length fails.
  sorbe::AnnotationsResponse response;
  EXPECT_FALSE(response.ParseFromString(std::string("\x12\x7f\x08", 3)));
  EXPECT_TRUE(response.ParseFromString(""));

  // Nested types use dots in their message name, although the C++ class name joins them with an
  // underscore.
  EXPECT_EQ(sorbe::AnnotationsResponse_AnnotationEntry().GetTypeName(),
            "sorbe.AnnotationsResponse.AnnotationEntry");
  EXPECT_EQ(annotations::CorpusSpec_SectionSpec().GetTypeName(),
            "annotations.CorpusSpec.SectionSpec");
  EXPECT_EQ(annotations::DateTimes().GetTypeName(), "annotations.DateTimes");

  EXPECT_NE(google::protobuf::DescriptorPool::generated_pool()->FindFileByName(
                "i18n/languages/proto/languages.proto"),
            nullptr);
  // These numbers are pinned because enum values are encoded as numbers, so renumbering would
  // change the meaning of existing data. UNKNOWN_LANGUAGE is 26, not zero.
  EXPECT_EQ(i18n::languages::Language_descriptor()->value_count(), 184);
  EXPECT_EQ(i18n::languages::UNKNOWN_LANGUAGE, 26);
  EXPECT_EQ(i18n::languages::NUM_LANGUAGES, 183);
}

}  // namespace
}  // namespace zumbrel
}  // namespace speech
