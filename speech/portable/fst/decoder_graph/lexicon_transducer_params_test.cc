/*
 * Pins down two protobuf messages: the default values of the lexicon options and the field numbers
 * their serialized form depends on. One helper checks the defaults on a fresh message and again
 * after Clear, so a changed default fails in both places. The second test sends a pronunciation
 * table through serialize and parse.
 */
#include <string>

#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/portable/fst/decoder_graph/lexicon_transducer_params.pb.h"
#include "speech/portable/fst/decoder_graph/pron_table.pb.h"

namespace speech {
namespace {

void ExpectDefaults(const LexiconTransducerParams& p) {
  EXPECT_TRUE(p.compact_lexicon());
  EXPECT_FALSE(p.determinize_cl());
  EXPECT_TRUE(p.epsilon_remove_lexicon());
  EXPECT_TRUE(p.build_closure());
  EXPECT_EQ(p.closure_silence(), "");
  EXPECT_FALSE(p.label_lookahead());
  EXPECT_FALSE(p.unique_pronunciations());
  EXPECT_TRUE(p.use_disambiguation());
  EXPECT_FALSE(p.word_sync_disambiguation());
  EXPECT_EQ(p.word_penalty(), 0.0f);
  EXPECT_FALSE(p.add_monophones());
  EXPECT_EQ(p.optional_start_silence(), "");
  EXPECT_FALSE(p.optional_end_silence());
  EXPECT_FALSE(p.epsilon_free_l());
  EXPECT_FALSE(p.weighted_pronunciations());
  EXPECT_FALSE(p.push_word_labels_to_end());
  EXPECT_EQ(p.composed_word_delimiter(), "|");
  EXPECT_FALSE(p.verify_cl());
  EXPECT_EQ(p.max_verbal_form_prons(), 512);
  EXPECT_FALSE(p.ilabel_sort());
  EXPECT_TRUE(p.allow_epsilon_closure());
}

TEST(LexiconTransducerParamsTest, DefaultsAndClear) {
  LexiconTransducerParams params;
  ExpectDefaults(params);
  // Seven fields are set here, so the Clear below has values to undo.
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      "compact_lexicon: false determinize_cl: true closure_silence: 'sil' "
      "composed_word_delimiter: '+' max_verbal_form_prons: 3 word_penalty: 1.5 "
      "allow_epsilon_closure: false",
      &params));
  EXPECT_FALSE(params.compact_lexicon());
  EXPECT_EQ(params.closure_silence(), "sil");
  EXPECT_EQ(params.word_penalty(), 1.5f);
  // Field numbers are those of the stored form: closure_silence is field 1.
  const std::string wire = params.SerializeAsString();
  ASSERT_GE(wire.size(), 2u);
  // A tag byte is the field number shifted left by 3 plus the wire type, 2 for length-delimited
  // data: (1 << 3) | 2 = 10. It leads the output because fields are written in number order.
  EXPECT_EQ(wire[0], static_cast<char>((1 << 3) | 2));
  params.Clear();
  ExpectDefaults(params);
  // Presence is separate from the value: the getter returns its default of true while the field
  // counts as unset.
  EXPECT_FALSE(params.has_compact_lexicon());
}

TEST(LexiconTransducerParamsTest, PronTableFieldNumbers) {
  PronTableData data;
  PronTableData::Entry* entry = data.add_entry();
  entry->set_word("w");
  entry->add_pron("a b");
  entry->add_weight(0.5f);
  PronTableData back;
  ASSERT_TRUE(back.ParseFromString(data.SerializeAsString()));
  EXPECT_EQ(back.entry(0).pron(0), "a b");
  // Renumbering either field would make stored tables unreadable, which the round trip above
  // cannot notice.
  EXPECT_EQ(PronTableData::Entry::kWeightFieldNumber, 4);
  EXPECT_EQ(PronTableData::Entry::kPronFieldNumber, 2);
}

}  // namespace
}  // namespace speech
