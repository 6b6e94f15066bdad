#include "speech/decoder2/contrib/dual/dual_search_space.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/decoder/interfaces/score_cache_interface.h"
#include "speech/decoder2/contrib/dual/dual_decoder_graph.h"
#include "speech/decoder2/contrib/dual/dual_search_params.pb.h"
#include "speech/decoder2/contrib/dual/kefo/kefo_rnnt_model.h"
#include "speech/decoder2/contrib/dual/testing/scripted_model_state_space.h"
#include "speech/decoder2/fst_search.h"
#include "speech/decoder2/fst_search_result.h"
#include "speech/decoder2/onebest_backtrace.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/vesko3/lstm/testing/fake_inference_runner.h"

namespace speech_decoder {
namespace {

using testing::CostTable;
using testing::ScriptedModel;
using testing::ScriptedModelOptions;

// Model labels: 0 the blank, 1 to 3 word labels, 4 the graph's sentence-end
// input label, 5 the model's sentence-end label.
constexpr int kLabels = 6;
constexpr int kSentenceEndIlabel = 4;
constexpr int kSentenceEndModelLabel = 5;
constexpr int kSentenceEndLabel = 99;
constexpr int kEpsilonWord = 13;
constexpr float kWordPen = 0.35f;

struct ArcShape {
  int from, ilabel, olabel;
  float weight;
  int to;
};

struct GraphShape {
  const char* name;
  int num_states;
  std::vector<ArcShape> arcs;  // per state in input-label order
  std::vector<std::pair<int, float>> finals;
  // Whether the FST says it is input-label sorted (its arcs are, either way).
  bool sorted_property;
};

// An epsilon cycle 1 -> 2 -> 1 broken by its costs, an epsilon arc with a
// word, an epsilon word (13) and the sentence-end input label from state 1;
// the FST does not know that it is sorted, so every arc of a state is
// walked for epsilons.
GraphShape EpsilonCycleGraph() {
  return {"epsilon_cycle",
          4,
          {{0, 0, 14, 0.8f, 2},
           {0, 1, 11, 0.5f, 1},
           {1, 0, 0, 0.3f, 2},
           {1, 3, kEpsilonWord, 0.6f, 3},
           {1, kSentenceEndIlabel, 0, 0.25f, 3},
           {2, 0, 0, 0.4f, 1},
           {2, 2, 12, 0.2f, 3}},
          {{3, 0.1f}},
          false};
}

// Sorted by input label, two final states, an epsilon arc behind a label.
GraphShape SortedGraph() {
  return {"sorted",
          5,
          {{0, 1, 11, 0.2f, 1},
           {0, 2, 12, 0.4f, 2},
           {1, 0, 0, 0.1f, 3},
           {1, 3, 13, 0.3f, 4},
           {2, 1, 11, 0.5f, 4},
           {2, kSentenceEndIlabel, 0, 0.15f, 4},
           {3, 2, 12, 0.2f, 4}},
          {{4, 0.3f}, {2, 0.6f}},
          true};
}

std::unique_ptr<fst::StdVectorFst> BuildFst(const GraphShape& shape) {
  auto fst = std::make_unique<fst::StdVectorFst>();
  for (int s = 0; s < shape.num_states; ++s) fst->AddState();
  fst->SetStart(0);
  for (const ArcShape& a : shape.arcs) {
    fst->AddArc(a.from, fst::StdArc(a.ilabel, a.olabel, a.weight, a.to));
  }
  for (const auto& [state, weight] : shape.finals) fst->SetFinal(state, weight);
  if (!shape.sorted_property) fst->SetProperties(0, fst::kILabelSorted);
  EXPECT_EQ(fst->Properties(fst::kILabelSorted, false) != 0, shape.sorted_property);
  return fst;
}

CostTable RandomCosts(int frames, unsigned seed, float low = 0.2f, float high = 3.0f) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> cost(low, high);
  CostTable table(frames, std::vector<std::vector<float>>(kLabels, std::vector<float>(kLabels)));
  for (auto& frame : table) {
    for (auto& row : frame) {
      for (float& c : row) c = cost(random);
    }
  }
  return table;
}

CostTable ConstantCosts(int frames, float value) {
  return CostTable(frames, std::vector<std::vector<float>>(
                               kLabels, std::vector<float>(kLabels, value)));
}

FstSearchParams Params(DualSearchParams::ExpansionStrategy strategy, bool traverse_all_arcs) {
  FstSearchParams params;
  params.set_local_beam(1000);
  params.set_word_pen(kWordPen);
  params.set_sentence_end_label(kSentenceEndLabel);
  params.set_expand_decoder_graph(false);
  DualSearchParams* dual = params.MutableExtension(DualSearchParams::id);
  dual->set_max_model_cost(100);
  dual->set_strategy(strategy);
  dual->set_traverse_all_arcs(traverse_all_arcs);
  dual->set_max_labels(kLabels);
  dual->set_sentence_end_ilabel(kSentenceEndIlabel);
  dual->set_sentence_end_model_label(kSentenceEndModelLabel);
  return params;
}

// A search space over a hand-built graph and a scripted model, with a
// backtrace that keeps every arc.
struct Rig {
  Rig(const GraphShape& shape, CostTable costs, ScriptedModelOptions options = {}) {
    fst = BuildFst(shape);
    auto owned = std::make_unique<ScriptedModel>(std::move(costs), options);
    model = owned.get();
    graph = std::make_unique<DualDecoderGraph>(std::move(owned), fst.get());
    space.reset(static_cast<DualSearchSpace*>(graph->CreateSearchSpace(true, false, false)));
    SearchCollaborators collaborators;
    collaborators.backtrace = &backtrace;
    collaborators.epsilon_words = &epsilon_words;
    space->SetCollaborators(collaborators);
  }

  void Run(int frames) {
    space->Reset();
    for (int t = 0; t < frames; ++t) space->ProcessFrame(DecoderFrame(t, t * 10000000LL));
  }

  // The best result's cost and words (sentence-end label left out).
  std::pair<float, std::vector<int>> Result(bool* is_final = nullptr) {
    std::vector<Trace*> entries;
    float best = 0, final_cost = 0;
    const bool final_found = space->GetResult(true, &entries, &best, &final_cost);
    if (is_final != nullptr) *is_final = final_found;
    std::vector<int> words;
    if (!entries.empty()) {
      for (const Trace* t = entries.front(); t != nullptr; t = t->predecessor) {
        if (t->olabel > 0 && t->olabel != kSentenceEndLabel) words.insert(words.begin(), t->olabel);
      }
    }
    return {best, words};
  }

