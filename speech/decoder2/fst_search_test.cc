#include "speech/decoder2/fst_search.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bench/word_loop.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/decoder2/hmm_search_space.h"
#include "speech/decoder2/internal/prospective_backtrace.h"
#include "speech/decoder2/onebest_backtrace.h"
#include "speech/decoder2/rescoring/testing/scripted_rescoring_lm.h"
#include "speech/decoder2/word_lattice_backtrace.h"
#include "speech/decoder2/testing/vector_hmm_list.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/portable/fst/nlp_fst.h"

namespace speech_decoder {
namespace {

using nlp_fst::StdArc;
using nlp_fst::StdVectorFst;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using search_testing::VectorHmmList;

// Costs per (frame, acoustic state) from a table; an integer cache rounds
// cost × scale.
class ScriptedScoreCache : public speech::ScoreCacheInterface {
 public:
  ScriptedScoreCache(std::vector<std::vector<float>> costs, int32_t scale)
      : costs_(std::move(costs)), scale_(scale) {}

  void Reset() override {}
  float GetScore(int32_t frame, int32_t state) override {
    return costs_.at(frame).at(state);
  }
  int32_t GetIntegerScore(int32_t frame, int32_t state) override {
    return static_cast<int32_t>(std::lround(GetScore(frame, state) * scale_));
  }
  int32_t NumFramesReady(bool, int32_t) override {
    return static_cast<int32_t>(costs_.size());
  }
  int32_t NumStates() const override {
    return costs_.empty() ? 0 : static_cast<int32_t>(costs_[0].size());
  }
  void SetCurrentFrame(int32_t) override {}
  void SetFeatureSource(speech::FeatureInterface<float>*) override {}
  int32_t IntegerScoreScale() const override { return scale_; }
  bool UsesIntegerScores() const override { return scale_ != 1; }

