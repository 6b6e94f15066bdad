/*
 * Drives the normalizing stream end to end: a test builds parameters as text protos, initializes a
 * stream against a resource manager filled with toy normalizers, feeds it one object at a time and
 * compares the event that comes out. Lattices are built in memory and passed as serialized bytes,
 * the form in which events carry them. The order of reads within a test matters, because a stream
 * keeps the context of earlier results and later texts depend on it. The last test swaps the toys
 * for byte-rewriting rules and pins a large result down to its serialized bytes.
 */
#include "speech/vesko3/text_norm/incremental_norm.h"

#include <any>
#include <cstdint>
#include <filesystem>
#include <random>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "google/protobuf/io/coded_stream.h"
#include "google/protobuf/io/zero_copy_stream_impl_lite.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/portable/fst/nlp_fst.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/frontend/base/stream_test_util.h"
#include "speech/vesko3/fst/testing/fst_test_files.h"
#include "speech/vesko3/text_norm/fst_normalizer.h"
#include "speech/vesko3/text_norm/fst_normalizer_params.pb.h"
#include "speech/vesko3/text_norm/testing/toy_normalizers.h"
#include "speech/vesko3/text_norm/text_norm_test_util.h"

namespace vesko {
namespace {

using google::protobuf::TextFormat;
using nlp_fst::StdLatticeArc;
using nlp_fst::StdLatticeWeight;
using Parts = std::vector<std::pair<std::string, double>>;
using namespace text_norm_testing;  // NOLINT

// Holds what Init demands beyond the session extension: a symbol table reference and an alternates
// config with a generator config. Cases append their own fields to this text, so the two are
// parsed as one message.
constexpr char kOwnParams[] = R"pb(
  symbol_table_ref: "words"
  alternates_config { generator_config { name: "NbestAlternatesGenerator" } }
)pb";

// The manager and its resources belong to the fixture, while the streams are locals of the test
// bodies, so a stream is destroyed before the resources it refers to.
class IncrementalNormTest : public testing::Test {
 protected:
  IncrementalNormTest() {
    // The order fixes the labels: the first symbol takes 0, which an FST reads as epsilon, so
    // "hello" is 3 and "c" is 7. The cyclic lattice further down uses 3 directly.
    for (const char* w : {"<epsilon>", "<S>", "</S>", "hello", "world", "a", "b", "c"}) {
      symbols_->AddSymbol(w);
    }
    // The any holds a shared_ptr to a const table, and any_cast matches the exact type, so the
    // constness has to be spelled out here.
    manager_.StoreResource("words",
                           std::any(std::shared_ptr<const nlp_fst::SymbolTable>(symbols_)));
    Store("capitalize", new Capitalizer);
    Store("join", new Joiner("new", "york"));
    Store("drop_times", new TimeDropper);
    Store("frame0", new FrameSetter(0));
    Store("frame1000", new FrameSetter(1000));
    Store("bang", new Suffixer("!"));
    Store("star", new Suffixer("*"));
  }

  // Takes ownership of the normalizer. The pointer is converted to the base class before it enters
  // the any, since a shared_ptr to the derived class would be another type to any_cast and a
  // lookup by the base type would fail.
  void Store(const std::string& name, RuntimeNormalizer* normalizer) {
    manager_.StoreResource(name, std::any(std::shared_ptr<const RuntimeNormalizer>(normalizer)));
  }

  // Parameters of the stream: kOwnParams plus `own`, and the session's.
  static Params MakeParams(const std::string& own, const std::string& session = "") {
    Params params;
    // A malformed case string shows up here as a failed expectation, not later as a puzzling Init
    // result.
    EXPECT_TRUE(TextFormat::ParseFromString(absl::StrCat(kOwnParams, own),
                                            params.MutableExtension(IncrementalNormParams::id)));
    // Asking for the mutable extension makes it present even when the session text is empty, so a
    // default session still counts as specified.
    EXPECT_TRUE(TextFormat::ParseFromString(
        session, params.MutableExtension(RecognizerSessionParams::id)));
    return params;
  }

  // The manager goes in before Init, because Init resolves the normalizer and symbol table
  // references through it.
  Res Init(IncrementalNorm* stream, const Params& params) {
    stream->SetResourceManager(&manager_);
    return stream->Init(params);
  }

