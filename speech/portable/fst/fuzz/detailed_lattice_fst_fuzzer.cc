// Feeds arbitrary bytes, as the file of an FST of detailed lattice arcs, to
// ReadDetailedLatticeFst (the header check, then OpenFst's generic read by
// the registered "vector" type and the weight's reader). Nothing may crash;
// an FST that reads must answer every state, arc and weight, write, and read
// back from what it wrote with the same states, arcs and details.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "speech/portable/fst/detailed_lattice_fst.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

struct Counts {
  int64_t states = 0;
  int64_t arcs = 0;
  size_t info_bytes = 0;
};

Counts Walk(const fst::Fst<speech::DetailedLatticeArc>& lattice) {
  Counts c;
  for (fst::StateIterator<fst::Fst<speech::DetailedLatticeArc>> s(lattice);
       !s.Done(); s.Next()) {
    ++c.states;
    c.info_bytes += lattice.Final(s.Value()).info().ByteSizeLong();
    for (fst::ArcIterator<fst::Fst<speech::DetailedLatticeArc>> a(
             lattice, s.Value());
         !a.Done(); a.Next()) {
      ++c.arcs;
      c.info_bytes += a.Value().weight.info().ByteSizeLong();
    }
  }
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FLAGS_fst_error_fatal = false;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(
      std::string(reinterpret_cast<const char*>(data), size));
  std::unique_ptr<fst::Fst<speech::DetailedLatticeArc>> lattice =
      speech::ReadDetailedLatticeFst(in, "fuzz");
  if (lattice == nullptr) return 0;
  const Counts read = Walk(*lattice);
  // Written back without its symbol tables: OpenFst keeps symbol tables with
  // duplicate symbols as they read, and writes them inconsistently.
  speech::DetailedLatticeFst copy(*lattice);
  copy.SetInputSymbols(nullptr);
  copy.SetOutputSymbols(nullptr);
  std::ostringstream out;
  Require(copy.Write(out, fst::FstWriteOptions("fuzz")));
  std::istringstream again(out.str());
  std::unique_ptr<fst::Fst<speech::DetailedLatticeArc>> back =
      speech::ReadDetailedLatticeFst(again, "fuzz again");
  Require(back != nullptr);
  const Counts reread = Walk(*back);
  Require(reread.states == read.states && reread.arcs == read.arcs &&
          reread.info_bytes == read.info_bytes);
  return 0;
}
