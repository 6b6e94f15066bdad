// The neural pronunciation generator over a scripted runner (decoding, token
// sequences, Init's checks, the lock around network steps) and once over a
// real network through its resource builder.
#include "speech/vesko3/lstm/lstm_pron_generator.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/kefo/engines/net/testing/config_writer.h"
#include "speech/kefo/inference_engine.h"
#include "speech/portable/fst/nlp_fst.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/lstm/lstm_pron_generator_params.pb.h"
#include "speech/vesko3/lstm/lstm_resources.h"
#include "speech/vesko3/lstm/testing/lstm_fixtures.h"
#include "speech/vesko3/resource/resource.pb.h"

namespace vesko {
namespace {

using Prons = std::vector<std::string>;

// A runner that returns scripted output frames (one best class per frame)
// and records the input frames and the calls of each step.
class ScriptedRunner : public kefo::InferenceRunner {
 public:
  // The length dimension starts at 0 and is set by each SetSequenceLength; the 1 in the middle is
  // the batch size that GetMaxBatchSize also reports.
  ScriptedRunner(int input_width, int output_width)
      : dims_in_{0, 1, input_width}, dims_out_{0, 1, output_width} {}

  // The best class of each output frame; frames past the script get class 0.
  std::vector<int> script;
  // Input frames of the last step, and how many steps ran.
  std::vector<std::vector<float>> inputs;
  // Atomic so that the count stays exact even if two threads' steps overlap, which is the very
  // failure the thread test looks for.
  std::atomic<int> steps{0};
  // Set when a call came outside a whole step of one thread.
  std::atomic<bool> interleaved{false};
  // One entry per SetSequenceLength call. Plain data, like inputs and script, so it relies on the
  // generator's lock while threads run.
  std::vector<int> lengths;

  const int* GetInputDims(int* n) override { *n = 3; return dims_in_; }
  const int* GetOutputDims(int* n) override { *n = 3; return dims_out_; }
  int GetMaxBatchSize() override { return 1; }
  bool IsStateful() override { return true; }
  void* GetStateBuffer(int* size) override { *size = 0; return nullptr; }
  // Valid only directly after SetSequenceLength, which leaves stage 1.
  void ResetState() override { Expect(1); stage_ = 2; }
  void ResetState(int) override {}
  void ClearBatches() override {}
  // Gives the poisoned buffer that SetSequenceLength sized. The pointer holds until the next
  // SetSequenceLength refills in_.
  float* GetInputBuffer(int index) override {
    EXPECT_EQ(index, 0);
    Expect(2);
    stage_ = 3;
    return in_.data();
  }
  float* GetAuxDataBuffer(const char*, int*) override { return nullptr; }
  // Ends the step: the stage returns to 0 and the owner is cleared, so any thread may start the
  // next one. The pointer holds until the next Run refills out_.
  const float* GetOutputBuffer(int index) override {
    EXPECT_EQ(index, 0);
    Expect(4);
    stage_ = 0;
    owner_ = std::thread::id();
    return out_.data();
  }
  const float* GetOutputBuffer(const char*, int, int*) override { return nullptr; }
  // Starts a step. Expect does not fit here because the calling thread becomes the owner only now,
  // so just the idle stage is checked. A nonzero stage means another step is still between its
  // calls.
  bool SetSequenceLength(int length, bool reset) override {
    EXPECT_TRUE(reset);
    if (stage_ != 0) interleaved = true;
    owner_ = std::this_thread::get_id();
    stage_ = 1;
    std::this_thread::yield();
    length_ = length;
    lengths.push_back(length);
    dims_in_[0] = dims_out_[0] = length;
    // Poisoned so that frames the generator fails to write show.
    in_.assign(static_cast<size_t>(length) * dims_in_[2], -1.0f);
    return true;
  }
  // Copies the input buffer frame by frame into inputs, then writes a 1 at each scripted class.
  // With 4 outputs and script {2, 3}, cells 2 and 1 * 4 + 3 = 7 are set. Frames past the script
  // stay all zero, so they count as class 0 only when ties go to the lowest class.
  bool Run() override {
    Expect(3);
    stage_ = 4;
    ++steps;
    inputs.clear();
    const int w = dims_in_[2];
    for (int t = 0; t < length_; ++t) {
      inputs.emplace_back(in_.begin() + t * w, in_.begin() + (t + 1) * w);
    }
    out_.assign(static_cast<size_t>(length_) * dims_out_[2], 0.0f);
    for (int t = 0; t < length_ && t < static_cast<int>(script.size()); ++t) {
      out_[t * dims_out_[2] + script[t]] = 1.0f;
    }
    return true;
  }

