// Test fixture of the dynamic decoder graph: a small compose-replace graph
// (the compose-replace test graph, a few states expanded and stored) written
// to a file and loaded as a "StdFst" resource into a shared manager, beside
// plain "SymbolTable" resources, class FSTs and a unique-pronunciation FST.
// Sessions are built into session managers whose parent it is.
//
// Symbols: the main table knows the words w1..w8 (keys 1..8), "$A" (101) and
// "$B" (102), the two classes of the graph, "$C" (150, no class of it) and
// "filler" (999, so its available key is 1000); not the root (200).
// "main_root" adds "$ROOT" at 200. "annotation" has available key 50, the
// class table "class_a" available key 20 with "w5" (1), "newword" (2) and
// "w6" (3). The class FST "class_a" (in class_a's keys) accepts w5 and
// "newword w6"; "unique_prons" maps each word to itself, its input side in
// the graph's look-ahead labels.
#ifndef SPEECH_VESKO3_FST_TESTING_DYNAMIC_DECODER_GRAPH_FIXTURE_H_
#define SPEECH_VESKO3_FST_TESTING_DYNAMIC_DECODER_GRAPH_FIXTURE_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "speech/fst/prewalk/compose-replace-test-util.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/fst/dynamic_decoder_graph.h"

namespace dynamic_graph_testing {

using compose_replace_testing::Graph;
using Label = nlp_fst::StdArc::Label;
// (input, output) label pairs of one path.
using Path = std::vector<std::pair<Label, Label>>;

inline constexpr float kClassWeight = 0.375f;

class GraphFixture {
 public:
  // Writes the files into a new temporary directory and builds the shared
  // resources; check ok() after construction.
  GraphFixture();
  ~GraphFixture();

  bool ok() const { return status_.ok(); }
  const vesko::Res& status() const { return status_; }
  const vesko::ResourceManager& shared() const { return shared_; }
  vesko::ResourceManager* mutable_shared() { return &shared_; }
  const compose_replace_testing::GraphParts& parts() const { return parts_; }

  // The CLG replace resource "clg" as its compose-replace type.
  const Graph& Clg() const;

  // Params with the extension given in text form (fields of
  // vesko.DynamicDecoderGraphParams); "clg", "main" and "unique_prons" are
  // filled in unless the text sets them.
  static vesko::Params GraphParams(const std::string& text);

  // Builds the session resource named name into session.
  static vesko::Res BuildSession(const vesko::Params& params,
                                 vesko::ResourceManager* session,
                                 const std::string& name = "g");

  // The class FST with the given paths (one arc per pair), in the graph's
  // look-ahead labels on the input side and sorted, as a prepared class FST
  // is.
  nlp_fst::StdVectorFst PreparedClass(const std::vector<Path>& paths,
                                      float weight) const;

  // The eager composition the session graph must equal when class A is
  // replaced by class_a (prepared) and B keeps the file's FST.
  nlp_fst::StdVectorFst SessionReference() const;
  // The same with both file classes.
  nlp_fst::StdVectorFst FileReference() const;

 private:
  vesko::Res status_;
  std::string dir_;
  compose_replace_testing::GraphParts parts_;
  vesko::ResourceManager shared_;
};

// A transducer with one path per entry, from one start state.
nlp_fst::StdVectorFst PathsFst(const std::vector<Path>& paths, float weight);

}  // namespace dynamic_graph_testing

#endif  // SPEECH_VESKO3_FST_TESTING_DYNAMIC_DECODER_GRAPH_FIXTURE_H_
