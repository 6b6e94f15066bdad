/*
 * Builds a complete recognizer example from synthetic sounds: a fixed inventory of tone chords and
 * noise bands defines acoustic states, units and words, and seeded renderers turn word scripts
 * into 16-bit audio with state-labelled segments. WriteExampleModels renders training audio, runs
 * the front end over it, labels frames by the segment under their centre, and trains a Gaussian
 * mixture, a feed-forward net and an LSTM on those same frames. State ids, HMM labels and word
 * labels must agree across the models, graphs, symbol tables and pipeline texts it writes. The
 * renderers draw from seeded generators, so the order of random calls is part of the result.
 */
#include "tools/example_models.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <random>
#include <system_error>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_replace.h"
#include "file/file.h"
#include "google/protobuf/text_format.h"
#include "speech/common/error_codes.h"
#include "speech/kefo/engines/net/network_config_cc.h"
#include "speech/kefo/engines/net/testing/config_writer.h"
#include "speech/kefo/engines/net/testing/layer_fixtures.h"
#include "speech/kefo/utils/quantization_utils.h"
#include "speech/lstm/mean_stddev.pb.h"
#include "speech/portable/fst/nlp_fst.h"
#include "speech/vesko3/acoustic_model/testing/model_writers.h"
#include "speech/vesko3/dnn/testing/dnn_model_writer.h"
#include "speech/vesko3/fst/integerize_weight_mapper.h"
#include "speech/vesko3/lstm/lstm_prior.pb.h"
#include "speech/vesko3/lstm/testing/lstm_fixtures.h"
#include "speech/vesko3/pipeline/pipeline.pb.h"
#include "tools/feature_extraction.h"
#include "tools/wav_file.h"

namespace vesko {
namespace example_models {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Nominal RMS level of a sound, and of the background noise under
// everything (about -12 and -72 dB below full scale).
constexpr float kSoundRms = 3000.0f;
// Added under silence and under the no-noise condition too, so the silence state is trained on
// low-level noise and not on exact zeros.
constexpr float kBackgroundRms = 8.0f;
// Raised-cosine fade at both ends of every sound.
constexpr int32_t kFadeSamples = kSampleRate * 5 / 1000;
// The front end's frame: 25 ms, so its centre is 12.5 ms after its start.
constexpr int64_t kFrameCentreSamples = kSampleRate * 25 / 2000;
// Sine components of a noise band.
constexpr int32_t kBandComponents = 48;

// Graph cost of entering a word (in the decoder's cost units).
constexpr float kWordCost = 1.0f;
// Variances are floored at this fraction of the variance over all frames.
constexpr double kVarianceFloor = 0.02;
// A component needs at least this many frames; else its frames join the
// state's other component.
constexpr int64_t kMinComponentFrames = 10;

// Cycling through the four kConditions gives 120 / 4 = 30 utterances per condition, and so 60 per
// mixture component.
constexpr int32_t kTrainingUtterances = 120;
// Noise conditions of the training audio, cycled per utterance, and the
// component each one trains.
struct Condition {
  // Measured against the sounds alone, without the pauses. A non-finite value adds nothing beyond
  // the kBackgroundRms noise.
  float snr_db;
  // Indexes the per-state statistics in TrainModel, so it must stay below kComponents.
  int32_t component;
};
// Utterance i takes entry i % 4: entries 0 and 1 (no added noise, 30 dB) feed component 0, entries
// 2 and 3 (20 and 15 dB) feed component 1. A state's two Gaussians therefore split by noise level
// and need no clustering step.
constexpr Condition kConditions[] = {
    {kNoNoise, 0}, {30.0f, 0}, {20.0f, 1}, {15.0f, 1}};
// TrainModel merges a thin component into (c + 1) % kComponents, which means "the other one" only
// while there are two.
constexpr int32_t kComponents = 2;

// An empty tone list is how silence is expressed; AddSound then adds nothing.
StateSound Chord(std::vector<float> hz) {
  return StateSound{StateSound::kChord, std::move(hz)};
}
// low must not exceed high, because AddSound draws frequencies uniformly between the two.
StateSound Band(float low, float high) {
  return StateSound{StateSound::kBand, {low, high}};
}

// State ids are indices into inv.sounds, handed out in table order: 0 for silence, 1 to 3 for
// "ba", 4 to 6 for "ko", up to 24 for the last state of "no", so 25 in total. The acoustic model,
// the HMM list, the nets' outputs and the LSTM labels are indexed by these ids, so a change to the
// table means regenerating the whole model set.
Inventory MakeInventory() {
  Inventory inv;
  // State 0: silence (no sound of its own, only the background).
  inv.sounds.push_back(Chord({}));
  inv.units.push_back({"sil", {0}});
  // Each unit's states: every chord pairs one low and one high tone, and no
  // pair is used twice; four states are noise bands.
  const std::vector<std::pair<std::string, std::vector<StateSound>>> units = {
      {"ba", {Chord({300, 2100}), Band(1500, 2500), Chord({900, 3300})}},
      {"ko", {Chord({650, 1600}), Chord({1250, 2700}), Band(200, 600)}},
      {"di", {Chord({450, 2700}), Chord({900, 1600}), Band(2500, 3600)}},
      {"mu", {Chord({300, 3300}), Chord({1250, 2100}), Chord({650, 2700})}},
      {"le", {Band(500, 1200), Chord({450, 1600}), Chord({900, 2100})}},
      {"sa", {Chord({1250, 3300}), Chord({300, 1600}), Chord({650, 2100})}},
      {"ru", {Chord({450, 3300}), Chord({900, 2700}), Chord({300, 2700})}},
      {"no", {Chord({1250, 1600}), Chord({450, 2100}), Chord({650, 3300})}},
  };
  // The 20 chords above use up the pairings of five low tones (300, 450, 650, 900, 1250) with four
  // high ones (1600, 2100, 2700, 3300), so another chord state needs a new tone to stay distinct.
  for (const auto& [name, sounds] : units) {
    Unit unit{name, {}};
    for (const StateSound& sound : sounds) {
      // Taken before the push, so it is the index the sound is about to get.
      unit.states.push_back(static_cast<int32_t>(inv.sounds.size()));
      inv.sounds.push_back(sound);
    }
    inv.units.push_back(unit);
  }
  // Unit indices count "sil" as 0, which makes "ba" 1 and "ko" 2: "bako" is {1, 2}.
  inv.words = {{"bako", {1, 2}}, {"dimu", {3, 4}}, {"lesa", {5, 6}},
               {"runo", {7, 8}}};
  // Its tones occur in none of the units' chords. It is kept out of inv.sounds and so has no state
  // id; rendered segments carry -1 for it.
  inv.unknown = Chord({370, 1180, 2950});
  return inv;
}

// Adds n samples of sound at the given RMS level to x from offset on, with
// the frequencies jittered by up to 1.5 %.
void AddSound(const StateSound& sound, float rms, int64_t offset, int64_t n,
              std::mt19937* random, std::vector<float>* x) {
  // The generator is shared with the caller, so the draws made here shift what later stretches and
  // the noise receive. A chord draws one jitter and one phase per tone, a band draws
  // kBandComponents frequencies and as many phases, and silence draws nothing.
  std::uniform_real_distribution<double> jitter(0.985, 1.015);
  std::uniform_real_distribution<double> phase(0.0, 2 * kPi);
  std::vector<double> hz;
  if (sound.kind == StateSound::kChord) {
    for (float f : sound.hz) hz.push_back(f * jitter(*random));
  } else {
    std::uniform_real_distribution<double> in_band(sound.hz[0], sound.hz[1]);
    // A band is approximated by many fixed sines spread at random over its range; the frequency
    // jitter applies to chords only.
    for (int32_t k = 0; k < kBandComponents; ++k) hz.push_back(in_band(*random));
  }
  // Silence has no tones, and leaving here also avoids a division by zero in the amplitude.
  if (hz.empty()) return;
  // Sines of equal amplitude a have the power n_tones * a^2 / 2.
  const double amplitude = rms * std::sqrt(2.0 / static_cast<double>(hz.size()));
  std::vector<double> phases;
  for (size_t k = 0; k < hz.size(); ++k) phases.push_back(phase(*random));
  // Adds into x and does not overwrite it. At RMS 3000 a two-tone chord gets amplitude 3000 *
  // sqrt(2 / 2) = 3000 per tone, and a 48-sine band 3000 * sqrt(2 / 48), about 612, so both aim at
  // the same power before the fade.
  for (int64_t i = 0; i < n; ++i) {
    double v = 0;
    for (size_t k = 0; k < hz.size(); ++k) {
      v += std::sin(2 * kPi * hz[k] * static_cast<double>(i) / kSampleRate +
                    phases[k]);
    }
    double gain = 1.0;
    // The distance to the nearer end lets one formula fade both in and out: the gain is 0 on the
    // first and last sample, 0.5 half-way through the fade and 1 from kFadeSamples on. An abrupt
    // edge would spread energy over the whole spectrum.
    const int64_t edge = std::min(i, n - 1 - i);
    if (edge < kFadeSamples) {
      gain = 0.5 - 0.5 * std::cos(kPi * static_cast<double>(edge) / kFadeSamples);
    }
    (*x)[offset + i] += static_cast<float>(amplitude * gain * v);
  }
}

int64_t Ms(double ms) { return static_cast<int64_t>(ms * kSampleRate / 1000); }

}  // namespace

// Built on first use and never freed, so references and the StateSound pointers taken from it stay
// valid for the life of the process.
const Inventory& ExampleInventory() {
  static const Inventory* inventory = new Inventory(MakeInventory());
  return *inventory;
}

// Returns -1 for a name outside the vocabulary. Callers here put the result straight into a
// script, so they must look up inventory words only.
int32_t WordIndex(const std::string& name) {
  const Inventory& inv = ExampleInventory();
  for (size_t i = 0; i < inv.words.size(); ++i) {
    if (inv.words[i].name == name) return static_cast<int32_t>(i);
  }
  return -1;
}

// Translates word indices to unit lists and leaves the rendering to AppendUnitRendering, where an
// empty list stands for the unknown sound. An index outside the vocabulary other than
// kUnknownSound makes at() throw.
void AppendRendering(const std::vector<int32_t>& script,
                     const RenderOptions& options, int32_t component,
                     Utterance* out) {
  const Inventory& inv = ExampleInventory();
  std::vector<std::vector<int32_t>> items;
  for (const int32_t item : script) {
    items.push_back(item == kUnknownSound ? std::vector<int32_t>{}
                                          : inv.words.at(item).units);
  }
  AppendUnitRendering(items, options, component, out);
}

// Works in three passes over one generator: it lays out stretches with their lengths and levels,
// adds their sounds into a float buffer while recording segments, and last adds noise and converts
// to 16 bits. Nothing drawn before the noise depends on snr_db, so the same seed and items put the
// same sounds at the same places under any noise level. out may already hold audio; new samples
// and segments go after it.
void AppendUnitRendering(const std::vector<std::vector<int32_t>>& items,
                         const RenderOptions& options, int32_t component,
                         Utterance* out) {
  const Inventory& inv = ExampleInventory();
  std::mt19937 random(options.seed);
  std::uniform_real_distribution<double> state_ms(50, 90);
  std::uniform_real_distribution<double> pause_ms(60, 200);
  std::uniform_real_distribution<double> edge_ms(200, 300);
  // level_jitter_db must not be negative, since the distribution needs its lower bound at or below
  // its upper one.
  std::uniform_real_distribution<double> level_db(-options.level_jitter_db,
                                                  options.level_jitter_db);
  // One planned piece of audio in a single state; sound points into the static inventory.
  struct Stretch {
    const StateSound* sound;
    int32_t state;
    int64_t samples;
    float rms;
  };
  std::vector<Stretch> stretches;
  auto silence = [&](int64_t n) {
    stretches.push_back({&inv.sounds[0], 0, n, 0.0f});
  };
  // Silence opens and closes each call, so utterances appended one after another stay apart and
  // ItemSpans can split them at the join.
  silence(Ms(edge_ms(random)));
  for (size_t i = 0; i < items.size(); ++i) {
    // Without a pause two neighbouring items would form one unbroken run of non-zero states, and
    // ItemSpans would count them as one.
    if (i > 0) silence(Ms(pause_ms(random)));
    // One level is drawn per item and held for all its states: a draw of +6 dB multiplies
    // kSoundRms by 10^(6/20), about 2.
    const float rms =
        kSoundRms * static_cast<float>(std::pow(10.0, level_db(random) / 20));
    // The unknown sound has a fixed length and state -1. TrainModel leaves such frames out, while
    // ItemSpans still counts the stretch as an item.
    if (items[i].empty()) {
      stretches.push_back({&inv.unknown, -1, Ms(350), rms});
      continue;
    }
    for (int32_t unit : items[i]) {
      for (int32_t state : inv.units[unit].states) {
        stretches.push_back({&inv.sounds[state], state, Ms(state_ms(random)), rms});
      }
    }
  }
  silence(Ms(edge_ms(random)));

  int64_t total = 0;
  for (const Stretch& p : stretches) total += p.samples;
  std::vector<float> x(total, 0.0f);
  // Segments are positions in out->samples, while x covers this call alone; base converts from one
  // to the other.
  const int64_t base = static_cast<int64_t>(out->samples.size());
  int64_t at = 0;
  double sound_power = 0;
  int64_t sound_samples = 0;
  for (const Stretch& p : stretches) {
    AddSound(*p.sound, p.rms, at, p.samples, &random, &x);
    // Power is taken before noise is added and over sounds only, the unknown sound included, so
    // long pauses do not lower the level that snr_db refers to.
    if (p.state != 0) {
      for (int64_t i = at; i < at + p.samples; ++i) sound_power += x[i] * x[i];
      sound_samples += p.samples;
    }
    // Each segment begins where the previous one ended, also across calls on the same out.
    // TrainModel's binary search needs this sorted order.
    out->segments.push_back({p.state, component, base + at, base + at + p.samples});
    at += p.samples;
  }
  double noise_rms = kBackgroundRms;
  // The requested noise adds to the background in power, not in amplitude: sounds at RMS 3000 with
  // a 20 dB ratio ask for 3000 / 10 = 300, and hypot(8, 300) is about 300.1. With no sounds the
  // background stays alone, which also avoids a division by zero.
  if (std::isfinite(options.snr_db) && sound_samples > 0) {
    const double power = sound_power / static_cast<double>(sound_samples);
    noise_rms = std::hypot(noise_rms, std::sqrt(power / std::pow(10.0, options.snr_db / 10)));
  }
  std::normal_distribution<double> noise(0.0, noise_rms);
  for (float v : x) {
    // Clamped before the cast, because converting a double outside the int16_t range is undefined.
    const double s = std::round(v + noise(random));
    out->samples.push_back(static_cast<int16_t>(std::clamp(s, -32768.0, 32767.0)));
  }
}

Utterance Render(const std::vector<int32_t>& script, const RenderOptions& options) {
  Utterance u;
  AppendRendering(script, options, 0, &u);
  return u;
}

// TrainModel runs this same text to get its training features, so models and recognizers see
// identical front ends. A change here means retraining the models; the nets take their input width
// from the frames it yields.
std::string FrontendPipelineText() {
  return R"(stream { name: "input" classname: "AudioDecoderStream" }
stream {
  name: "mfcc" classname: "Mfcc"
  params {
    [vesko.FramerParams.id] { frame_size_ms: 25 frame_step_ms: 10 }
    [vesko.WindowParams.id] { window_size_ms: 25 }
    [vesko.FftParams.id] { input_length_ms: 25 }
    [vesko.FilterBankParams.id] {
      channel_count: 20 lower_band_limit: 125 upper_band_limit: 3800
    }
    [vesko.CepstrumParams.id] { channel_count: 20 coeff_count: 13 }
  }
}
connect { from: "input" to: "mfcc" }
)";
}

