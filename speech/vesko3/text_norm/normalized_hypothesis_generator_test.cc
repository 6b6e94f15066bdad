/*
 * Runs the generator from parameters to output protos, mostly over tables of cases. The fixture
 * fills a resource manager with toy normalizers and symbol tables. Each test turns text-format
 * parameters into Params, calls Init on a new generator, and then checks its names and chain or
 * runs partial results, lattices or single hypotheses through it. Results are compared as short
 * strings or single fields, and ERROR lines are captured where the message is part of the expected
 * behaviour. Init has to succeed before the generating calls, and a test that needs a special
 * resource puts it in a child manager so that other cases don't see it.
 */
#include "speech/vesko3/text_norm/normalized_hypothesis_generator.h"

#include <any>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "base/android_log.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/core/loggable.pb.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/logs/logged_meta_data.pb.h"
#include "speech/vesko3/text_norm/contextual_denorm.pb.h"
#include "speech/vesko3/text_norm/identity_runtime_normalizer.h"
#include "speech/vesko3/text_norm/normalized_hypothesis_generator_params.pb.h"
#include "speech/vesko3/text_norm/testing/lattice_paths.h"
#include "speech/vesko3/text_norm/testing/toy_normalizers.h"

namespace vesko {
namespace {

using google::protobuf::TextFormat;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Parts = std::vector<std::pair<std::string, double>>;
using namespace text_norm_testing;  // NOLINT

// The ERROR lines captured, in order, without their source prefix and
// line end.
std::vector<std::string> Errors(const speech::TestLogCapture& log) {
  // Entries of other priorities are skipped, so an exact list compared with this result doesn't
  // break on warnings or info lines.
  std::vector<std::string> out;
  for (const auto& e : log.entries()) {
    if (e.priority != ANDROID_LOG_ERROR) continue;
    // The prefix ends at the first space. For a line without a space, find gives npos, and npos +
    // 1 wraps to 0, so the whole text is kept.
    std::string text = e.text.substr(e.text.find(' ') + 1);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    out.push_back(text);
  }
  return out;
}

// Writes parts as in "[a b]@0.9|[ c]@0.1". The brackets make leading and trailing spaces visible,
// which matters because the space between two parts belongs to the text of one of them. StrCat
// prints at most six significant digits, so 0.9 reads as 0.9.
std::string DescribeParts(const PartialResult& partial) {
  std::vector<std::string> parts;
  for (const PartialPart& p : partial.part()) {
    parts.push_back(absl::StrCat("[", p.text(), "]@", p.stability()));
  }
  return absl::StrJoin(parts, "|");
}

// Sets only texts and stabilities. Without times and a frame step the generator counts 100 frames
// per part, so a test of another length has to set those fields itself.
PartialResult PartialOf(const Parts& parts) {
  PartialResult partial;
  for (const auto& [text, stability] : parts) {
    PartialPart* part = partial.add_part();
    part->set_text(text);
    part->set_stability(stability);
  }
  return partial;
}

// Shared setup for the tests: the names stored here are the ones the parameter strings refer to.
// The word table "words" and the session logger are not set up in this constructor; they come with
// NormalizationResources.
class NormalizedHypothesisGeneratorTest : public testing::Test, public NormalizationResources {
 protected:
  NormalizedHypothesisGeneratorTest() {
    Store("identity", new IdentityRuntimeNormalizer);
    Store("capitalize", new Capitalizer);
    Store("join", new Joiner("new", "york"));
    Store("drop_times", new TimeDropper);
    Store("frame1000", new FrameSetter(1000));
    Store("bang", new Suffixer("!"));
    // Labels follow the order of adding, from 0 for "<eps>" to 3 for "c_1.x_1.y". The phoneme test
    // uses these numbers as input labels, so a new symbol belongs at the end.
    auto hmm = std::make_shared<nlp_fst::SymbolTable>();
    for (const char* s : {"<eps>", "ah_1.2", "b", "c_1.x_1.y"}) hmm->AddSymbol(s);
    // std::any remembers the exact type it was given, so the pointer is converted to
    // pointer-to-const before it is stored. InitErrors covers a table stored through a non-const
    // pointer.
    manager().StoreResource("hmm", std::any(std::shared_ptr<const nlp_fst::SymbolTable>(hmm)));
    auto annotation = std::make_shared<nlp_fst::SymbolTable>();
    annotation->AddSymbol("<tag>");
    manager().StoreResource("annotation",
                            std::any(std::shared_ptr<const nlp_fst::SymbolTable>(annotation)));
  }

