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
//                    of kSequences: one tone per piece, silence around them.
// Usage: rnnt_tone_files_writer <directory>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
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

bool Write(const std::string& path, const std::string& bytes) {
  if (vesko::lstm_testing::WriteFile(path, bytes)) return true;
  std::fprintf(stderr, "cannot write %s\n", path.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  std::string mean_std_dev;
  for (int c = 0; c < kChannels; ++c) mean_std_dev += "mean: 0 std_dev: 1\n";
  std::string symbols;
  for (int k = 0; k < kLabels; ++k) symbols += std::string(kSymbols[k]) + "\t" + std::to_string(k) + "\n";
  const bool ok = Write(dir + "/encoder.kefo", kefo::testing::Write(*Encoder())) &&
                  Write(dir + "/prediction.kefo", kefo::testing::Write(*Prediction())) &&
                  Write(dir + "/joint.kefo", kefo::testing::Write(*Joint())) &&
                  Write(dir + "/mean_std_dev.txt", mean_std_dev) &&
                  Write(dir + "/pieces.txt", symbols) &&
                  Write(dir + "/first.pcm", Audio(kSequences[0])) &&
                  Write(dir + "/second.pcm", Audio(kSequences[1]));
  return ok ? 0 : 1;
}
