// The two sub-word to word FST builders in a session manager whose parent
// holds the shared sub-word tables; the words go to the session's augmented
// table.
#include "speech/vesko3/contrib/fst/subword_to_word_fst_resource.h"

#include <any>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/portable/fst/compact/marisa_symbol_table.h"
#include "speech/portable/fst/testing/subword_paths.h"
#include "speech/vesko3/contrib/fst/augmented_symbol_table_params.pb.h"
#include "speech/vesko3/contrib/fst/subword_to_word_fst_params.pb.h"
#include "speech/vesko3/contrib/fst/testing/test_prefix_dictionary.h"
#include "speech/vesko3/resource/resource.pb.h"

namespace vesko {
namespace {

using speech::testing::AllWords;
using speech::testing::BestWords;

// Separator units, word pieces and the sequence end.
constexpr const char* kSubwords[] = {"<eps>", "c",          "a",          "t", "_",
                                     "</s>",  "\u2581the", "\u2581cat", "s"};
// Phonemes (also the unit table), graphemes, separator and sequence end.
constexpr const char* kPhones[] = {"<eps>", "k", "ae", "t", "d", "ao", "g", "x", "y", "_", "</s>"};
// Each line is a word, a tab and its units; the blank line is skipped. "kat" and "cat" share their
// units, which gives one input two words, and "kat" comes first so that file order and byte order
// differ.
constexpr const char* kDictionary =
    "kat\tk ae t\n"
    "cat\tk ae t\n"
    "\n"
    "dog\td ao g\n";

// The array index becomes the key, so the numbers in the test cases are positions in the arrays
// above. n keeps only the first symbols and must not exceed N.
template <size_t N>
std::shared_ptr<const nlp_fst::SymbolTable> Table(const char* const (&symbols)[N], size_t n = N) {
  auto table = std::make_shared<nlp_fst::SymbolTable>();
  for (size_t key = 0; key < n; ++key) table->AddSymbol(symbols[key], key);
  return table;
}

class SubWordToWordFstResourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    parent_.StoreResource("subwords", std::any(Table(kSubwords)));
    parent_.StoreResource("phones", std::any(Table(kPhones)));
    // Seven symbols are keys 0 to 6, "<eps>" to "g": the phonemes without the graphemes, the
    // separator or the sequence end.
    parent_.StoreResource("phonemes", std::any(Table(kPhones, 7)));
    auto base = std::make_shared<nlp_fst::SymbolTable>();
    base->AddSymbol("<eps>", 0);
    base->AddSymbol("the", 1);
    // Stored as const, this table can be the base of an augmented one but cannot serve as a word
    // table itself; BuildFailures uses it for a type mismatch.
    parent_.StoreResource("base_words", std::any(std::shared_ptr<const nlp_fst::SymbolTable>(base)));
    session_.set_parent(&parent_);
    ResourceDef def;
    def.set_name("words");
    def.set_classname("AugmentedSymbolTable");
    // The word table has to be in the session before any FST is built, since the FST builders look
    // it up by name.
    def.mutable_params()->MutableExtension(AugmentedSymbolTableParams::id)->set_symbol_table_ref(
        "base_words");
    ASSERT_TRUE(ResourceManager::BuildSessionResource(def, Params(), &session_).ok());
    std::any holder;
    ASSERT_TRUE(session_.GetResource("words", &holder).ok());
    // Shares the very table that the FSTs add words to, so the tests can turn output labels back
    // into text.
    words_ = std::any_cast<std::shared_ptr<nlp_fst::SymbolTable>>(holder);
  }

  // Builds name of the class from the params' text (no extension when
  // null).
  Res Build(const std::string& name, const std::string& classname, const char* text) {
    ResourceDef def;
    def.set_name(name);
    def.set_classname(classname);
    if (text != nullptr) {
      EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(
          text, def.mutable_params()->MutableExtension(SubWordToWordFstParams::id)))
          << text;
    }
    return ResourceManager::BuildSessionResource(def, Params(), &session_);
  }

  // The FST built under name, or null.
  const nlp_fst::Fst<nlp_fst::StdArc>* Fst(const std::string& name) {
    const nlp_fst::Fst<nlp_fst::StdArc>* fst = nullptr;
    EXPECT_TRUE(session_.GetResource(name, &fst).ok()) << name;
    return fst;
  }

  // Builds the test dictionary into the session as "dictionary".
  void BuildDictionary(const char* text) {
    // The text reaches the builder through this setter and not through params, so it has to be set
    // before the build.
    testing_util::SetTestPrefixDictionaryText(text);
    ResourceDef def;
    def.set_name("dictionary");
    def.set_classname("TestPrefixDictionary");
    ASSERT_TRUE(ResourceManager::BuildSessionResource(def, Params(), &session_).ok());
  }

  ResourceManager parent_;
  // Declared after parent_, so it goes away first, while its parent still exists.
  ResourceManager session_;
  std::shared_ptr<nlp_fst::SymbolTable> words_;
};

