// speech::StabilityBinner: post-processes the parts and stabilities of the
// successive partial results of one utterance.
//
// Update makes the stabilities non-increasing from the first part to the
// last, keeps a part from falling below the stability it had in the previous
// partial while it and every part before it are unchanged, quantises the
// stabilities to bin values and joins neighbouring parts of one bin. It
// reports whether the binned result differs from the previous one. Clear
// starts a new utterance. One binner belongs to one stream or decoder.
#ifndef SPEECH_DECODER_STABILIZER_STABILITY_BINNER_H_
#define SPEECH_DECODER_STABILIZER_STABILITY_BINNER_H_

#include <string>
#include <vector>

namespace speech {

class StabilityBinner {
 public:
  StabilityBinner() = default;

  // The bins become bins sorted ascending with 0.0 in front; duplicates stay.
  void SetBins(const std::vector<double>& bins);

  // The largest bin value not above stability; 0.0 when every bin is above.
  double Bin(double stability) const;

  // parts and stabilities have one entry per part and are changed in place:
  // to the monotone, carried-over stabilities, or with in_place to the binned
  // parts and their bin values. True when the binned result differs from the
  // previous update's (texts, or a bin value by more than 0.001).
  bool Update(std::vector<std::string>* parts, std::vector<double>* stabilities, bool in_place);

  // Forgets the previous partial; the bins stay.
  void Clear();

  const std::vector<double>& bins() const { return bins_; }

 private:
  std::vector<double> last_stabilities_;
  std::vector<std::string> last_parts_;
  std::vector<double> last_binned_stabilities_;
  std::vector<std::string> last_binned_parts_;
  std::vector<double> bins_ = {0.01, 0.9};
};

}  // namespace speech

#endif  // SPEECH_DECODER_STABILIZER_STABILITY_BINNER_H_
