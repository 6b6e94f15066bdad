/*
 * Builds small FSTs in memory and turns them, or ready images, into bytes and files for tests to
 * load. Container and SplitContainer convert between one string and a list of chunks, which lets
 * Uint8RuleImage unpack a serialized image, patch one chunk and pack it again. FstSet packs named
 * images the same way. WriteTypedFiles instead has the FST library write its small inputs in many
 * storage types.
 */
#include "speech/vesko3/fst/testing/fst_test_files.h"

#include "base/testing/temp_dir.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include "speech/fst/compact_relabeled_acceptor_fst.h"
#include "speech/fst/prewalk/compose-io-test-util.h"
#include "speech/portable/fst/compact/low_order_compactor.h"
#include "speech/portable/fst/compact/quantized_packed_fst.h"
#include "speech/portable/fst/compact/unweighted_packed_labels_fst.h"
#include "speech/portable/mirrordata/data_map.h"
#include "speech/portable/mirrordata/testing/payload_writers.h"
#include "speech/portable/mirrordata/writer.h"
#include "speech/vesko3/fst/mmap_fst.h"

namespace fst_testing {

using nlp_fst::StdArc;
using nlp_fst::StdVectorFst;

std::string Container(const std::vector<Chunk>& chunks) {
  std::string out;
  for (const Chunk& chunk : chunks) {
    mirrordata::AppendChunk(chunk.first, chunk.second, &out);
  }
  return out;
}

// Each chunk is read as a NUL-ended name, padding to 4 bytes, an int32 payload size, padding to
// 16, the payload and padding to 16. For "v_" at offset 0 with a 4-byte payload, the NUL is at 2,
// the size at 4, the payload at 16 and the next chunk at 32.
std::vector<Chunk> SplitContainer(const std::string& container) {
  std::vector<Chunk> chunks;
  size_t offset = 0;
  while (offset < container.size()) {
    const size_t nul = container.find('\0', offset);
    std::string name = container.substr(offset, nul - offset);
    offset = (nul + 1 + 3) / 4 * 4;
    int32_t size;
    std::memcpy(&size, container.data() + offset, sizeof(size));
    offset = (offset + 4 + 15) / 16 * 16;
    chunks.emplace_back(std::move(name), container.substr(offset, size));
    offset = (offset + size + 15) / 16 * 16;
  }
  return chunks;
}

std::string Int32Payload(int32_t value) {
  return mirrordata::testing::ScalarPayload(value);
}

std::string Uint64Payload(uint64_t value) {
  return mirrordata::testing::ScalarPayload(value);
}

std::string StringPayload(const std::string& text) {
  return mirrordata::testing::StringPayload(text);
}

std::string FstSet(const std::vector<std::pair<std::string, std::string>>& images,
                   int32_t version) {
  std::vector<Chunk> chunks = {
      {"v_", Int32Payload(version)},
      {"n_", Int32Payload(static_cast<int32_t>(images.size()))}};
  // The index ties each name to its image: two images give v_, n_, name_0, f_0, name_1, f_1.
  for (size_t i = 0; i < images.size(); ++i) {
    chunks.emplace_back("name_" + std::to_string(i),
                        StringPayload(images[i].first));
    chunks.emplace_back("f_" + std::to_string(i), images[i].second);
  }
  return Container(chunks);
}

std::string Uint8RuleImage(const nlp_fst::StdVectorFst& rule, bool input_sorted) {
  std::string image;
  if (!nlp_fst::StdUint8MMapFst::SerializeMirrordata(rule, &image)) return "";
  std::vector<Chunk> chunks = SplitContainer(image);
  for (Chunk& chunk : chunks) {
    if (chunk.first != "p_") continue;
    uint64_t properties;
    std::memcpy(&properties, chunk.second.data(), sizeof(properties));
    // The two bits mean known sorted and known unsorted, so both are cleared before one is set;
    // keeping the old one could make the properties contradict each other.
    properties &= ~(nlp_fst::kILabelSorted | nlp_fst::kNotILabelSorted);
    properties |= input_sorted ? nlp_fst::kILabelSorted : nlp_fst::kNotILabelSorted;
    chunk.second = Uint64Payload(properties);
  }
  return Container(chunks);
}

std::string MakeTempDir(const std::string& prefix) {
  return testing_support::MakeTempDir(prefix);
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), bytes.size());
  // Closing flushes the buffer, so the stream is tested only afterwards; an earlier failure to
  // open or write still shows then.
  out.close();
  return static_cast<bool>(out);
}

// Accepts three label sequences. Tropical weights add along a path: the empty one costs 0.25 +
// 0.75 = 1.0, "1 2" costs 0.5 + 1.0 + 0.75 = 2.25 and "3" costs 1.5 + 0.75 = 2.25.
StdVectorFst SmallAcceptor() {
  StdVectorFst fst;
  for (int i = 0; i < 3; ++i) fst.AddState();
  fst.SetStart(0);
  // Added in label order 0, 1, 3, which keeps this state input sorted.
  fst.AddArc(0, StdArc(0, 0, 0.25, 2));
  fst.AddArc(0, StdArc(1, 1, 0.5, 1));
  fst.AddArc(0, StdArc(3, 3, 1.5, 2));
  fst.AddArc(1, StdArc(2, 2, 1.0, 2));
  fst.SetFinal(2, 0.75);
  return fst;
}