namespace {

// The resources every example recognizer loads besides its acoustic model.
constexpr char kCommonResourcesText[] = R"(resource {
  name: "hmm_list" classname: "HmmList"
  params { [vesko.HmmListParams.id] { binary_filename: "example_hmm_list.bin" } }
}
resource {
  name: "hmm_symbols" classname: "SymbolTable"
  params { [vesko.SymbolTableParams.id] { filename: "example_hmm_symbols.txt" } }
}
resource {
  name: "decoder_graph" classname: "StdConstFst"
  params { [vesko.FstParams.id] { filename: "example_graph.fst" } }
}
resource {
  name: "words" classname: "SymbolTable"
  params { [vesko.SymbolTableParams.id] { filename: "example_words.txt" } }
}
)";

// The decoder stream's parameters and the recognition events (DecoderText
// names the decoder's class and its input stream).
constexpr char kDecoderText[] = R"(
  params {
    [vesko.DecoderParams.id] {
      score_cache_ref: "score_cache"
      symbol_table_ref: "words"
      [vesko.FstDecoderParams.id] {
        decoder_fst_ref: "decoder_graph"
        hmm_list_ref: "hmm_list"
        hmm_symbols_ref: "hmm_symbols"
        word_label_position: WORD_INITIAL
        search_params { local_beam: 25 }
      }
    }
  }
}
stream { name: "event_log" classname: "RecognitionEventStream" }
stream { name: "recognition_events" classname: "RecognitionEventFilterStream" }
)";

// kDecoderText continues the stream block opened here and closes it. It refers by name to
// "score_cache", "words", "decoder_graph", "hmm_list" and "hmm_symbols": kCommonResourcesText
// defines the last four, and each pipeline has to define its own "score_cache". from is the stream
// whose frames the cache scores.
std::string DecoderText(const char* from, const char* classname = "Decoder") {
  return absl::StrCat("stream {\n  name: \"decoder\" classname: \"", classname, "\"",
                      kDecoderText, "connect { from: \"", from,
                      "\" to: \"decoder\" }\n"
                      "connect { from: \"decoder\" to: \"event_log\" }\n"
                      "connect { from: \"event_log\" to: \"recognition_events\" }\n");
}

// The example DNN's resource, over the model file and matrix core given.
std::string NeuralNetResourceText(const char* file, const char* core) {
  // The matrix core has to suit the storage type in the model file: the callers pair the float net
  // with SlowFloatMatrixCore and its UNSIGNED_INT copy with SlowUnsignedIntMatrixCore.
  return absl::StrCat(R"(resource {
  name: "neural_net" classname: "NeuralNet"
  params {
    [vesko.NeuralNetResourceParams.id] {
      filepath: ")", file, R"(" mmap_data: true matrix_core: ")", core, R"("
    }
  }
}
)");
}

}  // namespace

// GrammarRecognizerPipelineText edits this text by matching parts of it, so a change to the graph
// or word table resources must be carried over there.
std::string RecognizerPipelineText() {
  return absl::StrCat(
      R"(# The example recognizer: synthetic sound "words" (not speech), made by
# make_example_models. The audio enters "input" as 16-bit PCM; "mfcc" gives
# 13 cepstral coefficients per 10 ms frame; the decoder scores them with the
# session's GMM score cache over the example acoustic model (its costs
# divided by the lm_weight, 10) and searches the word-loop graph, whose word
# labels sit on each word's first arc;
# "event_log" copies each recognition event into the session's log (the
# result's recognizer_info), and "recognition_events" passes the recognition
# results to the recognizer.
resource {
  name: "acoustic_model" classname: "FloatAcousticModel"
  params { [vesko.AcousticModelParams.id] { filename: "example_am.bin" } }
}
)", kCommonResourcesText, R"(session_resource {
  name: "score_cache" classname: "GmmScoreCache"
  params {
    [vesko.GmmScoreCacheResourceParams.id] {
      gauss_model_ref: "acoustic_model" lm_weight: 10
    }
  }
}
)",
      FrontendPipelineText(), DecoderText("mfcc"));
}

// lm_weight is 1 here, against 10 for the Gaussian model, so the net's costs meet the graph's word
// cost of 1 undivided.
std::string DnnRecognizerPipelineText() {
  return absl::StrCat(
      R"(# The example recognizer over the example DNN (a tiny network for the
# synthetic sound "words", not a speech model), made by make_example_models:
# "mfcc" gives 13 cepstral coefficients per 10 ms frame; the session's NN
# score cache runs the net over them (output s + 2 is state s's
# scaled-likelihood score) and the decoder searches the word-loop graph.
)",
      NeuralNetResourceText("example_dnn.bin", "SlowFloatMatrixCore"),
      kCommonResourcesText, R"(session_resource {
  name: "score_cache" classname: "NNScoreCache"
  params {
    [vesko.NNScoreCacheResourceParams.id] {
      neural_net_ref: "neural_net" lm_weight: 1
    }
  }
}
)",
      FrontendPipelineText(), DecoderText("mfcc"));
}