 private:
  // Checks the call order; the yield widens the window for another thread.
  void Expect(int stage) {
    // Sets a flag instead of failing on the spot, so a test can check once at the end, after its
    // threads have joined. The owner check catches a second thread that happens to arrive at the
    // right stage.
    if (stage_ != stage || owner_ != std::this_thread::get_id()) interleaved = true;
    std::this_thread::yield();
  }
  int dims_in_[3];
  int dims_out_[3];
  int length_ = 0;
  // Progress within a step: 0 idle, 1 length set, 2 state reset, 3 input buffer handed out, 4 run
  // done. Reading the output returns it to 0.
  std::atomic<int> stage_{0};
  // The thread that began the current step; a default id, equal to no running thread's, between
  // steps.
  std::thread::id owner_;
  std::vector<float> in_;
  std::vector<float> out_;
};

// Swaps the network for a ScriptedRunner through the CreateRunner hook, so that everything else in
// Init and GetProns is the real code.
class ScriptedGenerator : public LstmPronGenerator {
 public:
  ScriptedGenerator(int input_width, int output_width, bool give_runner = true)
      : input_width_(input_width), output_width_(output_width), give_runner_(give_runner) {}
  // Borrowed: the unique_ptr returned from CreateRunner owns the object. Null until Init gets as
  // far as asking for a runner, so tests set the script after Init.
  ScriptedRunner* runner = nullptr;
  // The sequence length Init passed on; -1 while CreateRunner has not been called.
  int created_with = -1;

 protected:
  // Returns null when give_runner is false, which stands for a network that no runner can be made
  // for. The length is recorded before that choice.
  std::unique_ptr<kefo::InferenceRunner> CreateRunner(const NeuralNetworkResource&,
                                                      int sequence_length) override {
    created_with = sequence_length;
    if (!give_runner_) return nullptr;
    auto r = std::make_unique<ScriptedRunner>(input_width_, output_width_);
    runner = r.get();
    return r;
  }

 private:
  int input_width_, output_width_;
  bool give_runner_;
};

// Labels are given explicitly so that a table can have gaps or be empty. The pointer to const
// matters: callers put the result straight into a std::any, which keeps the exact type and gives
// it back only under that type.
std::shared_ptr<const nlp_fst::SymbolTable> Table(
    const std::vector<std::pair<std::string, int>>& symbols) {
  auto table = std::make_shared<nlp_fst::SymbolTable>();
  for (const auto& [name, label] : symbols) table->AddSymbol(name, label);
  return table;
}

class LstmPronGeneratorTest : public ::testing::Test {
 protected:
  // The directory carries the test's name, so tests of this fixture do not share files. The tables
  // are stored under short names that Refs and the parameter rows refer to.
  void SetUp() override {
    dir_ = ::testing::TempDir() + "/lstm_pron_generator_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(dir_);
    // A default-made resource without a model is enough: Init needs a non-null pointer here, and
    // ScriptedGenerator's CreateRunner ignores it.
    manager_.StoreResource("net", std::any(std::make_shared<const NeuralNetworkResource>()));
    // Inputs: <empty> 0, <end> 1, a 2, b 3, é 4, 日 5.
    manager_.StoreResource("in", std::any(Table({{"<empty>", 0}, {"<end>", 1}, {"a", 2}, {"b", 3},
                                                {"\xc3\xa9", 4}, {"\xe6\x97\xa5", 5}})));
    // Outputs with a blank: <epsilon> 0, <end> 1, A 2, B 3.
    manager_.StoreResource("out_eps",
                           std::any(Table({{"<epsilon>", 0}, {"<end>", 1}, {"A", 2}, {"B", 3}})));
    // Outputs without a blank: A 0, B 1, <end> 2.
    manager_.StoreResource("out", std::any(Table({{"A", 0}, {"B", 1}, {"<end>", 2}})));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // MutableExtension creates the extension even for empty text, so the "" row of InitFailures
  // fails on the missing network reference and not on a missing extension. EXPECT is used because
  // ASSERT cannot return from a function that yields a value.
  static Params MakeParams(const std::string& text) {
    Params params;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(
        text, params.MutableExtension(LstmPronGeneratorParams::id)))
        << text;
    return params;
  }
  // Ends in a space so that further fields can be appended. Only the output table varies, since it
  // decides whether the blank is "<epsilon>" or an extra class.
  static std::string Refs(const std::string& out) {
    return "g2p_neural_network_config_ref: 'net' input_symbol_table_ref: 'in' "
           "output_symbol_table_ref: '" + out + "' ";
  }

