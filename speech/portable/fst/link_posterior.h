// speech::LinkPosterior: forward-backward over a topologically sorted
// lattice, giving every arc its posterior.
//
// Arc and final costs enter the log semiring (over double, +infinity as
// zero) as value1 + value2 of their lattice weight. Compute rewrites each
// arc's weight so that value1 holds the arc's posterior cost (-log of its
// posterior) while value1 + value2 keeps the arc's total cost; labels,
// frames and next states are untouched.
#ifndef SPEECH_PORTABLE_FST_LINK_POSTERIOR_H_
#define SPEECH_PORTABLE_FST_LINK_POSTERIOR_H_

#include <memory>
#include <optional>
#include <vector>

#include "speech/portable/fst/nlp_fst.h"

namespace speech {

class LinkPosterior {
 public:
  using Arc = nlp_fst::StdLatticeArc;
  using Lattice = nlp_fst::VectorFst<Arc>;

  // Copies fst, whose known properties must include kTopSorted (fatal
  // otherwise): the passes walk states in index order.
  explicit LinkPosterior(const nlp_fst::Fst<Arc>& fst);

  // Alpha: the log-semiring distance of every state from the start.
  void ForwardPass();
  // Beta: the distance of every state to the final states, and the total
  // cost; runs the forward pass first when it has not run. Totals that
  // disagree by more than 0.01 are logged, and the smaller one is kept.
  void BackwardPass();
  // The lattice with posterior costs on its arcs; runs the passes that have
  // not run.
  std::unique_ptr<Lattice> Compute();

  // Empty until the pass that fills them has run.
  const std::optional<std::vector<double>>& forward() const { return forward_; }
  const std::optional<std::vector<double>>& backward() const { return backward_; }
  double total() const { return total_; }

  // Log-semiring operations over costs, +infinity being zero.
  static double Times(double a, double b);
  static double Plus(double a, double b);

 private:
  Lattice lattice_;
  std::optional<std::vector<double>> forward_;
  std::optional<std::vector<double>> backward_;
  double total_;
};

}  // namespace speech

#endif  // SPEECH_PORTABLE_FST_LINK_POSTERIOR_H_
