// The first k distinct-output paths of word lattices: NbestFst (standard and
// lattice arcs) beside OpenFst's unique n-shortest paths on the same lattices
// with tropical costs. A lattice is a random DAG of 20 word positions with
// words from a vocabulary of 50 and random costs, so that many paths share
// their words.
#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "benchmark/benchmark.h"
#include "speech/portable/fst/nbest.h"

namespace nlp_fst {
namespace {

template <class A>
typename A::Weight CostWeight(float cost);
template <>
TropicalWeight CostWeight<StdArc>(float cost) {
  return TropicalWeight(cost);
}
template <>
StdLatticeWeight CostWeight<StdLatticeArc>(float cost) {
  return StdLatticeWeight(cost * 0.7f, cost * 0.3f, 0, 0);
}

// About `num_arcs` arcs over 20 word positions: m states per position, each
// with an arc to every state of the next position, so m * m alternatives
// between two positions.
template <class A>
VectorFst<A> Lattice(int num_arcs) {
  constexpr int kPositions = 20;
  const int m = std::max(1, static_cast<int>(std::lround(std::sqrt(num_arcs / kPositions))));
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> cost(0.0f, 4.0f);
  VectorFst<A> fst;
  const int start = fst.AddState();
  fst.SetStart(start);
  std::vector<int> previous = {start};
  for (int p = 0; p < kPositions; ++p) {
    std::vector<int> current;
    const int width = p + 1 == kPositions ? 1 : m;
    for (int j = 0; j < width; ++j) current.push_back(fst.AddState());
    for (int from : previous) {
      for (int to : current) {
        const int word = 1 + static_cast<int>(rng() % 50);
        fst.AddArc(from, A(word, word, CostWeight<A>(cost(rng)), to));
      }
    }
    previous = current;
  }
  fst.SetFinal(previous[0], A::Weight::One());
  return fst;
}

template <class A>
size_t CountArcs(const VectorFst<A>& fst) {
  size_t n = 0;
  for (int s = 0; s < fst.NumStates(); ++s) n += fst.NumArcs(s);
  return n;
}

template <class A>
void BM_NbestFst(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  const VectorFst<A> lattice = Lattice<A>(static_cast<int>(state.range(1)));
  std::vector<A> path;
  for (auto _ : state) {
    NbestFst<A> nbest(lattice);
    for (int i = 0; i < k; ++i) {
      nbest.ComputeNextPath(&path);
      if (path.empty()) break;
    }
    benchmark::DoNotOptimize(nbest.NumStates());
  }
  state.counters["arcs"] = static_cast<double>(CountArcs(lattice));
}

void BM_OpenFstUniqueShortest(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  const VectorFst<StdArc> lattice = Lattice<StdArc>(static_cast<int>(state.range(1)));
  for (auto _ : state) {
    VectorFst<StdArc> shortest;
    ShortestPath(lattice, &shortest, k, /*unique=*/true);
    benchmark::DoNotOptimize(shortest.NumStates());
  }
  state.counters["arcs"] = static_cast<double>(CountArcs(lattice));
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int arcs : {100, 1000, 10000}) {
    for (int k : {1, 10, 30}) b->Args({k, arcs});
  }
  b->ArgNames({"k", "arcs"})->Unit(benchmark::kMicrosecond);
}

BENCHMARK_TEMPLATE(BM_NbestFst, StdLatticeArc)->Apply(Sizes);
BENCHMARK_TEMPLATE(BM_NbestFst, StdArc)->Apply(Sizes);
BENCHMARK(BM_OpenFstUniqueShortest)->Apply(Sizes);

}  // namespace
}  // namespace nlp_fst
