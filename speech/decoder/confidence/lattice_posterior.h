// speech::LatticePosterior: the posterior of each word label at each frame
// of a result lattice, from the arc posteriors of speech::LinkPosterior.
//
// Init adds the posterior of every arc to each frame it spans, keyed by the
// arc's output label; WordPosteriors averages those values over the frames
// of each word segment of an alignment.
#ifndef SPEECH_DECODER_CONFIDENCE_LATTICE_POSTERIOR_H_
#define SPEECH_DECODER_CONFIDENCE_LATTICE_POSTERIOR_H_

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "speech/decoder/common/alignment.h"
#include "speech/portable/fst/lattice_arc.h"

namespace fst {
template <class A>
class Fst;
}  // namespace fst

namespace speech {

class LatticePosterior {
 public:
  // (word label, frame).
  using Key = std::pair<int32_t, int32_t>;
  // label + 7853 * frame in unsigned 32 bits, so that long inputs wrap
  // rather than overflow.
  struct KeyHash {
    size_t operator()(const Key& key) const {
      return static_cast<uint32_t>(key.first) + 7853u * static_cast<uint32_t>(key.second);
    }
  };
  using PosteriorMap = std::unordered_map<Key, float, KeyHash>;

  LatticePosterior();

  // Fills the map from lattice, which is sorted topologically first unless
  // it is known to be sorted. False (with an error log) when the lattice is
  // cyclic.
  bool Init(const fst::Fst<nlp_fst::StdLatticeArc>& lattice);

  // One value per segment of word_align: the mean of the map's values over
  // the segment's frames that have an entry, capped at 1; 0 for an
  // unlabelled segment or one without entries.
  void WordPosteriors(const Alignment& word_align, std::vector<float>* posterior) const;

  const PosteriorMap& posteriors() const { return posteriors_; }

 private:
  PosteriorMap posteriors_;
};

}  // namespace speech

#endif  // SPEECH_DECODER_CONFIDENCE_LATTICE_POSTERIOR_H_
