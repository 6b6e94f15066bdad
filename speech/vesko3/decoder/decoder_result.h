// vesko::DecoderResult: what a search reports at one moment of a segment,
// turned into alignments and a lattice on demand.
//
// A concrete decoder makes one from its search (GetResult) and hands it to
// the caller, who owns it; it owns its data and stays valid while the search
// goes on. Each alignment is built at most once, on first use, and kept with
// the result; every GetLattice call makes a new lattice, so callers ask for
// it once.
#ifndef SPEECH_VESKO3_DECODER_DECODER_RESULT_H_
#define SPEECH_VESKO3_DECODER_DECODER_RESULT_H_

#include <cstdint>
#include <memory>

#include "speech/decoder/common/alignment.h"
#include "speech/portable/fst/nlp_fst.h"

namespace vesko {

// The result lattice: a mutable FST over the lattice arc.
using DecoderLattice = nlp_fst::MutableFst<nlp_fst::StdLatticeArc>;

class DecoderResult {
 public:
  // word_symbols is borrowed and must outlive the result (the decoder keeps
  // it as a shared resource). frame_period_ms is -1 while unknown;
  // sentence_end_cost 0 means none.
  DecoderResult(const nlp_fst::SymbolTable* word_symbols,
                int32_t frames_decoded, int32_t frame_period_ms,
                float sentence_end_cost);
  virtual ~DecoderResult();
  DecoderResult(const DecoderResult&) = delete;
  DecoderResult& operator=(const DecoderResult&) = delete;

  // A new lattice of the result (the caller owns it), or null.
  virtual std::unique_ptr<DecoderLattice> GetLattice() = 0;
  // The word alignment converted from the phone alignment; null without a
  // phone alignment. With pad, a filler segment (label 0, zero costs) from
  // the end of the last word to frames_decoded() is appended when they
  // differ, so the alignment covers every decoded frame.
  virtual std::unique_ptr<speech::Alignment> BuildWordAlignment(bool pad);
  virtual std::unique_ptr<speech::Alignment> BuildPhoneAlignment() = 0;
  virtual std::unique_ptr<speech::Alignment> BuildStateAlignment() = 0;

  // The alignments, built on first use and kept (null when none can be
  // built). A built alignment gets the word labels' texts and, when the
  // frame period is known, its frame duration in seconds.
  const speech::Alignment* GetWordAlignment(bool pad);
  const speech::Alignment* GetPhoneAlignment();
  const speech::Alignment* GetStateAlignment();

  const nlp_fst::SymbolTable* word_symbols() const { return word_symbols_; }
  int32_t frames_decoded() const { return frames_decoded_; }
  int32_t frame_period_ms() const { return frame_period_ms_; }
  float sentence_end_cost() const { return sentence_end_cost_; }

 private:
  // An alignment slot: built at most once.
  struct Slot {
    bool built = false;
    std::unique_ptr<speech::Alignment> alignment;
  };
  // Labels the new alignment of a slot and stores it.
  const speech::Alignment* Keep(Slot* slot,
                                std::unique_ptr<speech::Alignment> alignment);

  const nlp_fst::SymbolTable* word_symbols_;
  int32_t frames_decoded_;
  int32_t frame_period_ms_;
  float sentence_end_cost_;
  Slot word_alignment_;
  Slot padded_word_alignment_;
  Slot phone_alignment_;
  Slot state_alignment_;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_DECODER_DECODER_RESULT_H_
