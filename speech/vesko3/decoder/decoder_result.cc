/*
 * Serves alignments lazily through four slots, one for each kind. A getter returns its slot's
 * content if the slot is built; otherwise it runs the matching Build method and passes the outcome
 * to Keep, which labels and stores it. Words are derived from the phone alignment, so a first
 * request for words also fills the phone slot. The returned pointers belong to the result and die
 * with it.
 */
#include "speech/vesko3/decoder/decoder_result.h"

#include <utility>
#include <vector>

namespace vesko {

DecoderResult::DecoderResult(const nlp_fst::SymbolTable* word_symbols,
                             int32_t frames_decoded, int32_t frame_period_ms,
                             float sentence_end_cost)
    : word_symbols_(word_symbols),
      frames_decoded_(frames_decoded),
      frame_period_ms_(frame_period_ms),
      sentence_end_cost_(sentence_end_cost) {}

DecoderResult::~DecoderResult() = default;

std::unique_ptr<speech::Alignment> DecoderResult::BuildWordAlignment(bool pad) {
  const speech::Alignment* phones = GetPhoneAlignment();
  if (phones == nullptr) return nullptr;
  std::vector<speech::Segment> words;
  phones->GetWordSegments(&words);
  auto alignment = std::make_unique<speech::Alignment>();
  alignment->word_label_position = phones->word_label_position;
  for (const speech::Segment& word : words) alignment->AddSegment(word);
  if (pad && frames_decoded_ > 0) {
    // With 100 frames decoded and the last word ending at 90, the filler spans 90 to 100; without
    // words it spans 0 to 100.
    const int32_t end = words.empty() ? 0 : words.back().end;
    if (end != frames_decoded_) {
      speech::Segment filler;
      filler.start = end;
      filler.end = frames_decoded_;
      alignment->AddSegment(filler);
    }
  }
  return alignment;
}

const speech::Alignment* DecoderResult::Keep(
    Slot* slot, std::unique_ptr<speech::Alignment> alignment) {
  // Set even for a null alignment, so a build that gave nothing is not tried again.
  slot->built = true;
  slot->alignment = std::move(alignment);
  if (slot->alignment != nullptr) {
    slot->alignment->FillLabelStrings(nullptr, word_symbols_);
    // A period of 10 ms becomes 0.01 s; 0 or the unknown -1 leaves the alignment's own frame
    // duration untouched.
    if (frame_period_ms_ > 0) {
      slot->alignment->frame_duration = frame_period_ms_ / 1000.0f;
    }
  }
  return slot->alignment.get();
}

const speech::Alignment* DecoderResult::GetWordAlignment(bool pad) {
  Slot* slot = pad ? &padded_word_alignment_ : &word_alignment_;
  if (slot->built) return slot->alignment.get();
  return Keep(slot, BuildWordAlignment(pad));
}

const speech::Alignment* DecoderResult::GetPhoneAlignment() {
  if (phone_alignment_.built) return phone_alignment_.alignment.get();
  return Keep(&phone_alignment_, BuildPhoneAlignment());
}

const speech::Alignment* DecoderResult::GetStateAlignment() {
  if (state_alignment_.built) return state_alignment_.alignment.get();
  return Keep(&state_alignment_, BuildStateAlignment());
}

}  // namespace vesko