// The cache, the decoder and the graph change together, because they share one integer scale: a
// word's entry cost of 1 is stored as 1024 in example_graph_int.fst. With the float graph that
// cost would nearly vanish beside the integer scores. The file name is swapped by plain text
// replacement, so it must stay spelt the same in kCommonResourcesText.
std::string DnnU8RecognizerPipelineText() {
  return absl::StrCat(
      R"(# The example recognizer over the 8-bit copy of the example DNN (a tiny
# network for the synthetic sound "words", not a speech model), made by
# make_example_models: the session's integer NN score cache runs the net
# over the 13 cepstral coefficients of "mfcc" (1024 integer units per unit
# of cost) and the integer decoder searches the word-loop graph with its
# weights integerized at that scale.
)",
      NeuralNetResourceText("example_dnn_u8.bin", "SlowUnsignedIntMatrixCore"),
      absl::StrReplaceAll(kCommonResourcesText,
                          {{"example_graph.fst", "example_graph_int.fst"}}),
      R"(session_resource {
  name: "score_cache" classname: "NNIntegerScoreCache"
  params {
    [vesko.NNScoreCacheResourceParams.id] {
      neural_net_ref: "neural_net" lm_weight: 1
    }
  }
}
)",
      FrontendPipelineText(), DecoderText("mfcc", "IntegerDecoder"));
}

// The net runs as a stream ahead of the decoder here, so the decoder is connected to "nn_costs"
// and not to "mfcc".
std::string DnnPrecomputeRecognizerPipelineText() {
  return absl::StrCat(
      R"(# The example recognizer over the example DNN (a tiny network for the
# synthetic sound "words", not a speech model), made by make_example_models:
# "nn_costs" runs the net over the 13 cepstral coefficients of "mfcc",
# last layer included, and gives each frame's state costs (-output); the
# session's batch score cache reads them (state s at s + 2) for the decoder.
)",
      NeuralNetResourceText("example_dnn.bin", "SlowFloatMatrixCore"),
      kCommonResourcesText, R"(session_resource {
  name: "score_cache" classname: "NNBatchScoreCache"
  params {
    [vesko.NNBatchScoreCacheResourceParams.id] { neural_net_ref: "neural_net" }
  }
}
)",
      FrontendPipelineText(), R"(stream {
  name: "nn_costs" classname: "NNPrecomputeStream"
  params {
    [vesko.NNPrecomputeStreamParams.id] {
      neural_net_ref: "neural_net" include_last_layer: true
      last_layer_params { type: FLOAT lm_weight: 1 }
    }
  }
}
connect { from: "mfcc" to: "nn_costs" }
)",
      DecoderText("nn_costs"));
}

namespace {

// The example LSTM recognizer over the kefo network file given.
std::string LstmRecognizerText(const char* what, const char* file) {
  // what only completes the heading sentence; file selects the network. The float and 8-bit
  // variants share the prior, normalisation and label tables, since they differ in how the weights
  // are stored and not in what was trained.
  return absl::StrCat(
      "# The example recognizer over the ", what,
      R"( (a tiny network for the
# synthetic sound "words", not a speech model), made by make_example_models:
# "lstm_costs" normalises the 13 cepstral coefficients of "mfcc" with the
# training frames' mean and standard deviation, runs the network frame by
# frame and gives each frame's state costs (its outputs taken as log
# posteriors, less the log state priors); the session's pass-through score
# cache hands them (state s at s) to the decoder.
resource {
  name: "lstm_net" classname: "NeuralNetworkResource"
  params { [vesko.NeuralNetworkResourceParams.id] { filename: ")",
      file, R"(" } }
}
resource {
  name: "lstm_prior" classname: "LstmPrior"
  params { [vesko.ProtoParams.id] { filename: "example_lstm_prior.txt" } }
}
resource {
  name: "lstm_mean_std_dev" classname: "MeanStdDev"
  params { [vesko.ProtoParams.id] { filename: "example_lstm_meanstd.txt" } }
}
resource {
  name: "lstm_labels" classname: "SymbolTable"
  params { [vesko.SymbolTableParams.id] { filename: "example_lstm_labels.txt" } }
}
)",
      kCommonResourcesText, R"(session_resource {
  name: "score_cache" classname: "PassThroughScoreCache"
  params { [vesko.PassThroughScoreCacheParams.id] { } }
}
)",
      FrontendPipelineText(), R"(stream {
  name: "lstm_costs" classname: "LstmComputeStream"
  params {
    [vesko.LstmComputeStreamParams.id] {
      neural_network_config_ref: "lstm_net"
      output_symbol_table_ref: "lstm_labels"
      lstm_prior_ref: "lstm_prior"
      normalize_input_frames: true
      input_mean_stddev_ref: "lstm_mean_std_dev"
    }
  }
}
connect { from: "mfcc" to: "lstm_costs" }
)",
      DecoderText("lstm_costs"));
}

}  // namespace

std::string LstmRecognizerPipelineText() {
  // Unlike the DNN, the network file holds neither the input normalisation nor the priors, so this
  // pipeline loads them as separate resources.
  return LstmRecognizerText("example LSTM", "example_lstm.kefo");
}

std::string LstmU8RecognizerPipelineText() {
  return LstmRecognizerText("8-bit copy of the example LSTM", "example_lstm_u8.kefo");
}

std::string GrammarCompilerPipelineText() {
  // WriteExampleModels writes this text as it stands and also parses it to store the binary form,
  // so it has to remain a valid PipelineDef. The phone and HMM tables it names use the same keys,
  // which is what allows a one-state identity for c_fst.
  return R"(# The grammar compiler over the example model set: the units as phones,
# the HMM names, a dictionary of the words' units and a one-state C that maps
# every unit's HMM label to its phone. The example audio starts and ends in
# silence, so the lexicon allows silence before the first and after the last
# word.
resource {
  name: "phones" classname: "SymbolTable"
  params { [vesko.SymbolTableParams.id] { filename: "example_phones.txt" } }
}
resource {
  name: "hmm_symbols" classname: "SymbolTable"
  params { [vesko.SymbolTableParams.id] { filename: "example_hmm_symbols.txt" } }
}
resource {
  name: "prons" classname: "PronGenerator"
  params { [vesko.PronGeneratorParams.id] { dictionary_filename: "example_dict.txt" } }
}
resource {
  name: "c_fst" classname: "StdFst"
  params { [vesko.FstParams.id] { filename: "example_c.fst" } }
}
resource {
  name: "grammar_decoder_graph" classname: "GrammarDecoderGraphParams"
  params {
    [vesko.GrammarDecoderGraphParams.id] {
      phonelist_ref: "phones"
      hmmsyms_ref: "hmm_symbols"
      pron_generator_ref: "prons"
      c_fst_ref: "c_fst"
      lexicon_transducer_params {
        optional_start_silence: "sil"
        optional_end_silence: true
      }
    }
  }
}
)";
}

std::string GrammarRecognizerPipelineText() {
  std::string text = RecognizerPipelineText();
  // A pattern that is not found leaves the text unchanged and raises no error, so the literals
  // below must match kCommonResourcesText character by character, line breaks included.
  const auto replace = [&text](const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
  };
  // Graph and word table are replaced as a pair, because the graph's output labels are keys into
  // that table.
  replace(R"(name: "decoder_graph" classname: "StdConstFst"
  params { [vesko.FstParams.id] { filename: "example_graph.fst" } })",
          absl::StrCat(R"(name: "decoder_graph" classname: "StdMMapFst"
  params { [vesko.FstParams.id] { filename: ")",
                       kGrammarClgFile, R"(" } })"));
  replace(R"(name: "words" classname: "SymbolTable"
  params { [vesko.SymbolTableParams.id] { filename: "example_words.txt" } })",
          absl::StrCat(R"(name: "words" classname: "MarisaSymbolTable"
  params { [vesko.SymbolTableParams.id] { filename: ")",
                       kGrammarWordsFile, R"(" } })"));
  return text;
}

std::vector<std::string> ExampleSentence() {
  // These must be inventory words, as WriteExampleModels passes them through WordIndex without
  // checking for -1.
  return {"bako", "lesa", "dimu", "runo", "bako"};
}

// Yields seven utterances: three word sequences, each without added noise and at 20 dB, and one
// with an unknown sound between two words. The names become file names in WriteTestAudio, so they
// have to be unique.
std::vector<TestUtterance> TestUtterances() {
  const struct {
    std::vector<std::string> words;
    uint32_t seed;
  } sequences[] = {
      {{"dimu"}, 11},
      {{"lesa", "bako", "runo"}, 12},
      {{"runo", "runo", "dimu", "lesa", "bako", "dimu"}, 13},
  };
  std::vector<TestUtterance> out;
  int32_t n = 0;
  for (const auto& sequence : sequences) {
    ++n;
    std::vector<int32_t> script;
    for (const std::string& w : sequence.words) script.push_back(WordIndex(w));
    // Both versions share the seed, so they have the same timing and sounds and differ in the
    // noise level alone.
    for (const float snr : {kNoNoise, 20.0f}) {
      TestUtterance u;
      u.name = absl::StrCat("words_", n, std::isfinite(snr) ? "_snr20" : "_clean");
      u.script = script;
      u.options.seed = sequence.seed;
      u.options.snr_db = snr;
      out.push_back(std::move(u));
    }
  }
  TestUtterance unknown;
  unknown.name = "unknown_sound";
  unknown.script = {WordIndex("bako"), kUnknownSound, WordIndex("lesa")};
  unknown.options.seed = 21;
  out.push_back(std::move(unknown));
  return out;
}

std::string ScriptText(const std::vector<int32_t>& script) {
  const Inventory& inv = ExampleInventory();
  std::string text;
  for (const int32_t item : script) {
    absl::StrAppend(&text, text.empty() ? "" : " ",
                    item == kUnknownSound ? "<unknown>" : inv.words.at(item).name);
  }
  return text;
}

