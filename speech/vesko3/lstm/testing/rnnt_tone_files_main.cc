// Writes the files of a toy RNN-T recognizer of tones for the JVM test:
// each word piece is a tone at the centre of one filter-bank channel.
//   encoder.kefo     one fully connected layer from the 16 log filter-bank
//                    energies to label evidence: a piece's channel above
//                    those of the other pieces;
//   prediction.kefo  a recurrent layer with zero recurrent weights whose
//                    output is the one-hot of the previous label;
//   joint.kefo       a layer "joint" with the prediction as auxiliary input
//                    and log-softmax: a piece whose tone sounds wins unless
//                    it was the previous label, else blank wins;
//   mean_std_dev.txt the MeanStdDev of the encoder input (mean 0, deviation 1);
//   pieces.txt       the word-piece symbol table;
//   first.pcm, second.pcm  16-bit mono audio at 16 kHz of the two sequences
//                    of kSequences: one tone per piece, silence around them;
//   hello_world.wav, world_hello.wav  the same audio as WAV files;
//   rnnt_recognizer.txt  a pipeline definition of the phone library: the
//                    front end, the RNN-T encoder stream and the RNN-T
//                    decoder stream over these networks;
//   dual_recognizer.txt  one whose dual-pass decoder searches a word-piece
//                    FST built per session over dual_base_words.txt;
//   dual_base_words.txt  the base word table (its epsilon only).
// Usage: rnnt_tone_files_writer [--help] DIRECTORY (made when missing).
// Exit status: 0 on success, 1 when a file cannot be written, 2 for a usage
// error.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "speech/kefo/engines/net/network_config_cc.h"
#include "speech/kefo/engines/net/testing/config_writer.h"
#include "speech/kefo/engines/net/testing/layer_fixtures.h"
#include "speech/micro/data/input_stream.h"
#include "speech/vesko3/lstm/testing/lstm_fixtures.h"