// The trailing space lets further fields be appended directly.
constexpr char kTables[] = "subword_symbols_ref: 'subwords' word_symbols_ref: 'words' ";

TEST_F(SubWordToWordFstResourceTest, SeparatorUnitsThroughBothFsts) {
  const std::string options = std::string(kTables) +
                              "word_separator: '_' sequence_end: '</s>' max_word_length: 3";
  ASSERT_TRUE(Build("static", "SubWordToWordFst", options.c_str()).ok());
  ASSERT_TRUE(Build("dynamic", "DynamicSubWordToWordFst", options.c_str()).ok());
  // The units are positions in kSubwords: 1 2 3 4 3 2 5 reads c a t _ t a </s>, which gives "cat
  // ta". The limit of 3 lets "cat" through and stops "catt".
  const struct {
    std::vector<int> units;
    const char* words;
  } kCases[] = {
      {{1, 2, 3, 4, 3, 2, 5}, "cat ta"},
      {{1, 2, 3, 5}, "cat"},
      {{5}, "<none>"},           // no sequence end from the start
      {{4, 1, 5}, "<none>"},     // nor a separator
      {{1, 2, 3, 3, 5}, "<none>"},  // four bytes
      {{1, 2}, "<none>"},        // no boundary at the end
  };
  // Both FSTs add to the same word table, so words found through one may already have keys from
  // the other; comparing text keeps the cases independent of those keys.
  for (const char* name : {"static", "dynamic"}) {
    const nlp_fst::Fst<nlp_fst::StdArc>* fst = Fst(name);
    ASSERT_NE(fst, nullptr);
    for (const auto& c : kCases) {
      EXPECT_EQ(BestWords(c.units, *fst, *words_), c.words) << name << " " << c.words;
    }
  }
  // The shared base keeps its key; new words were added to the session's
  // table only.
  EXPECT_NE(words_->Find("cat"), nlp_fst::kNoSymbol);
  const nlp_fst::SymbolTable* base = nullptr;
  ASSERT_TRUE(parent_.GetResource("base_words", &base).ok());
  EXPECT_EQ(base->Find("cat"), nlp_fst::kNoSymbol);
}

