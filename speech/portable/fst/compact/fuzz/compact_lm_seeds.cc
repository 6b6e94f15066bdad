// Seeds of the compact LM fuzzer: compact LM files converted from small
// back-off models, unaligned and aligned, from our own converter and writer.
#include <limits>
#include <memory>
#include <sstream>

#include "fuzz/fuzz_support.h"
#include "speech/decoder2/rescoring/testing/backoff_fst.h"
#include "speech/portable/fst/compact/compact_lm_fst.h"

std::vector<fuzz::Seed> fuzz::Seeds() {
  using speech_decoder::testing::MakeBackoffFst;
  constexpr float kInf = std::numeric_limits<float>::infinity();
  std::vector<Seed> seeds;
  const auto lm = MakeBackoffFst({
      {{{2, 1.0f, 2}, {3, 1.5f, 3}}, 1, 0.5f, kInf},
      {{{1, 2.5f, 1}, {2, 1.25f, 2}, {3, 1.75f, 3}, {4, 3.0f, 1}, {7, 5.0f, 1}}, -1, 0, 2.0f},
      {{{3, 0.75f, 3}}, 1, 0.25f, 1.25f},
      {{{2, 0.875f, 2}, {4, 2.25f, 1}}, 1, 0.375f, kInf},
  });
  std::unique_ptr<speech::CompactLmFst> fst(speech::CompactLmFst::Convert(*lm));
  for (bool align : {false, true}) {
    std::ostringstream strm;
    nlp_fst::FstWriteOptions opts("seed");
    opts.align = align;
    fst->Write(strm, opts);
    seeds.emplace_back(align ? "compact_lm_aligned" : "compact_lm", strm.str());
  }
  return seeds;
}
