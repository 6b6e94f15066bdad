// Writes the files of the example recognizer with the post-processing
// streams after its decoder: a semantic FST that maps each example word to
// its upper-case form (example_semantic.fst), the symbols of both its sides
// (example_semantic_symbols.txt), and the example pipeline with
// "StabilityBinnerStream" and "SemanticTransducer" between the decoder and
// its recognition events (post_processing_recognizer.txt). The pipeline's
// other files stay in the model directory.
//
// Usage: post_processing_files_writer <example model directory> <output directory>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "google/protobuf/text_format.h"
#include "speech/portable/fst/nlp_fst.h"
#include "speech/vesko3/decoder/semantic_transducer_params.pb.h"
#include "speech/vesko3/decoder/stability_binner_params.pb.h"
#include "speech/vesko3/pipeline/pipeline.pb.h"
#include "speech/vesko3/resource/fst_params.pb.h"
#include "speech/vesko3/resource/symbol_table_params.pb.h"

namespace {

// Builds a one-state transducer with a self-loop per word. Since its only state is both start and
// final, it accepts any sequence of the listed words, including the empty one. Returns false when
// the word list cannot be read or either output cannot be written.
bool WriteSemanticFiles(const std::string& models, const std::string& out) {
  std::unique_ptr<nlp_fst::SymbolTable> words(
      nlp_fst::SymbolTable::ReadText(models + "/example_words.txt"));
  if (words == nullptr) return false;
  nlp_fst::SymbolTable symbols("example_semantic_symbols");
  // Label 0 is reserved for epsilon, so this entry goes in first and the words get labels from 1
  // upwards.
  symbols.AddSymbol("<epsilon>", 0);
  nlp_fst::StdVectorFst fst;
  fst.SetStart(fst.AddState());
  fst.SetFinal(0, nlp_fst::StdArc::Weight::One());
  for (const auto& item : *words) {
    const std::string word = item.Symbol();
    // Skips epsilon and bracketed markers such as <epsilon>, which are not words to be
    // upper-cased.
    if (item.Label() == 0 || word.empty() || word[0] == '<') continue;
    std::string upper = word;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF, and char may be signed.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Both sides share one table: a first word "yes" gets label 1 and "YES" label 2. A word that
    // is already upper-case gets the same label on both sides, as adding a known symbol returns
    // its existing key.
    const auto in = symbols.AddSymbol(word);
    const auto out_label = symbols.AddSymbol(upper);
    fst.AddArc(0, nlp_fst::StdArc(in, out_label, nlp_fst::StdArc::Weight::One(), 0));
  }
  // Arcs can be added out of label order: for the words a, b, A the labels are a=1, A=2, b=3, B=4,
  // so the arc for A comes last with input label 2. Sorting puts it between the other two.
  nlp_fst::ArcSort(&fst, nlp_fst::ILabelCompare<nlp_fst::StdArc>());
  return fst.Write(out + "/example_semantic.fst") &&
         symbols.WriteText(out + "/example_semantic_symbols.txt");
}

// Extends the example pipeline in memory and writes it under a new name; the source file is only
// read.
bool WritePipeline(const std::string& models, const std::string& out) {
  std::ifstream in(models + "/example_recognizer.txt");
  std::stringstream text;
  text << in.rdbuf();
  vesko::PipelineDef def;
  // A file that could not be opened is caught by the stream state, before its empty text is
  // parsed.
  if (!in || !google::protobuf::TextFormat::ParseFromString(text.str(), &def)) return false;

  vesko::ResourceDef* fst = def.add_resource();
  fst->set_name("semantic_fst");
  fst->set_classname("StdFst");
  // This bare name, like that of the symbols below, must match what WriteSemanticFiles writes.
  fst->mutable_params()->MutableExtension(vesko::FstParams::id)->set_filename(
      "example_semantic.fst");
  vesko::ResourceDef* symbols = def.add_resource();
  symbols->set_name("semantic_symbols");
  symbols->set_classname("SymbolTable");
  symbols->mutable_params()->MutableExtension(vesko::SymbolTableParams::id)->set_filename(
      "example_semantic_symbols.txt");

  vesko::StreamDef* binner = def.add_stream();
  binner->set_name("stability_binner");
  binner->set_classname("StabilityBinnerStream");
  // Calling MutableExtension without setting a field still marks the extension as present, with
  // default values.
  binner->mutable_params()->MutableExtension(vesko::StabilityBinnerParams::id);
  vesko::StreamDef* semantic = def.add_stream();
  semantic->set_name("semantic");
  semantic->set_classname("SemanticTransducer");
  auto* semantic_params =
      semantic->mutable_params()->MutableExtension(vesko::SemanticTransducerParams::id);
  semantic_params->set_semantic_fst_ref("semantic_fst");
  semantic_params->set_symbol_table_ref("semantic_symbols");

  bool found = false;
  // This loop must run before the new connections are added. Otherwise it would also redirect the
  // one from "semantic" to "recognition_events" and close a cycle through the binner.
  for (vesko::ConnectionDef& connect : *def.mutable_connect()) {
    // The connection into the recognizer's output (from the decoder, or from
    // the stream that logs its events).
    if (connect.to() == "recognition_events") {
      connect.set_to("stability_binner");
      found = true;
    }
  }
  // Without such a connection the new streams would receive no input, so the pipeline is rejected
  // before the output file is opened.
  if (!found) return false;
  vesko::ConnectionDef* c = def.add_connect();
  c->set_from("stability_binner");
  c->set_to("semantic");
  c = def.add_connect();
  c->set_from("semantic");
  c->set_to("recognition_events");

  std::string written;
  if (!google::protobuf::TextFormat::PrintToString(def, &written)) return false;
  std::ofstream file(out + "/post_processing_recognizer.txt", std::ios::trunc);
  file << "# The example recognizer with the stability binner and the semantic\n"
          "# transducer after its decoder (post_processing_files_writer).\n"
       << written;
  return static_cast<bool>(file);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " <example model directory> <output directory>\n";
    return 2;
  }
  // An existing directory is not an error here, and the file streams below would not create a
  // missing one.
  std::filesystem::create_directories(argv[2]);
  // The pipeline is attempted only once the semantic files it refers to have been written.
  if (!WriteSemanticFiles(argv[1], argv[2]) || !WritePipeline(argv[1], argv[2])) {
    std::cerr << "cannot write the post-processing files to " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
