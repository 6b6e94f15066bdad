// A read-only table of the fast log accumulator (nlp_fst::FastLogAccumulator)
// held in one contiguous block, so that a decoder graph file can carry its
// look-ahead weights and load them by memory mapping instead of recomputing
// them.
//
// Block (native byte order, no padding between the fields):
//   int32 version (1), int32 arc limit, int32 arc period, int32 weight count,
//   int32 position count, uint8 align flag, zero bytes up to the next 16-byte
//   file position when the flag is 1, the weights (doubles), the positions
//   (int32).
#ifndef SPEECH_PORTABLE_FST_COMPACT_CONST_ACCUMULATOR_DATA_H_
#define SPEECH_PORTABLE_FST_COMPACT_CONST_ACCUMULATOR_DATA_H_

#include <istream>
#include <memory>
#include <ostream>
#include <vector>

#include "speech/portable/fst/nlp_fst.h"

namespace speech {

class ConstFastLogAccumulatorData : public nlp_fst::FastLogAccumulatorData {
 public:
  static constexpr int kFileVersion = 1;

  // Takes ownership of `region`, which holds num_weights doubles followed
  // directly by num_positions int32 positions.
  ConstFastLogAccumulatorData(int arc_limit, int arc_period, int num_weights,
                              int num_positions,
                              std::unique_ptr<nlp_fst::MappedFile> region);

  // Copies the table of `data` (typically the mutable table an accumulator
  // computed) into one new 16-byte-aligned region.
  explicit ConstFastLogAccumulatorData(
      const nlp_fst::FastLogAccumulatorData& data);

  ConstFastLogAccumulatorData(const ConstFastLogAccumulatorData&) = delete;
  ConstFastLogAccumulatorData& operator=(const ConstFastLogAccumulatorData&) =
      delete;
  ~ConstFastLogAccumulatorData() override = default;

  bool IsMutable() const override { return false; }

  // The table cannot change: stops the program.
  void SetData(std::vector<double>* weights,
               std::vector<int>* weight_positions) override;

  // Index of the first weight of s's run, or -1 when s has none.
  int WeightPosition(int s) const {
    return s >= 0 && s < NumPositions() ? WeightPositions()[s] : -1;
  }

  // Writes the block; does not flush.
  bool Write(std::ostream& strm, const nlp_fst::FstWriteOptions& opts) const;

  // Reads a block; null (with an ERROR line) on failure. opts.source names
  // the stream in messages; opts.mode says whether to map the payload.
  static ConstFastLogAccumulatorData* Read(std::istream& strm,
                                           const nlp_fst::FstReadOptions& opts);

 private:
  std::unique_ptr<nlp_fst::MappedFile> region_;
};

}  // namespace speech

#endif  // SPEECH_PORTABLE_FST_COMPACT_CONST_ACCUMULATOR_DATA_H_