namespace {

constexpr int kChannels = 16;
constexpr float kLowerBand = 125;
constexpr float kUpperBand = 3800;
constexpr int kRate = 16000;
// Labels: 0 blank, 1 the start label, then the pieces.
const char* const kSymbols[] = {"<b>", "<s>", "\u2581he", "llo", "\u2581wor", "ld"};
constexpr int kLabels = 6;
// The filter-bank channel of each piece label (2 to 5).
constexpr int kChannelOf[kLabels] = {-1, -1, 2, 6, 10, 14};
// How far a piece's channel must rise above the other pieces' channels.
constexpr float kMargin = 3;
constexpr float kEvidenceScale = 2;
constexpr float kRepeatPenalty = 40;
const std::vector<std::vector<int>> kSequences = {{2, 3, 4, 5}, {4, 5, 2, 3}};

float Mel(float hz) { return 1127.0f * std::log(1.0f + hz / 700.0f); }
float Hz(float mel) { return 700.0f * (std::exp(mel / 1127.0f) - 1.0f); }

// The centre frequency of channel c of the mel filter bank.
float CentreOf(int channel) {
  const float low = Mel(kLowerBand), high = Mel(kUpperBand);
  return Hz(low + (channel + 1) * (high - low) / (kChannels + 1));
}

// Row-major weights [output][input].
void Fill(kefo::KefoMatrix* m, const std::vector<float>& values) {
  kefo::testing::FillMatrix(m, kefo::TYPE_FLOAT, values, 1);
}

std::unique_ptr<kefo::NeuralNetworkConfig> Network(std::unique_ptr<kefo::LayerConfig> layer,
                                                   int n_inputs, int n_outputs) {
  std::unique_ptr<kefo::LayerConfig> layers[1] = {std::move(layer)};
  auto net = kefo::testing::MakeNetwork(layers, 1);
  net->n_inputs = static_cast<int16_t>(n_inputs);
  net->n_outputs = static_cast<int16_t>(n_outputs);
  return net;
}

std::unique_ptr<kefo::NeuralNetworkConfig> Encoder() {
  auto* d = kefo::testing::MakeDnn(kChannels, kLabels, kefo::LINEAR, kefo::TYPE_FLOAT, {0}, 1)
                .release();
  std::vector<float> w(kLabels * kChannels, 0.0f);
  // A piece's evidence: its channel against the mean of the other pieces'
  // channels, less a margin; silence (all log energies 0) gives -kMargin.
  for (int k = 0; k < kLabels; ++k) {
    d->biases[k] = 0;
    if (kChannelOf[k] < 0) continue;
    for (int j = 0; j < kLabels; ++j) {
      if (kChannelOf[j] >= 0) w[k * kChannels + kChannelOf[j]] = j == k ? 1.0f : -1.0f / 3;
    }
    d->biases[k] = -kMargin;
  }
  Fill(&d->weight_matrices[0], w);
  return Network(vesko::lstm_testing::WrapLayer(d, kefo::kDnn, 0,
                                                kefo::kInputLayer | kefo::kOutputLayer, -1),
                 kChannels, kLabels);
}

std::unique_ptr<kefo::NeuralNetworkConfig> Prediction() {
  auto* r = new kefo::RecurrentLayerConfig();
  r->n_inputs = kLabels;
  r->n_outputs = kLabels;
  r->activation = kefo::LINEAR;
  r->version = 2;
  r->weight_type = kefo::TYPE_FLOAT;
  r->n_input_connections = 1;
  kefo::testing::Populate(*kefo::RecurrentLayerConfig::Layout(), r, 4);
  r->input_connection_ids[0] = 0;
  std::vector<float> identity(kLabels * kLabels, 0.0f);
  for (int k = 0; k < kLabels; ++k) identity[k * kLabels + k] = 1;
  Fill(&r->weight_matrices[0], identity);
  Fill(r->recurrent_weight_matrix, std::vector<float>(kLabels * kLabels, 0.0f));
  for (int k = 0; k < kLabels; ++k) r->biases[k] = 0;
  return Network(vesko::lstm_testing::WrapLayer(r, kefo::kRecurrent, 0,
                                                kefo::kInputLayer | kefo::kOutputLayer, -1),
                 kLabels, kLabels);
}

std::unique_ptr<kefo::NeuralNetworkConfig> Joint() {
  auto* a = new kefo::DnnWithAuxInputLayerConfig();
  a->n_outputs = kLabels;
  a->n_auxiliary = kLabels;
  a->version = 2;
  a->weight_type = kefo::TYPE_FLOAT;
  a->base_dnn.n_inputs = kLabels;
  a->base_dnn.n_outputs = kLabels;
  a->base_dnn.weight_type = kefo::TYPE_FLOAT;
  a->base_dnn.n_input_connections = 1;
  kefo::testing::Populate(*kefo::DnnWithAuxInputLayerConfig::Layout(), a, 5);
  a->base_dnn.activation = kefo::LOG_SOFTMAX;
  a->base_dnn.version = 2;
  a->base_dnn.input_connection_ids[0] = 0;
  std::vector<float> w(kLabels * kLabels, 0.0f), aux(kLabels * kLabels, 0.0f);
  for (int k = 0; k < kLabels; ++k) {
    a->base_dnn.biases[k] = k == 1 ? -100.0f : 0.0f;
    if (kChannelOf[k] < 0) continue;
    w[k * kLabels + k] = kEvidenceScale;
    aux[k * kLabels + k] = -kRepeatPenalty;
  }
  Fill(&a->base_dnn.weight_matrices[0], w);
  Fill(a->auxiliary_weight_matrix, aux);
  std::unique_ptr<kefo::LayerConfig> layer = vesko::lstm_testing::WrapLayer(
      a, kefo::kDnnWithAuxInput, 0, kefo::kInputLayer | kefo::kOutputLayer, -1);
  static const char kName[] = "joint";
  layer->name_length = sizeof(kName);
  layer->name = static_cast<uint8_t*>(speech_data::AllocateArray(sizeof(kName)));
  std::copy(kName, kName + sizeof(kName), layer->name);
  return Network(std::move(layer), kLabels, kLabels);
}

// 200 ms of silence, then per piece 300 ms of its tone and 200 ms of silence.
std::string Audio(const std::vector<int>& pieces) {
  std::vector<int16_t> samples(kRate / 5, 0);
  for (int piece : pieces) {
    const double f = CentreOf(kChannelOf[piece]);
    for (int i = 0; i < kRate * 3 / 10; ++i) {
      samples.push_back(static_cast<int16_t>(8000 * std::sin(2 * M_PI * f * i / kRate)));
    }
    samples.insert(samples.end(), kRate / 5, 0);
  }
  std::string bytes;
  for (int16_t s : samples) {
    bytes.push_back(static_cast<char>(s & 0xff));
    bytes.push_back(static_cast<char>((s >> 8) & 0xff));
  }
  return bytes;
}

// The bytes of a canonical 16-bit mono WAV file at kRate around pcm.
std::string Wav(const std::string& pcm) {
  std::string out;
  const auto put = [&out](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  const auto size = static_cast<uint32_t>(pcm.size());
  out += "RIFF";
  put(36 + size, 4);
  out += "WAVEfmt ";
  put(16, 4);
  put(1, 2);  // linear PCM
  put(1, 2);  // mono
  put(kRate, 4);
  put(kRate * 2, 4);
  put(2, 2);
  put(16, 2);
  out += "data";
  put(size, 4);
  return out + pcm;
}

// The front end and the encoder stream both definitions share: 16 log
// filter-bank energies per 10 ms frame, normalised, into the encoder.
constexpr char kFrontEndText[] = R"(stream { name: "input" classname: "AudioDecoderStream" }
stream {
  name: "framer" classname: "Framer"
  params { [vesko.FramerParams.id] { frame_size_ms: 25 frame_step_ms: 10 } }
}
stream {
  name: "window" classname: "Window"
  params { [vesko.WindowParams.id] { window_size_ms: 25 preemphasis: 0 window_type: BLACKMAN } }
}
stream {
  name: "fft" classname: "Fft"
  params { [vesko.FftParams.id] { input_length_ms: 25 } }
}
stream {
  name: "filter_bank" classname: "FilterBank"
  params {
    [vesko.FftParams.id] { input_length_ms: 25 }
    [vesko.FilterBankParams.id] {
      channel_count: 16 lower_band_limit: 125 upper_band_limit: 3800 output_transform: OUTPUT_LOG
    }
  }
}
stream {
  name: "encoder" classname: "RnntEncoderStream"
  params {
    [vesko.RnntEncoderStreamParams.id] { encoder_network_ref: "encoder" input_mean_std_dev_ref: "norm" }
  }
}
connect { from: "input" to: "framer" }
connect { from: "framer" to: "window" }
connect { from: "window" to: "fft" }
connect { from: "fft" to: "filter_bank" }
connect { from: "filter_bank" to: "encoder" }
)";

constexpr char kNetworksText[] = R"(resource {
  name: "encoder" classname: "NeuralNetworkResource"
  params { [vesko.NeuralNetworkResourceParams.id] { filename: "encoder.kefo" } }
}
resource {
  name: "prediction" classname: "NeuralNetworkResource"
  params { [vesko.NeuralNetworkResourceParams.id] { filename: "prediction.kefo" } }
}
resource {
  name: "joint" classname: "NeuralNetworkResource"
  params { [vesko.NeuralNetworkResourceParams.id] { filename: "joint.kefo" } }
}
resource {
  name: "norm" classname: "MeanStdDev"
  params { [vesko.ProtoParams.id] { filename: "mean_std_dev.txt" } }
}
resource {
  name: "pieces" classname: "SymbolTable"
  params { [vesko.SymbolTableParams.id] { filename: "pieces.txt" } }
}
)";

