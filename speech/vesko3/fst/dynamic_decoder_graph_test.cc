// The dynamic decoder graph: its failures and products over one fixture, the
// session graph against the eager composition, the word-list keys, and the
// composite builder's storing.
#include "speech/vesko3/fst/dynamic_decoder_graph.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/fst/prewalk/compose-replace-compact.h"
#include "speech/fst/prewalk/compose-replace-test-util.h"
#include "speech/portable/fst/compact/testing/compact_reachable_builder.h"
#include "speech/portable/fst/read_only_symbol_table.h"
#include "speech/vesko3/fst/mmap_symbol_table.h"
#include "speech/vesko3/fst/testing/dynamic_decoder_graph_fixture.h"

namespace vesko {
namespace {

using compose_replace_testing::kClassA;
using compose_replace_testing::kClassB;
using dynamic_graph_testing::Graph;
using dynamic_graph_testing::GraphFixture;
using ::testing::HasSubstr;

// Number of random paths compared in each equivalence check.
constexpr int kPaths = 100;

// Compares randomly drawn paths instead of proving equality. The fixed seed repeats the same draw
// on each run, and the length limit of 30 ends paths that would otherwise circle in a loop.
bool Equivalent(const nlp_fst::StdFst& lazy, const nlp_fst::StdVectorFst& eager) {
  return nlp_fst::RandEquivalent(lazy, eager, kPaths, nlp_fst::kDelta,
                                 /*seed=*/11, /*max_length=*/30);
}

// A table that only says it is read-only; the build must refuse it before
// asking it anything.
class TestReadOnlyTable : public speech::ReadOnlySymbolTable {
 public:
  TestReadOnlyTable()
      : ReadOnlySymbolTable(std::make_shared<nlp_fst::MMapSymbolTableImpl>()) {}
};

// Gives each test a shared manager, held by fixture_, and an empty session_ whose lookups fall
// back to it. Tests build under the name "g", so the products are found as "g.fst", "g.wordlist"
// and "g.replace_fst".
class DynamicDecoderGraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can rely on a working
    // fixture.
    ASSERT_TRUE(fixture_.ok()) << fixture_.status().Message();
    // The pointer is declared with the base type because std::any keeps the exact static type it
    // is given, and the build asks for a const SymbolTable.
    std::shared_ptr<const nlp_fst::SymbolTable> read_only(new TestReadOnlyTable);
    fixture_.mutable_shared()->StoreResource("read_only", std::any(read_only));
    session_.set_parent(fixture_.mutable_shared());
  }

  // Gives null when the product is absent or is not a Graph, so callers assert on the result
  // before using it.
  const Graph* SessionGraph() const {
    const nlp_fst::StdFst* fst = nullptr;
    if (!session_.GetResource("g.fst", &fst).ok()) return nullptr;
    return dynamic_cast<const Graph*>(fst);
  }
  // The lookup status is dropped; a failed lookup shows as the initial null. The table still
  // belongs to the session.
  const nlp_fst::SymbolTable* WordList() const {
    const nlp_fst::SymbolTable* table = nullptr;
    session_.GetResource("g.wordlist", &table);
    return table;
  }

  // Declared before session_ so that it is destroyed after it: the session keeps a pointer to the
  // shared manager in here.
  GraphFixture fixture_;
  ResourceManager session_;
};

struct Case {
  std::string name;
  std::string params;  // DynamicDecoderGraphParams text; "-" for none
  // Zero stands for success.
  int code;
  std::string message;  // exact when the code is an error
  // Suffixes of the products expected under "g"; the comparison is exact, so an extra product
  // fails the case as well.
  std::set<std::string> products;
};