 private:
  std::vector<std::vector<float>> costs_;
  int32_t scale_;
};

std::vector<std::vector<float>> RandomCosts(int32_t frames, int32_t states,
                                            uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> cost(0.0f, 4.0f);
  std::vector<std::vector<float>> costs(frames, std::vector<float>(states));
  for (auto& frame : costs) {
    for (float& c : frame) c = cost(random);
  }
  return costs;
}

// HMMs of 1 to 3 states over acoustic states 0..9; HMM 0 is never used by an
// arc (input label 0 is epsilon).
VectorHmmList ToyHmms() {
  return VectorHmmList({{0}, {1}, {2, 3}, {4, 5, 6}, {7}, {8, 9}});
}

constexpr int32_t kEpsilonWord = 5;

// A few words, a silence loop, input-epsilon arcs with and without words,
// final weights. Arcs are added in an order that is not input-sorted.
StdVectorFst ToyGraph(bool sort) {
  StdVectorFst g;
  for (int i = 0; i < 4; ++i) g.AddState();
  g.SetStart(0);
  g.AddArc(0, StdArc(1, 0, 0.5f, 0));
  g.AddArc(0, StdArc(2, 1, 1.2f, 1));
  g.AddArc(0, StdArc(3, 2, 0.7f, 1));
  g.AddArc(1, StdArc(4, 0, 0.3f, 2));
  g.AddArc(1, StdArc(0, 0, 1.5f, 2));
  g.AddArc(1, StdArc(0, kEpsilonWord, 0.9f, 2));
  g.AddArc(2, StdArc(5, 4, 0.4f, 3));
  g.AddArc(2, StdArc(1, 0, 0.2f, 3));
  g.AddArc(3, StdArc(2, 7, 0.8f, 1));
  g.AddArc(3, StdArc(0, 0, 0.1f, 0));
  g.AddArc(3, StdArc(0, 6, 0.6f, 0));
  g.SetFinal(3, 0.25f);
  g.SetFinal(2, 1.0f);
  if (sort) {
    fst::ArcSort(&g, fst::ILabelCompare<StdArc>());
  } else {
    g.SetProperties(0, fst::kILabelSorted);
  }
  return g;
}

// The graph with every arc and final weight multiplied by factor.
StdVectorFst ScaledWeights(StdVectorFst g, int32_t factor) {
  for (int s = 0; s < g.NumStates(); ++s) {
    for (fst::MutableArcIterator<StdVectorFst> it(&g, s); !it.Done();
         it.Next()) {
      StdArc arc = it.Value();
      arc.weight = arc.weight.Value() * factor;
      it.SetValue(arc);
    }
    if (g.Final(s) != StdArc::Weight::Zero()) {
      g.SetFinal(s, g.Final(s).Value() * factor);
    }
  }
  return g;
}

struct Step {
  int32_t ilabel;
  int32_t olabel;
  int32_t frame;
  bool operator==(const Step& o) const {
    return ilabel == o.ilabel && olabel == o.olabel && frame == o.frame;
  }
};

std::ostream& operator<<(std::ostream& os, const Step& s) {
  return os << "(" << s.ilabel << "," << s.olabel << "@" << s.frame << ")";
}

struct Path {
  std::vector<Step> steps;  // graph arcs crossed, with the frame of arrival
  std::vector<int32_t> words;
  float cost = 0;
};

// The search problem written out as one FST: every graph arc becomes its
// HMM chain (self-loops, forward steps and the exit, with the search's
// penalties), composed with an acceptor of the per-frame scores. Its output
// labels are arc codes (code - 1 indexes *labels, the graph arcs' labels).
StdVectorFst ExpandedProblem(
    const StdVectorFst& graph, const VectorHmmList& hmms,
    const std::vector<std::vector<float>>& costs,
    const FstSearchParams& params, const EpsilonWordSet& epsilon_words,
    std::vector<std::pair<int32_t, int32_t>>* labels_out) {
  std::vector<std::pair<int32_t, int32_t>>& labels = *labels_out;
  StdVectorFst expanded;
  for (int s = 0; s < graph.NumStates(); ++s) {
    expanded.AddState();
    expanded.SetFinal(s, graph.Final(s));
  }
  expanded.SetStart(graph.Start());
  for (int s = 0; s < graph.NumStates(); ++s) {
    for (fst::ArcIterator<StdVectorFst> it(graph, s); !it.Done(); it.Next()) {
      const StdArc& arc = it.Value();
      labels.emplace_back(arc.ilabel, arc.olabel);
      const int32_t code = static_cast<int32_t>(labels.size());
      const float word = IsNoWord(epsilon_words, arc.olabel)
                             ? 0.0f
                             : params.word_pen();
      if (arc.ilabel == 0) {
        expanded.AddArc(
            s, StdArc(0, code, arc.weight.Value() + word, arc.nextstate));
        continue;
      }
      const speech::HmmEntry& hmm = hmms.GetHmm(arc.ilabel);
      int prev = s;
      for (int i = 0; i < hmm.num_states; ++i) {
        const int chain = expanded.AddState();
        const int label = hmm.states[i] + 1;
        expanded.AddArc(prev, StdArc(label, 0,
                                     i == 0 ? arc.weight.Value()
                                            : params.next_pen(),
                                     chain));
        expanded.AddArc(chain, StdArc(label, 0, params.loop_pen(), chain));
        prev = chain;
      }
      expanded.AddArc(prev, StdArc(0, code, params.next_pen() + word,
                                   arc.nextstate));
    }
  }
  StdVectorFst scores;
  scores.AddState();
  scores.SetStart(0);
  for (size_t t = 0; t < costs.size(); ++t) {
    scores.AddState();
    for (size_t q = 0; q < costs[t].size(); ++q) {
      scores.AddArc(t, StdArc(q + 1, q + 1, costs[t][q], t + 1));
    }
  }
  scores.SetFinal(costs.size(), StdArc::Weight::One());
  fst::ArcSort(&expanded, fst::ILabelCompare<StdArc>());
  StdVectorFst composed;
  fst::Compose(scores, expanded, &composed);
  return composed;
}

// The shortest path of the expanded problem: the search's one-best without
// pruning.
Path ReferencePath(const StdVectorFst& graph, const VectorHmmList& hmms,
                   const std::vector<std::vector<float>>& costs,
                   const FstSearchParams& params,
                   const EpsilonWordSet& epsilon_words) {
  std::vector<std::pair<int32_t, int32_t>> labels;
  const StdVectorFst composed =
      ExpandedProblem(graph, hmms, costs, params, epsilon_words, &labels);
  StdVectorFst best;
  fst::ShortestPath(composed, &best);
  Path path;
  int32_t frame = 0;
  for (int s = best.Start(); s != fst::kNoStateId;) {
    if (best.NumArcs(s) == 0) {
      path.cost += best.Final(s).Value();
      break;
    }
    fst::ArcIterator<StdVectorFst> it(best, s);
    const StdArc& arc = it.Value();
    path.cost += arc.weight.Value();
    if (arc.ilabel != 0) ++frame;
    if (arc.olabel != 0) {
      const auto [ilabel, olabel] = labels[arc.olabel - 1];
      path.steps.push_back({ilabel, olabel, frame});
      if (olabel != 0) path.words.push_back(olabel);
    }
    s = arc.nextstate;
  }
  return path;
}

// The chain of the result's best trace, oldest first, without the start.
std::vector<const Trace*> Chain(const FstSearchResult& result) {
  std::vector<const Trace*> chain;
  if (result.final_traces().empty()) return chain;
  for (const Trace* t = result.final_traces()[0]; t->predecessor != nullptr;
       t = t->predecessor) {
    chain.push_back(t);
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

FstSearchParams InfiniteBeamParams(FstSearchParams::ResponseType response,
                                   bool int_scores) {
  FstSearchParams params;
  params.set_response(response);
  params.set_local_beam(int_scores ? 5000 : 1e10f);
  params.set_word_pen(0.3f);
  if (int_scores) params.set_score_type(FstSearchParams::INT);
  return params;
}

// Everything one search needs, built around a graph.
struct Rig {
  Rig(StdVectorFst g, VectorHmmList h, std::vector<std::vector<float>> c,
      int32_t scale)
      : graph_fst(std::move(g)),
        hmms(std::move(h)),
        costs(c),
        cache(std::move(c), scale),
        graph(&graph_fst),
        options(&graph, &cache, &epsilon_words, &hmms) {
    epsilon_words.insert(kEpsilonWord);
  }

  speech::Res Init(const FstSearchParams& params) {
    return search.Init(params, options);
  }
  void Run(int32_t frames) {
    search.Reset();
    for (int32_t t = 0; t < frames; ++t) {
      search.ProcessFrame(DecoderFrame(t, 10000000LL * t));
    }
  }

  StdVectorFst graph_fst;
  VectorHmmList hmms;
  std::vector<std::vector<float>> costs;
  ScriptedScoreCache cache;
  EpsilonWordSet epsilon_words;
  StdFstDecoderGraph graph;
  FstSearchOptions options;
  FstSearch search;
};

constexpr int32_t kFrames = 120;

struct EndToEndCase {
  bool int_scores;
  bool sorted;
  int32_t gc_interval;
};

class EndToEndTest : public ::testing::TestWithParam<EndToEndCase> {};

TEST_P(EndToEndTest, OneBestIsTheShortestPathOfTheExpandedProblem) {
  const EndToEndCase c = GetParam();
  const auto costs = RandomCosts(kFrames, 10, 17);
  const int32_t scale = c.int_scores ? 1000 : 1;
  // The reference is the float problem: the int search must find the same
  // path.
  const FstSearchParams float_params =
      InfiniteBeamParams(FstSearchParams::ONEBEST_PHONEME, false);
  EpsilonWordSet epsilon_words = {kEpsilonWord};
  const Path expected = ReferencePath(ToyGraph(true), ToyHmms(), costs,
                                      float_params, epsilon_words);
  ASSERT_GT(expected.words.size(), 5u);
  const float tolerance = c.int_scores ? 0.25f : 1e-3f;

  for (const auto response :
       {FstSearchParams::ONEBEST_PHONEME, FstSearchParams::ONEBEST_WORD}) {
    SCOPED_TRACE(response);
    // The int search reads graph weights in the cache's units.
    Rig rig(ScaledWeights(ToyGraph(c.sorted), scale), ToyHmms(), costs,
            scale);
    FstSearchParams params = InfiniteBeamParams(response, c.int_scores);
    params.set_garbage_collect_interval(c.gc_interval);
    ASSERT_TRUE(rig.Init(params).ok());
    rig.Run(kFrames);
    FstSearchResult result;
    rig.search.GetResult(true, &result);
    ASSERT_TRUE(result.is_final());
    EXPECT_EQ(result.backtrace(), rig.search.backtrace());
    EXPECT_NEAR(result.best_cost() / scale, expected.cost, tolerance);
    EXPECT_THAT(std::round(result.final_cost() / scale * 1000) / 1000,
                ::testing::AnyOf(::testing::FloatEq(0.25f),
                                 ::testing::FloatEq(1.0f)));
    const std::vector<const Trace*> chain = Chain(result);
    if (response == FstSearchParams::ONEBEST_PHONEME) {
      std::vector<Step> steps;
      for (const Trace* t : chain) {
        steps.push_back({t->ilabel, t->olabel, t->Frame()});
      }
      // The closing step carries the final weight; with two final tokens a
      // joining step follows it.
      FstSearchResult open;
      rig.search.GetResult(false, &open);
      const size_t closing = open.final_traces().size() >= 2 ? 2 : 1;
      ASSERT_GE(steps.size(), closing);
      for (size_t i = 0; i < closing; ++i) {
        EXPECT_EQ(steps.back(), (Step{0, 0, kFrames}));
        steps.pop_back();
      }
      EXPECT_EQ(steps, expected.steps);
    } else {
      std::vector<int32_t> words;
      for (const Trace* t : chain) {
        if (t->olabel > 0) words.push_back(t->olabel);
      }
      EXPECT_EQ(words, expected.words);
    }
  }
}

// The int search's running offset passes the token ceiling (10000000)
// after a few seconds of real audio: every frame's best adds to it. Costs
// raised (or lowered) by a constant per frame leave the one-best path as
// it was, while the absolute costs run past +-10000000 before the end.
TEST(FstSearchTest, IntSearchOutlivesTheTokenCeilingOfItsAbsoluteCosts) {
  const auto costs = RandomCosts(kFrames, 10, 17);
  const FstSearchParams float_params =
      InfiniteBeamParams(FstSearchParams::ONEBEST_WORD, false);
  EpsilonWordSet epsilon_words = {kEpsilonWord};
  const Path expected = ReferencePath(ToyGraph(true), ToyHmms(), costs,
                                      float_params, epsilon_words);
  ASSERT_GT(expected.words.size(), 5u);
  constexpr int32_t kScale = 1000;
  for (const float shift : {100.0f, -100.0f}) {
    SCOPED_TRACE(shift);
    auto shifted = costs;
    for (auto& frame : shifted) {
      for (float& c : frame) c += shift;
    }
    ASSERT_GT(std::fabs(shift) * kScale * kFrames, 1.1e7f);
    Rig rig(ScaledWeights(ToyGraph(true), kScale), ToyHmms(), shifted, kScale);
    ASSERT_TRUE(rig.Init(InfiniteBeamParams(FstSearchParams::ONEBEST_WORD, true)).ok());
    rig.Run(kFrames);
    FstSearchResult result;
    rig.search.GetResult(true, &result);
    ASSERT_TRUE(result.is_final());
    EXPECT_NEAR(result.best_cost() / kScale, expected.cost + shift * kFrames, 0.5f);
    std::vector<int32_t> words;
    for (const Trace* t : Chain(result)) {
      if (t->olabel > 0) words.push_back(t->olabel);
    }
    EXPECT_EQ(words, expected.words);
  }
}

INSTANTIATE_TEST_SUITE_P(
    ScoreTypesAndCollection, EndToEndTest,
    ::testing::Values(EndToEndCase{false, true, 50},
                      EndToEndCase{false, true, 0},
                      EndToEndCase{false, true, 1},
                      EndToEndCase{false, false, 50},
                      EndToEndCase{true, true, 50},
                      EndToEndCase{true, true, 1},
                      EndToEndCase{true, false, 0}));

// Word sequence -> its best cost, for the sequences of a word acceptor
// within `beam` of its best.
std::map<std::vector<int32_t>, float> WordSequences(StdVectorFst words,
                                                    float beam) {
  // Pruning first keeps determinisation of the expanded problem small.
  fst::Prune(&words, StdArc::Weight(beam));
  fst::RmEpsilon(&words);
  StdVectorFst det;
  fst::Determinize(words, &det);
  std::vector<StdArc::Weight> future;
  fst::ShortestDistance(det, &future, true);
  std::map<std::vector<int32_t>, float> out;
  if (det.Start() == fst::kNoStateId) return out;
  const float limit = future[det.Start()].Value() + beam;
  struct Item {
    int32_t state;
    std::vector<int32_t> words;
    float cost;
  };
  std::vector<Item> stack = {{det.Start(), {}, 0}};
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    if (static_cast<size_t>(item.state) >= future.size() ||
        item.cost + future[item.state].Value() > limit) {
      continue;
    }
    const float final_cost = item.cost + det.Final(item.state).Value();
    if (final_cost <= limit) out[item.words] = final_cost;
    for (fst::ArcIterator<StdVectorFst> it(det, item.state); !it.Done();
         it.Next()) {
      Item next{it.Value().nextstate, item.words,
                item.cost + it.Value().weight.Value()};
      next.words.push_back(it.Value().olabel);
      stack.push_back(std::move(next));
    }
  }
  return out;
}

// The word acceptor of a result lattice, total costs as weights.
StdVectorFst LatticeWords(const fst::VectorFst<nlp_fst::StdLatticeArc>& lattice) {
  StdVectorFst words;
  for (int s = 0; s < lattice.NumStates(); ++s) words.AddState();
  words.SetStart(lattice.Start());
  for (int s = 0; s < lattice.NumStates(); ++s) {
    const nlp_fst::StdLatticeWeight final_weight = lattice.Final(s);
    if (final_weight != nlp_fst::StdLatticeWeight::Zero()) {
      words.SetFinal(s, final_weight.Value1() + final_weight.Value2());
    }
    for (fst::ArcIterator<fst::VectorFst<nlp_fst::StdLatticeArc>> it(lattice,
                                                                     s);
         !it.Done(); it.Next()) {
      const nlp_fst::StdLatticeArc& arc = it.Value();
      words.AddArc(s, StdArc(arc.olabel, arc.olabel,
                             arc.weight.Value1() + arc.weight.Value2(),
                             arc.nextstate));
    }
  }
  return words;
}

// (word, end frame) of the word arcs on the lattice's best path.
std::vector<std::pair<int32_t, int32_t>> BestPathWordFrames(
    const fst::VectorFst<nlp_fst::StdLatticeArc>& lattice) {
  fst::VectorFst<nlp_fst::StdLatticeArc> best;
  fst::ShortestPath(lattice, &best);
  std::vector<std::pair<int32_t, int32_t>> frames;
  fst::TopSort(&best);
  for (int s = 0; s < best.NumStates(); ++s) {
    for (fst::ArcIterator<fst::VectorFst<nlp_fst::StdLatticeArc>> it(best, s);
         !it.Done(); it.Next()) {
      if (it.Value().olabel != 0) {
        frames.emplace_back(it.Value().olabel, it.Value().weight.End());
      }
    }
  }
  return frames;
}

// The toy graph with the silence loop on the two-state HMM 2: no arc's HMM
// ends in the acoustic state its successors' HMMs start with, so no two
// alignments tie by looping in the last state of one arc instead of the
// first state of the next (one-state silence after one-state HMM 1 would).
// Such ties are broken by rounding, and they decide which history an HMM
// state keeps.
StdVectorFst TieFreeToyGraph() {
  StdVectorFst g = ToyGraph(true);
  for (fst::MutableArcIterator<StdVectorFst> it(&g, 0); !it.Done(); it.Next()) {
    StdArc arc = it.Value();
    if (arc.nextstate == 0 && arc.ilabel == 1) {
      arc.ilabel = 2;
      it.SetValue(arc);
    }
  }
  fst::ArcSort(&g, fst::ILabelCompare<StdArc>());
  return g;
}

// The word lattice the search's contract defines, built by brute force
// without pruning: one hypothesis per HMM state of every arc (the cheapest
// history wins, the self-loop only when strictly cheaper), one token per
// graph state and frame, and every arrival at a token (an arc end, an
// input-epsilon arc, a final weight) kept as a lattice arc from the node of
// the history it came from. Histories that meet inside an HMM keep only the
// cheaper one, so word sequences whose best alignment loses such a meeting
// are in the lattice at a dearer alignment or not at all. Nodes are tokens;
// arc weights are the cost added since the source node's best.
StdVectorFst ContractLattice(const StdVectorFst& graph,
                             const VectorHmmList& hmms,
                             const std::vector<std::vector<float>>& costs,
                             const FstSearchParams& params,
                             const EpsilonWordSet& epsilon_words) {
  struct Node {
    float best = 1e20f;
  };
  struct Hyp {
    int32_t node = -1;
    float cost = 1e20f;
  };
  StdVectorFst lattice;
  std::vector<Node> nodes;
  struct Arrival {
    int32_t from;
    int32_t label;
    float cost;
    int32_t to;
  };
  std::vector<Arrival> arrivals;
  auto new_node = [&]() {
    nodes.push_back(Node());
    return static_cast<int32_t>(nodes.size()) - 1;
  };
  // Tokens of the frame: graph state -> node.
  std::map<int32_t, int32_t> tokens;
  auto arrive = [&](int32_t from, int32_t label, float cost, int32_t state) {
    auto [it, added] = tokens.try_emplace(state, -1);
    if (added) it->second = new_node();
    arrivals.push_back({from, label, cost, it->second});
    Node& node = nodes[it->second];
    const bool better = cost < node.best;
    if (better) node.best = cost;
    return better;
  };
  auto word_penalty = [&](int32_t olabel) {
    return IsNoWord(epsilon_words, olabel) ? 0.0f : params.word_pen();
  };
  // Input-epsilon arcs from the frame's tokens, cheapest token first.
  auto close = [&]() {
    std::set<std::pair<float, int32_t>> queue;
    for (const auto& [state, node] : tokens) {
      queue.insert({nodes[node].best, state});
    }
    while (!queue.empty()) {
      const int32_t s = queue.begin()->second;
      queue.erase(queue.begin());
      const int32_t from = tokens.at(s);
      for (fst::ArcIterator<StdVectorFst> it(graph, s); !it.Done();
           it.Next()) {
        const StdArc& arc = it.Value();
        if (arc.ilabel != 0) continue;
        const float cost = nodes[from].best + arc.weight.Value() +
                           word_penalty(arc.olabel);
        if (arrive(from, arc.olabel, cost, arc.nextstate)) {
          queue.insert({nodes[tokens.at(arc.nextstate)].best, arc.nextstate});
        }
      }
    }
  };
  const int32_t start = new_node();
  nodes[start].best = 0;
  tokens[graph.Start()] = start;
  close();
  // (state, arc position) -> hypotheses of the arc's HMM states.
  std::map<std::pair<int32_t, int32_t>, std::vector<Hyp>> entries;
  for (size_t t = 0; t < costs.size(); ++t) {
    std::map<std::pair<int32_t, int32_t>, std::vector<Hyp>> next;
    for (int32_t s = 0; s < graph.NumStates(); ++s) {
      const auto token = tokens.find(s);
      int32_t a = 0;
      for (fst::ArcIterator<StdVectorFst> it(graph, s); !it.Done();
           it.Next(), ++a) {
        const StdArc& arc = it.Value();
        if (arc.ilabel == 0) continue;
        const speech::HmmEntry& hmm = hmms.GetHmm(arc.ilabel);
        const auto old = entries.find({s, a});
        if (token == tokens.end() && old == entries.end()) continue;
        std::vector<Hyp> hyps(hmm.num_states);
        if (token != tokens.end()) {
          hyps[0] = {token->second,
                     nodes[token->second].best + arc.weight.Value()};
        }
        if (old != entries.end()) {
          for (int32_t i = 0; i < hmm.num_states; ++i) {
            const Hyp& o = old->second[i];
            if (o.node < 0) continue;
            if (o.cost + params.loop_pen() < hyps[i].cost) {
              hyps[i] = {o.node, o.cost + params.loop_pen()};
            }
            if (i + 1 < hmm.num_states) {
              hyps[i + 1] = {o.node, o.cost + params.next_pen()};
            }
          }
        }
        for (int32_t i = 0; i < hmm.num_states; ++i) {
          if (hyps[i].node >= 0) hyps[i].cost += costs[t][hmm.states[i]];
        }
        next[{s, a}] = std::move(hyps);
      }
    }
    entries = std::move(next);
    tokens.clear();
    for (const auto& [key, hyps] : entries) {
      const Hyp& last = hyps.back();
      if (last.node < 0) continue;
      fst::ArcIterator<StdVectorFst> it(graph, key.first);
      it.Seek(key.second);
      const StdArc& arc = it.Value();
      arrive(last.node, arc.olabel,
             last.cost + params.next_pen() + word_penalty(arc.olabel),
             arc.nextstate);
    }
    close();
  }
  const int32_t final_node = new_node();
  for (const auto& [state, node] : tokens) {
    if (graph.Final(state) == StdArc::Weight::Zero()) continue;
    arrivals.push_back({node, 0, nodes[node].best + graph.Final(state).Value(),
                        final_node});
  }
  for (size_t n = 0; n < nodes.size(); ++n) lattice.AddState();
  lattice.SetStart(start);
  lattice.SetFinal(final_node, StdArc::Weight::One());
  for (const Arrival& a : arrivals) {
    lattice.AddArc(a.from, StdArc(a.label, a.label,
                                  a.cost - nodes[a.from].best, a.to));
  }
  return lattice;
}

TEST(FstSearchLatticeTest, WordLatticeAgainstTheExpandedProblem) {
  constexpr int32_t kLatticeFrames = 40;
  constexpr float kLatticeBeam = 3.0f;
  const auto costs = RandomCosts(kLatticeFrames, 10, 23);
  FstSearchParams base = InfiniteBeamParams(FstSearchParams::WORD_LATTICE,
                                            false);
  base.set_lattice_beam(kLatticeBeam);
  base.set_garbage_collect_interval(7);
  // Every word sequence of the expanded problem with its best cost.
  std::vector<std::pair<int32_t, int32_t>> labels;
  const EpsilonWordSet epsilon_words = {kEpsilonWord};
  StdVectorFst problem = ExpandedProblem(TieFreeToyGraph(), ToyHmms(), costs,
                                         base, epsilon_words, &labels);
  fst::Project(&problem, fst::ProjectType::OUTPUT);
  for (int s = 0; s < problem.NumStates(); ++s) {
    for (fst::MutableArcIterator<StdVectorFst> it(&problem, s); !it.Done();
         it.Next()) {
      StdArc arc = it.Value();
      const int32_t word = arc.olabel == 0 ? 0 : labels[arc.olabel - 1].second;
      arc.ilabel = arc.olabel = word;
      it.SetValue(arc);
    }
  }
  const auto expected = WordSequences(problem, kLatticeBeam);
  ASSERT_GT(expected.size(), 3u);
  const auto reference_best = std::min_element(
      expected.begin(), expected.end(),
      [](const auto& a, const auto& b) { return a.second < b.second; });
  // What the lattice must hold: the contract's sequences within the beam.
  // They are sequences of the problem, none cheaper than its best alignment
  // there; the problem has more (histories that met inside an HMM).
  constexpr float kEdgeMargin = 1e-2f;
  const auto contract = WordSequences(
      ContractLattice(TieFreeToyGraph(), ToyHmms(), costs, base, epsilon_words),
      kLatticeBeam);
  ASSERT_GT(contract.size(), 3u);
  for (const auto& [words, cost] : contract) {
    auto it = expected.find(words);
    ASSERT_NE(it, expected.end()) << ::testing::PrintToString(words);
    EXPECT_GE(cost, it->second - 2e-3f);
  }
  EXPECT_LT(contract.size(), expected.size());
  std::vector<std::map<std::vector<int32_t>, float>> sequences;

  struct Case {
    std::string name;
    bool remove_epsilon;
    bool determinize;
    bool minimize;
  };
  std::vector<std::vector<std::pair<int32_t, int32_t>>> best_frames;
  for (const Case& c : std::vector<Case>{
           {"epsilon removal (timed generator)", true, false, false},
           {"determinized and minimized", true, true, true},
           {"plain pruning (standard generator)", false, false, false}}) {
    SCOPED_TRACE(c.name);
    FstSearchParams params = base;
    auto* ext = params.MutableExtension(WordLatticeBacktraceParams::id);
    ext->set_remove_epsilon(c.remove_epsilon);
    ext->set_determinize(c.determinize);
    ext->set_minimize(c.minimize);
    Rig rig(TieFreeToyGraph(), ToyHmms(), costs, 1);
    ASSERT_TRUE(rig.Init(params).ok());
    rig.Run(kLatticeFrames);
    FstSearchResult result;
    rig.search.GetResult(true, &result);
    ASSERT_TRUE(result.is_final());
    fst::VectorFst<nlp_fst::StdLatticeArc> lattice;
    ASSERT_TRUE(result.FstSearchResultCheckedBacktraceCall(&lattice));
    const auto found = WordSequences(LatticeWords(lattice), 1e3f);
    // Determinisation quantises weights by 2^-10.
    const float tolerance = c.determinize ? 1e-2f : 1e-3f;
    // The lattice's best word sequence is the problem's, at its cost.
    ASSERT_FALSE(found.empty());
    const auto lattice_best = std::min_element(
        found.begin(), found.end(),
        [](const auto& a, const auto& b) { return a.second < b.second; });
    EXPECT_EQ(lattice_best->first, reference_best->first);
    EXPECT_NEAR(lattice_best->second, reference_best->second, tolerance);
    EXPECT_NEAR(result.best_cost(), reference_best->second, 1e-3f);
    // The lattice holds exactly the contract's word sequences within the
    // lattice beam of the best, each at the contract's cost; sequences
    // within the margin of the beam's edge may fall either way.
    const float edge = reference_best->second + kLatticeBeam;
    for (const auto& [words, cost] : contract) {
      if (cost > edge - kEdgeMargin) continue;
      auto it = found.find(words);
      ASSERT_NE(it, found.end()) << ::testing::PrintToString(words);
      EXPECT_NEAR(it->second, cost, tolerance) << ::testing::PrintToString(words);
    }
    for (const auto& [words, cost] : found) {
      // Every lattice path is a path of the problem.
      auto problem = expected.find(words);
      if (problem != expected.end()) {
        EXPECT_GE(cost, problem->second - tolerance)
            << ::testing::PrintToString(words);
      }
      if (cost > edge - kEdgeMargin) continue;
      EXPECT_TRUE(contract.count(words) != 0)
          << ::testing::PrintToString(words) << " at " << cost;
    }
    sequences.push_back(found);
    best_frames.push_back(BestPathWordFrames(lattice));
  }
  // Determinisation and minimisation keep the sequences within the beam
  // and their costs.
  const float limit = reference_best->second + kLatticeBeam - 1e-3f;
  for (const auto& [words, cost] : sequences[0]) {
    if (cost > limit) continue;
    auto it = sequences[1].find(words);
    ASSERT_NE(it, sequences[1].end());
    // Determinisation quantises weights by 2^-10.
    EXPECT_NEAR(it->second, cost, 1e-2f);
  }
  // The timed generator gives the frames the standard one carries directly.
  EXPECT_EQ(best_frames[0], best_frames[2]);
  EXPECT_FALSE(best_frames[0].empty());
}

TEST(FstSearchTest, StateWithMoreArcsThanInt16PositionsIsSearched) {
  constexpr int kArcs = 40000;
  StdVectorFst g;
  g.AddState();
  g.AddState();
  g.SetStart(0);
  g.SetFinal(1, StdArc::Weight::One());
  // Alternating 1- and 2-state HMMs; only the last arc is cheap.
  for (int i = 0; i < kArcs; ++i) {
    g.AddArc(0, StdArc(1 + i % 2, i + 1, i + 1 == kArcs ? 0.0f : 5.0f, 1));
  }
  const auto costs = RandomCosts(4, 10, 3);
  FstSearchParams params =
      InfiniteBeamParams(FstSearchParams::ONEBEST_WORD, false);
  EpsilonWordSet none;
  const Path expected =
      ReferencePath(g, ToyHmms(), costs, params, none);
  ASSERT_THAT(expected.words, ElementsAre(kArcs));
  Rig rig(std::move(g), ToyHmms(), costs, 1);
  ASSERT_TRUE(rig.Init(params).ok());
  rig.Run(4);
  FstSearchResult result;
  rig.search.GetResult(true, &result);
  ASSERT_TRUE(result.is_final());
  ASSERT_EQ(Chain(result).size(), 1u);
  EXPECT_EQ(Chain(result)[0]->olabel, kArcs);
  EXPECT_NEAR(result.best_cost(), expected.cost, 1e-3f);
}

// A tiny problem: state 0 -(HMM 1, word 1)-> state 1 (final).
StdVectorFst OneArcGraph() {
  StdVectorFst g;
  g.AddState();
  g.AddState();
  g.SetStart(0);
  g.AddArc(0, StdArc(1, 1, 0.5f, 1));
  g.SetFinal(1, StdArc::Weight::One());
  return g;
}

struct InitErrorCase {
  std::string name;
  std::function<void(FstSearchParams*, Rig*)> setup;
  std::string message;
};

TEST(FstSearchInitTest, ErrorsAreInitializationStatuses) {
  const std::vector<InitErrorCase> cases = {
      {"complete lattice",
       [](FstSearchParams* p, Rig*) {
         p->set_response(FstSearchParams::COMPLETE_LATTICE);
       },
       "unknown response type"},
      // Numbers outside the enumerations, as parsing keeps them among the
      // unknown fields: not read as ONEBEST_PHONEME and FLOAT.
      {"response arriving unknown",
       [](FstSearchParams* p, Rig*) {
         p->GetReflection()->MutableUnknownFields(p)->AddVarint(
             FstSearchParams::kResponseFieldNumber, 99);
       },
       "unknown response type"},
      {"score type arriving unknown",
       [](FstSearchParams* p, Rig*) {
         p->GetReflection()->MutableUnknownFields(p)->AddVarint(
             FstSearchParams::kScoreTypeFieldNumber, 99);
       },
       "unknown score type"},
      {"no scorer",
       [](FstSearchParams*, Rig* r) { r->options.score_cache = nullptr; },
       "cannot initialize without a scorer"},
      {"no hmm list",
       [](FstSearchParams*, Rig* r) { r->options.hmm_list = nullptr; },
       "cannot initialize without an hmm_list"},
      {"two threads",
       [](FstSearchParams* p, Rig*) { p->set_num_threads(2); },
       "multi-thread decoder implementation is not available"},
      {"empty graph",
       [](FstSearchParams*, Rig* r) { r->graph_fst.DeleteStates(); },
       "search network is empty"},
      {"no word tokens",
       [](FstSearchParams* p, Rig*) {
         p->set_response(FstSearchParams::WORD_TOKEN_LATTICE);
         p->set_num_word_tokens(0);
       },
       "num_word_tokens must be positive"},
      {"negative word tokens with phones",
       [](FstSearchParams* p, Rig*) {
         p->set_response(FstSearchParams::WORD_TOKEN_PHONEME_LATTICE);
         p->set_num_word_tokens(-1);
       },
       "num_word_tokens must be positive"},
      {"no histogram buckets",
       [](FstSearchParams* p, Rig*) { p->set_histogram_buckets(0); },
       "histogram_buckets must be positive"},
      {"int histogram range below one unit a bucket",
       [](FstSearchParams* p, Rig*) {
         p->set_score_type(FstSearchParams::INT);
         p->set_histogram_scale(0.99f);  // range 0 at scale 1
       },
       "histogram range too small for histogram_buckets"},
      {"negative histogram scale",
       [](FstSearchParams* p, Rig*) { p->set_histogram_scale(-1); },
       "histogram range too small for histogram_buckets"},
      // A graph made over another HMM list: labels 0..5 name the six HMMs.
      {"input label one past the hmm list",
       [](FstSearchParams*, Rig* r) { r->graph_fst.AddArc(1, StdArc(6, 0, 0, 1)); },
       "the decoder graph's input labels reach 6, which names no HMM: the HMM list has 6 "
       "HMMs"},
      {"input label far past the hmm list",
       [](FstSearchParams*, Rig* r) { r->graph_fst.AddArc(0, StdArc(514, 0, 0, 1)); },
       "the decoder graph's input labels reach 514, which names no HMM: the HMM list has 6 "
       "HMMs"},
  };
  for (const InitErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(OneArcGraph(), ToyHmms(), RandomCosts(2, 10, 1), 1);
    FstSearchParams params;
    c.setup(&params, &rig);
    const speech::Res status = rig.Init(params);
    EXPECT_EQ(status.code(), INITIALIZATION_ERROR);
    EXPECT_EQ(std::string(status.Message()), c.message);
  }
}

TEST(FstSearchInitTest, UnknownInspectorClassAndNamedInspector) {
  Rig rig(OneArcGraph(), ToyHmms(), RandomCosts(2, 10, 1), 1);
  FstSearch::SetInspectorClassName("NoSuchInspector");
  const speech::Res status = rig.Init(FstSearchParams());
  EXPECT_EQ(std::string(status.Message()), "unknown inspector class");
  // A registered name is created, owned and used by the search.
  FstSearch::SetInspectorClassName("BasicInspector");
  EXPECT_TRUE(rig.Init(FstSearchParams()).ok());
  rig.Run(2);
  rig.search.Finalize();
  FstSearch::SetInspectorClassName("");
  EXPECT_TRUE(FstSearch::InspectorClassName().empty());
}

class AnyStateMapper : public FstTupleStateMapper {
 public:
  int32_t Map(int32_t state) const override { return state; }
  bool IsValid() const override { return true; }
};

TEST(FstSearchInitTest, HmmExpansionRefusesProspectivePruning) {
  testing::ScriptedRescoringLm* lm = nullptr;
  auto components = testing::ScriptedComponents(&lm);
  const std::vector<int32_t> labels = {1};
  const RescoringReachability::WordRanges ranges = {{0, 1}};
  RescoringReachability reachability(ranges, labels, lm);
  AnyStateMapper mapper;
  Rig rig(OneArcGraph(), ToyHmms(), RandomCosts(2, 10, 1), 1);
  rig.options.rescoring_components = components.get();
  rig.options.rescoring_reachability = &reachability;
  rig.options.tuple_state_mapper = &mapper;
  FstSearchParams params;
  params.set_response(FstSearchParams::RESCORED_WORD_LATTICE);
  speech::TestLogCapture log;
  const speech::Res status = rig.Init(params);
  EXPECT_EQ(std::string(status.Message()), "unknown decoder graph type");
  EXPECT_THAT(log.Text(),
              HasSubstr("expand_graph with use_prospective is not supported."));
}

TEST(FstSearchDeathTest, OptionsAndLabelsAreCheckedFatally) {
  StdVectorFst fst = OneArcGraph();
  StdFstDecoderGraph graph(&fst);
  ScriptedScoreCache cache(RandomCosts(2, 10, 1), 1);
  EpsilonWordSet words;
  EXPECT_DEATH(FstSearchOptions(nullptr, &cache, &words, nullptr),
               "'decoder_graph' Must be non NULL");
  EXPECT_DEATH(FstSearchOptions(&graph, &cache, nullptr, nullptr),
               "'epsilon_words' Must be non NULL");
  EXPECT_DEATH(FstSearchOptions(&graph, nullptr, &words, nullptr),
               "'score_cache' Must be non NULL");
  Rig fresh(OneArcGraph(), ToyHmms(), RandomCosts(2, 10, 1), 1);
  FstSearchParams two_threads;
  two_threads.set_num_threads(2);
  ASSERT_FALSE(fresh.Init(two_threads).ok());
  EXPECT_DEATH(fresh.search.Reset(),
               "Initialize\\(\\) must be called before Reset\\(\\)");
}

// Records every call the search makes on its inspector.
class RecordingInspector : public Inspector {
 public:
  Backtrace* CreateBacktrace(Backtrace* backtrace) override {
    calls.push_back("CreateBacktrace");
    return backtrace;
  }
  void Reset() override { calls.push_back("Reset"); }
  void StartFrame(int32_t frame, int64_t time) override {
    calls.push_back("StartFrame " + std::to_string(frame) + " " +
                    std::to_string(time));
  }
  bool WantsSearchSpace() override {
    calls.push_back("WantsSearchSpace");
    return true;
  }
  void OnState(int32_t state) override {
    calls.push_back("OnState " + std::to_string(state));
  }
  void OnToken(const Trace* trace, float) override {
    calls.push_back(trace == nullptr ? "OnToken -" : "OnToken");
  }
  void OnArc(int32_t position, int32_t ilabel, int32_t, int32_t,
             const speech::HmmEntry* hmm, float) override {
    calls.push_back("OnArc " + std::to_string(position) + " " +
                    std::to_string(ilabel) + " " +
                    std::to_string(hmm->num_states));
  }
  bool WantsEpsilonArcs() override {
    calls.push_back("WantsEpsilonArcs");
    return true;
  }
  void OnEpsilonArc(int32_t position, int32_t, int32_t olabel, int32_t,
                    float) override {
    calls.push_back("OnEpsilonArc " + std::to_string(position) + " " +
                    std::to_string(olabel));
  }
  void OnTokens(const InspectorToken*, int32_t count) override {
    calls.push_back("OnTokens " + std::to_string(count));
  }
  bool WantsArcTokens() override {
    calls.push_back("WantsArcTokens");
    return true;
  }
  void OnArcToken(const Trace*, float) override {
    calls.push_back("OnArcToken");
  }
  void OnFrameSummary(const FrameSummary& summary) override {
    summaries.push_back(summary);
    calls.push_back("OnFrameSummary");
  }
  void FinalizeFrame() override { calls.push_back("FinalizeFrame"); }
  void Finalize() override { calls.push_back("Finalize"); }

  std::vector<std::string> calls;
  std::vector<FrameSummary> summaries;
};

TEST(FstSearchInspectorTest, CallOrder) {
  StdVectorFst g = OneArcGraph();
  g.AddArc(1, StdArc(0, 3, 0.1f, 1));  // an input-epsilon self-loop
  Rig rig(std::move(g), ToyHmms(), RandomCosts(2, 10, 1), 1);
  RecordingInspector inspector;
  rig.options.inspector = &inspector;
  ASSERT_TRUE(rig.Init(FstSearchParams()).ok());
  rig.search.Reset();
  rig.search.ProcessFrame(DecoderFrame(0, 5));
  rig.search.Finalize();
  const std::vector<std::string> walk_start = {
      "WantsSearchSpace", "WantsSearchSpace", "WantsArcTokens",
      "WantsEpsilonArcs"};
  std::vector<std::string> expected = {"CreateBacktrace", "Reset",
                                       "StartFrame 0 0"};
  expected.insert(expected.end(), walk_start.begin(), walk_start.end());
  for (const char* call :
       {"OnState 0", "OnToken", "OnFrameSummary", "FinalizeFrame",
        "StartFrame 0 5"}) {
    expected.push_back(call);
  }
  expected.insert(expected.end(), walk_start.begin(), walk_start.end());
  for (const char* call :
       {"OnState 0", "OnToken -", "OnArc 0 1 1", "OnTokens 1", "OnArcToken",
        "OnState 1", "OnToken", "OnEpsilonArc 0 3", "OnFrameSummary",
        "FinalizeFrame", "Finalize"}) {
    expected.push_back(call);
  }
  EXPECT_EQ(inspector.calls, expected);
  ASSERT_EQ(inspector.summaries.size(), 2u);
  EXPECT_EQ(inspector.summaries[0].threshold, 1e20f);
  EXPECT_EQ(inspector.summaries[1].active_arcs, 1);
  EXPECT_EQ(inspector.summaries[1].active_states, 2);
}

TEST(FstSearchInspectorTest, GarbageCollectionFramesAndMinArcsFloor) {
  struct Case {
    int32_t interval;
    std::vector<bool> collected;  // reset, then frames 0..4
  };
  for (const Case& c : std::vector<Case>{
           {0, {false, false, false, false, false, false}},
           {1, {false, false, true, true, true, true}},
           {3, {false, false, false, false, true, false}}}) {
    SCOPED_TRACE(c.interval);
    Rig rig(ToyGraph(true), ToyHmms(), RandomCosts(5, 10, 2), 1);
    RecordingInspector inspector;
    rig.options.inspector = &inspector;
    FstSearchParams params;
    params.set_garbage_collect_interval(c.interval);
    ASSERT_TRUE(rig.Init(params).ok());
    rig.Run(5);
    std::vector<bool> collected;
    for (const FrameSummary& s : inspector.summaries) {
      collected.push_back(s.garbage_collected);
    }
    EXPECT_EQ(collected, c.collected);
  }
  // A floor above the number of hypotheses widens the beam to the whole
  // histogram range (35 at scale 1).
  Rig rig(ToyGraph(true), ToyHmms(), RandomCosts(3, 10, 2), 1);
  RecordingInspector inspector;
  rig.options.inspector = &inspector;
  FstSearchParams params;
  params.set_local_beam(1);
  params.set_min_arcs(1000);
  ASSERT_TRUE(rig.Init(params).ok());
  rig.Run(3);
  EXPECT_NEAR(inspector.summaries.back().threshold, 35.0f, 1e-4f);
}

TEST(FstSearchTest, IntScalesBeamsAndPenalties) {
  Rig rig(OneArcGraph(), ToyHmms(), RandomCosts(2, 10, 1), 1000);
  FstSearchParams params;
  params.set_score_type(FstSearchParams::INT);
  ASSERT_TRUE(rig.Init(params).ok());
  auto* space = dynamic_cast<SearchSpace<StdFstDecoderGraph, int32_t>*>(
      rig.search.search_space());
  ASSERT_NE(space, nullptr);
  EXPECT_EQ(space->beam(), 25000);
  EXPECT_EQ(space->next_penalty(), 69);
  EXPECT_EQ(space->loop_penalty(), 69);
  EXPECT_EQ(rig.search.backtrace()->lattice_beam(), 5000.0f);
}

TEST(FstSearchTest, ResetTwiceGivesOneStartToken) {
  Rig rig(ToyGraph(true), ToyHmms(), RandomCosts(5, 10, 2), 1);
  ASSERT_TRUE(rig.Init(FstSearchParams()).ok());
  for (int round = 0; round < 2; ++round) {
    rig.search.Reset();
    EXPECT_EQ(rig.search.search_space()->NumActiveStates(), 1);
    std::vector<std::pair<Trace*, int32_t>> nbest;
    rig.search.GetNBest(5, true, &nbest);
    ASSERT_EQ(nbest.size(), 1u);
    EXPECT_EQ(nbest[0].second, 0);
    EXPECT_EQ(nbest[0].first->cost, 0.0f);
    rig.search.ProcessFrame(DecoderFrame(0, 0));
  }
}

TEST(FstSearchTest, DeadSearchStaysDeadUntilReset) {
  Rig rig(ToyGraph(true), ToyHmms(), RandomCosts(5, 10, 2), 1);
  RecordingInspector inspector;
  rig.options.inspector = &inspector;
  FstSearchParams params;
  params.set_local_beam(-1);  // nothing survives the first frame
  ASSERT_TRUE(rig.Init(params).ok());
  rig.Run(4);
  const auto starts = std::count_if(
      inspector.calls.begin(), inspector.calls.end(),
      [](const std::string& c) { return c.rfind("StartFrame", 0) == 0; });
  // The reset's and the first frame's: the second frame sees the first
  // frame's infinite best and returns before starting.
  EXPECT_EQ(starts, 2);
  FstSearchResult result;
  rig.search.GetResult(true, &result);
  EXPECT_FALSE(result.is_final());
  EXPECT_TRUE(result.final_traces().empty());
  EXPECT_EQ(result.best_cost(), 1e20f);
  rig.search.Reset();
  EXPECT_EQ(rig.search.search_space()->NumActiveStates(), 1);
}

TEST(FstSearchTest, NBestIsAHeapOfTheCheapestStateTokens) {
  Rig rig(ToyGraph(true), ToyHmms(), RandomCosts(6, 10, 4), 1);
  ASSERT_TRUE(rig.Init(InfiniteBeamParams(FstSearchParams::ONEBEST_PHONEME,
                                          false))
                  .ok());
  rig.Run(6);
  std::vector<std::pair<Trace*, int32_t>> all;
  rig.search.GetNBest(100, true, &all);
  ASSERT_GE(all.size(), 3u);
  std::vector<float> costs;
  for (const auto& [trace, state] : all) costs.push_back(trace->cost);
  std::sort(costs.begin(), costs.end());
  std::vector<std::pair<Trace*, int32_t>> two;
  rig.search.GetNBest(2, true, &two);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_GE(two[0].first->cost, two[1].first->cost);  // root is costliest
  EXPECT_EQ(two[0].first->cost, costs[1]);
  EXPECT_EQ(two[1].first->cost, costs[0]);
  // Final states left out.
  std::vector<std::pair<Trace*, int32_t>> non_final;
  rig.search.GetNBest(100, false, &non_final);
  for (const auto& entry : non_final) {
    EXPECT_FALSE(rig.graph.IsFinal(entry.second));
  }
  EXPECT_LT(non_final.size(), all.size());
  for (const int32_t n : {0, -1}) {
    std::vector<std::pair<Trace*, int32_t>> out = all;
    rig.search.GetNBest(n, true, &out);
    EXPECT_TRUE(out.empty());
  }
}

TEST(FstSearchTest, KeepHypothesesWithWordPrefix) {
  const auto costs = RandomCosts(40, 10, 5);
  Rig rig(ToyGraph(true), ToyHmms(), costs, 1);
  ASSERT_TRUE(rig.Init(InfiniteBeamParams(FstSearchParams::ONEBEST_WORD,
                                          false))
                  .ok());
  rig.Run(40);
  FstSearchResult best;
  rig.search.GetResult(false, &best);
  std::vector<int32_t> words;
  for (const Trace* t : Chain(best)) {
    if (t->olabel > 0) words.push_back(t->olabel);
  }
  ASSERT_GE(words.size(), 2u);
  // The best path's first word keeps it; empty keeps everything.
  rig.search.KeepHypothesesWithWordPrefix({});
  rig.search.KeepHypothesesWithWordPrefix({words[0]});
  FstSearchResult kept;
  rig.search.GetResult(false, &kept);
  EXPECT_EQ(kept.best_cost(), best.best_cost());
  // The other first word: every surviving token starts with it.
  const int32_t other = words[0] == 1 ? 2 : 1;
  rig.search.KeepHypothesesWithWordPrefix({other});
  std::vector<std::pair<Trace*, int32_t>> nbest;
  rig.search.GetNBest(1000, true, &nbest);
  EXPECT_TRUE(nbest.empty());
  FstSearchResult none;
  rig.search.GetResult(true, &none);
  EXPECT_TRUE(none.final_traces().empty());
}

TEST(FstSearchTest, ArcOfAnHmmWithoutStatesIsNeverEntered) {
  StdVectorFst g = OneArcGraph();
  g.AddArc(0, StdArc(2, 2, 0, 1));  // HMM 2 has no states here
  Rig rig(std::move(g), VectorHmmList({{0}, {1}, {}}), RandomCosts(3, 10, 1),
          1);
  ASSERT_TRUE(rig.Init(InfiniteBeamParams(FstSearchParams::ONEBEST_WORD,
                                          false))
                  .ok());
  rig.Run(3);
  FstSearchResult result;
  rig.search.GetResult(true, &result);
  ASSERT_EQ(Chain(result).size(), 1u);
  EXPECT_EQ(Chain(result)[0]->olabel, 1);
}

TEST(FstSearchTest, ResultEdgeCases) {
  // require_final without reaching a final state: nothing.
  {
    StdVectorFst g = OneArcGraph();
    g.SetFinal(1, StdArc::Weight::Zero());
    g.AddArc(1, StdArc(1, 0, 0, 1));
    Rig rig(std::move(g), ToyHmms(), RandomCosts(3, 10, 1), 1);
    FstSearchParams params;
    params.set_require_final(true);
    ASSERT_TRUE(rig.Init(params).ok());
    rig.Run(3);
    FstSearchResult result;
    rig.search.GetResult(true, &result);
    EXPECT_FALSE(result.is_final());
    EXPECT_TRUE(result.final_traces().empty());
    // Without require_final the best arc hypothesis is closed over its arc.
    params.set_require_final(false);
    ASSERT_TRUE(rig.Init(params).ok());
    rig.Run(3);
    rig.search.GetResult(true, &result);
    EXPECT_FALSE(result.is_final());
    ASSERT_EQ(result.final_traces().size(), 1u);
    EXPECT_LT(result.best_cost(), 1e20f);
    EXPECT_EQ(result.final_traces()[0]->ilabel, 1);
  }
  // One final entry, final weight 0 and no sentence end: closing returns
  // the token's own trace.
  {
    Rig rig(OneArcGraph(), ToyHmms(), RandomCosts(3, 10, 1), 1);
    ASSERT_TRUE(rig.Init(FstSearchParams()).ok());
    rig.Run(3);
    FstSearchResult open;
    FstSearchResult closed;
    rig.search.GetResult(false, &open);
    rig.search.GetResult(true, &closed);
    ASSERT_EQ(open.final_traces().size(), 1u);
    EXPECT_EQ(open.final_traces(), closed.final_traces());
    EXPECT_EQ(open.best_cost(), closed.best_cost());
    EXPECT_TRUE(closed.is_final());
  }
  // A sentence-end label is closed onto the final path.
  {
    Rig rig(OneArcGraph(), ToyHmms(), RandomCosts(3, 10, 1), 1);
    FstSearchParams params;
    params.set_sentence_end_label(42);
    ASSERT_TRUE(rig.Init(params).ok());
    rig.Run(3);
    FstSearchResult result;
    rig.search.GetResult(true, &result);
    ASSERT_EQ(result.final_traces().size(), 1u);
    EXPECT_EQ(result.final_traces()[0]->olabel, 42);
  }
}

// Per-frame summaries of a search, for pinning its answers.
class SummaryInspector : public Inspector {
 public:
  bool WantsSearchSpace() override { return false; }
  void OnFrameSummary(const FrameSummary& summary) override {
    summaries.push_back(summary);
  }
  std::vector<FrameSummary> summaries;
};

// FNV-1a over the bytes of the values added.
class Digest {
 public:
  template <typename T>
  void Add(const T& value) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&value);
    for (size_t i = 0; i < sizeof(T); ++i) {
      hash_ = (hash_ ^ bytes[i]) * 1099511628211ull;
    }
  }
  uint64_t value() const { return hash_; }

