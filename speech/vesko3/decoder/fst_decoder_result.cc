#include "speech/vesko3/decoder/fst_decoder.h"

namespace vesko {

FstDecoderResult::FstDecoderResult(
    const nlp_fst::SymbolTable* word_symbols, int32_t frames_decoded,
    int32_t frame_period_ms, int32_t word_label_position,
    const speech_decoder::FstSearchResult& search_result)
    : DecoderResult(word_symbols, frames_decoded, frame_period_ms,
                    search_result.final_cost()),
      word_label_position_(word_label_position),
      search_result_(search_result) {}

std::unique_ptr<DecoderLattice> FstDecoderResult::GetLattice() {
  if (search_result_.backtrace() == nullptr) return nullptr;
  auto lattice = std::make_unique<nlp_fst::VectorFst<nlp_fst::StdLatticeArc>>();
  if (!search_result_.FstSearchResultCheckedBacktraceCall(lattice.get())) {
    return nullptr;
  }
  return lattice;
}

std::unique_ptr<speech::Alignment> FstDecoderResult::BuildPhoneAlignment() {
  auto alignment = std::make_unique<speech::Alignment>();
  if (!search_result_.CreateAlignment(alignment.get())) return nullptr;
  alignment->word_label_position =
      static_cast<AlignmentProto::LabelAlignType>(word_label_position_);
  return alignment;
}

std::unique_ptr<speech::Alignment> FstDecoderResult::BuildStateAlignment() {
  return nullptr;
}

}  // namespace vesko
