// Twiddler parameters (vesko.Params in wire format carrying
// NgramTwiddlerParams) built into an "NgramTwiddler" session resource, then
// walked as a TWIDDLER_LM and matched against a small lattice.
#include <any>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/twiddler/ngram_twiddler_rescoring_lm.h"
#include "speech/vesko3/twiddler/ngram_twiddler_resource.h"

namespace {

// Shared resources the parameters may name: an FST "fst" and a vocabulary
// "vocabulary" that swaps labels 1 and 2.
class SwapVocabulary : public speech_decoder::Vocabulary {
 public:
  SwapVocabulary() : Vocabulary(0) { label_pairs_ = {{1, 2}, {2, 1}}; }
};

vesko::ResourceManager* Shared() {
  // Built on the first input and kept for the life of the process, so later inputs don't pay for
  // it again.
  static vesko::ResourceManager* shared = [] {
    auto* m = new vesko::ResourceManager;
    auto fst = std::make_shared<nlp_fst::StdVectorFst>();
    // A single state that is both start and final, with a loop on label 1 of weight -1.
    fst->SetStart(fst->AddState());
    fst->SetFinal(0, 0);
    fst->AddArc(0, nlp_fst::StdArc(1, 1, -1, 0));
    m->StoreResource("fst", std::any(std::shared_ptr<const nlp_fst::StdFst>(fst)));
    m->StoreResource("vocabulary",
                     std::any(std::shared_ptr<const speech_decoder::Vocabulary>(
                         new SwapVocabulary)));
    return m;
  }();
  return shared;
}

}  // namespace

// Inputs that don't parse or don't build a usable model return 0 early, as libFuzzer expects for
// an ordinary run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesko::Params params;
  if (!params.ParseFromArray(data, static_cast<int>(size))) return 0;
  vesko::ResourceManager session;
  // The session manager is new for each input, while the parent supplies the shared "fst" and
  // "vocabulary".
  session.set_parent(Shared());
  vesko::NgramTwiddlerSessionResourceBuilder builder;
  if (builder.Build("twiddler", params, &session).IsError()) return 0;
  const nlp_fst::StdFst* twiddler = nullptr;
  if (session.GetResource("twiddler", &twiddler).IsError()) return 0;
  // Works on the pointer obtained from session, which is declared earlier and so destroyed later.
  vesko::NgramTwiddlerRescoringLm lm(twiddler);
  if (lm.Init(speech_decoder::RescoringLmParams()).IsError() || !lm.IsValid()) {
    return 0;
  }
  int32_t history = lm.InitialHistory();
  // Labels 1 and 2 are the swapped pair, 3 and 7 lie outside it, and 1 comes again after other
  // labels.
  for (int32_t label : {1, 2, 3, 1, 7}) {
    speech_decoder::RescoringWeights weights;
    // Preset so that next has a defined value whatever Transition does with it.
    int32_t next = history;
    history = lm.Transition(history, label, &weights, &next, 0)
                  ? next
                  : lm.FallbackHistory();
  }
  // Three states in a row with three parallel arcs per step, which makes nine two-word paths.
  nlp_fst::VectorFst<nlp_fst::StdLatticeArc> lattice;
  lattice.SetStart(lattice.AddState());
  lattice.AddState();
  lattice.AddState();
  for (int32_t word : {1, 2, 3}) {
    lattice.AddArc(0, nlp_fst::StdLatticeArc(word, word,
                                             nlp_fst::StdLatticeWeight::One(), 1));
    lattice.AddArc(1, nlp_fst::StdLatticeArc(word, word,
                                             nlp_fst::StdLatticeWeight::One(), 2));
  }
  lattice.SetFinal(2, nlp_fst::StdLatticeWeight::One());
  // The result is ignored; the call is made to exercise the matching code.
  lm.MatchesFst(lattice);
  return 0;
}
