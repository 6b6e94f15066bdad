/*
 * Tests PronDict through its public interface. Text input is driven by a shared table of cases,
 * adding and deleting by a list of steps applied to one dictionary, and file input by small files
 * written to the test's temporary directory. Each part checks the status code and message as well
 * as what the dictionary holds afterwards, because a failed call must leave earlier contents in
 * place.
 */
#include "speech/portable/fst/decoder_graph/pron_dict.h"

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/portable/fst/decoder_graph/testing/pron_dict_cases.h"
#include "speech/portable/fst/nlp_fst.h"

namespace speech {
namespace {

// Flattens the dictionary in iteration order, so that comparing by index also checks the insertion
// order. The weight flag is stored once per word and is repeated here for each of its
// pronunciations.
std::vector<testing::ExpectedPron> AllProns(const PronDict& dict) {
  std::vector<testing::ExpectedPron> all;
  for (const auto& [word, entry] : dict) {
    for (const PronDict::Pron& p : entry.prons) {
      all.push_back({word, p.text, entry.has_weight, p.weight});
    }
  }
  return all;
}

TEST(PronDictTest, ReadsTextCases) {
  for (const testing::PronDictTextCase& c : testing::PronDictTextCases()) {
    SCOPED_TRACE(c.name);
    PronDict dict;
    ASSERT_TRUE(dict.AddPronUnweighted("stale", "s").ok());  // reading replaces it
    std::istringstream in(c.text);
    const Status status = dict.ReadFromStream(in);
    EXPECT_EQ(status.code(), c.code);
    if (c.code != 0) EXPECT_EQ(status.Message(), c.message);
    // Compared for refused input too: what was read before the failing line must still be there,
    // and nothing after it.
    const std::vector<testing::ExpectedPron> all = AllProns(dict);
    // The loop below indexes both lists by the same i, so a size mismatch has to end the test
    // here.
    ASSERT_EQ(all.size(), c.prons.size());
    for (size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(all[i].word, c.prons[i].word) << i;
      EXPECT_EQ(all[i].pron, c.prons[i].pron) << i;
      EXPECT_EQ(all[i].has_weight, c.prons[i].has_weight) << i;
      EXPECT_FLOAT_EQ(all[i].weight, c.prons[i].weight) << i;
    }
    EXPECT_EQ(dict.num_prons(), static_cast<int32_t>(c.prons.size()));
  }
  // The cost of probability 0.25 is -ln(0.25).
  EXPECT_NEAR(testing::PronDictTextCases()[0].prons[0].weight, 1.3863, 1e-4);
}

TEST(PronDictTest, AddAndDelete) {
  struct Step {
    enum Kind { kUnweighted, kWeighted, kFlagged, kDelete } kind;
    std::string word;
    std::string pron;
    float weight;
    int32_t code;
    std::string message;
    int32_t num_prons;  // after the step
  };
  // The steps build on each other, so inserting one can shift the counts of those after it. The
  // tolerance is 2^-18, about 3.8e-6, which is why 1e-7 and -3e-6 are accepted as unweighted and
  // 1e-5 is not. Adding "p  q" with costs 2, 3 and 1 leaves one pronunciation of cost 1. Deleting
  // "w" takes away both "a" and "b", so the count drops from 3 to 1.
  const std::vector<Step> steps = {
      {Step::kFlagged, "w", "a", 1e-7f, 0, "", 1},
      {Step::kFlagged, "w", "b", 1e-5f, PRONTABLE_SYNTAX_ERROR,
       "Set flag has_weight to 'false' but input weight isn't 0.0.", 1},
      {Step::kFlagged, "w", "b", -3e-6f, 0, "", 2},
      {Step::kFlagged, "w", "c", INFINITY, PRONTABLE_SYNTAX_ERROR,
       "Set flag has_weight to 'false' but input weight isn't 0.0.", 2},
      {Step::kUnweighted, "", "a", 0, PRONTABLE_SYNTAX_ERROR, "word must not be empty", 2},
      {Step::kUnweighted, "x", "", 0, PRONTABLE_SYNTAX_ERROR, "pron must not be empty", 2},
      {Step::kWeighted, "w", "z", 1, PRONTABLE_SYNTAX_ERROR,
       "Previous prons do not have a weight, you cannot add a pron with a weight.", 2},
      {Step::kWeighted, "v", "p  q", 2, 0, "", 3},
      {Step::kWeighted, "v", "p  q", 3, 0, "", 3},
      {Step::kWeighted, "v", "p  q", 1, 0, "", 3},
      {Step::kUnweighted, "v", "r", 0, PRONTABLE_SYNTAX_ERROR,
       "Previous prons have a weight, you cannot add a pron without a weight.", 3},
      {Step::kUnweighted, "w", "a", 0, 0, "", 3},
      {Step::kDelete, "", "", 0, PRONTABLE_SYNTAX_ERROR, "word must not be empty", 3},
      {Step::kDelete, "absent", "", 0, PRONTABLE_SYNTAX_ERROR,
       "word to delete was not found", 3},
      {Step::kDelete, "w", "", 0, 0, "", 1},
      {Step::kDelete, "w", "", 0, PRONTABLE_SYNTAX_ERROR, "word to delete was not found", 1},
      {Step::kUnweighted, "w", "again", 0, 0, "", 2},
  };
  PronDict dict;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    Status status;
    switch (s.kind) {
      case Step::kUnweighted: status = dict.AddPronUnweighted(s.word, s.pron); break;
      case Step::kWeighted: status = dict.AddPronWeighted(s.word, s.pron, s.weight); break;
      // Passes the step's own weight with the flag off, which AddPronUnweighted cannot do because
      // it fills in 0.
      case Step::kFlagged: status = dict.AddPron(s.word, s.pron, false, s.weight); break;
      case Step::kDelete: status = dict.DeleteWord(s.word); break;
    }
    EXPECT_EQ(status.code(), s.code) << "step " << i;
    if (s.code != 0) EXPECT_EQ(status.Message(), s.message) << "step " << i;
    EXPECT_EQ(dict.num_prons(), s.num_prons) << "step " << i;
  }
  // The pronunciation text is stored as given; the re-add kept the smallest cost.
  ASSERT_EQ(dict.GetProns("v").size(), 1u);
  // The double space shows that AddPron does not normalize the text; only reading from a line
  // joins phones with single spaces.
  EXPECT_EQ(dict.GetProns("v")[0].text, "p  q");
  EXPECT_EQ(dict.GetProns("v")[0].weight, 1.0f);
  // The deleted and re-added word comes after v, with only its new entry.
  std::vector<std::string> order;
  for (const auto& word_entry : dict) order.push_back(word_entry.first);
  // Deleting "w" also dropped its old place in the order, so adding it again puts it at the end.
  EXPECT_EQ(order, (std::vector<std::string>{"v", "w"}));
  ASSERT_EQ(dict.GetProns("w").size(), 1u);
  EXPECT_EQ(dict.GetProns("w")[0].text, "again");