  std::string dir_;
  ResourceManager manager_;
};

// Feeds scripted best classes through GetProns and checks the joined phones for CTC and end-marker
// models. The scripts cover repeats, blanks, a missing "<end>" and a rate of 0, where an
// end-marker model has no filler frame to read and gives an empty pronunciation.
TEST_F(LstmPronGeneratorTest, DecodesFrames) {
  struct Row {
    const char* name;
    std::string params;
    int output_width;
    const char* word;
    std::vector<int> script;
    // Expected sequence length: characters times (1 + rate). "abb" at rate 3 gives 3 + 9 = 12.
    int frames;
    std::string pron;
  };
  const std::vector<Row> rows = {
      // a, a, blank, a, b, b: the blank keeps the two a's apart.
      {"ctc", Refs("out_eps") + "slowed_input_rate: 1", 4, "aba", {2, 2, 0, 2, 3, 3}, 6, "A A B"},
      // Without "<epsilon>" the extra class 3 is the blank.
      {"ctc extra blank", Refs("out") + "slowed_input_rate: 1", 4, "aba", {0, 0, 3, 0, 1, 1}, 6,
       "A A B"},
      // An empty frame between two equal symbols keeps both; "<end>" is an
      // ordinary symbol in CTC.
      {"ctc rate 0", Refs("out_eps") + "slowed_input_rate: 0", 4, "abab", {2, 0, 2, 1}, 4,
       "A A <end>"},
      // Three characters at rate 3: frames 3 to 11 are read, up to "<end>".
      {"end marker", Refs("out_eps") + "model_uses_ctc: false", 4, "abb",
       {3, 3, 3, 2, 2, 3, 1, 2, 2, 2, 2, 2}, 12, "A A B"},
      // End-marker models keep blank label 0, so class 0 adds only a space.
      {"end marker blank", Refs("out_eps") + "model_uses_ctc: false slowed_input_rate: 1", 4,
       "ab", {0, 0, 2, 0}, 4, "A"},
      {"end marker to last frame", Refs("out_eps") + "model_uses_ctc: false slowed_input_rate: 1",
       4, "ab", {2, 2, 3, 3}, 4, "B B"},
      {"end marker rate 0", Refs("out_eps") + "model_uses_ctc: false slowed_input_rate: 0", 4,
       "ab", {2, 3}, 2, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedGenerator generator(6, row.output_width);
    ASSERT_TRUE(generator.Init(MakeParams(row.params), manager_).ok());
    generator.runner->script = row.script;
    // An entry already in the vector shows that GetProns appends and does not clear.
    Prons prons = {"kept"};
    ASSERT_TRUE(generator.GetProns(row.word, &prons).ok());
    EXPECT_EQ(prons, (Prons{"kept", row.pron}));
    // Comparing the whole list also proves that exactly one step ran for the word.
    EXPECT_EQ(generator.runner->lengths, std::vector<int>{row.frames});
    EXPECT_FALSE(generator.runner->interleaved);
  }
}

// Checks the frames the network receives: characters first, then rate fillers per character. Three
// characters at rate 2 give 3 + 6 = 9 frames. At rate 0 even an end-marker model gets no "<end>".
TEST_F(LstmPronGeneratorTest, InputFramesAreOneHotTokens) {
  struct Row {
    bool ctc;
    int rate;
    // The cell that must be 1 in each frame, so also the expected number of frames.
    std::vector<int> labels;
  };
  // "aé日": a 2, é 4, 日 5; fillers <end> 1 and <empty> 0.
  for (const Row& row : {Row{true, 2, {2, 4, 5, 0, 0, 0, 0, 0, 0}},
                         Row{false, 1, {2, 4, 5, 1, 0, 0}}, Row{false, 0, {2, 4, 5}}}) {
    SCOPED_TRACE(testing::Message() << row.ctc << " " << row.rate);
    ScriptedGenerator generator(6, 4);
    ASSERT_TRUE(generator
                    .Init(MakeParams(Refs("out_eps") + "model_uses_ctc: " +
                                     (row.ctc ? "true" : "false") +
                                     " slowed_input_rate: " + std::to_string(row.rate)),
                          manager_)
                    .ok());
    Prons prons;
    // The characters take 1, 2 and 3 bytes, so a split by bytes would yield six tokens instead of
    // three.
    ASSERT_TRUE(generator.GetProns("a\xc3\xa9\xe6\x97\xa5", &prons).ok());
    ASSERT_EQ(generator.runner->inputs.size(), row.labels.size());
    for (size_t t = 0; t < row.labels.size(); ++t) {
      std::vector<float> expected(6, 0.0f);
      expected[row.labels[t]] = 1.0f;
      // Compares every cell: one the generator left unwritten would still hold the runner's -1 and
      // fail.
      EXPECT_EQ(generator.runner->inputs[t], expected) << "frame " << t;
    }
  }
}

// Covers words that are cut short by bad UTF-8 and words that yield no character at all. Both
// succeed with one pronunciation and return no error.
TEST_F(LstmPronGeneratorTest, MalformedAndEmptyWords) {
  ScriptedGenerator generator(6, 4);
  ASSERT_TRUE(generator.Init(MakeParams(Refs("out_eps") + "slowed_input_rate: 1"), manager_).ok());
  generator.runner->script = {2, 3, 0, 0};
  // A stray continuation byte ends the word after "ab".
  Prons prons;
  // The literal is in two pieces because "\x80a" would read the a as another hex digit of the
  // escape.
  ASSERT_TRUE(generator.GetProns("ab\x80" "a", &prons).ok());
  EXPECT_EQ(prons, Prons{"A B"});
  // Two characters at rate 1 make 4 frames: the "a" after the stray byte is dropped along with it.
  EXPECT_EQ(generator.runner->lengths, std::vector<int>{4});
  // Without characters: one empty pronunciation, no network step.
  for (const char* word : {"", "\xc3"}) {
    // "\xc3" opens a two-byte character whose second byte is absent, so it counts as no character,
    // like the empty word.
    Prons none;
    ASSERT_TRUE(generator.GetProns(word, &none).ok());
    EXPECT_EQ(none, Prons{""});
  }
  // Still the one step from "ab": neither of the empty cases reached the runner.
  EXPECT_EQ(generator.runner->steps, 1);
}

// Each token needs a usable label in the input table, fillers included. A missing or out-of-range
// one fails the whole word, names the token in the message and leaves prons untouched.
TEST_F(LstmPronGeneratorTest, UnknownGraphemes) {
  // A sparse input table: "z" has label 9, past the table's 3 symbols.
  manager_.StoreResource("sparse", std::any(Table({{"<empty>", 0}, {"a", 1}, {"z", 9}})));
  // Label 9 would also fall outside the scripted runner's 6 inputs, so writing its one-hot cell
  // would land in another frame or past the buffer.
  const std::string sparse =
      "g2p_neural_network_config_ref: 'net' input_symbol_table_ref: 'sparse' "
      "output_symbol_table_ref: 'out_eps'";
  struct Row {
    std::string params;
    const char* word;
    const char* message;
  };
  for (const Row& row : {Row{Refs("out_eps"), "aqb", "Unknown grapheme: 'q'"},
                         Row{Refs("out_eps"), "\xc3\xb6", "Unknown grapheme: '\xc3\xb6'"},
                         Row{sparse, "az", "Unknown grapheme: 'z'"},
                         // The filler must be in the table too.
                         Row{sparse + " model_uses_ctc: false", "a",
                             "Unknown grapheme: '<end>'"}}) {
    SCOPED_TRACE(row.word);
    ScriptedGenerator generator(6, 4);
    ASSERT_TRUE(generator.Init(MakeParams(row.params), manager_).ok());
    Prons prons;
    const Res res = generator.GetProns(row.word, &prons);
    EXPECT_EQ(res.code(), UNKNOWN_GRAPHEME);
    EXPECT_STREQ(res.Message(), row.message);
    EXPECT_TRUE(prons.empty());
    // The error returns before Run, so no step is made on a half-filled input.
    EXPECT_EQ(generator.runner->steps, 0);
    // The lock was released: a second call gets as far again.
    EXPECT_EQ(generator.GetProns(row.word, &prons).code(), UNKNOWN_GRAPHEME);
  }
}

// Shows that a listed word takes its pronunciations from the dictionary without a network step,
// and that other words still use the network.
TEST_F(LstmPronGeneratorTest, ExceptionDictionaryComesFirst) {
  // A word and its phones per line. "ab" is listed twice, and both pronunciations come back in
  // file order.
  ASSERT_TRUE(lstm_testing::WriteFile(dir_ + "/exceptions.txt", "ab x y\nab z\nAb q\n"));
  ScriptedGenerator generator(6, 4);
  ASSERT_TRUE(generator
                  .Init(MakeParams(Refs("out_eps") + "exception_dictionary_filename: '" + dir_ +
                                   "/exceptions.txt'"),
                        manager_)
                  .ok());
  Prons prons;
  ASSERT_TRUE(generator.GetProns("ab", &prons).ok());
  EXPECT_EQ(prons, (Prons{"x y", "z"}));
  EXPECT_EQ(generator.runner->steps, 0);
  // Looked up exactly as given: "AB" is not "Ab", and goes to the network
  // (whose table has no "A").
  prons.clear();
  EXPECT_EQ(generator.GetProns("AB", &prons).code(), UNKNOWN_GRAPHEME);
  // "ba" is not listed but both its characters are in the input table, so this is the one word
  // here that reaches Run.
  ASSERT_TRUE(generator.GetProns("ba", &prons).ok());
  EXPECT_EQ(generator.runner->steps, 1);
}

// One row per way Init can fail, with its code and message. Many rows leave out later fields on
// purpose, so they also fix the order of the checks: the row with only an absent dictionary fails
// on that file, before the missing network reference is noticed.
TEST_F(LstmPronGeneratorTest, InitFailures) {
  // Null pointers of the right type: the lookup succeeds and Init itself must reject them, unlike
  // an undefined name or a mismatched type.
  manager_.StoreResource("empty_net", std::any(std::shared_ptr<const NeuralNetworkResource>()));
  manager_.StoreResource("empty_table", std::any(std::shared_ptr<const nlp_fst::SymbolTable>()));
  manager_.StoreResource("no_symbols", std::any(Table({})));
  const std::string net = "g2p_neural_network_config_ref: 'net' ";
  const std::string in = "input_symbol_table_ref: 'in' ";
  struct Row {
    std::string params;
    int code;
    // Left empty where only the code is checked.
    std::string message;
    // Four classes suit the "out" table: its 3 symbols plus the extra blank.
    int output_width = 4;
    bool give_runner = true;
  };
  const std::vector<Row> rows = {
      {"exception_dictionary_filename: '" + dir_ + "/absent.txt'", speech::PRONTABLE_OPEN_FAILURE,
       dir_ + "/absent.txt"},
      {Refs("out") + "slowed_input_rate: -1", INITIALIZATION_ERROR,
       "Invalid slowed_input_rate in LstmPronGeneratorParams: -1"},
      {"", INITIALIZATION_ERROR,
       "Must provide a reference to a G2P Neural Network resource in LstmPronGeneratorParams."},
      {"g2p_neural_network_config_ref: 'nothing'", RESOURCE_NOT_DEFINED,
       "Resource 'nothing' not defined"},
      {"g2p_neural_network_config_ref: 'in'", RESOURCE_TYPE_MISMATCH, ""},
      {"g2p_neural_network_config_ref: 'empty_net'", INITIALIZATION_ERROR,
       "Cannot load neural network resource from ref: empty_net"},
      {Refs("out") + "default_sequence_length: -2", INITIALIZATION_ERROR,
       "Invalid default_sequence_length in LstmPronGeneratorParams: -2"},
      {Refs("out"), INITIALIZATION_ERROR, "Cannot create an inference runner from ref: net", 4,
       false},
      {net, INITIALIZATION_ERROR,
       "Must provide a reference to an input symbol table resource in LstmPronGeneratorParams."},
      {net + "input_symbol_table_ref: 'net'", RESOURCE_TYPE_MISMATCH, ""},
      {net + "input_symbol_table_ref: 'empty_table'", INITIALIZATION_ERROR,
       "Cannot load input symbol table resource from ref: empty_table"},
      {net + in, INITIALIZATION_ERROR,
       "Must provide a reference to an output symbol table resource in LstmPronGeneratorParams."},
      {net + in + "output_symbol_table_ref: 'gone'", RESOURCE_NOT_DEFINED,
       "Resource 'gone' not defined"},
      {net + in + "output_symbol_table_ref: 'empty_table'", INITIALIZATION_ERROR,
       "Cannot load output symbol table resource from ref: empty_table"},
      {net + in + "output_symbol_table_ref: 'no_symbols'", INITIALIZATION_ERROR,
       "Empty output symbol table resource from ref: no_symbols"},
      // The blank makes 4 classes; a 3-wide network would be read past.
      {Refs("out"), INITIALIZATION_ERROR,
       "Network of ref: net has 6 inputs and 3 outputs; the tables need 6 and 4", 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.params);
    ScriptedGenerator generator(6, row.output_width, row.give_runner);
    const Res res = generator.Init(MakeParams(row.params), manager_);
    EXPECT_EQ(res.code(), row.code);
    if (!row.message.empty()) EXPECT_EQ(std::string(res.Message()), row.message);
  }
  // The success case: default_sequence_length reaches CreateRunner unchanged.
  ScriptedGenerator sized(6, 4);
  ASSERT_TRUE(sized.Init(MakeParams(Refs("out") + "default_sequence_length: 40"), manager_).ok());
  EXPECT_EQ(sized.created_with, 40);
}

// Two threads share one generator. The runner's stage and owner checks, helped by its yields, show
// whether calls of one step mix with those of another.
TEST_F(LstmPronGeneratorTest, ThreadsSeeWholeSteps) {
  ScriptedGenerator generator(6, 4);
  ASSERT_TRUE(generator.Init(MakeParams(Refs("out_eps") + "slowed_input_rate: 1"), manager_).ok());
  // Set before the threads start and only read afterwards. "ab" uses the first 4 frames and "abb"
  // all 6, and both decode to "A B"; the different lengths make a mixed step likelier to show.
  generator.runner->script = {2, 3, 0, 0, 0, 0};
  constexpr int kCalls = 200;
  // A failed ASSERT returns only from this lambda, so that thread stops early and both joins below
  // still complete.
  auto work = [&](const char* word, const char* expected) {
    for (int i = 0; i < kCalls; ++i) {
      Prons prons;
      ASSERT_TRUE(generator.GetProns(word, &prons).ok());
      ASSERT_EQ(prons, Prons{expected});
    }
  };
  std::thread one(work, "ab", "A B");
  std::thread two(work, "abb", "A B");
  one.join();
  two.join();
  // Every call must have run its own step: 2 * 200 = 400.
  EXPECT_EQ(generator.runner->steps, 2 * kCalls);
  EXPECT_FALSE(generator.runner->interleaved);
}

// Runs the whole path without the scripted classes: files on disk, resource definitions, the
// registered builders and a real inference runner.
TEST_F(LstmPronGeneratorTest, BuilderOverARealNetwork) {
  // An identity network of 3 classes: the best output class is the input
  // label. Inputs <empty> 0, a 1, b 2; outputs <epsilon> 0, x 1, y 2.
  ASSERT_TRUE(lstm_testing::WriteFile(dir_ + "/g2p.kefo",
                                      kefo::testing::Write(*lstm_testing::IdentityNetwork(3))));
  // One symbol and its label per line, separated by a tab. The labels must match the network's
  // classes, because the identity network passes them straight through.
  ASSERT_TRUE(lstm_testing::WriteFile(dir_ + "/in.syms", "<empty>\t0\na\t1\nb\t2\n"));
  ASSERT_TRUE(lstm_testing::WriteFile(dir_ + "/out.syms", "<epsilon>\t0\nx\t1\ny\t2\n"));
  ASSERT_TRUE(lstm_testing::WriteFile(dir_ + "/exceptions.txt", "ba q\n"));
  ResourceManager manager;
  // Order matters: 'g2p' looks up the other three while it is built, so it comes last. The file
  // names are relative and are found through the {dir_} passed to BuildResource.
  for (const char* text : {
           "name: 'net' classname: 'NeuralNetworkResource' params { "
           "[vesko.NeuralNetworkResourceParams.id] { filename: 'g2p.kefo' } }",
           "name: 'in' classname: 'SymbolTable' params { [vesko.SymbolTableParams.id] { "
           "filename: 'in.syms' } }",
           "name: 'out' classname: 'SymbolTable' params { [vesko.SymbolTableParams.id] { "
           "filename: 'out.syms' } }",
           "name: 'g2p' classname: 'LstmPronGenerator' params { "
           "[vesko.LstmPronGeneratorParams.id] { g2p_neural_network_config_ref: 'net' "
           "input_symbol_table_ref: 'in' output_symbol_table_ref: 'out' "
           "exception_dictionary_filename: 'exceptions.txt' default_sequence_length: 4 } }",
       }) {
    ResourceDef def;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &def)) << text;
    ASSERT_TRUE(ResourceManager::BuildResource(def, {dir_}, &manager).ok()) << text;
  }
  // Fetched through the interface, the type under which the builder publishes the generator.
  const PronGeneratorInterface* generator = nullptr;
  ASSERT_TRUE(manager.GetResource("g2p", &generator).ok());
  ASSERT_NE(generator, nullptr);
  // 4 and then 40 frames: the runner grows past its initial 4.
  for (const auto& [word, pron] : std::vector<std::pair<std::string, std::string>>{
           {"ab", "x y"}, {"abba", "x y x"}, {"ba", "q"}, {"ababababab", "x y x y x y x y x y"}}) {
    Prons prons;
    ASSERT_TRUE(generator->GetProns(word, &prons).ok()) << word;
    // "abba" gives labels 1 2 2 1 and then blanks; the two equal frames in the middle collapse, so
    // the result is "x y x".
    EXPECT_EQ(prons, Prons{pron}) << word;
  }
  // The runner the builder makes has the network's sizes.
  const NeuralNetworkResource* net = nullptr;
  ASSERT_TRUE(manager.GetResource("net", &net).ok());
  // The raw pointer from createRunner belongs to the caller, so it goes straight into a
  // unique_ptr.
  std::unique_ptr<kefo::InferenceRunner> runner(
      kefo::InferenceEngine::createRunner(*net->GetNeuralNetworkConfig(), 1, 1, 4));
  ASSERT_NE(runner, nullptr);
  int n = 0;
  const int* dims = runner->GetInputDims(&n);
  // Fatal on a mismatch because dims[2] is read below.
  ASSERT_EQ(n, 3);
  EXPECT_EQ(dims[0], 4);
  EXPECT_EQ(dims[2], 3);

  // Without the extension the builder refuses; a dictionary off the path is
  // the path lookup's failure.
  ResourceDef bare;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      "name: 'bare' classname: 'LstmPronGenerator'", &bare));
  const Res res = ResourceManager::BuildResource(bare, {dir_}, &manager);
  EXPECT_EQ(res.code(), INITIALIZATION_ERROR);
  EXPECT_STREQ(res.Message(), "Invalid params - does not contain LstmPronGeneratorParams");
  // The name is in none of the directories, so the path lookup fails before Init can try to open
  // it; an open failure in Init would give PRONTABLE_OPEN_FAILURE instead. The symbol table
  // references can be left out for the same reason.
  ResourceDef off_path;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      "name: 'off' classname: 'LstmPronGenerator' params { [vesko.LstmPronGeneratorParams.id] { "
      "g2p_neural_network_config_ref: 'net' exception_dictionary_filename: 'none.txt' } }",
      &off_path));
  EXPECT_EQ(ResourceManager::BuildResource(off_path, {dir_}, &manager).code(),
            speech::FILE_NOT_FOUND);
}

}  // namespace
}  // namespace vesko
