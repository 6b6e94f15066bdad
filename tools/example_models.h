// The example model set: a small vocabulary of synthetic "words" (not
// speech) whose sound units are synthetic sounds, the audio renderer for
// them, and the generator of the model files a recognizer loads.
//
// Every word is a sequence of sound units; every unit is a left-to-right HMM
// of acoustic states; every acoustic state has its own sound, a chord of
// steady tones or a band of noise. Silence is one more unit of one state
// whose sound is the faint background noise that every rendering carries.
//
// The generator renders training audio from random word sequences with
// known alignment, runs the front end over it, assigns each feature frame to
// the state whose sound covers the frame's centre, and estimates a Gaussian
// per state and noise condition from those frames (component 0 from clean
// and 30 dB SNR audio, component 1 from 20 and 15 dB). It then writes:
//   example_am.bin          the float acoustic model (Gaussian table only)
//   example_hmm_list.bin    the HMM list; HMM 0 has no states (input label
//                           0 is epsilon), HMM 1 is silence, then the units
//   example_hmm_symbols.txt the HMM names ("<epsilon>", "sil", the units)
//   example_graph.fst       the word-loop decoder graph, a "const" FST:
//                           optional silence, then any word, any number of
//                           times; the word label sits on a word's first arc
//   example_words.txt       the word symbol table ("<epsilon>" and the words)
//   example_recognizer.txt  the recognizer pipeline definition that loads
//                           them: front end, GMM score cache, decoder stream
//   example_words.wav       a rendered word sequence (kExampleSentence)
//   example_dnn.bin         the example DNN, a float DNN model file trained on
//                           the same aligned frames (13 inputs, two SIGMOID
//                           layers of 32, LINEAR outputs; output s + 2 is
//                           state s's log posterior less its log prior)
//   example_dnn_recognizer.txt
//                           example_recognizer.txt with the DNN through an
//                           "NNScoreCache" in place of the GMM
//   example_dnn_u8.bin      its UNSIGNED_INT copy (8-bit weights and
//                           activations past the first layer; the output's
//                           int_scale 1/1024)
//   example_dnn_u8_recognizer.txt
//                           the 8-bit DNN through an "NNIntegerScoreCache"
//                           with the "IntegerDecoder"
//   example_dnn_precompute_recognizer.txt
//                           the same with an "NNPrecomputeStream" giving the
//                           DNN's costs before the decoder and an
//                           "NNBatchScoreCache" reading them
// and, for the grammar compiler:
//   example_phones.txt      the phone table: the unit names, each with its
//                           HMM label as key
//   example_c.fst           the context transducer, a "vector" FST of one
//                           state: HMM label of unit u : phone of unit u
//   example_dict.txt        the dictionary: each word and its units
//   grammar_compiler.txt    the grammar compiler's pipeline definition: the
//                           four models and "grammar_decoder_graph"
//   grammar_compiler.bin    the same definition, serialized
//   grammar_recognizer.txt  example_recognizer.txt over a compiled grammar:
//                           the CLG and its word table as a compile writes
//                           them (kGrammarClgFile, kGrammarWordsFile); each
//                           word starts with a unit of its own, so the word
//                           label still sits on the word's first arc
#ifndef TOOLS_EXAMPLE_MODELS_H_
#define TOOLS_EXAMPLE_MODELS_H_

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "speech/common/status.h"