  std::set<int> GraphStates() const {
    std::set<int> states;
    for (StateHyp* h = space->strategy()->first_hyp(); h != nullptr; h = h->next) {
      states.insert(h->graph_state->state);
    }
    return states;
  }

  std::unique_ptr<fst::StdVectorFst> fst;
  ScriptedModel* model = nullptr;
  std::unique_ptr<DualDecoderGraph> graph;
  OneBestPhoneBacktrace backtrace;
  EpsilonWordSet epsilon_words{kEpsilonWord};
  std::unique_ptr<DualSearchSpace> space;
};

// The problem the search solves, spelled out as one FST: a state is (frame,
// graph state, last label); within a frame any number of labels through
// graph arcs (model cost + arc weight + word penalty) and epsilon arcs,
// then one blank to the next frame; after the last frame the model's
// sentence-end label, the graph's sentence-end input arc from a state that
// is not final, and the final weight.
std::pair<float, std::vector<int>> ExpandedOneBest(const GraphShape& shape, const CostTable& costs,
                                                   const EpsilonWordSet& epsilon_words) {
  const int frames = static_cast<int>(costs.size());
  const int q_count = shape.num_states;
  auto id = [&](int t, int q, int m) { return (t * q_count + q) * kLabels + m; };
  std::vector<float> final_weight(q_count, -1);
  for (const auto& [state, weight] : shape.finals) final_weight[state] = weight;
  auto penalty = [&](int olabel) {
    return olabel == 0 || epsilon_words.contains(olabel) ? 0.0f : kWordPen;
  };
  fst::StdVectorFst e;
  for (int i = 0; i < (frames + 1) * q_count * kLabels; ++i) e.AddState();
  e.SetStart(id(0, 0, 0));
  const int super_final = e.AddState();
  e.SetFinal(super_final, 0);
  for (int t = 0; t < frames; ++t) {
    for (int m = 0; m < kLabels; ++m) {
      for (const ArcShape& a : shape.arcs) {
        const int next_m = a.ilabel == 0 ? m : a.ilabel;
        const float model = a.ilabel == 0 ? 0 : costs[t][m][a.ilabel];
        e.AddArc(id(t, a.from, m), fst::StdArc(0, a.olabel, a.weight + model + penalty(a.olabel),
                                               id(t, a.to, next_m)));
      }
      for (int q = 0; q < q_count; ++q) {
        e.AddArc(id(t, q, m), fst::StdArc(0, 0, costs[t][m][0], id(t + 1, q, m)));
      }
    }
  }
  for (int q = 0; q < q_count; ++q) {
    for (int m = 0; m < kLabels; ++m) {
      const float end_model = costs[frames - 1][m][kSentenceEndModelLabel];
      if (final_weight[q] >= 0) {
        e.AddArc(id(frames, q, m),
                 fst::StdArc(0, 0, end_model + final_weight[q], super_final));
        continue;
      }
      for (const ArcShape& a : shape.arcs) {
        if (a.from != q || a.ilabel != kSentenceEndIlabel) continue;
        if (final_weight[a.to] >= 0) {
          e.AddArc(id(frames, q, m), fst::StdArc(0, a.olabel,
                                                 end_model + a.weight + final_weight[a.to],
                                                 super_final));
        }
        break;
      }
    }
  }
  fst::StdVectorFst path;
  fst::ShortestPath(e, &path);
  float cost = 0;
  std::vector<int> words;
  for (int s = path.Start(); s != fst::kNoStateId;) {
    if (path.NumArcs(s) == 0) {
      cost += path.Final(s).Value();
      break;
    }
    fst::ArcIterator<fst::StdVectorFst> aiter(path, s);
    const fst::StdArc& arc = aiter.Value();
    cost += arc.weight.Value();
    if (arc.olabel != 0) words.push_back(arc.olabel);
    s = arc.nextstate;
  }
  return {cost, words};
}

TEST(DualSearchSpaceTest, BothStrategiesFindTheOneBestOfTheExpandedProblem) {
  // Several cost tables, so that the best paths take different arcs.
  std::set<std::vector<int>> word_sequences;
  for (const unsigned seed : {7u, 8u, 9u, 10u, 11u, 12u}) {
    const CostTable costs = RandomCosts(5, seed);
    for (const GraphShape& shape : {EpsilonCycleGraph(), SortedGraph()}) {
      const auto expected = ExpandedOneBest(shape, costs, EpsilonWordSet{kEpsilonWord});
      ASSERT_LT(expected.first, 1e10f) << shape.name;
      word_sequences.insert(expected.second);
      for (const auto strategy : {DualSearchParams::BEST_FIRST,
                                  DualSearchParams::ALL_LABEL_SYNCHRONOUS}) {
        for (const bool traverse_all_arcs : {true, false}) {
          SCOPED_TRACE(std::string(shape.name) + " seed " + std::to_string(seed) +
                       " strategy " + std::to_string(strategy) +
                       (traverse_all_arcs ? " all arcs" : " matching"));
          ScriptedModelOptions options;
          // Label steps end only when nothing new comes up.
          options.min_label_steps = INT_MAX;
          Rig rig(shape, costs, options);
          ASSERT_TRUE(rig.space->Initialize(Params(strategy, traverse_all_arcs)).ok());
          rig.Run(static_cast<int>(costs.size()));
          bool is_final = false;
          const auto [cost, words] = rig.Result(&is_final);
          EXPECT_TRUE(is_final);
          EXPECT_NEAR(cost, expected.first, 1e-4);
          EXPECT_EQ(words, expected.second);
        }
      }
    }
  }
  EXPECT_GE(word_sequences.size(), 4u);
}

// Two ways into (history "a", state 1): the label at frame 0 or at frame 1,
// each of model cost 3 and graph cost 0.5.
TEST(DualSearchSpaceTest, MergedHypothesesCombineTheirModelParts) {
  const GraphShape shape{"one_arc", 2, {{0, 1, 11, 0.5f, 1}}, {{1, 0}}, true};
  constexpr float kScale = 2;
  struct Case {
    DualSearchParams::ExpansionStrategy strategy;
    bool log_add;
    float expected;
  };
  // The label-synchronous strategy keeps the cheaper of two hypotheses it
  // recombines and never merges blanks.
  const Case cases[] = {
      {DualSearchParams::BEST_FIRST, false, 3.5f},
      {DualSearchParams::BEST_FIRST, true, 3.5f - kScale * std::log(2.0f)},
      {DualSearchParams::ALL_LABEL_SYNCHRONOUS, false, 3.5f},
      {DualSearchParams::ALL_LABEL_SYNCHRONOUS, true, 3.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.strategy) + (c.log_add ? " log-add" : " min"));
    ScriptedModelOptions options;
    options.log_add = c.log_add;
    options.scale = kScale;
    options.min_label_steps = INT_MAX;
    Rig rig(shape, ConstantCosts(2, 1.0f), options);
    FstSearchParams params = Params(c.strategy, true);
    params.set_word_pen(0);
    params.MutableExtension(DualSearchParams::id)->set_sentence_end_model_label(0);
    ASSERT_TRUE(rig.space->Initialize(params).ok());
    rig.Run(2);
    EXPECT_NEAR(rig.Result().first, c.expected, 1e-5);
  }
}