 private:
  uint64_t hash_ = 14695981039346656037ull;
};

struct PinnedCase {
  bool int_scores;
  float beam;
  int32_t max_arcs;
  uint64_t digest;
};

// 200 frames over the bench's word loop of about 1e5 arcs: the active arc
// and state counts and the best cost of every frame, and the final one-best
// words and cost, stay exactly what this search answered when the case was
// recorded (the token layout and state table may change, the answers not).
TEST(FstSearchTest, WordLoopAnswersArePinned) {
  constexpr int32_t kPhones = 40;
  constexpr int32_t kLoopFrames = 200;
  constexpr int32_t kStates = 3 * (kPhones + 1);
  std::mt19937 random(11);
  std::uniform_real_distribution<float> cost(0.0f, 10.0f);
  std::vector<std::vector<float>> costs(kLoopFrames,
                                        std::vector<float>(kStates));
  for (auto& frame : costs) {
    for (float& c : frame) c = cost(random);
  }
  bench::PhoneHmms hmms(kPhones);
  EpsilonWordSet epsilon_words;
  const PinnedCase cases[] = {
      {false, 12, 100000, 0x86922c2ff46d7368},
      {false, 25, 100000, 0x297d745e8d155a13},
      {false, 25, 3000, 0xe6ab88d4841e47cf},
      {true, 12, 100000, 0xd971b01c5d34d517},
      {true, 25, 100000, 0x94709d31892354f9},
      {true, 25, 3000, 0x07fb8bff0115318b},
  };
  for (const PinnedCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "int " << c.int_scores << " beam "
                                      << c.beam << " max_arcs " << c.max_arcs);
    const int32_t scale = c.int_scores ? 1000 : 1;
    std::unique_ptr<StdVectorFst> fst = bench::WordLoop(
        kPhones, std::numeric_limits<int64_t>::max(), 100000,
        static_cast<float>(scale));
    StdFstDecoderGraph graph(fst.get());
    ScriptedScoreCache cache(costs, scale);
    SummaryInspector inspector;
    FstSearchOptions options(&graph, &cache, &epsilon_words, &hmms);
    options.inspector = &inspector;
    FstSearchParams params;
    params.set_local_beam(c.beam);
    params.set_max_arcs(c.max_arcs);
    if (c.int_scores) params.set_score_type(FstSearchParams::INT);
    FstSearch search;
    ASSERT_TRUE(search.Init(params, options).ok());
    search.Reset();
    for (int32_t t = 0; t < kLoopFrames; ++t) {
      search.ProcessFrame(DecoderFrame(t, 0));
    }
    FstSearchResult result;
    search.GetResult(true, &result);
    Digest digest;
    int32_t most_arcs = 0;
    for (const FrameSummary& s : inspector.summaries) {
      digest.Add(s.active_arcs);
      digest.Add(s.active_states);
      digest.Add(s.best_cost);
      most_arcs = std::max(most_arcs, s.active_arcs);
    }
    int32_t words = 0;
    for (const Trace* t : Chain(result)) {
      if (t->olabel > 0) {
        digest.Add(t->olabel);
        digest.Add(t->Frame());
        ++words;
      }
    }
    digest.Add(result.best_cost());
    EXPECT_GT(words, 5);
    // Cases with a small max_arcs reach it; the others stay below.
    EXPECT_EQ(most_arcs > c.max_arcs, c.max_arcs < 100000) << most_arcs;
    EXPECT_EQ(digest.value(), c.digest)
        << "0x" << std::hex << digest.value() << " most arcs " << std::dec
        << most_arcs << " best " << result.best_cost();
  }
}

