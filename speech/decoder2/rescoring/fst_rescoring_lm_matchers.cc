// The phi and rho matcher instantiations of FstRescoringLm, kept out of its
// other sources.
#include <memory>
#include <optional>

#include "speech/decoder2/rescoring/fst_rescoring_lm.h"
#include "speech/portable/fst/nlp_fst.h"

namespace speech_decoder {

namespace {

using Fst = nlp_fst::Fst<nlp_fst::StdArc>;
// The FST's own matcher when it has one, else a sorted matcher.
using OwnMatcher = nlp_fst::Matcher<Fst>;
using FailureMatcher = nlp_fst::PhiMatcher<OwnMatcher>;
using SortedMatcher = nlp_fst::SortedMatcher<Fst>;

// Input epsilon is the failure label.
constexpr int32_t kFailureLabel = 0;

}  // namespace

std::unique_ptr<FstRescoringLm::Matcher> CreateFstRescoringLmMatcher(
    const Fst& fst, bool failure_arcs, std::optional<int32_t> rho_label) {
  if (failure_arcs) {
    auto phi = std::make_unique<FailureMatcher>(fst, nlp_fst::MATCH_INPUT, kFailureLabel,
                                                /*phi_loop=*/false,
                                                nlp_fst::MATCHER_REWRITE_NEVER);
    if (!rho_label.has_value()) return phi;
    return std::make_unique<nlp_fst::RhoMatcher<FailureMatcher>>(
        fst, nlp_fst::MATCH_INPUT, *rho_label, nlp_fst::MATCHER_REWRITE_AUTO, phi.release());
  }
  auto sorted = std::make_unique<SortedMatcher>(fst, nlp_fst::MATCH_INPUT);
  if (!rho_label.has_value()) return sorted;
  return std::make_unique<nlp_fst::RhoMatcher<SortedMatcher>>(
      fst, nlp_fst::MATCH_INPUT, *rho_label, nlp_fst::MATCHER_REWRITE_AUTO, sorted.release());
}

}  // namespace speech_decoder
