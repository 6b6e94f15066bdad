// The generators behind CreateWordLatticeGenerator, included only by the
// translation units that instantiate them (OpenFst's post-processing
// algorithms are heavy to compile).
#ifndef SPEECH_DECODER2_INTERNAL_WORD_LATTICE_GENERATOR_INL_H_
#define SPEECH_DECODER2_INTERNAL_WORD_LATTICE_GENERATOR_INL_H_

#include <type_traits>

#include "speech/decoder2/internal/word_lattice_generator.h"
#include "speech/portable/fst/lattice_arc.h"
#include "speech/portable/fst/nlp_fst.h"

namespace speech_decoder {
namespace internal {

// Tolerance shared by shortest distance, epsilon removal, pruning, determinisation and
// minimisation. It is a power of two, so float holds it exactly.
constexpr float kLatticeDelta = 1.0f / 1024;

// The weight of an FST arc, and a threshold of `beam`, per FST arc type.
template <typename FstArc>
struct GeneratorWeights;

template <>
struct GeneratorWeights<nlp_fst::StdLatticeArc> {
  using Weight = nlp_fst::StdLatticeWeight;
  template <typename Arc>
  static Weight ArcWeight(const Arc& a, const WordLatticeState& source,
                          const WordLatticeState& dest) {
    // Frames stay absolute here: an arc from a state at frame 10 to one at frame 25 carries 10 and
    // 25.
    return Weight(a.acoustic, a.graph, source.frame, dest.frame);
  }
  // The whole beam goes into the first cost and 0 into the second, so the two add up to the beam.
  static Weight Threshold(float beam) { return Weight(beam, 0, 0, 0); }
};

template <>
struct GeneratorWeights<speech::LatticeDurationArc> {
  using Weight = speech::TropicalLatticeDurationWeight;
  using Cost = fst::TropicalWeightTpl<float>;
  template <typename Arc>
  static Weight ArcWeight(const Arc& a, const WordLatticeState& source,
                          const WordLatticeState& dest) {
    // Keeps only the length, 15 for an arc from frame 10 to 25. Lengths can be added when arcs are
    // joined; the absolute start is worked out again in WriteOutput.
    return Weight(Cost(a.acoustic), Cost(a.graph), dest.frame - source.frame);
  }
  static Weight Threshold(float beam) {
    return Weight(Cost(beam), Cost(0), 0);
  }
};

// Writes *output from a lattice over FstArc.
inline void WriteOutput(const fst::VectorFst<nlp_fst::StdLatticeArc>& lattice,
                        LatticeFst* output) {
  *output = lattice;
}

// Turns lengths back into frames. The duration part of the shortest distance to a state is taken
// as that state's frame: with a distance of 10, an arc of duration 15 gets frames 10 to 25.
inline void WriteOutput(const fst::VectorFst<speech::LatticeDurationArc>& lattice,
                        LatticeFst* output) {
  using speech::TropicalLatticeDurationWeight;
  std::vector<TropicalLatticeDurationWeight> distance;
  // The false argument asks for distances from the start state, not to the final states; only
  // those give start frames.
  fst::ShortestDistance(lattice, &distance, false, kLatticeDelta);
  output->DeleteStates();
  output->SetInputSymbols(lattice.InputSymbols());
  output->SetOutputSymbols(lattice.OutputSymbols());
  // All states are added before any arc, in the same order, so the ids match those of the lattice
  // and arc.nextstate can be copied unchanged.
  for (int32_t s = 0; s < lattice.NumStates(); ++s) output->AddState();
  output->SetStart(lattice.Start());
  for (int32_t s = 0; s < lattice.NumStates(); ++s) {
    // Every state of a connected lattice has a distance; the check guards
    // against reading past the table.
    CHECK_LT(static_cast<size_t>(s), distance.size()) << "distance";
    const int32_t start = distance[s].Duration();
    for (fst::ArcIterator<fst::VectorFst<speech::LatticeDurationArc>> it(
             lattice, s);
         !it.Done(); it.Next()) {
      const speech::LatticeDurationArc& arc = it.Value();
      output->AddArc(
          s, nlp_fst::StdLatticeArc(
                 arc.ilabel, arc.olabel,
                 nlp_fst::StdLatticeWeight(arc.weight.Value1().Value(),
                                           arc.weight.Value2().Value(), start,
                                           start + arc.weight.Duration()),
                 arc.nextstate));
    }
    // Zero marks a state that is not final and is mapped to the Zero of the output weight
    // explicitly. A real final weight keeps its two costs and gets frames 0 and 0.
    const TropicalLatticeDurationWeight final_weight = lattice.Final(s);
    if (final_weight == TropicalLatticeDurationWeight::Zero()) {
      output->SetFinal(s, nlp_fst::StdLatticeWeight::Zero());
    } else {
      output->SetFinal(s, nlp_fst::StdLatticeWeight(
                              final_weight.Value1().Value(),
                              final_weight.Value2().Value(), 0, 0));
    }
  }
}

// Arc must be the record type of the construction the states come from, because their untyped arc
// lists are cast to it. FstArc selects the weights used during post-processing. Finish alters fst_
// in place.
template <typename FstArc, typename Arc>
class WordLatticeGeneratorTpl : public WordLatticeGenerator {
 public:
  using Weights = GeneratorWeights<FstArc>;
  using Weight = typename FstArc::Weight;