TEST(DualSearchSpaceTest, InitializeRefusesUnusableParameters) {
  struct Case {
    const char* name;
    void (*edit)(FstSearchParams*);
    bool model_init;
    const char* message;
  };
  const Case cases[] = {
      {"unknown strategy",
       [](FstSearchParams* p) {
         p->MutableExtension(DualSearchParams::id)->set_strategy(DualSearchParams::UNKNOWN);
       },
       true, "Unknown strategy"},
      // A number outside the enumeration, kept among the unknown fields, is
      // not read as BEST_FIRST.
      {"strategy arriving unknown",
       [](FstSearchParams* p) {
         DualSearchParams* dual = p->MutableExtension(DualSearchParams::id);
         dual->GetReflection()->MutableUnknownFields(dual)->AddVarint(
             DualSearchParams::kStrategyFieldNumber, 3);
       },
       true, "Unknown strategy"},
      {"no model cost range",
       [](FstSearchParams* p) {
         p->MutableExtension(DualSearchParams::id)->clear_max_model_cost();
       },
       true, "max_model_cost"},
      {"no buckets", [](FstSearchParams* p) { p->set_histogram_buckets(0); }, true,
       "histogram_buckets"},
      {"model cost range too small for the buckets",
       [](FstSearchParams* p) {
         p->MutableExtension(DualSearchParams::id)->set_max_model_cost(1e-45f);
         p->set_histogram_buckets(1000);
       },
       true, "max_model_cost is too small"},
      {"beam histogram range too small for the buckets",
       [](FstSearchParams* p) {
         p->MutableExtension(DualSearchParams::id)
             ->set_strategy(DualSearchParams::ALL_LABEL_SYNCHRONOUS);
         p->set_histogram_scale(1e-45f);
         p->set_histogram_buckets(1000);
       },
       true, "histogram_scale is too small"},
      {"no beam histogram range",
       [](FstSearchParams* p) {
         p->MutableExtension(DualSearchParams::id)
             ->set_strategy(DualSearchParams::ALL_LABEL_SYNCHRONOUS);
         p->set_histogram_scale(0);
       },
       true, "histogram_scale"},
      {"model refuses", [](FstSearchParams*) {}, false, "ModelStateSpace::Init failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedModelOptions options;
    options.init_result = c.model_init;
    Rig rig(SortedGraph(), ConstantCosts(1, 1), options);
    FstSearchParams params = Params(DualSearchParams::BEST_FIRST, true);
    c.edit(&params);
    const speech::Res status = rig.space->Initialize(params);
    EXPECT_EQ(status.code(), INITIALIZATION_ERROR);
    EXPECT_NE(std::string(status.Message()).find(c.message), std::string::npos)
        << status.Message();
  }
}

TEST(DualSearchSpaceTest, ResetToContextRestartsFromAHypothesisOrResets) {
  Rig rig(SortedGraph(), RandomCosts(3, 11));
  ASSERT_TRUE(rig.space->Initialize(Params(DualSearchParams::BEST_FIRST, true)).ok());
  rig.Run(3);
  const int count = rig.space->NumActiveStates();
  ASSERT_GT(count, 1);

  // The n-best kinds split the hypotheses by the finality of their graph
  // states, cheapest first.
  std::vector<std::pair<Trace*, int32_t>> all, finals, others;
  rig.space->GetNBestOfKind(count, DualSearchSpace::kAny, &all);
  rig.space->GetNBestOfKind(count, DualSearchSpace::kFinal, &finals);
  rig.space->GetNBest(count, /*include_final_states=*/false, &others);
  EXPECT_EQ(all.size(), static_cast<size_t>(count));
  EXPECT_EQ(finals.size() + others.size(), all.size());
  EXPECT_FALSE(finals.empty());
  std::vector<StateHyp*> by_index;
  for (StateHyp* h = rig.space->strategy()->first_hyp(); h != nullptr; h = h->next) {
    by_index.push_back(h);
  }
  for (const auto& [token, index] : finals) {
    EXPECT_TRUE(rig.fst->Final(by_index[index]->graph_state->state) != fst::StdArc::Weight::Zero());
    EXPECT_EQ(by_index[index]->token, token);
  }
  for (size_t i = 1; i < all.size(); ++i) EXPECT_LE(all[i - 1].first->cost, all[i].first->cost);
  std::vector<std::pair<Trace*, int32_t>> two;
  rig.space->GetNBestOfKind(2, DualSearchSpace::kAny, &two);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1], all[1]);
  // The last hypothesis, restarted from: its graph state, at cost 0.
  StateHyp* last = rig.space->strategy()->first_hyp();
  for (int i = 1; i < count; ++i) last = last->next;
  const int state = last->graph_state->state;
  ASSERT_NE(state, 0);
  rig.space->ResetToContext(count - 1);
  EXPECT_EQ(rig.space->NumActiveStates(), 1);
  EXPECT_EQ(rig.GraphStates(), std::set<int>{state});
  EXPECT_EQ(rig.space->strategy()->first_hyp()->cost, 0);

  for (const int bad : {-1, 1}) {  // after the restart there is one hypothesis
    SCOPED_TRACE(bad);
    speech::TestLogCapture log;
    rig.space->ResetToContext(bad);
    EXPECT_NE(log.Text().find("Cannot reset with context state: " + std::to_string(bad)),
              std::string::npos);
    EXPECT_EQ(rig.GraphStates(), std::set<int>{0});
    EXPECT_EQ(rig.space->strategy()->frame_index(), 0);
  }
}