// Joins each run of consecutive non-silent segments into one [begin, end) span in samples. "bako"
// is rendered as states 1 to 6 in a row and so gives one span, from the start of state 1 to the
// end of state 6. Spans match script entries by position, which holds because the renderer puts
// silence between items.
std::vector<std::pair<int64_t, int64_t>> ItemSpans(const Utterance& u) {
  std::vector<std::pair<int64_t, int64_t>> spans;
  bool in_item = false;
  for (const Segment& s : u.segments) {
    if (s.state == 0) {
      in_item = false;
    } else if (in_item) {
      spans.back().second = s.end;
    } else {
      spans.emplace_back(s.begin, s.end);
      in_item = true;
    }
  }
  return spans;
}

// Fills exactly kBenchSeconds with random five-word sentences. script_out may be null; otherwise
// it receives the words that begin within the kept audio, including one that the end cuts short.
Utterance RenderBenchAudio(std::vector<int32_t>* script_out) {
  const int64_t total = static_cast<int64_t>(kBenchSeconds) * kSampleRate;
  const int32_t num_words = static_cast<int32_t>(ExampleInventory().words.size());
  std::mt19937 random(60);
  std::uniform_int_distribution<int32_t> word(0, num_words - 1);
  Utterance u;
  std::vector<int32_t> all;
  // Sentences are appended whole until the length is reached, so the audio usually overshoots and
  // is trimmed afterwards.
  for (uint32_t sentence = 0; static_cast<int64_t>(u.samples.size()) < total;
       ++sentence) {
    std::vector<int32_t> script(5);
    for (int32_t& w : script) w = word(random);
    RenderOptions options;
    options.seed = 5000 + sentence;
    AppendRendering(script, options, 0, &u);
    all.insert(all.end(), script.begin(), script.end());
  }
  if (script_out != nullptr) {
    // The k-th span belongs to the k-th word drawn, so a span's start decides whether its word is
    // kept.
    const auto spans = ItemSpans(u);
    script_out->clear();
    for (size_t i = 0; i < spans.size() && i < all.size(); ++i) {
      if (spans[i].first < total) script_out->push_back(all[i]);
    }
  }
  // Samples and segments are cut to the same length: segments starting at or past the end are
  // dropped, and the last one left is shortened to end there.
  u.samples.resize(total);
  while (!u.segments.empty() && u.segments.back().begin >= total) u.segments.pop_back();
  if (!u.segments.empty()) u.segments.back().end = std::min(u.segments.back().end, total);
  return u;
}

namespace {

Res WriteBytes(const std::string& path, const std::string& bytes,
               GeneratorReport* report) {
  // Replaced whole, as the library writes its products: a recognizer may
  // have the earlier file mapped.
  if (!file::ReplaceContents(path, bytes).ok()) return Res(FILE_WRITE_ERROR, "cannot write " + path);
  // Reached only after a successful write, so a failed file is not listed in the report. report
  // must not be null.
  report->files.emplace_back(path, static_cast<int64_t>(bytes.size()));
  return Res();
}

// For files that a symbol table, FST or model writer wrote itself: takes the size from disk. A
// file whose size cannot be read is reported as a write error.
Res AddFileSize(const std::string& path, GeneratorReport* report) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error) return Res(FILE_WRITE_ERROR, "cannot write " + path);
  report->files.emplace_back(path, static_cast<int64_t>(size));
  return Res();
}

// Running sums from which a diagonal Gaussian can be estimated without keeping the frames. The
// first vector added fixes the dimension, and later ones must match it.
struct Stats {
  int64_t n = 0;
  std::vector<double> sum, square;
  void Add(const std::vector<float>& v) {
    if (sum.empty()) sum.assign(v.size(), 0), square.assign(v.size(), 0);
    ++n;
    for (size_t d = 0; d < v.size(); ++d) {
      sum[d] += v[d];
      square[d] += static_cast<double>(v[d]) * v[d];
    }
  }
  void Merge(const Stats& o) {
    // Empty statistics have empty vectors, so going on would read past the end of o.sum.
    if (o.n == 0) return;
    if (sum.empty()) sum.assign(o.sum.size(), 0), square.assign(o.sum.size(), 0);
    n += o.n;
    for (size_t d = 0; d < sum.size(); ++d) {
      sum[d] += o.sum[d];
      square[d] += o.square[d];
    }
  }
  // Needs n > 0, as does Variance; TrainModel checks the counts before it asks for either.
  double Mean(size_t d) const { return sum[d] / static_cast<double>(n); }
  // Mean of squares less squared mean: the values 1 and 3 give 10 / 2 - 2 * 2 = 1. Rounding can
  // push a tiny variance below zero, hence the bound.
  double Variance(size_t d) const {
    const double m = Mean(d);
    return std::max(0.0, square[d] / static_cast<double>(n) - m * m);
  }
};

// The Gaussian of stats, variances floored at floor[d].
testing::FloatComponent Gaussian(const Stats& stats, double log_weight,
                                 const std::vector<double>& floor) {
  testing::FloatComponent c;
  c.weight = static_cast<float>(log_weight);
  // Builds the constant part of the negative log density, half the sum of log(2 pi var). It uses
  // the floored variances, the same ones the precisions come from, so that the two stay
  // consistent.
  double log_det = 0;
  for (size_t d = 0; d < stats.sum.size(); ++d) {
    const double var = std::max(stats.Variance(d), floor[d]);
    c.means.push_back(static_cast<float>(stats.Mean(d)));
    c.precisions.push_back(static_cast<float>(1.0 / var));
    log_det += std::log(2 * kPi * var);
  }
  c.gauss_const = static_cast<float>(0.5 * log_det);
  return c;
}

// The aligned training frames: each feature frame and its acoustic state.
struct TrainingFrames {
  // features[i] belongs to states[i]; TrainModel appends to both together, and the net trainers
  // index them in parallel.
  std::vector<std::vector<float>> features;
  std::vector<int32_t> states;
};

// frames, when given, receives the aligned training frames.
Res TrainModel(GeneratorReport* report, std::string* model, TrainingFrames* frames) {
  // All training utterances are rendered into one recording, so the front end runs once and the
  // segments share its time line.
  const Inventory& inv = ExampleInventory();
  const int32_t num_words = static_cast<int32_t>(inv.words.size());
  Utterance training;
  std::mt19937 random(20261215);
  std::uniform_int_distribution<int32_t> length(1, 4);
  std::uniform_int_distribution<int32_t> word(0, num_words - 1);
  for (int32_t i = 0; i < kTrainingUtterances; ++i) {
    std::vector<int32_t> script(length(random));
    for (int32_t& w : script) w = word(random);
    const Condition& c = kConditions[i % std::size(kConditions)];
    RenderOptions options;
    // Seeds 1000 to 1119 differ from those of the example sentence (7), the test utterances (11 to
    // 13 and 21) and the benchmark (from 5000), so those are not rendered with a training seed.
    options.seed = 1000 + static_cast<uint32_t>(i);
    options.snr_db = c.snr_db;
    AppendRendering(script, options, c.component, &training);
  }
  report->training_seconds =
      static_cast<double>(training.samples.size()) / kSampleRate;

  PipelineDef def;
  if (!google::protobuf::TextFormat::ParseFromString(FrontendPipelineText(), &def)) {
    return Res(INVALID_PARAMETER, "the front-end pipeline text does not parse");
  }
  WavAudio audio;
  audio.channels = 1;
  audio.sample_rate = kSampleRate;
  audio.bits_per_sample = 16;
  audio.pcm.resize(training.samples.size() * 2);
  for (size_t i = 0; i < training.samples.size(); ++i) {
    // Stored low byte first. Going through the unsigned type keeps the bit pattern and makes the
    // shift free of sign bits: -2 is 0xfffe and becomes the bytes fe, ff.
    const uint16_t v = static_cast<uint16_t>(training.samples[i]);
    audio.pcm[2 * i] = static_cast<char>(v & 0xff);
    audio.pcm[2 * i + 1] = static_cast<char>(v >> 8);
  }
  FrontendRun run;
  run.def = &def;
  run.output_stream = "mfcc";

  // Frames are assigned by their centre sample to the segment covering it.
  const std::vector<Segment>& segments = training.segments;
  // Indexed by state id, then by the component that the utterance's noise condition trains.
  std::vector<std::vector<Stats>> stats(inv.sounds.size(),
                                        std::vector<Stats>(kComponents));
  Stats all;
  int32_t dim = 0;
  RETURN_IF_ERROR(RunFrontend(run, audio, [&](const Frame& frame) {
    const std::vector<float>& v = frame.channels[0];
    dim = static_cast<int32_t>(v.size());
    // The timestamp counts nanoseconds to the frame's start. A frame stamped 20,000,000 has its
    // centre at 20 + 12.5 = 32.5 ms, here expressed in samples.
    const int64_t centre =
        frame.timestamp * kSampleRate / 1000000000 + kFrameCentreSamples;
    // Finds the first segment that begins after the centre, so the one before it is the candidate.
    // With segments [0, 100) and [100, 180), a centre of 100 runs to the end of the list and steps
    // back to [100, 180).
    auto it = std::upper_bound(
        segments.begin(), segments.end(), centre,
        [](int64_t s, const Segment& seg) { return s < seg.begin; });
    if (it == segments.begin()) return Res();
    --it;
    // Drops frames whose centre lies beyond the last segment, and those of the unknown sound,
    // whose state -1 must not be used as an index. Returning an empty Res skips the frame and is
    // not an error.
    if (centre >= it->end || it->state < 0) return Res();
    stats[it->state][it->component].Add(v);
    all.Add(v);
    if (frames != nullptr) {
      frames->features.push_back(v);
      frames->states.push_back(it->state);
    }
    return Res();
  }));
  report->training_frames = all.n;
  // Checked before the floor is computed, because Variance divides by the frame count.
  if (all.n == 0 || dim == 0) {
    return Res(INVALID_PARAMETER, "the front end gave no training frames");
  }
  // Taken per dimension from the variance over all states, so the floor follows each coefficient's
  // own scale. It keeps a state with nearly constant features from getting a huge precision.
  std::vector<double> floor;
  for (int32_t d = 0; d < dim; ++d) floor.push_back(kVarianceFloor * all.Variance(d));

  std::vector<std::vector<testing::FloatComponent>> states;
  for (size_t s = 0; s < inv.sounds.size(); ++s) {
    std::vector<Stats> comps = stats[s];
    // A component with too few frames joins the other one.
    for (int32_t c = 0; c < kComponents; ++c) {
      // Frame counts of 6 and 40 become 0 and 46. Counts of 6 and 3 become 0 and 9, then 9 and 0,
      // and the total check below rejects the state.
      if (comps[c].n > 0 && comps[c].n < kMinComponentFrames) {
        comps[(c + 1) % kComponents].Merge(comps[c]);
        comps[c] = Stats();
      }
    }
    int64_t total = 0;
    for (const Stats& c : comps) total += c.n;
    // A state this poorly covered fails the whole run, so a written model has a mixture for each
    // state.
    if (total < kMinComponentFrames) {
      return Res(INVALID_PARAMETER,
                 absl::StrCat("state ", s, " has only ", total, " training frames"));
    }
    std::vector<testing::FloatComponent> mixture;
    for (const Stats& c : comps) {
      // An empty component would have weight log(0), so it is left out. Frame counts of 30 and 90
      // give the weights log 0.25 and log 0.75, and a single remaining component gets log 1 = 0.
      if (c.n == 0) continue;
      mixture.push_back(Gaussian(
          c, std::log(static_cast<double>(c.n) / static_cast<double>(total)), floor));
    }
    states.push_back(std::move(mixture));
  }
  *model = testing::FloatModelContainer(testing::FloatTable(dim, states)).Serialize();
  return Res();
}