std::string RnntDefinition() {
  return std::string(R"(# The phone library's RNN-T example over toy networks of tones (not a
# speech model), written by rnnt_tone_files_writer: each word piece is a tone.
# "decoder" runs the RNN-T beam search over the encoder's frames with the
# prediction and joint networks and gives a partial result per frame and a
# final one; "recognition_events" copies each event into the session's log
# (the result's recognizer_info) and hands it to the recognizer.
)") + kNetworksText + kFrontEndText + R"(stream {
  name: "decoder" classname: "RnntDecoderStream"
  params {
    [vesko.RnntDecoderStreamParams.id] {
      decoder_network_ref: "prediction" joint_network_ref: "joint" symbol_table_ref: "pieces"
      is_grapheme_model: true output_frame_rate_msec: 10 search_options { sos_id: 1 }
    }
  }
}
stream { name: "recognition_events" classname: "RecognitionEventStream" }
connect { from: "encoder" to: "decoder" }
connect { from: "decoder" to: "recognition_events" }
)";
}

std::string DualDefinition() {
  return std::string(R"(# The phone library's dual-pass example over the same toy networks, written
# by rnnt_tone_files_writer: "decoder" searches a word-piece FST built per
# session ("graph", over the session's word table "words") paired with the
# prediction and joint networks (KEFO_RNN_FST), reading the encoder's frames
# through the pass-through score cache, label-synchronously; "event_log"
# copies each recognition event into the session's log (the result's
# recognizer_info) and "recognition_events" hands the recognition events to
# the recognizer.
)") + kNetworksText + R"(resource {
  name: "base_words" classname: "SymbolTable"
  params { [vesko.SymbolTableParams.id] { filename: "dual_base_words.txt" } }
}
session_resource {
  name: "score_cache" classname: "PassThroughScoreCache"
  params { [vesko.PassThroughScoreCacheParams.id] { } }
}
session_resource {
  name: "words" classname: "AugmentedSymbolTable"
  params { [vesko.AugmentedSymbolTableParams.id] { symbol_table_ref: "base_words" } }
}
session_resource {
  name: "graph" classname: "DynamicSubWordToWordFst"
  params {
    [vesko.SubWordToWordFstParams.id] {
      subword_symbols_ref: "pieces" word_symbols_ref: "words" word_piece_model: true
      sequence_end: "<s>" max_word_length: 20
    }
  }
}
)" + kFrontEndText + R"(stream {
  name: "decoder" classname: "Decoder2Stream"
  params {
    [vesko.DecoderParams.id] {
      score_cache_ref: "score_cache" symbol_table_ref: "words" partial_interval_ms: 50
      [vesko.FstDecoderParams.id] {
        decoder_fst_ref: "graph" decoder_graph_type: KEFO_RNN_FST
        search_params {
          score_type: FLOAT expand_decoder_graph: false response: WORD_LATTICE
          local_beam: 8 max_arcs: 40
          [speech_decoder.DualSearchParams.id] {
            max_model_cost: 8 max_relative_expansion_cost: 6 strategy: ALL_LABEL_SYNCHRONOUS
            sentence_end_ilabel: 1 max_labels: 6
          }
        }
      }
      [speech_decoder.KefoRnnFstDecoderParams.id] {
        sos_id: 1
        [speech_decoder.KefoRnntModelParams.id] {
          decoder_network_ref: "prediction" joint_network_ref: "joint"
        }
      }
    }
  }
}
stream { name: "event_log" classname: "RecognitionEventStream" }
stream { name: "recognition_events" classname: "RecognitionEventFilterStream" }
connect { from: "encoder" to: "decoder" }
connect { from: "decoder" to: "event_log" }
connect { from: "event_log" to: "recognition_events" }
)";
}