TEST(DualSearchSpaceTest, WithoutLabelsOnlyBlanksCarryHypotheses) {
  for (const auto strategy : {DualSearchParams::BEST_FIRST,
                              DualSearchParams::ALL_LABEL_SYNCHRONOUS}) {
    SCOPED_TRACE(strategy);
    Rig rig(SortedGraph(), RandomCosts(4, 3));
    FstSearchParams params = Params(strategy, false);
    params.MutableExtension(DualSearchParams::id)->set_max_labels(0);
    params.MutableExtension(DualSearchParams::id)->set_sentence_end_ilabel(0);
    ASSERT_TRUE(rig.space->Initialize(params).ok());
    rig.Run(4);
    EXPECT_EQ(rig.GraphStates(), std::set<int>{0});

    // No hypothesis is final: the cheapest is delivered all the same.
    speech::TestLogCapture log;
    std::vector<Trace*> entries;
    float best = 0, final_cost = 0;
    EXPECT_FALSE(rig.space->GetResult(true, &entries, &best, &final_cost));
    EXPECT_NE(log.Text().find("No final state active"), std::string::npos);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]->Frame(), 3);
    EXPECT_LT(best, 1e10f);
  }
}

// Collections free every trace, graph state and hypothesis that no live
// hypothesis needs: the result stays the same. The label-synchronous
// strategy ends a frame after each label step that added hypotheses, so it
// may collect more than once at a frame.
TEST(DualSearchSpaceTest, GarbageCollectionKeepsTheResult) {
  const CostTable costs = RandomCosts(120, 5);
  std::vector<int> every_frame;
  for (int t = 2; t < 120; ++t) every_frame.push_back(t);
  struct Case {
    int interval;
    std::vector<int> collections;  // best-first
  };
  const Case cases[] = {{0, {}}, {50, {50, 100}}, {1, every_frame}};
  for (const auto strategy : {DualSearchParams::BEST_FIRST,
                              DualSearchParams::ALL_LABEL_SYNCHRONOUS}) {
    std::pair<float, std::vector<int>> first;
    int uncollected_traces = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(strategy) + " interval " + std::to_string(c.interval));
      ScriptedModelOptions options;
      options.min_label_steps = INT_MAX;
      Rig rig(SortedGraph(), costs, options);
      FstSearchParams params = Params(strategy, true);
      params.set_garbage_collect_interval(c.interval);
      ASSERT_TRUE(rig.space->Initialize(params).ok());
      rig.Run(120);
      const int traces = rig.backtrace.NumTraces();
      std::vector<int> frames = rig.model->record().collection_frames;
      if (strategy == DualSearchParams::ALL_LABEL_SYNCHRONOUS) {
        frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
      }
      EXPECT_EQ(frames, c.collections);
      const auto result = rig.Result();
      if (c.interval == 0) {
        first = result;
        uncollected_traces = traces;
      } else {
        EXPECT_LT(traces, uncollected_traces);
        EXPECT_FLOAT_EQ(result.first, first.first);
        EXPECT_EQ(result.second, first.second);
      }
    }
  }
}

// Graph-state records are pooled with the arcs their first walk listed: a
// record taken again, after a reset or a collection, for another FST state
// walks that state's arcs.
TEST(DualSearchSpaceTest, PooledGraphStatesWalkTheirNewStatesArcs) {
  const CostTable costs = RandomCosts(30, 11);
  for (const auto strategy : {DualSearchParams::BEST_FIRST,
                              DualSearchParams::ALL_LABEL_SYNCHRONOUS}) {
    for (const int interval : {0, 1}) {
      SCOPED_TRACE(std::to_string(strategy) + " interval " + std::to_string(interval));
      ScriptedModelOptions options;
      options.min_label_steps = INT_MAX;
      Rig rig(SortedGraph(), costs, options);
      FstSearchParams params = Params(strategy, true);
      params.set_garbage_collect_interval(interval);
      ASSERT_TRUE(rig.space->Initialize(params).ok());
      const auto expected = ExpandedOneBest(SortedGraph(), costs, rig.epsilon_words);
      for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        rig.Run(static_cast<int>(costs.size()));
        const auto [cost, words] = rig.Result();
        EXPECT_NEAR(cost, expected.first, 1e-4);
        EXPECT_EQ(words, expected.second);
      }
    }
  }
}

// Frame 0 from the start of the sorted graph: the start's blank is cheap,
// its labels dear. Popping everything expands labels from every new
// hypothesis too, which reaches state 4 in four ways: eight next-frame
// hypotheses.
TEST(DualSearchSpaceTest, BestFirstStopsAtItsLimits) {
  CostTable costs = ConstantCosts(1, 1.0f);
  for (auto& row : costs[0]) row[0] = 0.1f;
  struct Case {
    int max_expansions;
    int max_arcs;
    int expected;
  };
  // max_arcs 0 stops before the first pop: nothing reaches the next frame.
  const Case cases[] = {{0, 100000, 8}, {1, 100000, 1}, {2, 100000, 2},
                        {0, 1, 1},      {0, 2, 2},      {0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.max_expansions) + " " + std::to_string(c.max_arcs));
    Rig rig(SortedGraph(), costs);
    FstSearchParams params = Params(DualSearchParams::BEST_FIRST, true);
    params.set_max_arcs(c.max_arcs);
    params.MutableExtension(DualSearchParams::id)->set_max_expansions(c.max_expansions);
    ASSERT_TRUE(rig.space->Initialize(params).ok());
    rig.Run(1);
    EXPECT_EQ(rig.space->NumActiveStates(), c.expected);
  }
}

TEST(DualSearchSpaceTest, LabelStepsAreBoundedByTheModel) {
  struct Case {
    int max_steps;
    std::set<int> states;
  };
  const Case cases[] = {{1, {0}}, {2, {0, 1, 2, 3}}, {INT_MAX, {0, 1, 2, 3, 4}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_steps);
    ScriptedModelOptions options;
    options.min_label_steps = INT_MAX;
    options.max_label_steps = c.max_steps;
    Rig rig(SortedGraph(), ConstantCosts(1, 1.0f), options);
    ASSERT_TRUE(
        rig.space->Initialize(Params(DualSearchParams::ALL_LABEL_SYNCHRONOUS, true)).ok());
    rig.Run(1);
    EXPECT_EQ(rig.GraphStates(), c.states);
    // Every step prices labels on the frame's own encoder output.
    for (const int frame : rig.model->record().started_frames) EXPECT_EQ(frame, 0);
  }
}

