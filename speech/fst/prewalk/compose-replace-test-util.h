// Test support for compose-replace graphs: a small lexicon L (an olabel
// look-ahead FST), a root grammar calling two classes, the class FSTs, the
// graph built from them, its images (of the current and of the old file
// versions) and the eager composition a lazy graph must equal.
#ifndef SPEECH_FST_PREWALK_COMPOSE_REPLACE_TEST_UTIL_H_
#define SPEECH_FST_PREWALK_COMPOSE_REPLACE_TEST_UTIL_H_

#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "speech/fst/prewalk/compose-replace.h"
#include "speech/portable/fst/nlp_fst.h"

namespace compose_replace_testing {

using Graph = nlp_fst::ComposeReplaceFst<nlp_fst::StdOLabelLookAheadFst>;
using Label = nlp_fst::StdArc::Label;
using FstPairs = Graph::FstPairs;

// Labels of the root grammar and its two classes.
inline constexpr Label kRootLabel = 200;
inline constexpr Label kClassA = 101;
inline constexpr Label kClassB = 102;
// Words are 1..kNumWords; L spells word w with the phones 2w-1, 2w.
inline constexpr Label kNumWords = 8;

// The FSTs a graph is made from. The right-hand FSTs have their input labels
// relabeled against `left` and sorted, as look-ahead composition requires.
struct GraphParts {
  std::unique_ptr<nlp_fst::StdOLabelLookAheadFst> left;
  nlp_fst::StdVectorFst root;
  // Class label and FST, in the order of the replace FST.
  std::vector<std::pair<Label, nlp_fst::StdVectorFst>> classes;
};

// The lexicon as a plain transducer (phones in, words out).
nlp_fst::StdVectorFst LexiconFst();

// L, the root grammar (word acceptor with calls of kClassA and kClassB) and
// the two classes. An unweighted L packs into the compact-left form.
GraphParts MakeParts(bool weighted_lexicon = true);

// A class FST accepting the given word strings, each with `weight`.
nlp_fst::StdVectorFst WordsFst(const std::vector<std::vector<Label>>& strings,
                               float weight);

// Relabels the input labels of `fst` against `left` and sorts them.
void PrepareRightFst(const nlp_fst::StdOLabelLookAheadFst& left,
                     nlp_fst::StdVectorFst* fst);

// (label, FST) pairs of the root and the classes, root first.
FstPairs Pairs(const GraphParts& parts);

// A graph built from the parts, with new (empty) tables.
std::unique_ptr<Graph> BuildGraph(const GraphParts& parts);

// The eager composition of L with the expanded replace FST of `pairs`
// (root first).
nlp_fst::StdVectorFst EagerReference(const nlp_fst::StdOLabelLookAheadFst& left,
                                     const FstPairs& pairs);

// What a walk visited.
struct Walked {
  int64_t states = 0;
  int64_t arcs = 0;
};

// Expands the final weights and arcs of the states a breadth-first walk from
// the start reaches, stopping after `limit` states or once `arc_limit` arcs
// were read.
Walked ExpandStates(const nlp_fst::StdFst& fst, int64_t limit,
                    int64_t arc_limit = std::numeric_limits<int64_t>::max());

// A random word grammar of `states` states with `arcs_per_state` arcs each,
// over the words 1..words; the first arc of every `call_every`-th state calls
// one of the classes first_class, first_class + 1, …, and every tenth state
// is final.
nlp_fst::StdVectorFst RandomGrammar(int states, int arcs_per_state, Label words,
                                    Label first_class, int classes, int call_every,
                                    std::mt19937* rng);

// The graph's file image (version 3).
std::string Image(const Graph& graph);

// An image of version 1 (no class FSTs) or 2 (class FSTs, no accumulator)
// of the graph, laid out as those versions were.
std::string OldImage(const Graph& graph, int version);

// Reads a graph from an image; null on failure.
std::unique_ptr<Graph> ReadImage(const std::string& image);

// An image of the graph with one component FST damaged.
struct DamagedImage {
  std::string name;
  std::string image;
  // The component the reader must name.
  std::string component;
};

// Images of the graph (version 3; class kClassA stored) with: a class-FST
// arc past its states, a "const" root whose first state's arcs start past
// its arcs, a class-FST state count of 2^40, and a count of 2^40 intervals
// in the left FST's first reachability set.
std::vector<DamagedImage> DamagedComponentImages(const Graph& graph);

}  // namespace compose_replace_testing

#endif  // SPEECH_FST_PREWALK_COMPOSE_REPLACE_TEST_UTIL_H_