StdVectorFst SmallBigramLm() {
  // State 0: unigram (backoff) state; 1 and 2: contexts of words 1 and 2;
  // 3: sentence start, backing off to 0.
  StdVectorFst lm;
  // Label 0 marks the backoff arcs. The words 1 2 cost 0.6 + 0.5 + 1.0 = 2.1; state 1 is not
  // final, so ending after word 1 goes through backoff: 0.6 + 0.3 + 2.0 = 2.9.
  for (int i = 0; i < 4; ++i) lm.AddState();
  lm.SetStart(3);
  lm.AddArc(0, StdArc(1, 1, 1.0, 1));
  lm.AddArc(0, StdArc(2, 2, 1.5, 2));
  lm.SetFinal(0, 2.0);
  lm.AddArc(1, StdArc(0, 0, 0.3, 0));
  lm.AddArc(1, StdArc(2, 2, 0.5, 2));
  lm.AddArc(2, StdArc(0, 0, 0.4, 0));
  lm.AddArc(2, StdArc(1, 1, 0.7, 1));
  lm.SetFinal(2, 1.0);
  lm.AddArc(3, StdArc(0, 0, 0.2, 0));
  lm.AddArc(3, StdArc(1, 1, 0.6, 1));
  return lm;
}

std::vector<TypedFile> WriteTypedFiles(const std::string& dir) {
  const StdVectorFst small = SmallAcceptor();
  std::vector<std::pair<std::string, std::unique_ptr<nlp_fst::StdFst>>> fsts;
  fsts.emplace_back("vector", std::make_unique<StdVectorFst>(small));
  fsts.emplace_back("const", std::make_unique<nlp_fst::StdConstFst>(small));
  fsts.emplace_back("const8",
                    std::make_unique<nlp_fst::ConstFst<StdArc, uint8_t>>(small));
  fsts.emplace_back("compact_acceptor",
                    std::make_unique<nlp_fst::StdCompactAcceptorFst>(small));
  fsts.emplace_back("olabel_lookahead",
                    std::make_unique<nlp_fst::StdOLabelLookAheadFst>(small));
  fsts.emplace_back("ngram",
                    std::make_unique<nlp_fst::NGramFst<StdArc>>(SmallBigramLm()));
  // A copy with its weights turned to One, for the two types below that are built from it;
  // compact_low_order_1124 keeps the weights.
  StdVectorFst unweighted = small;
  nlp_fst::ArcMap(&unweighted, nlp_fst::RmWeightMapper<StdArc>());
  fsts.emplace_back("compact_low_order_1102",
                    std::make_unique<nlp_fst::StdLowOrderCompactFst1102>(unweighted));
  fsts.emplace_back("compact_low_order_1124",
                    std::make_unique<nlp_fst::StdLowOrderCompactFst1124>(small));
  // Quantized over the range of the weights, so the ends survive exactly.
  fsts.emplace_back(
      "compact_quantized_8bit_packed_to_ilabel",
      std::make_unique<speech::StdQuantizedPackedCompactFst>(
          small, std::make_shared<speech::StdQuantizedPackedCompactFst::Compactor>(
                     small, std::make_shared<speech::QuantizedPackedCompactor>(0.0f, 1.5f))));
  fsts.emplace_back("compact_relabeled_acceptor",
                    std::unique_ptr<nlp_fst::StdFst>(nlp_fst::ConvertToRelabeledAcceptor(small)));
  fsts.emplace_back("unweighted_8bit_ilabel_24bit_olabel_lookahead",
                    std::make_unique<speech::StdUnweightedPackedLabelsLookAheadFst>(
                        speech::StdUnweightedPackedLabelsCompactFst(unweighted)));
  // A stored composition with a few states expanded.
  {
    const auto components = compose_io_testing::MakeComponents();
    auto composition = compose_io_testing::Build<nlp_fst::PrewalkComposeConstFst>(components);
    compose_io_testing::ExpandStates(*composition, 4);
    fsts.emplace_back("prewalk_compose_const", std::move(composition));
  }
  std::vector<TypedFile> files;
  for (const auto& [type, fst] : fsts) {
    const std::string path = dir + "/" + type + ".fst";
    // A failed conversion shows as the kError property, so that is checked before writing; false
    // asks for the stored bits without computing any. One failure returns an empty list, though
    // files written earlier stay in dir.
    if (fst->Properties(nlp_fst::kError, false) || !fst->Write(path)) return {};
    files.push_back({type, path});
  }
  return files;
}

}  // namespace fst_testing