// Records the events of the search in order.
class RecordingInspector : public Inspector {
 public:
  void Reset() override { events.push_back("reset"); }
  void StartFrame(int32_t frame, int64_t) override {
    events.push_back("start " + std::to_string(frame));
  }
  void OnState(int32_t state) override { events.push_back("state " + std::to_string(state)); }
  void OnToken(const Trace* trace, float cost) override {
    events.push_back(trace != nullptr && trace->cost == cost ? "token" : "bad token");
  }
  void OnFrameSummary(const FrameSummary& s) override {
    events.push_back("summary");
    summaries.push_back(s);
  }
  void FinalizeFrame() override { events.push_back("finalize frame"); }
  void Finalize() override { events.push_back("finalize"); }

  std::vector<std::string> events;
  std::vector<FrameSummary> summaries;
};

TEST(DualSearchSpaceTest, InspectorSeesEveryHypothesisAndTheFrameSummary) {
  CostTable costs = ConstantCosts(1, 1.0f);
  for (auto& row : costs[0]) row[0] = 0.1f;
  Rig rig(SortedGraph(), costs);
  RecordingInspector inspector;
  rig.space->SetInspector(&inspector);
  ASSERT_TRUE(rig.space->Initialize(Params(DualSearchParams::BEST_FIRST, true)).ok());
  rig.Run(1);
  rig.space->Finalize();
  // Next-frame hypotheses in pop order: the start (0.1), then state 1
  // (1.2), its epsilon successor 3 (1.3), state 2 (1.4) and the four ways
  // into state 4, each with its blank.
  const std::vector<std::string> expected = {
      "reset",   "start 0", "state 0", "token",   "summary", "finalize frame",
      "start 0", "state 0", "token",   "state 1", "token",   "state 3",
      "token",   "state 2", "token",   "state 4", "token",   "state 4",
      "token",   "state 4", "token",   "state 4", "token",   "summary",
      "finalize frame", "finalize"};
  EXPECT_EQ(inspector.events, expected);
  ASSERT_EQ(inspector.summaries.size(), 2u);
  const FrameSummary& reset = inspector.summaries[0];
  EXPECT_EQ(reset.best_cost, 0);
  EXPECT_EQ(reset.active_states, 1);
  EXPECT_EQ(reset.total_active_states, 0);
  EXPECT_EQ(reset.threshold, 1e20f);
  EXPECT_EQ(reset.model_work_count, 0);
  const FrameSummary& frame = inspector.summaries[1];
  EXPECT_NEAR(frame.best_cost, 0.1f, 1e-6);
  EXPECT_EQ(frame.active_arcs, 0);
  EXPECT_EQ(frame.active_states, 8);
  EXPECT_EQ(frame.total_active_states, 8);
  EXPECT_FALSE(frame.garbage_collected);
  EXPECT_EQ(frame.threshold, 1000);
  EXPECT_EQ(frame.frame, 0);
  // Eight blanks, the start's two labels, one label of state 1 and of
  // state 3 and two of state 2.
  EXPECT_EQ(frame.model_work_count, rig.model->record().work);
  EXPECT_EQ(frame.model_work_count, 8 + 2 + 1 + 1 + 2);
}

// Rows of encoder output, served as a pass-through cache serves frames.
class RowCache : public speech::ScoreCacheInterface {
 public:
  explicit RowCache(std::vector<std::vector<float>> rows) : rows_(std::move(rows)) {}
  void Reset() override {}
  float GetScore(int32_t frame, int32_t state) override { return rows_[frame][state]; }
  int32_t NumFramesReady(bool, int32_t) override { return static_cast<int32_t>(rows_.size()); }
  int32_t NumStates() const override { return static_cast<int32_t>(rows_[0].size()); }
  void SetCurrentFrame(int32_t) override {}
  void SetFeatureSource(speech::FeatureInterface<float>*) override {}
  int32_t IntegerScoreScale() const override { return 1; }
  bool UsesIntegerScores() const override { return false; }
  bool IsPassThrough() const override { return true; }
  const float* GetScoreRow(int32_t frame) override { return rows_[frame].data(); }

 private:
  std::vector<std::vector<float>> rows_;
};

// The search driver makes the dual search space from the graph and runs it
// as it runs any other; resuming restarts from the cheapest hypothesis that
// is not final.
TEST(DualSearchSpaceTest, TheSearchDriverRunsTheDualSearchSpace) {
  const GraphShape shape = EpsilonCycleGraph();
  const CostTable costs = RandomCosts(5, 9);
  const auto expected = ExpandedOneBest(shape, costs, EpsilonWordSet{kEpsilonWord});
  std::unique_ptr<fst::StdVectorFst> fst = BuildFst(shape);
  DualDecoderGraph graph(std::make_unique<ScriptedModel>(costs, ScriptedModelOptions{}),
                         fst.get());
  RowCache cache({{0}});
  EpsilonWordSet epsilon_words{kEpsilonWord};
  FstSearch search;
  FstSearchParams params = Params(DualSearchParams::BEST_FIRST, true);
  params.set_response(FstSearchParams::ONEBEST_PHONEME);
  ASSERT_TRUE(search.Init(params, FstSearchOptions(&graph, &cache, &epsilon_words, nullptr)).ok());
  search.Reset();
  for (int t = 0; t < 5; ++t) search.ProcessFrame(DecoderFrame(t, 0));
  FstSearchResult result;
  search.GetResult(true, &result);
  EXPECT_TRUE(result.is_final());
  EXPECT_NEAR(result.best_cost(), expected.first, 1e-4);

  std::vector<std::pair<Trace*, int32_t>> best;
  search.GetNBest(1, /*include_final_states=*/false, &best);
  ASSERT_EQ(best.size(), 1u);
  auto* space = static_cast<DualSearchSpace*>(search.search_space());
  StateHyp* hyp = space->strategy()->first_hyp();
  for (int i = 0; i < best[0].second; ++i) hyp = hyp->next;
  const int state = hyp->graph_state->state;
  search.ResumeSearch();
  ASSERT_GE(space->NumActiveStates(), 1);
  EXPECT_EQ(space->strategy()->first_hyp()->graph_state->state, state);
  EXPECT_EQ(space->strategy()->first_hyp()->cost, 0);
}

