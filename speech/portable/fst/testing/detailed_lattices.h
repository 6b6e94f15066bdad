// Test, benchmark and fuzz-seed helper: small detailed lattices written by
// the FST's own writer.
#ifndef SPEECH_PORTABLE_FST_TESTING_DETAILED_LATTICES_H_
#define SPEECH_PORTABLE_FST_TESTING_DETAILED_LATTICES_H_

#include <memory>
#include <sstream>
#include <string>

#include "speech/portable/fst/detailed_lattice_fst.h"

namespace speech {
namespace testing {

inline DetailedArcInfo InfoWithLm(int index, float cost) {
  DetailedArcInfo info;
  RescoringLmInfo* lm = info.add_rescoring_lm_info();
  lm->set_rescoring_lm_index(index);
  lm->set_weight(cost);
  return info;
}

// Three states in a row: an arc with details (labels 3:4), an arc without
// (5:5), and a final weight with an LM cost and a SECOND pass; with symbol
// tables when asked.
inline std::unique_ptr<DetailedLatticeFst> SampleDetailedLattice(
    bool with_symbols) {
  using Weight = DetailedLatticeWeight;
  auto fst = std::make_unique<DetailedLatticeFst>();
  fst->AddState();
  fst->AddState();
  fst->AddState();
  fst->SetStart(0);
  fst->AddArc(0, DetailedLatticeArc(
                     3, 4,
                     Weight(nlp_fst::StdLatticeWeight(1.25, 2.5, 0, 7),
                            InfoWithLm(0, 2.5)),
                     1));
  fst->AddArc(1, DetailedLatticeArc(5, 5, Weight(0.5, 0.75, 7, 12), 2));
  DetailedArcInfo final_info = InfoWithLm(1, 0.5);
  WeightModificationPass* pass = final_info.add_rescoring_pass();
  pass->set_name(SECOND);
  pass->set_rescoring_lm_index(1);
  pass->set_base_weight(1);
  pass->set_rescored_weight(0.5);
  fst->SetFinal(2, Weight(nlp_fst::StdLatticeWeight(0, 0.5, 12, 12),
                          final_info));
  if (with_symbols) {
    fst::SymbolTable symbols("words");
    symbols.AddSymbol("<eps>", 0);
    symbols.AddSymbol("a", 3);
    symbols.AddSymbol("b", 4);
    symbols.AddSymbol("c", 5);
    fst->SetInputSymbols(&symbols);
    fst->SetOutputSymbols(&symbols);
  }
  return fst;
}

// The bytes of fst in OpenFst's vector form.
inline std::string WrittenLattice(const DetailedLatticeFst& fst) {
  std::ostringstream out;
  fst.Write(out, fst::FstWriteOptions("lattice"));
  return out.str();
}

}  // namespace testing
}  // namespace speech

#endif  // SPEECH_PORTABLE_FST_TESTING_DETAILED_LATTICES_H_
