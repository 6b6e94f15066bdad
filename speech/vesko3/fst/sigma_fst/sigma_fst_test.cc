/*
 * Checks the sigma FST on its own and through composition, the way a decoder would use it.
 * WithEpsilons and Accepts turn a label sequence into the weight the FST gives it, which exercises
 * the matcher's label search and its epsilon loop together. ArcLabels walks the specialised
 * iterator and checks each arc on the way. The range mostly starts after label 10, so that a
 * mix-up between labels and arc positions shows.
 */
#include "speech/vesko3/fst/sigma_fst/sigma_fst.h"

#include <memory>
#include <vector>

#include "gtest/gtest.h"

namespace speech {
namespace {

using nlp_fst::StdArc;
using nlp_fst::StdVectorFst;
using Weight = StdArc::Weight;

// An acceptor of the labels in order, with an epsilon arc before each label
// and one at the end.
StdVectorFst WithEpsilons(const std::vector<int>& labels) {
  // For {11} this builds 0 -eps-> 1 -11-> 2 -eps-> 3 with state 3 final; an empty list gives 0
  // -eps-> 1. The epsilons force composition to hold the sigma FST in place, also before the first
  // label and after the last.
  StdVectorFst fst;
  int state = fst.AddState();
  fst.SetStart(state);
  for (int label : labels) {
    const int after_epsilon = fst.AddState();
    fst.AddArc(state, StdArc(0, 0, Weight::One(), after_epsilon));
    state = fst.AddState();
    fst.AddArc(after_epsilon, StdArc(label, label, Weight::One(), state));
  }
  const int last = fst.AddState();
  fst.AddArc(state, StdArc(0, 0, Weight::One(), last));
  fst.SetFinal(last, Weight::One());
  return fst;
}

// The weight at which the sigma FST accepts the labels, through composition
// with the sigma matcher; Zero when rejected.
Weight Accepts(const SigmaFst& sigma, const std::vector<int>& labels) {
  const StdVectorFst input = WithEpsilons(labels);
  // ComposeFst is computed lazily; copying it into a vector FST expands it in full.
  StdVectorFst composed(nlp_fst::ComposeFst<StdArc>(input, sigma));
  // An empty composition has no start state, and so no entry in the distance vector to look up.
  if (composed.Start() == nlp_fst::kNoStateId) return Weight::Zero();
  std::vector<Weight> distance;
  // In reverse, the distance of a state is the total weight from it to the final states, so the
  // start state's entry is the weight of the whole sequence.
  nlp_fst::ShortestDistance(composed, &distance, /*reverse=*/true);
  return distance.empty() ? Weight::Zero() : distance[composed.Start()];
}

std::vector<int> ArcLabels(const SigmaFst& fst, int state) {
  std::vector<int> labels;
  for (nlp_fst::ArcIterator<SigmaFst> it(fst, state); !it.Done(); it.Next()) {
    EXPECT_EQ(it.Value().ilabel, it.Value().olabel);
    EXPECT_EQ(it.Value().weight, Weight::One());
    // The last state is the target from every state: 0 in the one-state form, 1 in the two-state
    // form.
    EXPECT_EQ(it.Value().nextstate, fst.NumStates() - 1);
    labels.push_back(it.Value().ilabel);
  }
  return labels;
}

TEST(SigmaFstTest, LabelsOfTheRange) {
  const SigmaFst fst(3, 10, false, nullptr);
  EXPECT_EQ(fst.Type(), "sigma_fst");
  EXPECT_EQ(fst.NumStates(), 1);
  EXPECT_EQ(fst.NumArcs(0), 3u);
  EXPECT_EQ(ArcLabels(fst, 0), (std::vector<int>{11, 12, 13}));
  // The generic iterator reaches the same arcs.
  std::vector<int> generic;
  for (nlp_fst::ArcIterator<nlp_fst::Fst<StdArc>> it(fst, 0); !it.Done(); it.Next()) {
    generic.push_back(it.Value().ilabel);
  }
  EXPECT_EQ(generic, (std::vector<int>{11, 12, 13}));
  nlp_fst::ArcIterator<SigmaFst> it(fst, 0);
  // Positions count from 0, so position 2 is label 11 + 2 = 13.
  it.Seek(2);
  EXPECT_EQ(it.Value().ilabel, 13);
  EXPECT_EQ(it.Position(), 2u);
  it.Reset();
  EXPECT_EQ(it.Value().ilabel, 11);

  SigmaFstMatcher matcher(fst, nlp_fst::MATCH_INPUT);
  matcher.SetState(0);
  // These are a negative label, F itself, which lies outside the range, and F+N+1, the first label
  // past its end.
  for (int label : {-1, 10, 14}) EXPECT_FALSE(matcher.Find(label)) << label;
  ASSERT_TRUE(matcher.Find(12));
  EXPECT_EQ(matcher.Value().ilabel, 12);
  matcher.Next();
  EXPECT_TRUE(matcher.Done());
  // The implicit loop carries kNoLabel on the matched side and epsilon on the other, and returns
  // to state 0 as given to SetState.
  ASSERT_TRUE(matcher.Find(0));
  EXPECT_EQ(matcher.Value().ilabel, nlp_fst::kNoLabel);
  EXPECT_EQ(matcher.Value().olabel, 0);
  EXPECT_EQ(matcher.Value().nextstate, 0);
  matcher.Next();
  EXPECT_TRUE(matcher.Done());
}

// With F fixed at 10, the sequences use both ends of the three-label range, 11 and 13, and 14 just
// past it. A given empty weight takes precedence over sigma_plus, which excludes the empty
// sequence only when no weight is given.
TEST(SigmaFstTest, LanguagesThroughComposition) {
  const Weight kEmpty(2.5);
  // A tropical weight of 0 is One, so this case accepts the same weights as plain sigma but keeps
  // two states.
  const Weight kZeroCost(0);
  const struct {
    const char* name;
    int num_labels;
    bool sigma_plus;
    const Weight* empty_weight;
    int num_states;
    Weight empty, one, two, outside;
  } kCases[] = {
      {"sigma", 3, false, nullptr, 1, Weight::One(), Weight::One(), Weight::One(), Weight::Zero()},
      {"sigma plus", 3, true, nullptr, 2, Weight::Zero(), Weight::One(), Weight::One(),
       Weight::Zero()},
      {"empty weight", 3, false, &kEmpty, 2, kEmpty, Weight::One(), Weight::One(), Weight::Zero()},
      {"empty weight with plus", 3, true, &kEmpty, 2, kEmpty, Weight::One(), Weight::One(),
       Weight::Zero()},
      {"empty weight One", 3, false, &kZeroCost, 2, Weight::One(), Weight::One(), Weight::One(),
       Weight::Zero()},
      {"no labels", 0, false, nullptr, 1, Weight::One(), Weight::Zero(), Weight::Zero(),
       Weight::Zero()},
      {"no labels, plus", 0, true, nullptr, 2, Weight::Zero(), Weight::Zero(), Weight::Zero(),
       Weight::Zero()},
      {"negative count", -4, false, nullptr, 1, Weight::One(), Weight::Zero(), Weight::Zero(),
       Weight::Zero()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const SigmaFst fst(c.num_labels, 10, c.sigma_plus, c.empty_weight);
    EXPECT_EQ(fst.NumStates(), c.num_states);
    EXPECT_EQ(fst.Final(fst.NumStates() - 1), Weight::One());
    EXPECT_EQ(Accepts(fst, {}), c.empty);
    EXPECT_EQ(Accepts(fst, {11}), c.one);
    EXPECT_EQ(Accepts(fst, {13, 11}), c.two);
    EXPECT_EQ(Accepts(fst, {11, 14}), c.outside);
  }
}

// Each case expects exactly one of kWeighted and kUnweighted. A weight of One adds the second
// state yet leaves the FST unweighted.
TEST(SigmaFstTest, Properties) {
  const Weight kEmpty(2.5);
  const Weight kOne = Weight::One();
  const struct {
    bool sigma_plus;
    const Weight* empty_weight;
    bool weighted;
  } kCases[] = {
      {false, nullptr, false},
      {true, nullptr, false},
      {false, &kEmpty, true},
      {true, &kEmpty, true},
      {false, &kOne, false},
  };
  const uint64_t kAlways = nlp_fst::kExpanded | nlp_fst::kIDeterministic |
                           nlp_fst::kODeterministic | nlp_fst::kNoIEpsilons |
                           nlp_fst::kNoOEpsilons | nlp_fst::kILabelSorted |
                           nlp_fst::kCyclic | nlp_fst::kTopSorted | nlp_fst::kAccessible |
                           nlp_fst::kCoAccessible;
  for (const auto& c : kCases) {
    const SigmaFst fst(5, 0, c.sigma_plus, c.empty_weight);
    // Properties returns only the masked bits, so equality with the mask means that all of them
    // are set.
    EXPECT_EQ(fst.Properties(kAlways, false), kAlways);
    EXPECT_EQ(fst.Properties(nlp_fst::kWeighted, false) != 0, c.weighted);
    EXPECT_EQ(fst.Properties(nlp_fst::kUnweighted, false) != 0, !c.weighted);
  }
}

TEST(SigmaFstTest, CopiesShareOrCopyTheImplementation) {
  const SigmaFst fst(3, 10, true, nullptr);
  std::unique_ptr<SigmaFst> shared(fst.Copy(false));
  std::unique_ptr<SigmaFst> safe(fst.Copy(true));
  // Comparing the addresses tells a shared implementation from a separate one, which the contents
  // alone could not show.
  EXPECT_EQ(&shared->impl(), &fst.impl());
  EXPECT_NE(&safe->impl(), &fst.impl());
  EXPECT_EQ(safe->NumArcs(0), 3u);
  EXPECT_EQ(safe->Final(0), Weight::Zero());
  EXPECT_EQ(nlp_fst::CountStates(*safe), 2);
}

}  // namespace
}  // namespace speech
