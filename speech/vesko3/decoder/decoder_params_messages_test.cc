/*
 * Pins down what the decoder's parameter messages promise to the code that reads them. The first
 * test reads fields nobody has set, so each expectation there is a default declared with the
 * message. The second parses a text configuration with extensions nested inside extensions, sends
 * it through the binary format and reads the values from the copy. No decoder is built, so a
 * failure points at the message definitions.
 */
#include <string>

#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/decoder/lib/fst_search_parameter.pb.h"
#include "speech/decoder2/fst_search_params.pb.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/decoder/decoder_params.pb.h"

namespace {

TEST(DecoderParamsMessagesTest, EmptyMessagesReadTheirDeclaredDefaults) {
  const vesko::DecoderParams decoder;
  EXPECT_EQ(decoder.decoder_type(), vesko::DecoderParams::FST_SEARCH);
  EXPECT_EQ(decoder.partial_interval_ms(), 50);
  EXPECT_EQ(decoder.num_batch_frames(), 7);
  EXPECT_FLOAT_EQ(decoder.lm_weight(), 10.0f);
  EXPECT_TRUE(decoder.output_alignments());
  EXPECT_TRUE(decoder.compute_lattice_posterior());
  EXPECT_EQ(decoder.word_label_position(), AlignmentProto::WORD_FINAL);

  const speech_decoder::FstSearchParams search;
  EXPECT_EQ(search.response(), speech_decoder::FstSearchParams::ONEBEST_PHONEME);
  EXPECT_EQ(search.max_concurrency(), 16);
  EXPECT_FLOAT_EQ(search.next_pen(), 0.0693147f);
  // Reading an extension that was never set returns its default instance and adds nothing to the
  // message.
  EXPECT_EQ(search.GetExtension(speech_decoder::ExpandedFstSearchParams::id)
                .implicit_loop_model(),
            -1);
  EXPECT_TRUE(search.GetExtension(speech_decoder::WordLatticeBacktraceParams::id)
                  .remove_epsilon());
  EXPECT_TRUE(search.GetExtension(speech_decoder::AcousticSearchParams::id)
                  .ignore_blank_only_label());

  const speech::FstSearchParameter old_search;
  EXPECT_EQ(old_search.trace_state(), -1);
  EXPECT_EQ(old_search.min_arcs(), 500);
  EXPECT_FLOAT_EQ(old_search.frame_step_ms(), 10.0f);
}

TEST(DecoderParamsMessagesTest, NestedExtensionsRoundTripThroughParams) {
  vesko::Params params;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      "[vesko.DecoderParams.id] { fst_search_params { stabilizer_config {"
      " stabilizer_type: MAXENT stability_parameter { feature_type_index: 2 parameter: 0.5 } } } }"
      " [speech_decoder.FstSearchParams.id] { response: RESCORED_WORD_LATTICE"
      " [speech_decoder.WordLatticeBacktraceParams.id] { final_beam: 3 } }",
      &params));
  vesko::Params copy;
  // In the binary form extensions travel by field number. One that the generated code doesn't know
  // would be kept as unknown data, and the reads below would then see defaults.
  ASSERT_TRUE(copy.ParseFromString(params.SerializeAsString()));
  const auto& stabilizer =
      copy.GetExtension(vesko::DecoderParams::id).fst_search_params().stabilizer_config();
  EXPECT_EQ(stabilizer.stabilizer_type(), speech::StabilizerConfig::MAXENT);
  ASSERT_EQ(stabilizer.stability_parameter_size(), 1);
  EXPECT_EQ(stabilizer.stability_parameter(0).feature_type_index(), 2);
  const auto& search = copy.GetExtension(speech_decoder::FstSearchParams::id);
  // Differs from the default ONEBEST_PHONEME checked above, so it can't come from an unset field.
  EXPECT_EQ(search.response(), speech_decoder::FstSearchParams::RESCORED_WORD_LATTICE);
  EXPECT_FLOAT_EQ(
      search.GetExtension(speech_decoder::WordLatticeBacktraceParams::id).final_beam(), 3.0f);
}

}  // namespace