// One loop state is both start and final, with a free silence self-loop and one path per word that
// returns to it, so any word sequence is accepted. The four two-unit words make 5 states and 9
// arcs. Word w carries output label w + 1, since 0 is epsilon, and example_words.txt must number
// the words the same way.
nlp_fst::StdVectorFst WordLoopGraph() {
  using nlp_fst::StdArc;
  const Inventory& inv = ExampleInventory();
  nlp_fst::StdVectorFst g;
  const int loop = g.AddState();
  g.SetStart(loop);
  g.SetFinal(loop, StdArc::Weight::One());
  g.AddArc(loop, StdArc(HmmOfUnit(kSilenceUnit), 0, 0.0f, loop));
  for (size_t w = 0; w < inv.words.size(); ++w) {
    const std::vector<int32_t>& units = inv.words[w].units;
    int from = loop;
    for (size_t i = 0; i < units.size(); ++i) {
      // The last unit leads back to the loop state; only the units before it need a state of their
      // own.
      const int to = i + 1 == units.size() ? loop : g.AddState();
      // Label and cost sit on the word's first arc, which agrees with WORD_INITIAL in the
      // decoder's parameters. The other arcs have output 0 and cost 0.
      g.AddArc(from, StdArc(HmmOfUnit(units[i]),
                            i == 0 ? static_cast<int>(w) + 1 : 0,
                            i == 0 ? kWordCost : 0.0f, to));
      from = to;
    }
  }
  nlp_fst::ArcSort(&g, nlp_fst::ILabelCompare<StdArc>());
  return g;
}

// The example DNN: features -> two SIGMOID layers of kDnnHidden -> LINEAR
// outputs, output s + 2 for state s (outputs 0 and 1 unused).
constexpr int32_t kDnnHidden = 32;
constexpr int32_t kDnnEpochs = 8;
// TrainLstm uses this batch size as well, so changing it alters both trainings.
constexpr int32_t kDnnBatch = 16;
// Starting rate. The trainer divides it by the epoch number, counted from one, and by the batch
// size.
constexpr double kDnnLearningRate = 0.2;

// A dense layer in double precision: out = W in + b, W row-major.
struct DenseLayer {
  // The weights into output j start at w[j * in]. gw and gb have the layout of w and b and add up
  // gradients from one Step to the next.
  int32_t in = 0, out = 0;
  std::vector<double> w, b, gw, gb;
  DenseLayer(int32_t in_dim, int32_t out_dim, std::mt19937* random)
      : in(in_dim), out(out_dim), w(in_dim * out_dim), b(out_dim, 0.0),
        gw(in_dim * out_dim, 0.0), gb(out_dim, 0.0) {
    // Glorot's uniform range, which keeps the size of signals and gradients similar from layer to
    // layer: 13 inputs and 32 outputs give r = sqrt(6 / 45), about 0.37.
    const double r = std::sqrt(6.0 / (in_dim + out_dim));
    std::uniform_real_distribution<double> u(-r, r);
    for (double& v : w) v = u(*random);
  }
  // The loops run over raw pointers: the generator runs in every build,
  // unoptimised ones included, where element access through the vectors
  // would dominate its run time.
  void Forward(const std::vector<double>& x, std::vector<double>* y) const {
    // y is cleared before x is read, so the two must be different vectors.
    y->assign(out, 0.0);
    const double* wp = w.data();
    const double* xp = x.data();
    double* yp = y->data();
    for (int32_t j = 0; j < out; ++j, wp += in) {
      double a = b[j];
      for (int32_t k = 0; k < in; ++k) a += wp[k] * xp[k];
      yp[j] = a;
    }
  }
  // Accumulates the gradient for input x and output gradient g; *gx gets
  // the input gradient.
  void Backward(const std::vector<double>& x, const std::vector<double>& g,
                std::vector<double>* gx) {
    // gx is cleared before g is read, so the two must be different vectors. x has to be the input
    // given to the matching Forward call.
    gx->assign(in, 0.0);
    const double* xp = x.data();
    double* gxp = gx->data();
    for (int32_t j = 0; j < out; ++j) {
      const double gj = g[j];
      gb[j] += gj;
      double* gwp = gw.data() + static_cast<size_t>(j) * in;
      const double* wp = w.data() + static_cast<size_t>(j) * in;
      for (int32_t k = 0; k < in; ++k) {
        gwp[k] += gj * xp[k];
        gxp[k] += gj * wp[k];
      }
    }
  }
  // Takes one descent step with the summed gradients and clears them for the next batch. Dividing
  // by the batch size is the caller's part, through rate.
  void Step(double rate) {
    double* wp = w.data();
    double* gwp = gw.data();
    for (size_t i = 0; i < w.size(); ++i) wp[i] -= rate * gwp[i], gwp[i] = 0;
    for (size_t i = 0; i < b.size(); ++i) b[i] -= rate * gb[i], gb[i] = 0;
  }
};

double Sigmoid(double a) { return 1.0 / (1.0 + std::exp(-a)); }

// Trains the example DNN on frames (mini-batch SGD on frame-state
// cross-entropy over input normalised to zero mean and unit variance, in
// double precision from a fixed seed), folds the normalisation into the
// first layer and lowers the output biases by the log state priors, so that
// -output is a scaled-likelihood cost.
// The per-input mean and standard deviation of the training frames and the
// frame count of every state (each state must have frames).
Res InputStatistics(const TrainingFrames& frames, int32_t num_states,
                    std::vector<double>* mean_out, std::vector<double>* sd_out,
                    std::vector<int64_t>* counts_out) {
  const size_t n = frames.features.size();
  // Also protects the read of features[0] just below.
  if (n == 0) return Res(INVALID_PARAMETER, "no training frames for the neural nets");
  const int32_t dim = static_cast<int32_t>(frames.features[0].size());
  std::vector<double>& mean = *mean_out;
  std::vector<double>& sd = *sd_out;
  std::vector<int64_t>& counts = *counts_out;
  mean.assign(dim, 0.0);
  sd.assign(dim, 0.0);
  counts.assign(num_states, 0);
  for (size_t i = 0; i < n; ++i) {
    for (int32_t d = 0; d < dim; ++d) mean[d] += frames.features[i][d];
    // Each state id must lie in [0, num_states); it is used as an index without a check.
    ++counts[frames.states[i]];
  }
  for (double& m : mean) m /= static_cast<double>(n);
  for (size_t i = 0; i < n; ++i) {
    for (int32_t d = 0; d < dim; ++d) {
      const double e = frames.features[i][d] - mean[d];
      sd[d] += e * e;
    }
  }
  // The lower bound keeps later divisions by the deviation finite when an input never varies.
  for (double& s : sd) s = std::max(std::sqrt(s / static_cast<double>(n)), 1e-6);
  for (int32_t s = 0; s < num_states; ++s) {
    // A state without frames would have prior 0, and TrainDnn takes the logarithm of the priors.
    if (counts[s] == 0) {
      return Res(INVALID_PARAMETER, absl::StrCat("state ", s, " has no training frames"));
    }
  }
  return Res();
}

