/*
 * These tests run SemanticTransducer against small FSTs and a symbol table that the fixture puts
 * into a resource manager. They cover failures of Init, the two strings from Transduce, and events
 * read through a scripted input stream. The event test depends on order: each read takes the next
 * object of the script, so its checks follow the script from top to bottom. A last test pins down
 * the word acceptor that Transduce builds from a text.
 */
#include "speech/vesko3/decoder/semantic_transducer.h"

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/portable/fst/string_fst.h"
#include "speech/vesko3/api/recognizer.pb.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/frontend/base/stream_test_util.h"

namespace vesko {
namespace {

using nlp_fst::StdArc;
using testing_util::ParamsWith;
using testing_util::ScriptedStream;

// The words of the semantic FSTs and the texts.
const char* const kWords[] = {"<epsilon>", "call", "mom",           "CALL",
                              "a",         "b",    "c",             "d",
                              "hello",     "X",    "___<scrub>___", "___</scrub>___"};

// Holds the resources for the tests. Streams keep raw pointers into what manager_ stores, so the
// fixture has to outlive them; streams local to a test body do not outlast it.
class SemanticTransducerTest : public ::testing::Test {
 protected:
  SemanticTransducerTest() {
    // Ids follow the array order from 0, so "<epsilon>" must stay first: Transduce treats label 0
    // as no word.
    for (const char* word : kWords) symbols_.AddSymbol(word);
    // One state looping over call:CALL, mom:mom, a:a, b:<scrub>, c:</scrub>
    // and d:d; "hello" is known but maps to nothing.
    nlp_fst::StdVectorFst semantic;
    // The single state is both start and final, and every arc returns to it. Any sequence of words
    // that have an arc composes, and so does an empty text.
    semantic.SetStart(semantic.AddState());
    semantic.SetFinal(0, StdArc::Weight::One());
    const std::pair<const char*, const char*> arcs[] = {
        {"call", "CALL"}, {"mom", "mom"}, {"a", "a"},
        {"b", "___<scrub>___"}, {"c", "___</scrub>___"}, {"d", "d"}};
    for (const auto& [in, out] : arcs) {
      // Each input word has one arc, so a text has at most one path here and the equal weights
      // cannot cause a tie.
      semantic.AddArc(0, StdArc(symbols_.Find(in), symbols_.Find(out), 0.5, 0));
    }
    // Composition matches the output labels of the text against these input labels and needs one
    // of the two sides sorted.
    nlp_fst::ArcSort(&semantic, nlp_fst::ILabelCompare<StdArc>());
    nlp_fst::StdVectorFst cyclic = semantic;
    cyclic.AddArc(0, StdArc(0, symbols_.Find("X"), 1.0, 0));  // an input-epsilon loop
    // Stored under the base type StdFst, the type that Init names in its GetResource call.
    manager_.StoreResource("semantic", std::any(std::shared_ptr<const nlp_fst::StdFst>(
                                           new nlp_fst::StdVectorFst(semantic))));
    manager_.StoreResource("cyclic", std::any(std::shared_ptr<const nlp_fst::StdFst>(
                                         new nlp_fst::StdVectorFst(cyclic))));
    manager_.StoreResource("words", std::any(std::shared_ptr<const nlp_fst::SymbolTable>(
                                        symbols_.Copy())));
  }

  // The manager is set first because Init aborts without one.
  Res Init(SemanticTransducer* stream, const std::string& params) {
    stream->SetResourceManager(&manager_);
    return stream->Init(ParamsWith<SemanticTransducerParams>(params));
  }

