// Writes the example recognizer with word lattices and the incremental
// normalization stream after its decoder (incremental_norm_recognizer.txt):
// the decoder answers with WORD_LATTICE (with a wide lattice beam) and puts
// each lattice into its results, "IncrementalNorm" normalizes them with the identity normalizer.
// The pipeline's other files stay in the model directory.
//
// Usage: incremental_norm_files_writer <example model directory> <output directory>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "google/protobuf/text_format.h"
#include "speech/decoder2/fst_search_params.pb.h"
#include "speech/vesko3/decoder/decoder_params.pb.h"
#include "speech/vesko3/decoder/fst_decoder_params.pb.h"
#include "speech/vesko3/pipeline/pipeline.pb.h"
#include "speech/vesko3/text_norm/incremental_norm_params.pb.h"

namespace {

bool WritePipeline(const std::string& models, const std::string& out) {
  std::ifstream in(models + "/example_recognizer.txt");
  std::stringstream text;
  text << in.rdbuf();
  vesko::PipelineDef def;
  if (!in || !google::protobuf::TextFormat::ParseFromString(text.str(), &def)) return false;

  bool decoder_found = false;
  for (vesko::StreamDef& stream : *def.mutable_stream()) {
    if (stream.name() != "decoder") continue;
    auto* decoder = stream.mutable_params()->MutableExtension(vesko::DecoderParams::id);
    decoder->set_output_word_lattice(true);
    speech_decoder::FstSearchParams* search =
        decoder->MutableExtension(vesko::FstDecoderParams::id)->mutable_search_params();
    search->set_response(speech_decoder::FstSearchParams::WORD_LATTICE);
    // A wide lattice beam keeps competing words in the lattice, so results
    // have several hypotheses and alternates.
    search->set_lattice_beam(25);
    decoder_found = true;
  }
  if (!decoder_found) return false;

  vesko::ResourceDef* identity = def.add_resource();
  identity->set_name("identity_normalizer");
  identity->set_classname("IdentityRuntimeNormalizer");

  vesko::StreamDef* norm = def.add_stream();
  norm->set_name("incremental_norm");
  norm->set_classname("IncrementalNorm");
  auto* params = norm->mutable_params()->MutableExtension(vesko::IncrementalNormParams::id);
  params->add_normalizer_ref("identity_normalizer");
  params->set_symbol_table_ref("words");
  params->mutable_alternates_config()->mutable_generator_config()->set_name(
      "NbestAlternatesGenerator");

  bool found = false;
  for (vesko::ConnectionDef& connect : *def.mutable_connect()) {
    // The connection into the recognizer's output (from the decoder, or from
    // the stream that logs its events).
    if (connect.to() == "recognition_events") {
      connect.set_to("incremental_norm");
      found = true;
    }
  }
  if (!found) return false;
  vesko::ConnectionDef* c = def.add_connect();
  c->set_from("incremental_norm");
  c->set_to("recognition_events");

  std::string written;
  if (!google::protobuf::TextFormat::PrintToString(def, &written)) return false;
  std::ofstream file(out + "/incremental_norm_recognizer.txt", std::ios::trunc);
  file << "# The example recognizer with word lattices and the incremental\n"
          "# normalization stream after its decoder (incremental_norm_files_writer).\n"
       << written;
  return static_cast<bool>(file);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " <example model directory> <output directory>\n";
    return 2;
  }
  std::filesystem::create_directories(argv[2]);
  if (!WritePipeline(argv[1], argv[2])) {
    std::cerr << "cannot write the incremental normalization files to " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
