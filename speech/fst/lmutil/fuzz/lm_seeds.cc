// Seeds of the language-model fuzzer: LM-adjust files over standard and
// 16-bit models, an n-gram FST file, and LOUDS model files of each arc type
// and version, from our own writers.
#include <sstream>

#include "fuzz/fuzz_support.h"
#include "speech/fst/lmutil/lmadjust-fst.h"
#include "speech/vesko3/resource/testing/loudslm_test_files.h"

// Builds each seed by writing one small trigram model through a different writer, so the fuzzer
// starts from well-formed files. The adjust options and the LOUDS fields are shared and changed
// between seeds, so the order of the blocks matters.
std::vector<fuzz::Seed> fuzz::Seeds() {
  using loudslm_testing::ConvertToNGram;
  std::vector<Seed> seeds;
  const nlp_fst::StdVectorFst lm = loudslm_testing::SmallTrigramLm();
  speech::LMAdjustFstOptions adjust;
  // Both boundary labels must be set, or the adjusted FST is marked as an error and has no states.
  adjust.start_label = 10;
  adjust.final_label = 11;
  {
    std::ostringstream strm;
    speech::StdLMAdjustFst(ConvertToNGram<nlp_fst::StdArc>(lm, 1.0f), adjust)
        .Write(strm, nlp_fst::FstWriteOptions("seed"));
    seeds.emplace_back("std_lmadjust", strm.str());
  }
  {
    std::ostringstream strm;
    // Set only after the first seed, so that one has no bypass state and this one does.
    adjust.bypass_label = 12;
    adjust.bypass_probability = 0.25f;
    speech::ShortLMAdjustFst(ConvertToNGram<speech::ShortArc>(lm, 1.0f), adjust)
        .Write(strm, nlp_fst::FstWriteOptions("seed"));
    seeds.emplace_back("short_lmadjust", strm.str());
  }
  {
    std::ostringstream strm;
    ConvertToNGram<nlp_fst::StdArc>(lm, 1.0f).Write(strm, nlp_fst::FstWriteOptions("seed"));
    seeds.emplace_back("ngram", strm.str());
  }
  loudslm_testing::LoudsLmFields fields;
  fields.image = loudslm_testing::NGramImage(ConvertToNGram<nlp_fst::StdArc>(lm, 1.0f));
  seeds.emplace_back("louds32", loudslm_testing::LoudsLmFile(fields));
  fields.version = 2;
  // Version 2 goes out without a weight scale; the image is kept.
  fields.weight_scale.reset();
  seeds.emplace_back("louds32_v2", loudslm_testing::LoudsLmFile(fields));
  // Restores the default version and scale that the previous seed changed.
  fields = {};
  fields.image = loudslm_testing::NGramImage(ConvertToNGram<speech::ShortArc>(lm, 1.0f));
  seeds.emplace_back("louds16", loudslm_testing::LoudsLmFile(fields));
  // Matches the 0.01 passed to the conversion below.
  fields.weight_scale = 0.01f;
  fields.image =
      loudslm_testing::NGramImage(ConvertToNGram<speech::ShortQuantizedArc>(lm, 0.01f));
  seeds.emplace_back("qlouds16", loudslm_testing::LoudsLmFile(fields));
  return seeds;
}
