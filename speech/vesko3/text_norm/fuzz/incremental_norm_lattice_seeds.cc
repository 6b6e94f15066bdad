// Seeds of the incremental normalization lattice fuzzer: lattices over the
// fuzzer's words written by OpenFst's writer (two competing paths with
// sentence markers and tags, one word, an empty lattice).
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "speech/portable/fst/nlp_fst.h"

namespace {

using nlp_fst::StdLatticeArc;
using nlp_fst::StdLatticeWeight;

struct Arc {
  int label;
  uint32_t start, end;
};

std::string Written(const std::vector<std::vector<Arc>>& paths) {
  nlp_fst::VectorFst<StdLatticeArc> lattice;
  if (!paths.empty()) lattice.SetStart(lattice.AddState());
  float cost = 1;
  for (const auto& path : paths) {
    int from = 0;
    for (const Arc& a : path) {
      const int to = lattice.AddState();
      lattice.AddArc(from, StdLatticeArc(a.label, a.label,
                                         StdLatticeWeight(cost, cost / 2, a.start, a.end), to));
      from = to;
    }
    lattice.SetFinal(from, StdLatticeWeight::One());
    cost += 1;
  }
  std::ostringstream out;
  lattice.Write(out, nlp_fst::FstWriteOptions());
  return out.str();
}

}  // namespace

std::vector<fuzz::Seed> fuzz::Seeds() {
  // Labels: 1 <S>, 2 </S>, 3 a, 4 b, 5 <t>, 6 </t>.
  return {
      {"two_paths.fst", Written({{{1, 0, 0}, {3, 0, 10}, {4, 10, 20}, {2, 20, 20}},
                                 {{1, 0, 0}, {5, 0, 0}, {4, 0, 10}, {6, 10, 10}, {3, 10, 20}}})},
      {"one_word.fst", Written({{{3, 0, 10}}})},
      {"empty.fst", Written({})},
  };
}
