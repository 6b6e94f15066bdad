// Test support for the LOUDS n-gram LMs: small hand-made back-off models in
// the form OpenFst's NGramFst takes (the back-off arc, label 0, first in
// every state but the unigram state; every word on the unigram state), the
// sentence cost computed directly over such a model, and a writer of "mllv_"
// model files.
#ifndef SPEECH_VESKO3_RESOURCE_TESTING_LOUDSLM_TEST_FILES_H_
#define SPEECH_VESKO3_RESOURCE_TESTING_LOUDSLM_TEST_FILES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "speech/portable/fst/nlp_fst.h"
#include "speech/portable/fst/short_arc.h"
#include "speech/vesko3/fst/testing/fst_test_files.h"

namespace loudslm_testing {

// A trigram model over the words 1, 2 and 3 with eight states: the unigram
// state, the sentence start, the three bigram contexts and three trigram
// contexts ("<s> 1", "1 2", "2 1"). Not every state is final.
nlp_fst::StdVectorFst SmallTrigramLm();

// The cost of a sentence under a back-off model in the form above, walked
// over its arcs: from the start, each word is taken where the state has it
// and otherwise after back-off steps; the end is the final weight of the
// first state on the back-off chain that has one. Infinity when a word or
// the end cannot be reached.
float SentenceCost(const nlp_fst::StdFst& lm, const std::vector<int>& words);

// The same cost through the matcher of an adjusted FST: the start label,
// the words and the final label, each found after back-off steps
// (Find(kNoLabel)) where the state lacks it.
float AdjustedSentenceCost(const nlp_fst::StdFst& adjusted, const std::vector<int>& words,
                           int start_label, int final_label);

// A quantized cost: round(cost / scale), infinity (or anything beyond the
// int16 range) as the weight's Zero, 32767.
speech::ShortQuantizedArc::Weight QuantizeCost(float cost, float scale);

// A hand-made model with arcs of type A (StdArc, speech::ShortArc or
// speech::ShortQuantizedArc): labels cast to A's labels, and each cost c
// stored as c / scale (quantized with QuantizeCost for the int16 weights),
// so that an adjusted FST with weight_scale = scale reads the original
// costs back.
template <class A>
nlp_fst::VectorFst<A> ConvertModel(const nlp_fst::StdVectorFst& lm, float scale);
// The same model as an n-gram FST of A.
template <class A>
nlp_fst::NGramFst<A> ConvertToNGram(const nlp_fst::StdVectorFst& lm, float scale) {
  return nlp_fst::NGramFst<A>(ConvertModel<A>(lm, scale));
}

// The image of an n-gram FST as it is stored in a "d_" chunk.
template <class A>
std::string NGramImage(const nlp_fst::NGramFst<A>& fst) {
  size_t size = 0;
  const char* data = fst.GetData(&size);
  return std::string(data, size);
}

// The fields of a model file.
struct LoudsLmFields {
  int32_t version = 3;
  int64_t start_label = 10;
  int64_t final_label = 11;
  uint8_t closure = 1;
  uint8_t optional_start = 1;
  std::optional<float> weight_scale = 1.0f;  // no "sw_" chunk when empty
  std::string image;                         // the "d_" bytes
};

// The chunks of a model file in order: "mllv_", "os_", "of_", "oc_", "oo_",
// "sw_" (when weight_scale is set) and "d_" (a byte array of the image).
std::vector<fst_testing::Chunk> LoudsLmChunks(const LoudsLmFields& fields);
// The model file of those chunks.
std::string LoudsLmFile(const LoudsLmFields& fields);
// The payload of a "d_" chunk holding bytes.
std::string ByteArrayPayload(const std::string& bytes);

}  // namespace loudslm_testing

#endif  // SPEECH_VESKO3_RESOURCE_TESTING_LOUDSLM_TEST_FILES_H_
