// The classes the phone recognizer library registers under message enum
// values: the decoder, decoder-graph and rescoring-LM registries hold exactly
// these keys when the library's components are linked; the inspector
// registry holds the search's inspectors by class name.
#include <algorithm>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/decoder2/inspector.h"
#include "speech/vesko3/decoder/decoder_base.h"
#include "speech/vesko3/decoder/rescoring_lm.h"
#include "speech/vesko3/decoder/std_fst_decoder_graph_builder.h"

namespace vesko {
namespace {

// Casting to int lets one helper serve registries keyed by different enums, and sorting makes the
// comparison independent of the order in which Keys returns them. Expected lists must therefore be
// written in ascending numeric order.
template <typename Registry>
std::vector<int> SortedKeys() {
  std::vector<int> keys;
  for (auto key : Registry::Instance::get()->Keys()) keys.push_back(static_cast<int>(key));
  std::sort(keys.begin(), keys.end());
  return keys;
}

TEST(PhoneEnumRegistriesTest, Keys) {
  // The braces make a vector holding this one value; parentheses would take the value as a length.
  // The comparison is exact, so an extra registration fails the test just as a missing one does.
  EXPECT_EQ(SortedKeys<DecoderRegistry>(), std::vector<int>{DecoderParams::FST_SEARCH});
  EXPECT_EQ(SortedKeys<DecoderGraphBuilderRegistry>(),
            (std::vector<int>{FstDecoderParams::STD_FST, FstDecoderParams::KEFO_RNN_FST}));
  EXPECT_EQ(SortedKeys<RescoringLmBuilderRegistry>(),
            (std::vector<int>{RescoringParams::STD_FST_LM, RescoringParams::MMAP_LOUDS_LM,
                              RescoringParams::STD_FST}));
}

// A key can be listed and still fail to produce an object, so each one is created here as well.
// The keys are repeated by hand from the test above, and a newly registered class needs adding in
// both. The unique_ptr deletes each created object.
TEST(PhoneEnumRegistriesTest, EachKeyCreates) {
  std::unique_ptr<DecoderBase> decoder(CreateDecoder(DecoderParams::FST_SEARCH));
  EXPECT_NE(decoder, nullptr);
  for (auto type : {FstDecoderParams::STD_FST, FstDecoderParams::KEFO_RNN_FST}) {
    std::unique_ptr<DecoderGraphBuilder> graph(
        DecoderGraphBuilderRegistry::Instance::get()->Create(type));
    EXPECT_NE(graph, nullptr) << type;
  }
  for (auto type : {RescoringParams::STD_FST_LM, RescoringParams::MMAP_LOUDS_LM,
                    RescoringParams::STD_FST}) {
    std::unique_ptr<RescoringLmBuilder> lm(
        RescoringLmBuilderRegistry::Instance::get()->Create(type));
    EXPECT_NE(lm, nullptr) << type;
  }
}

// These keys are strings, so they sort by character and the expected names must be in alphabetical
// order.
TEST(PhoneEnumRegistriesTest, InspectorNames) {
  std::vector<std::string> names = speech_decoder::InspectorRegistry::Instance::get()->Keys();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"BasicInspector", "BestPathInspector", "LabelInspector",
                                             "LatticeInspector", "TimerInspector",
                                             "VerboseInspector"}));
}

}  // namespace
}  // namespace vesko