// Runs forward, softmax and backward for each frame, steps once per batch, and then writes the
// trained layers into model in the form the recognizer's net expects. config and layers are both
// rebuilt, so earlier contents of model are lost.
Res TrainDnn(const TrainingFrames& frames, int32_t num_states,
             dnn_testing::DnnModel* model) {
  std::vector<double> mean, sd;
  std::vector<int64_t> counts;
  RETURN_IF_ERROR(InputStatistics(frames, num_states, &mean, &sd, &counts));
  const size_t n = frames.features.size();
  const int32_t dim = static_cast<int32_t>(mean.size());

  std::mt19937 random(20261216);
  // The layers draw their starting weights from one generator in this order, and the shuffles
  // continue from it, so reordering these changes the trained net.
  DenseLayer l1(dim, kDnnHidden, &random), l2(kDnnHidden, kDnnHidden, &random),
      l3(kDnnHidden, num_states, &random);
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  std::vector<double> x(dim), a1, h1, a2, h2, z, g3, g2, g1, unused;
  for (int32_t epoch = 0; epoch < kDnnEpochs; ++epoch) {
    std::shuffle(order.begin(), order.end(), random);
    // Backward sums over the batch, so dividing by its size turns the sum into a mean: the first
    // epoch uses 0.2 / 16 = 0.0125 and the second half of that. A shorter last batch has the same
    // divisor and so takes a smaller step.
    const double rate = kDnnLearningRate / (1.0 + epoch) / kDnnBatch;
    for (size_t b = 0; b < n; b += kDnnBatch) {
      const size_t end = std::min(n, b + kDnnBatch);
      for (size_t i = b; i < end; ++i) {
        const size_t f = order[i];
        for (int32_t d = 0; d < dim; ++d) {
          x[d] = (frames.features[f][d] - mean[d]) / sd[d];
        }
        l1.Forward(x, &a1);
        h1 = a1;
        for (double& v : h1) v = Sigmoid(v);
        l2.Forward(h1, &a2);
        h2 = a2;
        for (double& v : h2) v = Sigmoid(v);
        l3.Forward(h2, &z);
        // Subtracting the largest output before exponentiating keeps exp from overflowing and
        // leaves the softmax unchanged.
        const double top = *std::max_element(z.begin(), z.end());
        double sum = 0;
        for (double v : z) sum += std::exp(v - top);
        g3.resize(num_states);
        for (int32_t s = 0; s < num_states; ++s) {
          // Gradient of cross-entropy after softmax: probability minus target. With 25 equal
          // outputs each probability is 0.04, so the true state gets 0.04 - 1 = -0.96 and the
          // others 0.04.
          g3[s] = std::exp(z[s] - top) / sum - (s == frames.states[f] ? 1.0 : 0.0);
        }
        l3.Backward(h2, g3, &g2);
        // Takes the gradient back through the sigmoid, whose derivative can be written with its
        // output as h * (1 - h). The values in h2 must still be those of this frame.
        for (int32_t j = 0; j < kDnnHidden; ++j) g2[j] *= h2[j] * (1 - h2[j]);
        l2.Backward(h1, g2, &g1);
        for (int32_t j = 0; j < kDnnHidden; ++j) g1[j] *= h1[j] * (1 - h1[j]);
        l1.Backward(x, g1, &unused);
      }
      l1.Step(rate);
      l2.Step(rate);
      l3.Step(rate);
    }
  }

  NeuralNetConfig& config = model->config;
  config.Clear();
  config.set_storage_type(NeuralNetConfig::FLOAT);
  auto add_layer = [&config](const char* name, int32_t in, int32_t out,
                             NeuralNetLayer::NonLinearity f, const char* source) {
    NeuralNetLayer* layer = config.add_layer();
    layer->set_layer_name(name);
    // The input layer is added with 0 and so leaves its input dimension unset.
    if (in > 0) layer->set_input_dimension(in);
    layer->set_output_dimension(out);
    layer->set_non_linearity(f);
    if (source != nullptr) layer->add_source()->set_layer_name(source);
  };
  const int32_t outputs = num_states + 2;
  add_layer("input", 0, dim, NeuralNetLayer::LINEAR, nullptr);
  add_layer("hidden1", dim, kDnnHidden, NeuralNetLayer::SIGMOID, "input");
  add_layer("hidden2", kDnnHidden, kDnnHidden, NeuralNetLayer::SIGMOID, "hidden1");
  add_layer("output", kDnnHidden, outputs, NeuralNetLayer::LINEAR, "hidden2");
  // Entries run parallel to the config's layers. Entry 0 belongs to the input layer and stays
  // empty.
  model->layers.assign(4, dnn_testing::LayerParameters());
  dnn_testing::LayerParameters& p1 = model->layers[1];
  for (int32_t j = 0; j < kDnnHidden; ++j) {
    // Folds (x - mean) / sd into the layer so that it takes raw features. With w = 2, b = 1, mean
    // 8 and sd 4 the stored weight is 0.5 and the bias 1 - 0.5 * 8 = -3; an input of 12 gives 3 in
    // both forms.
    double bias = l1.b[j];
    for (int32_t d = 0; d < dim; ++d) {
      const double w = l1.w[j * dim + d] / sd[d];
      p1.float_weights.push_back(static_cast<float>(w));
      bias -= w * mean[d];
    }
    p1.float_bias.push_back(static_cast<float>(bias));
  }
  for (double v : l2.w) model->layers[2].float_weights.push_back(static_cast<float>(v));
  for (double v : l2.b) model->layers[2].float_bias.push_back(static_cast<float>(v));
  dnn_testing::LayerParameters& p3 = model->layers[3];
  // Outputs 0 and 1 keep these zeros; state s is filled in at row s + 2 below.
  p3.float_weights.assign(static_cast<size_t>(outputs) * kDnnHidden, 0.0f);
  p3.float_bias.assign(outputs, 0.0f);
  for (int32_t s = 0; s < num_states; ++s) {
    for (int32_t k = 0; k < kDnnHidden; ++k) {
      p3.float_weights[(s + 2) * kDnnHidden + k] =
          static_cast<float>(l3.w[s * kDnnHidden + k]);
    }
    // Dividing the posterior by the prior is a subtraction in the log domain. A state with a
    // quarter of the frames has log 0.25, about -1.39, so its bias rises by 1.39.
    const double prior = static_cast<double>(counts[s]) / static_cast<double>(n);
    p3.float_bias[s + 2] = static_cast<float>(l3.b[s] - std::log(prior));
  }
  return Res();
}

// The UNSIGNED_INT copy of the float example DNN: the first layer keeps its
// float weights; the others get int8 weights of a per-layer step, int32
// biases, and unsigned 8-bit activations of char_scale times the sigmoid.
// The output layer's int_scale is 1/1024, so that the integer cache's shift
// by 10 keeps the cost's integer part; the second hidden layer's char_scale
// is lowered where the output weights would not fit int8 at that step.
dnn_testing::DnnModel QuantizedDnn(const dnn_testing::DnnModel& net) {
  // Starts from a full copy, so the layer structure and the first layer's float weights carry over
  // untouched.
  dnn_testing::DnnModel q = net;
  NeuralNetConfig& config = q.config;
  config.set_storage_type(NeuralNetConfig::UNSIGNED_INT);
  const int layers = config.layer_size();
  auto max_abs = [](const std::vector<float>& v) {
    float m = 0;
    for (float x : v) m = std::max(m, std::fabs(x));
    return m;
  };
  const int out = layers - 1;
  const float top = std::max(max_abs(net.layers[out].float_weights), 1e-6f);
  std::vector<float> char_scale(layers, 255.0f), int_scale(layers, 1.0f);
  char_scale[0] = 1.0f;
  char_scale[out] = 1.0f;
  char_scale[out - 1] =
      std::min(255.0f, std::floor(127.0f * 1024.0f / top));
  // Layer 0 has no weights and layer 1 stays float, so the loop begins at 2. For a hidden layer
  // the step maps the largest weight to 127: with a maximum of 2.54 the step is 0.02, and a weight
  // of 1 is stored as 50.
  for (int k = 2; k < layers; ++k) {
    const float step = k == out ? char_scale[k - 1] / 1024.0f
                                : std::max(max_abs(net.layers[k].float_weights), 1e-6f) / 127.0f;
    // The integer sum adds products of w / step and char_scale times the activation, so this
    // factor turns the sum back into real units.
    int_scale[k] = step / char_scale[k - 1];
    dnn_testing::LayerParameters& p = q.layers[k];
    p.int8_weights.clear();
    p.int32_bias.clear();
    for (float w : net.layers[k].float_weights) {
      p.int8_weights.push_back(static_cast<int8_t>(
          std::clamp(std::lround(w / step), -127L, 127L)));
    }
    for (float b : net.layers[k].float_bias) {
      // The bias joins that integer sum and needs the same unit: at 1/1024 a bias of 0.5 is stored
      // as 512.
      p.int32_bias.push_back(static_cast<int32_t>(std::lround(b / int_scale[k])));
    }
    // Cleared because these layers now hold their parameters in the integer fields.
    p.float_weights.clear();
    p.float_bias.clear();
  }
  // Sets the exact value, free of the rounding in the quotient above.
  int_scale[out] = 1.0f / 1024.0f;
  for (int k = 0; k < layers; ++k) {
    config.add_int_scale(int_scale[k]);
    config.add_char_scale(char_scale[k]);
  }
  return q;
}

// The example LSTM: one LSTM layer of kLstmCells cells (no projection, no
// peepholes) over the normalised features, then a LINEAR fully connected
// layer of one output per state. It is trained as a feed-forward net whose
// hidden unit is the LSTM cell with its gates held open: input and output
// gate biases +kGateOpen, forget gate bias -kGateOpen and every gate and
// recurrent weight 0, so that the cell output is tanh(tanh(W x + b)) and no
// frame depends on the ones before it.
constexpr int32_t kLstmCells = 32;
constexpr int32_t kLstmEpochs = 8;
constexpr double kLstmLearningRate = 0.1;
// Sigmoid(30) differs from 1 by about 1e-13, which is 1 in float, and sigmoid(-30) is about 1e-13,
// so the previous cell state contributes practically nothing.
constexpr float kGateOpen = 30.0f;

struct LstmModel {
  std::vector<double> mean, sd;  // input normalisation
  std::vector<int64_t> counts;   // training frames per state
  std::vector<double> cell_w, cell_b;  // kLstmCells x inputs, kLstmCells
  std::vector<double> out_w, out_b;    // states x kLstmCells, states
};

