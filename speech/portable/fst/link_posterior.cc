/*
 * Computes arc posteriors by forward-backward, in costs held as doubles. ForwardPass fills alpha
 * in state order, BackwardPass fills beta in reverse and settles total_, and Compute combines the
 * three to rewrite the arcs of lattice_. Each later step runs the earlier ones if their results
 * are absent.
 */
#include "speech/portable/fst/link_posterior.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/logging.h"

namespace speech {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// value1 + value2 as a float, widened: +infinity when either cost is, NaN
// when either is NaN.
double CostOf(const nlp_fst::StdLatticeWeight& w) {
  return static_cast<double>(w.Value());
}

}  // namespace

using nlp_fst::kTopSorted;

LinkPosterior::LinkPosterior(const nlp_fst::Fst<Arc>& fst) : total_(kInfinity) {
  // With false nothing is computed, so a lattice that is in order but not marked as sorted is
  // refused too.
  CHECK(fst.Properties(kTopSorted, false));
  lattice_ = Lattice(fst);
}

double LinkPosterior::Times(double a, double b) {
  // Returning early keeps infinity plus minus infinity from becoming NaN, which Compute can meet
  // when total_ is infinite.
  if (a == kInfinity) return a;
  if (b == kInfinity) return b;
  return a + b;
}

double LinkPosterior::Plus(double a, double b) {
  if (a == kInfinity) return b;
  if (b == kInfinity) return a;
  // Equals -log(exp(-a) + exp(-b)), but the exponent is at most 0 and cannot overflow. Plus(1, 1)
  // is 1 - log 2, about 0.307.
  return std::min(a, b) - std::log1p(std::exp(-std::fabs(a - b)));
}

void LinkPosterior::ForwardPass() {
  const int num_states = lattice_.NumStates();
  forward_.emplace(num_states, kInfinity);
  std::vector<double>& alpha = *forward_;
  const int start = lattice_.Start();
  if (start == nlp_fst::kNoStateId) return;
  alpha[start] = 0;
  // Arcs lead to higher states, so alpha[s] is complete before it is passed on.
  for (int s = 0; s < num_states; ++s) {
    for (nlp_fst::ArcIterator<Lattice> aiter(lattice_, s); !aiter.Done(); aiter.Next()) {
      const Arc& arc = aiter.Value();
      alpha[arc.nextstate] = Plus(alpha[arc.nextstate], Times(CostOf(arc.weight), alpha[s]));
    }
  }
}

void LinkPosterior::BackwardPass() {
  if (!forward_) ForwardPass();
  const std::vector<double>& alpha = *forward_;
  const int num_states = lattice_.NumStates();
  backward_.emplace(num_states, kInfinity);
  std::vector<double>& beta = *backward_;
  total_ = kInfinity;
  constexpr float kMax = std::numeric_limits<float>::max();
  for (int s = 0; s < num_states; ++s) {
    const nlp_fst::StdLatticeWeight final_weight = lattice_.Final(s);
    // Non-final states have both costs infinite; their beta stays at infinity until the arcs are
    // added.
    if (final_weight.Value1() > kMax && final_weight.Value2() > kMax) continue;
    const double cost = CostOf(final_weight);
    total_ = Plus(total_, Times(cost, alpha[s]));
    beta[s] = cost;
  }
  // Descending order completes each successor's beta before it is read.
  for (int s = num_states - 1; s >= 0; --s) {
    for (nlp_fst::ArcIterator<Lattice> aiter(lattice_, s); !aiter.Done(); aiter.Next()) {
      const Arc& arc = aiter.Value();
      beta[s] = Plus(beta[s], Times(CostOf(arc.weight), beta[arc.nextstate]));
    }
  }
  const int start = lattice_.Start();
  const double from_start = start == nlp_fst::kNoStateId ? kInfinity : beta[start];
  if (std::fabs(total_ - from_start) > 0.01) {
    LOG(WARNING) << "forward cost doesn't match backward cost: " << total_ << "vs. "
                 << from_start;
  }
  if (total_ > from_start) total_ = from_start;
}

std::unique_ptr<LinkPosterior::Lattice> LinkPosterior::Compute() {
  if (!forward_ || !backward_) BackwardPass();
  const std::vector<double>& alpha = *forward_;
  const std::vector<double>& beta = *backward_;
  const int num_states = lattice_.NumStates();
  for (int s = 0; s < num_states; ++s) {
    const double d = Times(alpha[s], -total_);
    for (nlp_fst::MutableArcIterator<Lattice> aiter(&lattice_, s); !aiter.Done();
         aiter.Next()) {
      Arc arc = aiter.Value();
      // Two parallel arcs of cost 1 into a final state of weight One give total_ 0.307 and p = 1 -
      // 0.307 = 0.693, the cost of one half.
      const double p = Times(Times(d, beta[arc.nextstate]), CostOf(arc.weight));
      const double value1 = arc.weight.Value1();
      const double value2 = arc.weight.Value2();
      arc.weight.SetValue1(static_cast<float>(p));
      // value2 absorbs the change: costs 1 and 2 with p = 0.5 become 0.5 and 2.5.
      arc.weight.SetValue2(static_cast<float>(value2 + (value1 - p)));
      aiter.SetValue(arc);
    }
  }
  return std::make_unique<Lattice>(lattice_);
}

}  // namespace speech
