// A time alignment: segments of frames with the graph labels that were
// active and the costs spent in them, plus utterance totals. Frames are
// indices (start inclusive, end exclusive); `frame_duration` converts them to
// time for users.
#ifndef SPEECH_DECODER_COMMON_ALIGNMENT_H_
#define SPEECH_DECODER_COMMON_ALIGNMENT_H_

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "speech/decoder/common/alignment.pb.h"

namespace fst {
class SymbolTable;
}  // namespace fst

namespace speech {

struct Segment {
  int32_t start = 0;
  int32_t end = 0;
  float cost = 0;
  float am_cost = 0;
  float lm_cost = 0;
  float confidence = 0;
  int32_t ilabel = 0;
  int32_t olabel = 0;
  std::string ilabel_str;
  std::string olabel_str;
};

class Alignment {
 public:
  Alignment() = default;

  // Appends a copy and adds its costs to the totals (confidence is not
  // summed).
  void AddSegment(const Segment& segment);

  // Moves every segment by `offset` frames; totals are unchanged.
  void ShiftFrames(int32_t offset);
  void Shift(int32_t offset) { ShiftFrames(offset); }

  // Sets the label strings from the tables that are given (either may be
  // null).
  void FillLabelStrings(const fst::SymbolTable* itable,
                        const fst::SymbolTable* otable);

  // One segment per word: the labelled segment absorbs the unlabelled ones
  // that belong to it by `word_label_position`.
  void GetWordSegments(std::vector<Segment>* words) const;

  // The space-separated texts of the input or output labels; labels in
  // `excluded` and epsilons are skipped.
  std::string GetTranscript(const fst::SymbolTable* table, bool use_ilabels,
                            const std::set<int64_t>* excluded,
                            bool with_times) const;

  void ToProto(AlignmentProto* proto) const;
  // Always returns 0; a segment that still carries a state list is fatal.
  int32_t ReadFromProto(const AlignmentProto& proto);
  // Reads `input` into `output`, which must accept it.
  static void FromProto(const AlignmentProto& input, Alignment* output);

  bool ApproxEqual(const Alignment& other, float tolerance) const;

  const std::vector<Segment>& segments() const { return segments_; }
  std::vector<Segment>* mutable_segments() { return &segments_; }
  int num_segments() const { return static_cast<int>(segments_.size()); }

  float frame_duration = 0;
  float total_cost = 0;
  float am_cost = 0;
  float lm_cost = 0;
  std::string itable_checksum;
  std::string otable_checksum;
  std::string itable_filename;
  std::string otable_filename;
  AlignmentProto::LabelAlignType word_label_position =
      AlignmentProto::WORD_INITIAL;

 private:
  std::vector<Segment> segments_;
};

}  // namespace speech

#endif  // SPEECH_DECODER_COMMON_ALIGNMENT_H_