  // The serialized lattice of `paths` (each a list of words, 10 frames
  // each), path i costing i + 1.
  std::string LatticeBytes(const std::vector<std::vector<std::string>>& paths) const {
    // The paths share just the start state. Words common to two paths are not merged, so {"a",
    // "b"} and {"a", "c"} give two separate arcs for "a".
    nlp_fst::VectorFst<StdLatticeArc> lattice;
    const int start = lattice.AddState();
    lattice.SetStart(start);
    for (size_t i = 0; i < paths.size(); ++i) {
      int from = start;
      uint32_t frame = 0;
      for (const std::string& w : paths[i]) {
        const int to = lattice.AddState();
        const int label = static_cast<int>(symbols_->Find(w));
        // The weight sits on the arcs, so it adds up along a path: two words on path 0 total 1 + 1
        // = 2, and two words on path 1 total 2 + 2 = 4. Earlier paths of equal length are
        // therefore the better ones. The last two weight arguments are the word's first and end
        // frame, 0 and 10 for the first word, 10 and 20 for the second.
        lattice.AddArc(from, StdLatticeArc(label, label,
                                           StdLatticeWeight(i + 1.0f, 0, frame, frame + 10), to));
        frame += 10;
        from = to;
      }
      // An empty word list would make the start state itself final, which is a lattice with one
      // empty path.
      lattice.SetFinal(from, StdLatticeWeight::One());
    }
    std::ostringstream out;
    lattice.Write(out, nlp_fst::FstWriteOptions());
    return out.str();
  }

  ResourceManager manager_;
  // Owned by the shared_ptr made in the constructor, not by this member. It stays here so that
  // LatticeBytes can look up labels in the same table the stream uses, and it must not be deleted.
  nlp_fst::SymbolTable* symbols_ = new nlp_fst::SymbolTable;
};

// Copies the event into the object, so a test can go on changing its own event and wrap it again.
ObjectPtr Wrap(const RecognitionEvent& event) {
  return std::make_shared<MessageObject<RecognitionEvent>>(event);
}

RecognitionEvent PartialEvent(const Parts& parts) {
  RecognitionEvent event;
  PartialResult* partial = event.mutable_partial_result();
  // An arbitrary nonzero value, there to show that fields outside the parts survive the rewrite.
  partial->set_end_time_usec(77);
  for (const auto& [text, stability] : parts) {
    PartialPart* part = partial->add_part();
    part->set_text(text);
    part->set_stability(stability);
  }
  return event;
}

// Puts the text in brackets so that leading and trailing spaces show in a failure: parts "hello "
// at 0.9 and " world" at 0.5 become "[hello ]@0.9|[ world]@0.5".
std::string DescribeParts(const RecognitionEvent& event) {
  std::vector<std::string> parts;
  for (const PartialPart& p : event.partial_result().part()) {
    parts.push_back(absl::StrCat("[", p.text(), "]@", p.stability()));
  }
  return absl::StrJoin(parts, "|");
}

// An input whose next object the test sets before each read.
class FeedStream : public InputStream {
 public:
  Res Read(ObjectPtr* out) override {
    // A feed that was not refilled reports the end of the stream, which is how a test can read
    // past its last object.
    if (next_ == nullptr) return END_OF_STREAM;
    *out = std::move(next_);
    next_ = nullptr;
    return Res();
  }
  void Feed(ObjectPtr object) { next_ = std::move(object); }

