#include "speech/portable/fst/nbest.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "speech/portable/core/test_log_capture.h"

namespace nlp_fst {
namespace {

constexpr float kTie = 1.0f / 1024;

// A path as the tests compare it: output labels without epsilons, and cost.
using Labels = std::vector<int>;
struct Path {
  Labels olabels;
  float cost;
};

// Builds an FST over states 0..n-1 (start 0) from (from, olabel, cost, to)
// arcs and (state, cost) final weights; input labels equal output labels.
struct ArcSpec {
  int from;
  int olabel;
  float cost;
  int to;
};

template <class A>
typename A::Weight MakeWeight(float cost);
template <>
TropicalWeight MakeWeight<StdArc>(float cost) {
  return TropicalWeight(cost);
}
template <>
StdLatticeWeight MakeWeight<StdLatticeArc>(float cost) {
  // Split the cost over both components so that totals are what counts.
  return StdLatticeWeight(cost * 0.75f, cost * 0.25f, 0, 0);
}

template <class A>
VectorFst<A> MakeFst(int num_states, const std::vector<ArcSpec>& arcs,
                     const std::vector<std::pair<int, float>>& finals) {
  VectorFst<A> fst;
  for (int s = 0; s < num_states; ++s) fst.AddState();
  if (num_states > 0) fst.SetStart(0);
  for (const ArcSpec& a : arcs) {
    fst.AddArc(a.from, A(a.olabel, a.olabel, MakeWeight<A>(a.cost), a.to));
  }
  for (const auto& f : finals) fst.SetFinal(f.first, MakeWeight<A>(f.second));
  return fst;
}

template <class A>
Path ToPath(const std::vector<A>& arcs) {
  Path path{{}, 0};
  typename A::Weight w = A::Weight::One();
  for (const A& arc : arcs) {
    if (arc.olabel != 0) path.olabels.push_back(arc.olabel);
    w = Times(w, arc.weight);
  }
  path.cost = w.Value();
  return path;
}

// Up to `k` paths taken from ComputeNextPath with an output vector.
template <class A>
std::vector<Path> NextPaths(NbestFst<A>* nbest, int k) {
  std::vector<Path> paths;
  std::vector<A> arcs;
  for (int i = 0; i < k; ++i) {
    nbest->ComputeNextPath(&arcs);
    if (arcs.empty()) break;
    paths.push_back(ToPath(arcs));
  }
  return paths;
}

// The reference: OpenFst's unique n-shortest paths over the output
// projection with tropical costs (a lattice weight costs its total).
template <class A>
std::vector<Path> ReferencePaths(const VectorFst<A>& fst, int k) {
  VectorFst<StdArc> acceptor;
  for (StateIterator<VectorFst<A>> siter(fst); !siter.Done(); siter.Next()) acceptor.AddState();
  acceptor.SetStart(fst.Start());
  for (StateIterator<VectorFst<A>> siter(fst); !siter.Done(); siter.Next()) {
    const auto s = siter.Value();
    if (fst.Final(s) != A::Weight::Zero()) acceptor.SetFinal(s, fst.Final(s).Value());
    for (ArcIterator<VectorFst<A>> aiter(fst, s); !aiter.Done(); aiter.Next()) {
      const A& arc = aiter.Value();
      acceptor.AddArc(s, StdArc(arc.olabel, arc.olabel, arc.weight.Value(), arc.nextstate));
    }
  }
  RmEpsilon(&acceptor);
  VectorFst<StdArc> shortest;
  ShortestPath(acceptor, &shortest, k, /*unique=*/true);
  std::vector<Path> paths;
  if (shortest.Start() == kNoStateId) return paths;
  // The result is a tree below the start state: one chain per path.
  std::vector<std::pair<StdArc::StateId, Path>> stack = {{shortest.Start(), Path{{}, 0}}};
  while (!stack.empty()) {
    auto [s, path] = stack.back();
    stack.pop_back();
    if (shortest.Final(s) != TropicalWeight::Zero()) {
      Path done = path;
      done.cost += shortest.Final(s).Value();
      paths.push_back(done);
    }
    for (ArcIterator<VectorFst<StdArc>> it(shortest, s); !it.Done(); it.Next()) {
      Path next = path;
      if (it.Value().olabel != 0) next.olabels.push_back(it.Value().olabel);
      next.cost += it.Value().weight.Value();
      stack.push_back({it.Value().nextstate, next});
    }
  }
  return paths;
}

template <class A>
class NbestFstTypedTest : public ::testing::Test {};
using ArcTypes = ::testing::Types<StdArc, StdLatticeArc>;
TYPED_TEST_SUITE(NbestFstTypedTest, ArcTypes);

// Edge cases, one row each: the lattice and the paths expected, best first.
TYPED_TEST(NbestFstTypedTest, EdgeCases) {
  using A = TypeParam;
  struct Case {
    const char* name;
    int num_states;
    std::vector<ArcSpec> arcs;
    std::vector<std::pair<int, float>> finals;
    std::vector<std::pair<Labels, float>> expected;
  };
  const std::vector<Case> cases = {
      {"equal outputs after epsilon removal give one path",
       6,
       {{0, 1, 1, 1}, {1, 0, 1, 2}, {2, 2, 1, 5}, {0, 1, 2, 3}, {3, 2, 0.5, 4}, {4, 0, 0.25, 5}},
       {{5, 0}},
       {{{1, 2}, 2.75f}}},
      // Equal to the queue: the later insert moves up past the earlier one.
      {"costs within 2^-10 are both produced, in heap order",
       2,
       {{0, 1, 1.0f, 1}, {0, 2, 1.0f + kTie / 4, 1}},
       {{1, 0}},
       {{{2}, 1.0f + kTie / 4}, {{1}, 1.0f}}},
      {"final weights count in the path weight",
       3,
       {{0, 1, 1, 1}, {0, 2, 0.5, 2}},
       {{1, 0.25}, {2, 2}},
       {{{1}, 1.25f}, {{2}, 2.5f}}},
      {"empty lattice", 0, {}, {}, {}},
      {"no final state reachable", 3, {{0, 1, 1, 1}}, {{2, 0}}, {}},
      {"a final start state gives the empty path first",
       2,
       {{0, 1, 1, 1}},
       {{0, 0.5}, {1, 0}},
       {{{}, 0.5f}, {{1}, 1.0f}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const VectorFst<A> fst = MakeFst<A>(c.num_states, c.arcs, c.finals);
    NbestFst<A> nbest(fst);
    const std::vector<Path> paths = NextPaths(&nbest, 10);
    ASSERT_EQ(paths.size(), c.expected.size());
    for (size_t i = 0; i < paths.size(); ++i) {
      EXPECT_EQ(paths[i].olabels, c.expected[i].first) << "path " << i;
      EXPECT_NEAR(paths[i].cost, c.expected[i].second, 1e-5) << "path " << i;
    }
    // GetPath reads the same paths back, and fails past the last.
    for (size_t i = 0; i <= paths.size(); ++i) {
      std::vector<A> arcs;
      typename A::Weight w;
      const bool found = nbest.GetPath(static_cast<int>(i), &arcs, &w, false);
      ASSERT_EQ(found, i < paths.size()) << "path " << i;
      if (!found) {
        EXPECT_EQ(w, A::Weight::Zero());
        continue;
      }
      Path read = ToPath(arcs);
      EXPECT_EQ(read.olabels, paths[i].olabels);
      EXPECT_NEAR(w.Value(), paths[i].cost, 1e-5);
    }
  }
}

TYPED_TEST(NbestFstTypedTest, FinalWeightOnlyAndTheOutputVector) {
  using A = TypeParam;
  // Three word arcs, final weight 0.5 on the last state.
  const VectorFst<A> fst =
      MakeFst<A>(4, {{0, 1, 1, 1}, {1, 2, 1, 2}, {2, 3, 1, 3}}, {{3, 0.5}});
  NbestFst<A> nbest(fst);
  std::vector<A> arcs;
  nbest.ComputeNextPath(&arcs);
  ASSERT_EQ(arcs.size(), 4u);
  EXPECT_EQ(arcs[0].olabel, 1);
  EXPECT_EQ(arcs[2].olabel, 3);
  EXPECT_EQ(arcs[3].ilabel, 0);
  EXPECT_EQ(arcs[3].olabel, 0);
  EXPECT_NEAR(arcs[3].weight.Value(), 0.5, 1e-6);

  std::vector<A> path;
  typename A::Weight w;
  ASSERT_TRUE(nbest.GetPath(0, &path, &w, /*final_weight_only=*/true));
  EXPECT_EQ(path.size(), 3u);
  EXPECT_NEAR(w.Value(), 0.5, 1e-6);
  path.clear();
  ASSERT_TRUE(nbest.GetPath(0, &path, &w, /*final_weight_only=*/false));
  EXPECT_NEAR(w.Value(), 3.5, 1e-6);

  // No path is left: the vector stays empty, and the output FST is a chain.
  nbest.ComputeNextPath(&arcs);
  EXPECT_TRUE(arcs.empty());
  EXPECT_EQ(nbest.NumStates(), 4);
  EXPECT_EQ(nbest.NumArcs(nbest.Start()), 1u);
  EXPECT_EQ(nbest.Type(), "vector");
}

// Small random acyclic lattices against OpenFst's unique n-shortest paths.
TYPED_TEST(NbestFstTypedTest, MatchesUniqueShortestPaths) {
  using A = TypeParam;
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> cost(0.0f, 5.0f);
  for (int trial = 0; trial < 200; ++trial) {
    SCOPED_TRACE(trial);
    const int n = 2 + static_cast<int>(rng() % 7);
    std::vector<ArcSpec> arcs;
    for (int s = 0; s + 1 < n; ++s) {
      const int fanout = 1 + static_cast<int>(rng() % 3);
      for (int j = 0; j < fanout; ++j) {
        const int to = s + 1 + static_cast<int>(rng() % (n - s - 1));
        arcs.push_back({s, static_cast<int>(rng() % 4), cost(rng), to});
      }
    }
    std::vector<std::pair<int, float>> finals = {{n - 1, cost(rng)}};
    if (rng() % 2) finals.push_back({static_cast<int>(rng() % n), cost(rng)});
    const VectorFst<A> fst = MakeFst<A>(n, arcs, finals);
    const int k = 1 + static_cast<int>(rng() % 6);

    NbestFst<A> nbest(fst);
    std::vector<Path> got = NextPaths(&nbest, k);
    std::vector<Path> want = ReferencePaths(fst, k);
    auto by_labels = [](const Path& a, const Path& b) { return a.olabels < b.olabels; };
    std::sort(got.begin(), got.end(), by_labels);
    std::sort(want.begin(), want.end(), by_labels);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].olabels, want[i].olabels);
      EXPECT_NEAR(got[i].cost, want[i].cost, kTie);
    }
  }
}

using NbestFstDeathTest = ::testing::Test;

TEST(NbestFstDeathTest, CyclicInputAndSafeCopyAreFatal) {
  const VectorFst<StdArc> cyclic = MakeFst<StdArc>(2, {{0, 1, 1, 1}, {1, 2, 1, 0}}, {{1, 0}});
  EXPECT_DEATH(NbestFst<StdArc>{cyclic}, "Check failed: TopSort\\(&fst_\\)");
  const VectorFst<StdArc> line = MakeFst<StdArc>(2, {{0, 1, 1, 1}}, {{1, 0}});
  NbestFst<StdArc> nbest(line);
  EXPECT_DEATH(delete nbest.Copy(true), "reset is not yet implemented");
  std::vector<StdArc> not_empty(1);
  TropicalWeight w;
  EXPECT_DEATH(nbest.GetPath(0, &not_empty, &w, false), "parcs->size\\(\\) == 0");
}

// Two paths over a fan; the second needs a fifth path node. At the bound
// the search stops with a WARNING that names it; one node more, or the
// default bound, finds both paths without a word.
TEST(NbestFstTest, PathNodeBoundWarnsWhenReached) {
  const VectorFst<StdArc> fan = MakeFst<StdArc>(2, {{0, 1, 0, 1}, {0, 2, 1, 1}}, {{1, 0}});
  struct Case {
    size_t bound;
    size_t paths;
    bool warned;
  };
  for (const Case& c : std::vector<Case>{{4, 1, true},
                                         {5, 2, false},
                                         {NbestFst<StdArc>::Impl::kDefaultMaxPathNodes, 2, false}}) {
    SCOPED_TRACE(c.bound);
    speech::TestLogCapture log;
    NbestFst<StdArc> nbest(fan, c.bound);
    EXPECT_EQ(NextPaths(&nbest, 3).size(), c.paths);
    const std::string text = log.Text();
    EXPECT_EQ(text.find("n-best search stopped at its bound of " + std::to_string(c.bound) +
                        " path nodes, 1 path(s) found") != std::string::npos,
              c.warned)
        << text;
  }
}

TEST(NbestFstTest, CopiesShareTheComputedPaths) {
  const VectorFst<StdArc> fst = MakeFst<StdArc>(2, {{0, 1, 1, 1}, {0, 2, 2, 1}}, {{1, 0}});
  NbestFst<StdArc> nbest(fst);
  std::unique_ptr<NbestFst<StdArc>> copy(nbest.Copy());
  nbest.ComputeNextPath(nullptr);
  std::vector<StdArc> arcs;
  TropicalWeight w;
  ASSERT_TRUE(copy->GetPath(0, &arcs, &w, false));
  EXPECT_EQ(arcs[0].olabel, 1);
}

}  // namespace
}  // namespace nlp_fst
