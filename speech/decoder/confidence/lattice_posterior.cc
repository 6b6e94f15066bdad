/*
 * Builds a table of arc posteriors summed per output label and frame, then reads word confidences
 * from it. Init takes the lattice through an optional sort and LinkPosterior and spreads each
 * arc's probability over its frames; WordPosteriors only looks values up. Init adds to the table
 * without clearing it, so a second call would sum two lattices.
 */
#include "speech/decoder/confidence/lattice_posterior.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "base/logging.h"
#include "speech/portable/fst/link_posterior.h"
#include "speech/portable/fst/nlp_fst.h"

namespace speech {

LatticePosterior::LatticePosterior() : posteriors_(193) { posteriors_.max_load_factor(1); }

bool LatticePosterior::Init(const fst::Fst<nlp_fst::StdLatticeArc>& lattice) {
  using Lattice = nlp_fst::VectorFst<nlp_fst::StdLatticeArc>;
  const fst::Fst<nlp_fst::StdLatticeArc>* sorted = &lattice;
  Lattice copy;
  // Passing false reads only the property bits already known, without computing them. The sort
  // works on a copy because the caller's lattice is const.
  if (!lattice.Properties(nlp_fst::kTopSorted, false)) {
    copy = Lattice(lattice);
    if (!nlp_fst::TopSort(&copy)) {
      LOG(ERROR) << "Lattice is cyclic";
      return false;
    }
    sorted = &copy;
  }
  std::unique_ptr<Lattice> posterior_lattice = LinkPosterior(*sorted).Compute();
  for (nlp_fst::StateIterator<Lattice> siter(*posterior_lattice); !siter.Done(); siter.Next()) {
    for (nlp_fst::ArcIterator<Lattice> aiter(*posterior_lattice, siter.Value()); !aiter.Done();
         aiter.Next()) {
      const nlp_fst::StdLatticeArc& arc = aiter.Value();
#ifdef SPEECH_PHONE_RECOGNIZER
      const float q = std::exp(-arc.weight.Value1());
#else
      // Value1 holds the negative log of the arc posterior here, so a cost of 0 becomes 1.
      const float q = static_cast<float>(std::exp(-static_cast<double>(arc.weight.Value1())));
#endif
      for (int32_t f = arc.weight.Start(); f < arc.weight.End(); ++f) {
        // A new key starts at 0. Overlapping arcs with the same label add up, even along one path,
        // so an entry can exceed 1.
        posteriors_[Key(arc.olabel, f)] += q;
      }
    }
  }
  return true;
}

void LatticePosterior::WordPosteriors(const Alignment& word_align,
                                      std::vector<float>* posterior) const {
  posterior->assign(word_align.segments().size(), 0.0f);
  for (size_t j = 0; j < word_align.segments().size(); ++j) {
    const Segment& segment = word_align.segments()[j];
    // The slot keeps the 0 written by assign.
    if (segment.olabel == 0) continue;
    float sum = 0;
    int count = 0;
    for (int32_t f = segment.start; f < segment.end; ++f) {
      const auto it = posteriors_.find(Key(segment.olabel, f));
      if (it == posteriors_.end()) {
#ifdef SPEECH_PHONE_RECOGNIZER
        VLOG(1) << "no match for " << segment.olabel << ", " << f;
#endif
        continue;
      }
      sum += it->second;
      ++count;
    }
    if (count > 0) (*posterior)[j] = std::min(sum / count, 1.0f);
  }
}

}  // namespace speech