  // Parses `own` into the generator's extension and `session` into the session's. The checks are
  // EXPECT because ASSERT can't be used in a function that returns a value, so a typo in a case is
  // reported but the test goes on.
  static Params MakeParams(const std::string& own, const std::string& session = "") {
    Params params;
    auto* generator = params.MutableExtension(NormalizedHypothesisGeneratorParams::id);
    EXPECT_TRUE(TextFormat::ParseFromString(own, generator));
    // Filled in after parsing, so a case can still name its own table. The expected messages in
    // InitErrors contain symbol_table_ref: "words" because of this line.
    if (!generator->has_symbol_table_ref()) generator->set_symbol_table_ref("words");
    EXPECT_TRUE(TextFormat::ParseFromString(
        session, params.MutableExtension(RecognizerSessionParams::id)));
    return params;
  }

  Res Init(NormalizedHypothesisGenerator* generator, const std::string& own,
           const std::string& session = "",
           const std::vector<SharedRuntimeNormalizer>& leading = {},
           const std::vector<SharedRuntimeNormalizer>& trailing = {},
           const ResourceManager* manager = nullptr) {
    // A null manager stands for the fixture's own. The parameter hides the method of the same
    // name, hence this->.
    return generator->Init(MakeParams(own, session), leading, trailing,
                           manager != nullptr ? manager : &this->manager());
  }
};

// Each case changes one thing in an otherwise valid setup. Code 0 means that Init has to succeed,
// which guards the tolerant cases: a mutable word table, and an unknown offensive-word normalizer
// when masking is off.
TEST_F(NormalizedHypothesisGeneratorTest, InitErrors) {
  // A copy of the word table, stored through a pointer to non-const. Init has to accept this type
  // as well as the const one.
  auto mutable_words = std::make_shared<nlp_fst::SymbolTable>(symbols());
  manager().StoreResource("mutable_words", std::any(mutable_words));
  // A child manager keeps the wrongly typed edit out of the other cases. Names it doesn't hold,
  // such as "identity" and "words", are found through the parent, so only the edit itself can
  // fail.
  ResourceManager odd_denorm;
  odd_denorm.set_parent(&manager());
  odd_denorm.StoreResource("contextual_denorm", std::any(std::make_shared<const int>(1)));
  struct Case {
    const char* what;
    std::string own;
    std::string session;
    std::vector<SharedRuntimeNormalizer> leading;
    std::vector<SharedRuntimeNormalizer> trailing;
    const ResourceManager* manager;
    int32_t code;
    std::string message;
  };
  const SharedRuntimeNormalizer identity = std::make_shared<IdentityRuntimeNormalizer>();
  // The last two cases differ only in the session parameters. With mask_offensive_words false the
  // unknown reference is not an error; with the field unset it is, so masking is on by default.
  const std::vector<Case> cases = {
      {"no paths", "max_paths: 0", "", {}, {}, nullptr, INITIALIZATION_ERROR,
       "The num_best and max_paths should > 0: symbol_table_ref: \"words\" max_paths: 0"},
      {"no hypotheses", "num_nbest: 0", "", {}, {}, nullptr, INITIALIZATION_ERROR,
       "The num_best and max_paths should > 0: symbol_table_ref: \"words\" num_nbest: 0"},
      {"null leading", "", "", {identity, nullptr}, {}, nullptr, INITIALIZATION_ERROR,
       "input normalizer is nullptr."},
      {"null trailing", "normalizer_ref: 'identity'", "", {}, {nullptr}, nullptr,
       INITIALIZATION_ERROR, "input normalizer is nullptr."},
      {"unknown normalizer", "normalizer_ref: 'nope'", "", {}, {}, nullptr, RESOURCE_NOT_DEFINED,
       ""},
      {"unknown HMM table", "hmm_symbols_ref: 'nope'", "", {}, {}, nullptr, RESOURCE_NOT_DEFINED,
       ""},
      {"unknown annotation table", "annotation_symbols_ref: 'nope'", "", {}, {}, nullptr,
       RESOURCE_NOT_DEFINED, ""},
      {"a normalizer as the word table", "symbol_table_ref: 'identity'", "", {}, {}, nullptr,
       RESOURCE_TYPE_MISMATCH, ""},
      {"a contextual edit of another type", "normalizer_ref: 'identity'", "", {}, {}, &odd_denorm,
       RESOURCE_TYPE_MISMATCH, ""},
      {"the session's mutable word table", "symbol_table_ref: 'mutable_words'", "", {}, {},
       nullptr, 0, ""},
      {"unknown offensive-word normalizer, not masking", "offensive_word_normalizer_ref: 'nope'",
       "mask_offensive_words: false", {}, {}, nullptr, 0, ""},
      {"unknown offensive-word normalizer, masking", "offensive_word_normalizer_ref: 'nope'", "",
       {}, {}, nullptr, RESOURCE_NOT_DEFINED, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NormalizedHypothesisGenerator generator;
    const Res status = Init(&generator, c.own, c.session, c.leading, c.trailing, c.manager);
    EXPECT_EQ(status.code(), c.code) << status;
    // An empty expected message is a substring of every string, so only the four cases that give a
    // text check the wording.
    EXPECT_THAT(status.Message(), HasSubstr(c.message));
  }
}

// The request's edit of the main chain, and the names logged to the session
// logger.
TEST_F(NormalizedHypothesisGeneratorTest, ContextualDenormalization) {
  // `names` is the whole logged list: the leading normalizer, the edited references, the trailing
  // one and finally the offensive-word chain. `errors` has to match the captured lines exactly and
  // in order.
  struct Case {
    const char* what;
    std::string denorm;  // none when empty
    std::vector<std::string> names;
    std::vector<std::string> errors;
  };
  // In a substitution `in` is the new reference and `out` the one it replaces. In the case with a
  // missing override, the chain stays capitalize, join; the prepend and append make it identity,
  // capitalize, join, frame1000; the substitution turns join into drop_times; and the removal
  // takes out capitalize. What is left is identity, drop_times, frame1000. One bad reference
  // cancels the whole override, while in the other operations only the entry that names it is
  // dropped.
  const std::vector<Case> cases = {
      {"no edit", "", {"unnamed", "capitalize", "join", "unnamed", "bang"}, {}},
      {"clear, and the appends are not applied",
       "list_override { clear_denorm_list: true } ref_to_append: 'identity'",
       {"unnamed", "unnamed", "bang"}, {}},
      {"override", "list_override { denorm_ref: 'identity' denorm_ref: 'drop_times' }",
       {"unnamed", "identity", "drop_times", "unnamed", "bang"}, {}},
      {"override with a missing second reference: the edits apply",
       "list_override { denorm_ref: 'identity' denorm_ref: 'nope' } ref_to_prepend: 'identity' "
       "ref_to_append: 'frame1000' substitution { in: 'drop_times' out: 'join' } "
       "ref_to_remove: 'capitalize'",
       {"unnamed", "identity", "drop_times", "frame1000", "unnamed", "bang"},
       {"Non-Existent normalizer ref: \"nope\" for operation type \"override\"",
        "cancelling denorm-override instruction due to unavailable reference."}},
      {"a substitution whose replacement is missing",
       "substitution { in: 'nope' out: 'join' } substitution { in: 'identity' out: 'capitalize' }",
       {"unnamed", "identity", "join", "unnamed", "bang"},
       {"Non-Existent normalizer ref: \"nope\" for operation type \"substitution\""}},
      {"prepends keep their order; a missing one is left out",
       "ref_to_prepend: 'drop_times' ref_to_prepend: 'nope' ref_to_prepend: 'identity' "
       "ref_to_append: 'none'",
       {"unnamed", "drop_times", "identity", "capitalize", "join", "unnamed", "bang"},
       {"Non-Existent normalizer ref: \"nope\" for operation type \"prepend\"",
        "Non-Existent normalizer ref: \"none\" for operation type \"append\""}},
  };
  // Both are logged as "unnamed", since they are passed in as objects and not by reference. The
  // names alone can't tell them apart, so the pointers are compared further down.
  const SharedRuntimeNormalizer leading = std::make_shared<IdentityRuntimeNormalizer>();
  const SharedRuntimeNormalizer trailing = std::make_shared<Suffixer>("?");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new child manager for each case, so an edit from one case can't reach the next. The case
    // without an edit stores nothing, which also checks that a missing "contextual_denorm" is not
    // an error.
    ResourceManager session;
    session.set_parent(&manager());
    if (!c.denorm.empty()) {
      auto denorm = std::make_shared<ContextualDenorm>();
      ASSERT_TRUE(TextFormat::ParseFromString(c.denorm, denorm.get()));
      session.StoreResource("contextual_denorm",
                            std::any(std::shared_ptr<const ContextualDenorm>(denorm)));
    }
    // The logger belongs to the fixture and collects entries over all cases, so the check below is
    // for growth by one and not for a total.
    const size_t logged_before = logger().Snapshot().size();
    speech::TestLogCapture log;
    NormalizedHypothesisGenerator generator;
    ASSERT_TRUE(Init(&generator,
                     "normalizer_ref: 'capitalize' normalizer_ref: 'join' "
                     "offensive_word_normalizer_ref: 'bang'",
                     "", {leading}, {trailing}, &session)
                    .ok());
    EXPECT_THAT(Errors(log), ElementsAreArray(c.errors));
    EXPECT_THAT(generator.logged_names(), ElementsAreArray(c.names));
    // The main chain: the leading normalizer, the edited references, the
    // trailing one.
    EXPECT_EQ(generator.normalizers().normalizers().size(), c.names.size() - 1);
    // Pointer equality shows that the edits stay between the leading and the trailing normalizer.
    // Even a cleared list keeps these two, in this order.
    EXPECT_EQ(generator.normalizers().normalizers().front(), leading.get());
    EXPECT_EQ(generator.normalizers().normalizers().back(), trailing.get());

    const std::deque<Loggable> logged = logger().Snapshot();
    // One Init writes exactly one entry. The ASSERTs come before GetExtension so that the names
    // are read from the right kind of entry.
    ASSERT_EQ(logged.size(), logged_before + 1);
    ASSERT_TRUE(logged.back().HasExtension(LoggedMetaData::log_id));
    const auto& names = logged.back().GetExtension(LoggedMetaData::log_id).denorm_log();
    EXPECT_THAT(std::vector<std::string>(names.denorm_ref_name().begin(),
                                         names.denorm_ref_name().end()),
                ElementsAreArray(c.names));
  }
}

// Each case gives the parts, the committed context and the expected regrouping. The parts are
// joined and normalized as one text, and the frames of each resulting word then decide which
// part's stability it gets.
TEST_F(NormalizedHypothesisGeneratorTest, PartialParts) {
  struct Case {
    const char* what;
    std::string own;
    Parts parts;
    NormalizationContext context;
    std::string expected;
    bool degraded;
  };
  // No frame step is set, so each part counts 100 frames. "new" and "york" cover frames 0 to 200,
  // and the joined word ends in the second part and takes 0.5. With two parts there are 200 frames
  // in all, so words set to frame 1000 fall past the end and go to the last part. When the word
  // count no longer fits, the single part gets 0.1, the stability of the last part and here also
  // the lowest.
  const std::vector<Case> cases = {
      {"no normalizers: unchanged", "", {{"a ", 0.9}, {" b", 0.5}}, {}, "[a ]@0.9|[ b]@0.5",
       false},
      {"equal stabilities share a part", "normalizer_ref: 'identity'",
       {{"a", 0.9}, {" b ", 0.9}, {"c", 0.1}}, {}, "[a b]@0.9|[ c]@0.1", false},
      {"a continuation of the context starts with a space", "normalizer_ref: 'capitalize'",
       {{"world", 0.5}}, {"hello", "Hello"}, "[ world]@0.5", false},
      {"a joined word takes the part it ends in", "normalizer_ref: 'join'",
       {{"new", 0.9}, {"york", 0.5}, {"c", 0.1}}, {}, "[new_york]@0.5|[ c]@0.1", false},
      {"word frames past the parts: the last part", "normalizer_ref: 'frame1000'",
       {{"a", 0.9}, {"b", 0.5}}, {}, "[a b]@0.5", false},
      {"a change in the word count: one part", "normalizer_ref: 'drop_times'",
       {{"new", 0.9}, {"york", 0.5}, {"c", 0.1}}, {}, "[new-york-c]@0.1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NormalizedHypothesisGenerator generator;
    ASSERT_TRUE(Init(&generator, c.own).ok());
    PartialResult partial = PartialOf(c.parts);
    // An otherwise unrelated field, used to check that replacing the parts leaves the rest of the
    // message alone.
    partial.set_end_time_usec(77);
    speech::TestLogCapture log;
    ASSERT_TRUE(generator.NormalizePartialParts(c.context, &partial).ok());
    EXPECT_EQ(DescribeParts(partial), c.expected);
    EXPECT_EQ(partial.end_time_usec(), 77);
    if (c.degraded) {
      EXPECT_THAT(Errors(log),
                  ElementsAre("IncrementalNorm used with a normalizer that doesn't support word "
                              "timing information.  Streaming results are degraded. "
                              "renormalized_words: new-york-c (size: 1) decoded_words:  (size: "
                              "0)"));
    } else {
      EXPECT_THAT(Errors(log), ElementsAre());
    }
  }
  NormalizedHypothesisGenerator generator;
  ASSERT_TRUE(Init(&generator, "").ok());
  // The generator has no normalizers here, so a null partial result is an error even when there
  // would be nothing to normalize.
  EXPECT_EQ(generator.NormalizePartialParts({}, nullptr).code(), UNEXPECTED_INPUT);
}

TEST_F(NormalizedHypothesisGeneratorTest, FramesPerPart) {
  struct Case {
    int64_t duration_usec;
    int64_t step_msec;  // unset when negative
    int parts;
    int64_t expected;
  };
  // 30 s at 10 ms is 3000 frames, or 1000 for each of three parts; 600 ms is 60 frames, or 20
  // each. These two cases tell a computed value from the fallback, since 3 s gives 100 either way.
  // In the last case 29999 / 10 / 3 is 999, just under the limit of 1000, so the fallback applies.
  const std::vector<Case> cases = {
      {3000000, 10, 3, 100},   // 3 s at 10 ms
      {3000000, -1, 3, 100},   // no frame step
      {3000000, 0, 3, 100},
      {30000000, 10, 3, 1000},
      {600000, 10, 3, 20},
      {29999, 10, 3, 100},     // below 1000 per part
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.duration_usec);
    PartialResult partial = PartialOf(Parts(c.parts, {"a", 0.5}));
    // The start is not zero, so the duration has to be end minus start. Taking the end time alone
    // would break the last case: 30999 / 10 / 3 is 1033, which is over the limit.
    partial.set_start_time_usec(1000);
    partial.set_end_time_usec(1000 + c.duration_usec);
    // A negative step leaves the field unset, which is a different input from an explicit 0. Both
    // have to give 100.
    if (c.step_msec >= 0) partial.set_frame_step_msec(c.step_msec);
    EXPECT_EQ(NormalizedHypothesisGenerator::FramesPerPart(partial), c.expected);
  }
  // With 20 frames per part, a joined word ending at frame 40 takes part 1.
  NormalizedHypothesisGenerator generator;
  ASSERT_TRUE(Init(&generator, "normalizer_ref: 'join'").ok());
  PartialResult partial = PartialOf({{"new", 0.9}, {"york", 0.5}, {"c", 0.1}});
  // The start time is unset and reads as 0, so 600000 usec at 10 ms are 60 frames over three
  // parts. The result equals the one for 100 frames per part in PartialParts: the grouping doesn't
  // depend on the length chosen.
  partial.set_end_time_usec(600000);
  partial.set_frame_step_msec(10);
  ASSERT_TRUE(generator.NormalizePartialParts({}, &partial).ok());
  EXPECT_EQ(DescribeParts(partial), "[new_york]@0.5|[ c]@0.1");
}

TEST_F(NormalizedHypothesisGeneratorTest, LatticeDifferencesOfThisBuild) {
  NormalizedHypothesisGenerator generator;
  ASSERT_TRUE(Init(&generator, "normalizer_ref: 'identity'").ok());

  // A cyclic lattice is an error status.
  auto cyclic = LatticeOfWords(symbols(), {{"a", "b"}});
  // An epsilon arc of weight One from state 2 back to state 1 closes a loop, so the states have no
  // topological order and the n-best can't be built.
  cyclic.AddArc(2, nlp_fst::StdLatticeArc(0, 0, nlp_fst::StdLatticeWeight::One(), 1));
  RecognitionResult result;
  speech::TestLogCapture log;
  NormalizationContext context;
  const Res status = generator.GenerateFromLattice(cyclic, &context, nullptr, &result);
  EXPECT_EQ(status.code(), GENERIC_STREAM_FAILURE);
  EXPECT_STREQ(status.Message(), "Unable to create NBestFst, this is probably a cyclic FST.");
  EXPECT_THAT(Errors(log), ElementsAre("TopSort failed due to cyclic FST. Cannot initialize "
                                       "NBestFst.",
                                       "Unable to init NBestFstImpl."));

  // Arc times run forward before the words are built.
  const auto lattice = LatticeOf(
      symbols(), {{{"hello", 1, 0, 0, 10}, {"world", 0, 0, 5, 8}, {"a", 0, 0, 20, 30},
                   {"b", 0, 0, 3, 3}}});
  // The same result and context are used again after the failed call. Clearing the result removes
  // any old hypothesis that could influence the new one.
  result.Clear();
  ASSERT_TRUE(generator.GenerateFromLattice(lattice, &context, nullptr, &result).ok());
  ASSERT_EQ(result.hypothesis_size(), 1);
  std::vector<std::string> spans;
  for (const auto& s : result.hypothesis(0).word_align().segment()) {
    spans.push_back(absl::StrCat(s.olabel_str(), ":", s.start(), "-", s.end()));
  }
  // A time earlier than the latest one seen so far is raised to it. "world" comes in as 5-8 after
  // "hello" ended at 10 and becomes 10-10; "a" at 20-30 is kept; "b" at 3-3 becomes 30-30. Starts
  // and ends therefore never decrease along the path.
  EXPECT_THAT(spans, ElementsAre("hello:0-10", "world:10-10", "a:20-30", "b:30-30"));
  EXPECT_EQ(context.prenorm_text, "hello world a b");

  // An empty n-best while the old top hypothesis had text.
  RecognitionResult old_text;
  // A lattice without states gives no hypothesis. Together with a non-empty old text this has to
  // be reported as a failure, so that recognized text is not silently lost.
  old_text.add_hypothesis()->set_text("hello");
  EXPECT_EQ(generator
                .GenerateFromLattice(nlp_fst::VectorFst<nlp_fst::StdLatticeArc>(), &context,
                                     nullptr, &old_text)
                .code(),
            GENERIC_STREAM_FAILURE);
}

// The cost is filled in only when the flag is set and an annotation table is named; each of the
// two alone leaves the field unset.
TEST_F(NormalizedHypothesisGeneratorTest, LmCostWithoutRescoring) {
  struct Case {
    std::string own;
    bool filled;
  };
  const std::vector<Case> cases = {
      {"compute_lm_cost_without_rescoring: true annotation_symbols_ref: 'annotation'", true},
      {"annotation_symbols_ref: 'annotation'", false},
      {"compute_lm_cost_without_rescoring: true", false},
  };
  // The third value of each entry is the LM cost. All three add up to 1 + 5 + 1.5 = 7.5; without
  // "<tag>", which is in the annotation table, 1 + 1.5 = 2.5 remains.
  const auto lattice = LatticeOf(symbols(), {{{"hello", 1, 1, 0, 10}, {"<tag>", 0, 5, 10, 10},
                                              {"world", 0, 1.5, 10, 20}}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.own);
    NormalizedHypothesisGenerator generator;
    ASSERT_TRUE(Init(&generator, c.own).ok());
    RecognitionResult result;
    // Both the context and the alternates builder may be null.
    ASSERT_TRUE(generator.GenerateFromLattice(lattice, nullptr, nullptr, &result).ok());
    ASSERT_EQ(result.hypothesis_size(), 1);
    const Hypothesis& hyp = result.hypothesis(0);
    EXPECT_FLOAT_EQ(hyp.lm_cost(), 7.5f);
    EXPECT_EQ(hyp.has_lm_cost_without_rescoring(), c.filled);
    if (c.filled) EXPECT_FLOAT_EQ(hyp.lm_cost_without_rescoring(), 2.5f);
  }
}

// Checks what is carried over from the old top hypothesis into the new result: phonemes, the
// hypothesis confidence and the word confidences.
TEST_F(NormalizedHypothesisGeneratorTest, PhonemesConfidencesAndNbestCount) {
  NormalizedHypothesisGenerator generator;
  speech::TestLogCapture log;
  // A session num_nbest of 0 is only logged, and one hypothesis is still produced. The same value
  // in the generator's own parameters makes Init fail, as InitErrors shows.
  ASSERT_TRUE(
      Init(&generator, "normalizer_ref: 'join' hmm_symbols_ref: 'hmm'", "num_nbest: 0").ok());
  EXPECT_THAT(Errors(log), ElementsAre("Client is setting session.num_nbest to 0"));

  // The old top hypothesis: other words, a confidence, word confidences and
  // a state alignment.
  RecognitionResult result;
  Hypothesis* old = result.add_hypothesis();
  // The text differs from each path of the lattice, so no new hypothesis matches the old one and
  // the confidence has to come through the logged fallback.
  old->set_text("other words");
  old->set_prenorm_text("other words");
  old->set_confidence(0.8f);
  // Three segments, as many as the top path "new york c" has words. For new_york the mean is (0.4
  // + 0.6) / 2 = 0.5, while the 0 for "c" counts as no confidence and gives way to 0.8.
  for (float confidence : {0.4f, 0.6f, 0.0f}) {
    old->mutable_word_align()->add_segment()->set_confidence(confidence);
  }
  // Label 0 is epsilon and yields no phoneme. Of the other symbols only the part before the first
  // underscore is kept: "ah_1.2" gives "ah" and "c_1.x_1.y" gives "c".
  for (int ilabel : {1, 0, 2, 3}) old->mutable_state_align()->add_segment()->set_ilabel(ilabel);
  const auto lattice = LatticeOfWords(symbols(), {{"new", "york", "c"}, {"a", "b"}});
  // Drops the message logged by Init, so the text check below sees only what the generating call
  // wrote.
  log.Clear();
  ASSERT_TRUE(generator.GenerateFromLattice(lattice, nullptr, nullptr, &result).ok());
  EXPECT_THAT(result.phoneme(), ElementsAre("ah", "b", "c"));
  ASSERT_EQ(result.hypothesis_size(), 1);  // num_nbest 0 counts as 1
  const Hypothesis& top = result.hypothesis(0);
  EXPECT_EQ(top.text(), "new_york c");
  EXPECT_FLOAT_EQ(top.confidence(), 0.8f);
  EXPECT_THAT(log.Text(), HasSubstr("Copy over the confidence from non-matched hypothesis"));
  // new_york: the mean of its words' confidences; c (confidence 0): the
  // hypothesis confidence.
  ASSERT_EQ(top.normalized_word_align().segment_size(), 2);
  EXPECT_FLOAT_EQ(top.normalized_word_align().segment(0).confidence(), 0.5f);
  EXPECT_FLOAT_EQ(top.normalized_word_align().segment(1).confidence(), 0.8f);
}

TEST_F(NormalizedHypothesisGeneratorTest, NormalizeHypothesis) {
  NormalizedHypothesisGenerator generator;
  ASSERT_TRUE(Init(&generator, "normalizer_ref: 'capitalize'").ok());
  Hypothesis hyp;
  // The phone alignment takes precedence over the text, so this word must not turn up in the
  // output.
  hyp.set_text("ignored");
  AlignmentProto* align = hyp.mutable_phone_align();
  align->set_frame_duration(0.03f);
  int frame = 0;
  // Only "hello" and "world" are words to normalize. The sentence mark, the pause and the segment
  // with label 0 are left out of the text but still take up their frames.
  for (const char* word : {"<S>", "hello", "{pause}", "", "world"}) {
    AlignmentProto::Segment* segment = align->add_segment();
    segment->set_olabel(word[0] == '\0' ? 0 : static_cast<int32_t>(symbols().Find(word)));
    segment->set_olabel_str(word);
    segment->set_start(frame);
    // Sets the end and moves on to the next start. Each segment is 5 frames long, so "world" is
    // the fifth one, at 20-25, which gives the start of 20 checked below.
    segment->set_end(frame += 5);
  }
  NormalizationContext context{"a", "A"};
  ASSERT_TRUE(generator.NormalizeHypothesis(&context, &hyp).ok());
  EXPECT_EQ(hyp.prenorm_text(), "hello world");
  EXPECT_EQ(hyp.text(), " hello world");  // continues "A"
  EXPECT_EQ(context.prenorm_text, "hello world");
  // The context is replaced and not extended: the old "a" and "A" are gone, and the space that
  // joins the new text to them is not stored.
  EXPECT_EQ(context.normalized_text, "hello world");
  ASSERT_EQ(hyp.normalized_word_align().segment_size(), 2);
  EXPECT_EQ(hyp.normalized_word_align().segment(1).start(), 20);
  EXPECT_FLOAT_EQ(hyp.normalized_word_align().frame_duration(), 0.03f);

  // Without a phone alignment the text is normalized; alone without context.
  Hypothesis plain;
  plain.set_text("hello");
  ASSERT_TRUE(generator.NormalizeHypothesis(nullptr, &plain).ok());
  // Without a context the text starts a sentence, so it is capitalized and has no leading space,
  // unlike the continuation above.
  EXPECT_EQ(plain.text(), "Hello");
  EXPECT_EQ(plain.prenorm_text(), "hello");
  // A null hypothesis is accepted as nothing to do, whereas NormalizePartialParts returns an error
  // for a null partial result.
  EXPECT_TRUE(generator.NormalizeHypothesis(&context, nullptr).ok());
}

}  // namespace
}  // namespace vesko