TEST_F(SubWordToWordFstResourceTest, WordPiecesThroughTheDynamicFst) {
  // The separator is a real sub-word symbol, so loading accepts it, and it is then dropped for
  // word pieces. Excluding "c" takes key 1 out of the table and leaves the other keys alone.
  const std::string options = std::string(kTables) +
                              "word_piece_model: true sequence_end: '</s>' max_word_length: 20 "
                              "word_separator: '_' excluded_symbol: 'c'";
  ASSERT_TRUE(Build("pieces", "DynamicSubWordToWordFst", options.c_str()).ok());
  const nlp_fst::Fst<nlp_fst::StdArc>* fst = Fst("pieces");
  ASSERT_NE(fst, nullptr);
  const struct {
    std::vector<int> units;
    const char* words;
  } kCases[] = {
      {{6, 7, 8, 5}, "the cats"},
      {{7, 4, 2, 5}, "cat_a"},  // the separator is a plain piece here
      {{7, 1, 5}, "cat"},       // the excluded unit has no text
      {{8, 5}, "<none>"},       // a word cannot start inside
      {{6}, "<none>"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(BestWords(c.units, *fst, *words_), c.words) << c.words;
  }
  // "the" was in the base at key 1, and emitting it finds that key instead of adding a second one.
  EXPECT_EQ(words_->Find("the"), 1);
}

TEST_F(SubWordToWordFstResourceTest, ReadOnlySubwordTable) {
  // A read-only table can be neither copied nor asked for its available key:
  // both FSTs work on a plain table with its pairs.
  std::shared_ptr<const nlp_fst::SymbolTable> marisa =
      std::make_shared<speech::MarisaSymbolTable>(*Table(kSubwords));
  parent_.StoreResource("marisa", std::any(marisa));
  const std::string options =
      "subword_symbols_ref: 'marisa' word_symbols_ref: 'words' word_separator: '_' "
      "sequence_end: '</s>' max_word_length: 8";
  ASSERT_TRUE(Build("static", "SubWordToWordFst", options.c_str()).ok());
  ASSERT_TRUE(
      Build("pieces", "DynamicSubWordToWordFst", (options + " word_piece_model: true").c_str())
          .ok());
  // Labels are looked up in the marisa table, so the test does not assume that it kept the array
  // positions. This works because the plain table made by the builder keeps the keys of its
  // source.
  auto keys = [&](std::vector<const char*> symbols) {
    std::vector<int> labels;
    for (const char* symbol : symbols) labels.push_back(marisa->Find(symbol));
    return labels;
  };
  // The units c a _ t </s> split at the separator into "ca" and "t".
  EXPECT_EQ(BestWords(keys({"c", "a", "_", "t", "</s>"}), *Fst("static"), *words_), "ca t");
  EXPECT_EQ(BestWords(keys({"\u2581cat", "s", "\u2581the", "</s>"}), *Fst("pieces"), *words_),
            "cats the");
}

TEST_F(SubWordToWordFstResourceTest, PrefixDictionaryWordsAndGraphemes) {
  BuildDictionary(kDictionary);
  // The sub-word table is the full phone list, graphemes included, while the dictionary's units
  // are named by the shorter phoneme table. A unit such as "x" can therefore be an input without
  // being a dictionary unit.
  const std::string options =
      "subword_symbols_ref: 'phones' word_symbols_ref: 'words' word_separator: '_' "
      "sequence_end: '</s>' prefix_dictionary_ref: 'dictionary' prefix_symbols_ref: 'phonemes' ";
  ASSERT_TRUE(Build("lexicon", "SubWordToWordFst", (options + "max_word_length: 3").c_str()).ok());
  // Differs from the FST above only in its limit, which the last two checks use.
  ASSERT_TRUE(Build("short", "SubWordToWordFst", (options + "max_word_length: 2").c_str()).ok());
  const nlp_fst::Fst<nlp_fst::StdArc>* fst = Fst("lexicon");
  ASSERT_NE(fst, nullptr);
  using Words = std::set<std::string>;
  // Units are positions in kPhones, and a word ends at 9, the separator, or at 10, the sequence
  // end. So 7 9 1 2 3 10 reads x _ k ae t </s>: a spelled "x", then the two words that share k ae
  // t, hence two results.
  const struct {
    std::vector<int> units;
    Words words;
  } kCases[] = {
      {{1, 2, 3, 9}, {"cat", "kat"}},
      {{4, 5, 6, 10}, {"dog"}},
      {{1, 2, 3, 9, 4, 5, 6, 10}, {"cat dog", "kat dog"}},
      {{1, 2, 9}, {}},           // a prefix, not a word
      {{1, 3, 9}, {}},           // t does not follow k
      {{7, 8, 7, 9}, {"xyx"}},   // graphemes spell themselves
      {{7, 8, 7, 8, 9}, {}},     // four units
      {{1, 7, 9}, {}},           // no mixing within a word
      {{7, 1, 9}, {}},
      {{7, 9, 1, 2, 3, 10}, {"x cat", "x kat"}},
  };
  for (const auto& c : kCases) {
    // All paths are compared as a set, since one best path could not show that both "cat" and
    // "kat" come out.
    EXPECT_EQ(AllWords(c.units, *fst, *words_), c.words) << c.units.size();
  }
  // New words get their keys in byte order of the dictionary's set.
  EXPECT_LT(words_->Find("cat"), words_->Find("kat"));
  // With a limit of 2, the three units k ae t give no word although the dictionary has it, while
  // the two graphemes of "xy" still fit.
  EXPECT_EQ(AllWords({1, 2, 3, 9}, *Fst("short"), *words_), Words());
  EXPECT_EQ(AllWords({7, 8, 9}, *Fst("short"), *words_), Words({"xy"}));
}

TEST_F(SubWordToWordFstResourceTest, BuildFailures) {
  // Needed by the last case, where the dictionary must be found for the missing unit table to
  // become the error.
  BuildDictionary(kDictionary);
  // Several rows depend on the order of checks. Excluding "</s>" gives "not found", because the
  // search runs on the filtered table, and the separator '|' fails even for word pieces, because
  // loading checks it before that mode drops it.
  const struct {
    const char* classname;
    const char* params;  // after the tables; null: no extension
    int code;
    const char* message;  // null: the manager's own
  } kCases[] = {
      {"SubWordToWordFst", nullptr, INITIALIZATION_ERROR,
       "Must specify parameters of type vesko.SubWordToWordFstParams"},
      {"DynamicSubWordToWordFst", nullptr, INITIALIZATION_ERROR,
       "Must specify parameters of type vesko.SubWordToWordFstParams"},
      {"SubWordToWordFst", "word_separator: '_' sequence_end: '<z>'", INITIALIZATION_ERROR,
       "sequence_end not found: <z>"},
      {"DynamicSubWordToWordFst", "word_separator: '_' sequence_end: '</s>' "
       "excluded_symbol: '</s>'", INITIALIZATION_ERROR, "sequence_end not found: </s>"},
      {"SubWordToWordFst", "word_separator: '|'", INITIALIZATION_ERROR,
       "word_separator not found: |"},
      {"DynamicSubWordToWordFst", "word_piece_model: true word_separator: '|' "
       "sequence_end: '</s>'", INITIALIZATION_ERROR, "word_separator not found: |"},
      {"SubWordToWordFst", "sequence_end: '</s>'", INITIALIZATION_ERROR,
       "word_separator required"},
      {"DynamicSubWordToWordFst", "word_separator: '_'", INITIALIZATION_ERROR,
       "sequence_end required"},
      {"DynamicSubWordToWordFst", "sequence_end: '</s>'", INITIALIZATION_ERROR,
       "word_separator required"},
      // Missing resources and resources of another kind.
      {"SubWordToWordFst", "subword_symbols_ref: 'absent' word_separator: '_'",
       RESOURCE_NOT_DEFINED, nullptr},
      {"DynamicSubWordToWordFst", "word_symbols_ref: 'base_words' word_separator: '_' "
       "sequence_end: '</s>'", RESOURCE_TYPE_MISMATCH, nullptr},
      {"SubWordToWordFst", "word_symbols_ref: 'absent' word_separator: '_'",
       RESOURCE_NOT_DEFINED, nullptr},
      {"SubWordToWordFst", "word_separator: '_' prefix_dictionary_ref: 'absent' "
       "prefix_symbols_ref: 'phonemes'", RESOURCE_NOT_DEFINED, nullptr},
      {"SubWordToWordFst", "word_separator: '_' prefix_dictionary_ref: 'phonemes' "
       "prefix_symbols_ref: 'phonemes'", RESOURCE_TYPE_MISMATCH, nullptr},
      {"SubWordToWordFst", "word_separator: '_' prefix_dictionary_ref: 'dictionary'",
       RESOURCE_NOT_DEFINED, nullptr},
  };
  for (const auto& c : kCases) {
    // The tables default to the good ones.
    std::string params;
    // A null stays null all the way to Build, so the extension is left out; adding default tables
    // here would create it.
    if (c.params != nullptr) {
      params = c.params;
      if (params.find("subword_symbols_ref") == std::string::npos) {
        params += " subword_symbols_ref: 'subwords'";
      }
      // "subword_symbols_ref" contains "word_symbols_ref", so a bare search would also match the
      // other field. Only a match after a space or at the very start counts as the word table.
      if (params.find(" word_symbols_ref") == std::string::npos &&
          params.rfind("word_symbols_ref", 0) != 0) {
        params += " word_symbols_ref: 'words'";
      }
    }
    // All cases use one name, which works only while no failed build stores anything; the last
    // check in the loop confirms it each time.
    const Res status = Build("broken", c.classname, c.params != nullptr ? params.c_str() : nullptr);
    EXPECT_EQ(status.code(), c.code) << c.classname << " " << params << ": " << status;
    // Without an expected message only the code is compared, as the wording belongs to the
    // manager.
    if (c.message != nullptr) EXPECT_STREQ(status.Message(), c.message) << params;
    EXPECT_FALSE(session_.HasResource("broken"));
  }
}

TEST(TestPrefixDictionaryTest, TextForm) {
  speech::plexicon::PrefixDictionary dictionary;
  // Reads the text straight into a dictionary with no resource manager, so a fault in the test
  // helper shows here apart from the FST tests.
  ASSERT_TRUE(testing_util::ReadPrefixDictionaryText(kDictionary, &dictionary).ok());
  EXPECT_EQ(dictionary.WordsFor("k ae t"), (std::set<std::string>{"cat", "kat"}));
  // The empty prefix asks for first units: "d" from dog and a single "k" for both cat and kat.
  EXPECT_EQ(dictionary.Continuations(""), (std::set<std::string>{"d", "k"}));
  EXPECT_EQ(dictionary.Continuations("k"), (std::set<std::string>{"ae"}));
  // A complete entry that no longer entry extends has no continuation, and a mere prefix such as
  // "k ae" has no words.
  EXPECT_TRUE(dictionary.Continuations("k ae t").empty());
  EXPECT_TRUE(dictionary.WordsFor("k ae").empty());
  // In turn: no tab, an empty word, no units after the tab, and only a space after it. A wholly
  // empty line is no error, as kDictionary contains one.
  for (const char* bad : {"word", "\tk ae", "word\t", "word\t "}) {
    EXPECT_EQ(testing_util::ReadPrefixDictionaryText(bad, &dictionary).code(),
              INITIALIZATION_ERROR)
        << bad;
  }
}

}  // namespace
}  // namespace vesko