// The RNN-T model over fake networks of `labels` outputs: the joint's cost
// of label i follows the frame's encoder value i (4 times it, smoothed), so
// a one-hot row makes its label cheap. The runners are lent through
// *decoder_out and *joint_out when asked for.
std::unique_ptr<KefoRnntModel> FakeRnntModel(
    int labels, vesko::testing::FakeInferenceRunner** decoder_out = nullptr,
    vesko::testing::FakeInferenceRunner** joint_out = nullptr) {
  using vesko::testing::FakeInferenceRunner;
  auto decoder = std::make_unique<FakeInferenceRunner>(labels, 2, 4);
  decoder->set_step([](const std::vector<float>& in, const std::vector<float>&,
                       const std::vector<uint8_t>&, std::vector<float>* out) {
    (*out)[0] = 0;
    (*out)[1] = 0;
  });
  auto joint = std::make_unique<FakeInferenceRunner>(labels, labels, 0);
  joint->AddAuxInput(kJointLayerName, 2);
  joint->set_step([labels](const std::vector<float>& in, const std::vector<float>&,
                           const std::vector<uint8_t>&, std::vector<float>* out) {
    for (int i = 0; i < labels; ++i) (*out)[i] = 4 * in[i];
  });
  if (decoder_out != nullptr) *decoder_out = decoder.get();
  if (joint_out != nullptr) *joint_out = joint.get();
  KefoRnnFstDecoderParams model_params;
  model_params.set_sos_id(0);
  model_params.set_cost_scale(1);
  return std::make_unique<KefoRnntModel>(model_params, std::move(decoder), std::move(joint));
}

// One-hot encoder rows of `labels` values, one per frame.
std::vector<std::vector<float>> OneHotRows(int labels, const std::vector<int>& hot) {
  std::vector<std::vector<float>> rows;
  for (int label : hot) {
    rows.emplace_back(labels, 0.0f);
    rows.back()[label] = 1;
  }
  return rows;
}

// A dual search space over `fst` and FakeRnntModel(labels), fed `rows`.
struct RnntRig {
  RnntRig(const nlp_fst::StdFst* fst, int labels, std::vector<std::vector<float>> rows)
      : RnntRig(fst, FakeRnntModel(labels), std::move(rows)) {}
  RnntRig(const nlp_fst::StdFst* fst, std::unique_ptr<KefoRnntModel> model,
          std::vector<std::vector<float>> rows)
      : graph(std::move(model), fst), cache(std::move(rows)) {
    space.reset(static_cast<DualSearchSpace*>(graph.CreateSearchSpace(true, false, false)));
    SearchCollaborators collaborators;
    collaborators.score_cache = &cache;
    collaborators.backtrace = &backtrace;
    collaborators.epsilon_words = &epsilon_words;
    space->SetCollaborators(collaborators);
  }

  // Params with no sentence-end labels, buckets of 0.1 and no word penalty.
  static FstSearchParams SearchParams(bool traverse_all_arcs) {
    FstSearchParams params = Params(DualSearchParams::BEST_FIRST, traverse_all_arcs);
    params.set_word_pen(0);
    DualSearchParams* dual = params.MutableExtension(DualSearchParams::id);
    dual->set_max_model_cost(10);
    dual->set_sentence_end_ilabel(0);
    dual->set_sentence_end_model_label(0);
    return params;
  }

  // Runs every row; the words of the best result.
  std::vector<int> Run(bool* is_final) {
    space->Reset();
    for (int t = 0; t < cache.NumFramesReady(true, 0); ++t) {
      space->ProcessFrame(DecoderFrame(t, 0));
    }
    std::vector<Trace*> entries;
    float best = 0, final_cost = 0;
    *is_final = space->GetResult(true, &entries, &best, &final_cost);
    std::vector<int> words;
    if (entries.empty()) return words;
    for (const Trace* t = entries.front(); t != nullptr; t = t->predecessor) {
      if (t->olabel > 0 && t->olabel != kSentenceEndLabel) words.insert(words.begin(), t->olabel);
    }
    return words;
  }

  DualDecoderGraph graph;
  RowCache cache;
  OneBestPhoneBacktrace backtrace;
  EpsilonWordSet epsilon_words;
  std::unique_ptr<DualSearchSpace> space;
};

// The joint favours label 1 on frame 0, label 2 on frame 1 and the blank on
// frame 2, so the search reads "11 12" through the sorted graph's states 0,
// 1, 3 and 4.
TEST(DualSearchSpaceTest, SearchesWithTheRnntModel) {
  std::unique_ptr<fst::StdVectorFst> fst = BuildFst(SortedGraph());
  // Labels 0 to 4: the sorted graph's input labels reach 4.
  RnntRig rig(fst.get(), 5, OneHotRows(5, {1, 2, 0}));
  FstSearchParams params = RnntRig::SearchParams(false);
  // One label tried per hypothesis and frame, the first in label order
  // whose cost is below the histogram threshold.
  params.MutableExtension(DualSearchParams::id)->set_max_labels(1);
  ASSERT_TRUE(rig.space->Initialize(params).ok());
  bool is_final = false;
  EXPECT_EQ(rig.Run(&is_final), (std::vector<int>{11, 12}));
  EXPECT_TRUE(is_final);
  EXPECT_GT(rig.space->model_state_space()->WorkCount(), 0);
}

