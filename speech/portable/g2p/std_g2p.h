// speech::StdG2P: grapheme-to-phoneme conversion by a cascade of weighted
// FSTs over standard arcs.
//
// The word becomes input labels through the input label utility, is
// composed with each FST of the cascade in turn (each result trimmed and,
// before the next step, sorted by output label) and the lowest-cost path's
// output labels, epsilons skipped, become the single pronunciation through
// the output label utility. An empty cascade returns the input labels.
//
// The owner sets both label utilities and adds the FSTs before the first
// lookup and keeps all of them alive as long as the converter; the converter
// owns none of them. Lookups are const and build every FST they use
// locally, so one converter serves concurrent callers.
#ifndef SPEECH_PORTABLE_G2P_STD_G2P_H_
#define SPEECH_PORTABLE_G2P_STD_G2P_H_

#include <cstdint>
#include <string>
#include <vector>

#include "speech/portable/fst/nlp_fst.h"
#include "speech/portable/g2p/label_util.h"
#include "speech/portable/g2p/lexicon_interface.h"

namespace speech {

class StdG2P : public LexiconInterface {
 public:
  using StdFst = nlp_fst::StdFst;

  StdG2P() = default;
  StdG2P(const LabelUtil* ilabel_util, const LabelUtil* olabel_util)
      : ilabel_util_(ilabel_util), olabel_util_(olabel_util) {}
  ~StdG2P() override = default;

  void set_ilabel_util(const LabelUtil* util) { ilabel_util_ = util; }
  void set_olabel_util(const LabelUtil* util) { olabel_util_ = util; }

  // prons holds exactly one entry on success. False when the word has no
  // labels, no path goes through the cascade, or the output has no text
  // (then the first entry may hold part of it).
  bool Lookup(const std::string& word, std::vector<std::string>* prons) const override;
  // Appends fst to the cascade.
  virtual void AddFst(const StdFst& fst);
  // The output labels of the cascade's best path for ilabels.
  virtual bool LookupLabels(const std::vector<int32_t>& ilabels,
                            std::vector<int32_t>* olabels) const;

 private:
  const LabelUtil* ilabel_util_ = nullptr;
  const LabelUtil* olabel_util_ = nullptr;
  std::vector<const StdFst*> fsts_;
};

}  // namespace speech

#endif  // SPEECH_PORTABLE_G2P_STD_G2P_H_
