// Seeds of the compose-replace fuzzer: graphs of every file version, with and
// without part of their expansion stored, and constant accumulator blocks.
#include <sstream>

#include "fuzz/fuzz_support.h"
#include "speech/fst/prewalk/compose-replace-test-util.h"
#include "speech/fst/prewalk/compose-replace-compact.h"
#include "speech/portable/fst/compact/const_accumulator_data.h"
#include "speech/portable/fst/compact/testing/compact_reachable_builder.h"

std::vector<fuzz::Seed> fuzz::Seeds() {
  using compose_replace_testing::BuildGraph;
  using compose_replace_testing::ExpandStates;
  std::vector<Seed> seeds;
  const auto parts = compose_replace_testing::MakeParts();
  {
    // Nothing is expanded, so the three versions differ in file layout and not in stored states.
    const auto graph = BuildGraph(parts);
    seeds.emplace_back("graph_v3", compose_replace_testing::Image(*graph));
    seeds.emplace_back("graph_v1", compose_replace_testing::OldImage(*graph, 1));
    seeds.emplace_back("graph_v2", compose_replace_testing::OldImage(*graph, 2));
  }
  {
    // A separate graph, since expanding the one above would put states into the images of all
    // three versions.
    const auto graph = BuildGraph(parts);
    ExpandStates(*graph, 6);
    seeds.emplace_back("graph_expanded", compose_replace_testing::Image(*graph));
    // Each damaged image reaches a different component check, which random changes to a valid
    // image would seldom hit.
    for (const auto& damaged : compose_replace_testing::DamagedComponentImages(*graph)) {
      seeds.emplace_back("damaged_" + damaged.name, damaged.image);
    }
  }
  for (const bool align : {false, true}) {
    // Only states with at least 4 arcs get running sums, one for every 2 arcs, which is finer than
    // the (10, 1) setting's limit of 10 arcs would allow for small states.
    nlp_fst::FastLogAccumulator<nlp_fst::StdArc> accumulator(4, 2);
    accumulator.Init(parts.root);
    const speech::ConstFastLogAccumulatorData table(*accumulator.GetData());
    std::ostringstream strm;
    nlp_fst::FstWriteOptions opts("seed");
    // The fuzzer reads the input in both READ and MAP mode, so both layouts are supplied.
    opts.align = align;
    table.Write(strm, opts);
    seeds.emplace_back(align ? "accumulator_aligned" : "accumulator", strm.str());
  }
  {
    // The compact-left container, and its left FST's reachability block.
    const auto unweighted = compose_replace_testing::MakeParts(/*weighted_lexicon=*/false);
    const auto left = compact_testing::CompactConstOf(*unweighted.left);
    const auto pairs = compose_replace_testing::Pairs(unweighted);
    using G = nlp_fst::CompactComposeReplaceFst;
    G::AccumulatorPairs accumulators;
    // The graph takes one accumulator per pair under the same label, each initialised on that
    // pair's FST, the root included.
    for (const auto& [label, fst] : pairs) {
      auto* accumulator = new G::Accumulator(10, 1);
      accumulator->Init(*fst);
      accumulators.emplace_back(label, accumulator);
    }
    G::Options opts;
    opts.root = compose_replace_testing::kRootLabel;
    G graph(*left, pairs, opts, new G::Store(nlp_fst::CacheOptions()), new G::StateTable(),
            new G::ReplaceStateTable(pairs, compose_replace_testing::kRootLabel), accumulators);
    ExpandStates(graph, 6);
    std::ostringstream image;
    graph.Write(image, nlp_fst::FstWriteOptions());
    seeds.emplace_back("compact_left_graph", image.str());
    for (const bool align : {false, true}) {
      nlp_fst::FstWriteOptions wopts("seed");
      wopts.align = align;
      std::ostringstream block;
      // Written without the container around it, because the fuzzer reads a reachability block
      // from the first byte of its input.
      left->GetAddOn()->Second()->Write(block, wopts);
      seeds.emplace_back(align ? "reachable_aligned" : "reachable", block.str());
    }
  }
  return seeds;
}