// The live arc hypotheses of every frame's search space.
class LiveHypCounter : public Inspector {
 public:
  void OnTokens(const InspectorToken* items, int32_t count) override {
    for (int32_t i = 0; i < count; ++i) live_ += items[i].trace != nullptr;
  }
  void OnFrameSummary(const FrameSummary&) override {
    per_frame.push_back(live_);
    live_ = 0;
  }
  std::vector<int32_t> per_frame;

 private:
  int32_t live_ = 0;
};

// Entering a new arc is decided by the activation test alone: base plus the
// arc weight when activate_with_lm is true, base alone when it is false
// (for int, the sum is formed in float and truncated). The entered
// hypothesis is not pruned again on base plus the truncated weight.
TEST(FstSearchTest, ActivationTestAloneDecidesEnteringAnArc) {
  // Float: an arc costlier than the beam is entered only without the LM.
  StdVectorFst costly;
  costly.AddState();
  costly.AddState();
  costly.SetStart(0);
  costly.AddArc(0, StdArc(1, 1, 30.0f, 1));
  costly.SetFinal(1, StdArc::Weight::One());
  // Int, scale 1000, state_pen -1: the emitting threshold is 24000 while
  // state 2 is reached at exactly 24000; its arc of weight -0.5 passes the
  // activation test (trunc(23999.5) = 23999) though 24000 + trunc(-0.5)
  // does not lie below the threshold.
  StdVectorFst negative;
  for (int i = 0; i < 4; ++i) negative.AddState();
  negative.SetStart(0);
  negative.AddArc(0, StdArc(1, 0, 0.0f, 1));
  negative.AddArc(1, StdArc(0, 0, 24000.0f, 2));
  negative.AddArc(2, StdArc(2, 2, -0.5f, 3));
  negative.SetFinal(3, StdArc::Weight::One());
  struct Case {
    const char* name;
    const StdVectorFst* graph;
    bool int_scores;
    bool activate_with_lm;
    int32_t frames;
    int32_t last_frame_hyps;
  };
  const Case cases[] = {
      {"float, with the LM: pruned", &costly, false, true, 1, 0},
      {"float, without the LM: entered", &costly, false, false, 1, 1},
      {"int, negative weight: entered", &negative, true, true, 2, 2},
      {"int, without the LM: base alone is not below", &negative, true,
       false, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t scale = c.int_scores ? 1000 : 1;
    Rig rig(*c.graph, VectorHmmList({{0}, {1}, {2}}),
            std::vector<std::vector<float>>(3, std::vector<float>(4, 0.0f)),
            scale);
    LiveHypCounter inspector;
    rig.options.inspector = &inspector;
    FstSearchParams params;
    params.set_activate_with_lm(c.activate_with_lm);
    params.set_next_pen(0);
    params.set_loop_pen(0);
    if (c.int_scores) {
      params.set_score_type(FstSearchParams::INT);
      params.set_state_pen(-1);
    }
    ASSERT_TRUE(rig.Init(params).ok());
    rig.Run(c.frames);
    ASSERT_EQ(inspector.per_frame.size(), 1u + c.frames);
    EXPECT_EQ(inspector.per_frame.back(), c.last_frame_hyps);
  }
}

}  // namespace
}  // namespace speech_decoder