// Follows the same batch scheme as TrainDnn, with one hidden layer. The normalisation and the
// state counts stay in model as separate tables, because the LSTM pipeline applies them outside
// the network.
Res TrainLstm(const TrainingFrames& frames, int32_t num_states, LstmModel* model) {
  RETURN_IF_ERROR(
      InputStatistics(frames, num_states, &model->mean, &model->sd, &model->counts));
  const size_t n = frames.features.size();
  const int32_t dim = static_cast<int32_t>(model->mean.size());
  std::mt19937 random(20261217);
  DenseLayer l1(dim, kLstmCells, &random), l2(kLstmCells, num_states, &random);
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  std::vector<double> x(dim), a, t, h, z, g2, g1, unused;
  for (int32_t epoch = 0; epoch < kLstmEpochs; ++epoch) {
    std::shuffle(order.begin(), order.end(), random);
    const double rate = kLstmLearningRate / (1.0 + epoch) / kDnnBatch;
    for (size_t b = 0; b < n; b += kDnnBatch) {
      const size_t end = std::min(n, b + kDnnBatch);
      for (size_t i = b; i < end; ++i) {
        const size_t f = order[i];
        for (int32_t d = 0; d < dim; ++d) {
          x[d] = (frames.features[f][d] - model->mean[d]) / model->sd[d];
        }
        l1.Forward(x, &a);
        // The first tanh is the cell candidate, the second the squashing of the cell state on
        // output. t is kept apart from h because the gradient needs both.
        t = a;
        for (double& v : t) v = std::tanh(v);
        h = t;
        for (double& v : h) v = std::tanh(v);
        l2.Forward(h, &z);
        const double top = *std::max_element(z.begin(), z.end());
        double sum = 0;
        for (double v : z) sum += std::exp(v - top);
        g2.resize(num_states);
        for (int32_t s = 0; s < num_states; ++s) {
          g2[s] = std::exp(z[s] - top) / sum - (s == frames.states[f] ? 1.0 : 0.0);
        }
        l2.Backward(h, g2, &g1);
        for (int32_t j = 0; j < kLstmCells; ++j) {
          // Chain rule through the two nested tanh functions, each with the derivative 1 - y * y
          // of its own output.
          g1[j] *= (1 - h[j] * h[j]) * (1 - t[j] * t[j]);
        }
        l1.Backward(x, g1, &unused);
      }
      l1.Step(rate);
      l2.Step(rate);
    }
  }
  // The LSTM cells' input weights and biases; LstmConfig places them in the cell candidate matrix
  // and bias block.
  model->cell_w = l1.w;
  model->cell_b = l1.b;
  model->out_w = l2.w;
  model->out_b = l2.b;
  return Res();
}

// Writes values into a matrix of the network: float, or 8-bit (quantization
// type 1) over the values' range widened to take in 0, so that a zero
// weight stays exactly zero.
void SetMatrix(kefo::KefoMatrix* m, int weight_type, const std::vector<double>& values) {
  // values must hold exactly as many elements as the matrix, row by row with one row per output,
  // since the copy goes by the vector's length.
  std::vector<float> w(values.begin(), values.end());
  m->layout = 1;  // one row per output
  if (weight_type == kefo::TYPE_FLOAT) {
    std::copy(w.begin(), w.end(), m->mutable_float_values());
    return;
  }
  // Starting from 0 is what widens the range to take in zero: weights from 0.2 to 0.8 get the
  // range 0 to 0.8.
  float low = 0, high = 0;
  for (float v : w) low = std::min(low, v), high = std::max(high, v);
  // Equal bounds mean that the matrix is all zeros, as the gate and recurrent matrices are. A
  // range of width 0 would leave no quantization step, so a nominal one is used.
  if (low == high) low = -1, high = 1;
  m->range_min = low;
  m->range_max = high;
  m->quantization_type = 1;
  kefo::QuantizeRow(w.data(), static_cast<int>(w.size()), m->mutable_uint8_values(), 1, low,
                    high);
}

// The kefo configuration of the example LSTM, float or 8-bit weights.
std::unique_ptr<kefo::NeuralNetworkConfig> LstmConfig(const LstmModel& model, int weight_type) {
  const int inputs = static_cast<int>(model.mean.size());
  const int states = static_cast<int>(model.out_b.size());
  auto* c = new kefo::LstmLayerConfig();
  // Sizes and weight type are set before Populate is called, and the remaining fields after it, so
  // the values assigned below are the ones that stay.
  c->n_inputs = inputs;
  c->n_cells = kLstmCells;
  c->n_outputs = kLstmCells;
  c->weight_type = weight_type;
  c->n_input_connections = 1;
  kefo::testing::Populate(*kefo::LstmLayerConfig::Layout(), c, 1);
  c->version = 2;
  c->cell_limit = 0;
  c->has_projection_matrix = false;
  c->use_peephole_connections = false;
  c->couple_input_forget_gates = false;
  c->input_connection_ids[0] = 0;
  // Shared by the three gates: with zero weights a gate depends on its bias alone, and with zero
  // recurrent weights no output feeds back into the next frame.
  const std::vector<double> zero_in(static_cast<size_t>(kLstmCells) * inputs, 0.0);
  const std::vector<double> zero_rec(static_cast<size_t>(kLstmCells) * kLstmCells, 0.0);
  SetMatrix(c->input_to_input_weight_matrices, weight_type, zero_in);
  SetMatrix(c->input_to_forget_weight_matrices, weight_type, zero_in);
  SetMatrix(c->input_to_cell_weight_matrices, weight_type, model.cell_w);
  SetMatrix(c->input_to_output_weight_matrices, weight_type, zero_in);
  for (kefo::KefoMatrix* m :
       {c->recurrent_to_input_weights_matrix, c->recurrent_to_forget_weights_matrix,
        c->recurrent_to_cell_weights_matrix, c->recurrent_to_output_weights_matrix}) {
    SetMatrix(m, weight_type, zero_rec);
  }
  // This cell has no peepholes, no projection and no layer normalisation, so the matrices for them
  // are removed. Clearing each pointer after the delete leaves no dangling pointer in the config.
  for (kefo::KefoMatrix** m :
       {&c->input_gate_weights_matrix, &c->forget_gate_weights_matrix,
        &c->output_gate_weights_matrix, &c->output_weights_matrix,
        &c->input_gate_ln_scale_weights_matrix, &c->forget_gate_ln_scale_weights_matrix,
        &c->cell_ln_scale_weights_matrix, &c->output_gate_ln_scale_weights_matrix}) {
    delete *m;
    *m = nullptr;
  }
  // Bias blocks of kLstmCells: output gate, cell candidate, forget gate,
  // input gate.
  for (int j = 0; j < kLstmCells; ++j) {
    // The block order matters: swapping the forget and input blocks would shut the input gate and
    // hold the old cell state.
    c->input_biases[j] = kGateOpen;
    c->input_biases[kLstmCells + j] = static_cast<float>(model.cell_b[j]);
    c->input_biases[2 * kLstmCells + j] = -kGateOpen;
    c->input_biases[3 * kLstmCells + j] = kGateOpen;
  }
  // release() ends the unique_ptr's ownership, as d goes on to WrapLayer as a raw pointer just
  // like c.
  auto* d = kefo::testing::MakeDnn(kLstmCells, states, kefo::LINEAR, weight_type, {0}, 2)
                .release();
  SetMatrix(&d->weight_matrices[0], weight_type, model.out_w);
  for (int s = 0; s < states; ++s) d->biases[s] = static_cast<float>(model.out_b[s]);
  std::unique_ptr<kefo::LayerConfig> layers[2] = {
      lstm_testing::WrapLayer(c, kefo::kLstm, 0, kefo::kInputLayer, 1),
      lstm_testing::WrapLayer(d, kefo::kDnn, 1, kefo::kOutputLayer, -1)};
  auto net = kefo::testing::MakeNetwork(layers, 2);
  net->n_inputs = static_cast<int16_t>(inputs);
  net->n_outputs = static_cast<int16_t>(states);
  return net;
}

// The output label of every state: "sil" for state 0, else the unit's name
// and the state's position in it.
std::vector<std::string> StateLabels() {
  // Labels are stored by state id: state 0 is "sil", 1 to 3 are "ba_0" to "ba_2", and so on. They
  // are unique, which lets them serve as keys in the prior file and the symbol table alike.
  const Inventory& inv = ExampleInventory();
  std::vector<std::string> labels(inv.sounds.size());
  for (const Unit& unit : inv.units) {
    for (size_t k = 0; k < unit.states.size(); ++k) {
      labels[unit.states[k]] =
          unit.states.size() == 1 ? unit.name : absl::StrCat(unit.name, "_", k);
    }
  }
  return labels;
}

// Writes example_lstm.kefo, example_lstm_u8.kefo and the LSTM's tables.
Res WriteLstmFiles(const std::string& dir, const TrainingFrames& frames,
                   GeneratorReport* report) {
  auto path = [&dir](const char* name) { return dir + "/" + name; };
  // The number of labels equals the number of states, and so sets the width of the network's
  // output.
  const std::vector<std::string> labels = StateLabels();
  LstmModel model;
  RETURN_IF_ERROR(TrainLstm(frames, static_cast<int32_t>(labels.size()), &model));
  // The LSTM is trained once and written twice, so the float and 8-bit files hold the same weights
  // apart from quantization.
  RETURN_IF_ERROR(WriteBytes(path("example_lstm.kefo"),
                             kefo::testing::Write(*LstmConfig(model, kefo::TYPE_FLOAT)),
                             report));
  RETURN_IF_ERROR(WriteBytes(path("example_lstm_u8.kefo"),
                             kefo::testing::Write(*LstmConfig(model, kefo::TYPE_UINT8)),
                             report));
  lstm::MeanStdDev table;
  for (size_t d = 0; d < model.mean.size(); ++d) {
    table.add_mean(static_cast<float>(model.mean[d]));
    table.add_std_dev(static_cast<float>(model.sd[d]));
  }
  LstmPrior prior;
  nlp_fst::SymbolTable symbols("example_lstm_labels");
  for (size_t s = 0; s < labels.size(); ++s) {
    LstmPrior::LabelPrior* entry = prior.add_label_prior();
    entry->set_label(labels[s]);
    // Raw frame counts, not probabilities: the values do not sum to 1.
    entry->set_prior(static_cast<float>(model.counts[s]));
    // The key is the state id, which is also the network's output index, so output s, its label
    // and its prior all refer to state s.
    symbols.AddSymbol(labels[s], static_cast<int64_t>(s));
  }
  std::string text;
  google::protobuf::TextFormat::PrintToString(table, &text);
  RETURN_IF_ERROR(WriteBytes(path("example_lstm_meanstd.txt"), text, report));
  google::protobuf::TextFormat::PrintToString(prior, &text);
  RETURN_IF_ERROR(WriteBytes(path("example_lstm_prior.txt"), text, report));
  if (!symbols.WriteText(path("example_lstm_labels.txt"))) {
    return Res(FILE_WRITE_ERROR, "cannot write " + path("example_lstm_labels.txt"));
  }
  RETURN_IF_ERROR(AddFileSize(path("example_lstm_labels.txt"), report));
  RETURN_IF_ERROR(WriteBytes(path("example_lstm_recognizer.txt"),
                             LstmRecognizerPipelineText(), report));
  return WriteBytes(path("example_lstm_u8_recognizer.txt"), LstmU8RecognizerPipelineText(),
                    report);
}