// Graph input labels and the sentence-end model label come from the
// application: one the model lacks fails Initialize, naming the label and
// the model's size, instead of the model's check during the utterance. The
// graph's sentence-end input label need not be a model label while only
// matched labels are expanded.
TEST(DualSearchSpaceTest, InitializeRefusesLabelsTheModelLacks) {
  const GraphShape negative = {"negative label",
                               2,
                               {{0, -3, 11, 0.1f, 1}, {0, 1, 11, 0.2f, 1}},
                               {{1, 0.0f}},
                               false};
  const std::string past_4 =
      "the decoder graph's input labels reach 4, which is not a label of the model: it has 4 "
      "labels (0 to 3)";
  const struct {
    const char* name;
    GraphShape shape;
    int labels;
    int sentence_end_ilabel;
    int sentence_end_model_label;
    std::string all_arcs;  // the refusal with traverse_all_arcs; empty: initialised
    std::string matched;   // the same without
  } cases[] = {
      {"graph labels within the model", SortedGraph(), 5, 0, 0, "", ""},
      {"graph label past the model", SortedGraph(), 4, 0, 0, past_4, past_4},
      {"sentence-end input label past the model", SortedGraph(), 4, kSentenceEndIlabel, 0,
       past_4, ""},
      {"negative graph label", negative, 5, 0, 0,
       "the decoder graph's input labels reach -3, which is not a label of the model: it has 5 "
       "labels (0 to 4)",
       "the decoder graph's input labels reach -3, which is not a label of the model: it has 5 "
       "labels (0 to 4)"},
      {"sentence-end model label of the model", SortedGraph(), 5, 0, 4, "", ""},
      {"sentence-end model label past the model", SortedGraph(), 5, 0, 99,
       "sentence_end_model_label 99 is not a label of the model: it has 5 labels (0 to 4)",
       "sentence_end_model_label 99 is not a label of the model: it has 5 labels (0 to 4)"},
      {"negative sentence-end model label", SortedGraph(), 5, 0, -1,
       "sentence_end_model_label -1 is not a label of the model: it has 5 labels (0 to 4)",
       "sentence_end_model_label -1 is not a label of the model: it has 5 labels (0 to 4)"},
  };
  for (const auto& c : cases) {
    std::unique_ptr<fst::StdVectorFst> fst = BuildFst(c.shape);
    RnntRig rig(fst.get(), c.labels, OneHotRows(c.labels, {1, 0}));
    for (const bool traverse_all_arcs : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (traverse_all_arcs ? ", all arcs" : ", matched labels"));
      FstSearchParams params = RnntRig::SearchParams(traverse_all_arcs);
      DualSearchParams* dual = params.MutableExtension(DualSearchParams::id);
      dual->set_sentence_end_ilabel(c.sentence_end_ilabel);
      dual->set_sentence_end_model_label(c.sentence_end_model_label);
      const std::string& refusal = traverse_all_arcs ? c.all_arcs : c.matched;
      const speech::Res status = rig.space->Initialize(params);
      if (refusal.empty()) {
        ASSERT_TRUE(status.ok()) << status.Message();
        bool is_final = false;
        rig.Run(&is_final);
        EXPECT_TRUE(rig.space->GraphStatus().ok());
        continue;
      }
      EXPECT_EQ(status.code(), INITIALIZATION_ERROR);
      EXPECT_EQ(std::string(status.Message()), refusal);
    }
  }
}

// A lazily expanded graph is not walked at Initialize (that would expand it
// whole): an arc whose label the model lacks is met during the search, not
// taken, and kept as the search's graph status; the search goes on.
TEST(DualSearchSpaceTest, ALazyGraphsLabelPastTheModelIsAGraphFault) {
  std::unique_ptr<fst::StdVectorFst> stored = BuildFst(SortedGraph());
  const fst::ArcMapFst<fst::StdArc, fst::StdArc, fst::IdentityArcMapper<fst::StdArc>> lazy(
      *stored, fst::IdentityArcMapper<fst::StdArc>());
  ASSERT_EQ(lazy.Properties(fst::kExpanded, false), 0u);
  RnntRig rig(&lazy, 4, OneHotRows(4, {2, 1, 0}));
  ASSERT_TRUE(rig.space->Initialize(RnntRig::SearchParams(true)).ok());
  EXPECT_TRUE(rig.space->GraphStatus().ok());
  speech::TestLogCapture log;
  bool is_final = false;
  // Label 2 leads to state 2, final, whose arcs are labels 1 and 4.
  EXPECT_EQ(rig.Run(&is_final), (std::vector<int>{12}));
  EXPECT_TRUE(is_final);
  const speech::Res status = rig.space->GraphStatus();
  EXPECT_EQ(status.code(), INITIALIZATION_ERROR);
  EXPECT_EQ(std::string(status.Message()),
            "decoder graph state 2 has an arc with input label 4, which is not a label of the "
            "model: it has 4 labels (0 to 3)");
  int errors = 0;
  for (const auto& entry : log.entries()) errors += entry.priority >= ANDROID_LOG_ERROR;
  EXPECT_EQ(errors, 1) << log.Text();
}

// A network that loads but will not run: the search's status names it and
// is logged once, every label costs kNoLimit from then on (no record is
// added), the utterance runs to its end without dying, and Reset starts a
// sound search again.
TEST(DualSearchSpaceTest, ANetworkThatFailsToRunIsTheSearchStatus) {
  const struct {
    const char* name;
    bool prediction;  // else the joint fails
    int from_frame;   // -1: from Reset on
    std::string status;
  } cases[] = {
      {"prediction at the start", true, -1,
       "the RNN-T prediction network failed to run on frame 0 after label 0"},
      {"prediction of a label", true, 0,
       "the RNN-T prediction network failed to run on frame 0 after label 1"},
      {"joint at the start", false, 0, "the RNN-T joint network failed to run on frame 0"},
      {"joint mid-utterance", false, 2, "the RNN-T joint network failed to run on frame 2"},
  };
  std::unique_ptr<fst::StdVectorFst> fst = BuildFst(SortedGraph());
  RnntRig healthy(fst.get(), 5, OneHotRows(5, {1, 2, 0}));
  ASSERT_TRUE(healthy.space->Initialize(RnntRig::SearchParams(false)).ok());
  bool healthy_final = false;
  const std::vector<int> words = healthy.Run(&healthy_final);
  ASSERT_FALSE(words.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vesko::testing::FakeInferenceRunner* decoder = nullptr;
    vesko::testing::FakeInferenceRunner* joint = nullptr;
    RnntRig rig(fst.get(), FakeRnntModel(5, &decoder, &joint), OneHotRows(5, {1, 2, 0}));
    vesko::testing::FakeInferenceRunner* failing = c.prediction ? decoder : joint;
    ASSERT_TRUE(rig.space->Initialize(RnntRig::SearchParams(false)).ok());
    auto* tree = static_cast<internal::KefoRnntStateSpace*>(rig.space->model_state_space());
    speech::TestLogCapture log;
    failing->set_failing_runs(c.from_frame < 0);
    rig.space->Reset();
    // Records and network runs once the failure is known: neither grows.
    int records = -1;
    int runs = -1;
    const auto note_failure = [&]() {
      if (records >= 0 || rig.space->GraphStatus().ok()) return;
      records = tree->num_states();
      runs = decoder->counters().runs + joint->counters().runs;
    };
    note_failure();
    for (int t = 0; t < rig.cache.NumFramesReady(true, 0); ++t) {
      if (t == c.from_frame) failing->set_failing_runs(true);
      rig.space->ProcessFrame(DecoderFrame(t, 0));
      note_failure();
    }
    const speech::Res status = rig.space->GraphStatus();
    EXPECT_EQ(status.code(), vesko::GENERIC_STREAM_FAILURE);
    EXPECT_EQ(std::string(status.Message()), c.status);
    EXPECT_EQ(std::string(tree->Failure().Message()), c.status);
    EXPECT_EQ(tree->num_states(), records);
    EXPECT_EQ(decoder->counters().runs + joint->counters().runs, runs);
    for (int id = 0; id < tree->num_states(); ++id) {
      if (tree->state(id).IsFreed()) continue;
      std::vector<float> costs;
      ASSERT_TRUE(tree->GetCosts(id, &costs));
      EXPECT_EQ(costs, std::vector<float>(5, internal::KefoRnntStateSpace::kNoLimit)) << id;
    }
    std::vector<Trace*> entries;
    float best = 0, final_cost = 0;
    rig.space->GetResult(true, &entries, &best, &final_cost);
    int failures = 0;
    for (const auto& entry : log.entries()) {
      failures += entry.priority >= ANDROID_LOG_ERROR &&
                  entry.text.find(c.status) != std::string::npos;
    }
    EXPECT_EQ(failures, 1) << log.Text();

    failing->set_failing_runs(false);
    bool is_final = false;
    EXPECT_EQ(rig.Run(&is_final), words);
    EXPECT_EQ(is_final, healthy_final);
    EXPECT_TRUE(rig.space->GraphStatus().ok());
  }
}