// Runs one build per table row and checks the status code, the message and which products were
// stored.
TEST_F(DynamicDecoderGraphTest, FailuresAndProducts) {
  const std::string pair_a =
      "replace_pair { non_terminal: '$A' fst_resource: 'class_a' "
      "symbols_resource: 'class_a_syms' } ";
  // The list of nonterminals opens with a comma because the root label comes first and has no name
  // in the fixture's default main symbols.
  const std::string no_root_nt =
      "PrewalkComposeReplace: session resource is configured to replace "
      "$Cbut the right-hand fst does not have its corresponding label 150. It "
      "does have these nonterminals: ,$A,$B (if any of these are empty, the "
      "wordlist does not contain the fst's recorded nonterminal labels)";
  // Some rows work as pairs or depend on a lookup that must not happen. 'stray' fails when
  // composed and passes with unique_pron_input, so the composition alone makes the difference. The
  // one-state class names the undefined table 'nothing' and still succeeds, because the class is
  // accepted before its symbols are looked up. The root case needs 'main_root', as $ROOT would
  // otherwise stop at the bad label error.
  const std::vector<Case> cases = {
      {"no extension", "-", INITIALIZATION_ERROR,
       "UpdateCLGReplace:: initialization failed", {}},
      {"vector clg", "clg_replace_resource: 'plain'", INITIALIZATION_ERROR,
       "UpdateCLGReplace: bad FST type for clg_replace resource: plain, type = "
       "vector.",
       {}},
      {"unknown clg", "clg_replace_resource: 'nothing'", RESOURCE_NOT_DEFINED,
       "Resource 'nothing' not defined", {}},
      {"symbols of another type", "symbols_resource: 'plain'",
       RESOURCE_TYPE_MISMATCH, "", {}},
      {"no pair", "", 0, "", {".fst", ".wordlist"}},
      {"replace FST stored", "store_replace_fst: true", 0, "",
       {".fst", ".wordlist", ".replace_fst"}},
      {"one pair", pair_a + "annotation_symbols_ref: 'annotation'", 0, "",
       {".fst", ".wordlist"}},
      {"unknown symbol",
       "replace_pair { non_terminal: '$NOPE' fst_resource: 'class_a' }",
       INITIALIZATION_ERROR, "PrewalkComposeReplace: bad non-terminal label: $NOPE",
       {}},
      {"no such non-terminal",
       "replace_pair { non_terminal: '$C' fst_resource: 'class_a' }",
       INITIALIZATION_ERROR, no_root_nt, {}},
      {"root non-terminal",
       "symbols_resource: 'main_root' "
       "replace_pair { non_terminal: '$ROOT' fst_resource: 'class_a' }",
       INITIALIZATION_ERROR,
       "PrewalkComposeReplace: session resource is configured to replace the "
       "root non-terminal $ROOT",
       {}},
      {"non-terminal twice", pair_a + pair_a, INITIALIZATION_ERROR,
       "PrewalkComposeReplace: session resource is configured to replace "
       "non-terminal $A more than once",
       {}},
      {"unknown class FST",
       "replace_pair { non_terminal: '$A' fst_resource: 'nothing' }",
       RESOURCE_NOT_DEFINED, "Resource 'nothing' not defined", {}},
      {"class FST without states",
       "replace_pair { non_terminal: '$A' fst_resource: 'empty' "
       "symbols_resource: 'class_a_syms' }",
       0, "", {".fst", ".wordlist"}},
      {"class FST of one state",
       "replace_pair { non_terminal: '$B' fst_resource: 'one_state' "
       "symbols_resource: 'nothing' }",
       0, "", {".fst", ".wordlist"}},
      {"empty composition",
       "replace_pair { non_terminal: '$A' fst_resource: 'stray' }",
       INITIALIZATION_ERROR, "invalid replacement for $A", {}},
      {"no composition",
       "replace_pair { non_terminal: '$A' fst_resource: 'stray' "
       "unique_pron_input: true }",
       0, "", {".fst", ".wordlist"}},
      {"composition refused by OpenFst",
       "unique_prons_fst_resource: 'unique_prons_labelled' "
       "replace_pair { non_terminal: '$A' fst_resource: 'class_labelled' }",
       INITIALIZATION_ERROR, "invalid replacement for $A", {}},
      {"read-only main symbols", "symbols_resource: 'read_only'",
       INITIALIZATION_ERROR,
       "PrewalkComposeReplace: symbol table resource 'read_only' is read-only "
       "and cannot be part of the word list",
       {}},
      {"read-only class symbols",
       "replace_pair { non_terminal: '$A' fst_resource: 'class_a' "
       "symbols_resource: 'read_only' }",
       INITIALIZATION_ERROR,
       "PrewalkComposeReplace: symbol table resource 'read_only' is read-only "
       "and cannot be part of the word list",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new session for each row, since a second build under "g" in the same manager would end in
    // DUPLICATE_RESOURCE.
    ResourceManager session;
    session.set_parent(fixture_.mutable_shared());
    // "-" leaves out the extension altogether, whereas an empty string still yields parameters
    // that build a graph, as the "no pair" row shows.
    const Params params =
        c.params == "-" ? Params() : GraphFixture::GraphParams(c.params);
    const Res status = GraphFixture::BuildSession(params, &session);
    EXPECT_EQ(status.code(), c.code) << std::string(status.Message());
    // A row that expects an error but gives no message checks the code alone.
    if (c.code != 0 && !c.message.empty()) {
      EXPECT_EQ(std::string(status.Message()), c.message);
    }
    std::set<std::string> stored;
    for (const char* suffix : {".fst", ".wordlist", ".replace_fst"}) {
      // Asking for a std::any tests for presence whatever the type of the product.
      std::any holder;
      if (session.GetResource(std::string("g") + suffix, &holder).ok()) {
        stored.insert(suffix);
      }
    }
    // For the failing rows this also checks that nothing was stored.
    EXPECT_EQ(stored, c.products);
  }
}

TEST_F(DynamicDecoderGraphTest, SessionGraphEqualsTheEagerComposition) {
  ASSERT_TRUE(GraphFixture::BuildSession(
                  GraphFixture::GraphParams(
                      "replace_pair { non_terminal: '$A' fst_resource: 'class_a' "
                      "symbols_resource: 'class_a_syms' } "
                      "annotation_symbols_ref: 'annotation' store_replace_fst: true"),
                  &session_)
                  .ok());
  const Graph* graph = SessionGraph();
  ASSERT_NE(graph, nullptr);
  EXPECT_EQ(graph->Type(), "compose_replace");
  // The session must get a graph object of its own, not the shared one.
  EXPECT_NE(graph, &fixture_.Clg());
  EXPECT_TRUE(Equivalent(*graph, fixture_.SessionReference()));
  // The stored replace FST is the graph's right-hand side.
  const nlp_fst::StdFst* replace = nullptr;
  ASSERT_TRUE(session_.GetResource("g.replace_fst", &replace).ok());
  // The stored FST is a copy, so its type and state count are compared rather than its address.
  EXPECT_EQ(replace->Type(), graph->GetReplaceFst().Type());
  EXPECT_EQ(nlp_fst::CountStates(*replace),
            nlp_fst::CountStates(graph->GetReplaceFst()));
  // The shared graph keeps its class FSTs and answers as before.
  EXPECT_TRUE(Equivalent(fixture_.Clg(), fixture_.FileReference()));
}

// A CLG replace graph over the compact-const look-ahead form of L.
TEST_F(DynamicDecoderGraphTest, SessionOverACompactLeftGraph) {
  using nlp_fst::CompactComposeReplaceFst;
  const auto parts = compose_replace_testing::MakeParts(/*weighted_lexicon=*/false);
  // Null means that the compact form could not be made, which would leave the test without a left
  // side.
  const auto left = compact_testing::CompactConstOf(*parts.left);
  ASSERT_NE(left, nullptr);
  const auto pairs = compose_replace_testing::Pairs(parts);
  CompactComposeReplaceFst::AccumulatorPairs accumulators;
  for (const auto& [label, fst] : pairs) {
    // One accumulator per class, initialised on that class's FST and listed under the same label
    // as in pairs.
    auto* accumulator = new CompactComposeReplaceFst::Accumulator(10, 1);
    accumulator->Init(*fst);
    accumulators.emplace_back(label, accumulator);
  }
  CompactComposeReplaceFst::Options opts;
  opts.root = compose_replace_testing::kRootLabel;
  // The root label given to the replace state table has to agree with opts.root, and both tables
  // are built over the same pairs.
  auto clg = std::make_shared<CompactComposeReplaceFst>(
      *left, pairs, opts, new CompactComposeReplaceFst::Store(nlp_fst::CacheOptions()),
      new CompactComposeReplaceFst::StateTable(),
      new CompactComposeReplaceFst::ReplaceStateTable(pairs, compose_replace_testing::kRootLabel),
      accumulators);
  // Expands part of the graph before it is shared, so the session starts from a graph that already
  // holds stored states.
  compose_replace_testing::ExpandStates(*clg, 3);
  // Stored under a name of its own; the parameters below select it in place of the fixture's usual
  // graph.
  fixture_.mutable_shared()->StoreResource(
      "clg_compact", std::any(std::shared_ptr<const nlp_fst::StdFst>(clg)));
  ASSERT_TRUE(GraphFixture::BuildSession(
                  GraphFixture::GraphParams("clg_replace_resource: 'clg_compact'"), &session_)
                  .ok());
  const nlp_fst::StdFst* fst = nullptr;
  ASSERT_TRUE(session_.GetResource("g.fst", &fst).ok());
  // The type name shows that the build took the compact branch of UpdateCLGReplace and kept that
  // class for the session graph.
  EXPECT_EQ(fst->Type(), CompactComposeReplaceFst::TypeName());
  EXPECT_NE(fst, clg.get());
  // No pair is configured, so the session graph must still equal the composition over the original
  // class FSTs.
  EXPECT_TRUE(Equivalent(*fst, compose_replace_testing::EagerReference(*parts.left, pairs)));
  EXPECT_NE(WordList(), nullptr);
}

// A class FST with fewer states than the stored expansion refers to in its
// class is refused, not read out of range later.
TEST_F(DynamicDecoderGraphTest, ClassShorterThanTheStoredStatesIsRefused) {
  std::shared_ptr<const nlp_fst::StdFst> full(
      compose_replace_testing::BuildGraph(fixture_.parts()).release());
  // Asks for far more than the 3 of the compact test, so that stored states refer to states of $A
  // beyond the single one its replacement has.
  compose_replace_testing::ExpandStates(*full, 1000);
  fixture_.mutable_shared()->StoreResource("clg_full", std::any(full));
  // The one-state class passes PrepareReplacementFst unchanged, without a lookup of 'nothing', so
  // the refusal can come only from Update.
  const Res status = GraphFixture::BuildSession(
      GraphFixture::GraphParams("clg_replace_resource: 'clg_full' "
                                "replace_pair { non_terminal: '$A' fst_resource: 'one_state' "
                                "symbols_resource: 'nothing' }"),
      &session_);
  EXPECT_EQ(status.code(), INITIALIZATION_ERROR);
  // The non-terminal is named through ShortClassFst; the text is the same as for an empty
  // composition.
  EXPECT_EQ(std::string(status.Message()), "invalid replacement for $A");
}

TEST_F(DynamicDecoderGraphTest, WordListKeysAndClassLabels) {
  // Main symbols (available key 1000), annotation (50), class table (20).
  ASSERT_TRUE(GraphFixture::BuildSession(
                  GraphFixture::GraphParams(
                      "replace_pair { non_terminal: '$A' fst_resource: 'class_a' "
                      "symbols_resource: 'class_a_syms' unique_pron_input: true } "
                      "annotation_symbols_ref: 'annotation'"),
                  &session_)
                  .ok());
  const nlp_fst::SymbolTable* words = WordList();
  ASSERT_NE(words, nullptr);
  EXPECT_EQ(words->Name(), "merged_symbols");
  // The available keys of the three members add up: 1000 + 50 + 20 = 1070.
  EXPECT_EQ(words->AvailableKey(), 1070);
  // Key 1 of the annotation table, shifted by the 1000 of the main symbols.
  EXPECT_EQ(words->Find("tag"), 1001);
  // Key 2 of the class table, shifted by 1000 + 50.
  EXPECT_EQ(words->Find("newword"), 1052);
  // The last key in use: 1050 + 19. The next one, 1070, has no symbol.
  EXPECT_EQ(words->Find(1069), "class_filler");
  EXPECT_EQ(words->Find(1070), "");
  // The class table holds w5 too, but the main symbols come first in the list and win.
  EXPECT_EQ(words->Find("w5"), 5);
  // Without composition the class FST's labels show as relabelled: input
  // into the main symbols (newword, unknown there, keeps its class key 2),
  // output into the word list (w5 keeps its main key).
  const Graph* graph = SessionGraph();
  ASSERT_NE(graph, nullptr);
  // A set, because the check is about which label pairs occur and not how often or in what order.
  std::set<std::pair<int, int>> labels;
  const nlp_fst::StdFst& class_a = graph->GetReplaceFst().GetFst(kClassA);
  for (nlp_fst::StateIterator<nlp_fst::StdFst> siter(class_a); !siter.Done();
       siter.Next()) {
    for (nlp_fst::ArcIterator<nlp_fst::StdFst> aiter(class_a, siter.Value());
         !aiter.Done(); aiter.Next()) {
      labels.emplace(aiter.Value().ilabel, aiter.Value().olabel);
    }
  }
  // The pair {2, 1052} shows that the two sides are relabelled against different tables, while
  // words of the main symbols get the same key on both.
  EXPECT_EQ(labels, (std::set<std::pair<int, int>>{{5, 5}, {2, 1052}, {6, 6}}));

  // A class FST that is used unchanged adds no table: later keys move down.
  ResourceManager other;
  // A second manager is needed because session_ already holds products under "g".
  other.set_parent(fixture_.mutable_shared());
  ASSERT_TRUE(GraphFixture::BuildSession(
                  GraphFixture::GraphParams(
                      "replace_pair { non_terminal: '$B' fst_resource: 'empty' "
                      "symbols_resource: 'annotation' } "
                      "replace_pair { non_terminal: '$A' fst_resource: 'class_a' "
                      "symbols_resource: 'class_a_syms' }"),
                  &other)
                  .ok());
  const nlp_fst::SymbolTable* moved = nullptr;
  ASSERT_TRUE(other.GetResource("g.wordlist", &moved).ok());
  // The pair for $B comes first and names the annotation table, but its empty FST is accepted
  // before that table is added. The class table therefore follows the main symbols directly: 1000
  // + 2 rather than 1052.
  EXPECT_EQ(moved->Find("newword"), 1002);
  // A tag known only to the annotation table is absent from the list.
  EXPECT_EQ(moved->Find("tag"), -1);
  // 1000 + 20, with no share for the annotation.
  EXPECT_EQ(moved->AvailableKey(), 1020);
}

// Builds two sessions from the same shared graph and then walks all three graphs, so that a change
// leaking from one into another would show as a difference from the common reference.
TEST_F(DynamicDecoderGraphTest, NoPairKeepsEveryClassAndSessionsAreSeparate) {
  const Params params = GraphFixture::GraphParams("");
  ResourceManager second;
  second.set_parent(fixture_.mutable_shared());
  ASSERT_TRUE(GraphFixture::BuildSession(params, &session_).ok());
  ASSERT_TRUE(GraphFixture::BuildSession(params, &second).ok());
  const Graph* first_graph = SessionGraph();
  const nlp_fst::StdFst* second_graph = nullptr;
  ASSERT_TRUE(second.GetResource("g.fst", &second_graph).ok());
  const nlp_fst::SymbolTable* second_words = nullptr;
  ASSERT_TRUE(second.GetResource("g.wordlist", &second_words).ok());
  ASSERT_NE(first_graph, nullptr);
  EXPECT_NE(first_graph, second_graph);
  EXPECT_NE(WordList(), second_words);
  // With neither pairs nor annotation, the word list consists of the main symbols alone.
  EXPECT_EQ(WordList()->AvailableKey(), 1000);
  EXPECT_TRUE(Equivalent(*first_graph, fixture_.FileReference()));
  EXPECT_TRUE(Equivalent(*second_graph, fixture_.FileReference()));
  EXPECT_TRUE(Equivalent(fixture_.Clg(), fixture_.FileReference()));
  // The shared graph still lists its own non-terminals, root first, after both updates.
  EXPECT_EQ(fixture_.Clg().NonTerminals(),
            (std::vector<int>{compose_replace_testing::kRootLabel, kClassA, kClassB}));
}

// The graph itself builds without error here; the failure arises while the finished products are
// stored one after another.
TEST_F(DynamicDecoderGraphTest, StoringErrorsKeepEarlierParts) {
  // The replace FST is requested so that there is a product after the one that fails.
  const Params params = GraphFixture::GraphParams("store_replace_fst: true");
  // The word list's name is taken: the graph stays stored, the rest is not.
  std::shared_ptr<const int> taken(new int(1));
  // The entry is an int, which shows that a name clash does not depend on the type of the
  // resource.
  session_.StoreResource("g.wordlist", std::any(taken));
  const Res status = GraphFixture::BuildSession(params, &session_);
  EXPECT_EQ(status.code(), DUPLICATE_RESOURCE);
  EXPECT_EQ(std::string(status.Message()),
            "Duplicate definition for resource 'g.wordlist'");
  const nlp_fst::StdFst* graph = nullptr;
  // The graph was stored before the clash and is not taken back.
  EXPECT_TRUE(session_.GetResource("g.fst", &graph).ok());
  std::any holder;
  // Storing stops at the first error, so the third product is not reached.
  EXPECT_FALSE(session_.GetResource("g.replace_fst", &holder).ok());
  // A second build under the same name fails on the first product.
  EXPECT_EQ(GraphFixture::BuildSession(params, &session_).code(), DUPLICATE_RESOURCE);
}

}  // namespace
}  // namespace vesko