namespace vesko {
namespace example_models {

inline constexpr int32_t kSampleRate = 16000;

// The sound of one acoustic state.
struct StateSound {
  enum Kind { kChord, kBand };
  Kind kind = kChord;
  // kChord: the tone frequencies; kBand: the lower and upper band edge (Hz).
  std::vector<float> hz;
};

struct Unit {
  std::string name;
  std::vector<int32_t> states;  // acoustic states, in order
};

struct Word {
  std::string name;
  std::vector<int32_t> units;  // indices into Inventory::units
};

struct Inventory {
  std::vector<StateSound> sounds;  // by acoustic state
  std::vector<Unit> units;         // units[kSilenceUnit] is silence
  std::vector<Word> words;         // word i has symbol i + 1
  // A sound that no state has (for out-of-vocabulary audio).
  StateSound unknown;
};

inline constexpr int32_t kSilenceUnit = 0;

// The example vocabulary: four words of two three-state units each.
const Inventory& ExampleInventory();

// The word index of name, or -1.
int32_t WordIndex(const std::string& name);
// HMM number of a unit (the graph's input label): unit + 1.
inline int32_t HmmOfUnit(int32_t unit) { return unit + 1; }

// A script item: a word index, or kUnknownSound.
inline constexpr int32_t kUnknownSound = -1;

// A stretch of rendered audio: its acoustic state (-1: the unknown sound),
// noise-condition component and sample range [begin, end).
struct Segment {
  int32_t state = 0;
  int32_t component = 0;
  int64_t begin = 0;
  int64_t end = 0;
};

struct Utterance {
  std::vector<int16_t> samples;
  std::vector<Segment> segments;
};

inline constexpr float kNoNoise = std::numeric_limits<float>::infinity();

struct RenderOptions {
  uint32_t seed = 1;
  // White noise added at this SNR (dB), relative to the mean power of the
  // non-silent stretches; kNoNoise for none.
  float snr_db = kNoNoise;
  // Word level in dB relative to the nominal level is drawn from
  // [-level_jitter_db, level_jitter_db].
  float level_jitter_db = 6.0f;
};

// Renders the script as one utterance: silence, the items separated by
// short silences, silence. State durations, pauses, word levels and tone
// frequencies vary a little with the seed.
Utterance Render(const std::vector<int32_t>& script, const RenderOptions& options);
// Appends the rendering of script to *out, its segments offset by the
// samples already there and labelled with component.
void AppendRendering(const std::vector<int32_t>& script,
                     const RenderOptions& options, int32_t component,
                     Utterance* out);

// The same for items given as unit sequences (indices into
// Inventory::units); an empty item is the unknown sound.
void AppendUnitRendering(const std::vector<std::vector<int32_t>>& items,
                         const RenderOptions& options, int32_t component,
                         Utterance* out);

// The front-end streams ("input" and "mfcc") of the recognizer pipeline, in
// pipeline text format.
std::string FrontendPipelineText();
// The whole recognizer pipeline definition, in text format, over the file
// names above (resolved against the resource directories).
std::string RecognizerPipelineText();
// The same recognizer scoring with the example DNN (example_dnn.bin).
std::string DnnRecognizerPipelineText();
// The same over the 8-bit DNN (example_dnn_u8.bin), integer scores.
std::string DnnU8RecognizerPipelineText();
// The float DNN recognizer with the DNN's costs computed by a stream before the decoder.
std::string DnnPrecomputeRecognizerPipelineText();

// The files grammar_recognizer.txt loads, resolved against its resource
// directories: the CLG (memory-mapped layout) and its marisa word table.
inline constexpr char kGrammarClgFile[] = "grammar_clg.fst";
inline constexpr char kGrammarWordsFile[] = "grammar_clg_words.syms";
// The grammar compiler's pipeline definition, and the recognizer over a
// compiled grammar, in text format.
std::string GrammarCompilerPipelineText();
std::string GrammarRecognizerPipelineText();

// The word sequence of the example WAV.
std::vector<std::string> ExampleSentence();

// The rendered test utterances: three word sequences, each clean and with
// white noise at 20 dB SNR, and one sequence with the unknown sound between
// two words. name is the file's base name.
struct TestUtterance {
  std::string name;
  std::vector<int32_t> script;
  RenderOptions options;
};
std::vector<TestUtterance> TestUtterances();
// The script as text: the word names, kUnknownSound as "<unknown>".
std::string ScriptText(const std::vector<int32_t>& script);

// The sample range [begin, end) of every script item of u, in order: the
// stretches between silences.
std::vector<std::pair<int64_t, int64_t>> ItemSpans(const Utterance& u);

// Seconds of audio in the benchmark file.
inline constexpr int32_t kBenchSeconds = 60;
// kBenchSeconds of rendered words (sentences of five random words), cut to
// exactly that length. script, when given, receives the words that start
// before the cut.
Utterance RenderBenchAudio(std::vector<int32_t>* script = nullptr);

struct GeneratorReport {
  int64_t training_frames = 0;
  double training_seconds = 0;
  // Paths written, with their sizes in bytes.
  std::vector<std::pair<std::string, int64_t>> files;
};

// Renders the training audio, estimates the model and writes every file
// above into dir (which must exist). Files already there are replaced.
Res WriteExampleModels(const std::string& dir, GeneratorReport* report);

// Renders the training audio, estimates the model and writes only
// example_am.bin, example_hmm_list.bin and example_hmm_symbols.txt into dir.
Res WriteAcousticModelFiles(const std::string& dir, GeneratorReport* report);

// Writes the test utterances as <name>.wav, their scripts as
// test_utterances.txt (one line each: the file name, then per script item
// its name as in ScriptText and its start and end in seconds) and
// the benchmark audio as bench_60s.wav into dir (which must exist).
Res WriteTestAudio(const std::string& dir, GeneratorReport* report);

}  // namespace example_models
}  // namespace vesko

#endif  // TOOLS_EXAMPLE_MODELS_H_