bool Write(const std::string& path, const std::string& bytes) {
  if (vesko::lstm_testing::WriteFile(path, bytes)) return true;
  std::fprintf(stderr, "cannot write %s\n", path.c_str());
  return false;
}

constexpr char kUsage[] =
    "usage: rnnt_tone_files_writer [--help] DIRECTORY\n"
    "Writes the toy RNN-T networks of tones, their tables, the tone audio\n"
    "(PCM and WAV) and the phone library's RNN-T and dual-pass pipeline\n"
    "definitions over them into DIRECTORY, made when missing.\n";

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg[0] == '-' || !dir.empty()) {
      std::fprintf(stderr, "rnnt_tone_files_writer: unexpected argument %s\n%s", arg, kUsage);
      return 2;
    }
    dir = arg;
  }
  if (dir.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) {
    std::fprintf(stderr, "cannot create %s: %s\n", dir.c_str(), error.message().c_str());
    return 1;
  }
  std::string mean_std_dev;
  for (int c = 0; c < kChannels; ++c) mean_std_dev += "mean: 0 std_dev: 1\n";
  std::string symbols;
  for (int k = 0; k < kLabels; ++k) symbols += std::string(kSymbols[k]) + "\t" + std::to_string(k) + "\n";
  const std::string first = Audio(kSequences[0]), second = Audio(kSequences[1]);
  const bool ok = Write(dir + "/encoder.kefo", kefo::testing::Write(*Encoder())) &&
                  Write(dir + "/prediction.kefo", kefo::testing::Write(*Prediction())) &&
                  Write(dir + "/joint.kefo", kefo::testing::Write(*Joint())) &&
                  Write(dir + "/mean_std_dev.txt", mean_std_dev) &&
                  Write(dir + "/pieces.txt", symbols) &&
                  Write(dir + "/first.pcm", first) && Write(dir + "/second.pcm", second) &&
                  Write(dir + "/hello_world.wav", Wav(first)) &&
                  Write(dir + "/world_hello.wav", Wav(second)) &&
                  Write(dir + "/rnnt_recognizer.txt", RnntDefinition()) &&
                  Write(dir + "/dual_recognizer.txt", DualDefinition()) &&
                  Write(dir + "/dual_base_words.txt", "<eps>\t0\n");
  return ok ? 0 : 1;
}