  // Calls share states_ and fst_, so final states with a common history share its copied part, and
  // a state copied by an earlier call is not expanded again.
  void AddFinalState(WordLatticeState* state) override {
    CopyLatticePaths<Arc>(
        state, &states_, Weight::One(),
        [](const Arc& a, const WordLatticeState& source,
           const WordLatticeState& dest) {
          return Weights::ArcWeight(a, source, dest);
        },
        &fst_);
  }

  bool Finish(const WordLatticeBacktraceParams& params, LatticeFst* output,
              float beam) override {
    // A start is set only when copying reaches a frame 0 state without incoming arcs, so this also
    // catches a generator that was given no final state.
    if (fst_.Start() == fst::kNoStateId) {
      LOG(ERROR) << "no start state found";
      return false;
    }
    // These properties are declared, not computed. The lattice is an acceptor unless arcs have
    // their own input label, since WordLatticeArc returns olabel as its input label.
    uint64_t properties = fst::kAcyclic | fst::kWeighted;
    if (!std::is_same_v<Arc, InputLatticeArc>) properties |= fst::kAcceptor;
    fst_.SetProperties(properties, properties);
    const float final_beam = params.has_final_beam() ? params.final_beam()
                                                     : beam;
    const Weight threshold = Weights::Threshold(final_beam);
    // RmEpsilon applies the threshold itself, so a separate Prune is needed only when epsilons
    // stay.
    if (params.remove_epsilon()) {
      fst::RmEpsilon(&fst_, /*connect=*/true, threshold, fst::kNoStateId,
                     kLatticeDelta);
    } else {
      fst::Prune(&fst_, threshold, fst::kNoStateId, kLatticeDelta);
    }
    if (params.determinize()) {
      // The state limit is taken after pruning: 100 remaining states allow about 400, which bounds
      // the growth determinisation can cause. The 0 is the subsequential label.
      const fst::DeterminizeOptions<FstArc> options(
          kLatticeDelta, threshold, 4 * fst_.NumStates(), 0,
          fst::DETERMINIZE_FUNCTIONAL);
      fst::VectorFst<FstArc> determinized;
      fst::Determinize(fst_, &determinized, options);
      fst_ = determinized;
      // Nested here because minimisation expects a deterministic input; minimize without
      // determinize has no effect.
      if (params.minimize()) {
        fst::Minimize(&fst_, static_cast<fst::MutableFst<FstArc>*>(nullptr),
                      kLatticeDelta);
      }
    }
    WriteOutput(fst_, output);
    return true;
  }

 private:
  fst::VectorFst<FstArc> fst_;
  LatticeStateMap<WordLatticeState> states_;
};

}  // namespace internal
}  // namespace speech_decoder

#endif  // SPEECH_DECODER2_INTERNAL_WORD_LATTICE_GENERATOR_INL_H_