// FakeRnntModel whose prediction follows the last few labels (through the
// runner's state), and whose joint adds a little of it to every label: two
// histories price their labels differently, as a trained model's do.
std::unique_ptr<KefoRnntModel> HistoryRnntModel(int labels) {
  using vesko::testing::FakeInferenceRunner;
  auto decoder = std::make_unique<FakeInferenceRunner>(labels, 2, 4);
  decoder->set_step([](const std::vector<float>& in, const std::vector<float>&,
                       const std::vector<uint8_t>& state, std::vector<float>* out) {
    int history = 0;
    for (const uint8_t byte : state) history = history * 7 + byte;
    const int label = static_cast<int>(std::max_element(in.begin(), in.end()) - in.begin());
    (*out)[0] = static_cast<float>((history * 31 + label * 17) % 97) / 97.0f;
    (*out)[1] = 0;
  });
  auto joint = std::make_unique<FakeInferenceRunner>(labels, labels, 0);
  joint->AddAuxInput(kJointLayerName, 2);
  joint->set_step([labels](const std::vector<float>& in, const std::vector<float>& aux,
                           const std::vector<uint8_t>&, std::vector<float>* out) {
    for (int i = 0; i < labels; ++i) (*out)[i] = 4 * in[i] + aux[0] * static_cast<float>(i % 3);
  });
  KefoRnnFstDecoderParams model_params;
  model_params.set_sos_id(0);
  model_params.set_cost_scale(1);
  return std::make_unique<KefoRnntModel>(model_params, std::move(decoder), std::move(joint));
}

// A long utterance the model does not know: on every third frame it finds
// a label cheaper than the blank after every label it emits, elsewhere the
// blank wins. A frame's label steps stop at kMaxLabelStepsPerFrame instead
// of going on without end, every frame due for a collection collects (also
// one that ended at its first step), and a collection keeps what the live
// hypotheses reach, not every history below one that stays in the beam:
// the label tree's records stay few however many frames go by.
TEST(DualSearchSpaceTest, ALongUtteranceTheModelDoesNotKnowKeepsTheLabelTreeSmall) {
  constexpr int kModelLabels = 6;
  constexpr int kFrames = 500;
  constexpr int kInterval = 10;
  // One state, final, looping on every label with a word each.
  auto fst = std::make_unique<fst::StdVectorFst>();
  fst->AddState();
  fst->SetStart(0);
  fst->SetFinal(0, fst::StdArc::Weight::One());
  for (int label = 1; label < kModelLabels; ++label) {
    fst->AddArc(0, fst::StdArc(label, 10 + label, 0.0f, 0));
  }
  std::mt19937 random(7);
  std::uniform_int_distribution<int> favoured(1, kModelLabels - 1);
  std::vector<std::vector<float>> rows(kFrames, std::vector<float>(kModelLabels, 0.0f));
  for (int t = 0; t < kFrames; ++t) {
    rows[t][0] = t % 3 == 0 ? 0.7f : 1.0f;
    rows[t][favoured(random)] = t % 3 == 0 ? 1.0f : 0.6f;
  }
  for (const auto strategy :
       {DualSearchParams::ALL_LABEL_SYNCHRONOUS, DualSearchParams::BEST_FIRST}) {
    SCOPED_TRACE(DualSearchParams::ExpansionStrategy_Name(strategy));
    RnntRig rig(fst.get(), HistoryRnntModel(kModelLabels), rows);
    FstSearchParams params = RnntRig::SearchParams(false);
    params.set_local_beam(8);
    params.set_max_arcs(40);
    params.set_histogram_scale(10);
    params.set_garbage_collect_interval(kInterval);
    DualSearchParams* dual = params.MutableExtension(DualSearchParams::id);
    dual->set_strategy(strategy);
    dual->set_max_labels(4);
    dual->set_max_relative_expansion_cost(6);
    ASSERT_TRUE(rig.space->Initialize(params).ok());
    auto* tree = static_cast<internal::KefoRnntStateSpace*>(rig.space->model_state_space());
    rig.space->Reset();
    int most_live = 0;
    for (int t = 0; t < kFrames; ++t) {
      rig.space->ProcessFrame(DecoderFrame(t, 0));
      ASSERT_GT(rig.space->NumActiveStates(), 0);
      if (t >= 2 && t % kInterval == 0) most_live = std::max(most_live, tree->num_live_states());
    }
    // Here the tree holds at most about 1,700 (label-synchronous) and 3,700
    // (best-first) records after a collection, and makes at most 5,000 and
    // 7,700 in all; keeping every history below a live record held 23,000
    // and 15,000 by frame 500, growing all the time, and collecting only on
    // frames that took a second label step held 6,700.
    EXPECT_LE(most_live, 4500);
    EXPECT_LE(tree->num_states(), 10000);
    std::vector<Trace*> entries;
    float best = 0, final_cost = 0;
    EXPECT_TRUE(rig.space->GetResult(true, &entries, &best, &final_cost));
  }
}

}  // namespace
}  // namespace speech_decoder
