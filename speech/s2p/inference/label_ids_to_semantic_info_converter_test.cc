/*
 * Runs the converter over small label sequences and compares the transcript and the records with
 * literal expectations. Symbols supplies the table, Params the parameters a case starts from, and
 * Text flattens the resulting records into one string, so that a case stays a row of plain values.
 * Labels without a symbol and parameters naming an unknown symbol are tested apart.
 */
#include "speech/s2p/inference/label_ids_to_semantic_info_converter.h"

#include <string>
#include <vector>

#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"

namespace speech {
namespace s2p {
namespace {

// Words below 10, tags from 10 on.
nlp_fst::SymbolTable Symbols() {
  nlp_fst::SymbolTable table;
  // Ids 7 to 9 have no symbol, which gives the error test a missing id below the tag boundary of
  // 10; 99 serves above it.
  const std::pair<int, const char*> symbols[] = {
      {0, "<s>"},     {1, "turn"},     {2, "on"},      {3, "the"},
      {4, "lights"},  {5, "<space>"},  {6, "<noise>"}, {10, "<V>"},
      {11, "<I>"},    {12, "home"},    {13, "switch"}, {14, "device"}};
  for (const auto& [id, symbol] : symbols) table.AddSymbol(symbol, id);
  return table;
}

LabelIdsToSemanticInfoParams Params(const std::string& text) {
  LabelIdsToSemanticInfoParams params;
  params.set_semantic_class_start_id(10);
  params.set_vertical_sym("<V>");
  params.set_intent_sym("<I>");
  params.set_space_sym("<space>");
  params.set_add_space_between_labels(true);
  // The text is merged last, so a singular field named in it replaces the default set above, as
  // semantic_class_start_id: 0 replaces 10. An empty text leaves the defaults as they are.
  EXPECT_TRUE(google::protobuf::TextFormat::MergeFromString(text, &params));
  return params;
}

// Each record gets its own braces, which makes the boundary between two records visible; no
// records give an empty string. Single-line mode leaves a blank after the last field, hence the
// blank before each closing brace in the expectations.
std::string Text(const std::vector<SemanticInfo>& infos) {
  std::string out;
  for (const SemanticInfo& info : infos) {
    std::string one;
    google::protobuf::TextFormat::Printer printer;
    printer.SetSingleLineMode(true);
    printer.PrintToString(info, &one);
    out += "{" + one + "}";
  }
  return out;
}

TEST(LabelIdsToSemanticInfoConverterTest, SplitsTranscriptAndRecords) {
  struct Case {
    const char* name;
    std::string params;  // merged over Params' defaults
    std::vector<int32_t> labels;
    std::string transcript;
    std::string infos;
  };
  // In the one-record case tag 10 is followed at once by tag 12, so its value is that tag's
  // symbol, home; tag 14 is followed by word 4 and takes lights. With separators on, labels 1, 5,
  // 2 give turn, a separator, the blank of label 5, another separator and on: three blanks.
  const Case cases[] = {
      {"no tag", "", {1, 2, 3, 4}, "turn on the lights", ""},
      {"one record",
       "",
       {1, 2, 3, 4, 10, 12, 11, 13, 14, 4},
       "turn on the lights",
       "{vertical { label: \"<V>\" value: \"home\" } intent { label: \"<I>\" value: \"switch\" } "
       "args { label: \"device\" value: \"lights\" } }"},
      {"a second vertical starts a record",
       "",
       {1, 10, 12, 11, 13, 10, 12, 14, 4},
       "turn",
       "{vertical { label: \"<V>\" value: \"home\" } intent { label: \"<I>\" value: \"switch\" } }"
       "{vertical { label: \"<V>\" value: \"home\" } args { label: \"device\" value: \"lights\" } }"},
      {"a tag at the end has an empty value",
       "",
       {2, 14},
       "on",
       "{args { label: \"device\" value: \"\" } }"},
      {"start id 0 makes every label a tag",
       "semantic_class_start_id: 0",
       {1, 2, 3},
       "",
       "{args { label: \"turn\" value: \"on\" } args { label: \"the\" value: \"\" } }"},
      {"an ignored symbol adds only the separator",
       "special_syms_to_ignore: '<noise>'",
       {1, 6, 2},
       "turn  on",
       ""},
      {"an ignored symbol first adds nothing",
       "special_syms_to_ignore: '<noise>'",
       {6, 1},
       "turn",
       ""},
      {"a space symbol adds a blank after the separator",
       "",
       {1, 5, 2},
       "turn   on",
       ""},
      {"no separators", "add_space_between_labels: false", {1, 5, 2}, "turn on", ""},
      {"the start label is a word like any other", "", {0, 1, 2}, "<s> turn on", ""},
  };
  const nlp_fst::SymbolTable table = Symbols();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LabelIdsToSemanticInfoConverter converter(&table, Params(c.params));
    std::string transcript, error;
    std::vector<SemanticInfo> infos;
    ASSERT_TRUE(converter.Convert(c.labels, &transcript, &infos, &error)) << error;
    EXPECT_EQ(transcript, c.transcript);
    EXPECT_EQ(Text(infos), c.infos);
  }
}

TEST(LabelIdsToSemanticInfoConverterTest, LabelWithoutSymbolIsAnError) {
  const nlp_fst::SymbolTable table = Symbols();
  LabelIdsToSemanticInfoConverter converter(&table, Params(""));
  // The unknown id stands in turn in the transcript, directly after a tag, and as a word of a
  // tag's value. It is last in each sequence, so labels.back() is the id the message must name.
  for (const std::vector<int32_t>& labels :
       {std::vector<int32_t>{1, 7}, std::vector<int32_t>{1, 10, 99}, std::vector<int32_t>{1, 10, 7}}) {
    std::string transcript, error;
    std::vector<SemanticInfo> infos;
    EXPECT_FALSE(converter.Convert(labels, &transcript, &infos, &error));
    EXPECT_EQ(error, "Not found Id " + std::to_string(labels.back()));
  }
}

TEST(LabelIdsToSemanticInfoConverterTest, ParamsErrorNamesTheUnknownSymbol) {
  const nlp_fst::SymbolTable table = Symbols();
  EXPECT_EQ(LabelIdsToSemanticInfoConverter::ParamsError(&table, Params("")), "");
  EXPECT_EQ(LabelIdsToSemanticInfoConverter::ParamsError(nullptr, LabelIdsToSemanticInfoParams()),
            "");
  EXPECT_EQ(LabelIdsToSemanticInfoConverter::ParamsError(&table, Params("intent_sym: '<X>'")),
            "intent_sym '<X>' is not in the symbol table");
  EXPECT_EQ(LabelIdsToSemanticInfoConverter::ParamsError(nullptr, Params("")),
            "vertical_sym '<V>' is set but there is no symbol table");
  // The constructor ends the process on an unknown symbol, so the statement runs in a child
  // process and its error output is matched.
  EXPECT_DEATH(LabelIdsToSemanticInfoConverter(&table, Params("vertical_sym: '<X>'")),
               "nlp_fst::kNoSymbol != key");
}

}  // namespace
}  // namespace s2p
}  // namespace speech