 private:
  ObjectPtr next_;
};

// Reads one object from the stream after feeding `input`; the stream is
// connected to a feed on first use.
Res ReadOne(IncrementalNorm* stream, ObjectPtr input, ObjectPtr* out) {
  // Keyed by the stream's address and kept for the whole process, since the map is allocated once
  // and not deleted.
  static std::map<IncrementalNorm*, std::shared_ptr<FeedStream>>* feeds =
      new std::map<IncrementalNorm*, std::shared_ptr<FeedStream>>;
  std::shared_ptr<FeedStream>& feed = (*feeds)[stream];
  // A later stream can be built at the address of a destroyed one. The old stream's reference to
  // its feed is gone by then, so a count of 1 means only the map still holds it, and the new
  // stream needs a feed of its own. While the stream lives, the count is higher and the connection
  // is reused.
  if (feed == nullptr || feed.use_count() == 1) {
    feed = std::make_shared<FeedStream>();
    EXPECT_TRUE(stream->Connect(feed).ok());
  }
  // The feed has one slot, so the object must be read before another is fed, or it is replaced.
  feed->Feed(std::move(input));
  return stream->Read(out);
}

// The reference points into the object, so it is valid only while some ObjectPtr still holds it.
// Reading again into the same slot can end its life.
const RecognitionEvent& EventOf(const ObjectPtr& object) {
  const auto* wrapped = dynamic_cast<const MessageObject<RecognitionEvent>*>(object.get());
  EXPECT_NE(wrapped, nullptr);
  return wrapped->message();
}

TEST_F(IncrementalNormTest, InitChecks) {
  struct Case {
    const char* what;
    Params params;
    int32_t code;
    const char* log;
  };
  // Built from empty parameters instead of by clearing, so the session extension is truly absent
  // and not merely empty.
  Params no_session;
  *no_session.MutableExtension(IncrementalNormParams::id) =
      MakeParams("").GetExtension(IncrementalNormParams::id);
  Params no_own;
  // Creates an empty session extension, so the check for it passes and the missing own extension
  // is what Init reports.
  no_own.MutableExtension(RecognizerSessionParams::id);
  Params no_table = MakeParams("");
  no_table.MutableExtension(IncrementalNormParams::id)->clear_symbol_table_ref();
  Params no_alternates = MakeParams("");
  no_alternates.MutableExtension(IncrementalNormParams::id)->clear_alternates_config();
  Params no_generator = MakeParams("");
  no_generator.MutableExtension(IncrementalNormParams::id)
      ->mutable_alternates_config()
      ->clear_generator_config();
  Params other_table = MakeParams("");
  // The name exists in the manager but holds a normalizer, so the lookup succeeds and the type is
  // what fails. An unknown name would give RESOURCE_NOT_DEFINED instead.
  other_table.MutableExtension(IncrementalNormParams::id)->set_symbol_table_ref("capitalize");
  const std::vector<Case> cases = {
      {"no session", no_session, INITIALIZATION_ERROR,
       "Must specify a RecognizerSessionParams extension"},
      {"no own", no_own, INITIALIZATION_ERROR, "Must specify IncrementalNormParams extension"},
      {"no table", no_table, INITIALIZATION_ERROR, "Must specify symbol_table_ref"},
      {"no alternates", no_alternates, INITIALIZATION_ERROR, "Must specify alternates_config"},
      {"no generator (alternates never asked for)", no_generator, INITIALIZATION_ERROR,
       "Must specify alternates_config.generator_config()"},
      {"unknown normalizer", MakeParams("normalizer_ref: 'nope'"), RESOURCE_NOT_DEFINED, ""},
      {"unknown offensive normalizer, masking", MakeParams("offensive_word_normalizer_ref: 'nope'"),
       RESOURCE_NOT_DEFINED, ""},
      {"unknown offensive normalizer, not masking",
       MakeParams("offensive_word_normalizer_ref: 'nope'", "mask_offensive_words: false"), 0, ""},
      {"table of another type", other_table, RESOURCE_TYPE_MISMATCH, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh capture for each case, so a message logged by an earlier case cannot satisfy a later
    // one.
    speech::TestLogCapture log;
    IncrementalNorm stream;
    EXPECT_EQ(Init(&stream, c.params).code(), c.code);
    // Finding an empty string succeeds at position 0, so cases with an empty log field accept
    // whatever was logged.
    EXPECT_NE(log.Text().find(c.log), std::string::npos) << log.Text();
  }
}

// Every case sends a single partial event through a new stream, so there is no earlier context and
// the first word counts as the start of the text.
TEST_F(IncrementalNormTest, PartialEventsInAndOut) {
  struct Case {
    const char* what;
    std::string own;
    Parts parts;
    std::string expected;
  };
  // Expected strings show how words are handed back to parts. In the joined case "new_york" ends
  // at frame 200 and goes to part 1 with stability 0.5; part 0 is left empty and disappears, and
  // "city" stays in part 2 at 0.1. Where two neighbouring parts have equal stability, as "a" and
  // "b" at 0.5, they come out as one.
  const std::vector<Case> cases = {
      {"no normalizers: unchanged", "", {{"hello ", 0.9}, {" world", 0.5}},
       "[hello ]@0.9|[ world]@0.5"},
      {"spaces trimmed, parts kept", "normalizer_ref: 'capitalize'",
       {{"hello ", 0.9}, {" world", 0.5}}, "[Hello]@0.9|[ world]@0.5"},
      {"equal stabilities collected", "normalizer_ref: 'capitalize'",
       {{"a", 0.5}, {"b", 0.5}, {"c", 0.1}}, "[A b]@0.5|[ c]@0.1"},
      {"a joined word ending at frame 200 takes part 1", "normalizer_ref: 'join'",
       {{"new", 0.9}, {"york", 0.5}, {"city", 0.1}}, "[new_york]@0.5|[ city]@0.1"},
      {"a normalizer dropping times: one part, last stability", "normalizer_ref: 'drop_times'",
       {{"new", 0.9}, {"york", 0.5}, {"city", 0.1}}, "[new-york-city]@0.1"},
      {"end frame 0 joins the first part", "normalizer_ref: 'frame0'",
       {{"a", 0.9}, {"b", 0.5}}, "[a b]@0.9"},
      {"an end frame past the parts joins the last", "normalizer_ref: 'frame1000'",
       {{"a", 0.9}, {"b", 0.5}}, "[a b]@0.5"},
      {"offensive-word normalizers run after the main ones",
       "normalizer_ref: 'capitalize' offensive_word_normalizer_ref: 'bang'", {{"a", 0.9}},
       "[A!]@0.9"},
      {"offensive-word normalizers not run without masking",
       "normalizer_ref: 'capitalize' offensive_word_normalizer_ref: 'bang'", {{"a", 0.9}},
       "[A]@0.9"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    speech::TestLogCapture log;
    IncrementalNorm stream;
    // Masking is turned off for the last case alone, by position. Its parameters and input match
    // the case before it, so the missing "!" can come only from the session flag. A case added
    // after it would take over this role.
    const bool no_mask = i == cases.size() - 1;
    ASSERT_TRUE(Init(&stream, MakeParams(c.own, no_mask ? "mask_offensive_words: false" : "")).ok());
    // Kept in a variable so the input can be compared with the output and checked for changes
    // after the read.
    const ObjectPtr input = Wrap(PartialEvent(c.parts));
    ObjectPtr out;
    ASSERT_TRUE(ReadOne(&stream, input, &out).ok());
    EXPECT_NE(out.get(), input.get());  // always a copy
    EXPECT_EQ(DescribeParts(EventOf(out)), c.expected);
    EXPECT_EQ(EventOf(out).partial_result().end_time_usec(), 77);
    // The input's parts are compared with a newly built event, which proves that the rewriting was
    // done on the copy.
    EXPECT_EQ(DescribeParts(EventOf(input)), DescribeParts(PartialEvent(c.parts)));
    // The warning must appear for the normalizer that drops word times and must be absent in the
    // other cases, so the comparison covers both directions.
    const bool mismatch = c.own == "normalizer_ref: 'drop_times'";
    EXPECT_EQ(log.Text().find("IncrementalNorm used with a normalizer that doesn't support word "
                              "timing information.  Streaming results are degraded. "
                              "renormalized_words: new-york-city (size: 1) decoded_words:  "
                              "(size: 0) config: normalizer_ref: \"drop_times\" "
                              "symbol_table_ref: \"words\"") != std::string::npos,
              mismatch)
        << log.Text();
  }
}

TEST_F(IncrementalNormTest, OtherObjectsAndEmptyEventsPass) {
  IncrementalNorm stream;
  ASSERT_TRUE(Init(&stream, MakeParams("normalizer_ref: 'capitalize'")).ok());
  const ObjectPtr decoder = std::make_shared<MessageObject<DecoderEvent>>(DecoderEvent());
  ObjectPtr out;
  ASSERT_TRUE(ReadOne(&stream, decoder, &out).ok());
  // Pointer equality: an object that is not a recognition event is handed on itself, without a
  // copy. The event below is copied even though it has nothing to rewrite.
  EXPECT_EQ(out.get(), decoder.get());

  RecognitionEvent empty;
  // Gives the otherwise empty event one field, so the byte comparison below has something that
  // could be lost.
  empty.set_generation_time_ms(5);
  const ObjectPtr input = Wrap(empty);
  ASSERT_TRUE(ReadOne(&stream, input, &out).ok());
  EXPECT_NE(out.get(), input.get());
  EXPECT_EQ(EventOf(out).SerializeAsString(), empty.SerializeAsString());

  // The end of the input comes back unchanged.
  EXPECT_EQ(stream.Read(&out).code(), END_OF_STREAM);
}

// The capital letter reveals the context: the toy capitalizer gives "World" at the start of the
// text, and " world" with a leading space when the word continues committed text.
TEST_F(IncrementalNormTest, ContextsAcrossEvents) {
  using Type = RecognitionEvent::EventType;
  struct Step {
    Type type;
    std::vector<std::string> words;  // of the result's one-path lattice
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::string last_text;
  };
  const Type kResult = RecognitionEvent::RECOGNITION_RESULT;
  const Type kPreliminary = RecognitionEvent::RECOGNITION_PRELIMINARY_RESULT;
  const Type kSubmit = RecognitionEvent::RECOGNITION_SUBMIT_RESULT;
  const Type kCompleted = RecognitionEvent::RECOGNITION_COMPLETED;
  // The fourth and fifth cases differ only in the second event's type. After a preliminary
  // "hello", a plain result starts over and gives "World", while a submit first takes over the
  // preliminary's context and gives " world".
  const std::vector<Case> cases = {
      {"first result: standalone", {{kResult, {"hello"}}}, "Hello"},
      {"a final result commits", {{kResult, {"hello"}}, {kResult, {"world"}}}, " world"},
      {"a completed result commits", {{kCompleted, {"hello"}}, {kResult, {"world"}}}, " world"},
      {"a preliminary result does not", {{kPreliminary, {"hello"}}, {kResult, {"world"}}},
       "World"},
      {"a submit commits the preliminary's context",
       {{kPreliminary, {"hello"}}, {kSubmit, {"world"}}}, " world"},
      {"the submit's context is committed after it",
       {{kPreliminary, {"hello"}}, {kSubmit, {"world"}}, {kResult, {"a"}}}, " a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IncrementalNorm stream;
    ASSERT_TRUE(Init(&stream, MakeParams("normalizer_ref: 'capitalize'")).ok());
    std::string text;
    // The text is overwritten in each step, so only the last one is compared with the case; the
    // earlier steps must still succeed and give exactly one hypothesis.
    for (const Step& step : c.steps) {
      RecognitionEvent event;
      event.set_event_type(step.type);
      event.mutable_result()->set_lattice_fst(LatticeBytes({step.words}));
      ObjectPtr out;
      ASSERT_TRUE(ReadOne(&stream, Wrap(event), &out).ok());
      ASSERT_EQ(EventOf(out).result().hypothesis_size(), 1);
      text = EventOf(out).result().hypothesis(0).text();
    }
    EXPECT_EQ(text, c.last_text);
  }

  // Partials read the committed context: after "hello" the partial joins it.
  IncrementalNorm stream;
  ASSERT_TRUE(Init(&stream, MakeParams("normalizer_ref: 'capitalize'")).ok());
  RecognitionEvent result;
  // No event type is set. Such a result commits its context just as an explicit final one does, as
  // the partial that follows shows.
  result.mutable_result()->set_lattice_fst(LatticeBytes({{"hello"}}));
  ObjectPtr out;
  ASSERT_TRUE(ReadOne(&stream, Wrap(result), &out).ok());
  ASSERT_TRUE(ReadOne(&stream, Wrap(PartialEvent({{"world", 0.5}})), &out).ok());
  EXPECT_EQ(DescribeParts(EventOf(out)), "[ world]@0.5");
}

TEST_F(IncrementalNormTest, ResultsAndPartialNbest) {
  IncrementalNorm stream;
  // Three hypotheses match the three paths of the lattice below, so none is cut off.
  ASSERT_TRUE(Init(&stream, MakeParams("normalizer_ref: 'capitalize'",
                                       "num_nbest: 3 enable_alternates: true "
                                       "enable_partial_nbest: true"))
                  .ok());
  // A result without a lattice ends with no hypotheses.
  RecognitionEvent bare;
  bare.mutable_result()->add_hypothesis()->set_text("decoder");
  ObjectPtr out;
  ASSERT_TRUE(ReadOne(&stream, Wrap(bare), &out).ok());
  EXPECT_EQ(EventOf(out).result().hypothesis_size(), 0);
  EXPECT_FALSE(EventOf(out).result().has_nonspeech_hypothesis());

  RecognitionEvent event;
  // The paths total 2, 4 and 6 in weight, which makes "a b" the top hypothesis.
  event.mutable_result()->set_lattice_fst(LatticeBytes({{"a", "b"}, {"a", "c"}, {"b", "c"}}));
  ASSERT_TRUE(ReadOne(&stream, Wrap(event), &out).ok());
  const RecognitionResult& result = EventOf(out).result();
  ASSERT_EQ(result.hypothesis_size(), 3);
  EXPECT_EQ(result.hypothesis(0).text(), "A b");
  // The text before normalization keeps its lower case, so both forms of the same hypothesis are
  // available to the reader of the event.
  EXPECT_EQ(result.hypothesis(0).prenorm_text(), "a b");
  // Two segments for two words: the alignment follows the path's arcs, and the normalized
  // alignment carries the rewritten word "A".
  EXPECT_EQ(result.hypothesis(0).word_align().segment_size(), 2);
  EXPECT_EQ(result.hypothesis(0).normalized_word_align().segment(0).olabel_str(), "A");
  EXPECT_GT(result.hypothesis(0).alternates().span_size(), 0);
  // Alternates are attached to the top hypothesis; the second one has none although the session
  // enables them.
  EXPECT_FALSE(result.hypothesis(1).has_alternates());

  // Partial n-best: the partial's hypotheses come from its lattice; without a
  // lattice they stay as the decoder made them.
  RecognitionEvent partial = PartialEvent({{"c", 0.5}});
  partial.mutable_partial_result()->add_hypothesis()->set_text("decoder");
  ASSERT_TRUE(ReadOne(&stream, Wrap(partial), &out).ok());
  ASSERT_EQ(EventOf(out).partial_result().hypothesis_size(), 1);
  EXPECT_EQ(EventOf(out).partial_result().hypothesis(0).text(), "decoder");
  // The same event again, now with a lattice. Its two paths replace the decoder's single
  // hypothesis, and "c" comes first because it costs 1 against 2 for "b".
  partial.mutable_partial_result()->set_lattice_fst(LatticeBytes({{"c"}, {"b"}}));
  ASSERT_TRUE(ReadOne(&stream, Wrap(partial), &out).ok());
  ASSERT_EQ(EventOf(out).partial_result().hypothesis_size(), 2);
  // The leading space and the small letter come from the committed "a b", which partial hypotheses
  // read in the same way as partial parts.
  EXPECT_EQ(EventOf(out).partial_result().hypothesis(0).text(), " c");
  // The partial's n-best did not change the committed context ("a b").
  RecognitionEvent next;
  // Had the partial's hypotheses been committed, this result would follow "a b c" instead of "a
  // b". The expected text is the continuation " c".
  next.mutable_result()->set_lattice_fst(LatticeBytes({{"c"}}));
  ASSERT_TRUE(ReadOne(&stream, Wrap(next), &out).ok());
  EXPECT_EQ(EventOf(out).result().hypothesis(0).text(), " c");
}

TEST_F(IncrementalNormTest, UnreadableLatticeIsAnInputError) {
  IncrementalNorm stream;
  ASSERT_TRUE(Init(&stream, MakeParams("")).ok());
  const std::string bytes = LatticeBytes({{"a"}});
  // Two kinds of damage: bytes that have no valid header, and a real lattice cut 3 bytes short,
  // where the header reads well and the failure comes later.
  for (const std::string& bad : {std::string("garbage"), bytes.substr(0, bytes.size() - 3)}) {
    RecognitionEvent event;
    event.mutable_result()->set_lattice_fst(bad);
    ObjectPtr out;
    const Res status = ReadOne(&stream, Wrap(event), &out);
    EXPECT_EQ(status.code(), UNEXPECTED_INPUT);
    EXPECT_NE(std::string(status.Message()).find("result.lattice_fst: cannot read the lattice"),
              std::string::npos)
        << status;
  }
  // A cyclic lattice too.
  nlp_fst::VectorFst<StdLatticeArc> cyclic;
  cyclic.AddState();
  cyclic.SetStart(0);
  // The arc leads from state 0 back to itself, and state 0 is also final, so the lattice has
  // endlessly many paths. Its bytes are well formed, which means the shape has to be checked apart
  // from the reading.
  cyclic.AddArc(0, StdLatticeArc(3, 3, StdLatticeWeight(1, 0, 0, 10), 0));
  cyclic.SetFinal(0, StdLatticeWeight::One());
  std::ostringstream strm;
  cyclic.Write(strm, nlp_fst::FstWriteOptions());
  RecognitionEvent event;
  event.mutable_result()->set_lattice_fst(strm.str());
  ObjectPtr out;
  EXPECT_EQ(ReadOne(&stream, Wrap(event), &out).code(), UNEXPECTED_INPUT);
}

// Suffixes make repeated runs visible: if a second Init added to the first one's normalizers, "a"
// would come out with more than one "*" or "!".
TEST_F(IncrementalNormTest, SecondInitDoesNotRunNormalizersTwice) {
  IncrementalNorm stream;
  const Params params = MakeParams("normalizer_ref: 'star' offensive_word_normalizer_ref: 'bang'");
  ASSERT_TRUE(Init(&stream, params).ok());
  ASSERT_TRUE(Init(&stream, params).ok());
  RecognitionEvent event;
  event.mutable_result()->set_lattice_fst(LatticeBytes({{"a"}}));
  ObjectPtr out;
  ASSERT_TRUE(ReadOne(&stream, Wrap(event), &out).ok());
  // The order of the suffixes also shows that the main normalizer runs before the offensive-word
  // one.
  EXPECT_EQ(EventOf(out).result().hypothesis(0).text(), "a*!");
  ASSERT_TRUE(ReadOne(&stream, Wrap(PartialEvent({{"b", 0.5}})), &out).ok());
  // The joint text "a b*!" does not continue "a*!": standalone, after a space.
  EXPECT_EQ(DescribeParts(EventOf(out)), "[ b*!]@0.5");
}

// 64-bit FNV-1a of the bytes.
uint64_t Fingerprint(const std::string& bytes) {
  // The start value, and the result for an empty string.
  uint64_t h = 14695981039346656037ull;
  for (const char c : bytes) {
    // The cast keeps bytes of 128 and above from being sign-extended, which would flip the upper
    // 56 bits of the hash. The multiplication wraps modulo 2 to the 64th, as unsigned arithmetic
    // does.
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

// A final result of a lattice of 20 word positions with 50 competing words
// each and random costs, through a normalizer of 5 byte rules, with
// alternates, 5 hypotheses out of at most 30 paths: first with no context,
// then in the context the first result left. The texts and a fingerprint of
// the whole result (costs, alignments, alternates) stay as they are.
TEST(IncrementalNormRulesTest, FinalResultOfAWideLattice) {
  constexpr int kPositions = 20;
  constexpr int kWordsPerPosition = 50;
  ResourceManager manager;
  auto symbols = std::make_shared<nlp_fst::SymbolTable>();
  // Takes label 0, so word i has label i + 1, which the label formula below relies on.
  symbols->AddSymbol("<epsilon>");
  for (int i = 0; i < kPositions * kWordsPerPosition; ++i) {
    symbols->AddSymbol("word" + std::to_string(i));
  }
  manager.StoreResource("words", std::any(std::shared_ptr<const nlp_fst::SymbolTable>(symbols)));
  const std::string dir = fst_testing::MakeTempDir("incremental_norm_rules");
  std::vector<std::pair<std::string, nlp_fst::StdVectorFst>> rules;
  // The order shows in the texts. For word304 the digit rule gives "word3zero4", then "W" replaces
  // "w", each "o" becomes "0", and "d" doubles, ending in "W0rdd3zer04". The zeros made from "o"
  // are not spelled out, because the digit rule has already run.
  const std::vector<std::map<char, std::string>> rewrites = {
      {{'0', "zero"}}, {{'1', "one"}}, {{'w', "W"}}, {{'o', "0"}}, {{'d', "dd"}}};
  for (size_t k = 0; k < rewrites.size(); ++k) {
    rules.emplace_back("rule" + std::to_string(k), ByteRule(rewrites[k]));
  }
  ASSERT_TRUE(WriteRuleFile(dir + "/rules.fsts", rules));
  Params rule_params;
  rule_params.MutableExtension(FstNormalizerParams::id)->set_filename("rules.fsts");
  auto normalizer = std::make_shared<FstNormalizer>();
  ASSERT_TRUE(normalizer->Init(rule_params, {dir}).ok());
  // The directory goes away before the first read, so the normalizer has to manage with what Init
  // loaded.
  std::filesystem::remove_all(dir);
  manager.StoreResource("rules", std::any(std::shared_ptr<const RuntimeNormalizer>(normalizer)));

  // The fixed seed repeats the same costs on every run; the expected texts and fingerprints depend
  // on them.
  std::mt19937 random(7);
  std::uniform_real_distribution<float> cost(0.0f, 5.0f);
  nlp_fst::VectorFst<StdLatticeArc> lattice;
  lattice.SetStart(lattice.AddState());
  for (int p = 0; p < kPositions; ++p) {
    const int next = lattice.AddState();
    for (int w = 0; w < kWordsPerPosition; ++w) {
      // Position p owns words 50p to 50p + 49, so position 7 chooses among word350 to word399.
      // Both word378 and its replacement word397 lie in that range.
      const int label = 1 + p * kWordsPerPosition + w;
      // Drawn in this order, whatever order a compiler evaluates arguments in.
      const float second = cost(random) / 4;
      const float first = cost(random);
      // States are numbered from 0 in the order they are added, so p serves as the source state of
      // position p and kPositions as the final state.
      lattice.AddArc(p, StdLatticeArc(label, label,
                                      StdLatticeWeight(first, second, 10 * p, 10 * p + 10),
                                      next));
    }
  }
  lattice.SetFinal(kPositions, StdLatticeWeight::One());
  std::ostringstream bytes;
  lattice.Write(bytes, nlp_fst::FstWriteOptions());

  Params params;
  IncrementalNormParams* own = params.MutableExtension(IncrementalNormParams::id);
  own->add_normalizer_ref("rules");
  own->set_symbol_table_ref("words");
  own->mutable_alternates_config()->mutable_generator_config()->set_name(
      "NbestAlternatesGenerator");
  RecognizerSessionParams* session = params.MutableExtension(RecognizerSessionParams::id);
  session->set_num_nbest(5);
  session->set_enable_alternates(true);
  IncrementalNorm stream;
  stream.SetResourceManager(&manager);
  ASSERT_TRUE(stream.Init(params).ok());
  RecognitionEvent event;
  event.mutable_result()->set_lattice_fst(bytes.str());
  // The top text, and the one word each other hypothesis has in its place.
  const std::string top =
      "W0rdd8 W0rdd72 W0rdd0ne22 W0rdd0ne6zer0 W0rdd226 W0rdd254 W0rdd3zer04 W0rdd378 "
      "W0rdd4zer08 W0rdd453 W0rdd50ne9 W0rdd576 W0rdd60ne3 W0rdd657 W0rdd729 W0rdd752 "
      "W0rdd8zer00ne W0rdd899 W0rdd90ne8 W0rdd987";
  const std::vector<std::pair<std::string, std::string>> replaced = {
      {"W0rdd576", "W0rdd593"}, {"W0rdd60ne3", "W0rdd644"}, {"W0rdd4zer08", "W0rdd4zer05"},
      {"W0rdd378", "W0rdd397"}};
  std::vector<std::string> texts = {top};
  for (const auto& [from, to] : replaced) {
    std::string text = top;
    // Replaces a single word, so hypothesis 2, for example, is the top text with word613 exchanged
    // for word644 and the other 19 words unchanged.
    text.replace(text.find(from), from.size(), to);
    texts.push_back(text);
  }
  struct Read {
    const char* what;
    const char* prefix;  // a result after a committed one starts with a space
    size_t bytes;
    uint64_t fingerprint;
  };
  const Read reads[] = {{"no context", "", 43346, 0xe0369473f5eafeb7ull},
                        {"in context", " ", 43351, 0xae890356789b4b13ull}};
  // Both reads use the same stream and the same event. The order is fixed: the first result
  // commits its context, and the second then starts with a space.
  for (const Read& read : reads) {
    SCOPED_TRACE(read.what);
    ObjectPtr out;
    ASSERT_TRUE(ReadOne(&stream, Wrap(event), &out).ok());
    const RecognitionResult& result = EventOf(out).result();
    ASSERT_EQ(result.hypothesis_size(), 5);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(result.hypothesis(i).text(), read.prefix + texts[i]);
    std::string serialized;
    {
      // The inner block ends both streams before the string is used, since the coded stream may
      // still hold buffered bytes and unused space until it is destroyed.
      google::protobuf::io::StringOutputStream raw(&serialized);
      google::protobuf::io::CodedOutputStream coded(&raw);
      // Map fields have no fixed order in ordinary serialization, which would make the fingerprint
      // vary between runs.
      coded.SetSerializationDeterministic(true);
      ASSERT_TRUE(result.SerializeToCodedStream(&coded));
    }
    EXPECT_EQ(serialized.size(), read.bytes);
    EXPECT_EQ(Fingerprint(serialized), read.fingerprint);
  }
}

}  // namespace
}  // namespace vesko
