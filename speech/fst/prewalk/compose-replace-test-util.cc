/*
 * Builds small compose-replace graphs out of hand-made FSTs and gives tests something to hold them
 * against: an eagerly composed reference, file images in current and old layouts, and images with
 * one broken component. MakeParts produces the lexicon and the grammars, and BuildGraph and
 * EagerReference both work from those same parts. The right-hand FSTs must be relabeled against
 * the very left FST they are later composed with, and sorted after that. The damaged images are
 * made by finding a component's own serialized bytes inside the graph's image and swapping in
 * altered ones.
 */
#include "speech/fst/prewalk/compose-replace-test-util.h"

#include <cstring>
#include <sstream>

namespace compose_replace_testing {

using nlp_fst::StdArc;
using nlp_fst::StdVectorFst;

// The word is output on the first phone, so the second phone has an epsilon output. Word 3, for
// instance, is 5:3 at 0.3 to its own middle state, then 6:0 at 0.05 back to the loop, 0.35 in
// total.
StdVectorFst LexiconFst() {
  StdVectorFst lexicon;
  const auto loop = lexicon.AddState();
  lexicon.SetStart(loop);
  lexicon.SetFinal(loop, 0.0);
  for (Label word = 1; word <= kNumWords; ++word) {
    const auto mid = lexicon.AddState();
    lexicon.AddArc(loop, StdArc(2 * word - 1, word, 0.1f * word, mid));
    lexicon.AddArc(mid, StdArc(2 * word, 0, 0.05f, loop));
  }
  return lexicon;
}

// Strings share the start state but no prefixes, so {8} and {5, 8} give separate paths. The weight
// sits on each word arc: at 0.3, the string {6, 7} costs 0.6. An empty string would make the start
// state final.
StdVectorFst WordsFst(const std::vector<std::vector<Label>>& strings,
                      float weight) {
  StdVectorFst fst;
  const auto start = fst.AddState();
  fst.SetStart(start);
  for (const auto& words : strings) {
    auto s = start;
    for (const Label word : words) {
      const auto next = fst.AddState();
      fst.AddArc(s, StdArc(word, word, weight, next));
      s = next;
    }
    fst.SetFinal(s, 0.0);
  }
  return fst;
}

void PrepareRightFst(const nlp_fst::StdOLabelLookAheadFst& left,
                     StdVectorFst* fst) {
  // The look-ahead FST renumbers its output labels, so the input side here has to follow the same
  // numbering. Output labels stay as they are, which keeps the class labels on call arcs
  // recognizable. Sorting comes last because relabeling changes the order of the input labels.
  nlp_fst::LabelLookAheadRelabeler<StdArc>::Relabel(fst, left, true);
  nlp_fst::ArcSort(fst, nlp_fst::ILabelCompare<StdArc>());
}

GraphParts MakeParts(bool weighted_lexicon) {
  GraphParts parts;
  StdVectorFst lexicon = LexiconFst();
  // Weights must go before the look-ahead FST is built from the lexicon.
  if (!weighted_lexicon) nlp_fst::ArcMap(&lexicon, nlp_fst::RmWeightMapper<StdArc>());
  parts.left = std::make_unique<nlp_fst::StdOLabelLookAheadFst>(lexicon);
  // Root: 1 ( A 2 | B ) 3 (4 1)*, with calls as epsilon-input arcs.
  StdVectorFst& root = parts.root;
  for (int i = 0; i < 5; ++i) root.AddState();
  root.SetStart(0);
  root.AddArc(0, StdArc(1, 1, 0.5, 1));
  // A call carries the class label on its output side. The word string 1 5 2 3 goes through class
  // A and costs 0.5 + 0.25 + 0.3 + 0.75 + 0.5, plus the final 0.5, so 2.8 before the lexicon's
  // weights.
  root.AddArc(1, StdArc(0, kClassA, 0.25, 2));
  root.AddArc(2, StdArc(2, 2, 0.75, 3));
  root.AddArc(1, StdArc(0, kClassB, 1.0, 3));
  root.AddArc(3, StdArc(3, 3, 0.5, 4));
  root.AddArc(4, StdArc(4, 4, 0.125, 0));
  root.SetFinal(4, 0.5);
  parts.classes.emplace_back(kClassA, WordsFst({{5}, {6, 7}}, 0.3f));
  parts.classes.emplace_back(kClassB, WordsFst({{8}, {5, 8}}, 0.2f));
  PrepareRightFst(*parts.left, &parts.root);
  for (auto& [label, fst] : parts.classes) PrepareRightFst(*parts.left, &fst);
  return parts;
}

// The pairs only point into `parts`, which must outlive them and keep its class list unchanged.
// EagerReference takes the first pair as the root.
FstPairs Pairs(const GraphParts& parts) {
  FstPairs pairs = {{kRootLabel, &parts.root}};
  for (const auto& [label, fst] : parts.classes) pairs.emplace_back(label, &fst);
  return pairs;
}

std::unique_ptr<Graph> BuildGraph(const GraphParts& parts) {
  const FstPairs pairs = Pairs(parts);
  Graph::AccumulatorPairs accumulators;
  for (const auto& [label, fst] : pairs) {
    auto* accumulator = label == kRootLabel ? new Graph::Accumulator(20, 10)
                                            : new Graph::Accumulator(10, 1);
    // Each accumulator is initialized on the one FST it is paired with, after that FST has been
    // relabeled and sorted.
    accumulator->Init(*fst);
    accumulators.emplace_back(label, accumulator);
  }
  Graph::Options opts;
  // The options and the replace state table must name the same root, and the table is built from
  // the same pairs as the graph.
  opts.root = kRootLabel;
  return std::make_unique<Graph>(
      *parts.left, pairs, opts, new Graph::Store(nlp_fst::CacheOptions()),
      new Graph::StateTable(), new Graph::ReplaceStateTable(pairs, kRootLabel),
      accumulators);
}

StdVectorFst EagerReference(const nlp_fst::StdOLabelLookAheadFst& left,
                            const FstPairs& pairs) {
  StdVectorFst replaced(nlp_fst::ReplaceFst<StdArc>(
      pairs, nlp_fst::ReplaceFstOptions<StdArc>(pairs.front().first)));
  // Expanding the calls mixes arcs of different FSTs, so the input labels need sorting again
  // before Compose can match on them.
  nlp_fst::ArcSort(&replaced, nlp_fst::ILabelCompare<StdArc>());
  // The lexicon is taken out of `left`, not made afresh, because its output labels there are
  // already renumbered to match the inputs of `pairs`.
  StdVectorFst lexicon(left.GetFst());
  StdVectorFst out;
  nlp_fst::Compose(lexicon, replaced, &out);
  return out;
}

Walked ExpandStates(const nlp_fst::StdFst& fst, int64_t limit, int64_t arc_limit) {
  Walked walked;
  std::vector<StdArc::StateId> queue;
  std::vector<bool> seen;
  const auto start = fst.Start();
  if (start == nlp_fst::kNoStateId) return walked;
  queue.push_back(start);
  seen.assign(start + 1, false);
  seen[start] = true;
  // Both limits are tested between states only, so a state once begun is read to its end and the
  // arc count can pass `arc_limit`.
  for (size_t head = 0; head < queue.size() && walked.states < limit &&
                        walked.arcs < arc_limit;
       ++head) {
    const auto s = queue[head];
    ++walked.states;
    // The value is dropped; the call is made so that a lazy FST computes the final weight.
    fst.Final(s);
    for (nlp_fst::ArcIterator<nlp_fst::StdFst> aiter(fst, s); !aiter.Done();
         aiter.Next()) {
      ++walked.arcs;
      const auto next = aiter.Value().nextstate;
      // A lazy FST does not tell its state count beforehand, so the table grows as higher ids turn
      // up.
      if (next >= static_cast<StdArc::StateId>(seen.size())) {
        seen.resize(next + 1, false);
      }
      if (!seen[next]) {
        seen[next] = true;
        queue.push_back(next);
      }
    }
  }
  return walked;
}

// `states`, `words`, `classes` and `call_every` must be at least 1. The arcs come out neither
// relabeled nor sorted, so the result needs PrepareRightFst before look-ahead composition.
nlp_fst::StdVectorFst RandomGrammar(int states, int arcs_per_state, Label words,
                                    Label first_class, int classes, int call_every,
                                    std::mt19937* rng) {
  std::uniform_int_distribution<Label> word(1, words);
  std::uniform_int_distribution<int> next(0, states - 1);
  nlp_fst::StdVectorFst root;
  for (int s = 0; s < states; ++s) root.AddState();
  root.SetStart(0);
  for (int s = 0; s < states; ++s) {
    if (s % 10 == 0) root.SetFinal(s, 0.5);
    for (int a = 0; a < arcs_per_state; ++a) {
      if (a == 0 && s % call_every == 0) {
        // The class follows from the state number: with `call_every` 3 and two classes, states 0,
        // 3 and 6 call the first, second and first class. No word is drawn for a call.
        root.AddArc(s, StdArc(0, first_class + s % classes, 0.2f, next(*rng)));
      } else {
        const Label w = word(*rng);
        root.AddArc(s, StdArc(w, w, 0.1f * (a + 1), next(*rng)));
      }
    }
  }
  return root;
}

std::string Image(const Graph& graph) {
  std::ostringstream strm;
  graph.Write(strm, nlp_fst::FstWriteOptions());
  return strm.str();
}

// Writes the fields by hand, since the graph's own Write gives only the current layout. Here the
// labels come before the left and root FSTs; the current data block puts them after. The order of
// the writes is the format.
std::string OldImage(const Graph& graph, int version) {
  std::ostringstream strm;
  nlp_fst::FstHeader hdr;
  hdr.SetFstType(Graph::TypeName());
  hdr.SetArcType(StdArc::Type());
  hdr.SetVersion(version);
  hdr.SetFlags(0);
  hdr.SetProperties(graph.Properties(nlp_fst::kFstProperties, false));
  hdr.Write(strm, "");
  const auto write_labels = [&] {
    nlp_fst::WriteType(strm, graph.Root());
    nlp_fst::WriteType(strm, static_cast<int64_t>(graph.NonTerminals().size()));
    for (const Label label : graph.NonTerminals()) {
      nlp_fst::WriteType(strm, label);
    }
  };
  write_labels();
  const nlp_fst::FstWriteOptions opts;
  graph.GetLeftFst().Write(strm, opts);
  graph.GetRootFst().Write(strm, opts);
  graph.GetCacheStore().Write(strm);
  graph.GetComposeStateTable().Write(strm);
  graph.GetReplaceStateTable().Write(strm);
  const Graph::Options& ropts = graph.GetReplaceOptions();
  nlp_fst::WriteType(strm, static_cast<int32_t>(ropts.call_label_type));
  nlp_fst::WriteType(strm, static_cast<int32_t>(ropts.return_label_type));
  nlp_fst::WriteType(strm, static_cast<int64_t>(ropts.call_output_label));
  nlp_fst::WriteType(strm, static_cast<int64_t>(ropts.return_label));
  if (version >= 2) {
    nlp_fst::FstWriteOptions fopts;
    fopts.write_isymbols = false;
    fopts.write_osymbols = false;
    for (const Label label : graph.NonTerminals()) {
      // The root is in the label list too, but its FST has already been written above.
      if (label == graph.Root()) continue;
      graph.GetReplaceFst().GetFst(label).Write(strm, fopts);
    }
  }
  return strm.str();
}

std::unique_ptr<Graph> ReadImage(const std::string& image) {
  std::istringstream strm(image);
  return std::unique_ptr<Graph>(Graph::Read(strm, nlp_fst::FstReadOptions()));
}

namespace {

// The search in DamagedComponentImages relies on these bytes being identical to those the
// component has inside the graph's image.
template <class F>
std::string FstImage(const F& fst) {
  std::ostringstream strm;
  fst.Write(strm, nlp_fst::FstWriteOptions());
  return strm.str();
}

// The image with `what` (which must occur once) replaced by `with`.
std::string Replaced(const std::string& image, const std::string& what,
                     const std::string& with) {
  const size_t at = image.find(what);
  CHECK_NE(at, std::string::npos);
  // Searching on from `at + 1` also catches a second occurrence that overlaps the first.
  CHECK_EQ(image.find(what, at + 1), std::string::npos);
  return image.substr(0, at) + with + image.substr(at + what.size());
}

// Overwrites in place, so the length stays the same. Callers spell out T because its width decides
// how many bytes change.
template <class T>
void Poke(std::string* bytes, size_t at, T value) {
  CHECK_LE(at + sizeof(value), bytes->size());
  std::memcpy(&(*bytes)[at], &value, sizeof(value));
}

// Where an FST header's state count lies: behind the magic number, the two
// type strings, the version, the flags, the properties and the start.
size_t NumStatesOffset(const std::string& fst_image) {
  int32_t length = 0;
  size_t at = 4;
  for (int i = 0; i < 2; ++i) {
    // Each type string is an int32 length followed by its characters. For "vector" and "standard"
    // the position goes 4, 14, 26, and the fixed fields after them put the state count at 50.
    std::memcpy(&length, &fst_image[at], sizeof(length));
    at += 4 + length;
  }
  return at + 4 + 4 + 8 + 8;
}

}  // namespace

std::vector<DamagedImage> DamagedComponentImages(const Graph& graph) {
  const std::string image = Image(graph);
  std::vector<DamagedImage> out;
  const std::string class_a = FstImage(graph.GetReplaceFst().GetFst(kClassA));

  StdVectorFst past(graph.GetReplaceFst().GetFst(kClassA));
  // Valid targets end at NumStates() - 1. Class A of MakeParts has 4 states, so this arc leads to
  // state 1004 while the rest of the FST stays well formed.
  past.AddArc(0, StdArc(1, 1, 0.0f, past.NumStates() + 1000));
  out.push_back({"class_arc_past_its_states", Replaced(image, class_a, FstImage(past)),
                 "damaged class FST"});

  const std::string root = FstImage(graph.GetRootFst());
  // The root is rewritten as a const FST because that form stores an arc position in each state,
  // which can then be altered.
  std::string const_root = FstImage(nlp_fst::StdConstFst(graph.GetRootFst()));
  {
    std::istringstream strm(const_root);
    nlp_fst::FstHeader hdr;
    CHECK(hdr.Read(strm, ""));
    // An aligned image could have padding after the header, and the offset below counts from the
    // header's end. With the 6 arcs of the MakeParts root, the position becomes 11.
    CHECK(!(hdr.GetFlags() & nlp_fst::FstHeader::IS_ALIGNED));
    // The first state: its final weight, then the position of its arcs.
    Poke<uint32_t>(&const_root, static_cast<size_t>(strm.tellg()) + 4,
                   static_cast<uint32_t>(hdr.NumArcs() + 5));
  }
  out.push_back({"root_state_offset_past_its_arcs", Replaced(image, root, const_root),
                 "damaged root FST"});

  std::string huge_class = class_a;
  // Only the count changes; the few states behind it remain, so the image ends long before the
  // claimed number.
  Poke<int64_t>(&huge_class, NumStatesOffset(huge_class), int64_t{1} << 40);
  out.push_back({"class_state_count_2e40", Replaced(image, class_a, huge_class),
                 "damaged class FST"});

  // Headers that claim the opposite of each true property of their FST.
  const auto false_claims = [](const std::string& fst_image, const nlp_fst::StdFst& fst) {
    std::istringstream strm(fst_image);
    nlp_fst::FstHeader hdr;
    CHECK(hdr.Read(strm, ""));
    // The properties are computed, not taken from the header, so each claim written below is
    // really the reverse of the truth. An acceptor, for example, is marked as not being one.
    // Binary properties are kept.
    const uint64_t truth =
        fst.Properties(nlp_fst::kTrinaryProperties, true) & nlp_fst::kTrinaryProperties;
    // The negative bit of each trinary pair sits just above its positive one.
    hdr.SetProperties((hdr.Properties() & nlp_fst::kBinaryProperties) |
                      ((truth & nlp_fst::kPosTrinaryProperties) << 1) |
                      ((truth & nlp_fst::kNegTrinaryProperties) >> 1));
    std::ostringstream out;
    hdr.Write(out, "");
    return out.str() + fst_image.substr(strm.tellg());
  };
  out.push_back({"root_claiming_false_properties",
                 Replaced(image, root, false_claims(root, graph.GetRootFst())),
                 "damaged root FST"});
  out.push_back(
      {"class_claiming_false_properties",
       Replaced(image, class_a, false_claims(class_a, graph.GetReplaceFst().GetFst(kClassA))),
       "damaged class FST"});

  // The second half of the add-on pair holds the output-side reachability data, which is the side
  // an olabel look-ahead FST uses.
  const auto& reachable = *graph.GetLeftFst().GetAddOn()->Second();
  std::ostringstream data_strm;
  reachable.Write(data_strm, nlp_fst::FstWriteOptions());
  const std::string data = data_strm.str();
  // reach_input, keep_relabel_data (and its pairs), the final label, the
  // number of sets: then the first set's interval count.
  size_t at = 2;
  // The relabeling pairs are there only when the second byte is set, each taking 8 bytes. With 3
  // pairs the interval count lies at 2 + 8 + 24 + 12 = 46, and without them at 14.
  if (data[1] != 0) {
    int64_t pairs = 0;
    std::memcpy(&pairs, &data[at], sizeof(pairs));
    at += 8 + 8 * pairs;
  }
  at += 4 + 8;
  std::string huge_set = data;
  Poke<int64_t>(&huge_set, at, int64_t{1} << 40);
  out.push_back({"interval_set_count_2e40", Replaced(image, data, huge_set),
                 "damaged left FST"});
  std::string input_side = data;
  // Everything but this flag stays intact, so the reader can notice the damage only by comparing
  // the flag with the side the data is stored for.
  input_side[0] = 1;  // reach_input
  out.push_back({"output_data_for_the_input_side", Replaced(image, data, input_side),
                 "damaged left FST"});
  return out;
}

}  // namespace compose_replace_testing
