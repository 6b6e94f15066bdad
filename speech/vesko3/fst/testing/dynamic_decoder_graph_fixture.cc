/*
 * Prepares the files, shared resources and reference graphs for tests of the dynamic decoder
 * graph. The constructor makes the graph parts, writes FSTs and symbol tables to a temporary
 * directory, then loads them by name into the shared manager, leaving the first error in status_.
 * The reference methods compose the same parts eagerly, so a session graph can be compared with a
 * result that was reached another way. The directory lasts as long as the fixture.
 */
#include "speech/vesko3/fst/testing/dynamic_decoder_graph_fixture.h"

#include <filesystem>
#include <fstream>

#include "google/protobuf/text_format.h"
#include "speech/vesko3/fst/testing/fst_test_files.h"
#include "speech/vesko3/resource/fst_params.pb.h"
#include "speech/vesko3/resource/resource.pb.h"
#include "speech/vesko3/resource/symbol_table_params.pb.h"

namespace dynamic_graph_testing {

using compose_replace_testing::kClassA;
using compose_replace_testing::kClassB;
using compose_replace_testing::kNumWords;
using compose_replace_testing::kRootLabel;
using nlp_fst::StdArc;
using nlp_fst::StdVectorFst;

namespace {

// The name is set after parsing, so the definition text can leave it out. File names in the text
// are relative and are looked up through dirs.
vesko::Res BuildShared(const std::string& name, const std::string& text,
                       const std::list<std::string>& dirs,
                       vesko::ResourceManager* manager) {
  vesko::ResourceDef def;
  if (!google::protobuf::TextFormat::ParseFromString(text, &def)) {
    return vesko::Res(vesko::INITIALIZATION_ERROR, "bad definition " + text);
  }
  def.set_name(name);
  return vesko::ResourceManager::BuildResource(def, dirs, manager);
}

std::string FstDef(const std::string& file) {
  return "classname: 'StdFst' params { [vesko.FstParams.id] { filename: '" +
         file + "' } }";
}

std::string SymbolsDef(const std::string& file) {
  return "classname: 'SymbolTable' params { [vesko.SymbolTableParams.id] { "
         "filename: '" +
         file + "' } }";
}

// Writes one symbol, a tab and its key per line, the text form of a symbol table.
bool WriteSymbols(const std::string& path,
                  const std::vector<std::pair<std::string, int>>& symbols) {
  std::string text;
  for (const auto& [symbol, key] : symbols) {
    text += symbol + "\t" + std::to_string(key) + "\n";
  }
  return fst_testing::WriteFile(path, text);
}

}  // namespace

// Paths share only the start state; common prefixes are not merged. The weight is charged on each
// arc, so a path of two pairs at 0.375 costs 0.75. An empty path makes the start state final.
StdVectorFst PathsFst(const std::vector<Path>& paths, float weight) {
  StdVectorFst fst;
  const auto start = fst.AddState();
  fst.SetStart(start);
  for (const Path& path : paths) {
    auto s = start;
    for (const auto& [in, out] : path) {
      const auto next = fst.AddState();
      fst.AddArc(s, StdArc(in, out, weight, next));
      s = next;
    }
    fst.SetFinal(s, 0.0);
  }
  return fst;
}

GraphFixture::GraphFixture()
    : dir_(fst_testing::MakeTempDir("dynamic_decoder_graph")),
      parts_(compose_replace_testing::MakeParts()) {
  // The stored expansion stops short of the class FSTs, so that new class
  // FSTs show in the session graph.
  std::unique_ptr<Graph> graph = compose_replace_testing::BuildGraph(parts_);
  compose_replace_testing::ExpandStates(*graph, 3);
  bool written = graph->Write(dir_ + "/clg.fst");
  // The &= still runs each later write after a failure, so one check at the end covers them all.
  written &= parts_.root.Write(dir_ + "/plain.fst");

  std::vector<std::pair<std::string, int>> main = {{"<eps>", 0}};
  for (int w = 1; w <= kNumWords; ++w) main.emplace_back("w" + std::to_string(w), w);
  main.insert(main.end(),
              {{"$A", kClassA}, {"$B", kClassB}, {"$C", 150}, {"filler", 999}});
  written &= WriteSymbols(dir_ + "/main.syms", main);
  // Added only after main.syms is written, so the two tables differ in this one symbol.
  main.emplace_back("$ROOT", kRootLabel);
  written &= WriteSymbols(dir_ + "/main_root.syms", main);
  // The key 49 sets the available key to 50. Together with the main table's 1000 it gives the
  // offset that SessionReference uses for words known only to the class table.
  written &= WriteSymbols(dir_ + "/annotation.syms",
                          {{"<ann>", 0}, {"tag", 1}, {"ann_filler", 49}});
  written &= WriteSymbols(
      dir_ + "/class_a.syms",
      {{"<eps>", 0}, {"w5", 1}, {"newword", 2}, {"w6", 3}, {"class_filler", 19}});

  // Class A in class_a's keys: w5 | newword w6. "one_state" has one state
  // and no arcs, "empty" (below) none; "stray" reads a label no word has.
  written &= PathsFst({{{1, 1}}, {{2, 2}, {3, 3}}}, kClassWeight)
                 .Write(dir_ + "/class_a.fst");
  StdVectorFst one_state;
  // No state is made final, so this FST accepts nothing, not even the empty sequence.
  one_state.SetStart(one_state.AddState());
  written &= one_state.Write(dir_ + "/one_state.fst");
  written &= PathsFst({{{50, 50}}}, kClassWeight).Write(dir_ + "/stray.fst");

  // Each word to itself; the input side in the graph's look-ahead labels.
  StdVectorFst unique_prons;
  // The first state added is 0, which the calls below rely on.
  unique_prons.SetStart(unique_prons.AddState());
  unique_prons.SetFinal(0, 0.0);
  for (Label w = 1; w <= kNumWords; ++w) unique_prons.AddArc(0, StdArc(w, w, 0.0, 0));
  nlp_fst::LabelLookAheadRelabeler<StdArc>::Relabel(&unique_prons, *parts_.left,
                                                    true);
  // The sort follows the relabelling, so the file ends up in output-label order whatever arc order
  // the relabelling leaves.
  nlp_fst::ArcSort(&unique_prons, nlp_fst::OLabelCompare<StdArc>());
  written &= unique_prons.Write(dir_ + "/unique_prons.fst");
  // The same with an output symbol table that class_a's labelled copy does
  // not match.
  nlp_fst::SymbolTable words("words");
  words.AddSymbol("<eps>", 0);
  words.AddSymbol("w1", 1);
  // Set only after unique_prons.fst is written, so that file carries no output symbols.
  unique_prons.SetOutputSymbols(&words);
  written &= unique_prons.Write(dir_ + "/unique_prons_labelled.fst");
  // Key 1 is "w5" in this table but "w1" in the one above, which makes the two FSTs disagree on
  // their shared side.
  StdVectorFst labelled_class = PathsFst({{{1, 1}}}, kClassWeight);
  nlp_fst::SymbolTable other("other");
  other.AddSymbol("<eps>", 0);
  other.AddSymbol("w5", 1);
  labelled_class.SetInputSymbols(&other);
  written &= labelled_class.Write(dir_ + "/class_labelled.fst");
  // Returns before any resource is built, so ok() is false and the shared manager stays empty.
  if (!written) {
    status_ = vesko::Res(vesko::INITIALIZATION_ERROR, "cannot write fixture files");
    return;
  }

  const std::list<std::string> dirs = {dir_};
  const std::vector<std::pair<std::string, std::string>> defs = {
      {"clg", FstDef("clg.fst")},
      {"plain", FstDef("plain.fst")},
      {"main", SymbolsDef("main.syms")},
      {"main_root", SymbolsDef("main_root.syms")},
      {"annotation", SymbolsDef("annotation.syms")},
      {"class_a_syms", SymbolsDef("class_a.syms")},
      {"class_a", FstDef("class_a.fst")},
      {"one_state", FstDef("one_state.fst")},
      {"stray", FstDef("stray.fst")},
      {"unique_prons", FstDef("unique_prons.fst")},
      {"unique_prons_labelled", FstDef("unique_prons_labelled.fst")},
      {"class_labelled", FstDef("class_labelled.fst")},
  };
  // Stops at the first definition that fails, so status_ keeps that error instead of a later
  // success.
  for (const auto& [name, text] : defs) {
    status_ = BuildShared(name, text, dirs, &shared_);
    if (!status_.ok()) return;
  }
  // The FST resources refuse an FST without states, so this one is stored
  // as it is.
  shared_.StoreResource(
      "empty", std::any(std::shared_ptr<const nlp_fst::StdFst>(new StdVectorFst())));
}

GraphFixture::~GraphFixture() { std::filesystem::remove_all(dir_); }

// Call this only when ok() holds: the lookup result is not checked, and without a loaded "clg" the
// pointer stays null.
const Graph& GraphFixture::Clg() const {
  const nlp_fst::StdFst* clg = nullptr;
  shared_.GetResource("clg", &clg);
  return *dynamic_cast<const Graph*>(clg);
}

vesko::Params GraphFixture::GraphParams(const std::string& text) {
  vesko::DynamicDecoderGraphParams p;
  // The defaults below fill the required fields the text leaves out.
  google::protobuf::TextFormat::Parser parser;
  // Without this the parser would reject a text that lacks required fields before the defaults
  // could be added.
  parser.AllowPartialMessage(true);
  parser.ParseFromString(text, &p);
  // The checks test presence, so a field that the text sets to an empty string is kept as it is.
  if (!p.has_clg_replace_resource()) p.set_clg_replace_resource("clg");
  if (!p.has_symbols_resource()) p.set_symbols_resource("main");
  if (!p.has_unique_prons_fst_resource()) p.set_unique_prons_fst_resource("unique_prons");
  vesko::Params params;
  *params.MutableExtension(vesko::DynamicDecoderGraphParams::id) = p;
  return params;
}

// The definition carries only the name and class; the settings travel separately as session
// params.
vesko::Res GraphFixture::BuildSession(const vesko::Params& params,
                                      vesko::ResourceManager* session,
                                      const std::string& name) {
  vesko::ResourceDef def;
  def.set_name(name);
  def.set_classname("DynamicDecoderGraph");
  return vesko::ResourceManager::BuildSessionResource(def, params, session);
}

// The labels in paths are main-table keys; preparation against parts_.left turns the input side
// into look-ahead labels, so the result fits that left FST alone.
StdVectorFst GraphFixture::PreparedClass(const std::vector<Path>& paths,
                                         float weight) const {
  StdVectorFst fst = PathsFst(paths, weight);
  compose_replace_testing::PrepareRightFst(*parts_.left, &fst);
  return fst;
}

StdVectorFst GraphFixture::SessionReference() const {
  // w5 keeps its main key; "newword" reads class key 2 (the main symbols
  // lack it) and writes its word-list key 1000 + 50 + 2.
  const StdVectorFst a = PreparedClass({{{5, 5}}, {{2, 1052}, {6, 6}}}, kClassWeight);
  // Class key 3 is "w6", which the main table knows as 6, hence the pair {6, 6} above. Only class
  // A differs from FileReference. The map points at the local FST a, which must stay alive until
  // the eager composition returns.
  return compose_replace_testing::EagerReference(
      *parts_.left,
      {{kRootLabel, &parts_.root}, {kClassA, &a}, {kClassB, &parts_.classes[1].second}});
}

StdVectorFst GraphFixture::FileReference() const {
  return compose_replace_testing::EagerReference(
      *parts_.left, compose_replace_testing::Pairs(parts_));
}

}  // namespace dynamic_graph_testing
