// Fuzzes the LSTM stream's tables from outside files: an lstm.MeanStdDev in
// binary wire format and a vesko.LstmPrior in text format, checked by the
// stream's Init against a fixed three-output network and symbol table, then
// a short segment run through the stream.
//
// Input: one flags byte (bit 0: normalise with the table, bit 1: use the
// priors, bit 2: run per segment), two bytes of little-endian length n, n
// bytes of the table, and the prior text in the rest.
#include <any>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include <unistd.h>

#include "google/protobuf/text_format.h"
#include "speech/kefo/engines/net/testing/config_writer.h"
#include "speech/portable/fst/nlp_fst.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/lstm/lstm_compute_stream.h"
#include "speech/vesko3/lstm/testing/lstm_fixtures.h"
#include "speech/vesko3/resource/resource.pb.h"

namespace {

// The network and the symbol table, built once through the resource builder.
vesko::ResourceManager* Base() {
  static vesko::ResourceManager* const manager = [] {
    auto* m = new vesko::ResourceManager();
    const std::string dir = "/tmp";
    const std::string file = "lstm_tables_fuzzer_" + std::to_string(::getpid()) + ".kefo";
    vesko::lstm_testing::WriteFile(dir + "/" + file,
                                   kefo::testing::Write(*vesko::lstm_testing::IdentityNetwork(3)));
    vesko::ResourceDef def;
    google::protobuf::TextFormat::ParseFromString(
        "name: 'net' classname: 'NeuralNetworkResource' params { "
        "[vesko.NeuralNetworkResourceParams.id] { filename: '" + file + "' } }",
        &def);
    vesko::ResourceManager::BuildResource(def, {dir}, m);
    std::remove((dir + "/" + file).c_str());
    auto* symbols = new nlp_fst::SymbolTable("outputs");
    symbols->AddSymbol("a", 0);
    symbols->AddSymbol("b", 1);
    symbols->AddSymbol("sil", 2);
    m->StoreResource("syms", std::any(std::shared_ptr<const nlp_fst::SymbolTable>(symbols)));
    return m;
  }();
  return manager;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int flags = data[0];
  const size_t n = data[1] | (size_t{data[2]} << 8);
  if (size - 3 < n) return 0;
  auto table = std::make_shared<lstm::MeanStdDev>();
  if (!table->ParseFromArray(data + 3, static_cast<int>(n))) return 0;
  auto prior = std::make_shared<vesko::LstmPrior>();
  const std::string text(reinterpret_cast<const char*>(data + 3 + n), size - 3 - n);
  if (!google::protobuf::TextFormat::ParseFromString(text, prior.get())) return 0;

  vesko::ResourceManager session;
  session.set_parent(Base());
  session.StoreResource("ms", std::any(std::shared_ptr<const lstm::MeanStdDev>(table)));
  session.StoreResource("prior", std::any(std::shared_ptr<const vesko::LstmPrior>(prior)));
  std::string params_text = "neural_network_config_ref: 'net' output_symbol_table_ref: 'syms' ";
  params_text += (flags & 1) ? "input_mean_stddev_ref: 'ms' " : "normalize_input_frames: false ";
  if (flags & 2) params_text += "lstm_prior_ref: 'prior' silence_prior_deweight: 0.5 ";
  if (flags & 4) params_text += "expected_sequence_length: 3 ";
  vesko::Params params;
  google::protobuf::TextFormat::ParseFromString(
      params_text, params.MutableExtension(vesko::LstmComputeStreamParams::id));
  vesko::LstmComputeStream stream;
  stream.SetResourceManager(&session);
  stream.set_name("lstm");
  if (!stream.Init(params).ok()) return 0;
  vesko::OutputQueue queue;
  for (int t = 0; t < 4; ++t) {
    auto frame = std::make_shared<vesko::Frame>();
    frame->index = t;
    *frame->MutableFrame() = {0.5f * t, -1.0f, 2.0f};
    stream.ProcessData(frame, &queue);
  }
  stream.ProcessSignal(std::make_shared<vesko::UtteranceEndSignal>(), &queue);
  return 0;
}
