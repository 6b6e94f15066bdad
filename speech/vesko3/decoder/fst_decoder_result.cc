/*
 * Copies what the search reports into objects of the result's own, so that the getters read
 * nothing but those copies.
 */
#include "speech/vesko3/decoder/fst_decoder.h"

#include <utility>

namespace vesko {

FstDecoderResult::FstDecoderResult(
    const nlp_fst::SymbolTable* word_symbols, int32_t frames_decoded,
    int32_t frame_period_ms, int32_t word_label_position,
    const speech_decoder::FstSearchResult& search_result, bool with_lattice)
    : DecoderResult(word_symbols, frames_decoded, frame_period_ms,
                    search_result.final_cost()) {
  auto alignment = std::make_unique<speech::Alignment>();
  if (search_result.CreateAlignment(alignment.get())) {
    // CreateAlignment is not told where the word labels lie on their phones, so the position is
    // added here, before the alignment is kept.
    alignment->word_label_position =
        static_cast<AlignmentProto::LabelAlignType>(word_label_position);
    phone_alignment_ = std::move(alignment);
  }
  if (with_lattice && search_result.backtrace() != nullptr) {
    auto lattice = std::make_unique<nlp_fst::VectorFst<nlp_fst::StdLatticeArc>>();
    if (search_result.FstSearchResultCheckedBacktraceCall(lattice.get())) {
      lattice_ = std::move(lattice);
    }
  }
}

std::unique_ptr<DecoderLattice> FstDecoderResult::GetLattice() {
  if (lattice_ == nullptr) return nullptr;
  // A copy, so lattice_ stays in place for the next call.
  return std::make_unique<nlp_fst::VectorFst<nlp_fst::StdLatticeArc>>(*lattice_);
}

// Called once, by GetPhoneAlignment, which keeps what it returns: the
// search's alignment is handed over rather than copied.
std::unique_ptr<speech::Alignment> FstDecoderResult::BuildPhoneAlignment() {
  // This leaves the member null, so a second call would return null.
  return std::move(phone_alignment_);
}

std::unique_ptr<speech::Alignment> FstDecoderResult::BuildStateAlignment() {
  return nullptr;
}

}  // namespace vesko