  // An absent word gives an empty list from GetProns but null from Find.
  EXPECT_TRUE(dict.GetProns("absent").empty());
  EXPECT_EQ(dict.Find("absent"), nullptr);
  ASSERT_NE(dict.Find("v"), nullptr);
  EXPECT_TRUE(dict.Find("v")->has_weight);
  dict.Clear();
  EXPECT_EQ(dict.num_prons(), 0);
  EXPECT_EQ(dict.begin(), dict.end());
}

TEST(PronDictTest, ReadFromFile) {
  PronDict dict;
  const std::string missing = ::testing::TempDir() + "/no_such_dictionary.txt";
  const Status status = dict.ReadFromFile(missing);
  EXPECT_EQ(status.code(), PRONTABLE_OPEN_FAILURE);
  EXPECT_EQ(status.Message(), missing);

  const std::string path = ::testing::TempDir() + "/pron_dict_test.txt";
  {
    // The inner scope closes the stream, so the text is on disk before it is read back. The last
    // line has no newline and must still count. One word is weighted and the other is not, which
    // is allowed because the rule holds per word.
    std::ofstream out(path, std::ios::binary);
    out << "hello 0.5 h e l o\nworld w r l d";
  }
  ASSERT_TRUE(dict.ReadFromFile(path).ok());
  EXPECT_EQ(dict.num_prons(), 2);
  EXPECT_EQ(dict.GetProns("world")[0].text, "w r l d");

  // A refused line is named with the file.
  {
    std::ofstream out(path, std::ios::binary);
    // The first line fixes "world" as unweighted, so the probability on the second is refused. The
    // message carries both the file prefix and the line number, counted from 1.
    out << "world w r l d\nworld 0.5 w o r l d\n";
  }
  const Status mixed = dict.ReadFromFile(path);
  EXPECT_EQ(mixed.code(), PRONTABLE_SYNTAX_ERROR);
  EXPECT_EQ(mixed.Message(), "Pronunciation dictionary " + path +
                                 ": line 2 'world 0.5 w o r l d': Previous prons do not have a "
                                 "weight, you cannot add a pron with a weight.");
}

TEST(PronDictTest, CarriesAPhoneTable) {
  PronDict dict;
  EXPECT_EQ(dict.phone_table(), nullptr);
  auto table = std::make_unique<nlp_fst::SymbolTable>("phones");
  table->AddSymbol("a");
  dict.set_phone_table(std::move(table));
  ASSERT_NE(dict.phone_table(), nullptr);
  // The first symbol added to a new table gets key 0.
  EXPECT_EQ(dict.phone_table()->Find("a"), 0);
  // Setting a second table replaces the first, which the dictionary owned.
  dict.set_phone_table(std::make_unique<nlp_fst::SymbolTable>("<unspecified>"));
  EXPECT_EQ(dict.phone_table()->Name(), "<unspecified>");
}

}  // namespace
}  // namespace speech
