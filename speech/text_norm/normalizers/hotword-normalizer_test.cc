/*
 * Pins what the normalizer does with tagged, spoken and missing hotwords, down to exact texts,
 * error messages and surviving words. MakeParams and MakeText build the configuration and the
 * recognizer result from plain values, and WordsOf turns the word list back into a string, so that
 * table rows can be compared directly. The tables for Normalize and Init use a new normalizer per
 * row, while the one for speech after the hotword shares a single initialised one. The remaining
 * tests cover calls without a pattern and the helper functions.
 */
#include "speech/text_norm/normalizers/hotword-normalizer.h"

#include <string>
#include <vector>

#include "absl/strings/str_join.h"
#include "gtest/gtest.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/vesko3/core/params.pb.h"

namespace speech {
namespace {

struct Word {
  std::string text;
  uint32_t end_frame;
};

// A negative preamble_end_frame and a false case_sensitive leave their fields unset, so such cases
// also exercise how Init treats absent fields, which yields -1 and false.
vesko::Params MakeParams(const std::vector<std::string>& phrases, bool case_sensitive = false,
                         int32_t preamble_end_frame = -1) {
  vesko::Params params;
  auto* hotword = params.MutableExtension(vesko::HotwordNormalizerParams::id);
  for (const std::string& p : phrases) hotword->add_hotword_phrase(p);
  if (case_sensitive) hotword->set_phrases_are_case_sensitive(true);
  if (preamble_end_frame >= 0) hotword->set_preamble_end_frame(preamble_end_frame);
  return params;
}

vesko::NormalizedText MakeText(const std::string& text, const std::vector<Word>& words) {
  vesko::NormalizedText normalized;
  normalized.set_text(text);
  // Each word starts one frame after the previous one ended: end frames 10 and 20 give starts 0
  // and 11. Trimming looks only at the end frames.
  uint32_t start = 0;
  for (const Word& w : words) {
    DecodedWord* word = normalized.add_decoded_words();
    word->set_text(w.text);
    word->set_start_frame(start);
    word->set_end_frame(w.end_frame);
    start = w.end_frame + 1;
  }
  return normalized;
}

// Adding the end frame shows which entries survived, even if two words had the same text.
std::string WordsOf(const vesko::NormalizedText& text) {
  std::vector<std::string> words;
  for (const DecodedWord& w : text.decoded_words()) {
    words.push_back(w.text() + "@" + std::to_string(w.end_frame()));
  }
  return absl::StrJoin(words, " ");
}

const std::vector<std::string> kPhrases = {"ok zorbel", "hey zorbel"};

TEST(HotwordNormalizerTest, NormalizeTable) {
  struct Case {
    const char* name;
    std::vector<std::string> phrases;
    bool case_sensitive;
    int32_t preamble_end_frame;
    std::string text;
    std::vector<Word> words;
    int32_t code;
    std::string message;
    std::string out_text;
    std::string out_words;  // "text@end_frame ..."
  };
  // With preamble end 40 the words ending at 20 and 38 go and the one at 55 stays; a word ending
  // exactly at 40 goes too, one ending at 41 does not. Once a hotword is found the preamble end no
  // longer matters, so the word at 20 survives. In the failing row two decoded words face the two
  // tokens of "call mom", and 2 - 2 = 0 removed words is the error.
  const std::vector<Case> cases = {
      {"tags between case-insensitive words", kPhrases, false, -1,
       "OK <noise> Zorbel what's the weather", {}, 0, "", "what's the weather", ""},
      {"case-sensitive phrases do not match", kPhrases, true, -1,
       "OK <noise> Zorbel what's the weather", {}, 0, "", "OK <noise> Zorbel what's the weather",
       ""},
      {"tagged hotword", kPhrases, false, -1, "<hotword> hey zorbel </hotword> call mom", {}, 0,
       "", "call mom", ""},
      {"escaped segment skipped for the next one", {"ok zorbel"}, false, -1,
       "<hotword> <escape> hi </hotword> <hotword> there </hotword> call mom", {}, 0, "",
       "call mom", ""},
      {"only an escaped segment", {"ok zorbel"}, false, -1,
       "<hotword> <escape> hi </hotword> call mom", {}, 0, "",
       "<hotword> <escape> hi </hotword> call mom", ""},
      {"leading tags before the phrase", kPhrases, false, -1, "<s> hey zorbel play", {}, 0, "",
       "play", ""},
      {"decoded words of the hotword are dropped", {"hey zorbel"}, false, -1, "",
       {{"hey", 10}, {"zorbel", 20}, {"call", 30}, {"mom", 40}}, 0, "", "call mom",
       "call@30 mom@40"},
      {"text comes from the words, not the text field", {"hey zorbel"}, false, -1, "stale",
       {{"hey", 10}, {"zorbel", 20}, {"call", 30}}, 0, "", "call", "call@30"},
      {"stripping removed no word", {"hey zorbel"}, false, -1, "",
       {{"hey zorbel call", 10}, {"mom", 20}}, HOTWORD_NORMALIZATION_ERROR,
       "Normlized text \"call mom\" should have fewer words than the original "
       "\"hey zorbel call mom\"",
       "call mom", "hey zorbel call@10 mom@20"},
      {"preamble end trims words", kPhrases, false, 40, "",
       {{"so", 20}, {"then", 38}, {"weather", 55}}, 0, "", "weather", "weather@55"},
      {"every word within the preamble", kPhrases, false, 40, "",
       {{"so", 20}, {"then", 38}, {"now", 40}}, 0, "", "", ""},
      {"first word already after the preamble", kPhrases, false, 40, "",
       {{"so", 41}, {"then", 50}}, 0, "", "so then", "so@41 then@50"},
      {"preamble end ignored for text-only input", kPhrases, false, 40, "so then", {}, 0, "",
       "so then", ""},
      {"hotword found: no preamble trimming", kPhrases, false, 40, "",
       {{"ok", 5}, {"zorbel", 10}, {"so", 20}, {"weather", 55}}, 0, "", "so weather",
       "so@20 weather@55"},
      {"no hotword and no preamble end", kPhrases, false, -1, "call mom", {}, 0, "", "call mom",
       ""},
      // The phrase needs no word boundary after it.
      {"a word glued to the phrase", {"ok zorbel"}, false, -1, "ok zorbelx play", {}, 0, "",
       "x play", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HotwordNormalizer normalizer;
    ASSERT_FALSE(normalizer.Init(MakeParams(c.phrases, c.case_sensitive, c.preamble_end_frame), {})
                     .IsError());
    vesko::NormalizedText text = MakeText(c.text, c.words);
    Res status = normalizer.Normalize(&text);
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.Message(), c.message);
    // Text and words are checked after an error as well, since Normalize sets the text before it
    // counts.
    EXPECT_EQ(text.text(), c.out_text);
    EXPECT_EQ(WordsOf(text), c.out_words);
  }
}

TEST(HotwordNormalizerTest, InitTable) {
  // The byte 0xff cannot occur in UTF-8. Quoting passes it through and RE2 rejects the pattern;
  // because all phrases share one pattern, the good phrase beside it does not save Init.
  vesko::Params invalid_utf8 = MakeParams({"ok zorbel", "caf\xff"});
  struct Case {
    const char* name;
    vesko::Params params;
    std::string message;  // empty: succeeds
  };
  // Empty and blank phrases reach the same message as an empty list: neither gives a piece after
  // the split, so no alternative is left. Beside a real phrase a blank one is skipped.
  const std::vector<Case> cases = {
      {"no extension", vesko::Params(), "HotwordNormalizerParams extension required"},
      {"no phrase", MakeParams({}), "Malformed Hotword Normalizer: No hotword phrases supplied."},
      {"only empty and blank phrases", MakeParams({"", "   "}),
       "Malformed Hotword Normalizer: No hotword phrases supplied."},
      {"invalid UTF-8", invalid_utf8,
       "Failed to create hotword phrase regular expression: \"invalid UTF-8\""},
      {"blank phrase beside a real one", MakeParams({"  ", "ok zorbel"}), ""},
      {"regex characters are literal", MakeParams({"a.b (c)"}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HotwordNormalizer normalizer;
    Res status = normalizer.Init(c.params, {});
    if (c.message.empty()) {
      EXPECT_FALSE(status.IsError());
      EXPECT_NE(normalizer.explicit_hotword_regex(), nullptr);
    } else {
      EXPECT_EQ(status.code(), URI_LOAD_FAILURE);
      EXPECT_EQ(status.Message(), c.message);
      EXPECT_EQ(normalizer.explicit_hotword_regex(), nullptr);
    }
  }
}

TEST(HotwordNormalizerTest, PhrasesMatchLiterallyAndNeverEmpty) {
  HotwordNormalizer normalizer;
  ASSERT_FALSE(normalizer.Init(MakeParams({"   ", "a.b (c)", "ok  zorbel"}), {}).IsError());
  std::string out;
  // A blank phrase gives no alternative that matches the empty string.
  EXPECT_FALSE(normalizer.RemoveExplicitHotword("call mom", &out));
  EXPECT_EQ(out, "call mom");
  // The dot is quoted, so it does not match the x of "axb".
  EXPECT_FALSE(normalizer.RemoveExplicitHotword("axb (c) call", &out));
  EXPECT_TRUE(normalizer.RemoveExplicitHotword("a.b <x> (c) call", &out));
  EXPECT_EQ(out, "call");
  // Doubled spaces in a phrase separate its words like one; the match and
  // everything before it are dropped.
  EXPECT_TRUE(normalizer.RemoveExplicitHotword("well ok zorbel call", &out));
  EXPECT_EQ(out, "call");
  // The match covers the whole transcript, so nothing remains to count as speech.
  EXPECT_FALSE(HasSpeechAfterHotword(normalizer, "ok zorbel", false));
}

TEST(HotwordNormalizerTest, NormalizeNeedsASuccessfulInit) {
  HotwordNormalizer normalizer;
  vesko::NormalizedText text = MakeText("ok zorbel call", {});
  Res status = normalizer.Normalize(&text);
  EXPECT_EQ(status.code(), HOTWORD_NORMALIZATION_ERROR);
  // EXPECT_STREQ compares the characters; EXPECT_EQ on two character pointers would compare
  // addresses.
  EXPECT_STREQ(status.Message(), "Init() must be called successfully before Normalize");
  // Normalize returns before it touches its argument.
  EXPECT_EQ(text.text(), "ok zorbel call");

  // A later Init whose pattern does not compile leaves no pattern behind.
  ASSERT_FALSE(normalizer.Init(MakeParams({"ok zorbel"}), {}).IsError());
  // The phrase is not blank, so Init gets as far as compiling, fails there and drops the pattern
  // of the call before.
  EXPECT_EQ(normalizer.Init(MakeParams({"\xff"}), {}).code(), URI_LOAD_FAILURE);
  EXPECT_EQ(normalizer.Normalize(&text).code(), HOTWORD_NORMALIZATION_ERROR);
}

// The CHECK aborts the process, so the call runs in a child process. googletest runs suites whose
// names end in DeathTest ahead of the others.
TEST(HotwordNormalizerDeathTest, RemoveExplicitHotwordBeforeInit) {
  HotwordNormalizer normalizer;
  std::string out;
  EXPECT_DEATH(normalizer.RemoveExplicitHotword("ok zorbel", &out),
               "Check failed: explicit_hotword_regex_ != nullptr");
}

TEST(HotwordNormalizerTest, HasSpeechAfterHotwordTable) {
  HotwordNormalizer normalizer;
  ASSERT_FALSE(normalizer.Init(MakeParams({"ok zorbel"}), {}).IsError());
  // plain and preamble are the results expected with preamble_mode false and true.
  struct Case {
    std::string transcript;
    bool plain;
    bool preamble;
  };
  // "well ok zorbel" differs between the modes: without preamble mode a phrase is taken off only
  // at the start, so "well" remains as speech; with it everything through the phrase goes. In the
  // row with a noise tag the tags are removed first, which leaves "ok zorbel", a plain match. The
  // background marker gives false even beside real words.
  const std::vector<Case> cases = {
      {"ok zorbel", false, false},
      {"ok zorbel ok zorbel", false, false},
      {"ok zorbel call mom", true, true},
      {"ok zorbel {bckgrnd}", false, false},
      {"call mom {bckgrnd}", false, false},
      {"", false, false},
      // Preamble mode drops everything through the first phrase.
      {"well ok zorbel", true, false},
      {"<s> ok <noise> zorbel", false, false},
      {"<hotword> hey there </hotword> call", true, true},
      {"<hotword> hey </hotword> <hotword> there </hotword>", false, false},
      // After a tagged hotword the preamble drop is skipped.
      {"<hotword> hey </hotword> play ok zorbel", true, true},
      {"play ok zorbel", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HasSpeechAfterHotword(normalizer, c.transcript, false), c.plain) << c.transcript;
    EXPECT_EQ(HasSpeechAfterHotword(normalizer, c.transcript, true), c.preamble) << c.transcript;
  }
}

TEST(HotwordNormalizerTest, StripHelpers) {
  std::string out = "stale";
  // What stands before the opening tag goes too, and the one whitespace character removed after
  // the closing tag may be a tab.
  EXPECT_TRUE(StripTaggedHotword("a <hotword> b </hotword>\tc d", &out));
  EXPECT_EQ(out, "c d");
  EXPECT_FALSE(StripTaggedHotword("a b", &out));
  EXPECT_EQ(out, "a b");
  EXPECT_TRUE(StripTaggedHotword("<hotword> b </hotword>", nullptr));
  // One call removes one segment, so the second hotword is still there; HasSpeechAfterHotword
  // therefore calls the function in a loop, with the same string as input and output, as here.
  std::string in_place = "<hotword> b </hotword> <hotword> c </hotword> d";
  EXPECT_TRUE(StripTaggedHotword(in_place, &in_place));
  EXPECT_EQ(in_place, "<hotword> c </hotword> d");

  HotwordNormalizer normalizer;
  ASSERT_FALSE(normalizer.Init(MakeParams({"ok zorbel"}), {}).IsError());
  EXPECT_TRUE(normalizer.StripHotword("ok zorbel play", nullptr));
  // The tagged form is found first and ends the search, so the phrase behind it stays in the text.
  EXPECT_TRUE(normalizer.StripHotword("<hotword> x </hotword> ok zorbel play", &out));
  EXPECT_EQ(out, "ok zorbel play");
  EXPECT_FALSE(normalizer.StripHotword("play", &out));
  EXPECT_EQ(out, "play");
}

TEST(HotwordNormalizerTest, CreateLogsAndReturnsNoneOnFailure) {
  // Set up before the failing call, whose warning is looked for in the captured text.
  TestLogCapture log;
  EXPECT_EQ(CreateHotwordNormalizer(vesko::Params()), nullptr);
  EXPECT_NE(log.Text().find("Init error: HotwordNormalizerParams extension required"),
            std::string::npos);
  std::unique_ptr<HotwordNormalizer> created =
      CreateHotwordNormalizer(MakeParams({"ok zorbel"}, false, 7));
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->preamble_end_frame(), 7);
  EXPECT_FALSE(created->phrases_are_case_sensitive());
}

}  // namespace
}  // namespace speech
