// Seeds of the compose-replace fuzzer: graphs of every file version, with and
// without part of their expansion stored, and constant accumulator blocks.
#include <sstream>

#include "fuzz/fuzz_support.h"
#include "speech/fst/prewalk/compose-replace-test-util.h"
#include "speech/portable/fst/compact/const_accumulator_data.h"

std::vector<fuzz::Seed> fuzz::Seeds() {
  using compose_replace_testing::BuildGraph;
  using compose_replace_testing::ExpandStates;
  std::vector<Seed> seeds;
  const auto parts = compose_replace_testing::MakeParts();
  {
    const auto graph = BuildGraph(parts);
    seeds.emplace_back("graph_v3", compose_replace_testing::Image(*graph));
    seeds.emplace_back("graph_v1", compose_replace_testing::OldImage(*graph, 1));
    seeds.emplace_back("graph_v2", compose_replace_testing::OldImage(*graph, 2));
  }
  {
    const auto graph = BuildGraph(parts);
    ExpandStates(*graph, 6);
    seeds.emplace_back("graph_expanded", compose_replace_testing::Image(*graph));
    for (const auto& damaged : compose_replace_testing::DamagedComponentImages(*graph)) {
      seeds.emplace_back("damaged_" + damaged.name, damaged.image);
    }
  }
  for (const bool align : {false, true}) {
    nlp_fst::FastLogAccumulator<nlp_fst::StdArc> accumulator(4, 2);
    accumulator.Init(parts.root);
    const speech::ConstFastLogAccumulatorData table(*accumulator.GetData());
    std::ostringstream strm;
    nlp_fst::FstWriteOptions opts("seed");
    opts.align = align;
    table.Write(strm, opts);
    seeds.emplace_back(align ? "accumulator_aligned" : "accumulator", strm.str());
  }
  return seeds;
}