// WriteAcousticModelFiles; frames, when given, receives the training frames.
Res WriteAcousticFiles(const std::string& dir, GeneratorReport* report,
                       TrainingFrames* frames) {
  const Inventory& inv = ExampleInventory();
  auto path = [&dir](const char* name) { return dir + "/" + name; };

  std::string model;
  RETURN_IF_ERROR(TrainModel(report, &model, frames));
  RETURN_IF_ERROR(WriteBytes(path("example_am.bin"), model, report));

  // The empty entry takes index 0, which is epsilon in the graphs, so unit u lands at index u + 1.
  // HmmOfUnit has to give the same number, as the graph arcs and the symbol tables use it.
  std::vector<std::vector<int32_t>> hmms = {{}};
  for (const Unit& unit : inv.units) hmms.push_back(unit.states);
  RETURN_IF_ERROR(WriteBytes(path("example_hmm_list.bin"),
                             testing::HmmListContainer(hmms).Serialize(), report));

  nlp_fst::SymbolTable hmm_symbols("example_hmms");
  hmm_symbols.AddSymbol("<epsilon>", 0);
  for (size_t u = 0; u < inv.units.size(); ++u) {
    hmm_symbols.AddSymbol(inv.units[u].name, HmmOfUnit(static_cast<int32_t>(u)));
  }
  if (!hmm_symbols.WriteText(path("example_hmm_symbols.txt"))) {
    return Res(FILE_WRITE_ERROR, "cannot write " + path("example_hmm_symbols.txt"));
  }
  return AddFileSize(path("example_hmm_symbols.txt"), report);
}

}  // namespace

Res WriteAcousticModelFiles(const std::string& dir, GeneratorReport* report) {
  // The null argument means that the training frames are not kept, since no net is trained from
  // them here.
  return WriteAcousticFiles(dir, report, nullptr);
}

// Stops at the first error and leaves the files written so far in place. The acoustic files come
// first because their training also yields the frames that the DNN and the LSTM learn from.
Res WriteExampleModels(const std::string& dir, GeneratorReport* report) {
  const Inventory& inv = ExampleInventory();
  auto path = [&dir](const char* name) { return dir + "/" + name; };
  TrainingFrames frames;
  // Rendering and the front end run once here; the Gaussian model and both nets therefore share
  // identical features and state labels.
  RETURN_IF_ERROR(WriteAcousticFiles(dir, report, &frames));

  dnn_testing::DnnModel dnn;
  RETURN_IF_ERROR(TrainDnn(frames, static_cast<int32_t>(inv.sounds.size()), &dnn));
  if (!dnn_testing::WriteDnnModelFile(dnn, path("example_dnn.bin"))) {
    return Res(FILE_WRITE_ERROR, "cannot write " + path("example_dnn.bin"));
  }
  RETURN_IF_ERROR(AddFileSize(path("example_dnn.bin"), report));
  RETURN_IF_ERROR(WriteBytes(path("example_dnn_recognizer.txt"),
                             DnnRecognizerPipelineText(), report));
  if (!dnn_testing::WriteDnnModelFile(QuantizedDnn(dnn), path("example_dnn_u8.bin"))) {
    return Res(FILE_WRITE_ERROR, "cannot write " + path("example_dnn_u8.bin"));
  }
  RETURN_IF_ERROR(AddFileSize(path("example_dnn_u8.bin"), report));
  RETURN_IF_ERROR(WriteBytes(path("example_dnn_u8_recognizer.txt"),
                             DnnU8RecognizerPipelineText(), report));
  RETURN_IF_ERROR(WriteBytes(path("example_dnn_precompute_recognizer.txt"),
                             DnnPrecomputeRecognizerPipelineText(), report));
  RETURN_IF_ERROR(WriteLstmFiles(dir, frames, report));

  nlp_fst::SymbolTable words("example_words");
  words.AddSymbol("<epsilon>", 0);
  for (size_t w = 0; w < inv.words.size(); ++w) {
    // Must be the same w + 1 that WordLoopGraph puts on the first arc of each word.
    words.AddSymbol(inv.words[w].name, static_cast<int64_t>(w) + 1);
  }
  if (!words.WriteText(path("example_words.txt"))) {
    return Res(FILE_WRITE_ERROR, "cannot write " + path("example_words.txt"));
  }
  RETURN_IF_ERROR(AddFileSize(path("example_words.txt"), report));

  const nlp_fst::StdConstFst graph(WordLoopGraph());
  if (!graph.Write(path("example_graph.fst"))) {
    return Res(FILE_WRITE_ERROR, "cannot write " + path("example_graph.fst"));
  }
  RETURN_IF_ERROR(AddFileSize(path("example_graph.fst"), report));
  // The integer search adds graph weights to integer costs as they are:
  // the 8-bit DNN's graph carries them at its cache's scale (1024 / lm_weight
  // 1).
  {
    const float scale = 1024.0f;
    nlp_fst::StdVectorFst integer;
    // Built from the same graph as the float version, so both accept the same words and differ
    // only in their weights: the word cost of 1 becomes 1024.
    nlp_fst::ArcMap(WordLoopGraph(), &integer, nlp_fst::IntegerizeWeightMapper(&scale));
    const nlp_fst::StdConstFst graph_int(integer);
    if (!graph_int.Write(path("example_graph_int.fst"))) {
      return Res(FILE_WRITE_ERROR, "cannot write " + path("example_graph_int.fst"));
    }
    RETURN_IF_ERROR(AddFileSize(path("example_graph_int.fst"), report));
  }

  RETURN_IF_ERROR(WriteBytes(path("example_recognizer.txt"),
                             RecognizerPipelineText(), report));

  // The grammar compiler's inputs: the units as phones (keys as the HMM
  // labels), the identity C, the dictionary, and the two pipelines.
  nlp_fst::SymbolTable phones("example_phones");
  phones.AddSymbol("<epsilon>", 0);
  nlp_fst::StdVectorFst context;
  // The first state added has id 0, which the calls below use directly.
  context.SetStart(context.AddState());
  context.SetFinal(0, nlp_fst::StdArc::Weight::One());
  for (size_t u = 0; u < inv.units.size(); ++u) {
    const int32_t label = HmmOfUnit(static_cast<int32_t>(u));
    phones.AddSymbol(inv.units[u].name, label);
    // Input and output labels are equal because phones and HMMs share one numbering; a separate
    // phone numbering would need a real mapping here.
    context.AddArc(0, nlp_fst::StdArc(label, label, nlp_fst::StdArc::Weight::One(), 0));
  }
  if (!phones.WriteText(path("example_phones.txt"))) {
    return Res(FILE_WRITE_ERROR, "cannot write " + path("example_phones.txt"));
  }
  RETURN_IF_ERROR(AddFileSize(path("example_phones.txt"), report));
  if (!context.Write(path("example_c.fst"))) {
    return Res(FILE_WRITE_ERROR, "cannot write " + path("example_c.fst"));
  }
  RETURN_IF_ERROR(AddFileSize(path("example_c.fst"), report));
  std::string dictionary;
  for (const Word& word : inv.words) {
    absl::StrAppend(&dictionary, word.name);
    // Gives one line per word, the word followed by its units, for example "bako ba ko".
    for (const int32_t unit : word.units) absl::StrAppend(&dictionary, " ", inv.units[unit].name);
    absl::StrAppend(&dictionary, "\n");
  }
  RETURN_IF_ERROR(WriteBytes(path("example_dict.txt"), dictionary, report));
  RETURN_IF_ERROR(WriteBytes(path("grammar_compiler.txt"), GrammarCompilerPipelineText(),
                             report));
  PipelineDef grammar_def;
  // The parse checks the text before its binary form is written, so both files describe the same
  // pipeline.
  if (!google::protobuf::TextFormat::ParseFromString(GrammarCompilerPipelineText(),
                                                     &grammar_def)) {
    return Res(INVALID_PARAMETER, "the grammar compiler pipeline text does not parse");
  }
  RETURN_IF_ERROR(WriteBytes(path("grammar_compiler.bin"), grammar_def.SerializeAsString(),
                             report));
  RETURN_IF_ERROR(WriteBytes(path("grammar_recognizer.txt"),
                             GrammarRecognizerPipelineText(), report));

  std::vector<int32_t> script;
  // Rendered with default options apart from the seed.
  for (const std::string& w : ExampleSentence()) script.push_back(WordIndex(w));
  RenderOptions options;
  options.seed = 7;
  const Utterance sentence = Render(script, options);
  return WriteBytes(path("example_words.wav"),
                    MakeWav(sentence.samples, 1, kSampleRate), report);
}

Res WriteTestAudio(const std::string& dir, GeneratorReport* report) {
  std::string listing;
  for (const TestUtterance& u : TestUtterances()) {
    const std::string file = u.name + ".wav";
    const Utterance audio = Render(u.script, u.options);
    RETURN_IF_ERROR(WriteBytes(dir + "/" + file,
                               MakeWav(audio.samples, 1, kSampleRate), report));
    absl::StrAppend(&listing, file);
    const std::vector<std::pair<int64_t, int64_t>> spans = ItemSpans(audio);
    const Inventory& inv = ExampleInventory();
    // Pairs each script item with its span by position and writes its name, start and end in
    // seconds, so a line might read "words_1_clean.wav dimu 0.250 0.670". The second bound guards
    // against reading past the spans if the counts ever differ.
    for (size_t i = 0; i < u.script.size() && i < spans.size(); ++i) {
      absl::StrAppend(
          &listing, " ",
          u.script[i] == kUnknownSound ? "<unknown>" : inv.words[u.script[i]].name,
          absl::StrFormat(" %.3f %.3f", static_cast<double>(spans[i].first) / kSampleRate,
                          static_cast<double>(spans[i].second) / kSampleRate));
    }
    absl::StrAppend(&listing, "\n");
  }
  RETURN_IF_ERROR(WriteBytes(dir + "/test_utterances.txt", listing, report));
  // Called without a script_out, so the benchmark's word sequence is not recorded beside the
  // audio.
  const Utterance bench = RenderBenchAudio();
  return WriteBytes(dir + "/bench_60s.wav", MakeWav(bench.samples, 1, kSampleRate),
                    report);
}

}  // namespace example_models
}  // namespace vesko