  nlp_fst::SymbolTable symbols_;
  ResourceManager manager_;
};

// The first three cases share one status code, so the log text tells them apart. The last two
// check that the manager's own status comes back unchanged: 'absent' was never stored, and 'words'
// holds a symbol table where an FST is asked for.
TEST_F(SemanticTransducerTest, InitFailures) {
  struct Case {
    const char* params;  // null: no extension
    int code;
    // An empty string means that the log is not checked.
    const char* log;
  } cases[] = {
      {nullptr, INITIALIZATION_ERROR, "Must specify SemanticTransducerParams extension"},
      {"symbol_table_ref: 'words'", INITIALIZATION_ERROR, "Must specify semantic_fst_ref"},
      {"semantic_fst_ref: 'semantic'", INITIALIZATION_ERROR, "Must specify symbol_table_ref"},
      {"semantic_fst_ref: 'absent' symbol_table_ref: 'words'", RESOURCE_NOT_DEFINED, ""},
      {"semantic_fst_ref: 'words' symbol_table_ref: 'words'", RESOURCE_TYPE_MISMATCH, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params == nullptr ? "none" : c.params);
    speech::TestLogCapture log;
    SemanticTransducer stream;
    // The fixture's Init helper is not used, as it always adds the extension that the first case
    // leaves out.
    stream.SetResourceManager(&manager_);
    const Res status = c.params == nullptr
                           ? stream.Init(Params())
                           : stream.Init(ParamsWith<SemanticTransducerParams>(c.params));
    EXPECT_EQ(status.code(), c.code) << status;
    if (*c.log != 0) EXPECT_NE(log.Text().find(c.log), std::string::npos) << log.Text();
  }
}

// The rows cover spacing, markers and texts without a path. Extra spaces in "call  mom " leave no
// trace in either string. With 'S' and 'E' as markers, which the table lacks, the scrub symbols
// come out as plain output words and nothing is hidden. "hello" has an id but no arc, while
// "mother" has no id at all; both empty the whole result, including the part for "call".
TEST_F(SemanticTransducerTest, Transduce) {
  struct Case {
    const char* what;
    const char* params;
    const char* text;
    const char* semantic;
    const char* scrubbed;
  } cases[] = {
      {"output labels", "", "call mom", "CALL mom", "call mom"},
      {"with input labels", "include_ilabels: true", "call  mom ", "call CALL mom mom",
       "call mom"},
      {"scrub markers on words 2 and 3", "", "a b c d", "a d", "a {scrubbed} {scrubbed} d"},
      {"markers missing from the table", "scrub_start: 'S' scrub_end: 'E'", "a b c d",
       "a ___<scrub>___ ___</scrub>___ d", "a b c d"},
      {"a known word that does not compose", "", "call hello", "", ""},
      {"an unknown word", "", "call mother", "", ""},
      {"no words", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SemanticTransducer stream;
    ASSERT_TRUE(Init(&stream, absl::StrCat("semantic_fst_ref: 'semantic' symbol_table_ref: "
                                           "'words' ",
                                           c.params))
                    .ok());
    // Old content shows that Transduce clears both strings, also when there is no path.
    std::string semantic = "stale", scrubbed = "stale";
    stream.Transduce(c.text, &semantic, &scrubbed);
    EXPECT_EQ(semantic, c.semantic);
    EXPECT_EQ(scrubbed, c.scrubbed);
  }
}

// An input-epsilon loop makes every composition cyclic: the text counts as
// one that does not compose, with one ERROR line, instead of stopping the
// n-best search.
TEST_F(SemanticTransducerTest, CyclicCompositionGivesNoResult) {
  SemanticTransducer stream;
  ASSERT_TRUE(Init(&stream, "semantic_fst_ref: 'cyclic' symbol_table_ref: 'words'").ok());
  // Capture starts after Init, so the count below covers the lines of Transduce alone.
  speech::TestLogCapture log;
  std::string semantic = "stale", scrubbed = "stale";
  stream.Transduce("call mom", &semantic, &scrubbed);
  EXPECT_EQ(semantic, "");
  EXPECT_EQ(scrubbed, "");
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_NE(log.Text().find("cyclic"), std::string::npos) << log.Text();
}

ObjectPtr FinalEvent(const std::vector<std::string>& texts) {
  RecognitionEvent e;
  for (const std::string& text : texts) e.mutable_result()->add_hypothesis()->set_text(text);
  e.mutable_result()->add_hypothesis();  // without text: left alone
  return std::make_shared<MessageObject<RecognitionEvent>>(e);
}

// Parts (text, stability); a negative stability stays unset.
ObjectPtr PartialEvent(const std::vector<std::pair<std::string, double>>& parts) {
  RecognitionEvent e;
  // An arbitrary value, checked later to show that fields other than the parts survive the copy.
  e.mutable_partial_result()->set_end_time_usec(5);
  for (const auto& [text, stability] : parts) {
    PartialPart* part = e.mutable_partial_result()->add_part();
    part->set_text(text);
    if (stability >= 0) part->set_stability(stability);
  }
  return std::make_shared<MessageObject<RecognitionEvent>>(e);
}

// Flattens the slots into one string, such as "{literal_semantic=CALL mom|call mom}". A second
// slot would lengthen the string, so comparing it also checks that there is just one.
std::string Slot(const SemanticResult& result) {
  std::string text;
  for (const speech::Interpretation& i : result.interpretation()) {
    for (const speech::Slot& s : i.slot()) {
      absl::StrAppend(&text, "{", s.name(), "=", s.value(), "|", s.literal(), "}");
    }
  }
  return text;
}

TEST_F(SemanticTransducerTest, AnnotatesEvents) {
  const ObjectPtr final_event = FinalEvent({"call mom", "call hello"});
  // The first two parts form the stable run. The 0.99 part comes after the 0.5 one and must stay
  // out of it.
  const ObjectPtr partial = PartialEvent({{"call", 0.95}, {" mom", 0.92}, {" a", 0.5}, {" d", 0.99}});
  const ObjectPtr unstable = PartialEvent({{"call", 0.5}, {" mom", 0.99}});
  // The -1 leaves " mom" without a stability, between two stable parts.
  const ObjectPtr no_stability = PartialEvent({{"call", 0.95}, {" mom", -1}, {" a", 0.99}});
  const ObjectPtr empty_event = std::make_shared<MessageObject<RecognitionEvent>>(RecognitionEvent());
  const ObjectPtr decoder = std::make_shared<MessageObject<DecoderEvent>>(DecoderEvent());
  SemanticTransducer stream;
  ASSERT_TRUE(Init(&stream, "semantic_fst_ref: 'semantic' symbol_table_ref: 'words'").ok());
  ASSERT_TRUE(stream
                  .Connect(std::make_shared<ScriptedStream>(std::vector<ObjectPtr>{
                      final_event, partial, unstable, no_stability, empty_event, decoder,
                      nullptr}))
                  .ok());
  auto read = [&stream]() {
    ObjectPtr out;
    EXPECT_TRUE(stream.Read(&out).ok());
    return out;
  };
  // The reference cast throws if the object is not a recognition event. The result points into the
  // object, so that object must stay alive while it is used.
  auto event_of = [](const ObjectPtr& o) -> const RecognitionEvent& {
    return dynamic_cast<const MessageObject<RecognitionEvent>&>(*o).message();
  };

  ObjectPtr out = read();
  ASSERT_NE(out, final_event);
  const RecognitionResult& result = event_of(out).result();
  // Two hypotheses with text and the one without that FinalEvent adds.
  ASSERT_EQ(result.hypothesis_size(), 3);
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
  EXPECT_EQ(Slot(result.hypothesis(0).semantic_result()), "{literal_semantic=CALL mom|call mom}");
  EXPECT_EQ(result.hypothesis(0).scrubbed_text(), "call mom");
  // A text that does not compose still gets the slot, with an empty value.
  EXPECT_EQ(Slot(result.hypothesis(1).semantic_result()), "{literal_semantic=|call hello}");
  EXPECT_TRUE(result.hypothesis(1).has_scrubbed_text());
  EXPECT_EQ(result.hypothesis(1).scrubbed_text(), "");
  EXPECT_FALSE(result.hypothesis(2).has_semantic_result());
  EXPECT_FALSE(result.hypothesis(2).has_scrubbed_text());
  // The event read is not changed.
  EXPECT_FALSE(event_of(final_event).result().hypothesis(0).has_semantic_result());
#pragma clang diagnostic pop

  // The stable prefix [0.95, 0.92] becomes one annotated part.
  const ObjectPtr merged = read();
  const PartialResult& p = event_of(merged).partial_result();
  EXPECT_EQ(p.end_time_usec(), 5);
  ASSERT_EQ(p.part_size(), 3);
  EXPECT_EQ(p.part(0).text(), "call mom");
  // The stability of the last merged part, not of the first or an average.
  EXPECT_EQ(p.part(0).stability(), 0.92);
  EXPECT_EQ(Slot(p.part(0).semantic_result()), "{partial_part=CALL mom|call mom}");
  // Merging two parts into one shifts the rest down, so output part 1 is input part 2.
  EXPECT_EQ(p.part(1).DebugString(), event_of(partial).partial_result().part(2).DebugString());
  EXPECT_EQ(p.part(2).DebugString(), event_of(partial).partial_result().part(3).DebugString());

  // No stable first part: every part copied unchanged.
  const ObjectPtr copied = read();
  EXPECT_EQ(event_of(copied).DebugString(), event_of(unstable).DebugString());
  // A part without stability ends the run.
  const ObjectPtr run_ended = read();
  const PartialResult& q = event_of(run_ended).partial_result();
  ASSERT_EQ(q.part_size(), 3);
  // The run is "call" alone, and the 0.99 part behind the gap is not pulled in.
  EXPECT_EQ(Slot(q.part(0).semantic_result()), "{partial_part=CALL|call}");
  EXPECT_FALSE(q.part(1).has_stability());

  // Everything else passes uncopied.
  EXPECT_EQ(read(), empty_event);
  EXPECT_EQ(read(), decoder);
  // A null in the script is an ordinary object with an OK status; the end of the stream is
  // reported by the status instead.
  EXPECT_EQ(read(), nullptr);
  ObjectPtr end;
  EXPECT_EQ(stream.Read(&end).code(), END_OF_STREAM);
}

// Checks the acceptor directly: three words give a chain of four states, whatever the spacing.
TEST(StringFstTest, AcceptorOfTheWords) {
  nlp_fst::SymbolTable symbols;
  symbols.AddSymbol("<epsilon>");
  symbols.AddSymbol("call");
  symbols.AddSymbol("mom");
  nlp_fst::StringFst words(" call  mother mom", symbols);
  EXPECT_EQ(words.num_missing_words(), 1);
  EXPECT_EQ(words.NumStates(), 4);
  // The acceptor carries labels only, without a reference to the table it was built from.
  EXPECT_EQ(words.InputSymbols(), nullptr);
  std::vector<int> labels;
  for (int s = 0; s < 3; ++s) {
    ASSERT_EQ(words.NumArcs(s), 1u);
    nlp_fst::ArcIterator<nlp_fst::StdVectorFst> arc(words, s);
    EXPECT_EQ(arc.Value().ilabel, arc.Value().olabel);
    labels.push_back(arc.Value().ilabel);
  }
  // The unknown "mother" keeps its place in the chain with kNoLabel. No arc of the semantic FST
  // has that label, which is why a text with an unknown word does not compose.
  EXPECT_EQ(labels, (std::vector<int>{1, nlp_fst::kNoLabel, 2}));
  EXPECT_EQ(words.Final(3), StdArc::Weight::One());
  // Passing false asks for the stored property bits without computing them, so the bit must
  // already be set on the FST.
  EXPECT_TRUE(words.Properties(nlp_fst::kAcceptor, false) & nlp_fst::kAcceptor);

  nlp_fst::StdVectorFst other;
  // The cast selects the assignment from a general FST, which must abort.
  EXPECT_DEATH(words = static_cast<const nlp_fst::StdFst&>(other), "NOT SUPPORTED");
}

}  // namespace
}  // namespace vesko
