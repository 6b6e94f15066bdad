/*
 * Stores the segments of an alignment with running totals, and derives words, transcripts and
 * messages from them. AddSegment keeps the totals in step with the segments, but edits through
 * mutable_segments do not touch them and nothing here recomputes them. Reading a message takes its
 * totals as given and replaces the segments. GetWordSegments and GetTranscript only read the
 * alignment, the latter using either a symbol table or the label strings that FillLabelStrings
 * stored earlier.
 */
#include "speech/decoder/common/alignment.h"

#include "base/logging.h"
#include "speech/portable/fst/nlp_fst_light.h"

#include <algorithm>
#include <cmath>

#include "absl/strings/str_cat.h"

namespace speech {

void Alignment::AddSegment(const Segment& segment) {
  segments_.push_back(segment);
  total_cost += segment.cost;
  am_cost += segment.am_cost;
  lm_cost += segment.lm_cost;
}

void Alignment::ShiftFrames(int32_t offset) {
  for (Segment& s : segments_) {
    s.start += offset;
    s.end += offset;
  }
}

void Alignment::FillLabelStrings(const fst::SymbolTable* itable,
                                 const fst::SymbolTable* otable) {
  for (Segment& s : segments_) {
    // A null table leaves that side's strings as they were, so the two sides can be filled in
    // separate calls.
    if (itable != nullptr) s.ilabel_str = itable->Find(int64_t{s.ilabel});
    if (otable != nullptr) s.olabel_str = otable->Find(int64_t{s.olabel});
  }
}

void Alignment::GetWordSegments(std::vector<Segment>* tt) const {
  CHECK(tt != nullptr);
  std::vector<Segment>* words = tt;
  // The output is cleared before the segments are read, so it must not be this alignment's own
  // segment vector.
  words->clear();
  bool backward;
  switch (word_label_position) {
    // An undefined position is treated like WORD_INITIAL.
    case AlignmentProto::UNDEFINED:
    case AlignmentProto::WORD_INITIAL:
      backward = false;
      break;
    case AlignmentProto::WORD_FINAL:
      backward = true;
      break;
    default:
      LOG(FATAL) << "Unhandled word_label_position() enum";
      return;
  }
  const int n = num_segments();
  // The labelled segment opens a word and the unlabelled ones visited next join it. Scanning from
  // the end lets the same loop serve labels on a word's last segment. With labels 0 5 0 0 7 0, the
  // forward scan groups segments 2-4 and 5-6, and the backward scan groups 3-5 and 1-2.
  for (int k = 0; k < n; ++k) {
    const Segment& s = segments_[backward ? n - 1 - k : k];
    if (s.olabel != 0) {
      words->push_back(s);
      // A word can span several input labels, so the copied one is dropped.
      words->back().ilabel = 0;
      words->back().ilabel_str.clear();
    } else if (!words->empty()) {
      Segment& w = words->back();
      w.cost += s.cost;
      w.am_cost += s.am_cost;
      w.lm_cost += s.lm_cost;
      // Confidences are summed, not averaged: three segments of 0.5 make a word with 1.5.
      w.confidence += s.confidence;
      // In a backward scan the absorbed segment lies before the word, in a forward scan after it.
      // Taking the minimum and maximum covers both.
      w.start = std::min(w.start, s.start);
      w.end = std::max(w.end, s.end);
    }
  }
  // The backward scan found the last word first, so this restores time order.
  if (backward) std::reverse(words->begin(), words->end());
}

std::string Alignment::GetTranscript(const fst::SymbolTable* table,
                                     bool use_ilabels,
                                     const std::set<int64_t>* excluded,
                                     bool with_times) const {
  std::string result;
  for (const Segment& s : segments_) {
    const int64_t label = use_ilabels ? s.ilabel : s.olabel;
    if (label == 0) continue;
    if (excluded != nullptr && excluded->count(label) > 0) continue;
    std::string text;
    if (table != nullptr) {
      // A given table takes precedence over the stored strings, which are not consulted even when
      // the table lacks the label.
      text = table->Find(label);
      if (text.empty()) {
        LOG(WARNING) << "Undefined symbol " << label << " in transcript";
      }
    } else {
      text = use_ilabels ? s.ilabel_str : s.olabel_str;
    }
    // A label without text appears as its number, so it still takes its place in the transcript.
    if (text.empty()) text = absl::StrCat(label);
    if (!result.empty()) result += ' ';
    result += text;
    // The bracket and parenthesis show the half-open frame range, as in "hello[0,12)".
    if (with_times) absl::StrAppend(&result, "[", s.start, ",", s.end, ")");
  }
  return result;
}

void Alignment::ToProto(AlignmentProto* proto) const {
  proto->Clear();
  proto->set_frame_duration(frame_duration);
  proto->set_total_cost(total_cost);
  proto->set_am_cost(am_cost);
  proto->set_lm_cost(lm_cost);
  // Strings are set even when empty, so the fields count as present and a later read overwrites
  // the receiver's values with them.
  proto->set_itable_checksum(itable_checksum);
  proto->set_otable_checksum(otable_checksum);
  proto->set_itable_filename(itable_filename);
  proto->set_otable_filename(otable_filename);
  proto->set_word_label_position(word_label_position);
  for (const Segment& s : segments_) {
    AlignmentProto::Segment* sp = proto->add_segment();
    sp->set_start(s.start);
    sp->set_end(s.end);
    sp->set_cost(s.cost);
    sp->set_am_cost(s.am_cost);
    sp->set_lm_cost(s.lm_cost);
    sp->set_confidence(s.confidence);
    sp->set_ilabel(s.ilabel);
    sp->set_olabel(s.olabel);
    sp->set_ilabel_str(s.ilabel_str);
    sp->set_olabel_str(s.olabel_str);
  }
}

int32_t Alignment::ReadFromProto(const AlignmentProto& proto) {
  frame_duration = proto.frame_duration();
  total_cost = proto.total_cost();
  am_cost = proto.am_cost();
  lm_cost = proto.lm_cost();
  // An absent optional field keeps the value this object already had. The segments below are
  // replaced in every case.
  if (proto.has_itable_checksum()) itable_checksum = proto.itable_checksum();
  if (proto.has_otable_checksum()) otable_checksum = proto.otable_checksum();
  if (proto.has_itable_filename()) itable_filename = proto.itable_filename();
  if (proto.has_otable_filename()) otable_filename = proto.otable_filename();
  if (proto.has_word_label_position()) {
    word_label_position = proto.word_label_position();
  }
  segments_.clear();
  segments_.reserve(proto.segment_size());
  for (const AlignmentProto::Segment& sp : proto.segment()) {
    // Segments no longer carry their state sequence; an alignment that still
    // has one was written by an old producer and cannot be read faithfully.
    CHECK_EQ(0, sp.states_size())
        << "alignment segments no longer hold state sequences; this "
           "alignment was serialized in the old form that still used them";
    Segment s;
    s.start = static_cast<int32_t>(sp.start());
    s.end = static_cast<int32_t>(sp.end());
    s.cost = sp.cost();
    s.am_cost = sp.am_cost();
    s.lm_cost = sp.lm_cost();
    s.confidence = sp.confidence();
    s.ilabel = static_cast<int32_t>(sp.ilabel());
    s.olabel = static_cast<int32_t>(sp.olabel());
    s.ilabel_str = sp.ilabel_str();
    s.olabel_str = sp.olabel_str();
    segments_.push_back(std::move(s));
  }
  return 0;
}

void Alignment::FromProto(const AlignmentProto& input, Alignment* output) {
  // The read sits inside the check and must run for its effect on output, not just for its result.
  CHECK_EQ(0, output->ReadFromProto(input));
}

namespace {

// Fails only on a difference greater than the tolerance: NaN passes.
bool NotFarApart(float a, float b, float tolerance) {
  return !(std::fabs(a - b) > tolerance);
}

// Passes only on a difference within the tolerance: NaN fails.
bool Near(float a, float b, float tolerance) {
  return std::fabs(a - b) <= tolerance;
}

}  // namespace

bool Alignment::ApproxEqual(const Alignment& other, float tolerance) const {
  // The totals use the comparison that lets NaN pass, while the segment values below use the one
  // that rejects it.
  if (!NotFarApart(frame_duration, other.frame_duration, tolerance) ||
      !NotFarApart(total_cost, other.total_cost, tolerance) ||
      !NotFarApart(am_cost, other.am_cost, tolerance) ||
      !NotFarApart(lm_cost, other.lm_cost, tolerance)) {
    return false;
  }
  if (itable_checksum != other.itable_checksum ||
      otable_checksum != other.otable_checksum ||
      itable_filename != other.itable_filename ||
      otable_filename != other.otable_filename) {
    return false;
  }
  if (word_label_position != other.word_label_position) return false;
  // Equal sizes are needed before the loop, which indexes both vectors with one counter.
  if (segments_.size() != other.segments_.size()) return false;
  for (size_t i = 0; i < segments_.size(); ++i) {
    const Segment& a = segments_[i];
    const Segment& b = other.segments_[i];
    // Frames, labels and strings must match exactly; the tolerance applies only to costs,
    // confidence and the frame duration.
    if (a.start != b.start || a.end != b.end) return false;
    if (!Near(a.cost, b.cost, tolerance) ||
        !Near(a.am_cost, b.am_cost, tolerance) ||
        !Near(a.lm_cost, b.lm_cost, tolerance) ||
        !Near(a.confidence, b.confidence, tolerance)) {
      return false;
    }
    if (a.ilabel != b.ilabel || a.olabel != b.olabel) return false;
    if (a.ilabel_str != b.ilabel_str || a.olabel_str != b.olabel_str) {
      return false;
    }
  }
  return true;
}

}  // namespace speech
