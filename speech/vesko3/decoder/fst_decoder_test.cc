/*
 * Checks the FST decoder first on tiny hand-made resources, which a fixture stores under short
 * names that the text-format parameters then refer to. Parameter translation and the silence label
 * are tested by calling PrepareParams or InitDecoder alone; the decoding tests go through Init,
 * Reset and AddFrame before GetResult. Their frames carry one cost per acoustic state and pass
 * through a simple score cache, so the best path can be worked out by hand. A second fixture loads
 * the example models once for its suite and goes from rendered audio to a word lattice.
 */
#include "speech/vesko3/decoder/fst_decoder.h"

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_join.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/decoder/lib/fst_search_parameter.pb.h"
#include "speech/decoder/score_cache/pass_through_score_cache.h"
#include "speech/decoder2/testing/vector_hmm_list.h"
#include "speech/vesko3/acoustic_model/acoustic_model_interface.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/confidence/confidence_features.h"
#include "speech/decoder2/rescoring/rescoring_components.h"
#include "speech/decoder2/rescoring/testing/backoff_fst.h"
#include "speech/vesko3/decoder/lexicon_states_to_word.pb.h"
#include "speech/vesko3/decoder/rescoring_params.pb.h"
#include "speech/vesko3/decoder/word_reachability_resource_builder.h"
#include "speech/vesko3/logs/logger.h"
#include "speech/vesko3/core/proto_file_utils.h"
#include "speech/vesko3/decoder/fst_decoder_params.pb.h"
#include "speech/vesko3/pipeline/pipeline.pb.h"
#include "speech/vesko3/pipeline/pipeline_builder.h"
#include "speech/vesko3/decoder/rescoring_params.pb.h"
#include "tools/example_models.h"
#include "tools/feature_extraction.h"
#include "tools/wav_file.h"

namespace vesko {
namespace {

using nlp_fst::StdArc;
using nlp_fst::StdVectorFst;
using ::testing::HasSubstr;
using search_testing::VectorHmmList;

// A float acoustic model that has no HMM list.
class ModelWithoutHmms : public speech::AcousticModelInterface<float, float> {
 public:
  // The interface returns a reference, which cannot be null, so an empty list has to express that
  // there are no HMMs. The "model without HMM list" case expects Init to refuse it.
  const speech::HmmList& GetHmmList() const override { return hmms_; }
  // Null will do for the scorer and the Gaussian selection: the one case that uses this model ends
  // with an error in Init, before any frame is scored.
  const speech::AcousticScorerInterface<float, float>* GetScorer() const override {
    return nullptr;
  }
  const speech::GaussSelectionInterface<float>* GetGaussSelection() const override {
    return nullptr;
  }

 private:
  VectorHmmList hmms_{{}};
};

// The keys are given explicitly because they must equal the labels used in the graphs, the HMM
// list and the LM, whatever the order of the entries.
std::shared_ptr<const nlp_fst::SymbolTable> Symbols(
    const std::vector<std::pair<std::string, int64_t>>& entries) {
  auto table = std::make_shared<nlp_fst::SymbolTable>();
  for (const auto& [symbol, key] : entries) table->AddSymbol(symbol, key);
  return table;
}

// std::any gives a value back only under the exact type it was stored with, so the caller names T:
// a StdVectorFst, for example, must be stored as StdFst to be found as one. The pointer is to
// const, since resources are shared.
template <typename T>
void Store(ResourceManager* manager, const std::string& name,
           std::shared_ptr<const T> value) {
  manager->StoreResource(name, std::any(std::move(value)));
}

// Text that does not parse is a mistake in the test itself, so it aborts the whole binary instead
// of failing one case. Fields of FstDecoderParams go inside the bracketed extension name.
DecoderParams Parse(const std::string& text) {
  DecoderParams params;
  CHECK(google::protobuf::TextFormat::ParseFromString(text, &params)) << text;
  return params;
}

// Acoustic states: 0 silence, 1 "hello", 2 "world". HMM k (input label k)
// is state k - 1; HMM 0 is never used.
constexpr int32_t kSil = 1, kHello = 2, kWorld = 3;

// sil hello world sil, with the words on their phones.
StdVectorFst TwoWordGraph() {
  // There is one path only, so the words are fixed and the frames decide just the boundaries
  // between them. The graph has no loops, yet DecodesTwoWords fits ten frames on its four arcs:
  // staying on an HMM for several frames is the work of the search.
  StdVectorFst g;
  for (int i = 0; i < 5; ++i) g.AddState();
  g.SetStart(0);
  g.AddArc(0, StdArc(kSil, 0, 0.1f, 1));
  g.AddArc(1, StdArc(kHello, 1, 0.5f, 2));
  g.AddArc(2, StdArc(kWorld, 2, 0.5f, 3));
  g.AddArc(3, StdArc(kSil, 0, 0.1f, 4));
  g.SetFinal(4, 0.0f);
  fst::ArcSort(&g, fst::ILabelCompare<StdArc>());
  return g;
}

class FstDecoderTest : public ::testing::Test {
 protected:
  FstDecoderTest() {
    // The numberings have to agree across the resources: word keys 1 and 2 are the output labels
    // of the graphs and the labels of the LM, and the HMM symbol keys are the input labels of the
    // graphs.
    Store<nlp_fst::SymbolTable>(
        &manager_, "words", Symbols({{"<epsilon>", 0}, {"hello", 1}, {"world", 2}}));
    Store<nlp_fst::SymbolTable>(
        &manager_, "hmm_syms",
        Symbols({{"<eps>", 0}, {"sil", kSil}, {"h", kHello}, {"w", kWorld}}));
    // HMM k is input label k of the graph.
    Store<speech::HmmList>(&manager_, "hmms",
                           std::make_shared<VectorHmmList>(
                               std::vector<std::vector<int32_t>>{{0}, {0}, {1}, {2}}));
    Store<nlp_fst::StdFst>(&manager_, "graph",
                           std::make_shared<StdVectorFst>(TwoWordGraph()));
    Store<speech::AcousticModelInterface<float, float>>(
        &manager_, "bare_model", std::make_shared<ModelWithoutHmms>());
    cache_ = std::make_shared<speech::PassThroughScoreCache>(1.0f);
    // InitDecoder takes a cache that it may modify, so this one is stored as a pointer to
    // non-const, which Store, adding const to its type, cannot do. cache_ keeps the same object
    // for the test that calls InitDecoder directly.
    manager_.StoreResource(
        "cache", std::any(std::shared_ptr<speech::ScoreCacheInterface>(cache_)));

    speech_decoder::FstSearchParams shared_search;
    // The shared messages set one field each, local_beam 9 in 'sp' and lattice_beam 3 in 'old', by
    // which PrepareParams can be seen to have fetched them.
    shared_search.set_local_beam(9);
    Store<speech_decoder::FstSearchParams>(
        &manager_, "sp", std::make_shared<speech_decoder::FstSearchParams>(shared_search));
    speech::FstSearchParameter old;
    old.set_lattice_beam(3);
    Store<speech::FstSearchParameter>(
        &manager_, "old", std::make_shared<speech::FstSearchParameter>(old));
    // A unigram LM over "hello" and "world"; state 0 is the start.
    Store<nlp_fst::StdFst>(&manager_, "lm",
                           std::shared_ptr<const nlp_fst::StdFst>(
                               speech_decoder::testing::MakeBackoffFst(
                                   {{{{1, 1.0f, 0}, {2, 2.0f, 0}}, -1, 0, 0.0f}})));
    // "hello" is reachable from graph states 1 and 4, "world" from 2.
    auto reachability = std::make_shared<LexiconStatesToWord>();
    // There is one interval for each word label, half-open over the state_index list {4, 1, 2}
    // filled below. Label 0 has [0, 0), which is empty; "hello" has [0, 2), which gives 4 and 1;
    // "world" has [2, 3), which gives 2.
    for (const auto& [start, end] : std::vector<std::pair<int, int>>{
             {0, 0}, {0, 2}, {2, 3}}) {
      LexiconStatesToWord::Interval* interval = reachability->add_interval();
      interval->set_start(start);
      interval->set_end(end);
    }
    // The order matters, as the intervals count positions in this list. Within the interval of
    // "hello" the states are deliberately not ascending, while the test of the search expects a
    // sorted set.
    for (int32_t state : {4, 1, 2}) reachability->add_state_index(state);
    Store<WordReachability>(&manager_, "wr",
                            std::make_shared<WordReachability>(*reachability));
    // The rescoring LM factory logs its models here.
    manager_.StoreResource("logger",
                           std::any(std::make_shared<const std::shared_ptr<Logger>>(
                               std::make_shared<Logger>(-1))));
    RescoringParams rescoring;
    // No resource is called 'm'. The name is only read back after PrepareParams and never loaded.
    rescoring.set_model_ref("m");
    Store<RescoringParams>(&manager_, "rp",
                           std::make_shared<RescoringParams>(rescoring));
  }

  // Parameters of a decoder that can run on the fixture's resources.
  static std::string RunnableParams(const std::string& fst_extra) {
    // The empty search_params has to be there, because PrepareParams refuses parameters that name
    // no search parameters in any form. fst_extra lands inside the extension's braces, so it can
    // hold fields of FstDecoderParams but none of DecoderParams.
    return "score_cache_ref: 'cache' symbol_table_ref: 'words' "
           "[vesko.FstDecoderParams.id] { decoder_fst_ref: 'graph' "
           "hmm_list_ref: 'hmms' hmm_symbols_ref: 'hmm_syms' search_params { } " +
           fst_extra + " }";
  }

  // Decoders are locals of the test bodies and are therefore destroyed before the fixture, whose
  // resources they borrow.
  ResourceManager manager_;
  std::shared_ptr<speech::PassThroughScoreCache> cache_;
};

TEST_F(FstDecoderTest, IsRegisteredUnderFstSearch) {
  std::unique_ptr<DecoderBase> decoder(CreateDecoder(DecoderParams::FST_SEARCH));
  EXPECT_NE(dynamic_cast<FstDecoder*>(decoder.get()), nullptr);
  // A type of the enumeration for which no decoder is registered gives null, not some default
  // decoder.
  EXPECT_EQ(CreateDecoder(DecoderParams::SDECODER), nullptr);
}

TEST_F(FstDecoderTest, PrepareParams) {
  using Check = std::function<void(const DecoderParams&, const FstDecoderParams&)>;
  // One row gives the parameter text and the expected outcome. The message is compared only when
  // code is not 0 and check runs only when it is 0, so failing rows pass none.
  struct Case {
    const char* name;
    std::string text;
    int32_t code;
    const char* message;
    Check check;
  };
  const Check none = [](const DecoderParams&, const FstDecoderParams&) {};
  const std::string ext = "[vesko.FstDecoderParams.id] ";
  const Case cases[] = {
      {"old decoder fields",
       "decoder_fst_ref: 'g' hmm_list_ref: 'h' word_label_position: WORD_INITIAL "
       "fst_search_params_ref: 'old'",
       0, "",
       [](const DecoderParams& p, const FstDecoderParams& f) {
         EXPECT_EQ(f.decoder_fst_ref(), "g");
         EXPECT_EQ(f.hmm_list_ref(), "h");
         EXPECT_EQ(f.word_label_position(), AlignmentProto::WORD_INITIAL);
         // Fetched, then translated.
         EXPECT_FLOAT_EQ(f.fst_search_params().lattice_beam(), 3);
         EXPECT_FLOAT_EQ(f.search_params().lattice_beam(), 3);
         // 'old' does not set local_beam, and the translation has to keep it unset; writing a
         // value here would hide the default of the new message.
         EXPECT_FALSE(f.search_params().has_local_beam());
         // The text sets no batch size, so the 7 comes from PrepareParams. The row with local_beam
         // 12 shows that it even replaces an explicit 3.
         EXPECT_EQ(p.num_batch_frames(), 7);
       }},
      {"every old search field",
       "fst_search_params { histogram_scale: 1 histogram_buckets: 2 max_arcs: 3 "
       "local_beam: 4 lattice_beam: 5 next_pen: 6 loop_pen: 7 word_pen: 8 "
       "activate_with_lm: false epsilon_prune: false garbage_collect_interval: 9 "
       "require_final: true num_word_tokens: 10 lattice_exclude_words: 11 "
       "lattice_exclude_words: 12 lm_weight: 13 output_word_lattice: true "
       "use_separate_scorer: true gauss_selection_centroids: 14 "
       "stabilizer_config { } min_arcs: 15 frame_step_ms: 16 }",
       0, "",
       [](const DecoderParams& p, const FstDecoderParams& f) {
         // Each numeric entry has a value of its own, from 1 to 16, so that a value copied into
         // the wrong field fails here.
         const speech_decoder::FstSearchParams& s = f.search_params();
         EXPECT_FLOAT_EQ(s.histogram_scale(), 1);
         EXPECT_EQ(s.histogram_buckets(), 2);
         EXPECT_EQ(s.max_arcs(), 3);
         EXPECT_FLOAT_EQ(s.local_beam(), 4);
         EXPECT_FLOAT_EQ(s.lattice_beam(), 5);
         EXPECT_FLOAT_EQ(s.next_pen(), 6);
         EXPECT_FLOAT_EQ(s.loop_pen(), 7);
         EXPECT_FLOAT_EQ(s.word_pen(), 8);
         EXPECT_FALSE(s.activate_with_lm());
         EXPECT_FALSE(s.epsilon_prune());
         EXPECT_EQ(s.garbage_collect_interval(), 9);
         EXPECT_TRUE(s.require_final());
         EXPECT_EQ(s.num_word_tokens(), 10);
         EXPECT_THAT(s.lattice_exclude_words(), ::testing::ElementsAre(11, 12));
         EXPECT_FALSE(s.has_min_arcs());  // not translated
         EXPECT_FALSE(s.has_response());
         // These five settings leave the search message altogether: their current place is
         // DecoderParams itself.
         EXPECT_FLOAT_EQ(p.lm_weight(), 13);
         EXPECT_TRUE(p.output_word_lattice());
         EXPECT_TRUE(p.use_separate_scorer());
         EXPECT_EQ(p.gauss_selection_centroids(), 14);
         EXPECT_TRUE(p.has_stabilizer_config());
       }},
      {"local_beam 12 forces 7 batch frames",
       "num_batch_frames: 3 fst_search_params { local_beam: 12 }", 0, "",
       [](const DecoderParams& p, const FstDecoderParams& f) {
         EXPECT_FLOAT_EQ(f.search_params().local_beam(), 12);
         EXPECT_EQ(p.num_batch_frames(), 7);
       }},
      {"response 3", "fst_search_params { response: 3 }", INITIALIZATION_ERROR,
       "invalid reponse type: 3", none},
      {"response 9", "fst_search_params { response: 9 }", INITIALIZATION_ERROR,
       "invalid reponse type: 9", none},
      {"response 1", "fst_search_params { response: 1 }", 0, "",
       [](const DecoderParams&, const FstDecoderParams& f) {
         // The response is given as a number in the old message. 1 has a counterpart in the
         // current enumeration, while the rows above show 3 and 9 being refused by number.
         EXPECT_EQ(f.search_params().response(),
                   speech_decoder::FstSearchParams::ONEBEST_WORD);
       }},
      {"rescore_lm_ref", "rescore_lm_ref: 'lm' " + ext + "{ search_params { } }", 0,
       "",
       [](const DecoderParams&, const FstDecoderParams& f) {
         // Which of the two old fields is set decides the type of the LM: rescore_lm_ref gives
         // MMAP_LOUDS_LM, and rescore_fst_ref in the next row gives STD_FST_LM.
         EXPECT_EQ(f.rescoring_params().type(), RescoringParams::MMAP_LOUDS_LM);
         EXPECT_EQ(f.rescoring_params().model_ref(), "lm");
       }},
      {"rescore_fst_ref", "rescore_fst_ref: 'f' " + ext + "{ search_params { } }", 0,
       "",
       [](const DecoderParams&, const FstDecoderParams& f) {
         EXPECT_EQ(f.rescoring_params().type(), RescoringParams::STD_FST_LM);
         // 'f' is not among the stored resources and the row still succeeds: PrepareParams passes
         // the model's name on without looking it up.
         EXPECT_EQ(f.rescoring_params().model_ref(), "f");
       }},
      {"rescore_lm_cache with rescoring",
       "rescore_fst_ref: 'f' fst_search_params { rescore_lm_cache: 5 }", 0, "",
       [](const DecoderParams&, const FstDecoderParams& f) {
         EXPECT_EQ(f.search_params().rescore_lm_cache(), 5);
         // The size goes to two places, the search parameters and the LM parameters, because this
         // row also has a rescoring model.
         EXPECT_EQ(f.rescoring_params().lm_params().lm_cache(), 5);
       }},
      {"rescore_lm_cache without rescoring", "fst_search_params { rescore_lm_cache: 5 }",
       0, "",
       [](const DecoderParams&, const FstDecoderParams& f) {
         EXPECT_EQ(f.search_params().rescore_lm_cache(), 5);
         // A cache size alone must not bring a rescoring message into being, since that message
         // would name no model.
         EXPECT_FALSE(f.has_rescoring_params());
       }},
      {"search_params_ref", ext + "{ search_params_ref: 'sp' }", 0, "",
       [](const DecoderParams&, const FstDecoderParams& f) {
         EXPECT_FLOAT_EQ(f.search_params().local_beam(), 9);
       }},
      {"rescoring_params_ref", ext + "{ search_params { } rescoring_params_ref: 'rp' }",
       0, "",
       [](const DecoderParams&, const FstDecoderParams& f) {
         EXPECT_EQ(f.rescoring_params().model_ref(), "m");
       }},
      {"unknown search_params_ref", ext + "{ search_params_ref: 'nope' }",
       RESOURCE_NOT_DEFINED, "Resource 'nope' not defined", none},
      {"both search params", ext + "{ search_params { } search_params_ref: 'sp' }",
       INITIALIZATION_ERROR, "Can't specify both search_params and search_params_ref",
       none},
      {"both old search params",
       "fst_search_params { } " + ext + "{ fst_search_params_ref: 'old' }",
       INITIALIZATION_ERROR,
       "Can't specify both fst_search_params and fst_search_params_ref", none},
      {"both rescoring params",
       ext + "{ search_params { } rescoring_params { } rescoring_params_ref: 'rp' }",
       INITIALIZATION_ERROR,
       "Can't specify both rescore_lm_params and rescore_lm_params_ref", none},
      {"no search params", "", INITIALIZATION_ERROR,
       "No search params specified. Must specify search_params, search_params_ref, "
       "fst_search_params, orfst_search_params_ref",
       none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // PrepareParams rewrites the message in place, so each row needs a fresh one, just as it gets
    // a fresh decoder.
    DecoderParams params = Parse(c.text);
    FstDecoder decoder;
    Res status = decoder.PrepareParams(manager_, &params);
    EXPECT_EQ(status.code(), c.code) << status;
    if (c.code != 0) {
      EXPECT_EQ(std::string(status.Message()), c.message);
      continue;
    }
    c.check(params, params.GetExtension(FstDecoderParams::id));
  }
  // A word_label_position outside the enumeration, in either message, is
  // not read as the default.
  for (bool in_fst : {false, true}) {
    SCOPED_TRACE(in_fst);
    // The empty fst_search_params keeps the "No search params specified" error away, so the
    // position is the one thing left to fail on.
    DecoderParams params = Parse("fst_search_params { }");
    google::protobuf::Message* holder =
        in_fst ? static_cast<google::protobuf::Message*>(
                     params.MutableExtension(FstDecoderParams::id))
               : &params;
    // When a proto2 enum field arrives with a number outside its enumeration, the parser keeps the
    // number among the unknown fields and the getter returns the default. Adding the varint 3 by
    // hand builds such a message: the field itself looks unset, and only the unknown fields can
    // give the bad value away.
    holder->GetReflection()->MutableUnknownFields(holder)->AddVarint(
        in_fst ? FstDecoderParams::kWordLabelPositionFieldNumber
               : DecoderParams::kWordLabelPositionFieldNumber,
        3);
    FstDecoder decoder;
    Res status = decoder.PrepareParams(manager_, &params);
    EXPECT_EQ(status.code(), INITIALIZATION_ERROR);
    EXPECT_EQ(std::string(status.Message()), "Unknown word_label_position");
  }
}

TEST_F(FstDecoderTest, SilenceLabel) {
  Store<nlp_fst::SymbolTable>(
      &manager_, "plain", Symbols({{"<eps>", 0}, {"a", 1}, {"b", 2}, {"sil", 3}}));
  // This table has a near miss, "silx" at 1, and two matches, "sil_1.x" at 3 and "sil" at 4. The
  // expected label is 3, so the exact name gets no preference over the suffixed one with the lower
  // key.
  Store<nlp_fst::SymbolTable>(
      &manager_, "suffixed",
      Symbols({{"<eps>", 0}, {"silx", 1}, {"a", 2}, {"sil_1.x", 3}, {"sil", 4}}));
  Store<nlp_fst::SymbolTable>(&manager_, "other",
                              Symbols({{"<eps>", 0}, {"silx", 3}}));
  struct Case {
    const char* name;
    std::string fst_params;
    int32_t silence_label;
    // False when a symbol table was given but holds no silence, which is an error. Without a
    // table, as in the row "none", the label just stays -1 and initialisation goes on.
    bool found;
  };
  const Case cases[] = {
      {"sil", "hmm_symbols_ref: 'plain'", 3, true},
      {"sil_1.x", "hmm_symbols_ref: 'suffixed'", 3, true},
      {"silx", "hmm_symbols_ref: 'other'", -1, false},
      {"none", "", -1, true},
      {"silence_input_label", "silence_input_label: 5", 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a decoder graph InitDecoder stops right after the silence label.
    DecoderParams params =
        Parse("[vesko.FstDecoderParams.id] { " + c.fst_params + " }");
    FstDecoder decoder;
    // PrepareParams is left out on purpose: it would reject these parameters, which have no search
    // params, before the silence label was looked at.
    Res status = decoder.InitDecoder(manager_, params, cache_.get());
    EXPECT_EQ(status.code(), INITIALIZATION_ERROR);
    // Both outcomes carry the same code, so it is the message that tells how far InitDecoder came:
    // past the silence label to the missing graph, or not.
    EXPECT_EQ(std::string(status.Message()),
              c.found ? "Invalid FstDecoderParams - decoder_fst_ref not set"
                      : "silence HMM not found");
    EXPECT_EQ(decoder.silence_label(), c.silence_label);
  }
}

TEST_F(FstDecoderTest, InitErrors) {
  using Edit = std::function<void(DecoderParams*, FstDecoderParams*)>;
  struct Case {
    const char* name;
    // A row starts from parameters that can run and changes what it needs for one failure, so the
    // expected error can be put down to that edit.
    Edit edit;
    int32_t code;
    const char* message;
  };
  const Case cases[] = {
      {"no graph", [](DecoderParams*, FstDecoderParams* f) { f->clear_decoder_fst_ref(); },
       INITIALIZATION_ERROR, "Invalid FstDecoderParams - decoder_fst_ref not set"},
      {"unregistered graph type",
       [](DecoderParams*, FstDecoderParams* f) {
         // This type belongs to the enumeration, so it reaches the lookup as an ordinary field
         // value and fails there because nothing is registered for it.
         f->set_decoder_graph_type(FstDecoderParams::PARALLEL_RAW_FST);
       },
       UNREGISTERED_CLASS, "Type '1' is not registered."},
      // The phone library's KEFO_RNN_FST, outside this library's
      // enumeration: parsed into the unknown fields, not run as STD_FST.
      {"graph type arriving unknown",
       [](DecoderParams*, FstDecoderParams* f) {
         f->GetReflection()->MutableUnknownFields(f)->AddVarint(
             FstDecoderParams::kDecoderGraphTypeFieldNumber, 5);
       },
       UNREGISTERED_CLASS, "Type '5' is not registered."},
      {"missing graph",
       [](DecoderParams*, FstDecoderParams* f) { f->set_decoder_fst_ref("nope"); },
       RESOURCE_NOT_DEFINED, "Resource 'nope' not defined"},
      {"not an acoustic model",
       [](DecoderParams* p, FstDecoderParams* f) {
         // Without the direct reference the HMM list has to come from the acoustic model. 'words'
         // does exist, but as a symbol table, hence a type mismatch and not a missing resource.
         f->clear_hmm_list_ref();
         p->set_acoustic_model_ref("words");
       },
       RESOURCE_TYPE_MISMATCH, "cannot load acoustic model: Error retrieving resource words"},
      {"model without HMM list",
       [](DecoderParams* p, FstDecoderParams* f) {
         f->clear_hmm_list_ref();
         // This one has the right type and loads, so the failure comes one step later, from the
         // list it lacks.
         p->set_acoustic_model_ref("bare_model");
       },
       INITIALIZATION_ERROR, "hmm_list_ != nullptr"},
      {"unknown epsilon word",
       [](DecoderParams*, FstDecoderParams* f) {
         // "hello" is in the symbol table and passes. The error naming 'zzz' therefore shows that
         // the check goes on beyond the first epsilon word.
         f->mutable_search_params()->add_epsilon_words("hello");
         f->mutable_search_params()->add_epsilon_words("zzz");
       },
       INITIALIZATION_ERROR, "Unknown epsilon word 'zzz'"},
      {"unknown sentence end",
       [](DecoderParams*, FstDecoderParams* f) {
         f->mutable_search_params()->set_sentence_end_symbol("zzz");
       },
       INITIALIZATION_ERROR, "Unknown sentence_end_symbol: 'zzz'"},
      {"missing word reachability",
       [](DecoderParams*, FstDecoderParams* f) {
         // The reachability is looked up only when there is rescoring, so a working LM has to be
         // configured before the bad reference can be noticed. The next row needs it for the same
         // reason.
         f->mutable_rescoring_params()->set_type(RescoringParams::STD_FST_LM);
         f->mutable_rescoring_params()->set_model_ref("lm");
         f->set_word_reachability_ref("nope");
       },
       RESOURCE_NOT_DEFINED, "Resource 'nope' not defined"},
      {"word reachability of another type",
       [](DecoderParams*, FstDecoderParams* f) {
         f->mutable_rescoring_params()->set_type(RescoringParams::STD_FST_LM);
         f->mutable_rescoring_params()->set_model_ref("lm");
         f->set_word_reachability_ref("words");
       },
       RESOURCE_TYPE_MISMATCH, "Error retrieving resource words"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new message for each row keeps one row's edit from leaking into the next.
    DecoderParams params = Parse(RunnableParams(""));
    c.edit(&params, params.MutableExtension(FstDecoderParams::id));
    FstDecoder decoder;
    Res status = decoder.Init(&manager_, params);
    EXPECT_EQ(status.code(), c.code) << status;
    EXPECT_THAT(status.Message(), HasSubstr(c.message));
  }
}

// A search that keeps the reachability Init hands it.
class RecordingSearch : public speech_decoder::FstSearch {
 public:
  explicit RecordingSearch(speech_decoder::RescoringReachability** seen)
      : seen_(seen) {}
  // The pointer is noted before the call is passed on, so it is there even if the real Init fails,
  // and the search is otherwise set up as usual. The const is cast away for the test, which calls
  // LabelSet on it.
  speech::Res Init(const speech_decoder::FstSearchParams& params,
                   const speech_decoder::FstSearchOptions& options) override {
    *seen_ = const_cast<speech_decoder::RescoringReachability*>(
        options.rescoring_reachability);
    return FstSearch::Init(params, options);
  }

 private:
  // Points at a field of the RecordingDecoder that owns this search. A derived class's fields go
  // before its base class's, so that field no longer exists when the search is destroyed: write
  // through this pointer in Init, never in a destructor.
  speech_decoder::RescoringReachability** seen_;
};

class RecordingDecoder : public FstDecoder {
 public:
  // Stays null when the search is given no reachability. The object belongs to the decoder, so it
  // may be used only while the decoder lives.
  speech_decoder::RescoringReachability* seen = nullptr;

 protected:
  // The decoder obtains its search through this virtual method, so the recording one goes in while
  // the rest of the initialisation runs unchanged.
  std::unique_ptr<speech_decoder::FstSearch> CreateSearch() override {
    return std::make_unique<RecordingSearch>(&seen);
  }
};

TEST_F(FstDecoderTest, WordReachabilityGoesToTheSearch) {
  RecordingDecoder decoder;
  DecoderParams params = Parse(RunnableParams(
      "rescoring_params { type: STD_FST_LM model_ref: 'lm' "
      "lm_params { augment_search: true } } word_reachability_ref: 'wr'"));
  const Res status = decoder.Init(&manager_, params);
  ASSERT_TRUE(status.ok()) << status;
  ASSERT_NE(decoder.seen, nullptr);
  // From the LM's start both words may follow: the graph states of both.
  const speech_decoder::RescoringReachability::Entry* entry =
      decoder.seen->LabelSet(0);
  ASSERT_NE(entry, nullptr);
  // State 0 of the LM has arcs for labels 1 and 2. "hello" brings graph states 4 and 1, "world"
  // brings 2, and their union comes out in ascending order: 1, 2, 4.
  EXPECT_EQ(entry->labels, (std::vector<int32_t>{1, 2, 4}));

  // Without rescoring the reference is not looked up.
  RecordingDecoder plain;
  // The name 'nope' made Init fail in InitErrors, where an LM was set; success here shows that the
  // reference was passed over.
  ASSERT_TRUE(plain
                  .Init(&manager_,
                        Parse(RunnableParams("word_reachability_ref: 'nope'")))
                  .ok());
  EXPECT_EQ(plain.seen, nullptr);
}

TEST_F(FstDecoderTest, DecodesTwoWords) {
  FstDecoder decoder;
  DecoderParams params = Parse(RunnableParams(""));
  ASSERT_TRUE(decoder.Init(&manager_, params).ok());
  EXPECT_EQ(decoder.silence_label(), kSil);
  EXPECT_TRUE(decoder.UsesFloatScores(decoder.params()));
  // The graph is a plain vector FST. The decoder still creates a mapper for it, which is therefore
  // not null but reports that it is not valid.
  EXPECT_FALSE(decoder.state_mapper()->IsValid());
  decoder.Reset();

  // Frames carry the costs of the three acoustic states: 2 frames of
  // silence, 3 of "hello", 3 of "world", 2 of silence, 10 ms apart.
  const std::vector<int> states = {0, 0, 1, 1, 1, 2, 2, 2, 0, 0};
  for (size_t k = 0; k < states.size(); ++k) {
    auto frame = std::make_shared<Frame>();
    // Timestamps are in nanoseconds, so the step of 10000000 is the 10 ms that frame_period_ms()
    // must report. The last frame, k = 9, lies at 90 ms, which is the 90000 expected as
    // end_time_usec: the end time is that frame's timestamp, not 100 ms.
    frame->timestamp = static_cast<int64_t>(k) * 10000000;
    frame->SetDimension(3);
    // Lower is better: the right state costs 0 and the others 8. The graph weights are the same
    // for every alignment of the single path, and moving a boundary by one frame adds 8, so the
    // boundaries checked below are the only best ones.
    for (int s = 0; s < 3; ++s) frame->channels[0][s] = s == states[k] ? 0.0f : 8.0f;
    ASSERT_TRUE(decoder.AddFrame(frame).ok());
  }
  // All frames have to be searched before FinishSearch closes the search, and the final result is
  // taken only after that.
  ASSERT_TRUE(decoder.DecodeAll().ok());
  ASSERT_TRUE(decoder.FinishSearch().ok());
  EXPECT_EQ(decoder.frames_decoded(), 10);
  EXPECT_EQ(decoder.frame_period_ms(), 10);

  std::unique_ptr<DecoderResult> result = decoder.GetResult(true, true);
  RecognitionResult recognition;
  ASSERT_TRUE(decoder.MakeRecognitionResult(result.get(), &recognition));
  ASSERT_EQ(recognition.hypothesis_size(), 1);
  EXPECT_EQ(recognition.hypothesis(0).text(), "hello world");
  EXPECT_EQ(recognition.end_time_usec(), 90000);
  const AlignmentProto& words = recognition.hypothesis(0).word_align();
  ASSERT_EQ(words.segment_size(), 2);
  EXPECT_EQ(words.segment(0).olabel_str(), "hello");
  EXPECT_EQ(words.segment(1).olabel_str(), "world");
  // Word-final labels: the leading silence joins "hello".
  EXPECT_EQ(words.segment(0).start(), 0);
  // Ends are exclusive: two frames of silence and three of "hello" make 0 to 5, and "world" starts
  // at the same 5.
  EXPECT_EQ(words.segment(0).end(), 5);
  EXPECT_EQ(words.segment(1).start(), 5);
  // Frames 8 and 9, the closing silence, come after the last word label and so belong to no word.
  EXPECT_EQ(words.segment(1).end(), 8);
  EXPECT_FLOAT_EQ(words.frame_duration(), 0.01f);

  DecoderEvent event = decoder.MakeDecoderEvent(result.get());
  EXPECT_EQ(event.transcript(), "hello world");
  EXPECT_EQ(event.frames_processed(), 10);
  EXPECT_TRUE(event.contains_speech());
  // The two closing silence frames are counted here, and at 10 ms each they give the 20 ms below.
  // They are also the last segment, and the stretch between the last spoken phone and the end.
  EXPECT_EQ(event.silence_suffix_frames(), 2);
  EXPECT_EQ(event.silence_suffix_ms(), 20);
  EXPECT_EQ(event.last_segment_frames(), 2);
  EXPECT_EQ(event.last_phone_to_end_ms(), 20);
  // The best path has four segments, silence, "hello", "world" and silence, of which the silences
  // are not counted.
  EXPECT_EQ(event.num_phones(), 2);
}

// The FST decoder over the build-time example model set (its generator's
// files, loaded through the resources of its recognizer pipeline), read in
// place.
class FstDecoderExampleModelsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(EXAMPLE_MODELS_DIR);
    def_ = new PipelineDef;
    ASSERT_TRUE(ReadTextProto(*dir_ + "/example_recognizer.txt", def_).ok());
    // shared_ is set only after loading has succeeded. A failed ASSERT leaves this function early
    // with shared_ still null, and SetUp then fails each test instead of letting it run without
    // models.
    ResourceManager* manager = nullptr;
    const Res loaded = PipelineBuilder::LoadResources(*def_, {*dir_}, &manager);
    ASSERT_TRUE(loaded.ok()) << loaded.ToString();
    shared_ = manager;
  }
  static void TearDownTestSuite() {
    // Deleting null does nothing, so this also works after a set-up that stopped halfway.
    delete shared_;
    delete def_;
    delete dir_;
  }

  void SetUp() override { ASSERT_NE(shared_, nullptr); }

  // Returns a pointer into def_, valid until the suite is torn down, or null for an unknown name.
  // Features dereferences it directly, so the example pipeline must define both "input" and
  // "mfcc".
  static const StreamDef* Stream(const std::string& name) {
    for (const StreamDef& s : def_->stream()) {
      if (s.name() == name) return &s;
    }
    return nullptr;
  }

  // The feature frames of the rendered script, through the pipeline's
  // "input" and "mfcc" streams.
  static std::vector<std::shared_ptr<Frame>> Features(
      const std::vector<int32_t>& script) {
    // A reduced pipeline of copied streams that ends at the features: the test feeds the decoder
    // itself and needs the frames in hand.
    PipelineDef front;
    *front.add_stream() = *Stream("input");
    *front.add_stream() = *Stream("mfcc");
    ConnectionDef* c = front.add_connect();
    c->set_from("input");
    c->set_to("mfcc");
    example_models::RenderOptions options;
    // A fixed seed keeps the rendered audio, and with it the expected text, the same from run to
    // run.
    options.seed = 5;
    WavAudio audio;
    // EXPECT and not ASSERT, because an ASSERT returns without a value and this function returns
    // the frames.
    EXPECT_TRUE(ParseWav(MakeWav(example_models::Render(script, options).samples,
                                 1, example_models::kSampleRate),
                         &audio)
                    .ok());
    FrontendRun run;
    run.def = &front;
    run.output_stream = "mfcc";
    std::vector<std::shared_ptr<Frame>> frames;
    const Res status = RunFrontend(run, audio, [&frames](const Frame& f) {
      // AddFrame takes shared frames while the callback gets a reference, so each frame is copied
      // into a shared object of its own.
      frames.push_back(std::make_shared<Frame>(f));
      return Res();
    });
    EXPECT_TRUE(status.ok()) << status.ToString();
    return frames;
  }

  static std::string* dir_;
  static PipelineDef* def_;
  static ResourceManager* shared_;
};

std::string* FstDecoderExampleModelsTest::dir_ = nullptr;
PipelineDef* FstDecoderExampleModelsTest::def_ = nullptr;
ResourceManager* FstDecoderExampleModelsTest::shared_ = nullptr;

TEST_F(FstDecoderExampleModelsTest, WordLatticeReadsBackWithTheOneBestAsBestPath) {
  // The session's resources are built into this manager, and the models loaded for the suite are
  // reached through its parent. It is declared before the decoder and so outlives it, as the
  // decoder borrows from both.
  ResourceManager session;
  session.set_parent(shared_);
  for (const ResourceDef& r : def_->session_resource()) {
    const Res built = ResourceManager::BuildSessionResource(r, Params(), &session);
    ASSERT_TRUE(built.ok()) << built.ToString();
  }
  ASSERT_NE(Stream("decoder"), nullptr);
  // A copy, so the lattice settings made below do not change the definition shared by the suite.
  DecoderParams params = Stream("decoder")->params().GetExtension(DecoderParams::id);
  params.set_output_word_lattice(true);
  speech_decoder::FstSearchParams* search =
      params.MutableExtension(FstDecoderParams::id)->mutable_search_params();
  // This edits the inline search_params. The stream must not use search_params_ref as well, since
  // PrepareParams refuses parameters with both.
  search->set_response(speech_decoder::FstSearchParams::WORD_LATTICE);
  FstDecoder decoder;
  const Res init = decoder.Init(&session, params);
  ASSERT_TRUE(init.ok()) << init;
  decoder.Reset();
  std::vector<int32_t> script;
  for (const std::string& w : example_models::ExampleSentence()) {
    script.push_back(example_models::WordIndex(w));
  }
  const std::vector<std::shared_ptr<Frame>> frames = Features(script);
  ASSERT_FALSE(frames.empty());
  for (const std::shared_ptr<Frame>& frame : frames) {
    ASSERT_TRUE(decoder.AddFrame(frame).ok());
  }
  ASSERT_TRUE(decoder.DecodeAll().ok());
  ASSERT_TRUE(decoder.FinishSearch().ok());
  std::unique_ptr<DecoderResult> result = decoder.GetResult(true, true);
  RecognitionResult recognition;
  ASSERT_TRUE(decoder.MakeRecognitionResult(result.get(), &recognition));
  ASSERT_EQ(recognition.hypothesis_size(), 1);
  const std::string one_best = recognition.hypothesis(0).text();
  EXPECT_EQ(one_best, absl::StrJoin(example_models::ExampleSentence(), " "));

  ASSERT_TRUE(recognition.has_lattice_fst());
  std::unique_ptr<fst::Fst<nlp_fst::StdLatticeArc>> lattice =
      ReadLatticeBytes(recognition.lattice_fst());
  ASSERT_NE(lattice, nullptr);
  nlp_fst::VectorFst<nlp_fst::StdLatticeArc> best;
  fst::ShortestPath(*lattice, &best);
  // ShortestPath does not promise to number the states along the path. After sorting, state
  // numbers rise from start to end, so the loop below meets the words in spoken order.
  fst::TopSort(&best);
  const nlp_fst::SymbolTable* words = nullptr;
  ASSERT_TRUE(shared_->GetResource(params.symbol_table_ref(), &words).ok());
  std::vector<std::string> best_words;
  for (int s = 0; s < best.NumStates(); ++s) {
    for (fst::ArcIterator<nlp_fst::VectorFst<nlp_fst::StdLatticeArc>> it(best, s);
         !it.Done(); it.Next()) {
      // Output label 0 is epsilon, on arcs that carry no word; without this test it would add an
      // extra entry to the text.
      if (it.Value().olabel != 0) best_words.push_back(words->Find(it.Value().olabel));
    }
  }
  EXPECT_EQ(absl::StrJoin(best_words, " "), one_best);
}

// Two branches from the start: "hello" over acoustic state 1, "world" over
// state 2, each looping on its own state with epsilon outputs.
StdVectorFst TwoBranchGraph() {
  // All weights are 0, so the frame costs alone choose between the branches. No arc leads from one
  // to the other: a path that starts in "hello" stays there.
  StdVectorFst g;
  for (int i = 0; i < 3; ++i) g.AddState();
  g.SetStart(0);
  g.AddArc(0, StdArc(kHello, 1, 0.0f, 1));
  g.AddArc(1, StdArc(kHello, 0, 0.0f, 1));
  g.AddArc(0, StdArc(kWorld, 2, 0.0f, 2));
  g.AddArc(2, StdArc(kWorld, 0, 0.0f, 2));
  g.SetFinal(1, 0.0f);
  g.SetFinal(2, 0.0f);
  fst::ArcSort(&g, fst::ILabelCompare<StdArc>());
  return g;
}

TEST_F(FstDecoderTest, ResultKeepsItsDataAcrossLaterFrames) {
  Store<nlp_fst::StdFst>(&manager_, "branches",
                         std::make_shared<StdVectorFst>(TwoBranchGraph()));
  FstDecoder decoder;
  DecoderParams params = Parse(
      "output_word_lattice: true score_cache_ref: 'cache' "
      "symbol_table_ref: 'words' [vesko.FstDecoderParams.id] { "
      "decoder_fst_ref: 'branches' hmm_list_ref: 'hmms' "
      "search_params { response: WORD_LATTICE garbage_collect_interval: 1 } }");
  ASSERT_TRUE(decoder.Init(&manager_, params).ok());
  decoder.Reset();
  // "hello" leads for 10 frames; then "world" does, and the "hello" branch
  // and its traces are pruned and collected while new traces are made.
  auto add = [&](int k, float hello, float world) {
    auto frame = std::make_shared<Frame>();
    // The cast makes the product 64 bits wide. In 32 bits it would overflow from k = 215 on, not
    // far above the 109 reached here.
    frame->timestamp = static_cast<int64_t>(k) * 10000000;
    frame->SetDimension(3);
    // No arc of this graph uses acoustic state 0, so its cost has no influence.
    frame->channels[0][0] = 8.0f;
    frame->channels[0][1] = hello;
    frame->channels[0][2] = world;
    return decoder.AddFrame(frame);
  };
  // After these frames "hello" has cost 0 and "world" 10 times 0.5, which is 5. "hello" is the
  // best path, but "world" must stay close enough not to be pruned, as no path can change over to
  // it later.
  for (int k = 0; k < 10; ++k) ASSERT_TRUE(add(k, 0.0f, 0.5f).ok());
  ASSERT_TRUE(decoder.DecodeAll().ok());
  // Both describe the same moment. One is read at once and serves as the reference; the other is
  // left unread until the search has moved on, so its getters first run when the old traces may be
  // gone.
  std::unique_ptr<DecoderResult> kept = decoder.GetResult(false, true);
  std::unique_ptr<DecoderResult> now = decoder.GetResult(false, true);
  EXPECT_EQ(decoder.GetResult(false, false)->GetLattice(), nullptr);
  const speech::Alignment* words_then = now->GetWordAlignment(false);
  ASSERT_NE(words_then, nullptr);
  std::unique_ptr<DecoderLattice> lattice_then = now->GetLattice();
  ASSERT_NE(lattice_then, nullptr);
  // Makes sure that there is something to compare: two empty lattices would also be equal at the
  // end.
  ASSERT_GE(lattice_then->NumStates(), 2);
  AlignmentProto words_proto_then;
  words_then->ToProto(&words_proto_then);
  // The loops have epsilon outputs, so ten frames in the "hello" branch still make one word.
  ASSERT_EQ(words_proto_then.segment_size(), 1);
  EXPECT_EQ(words_proto_then.segment(0).olabel_str(), "hello");

  // The first of these frames already turns the order round, with "hello" at 8 against 5 for
  // "world"; at the end it is 800 against 5. The long run gives the search time to drop the old
  // branch and reuse its traces.
  for (int k = 10; k < 110; ++k) ASSERT_TRUE(add(k, 8.0f, 0.0f).ok());
  ASSERT_TRUE(decoder.DecodeAll().ok());
  EXPECT_EQ(decoder.frames_decoded(), 110);

  const speech::Alignment* words_kept = kept->GetWordAlignment(false);
  ASSERT_NE(words_kept, nullptr);
  AlignmentProto words_proto_kept;
  words_kept->ToProto(&words_proto_kept);
  EXPECT_EQ(words_proto_kept.SerializeAsString(),
            words_proto_then.SerializeAsString());
  std::unique_ptr<DecoderLattice> lattice_kept = kept->GetLattice();
  ASSERT_NE(lattice_kept, nullptr);
  // Equal compares states and arcs number by number, which is stricter than equivalence. That is
  // fair here, since both lattices were written from the same traces.
  EXPECT_TRUE(fst::Equal(*lattice_kept, *lattice_then));
  // The search has moved on to "world".
  std::unique_ptr<DecoderResult> later = decoder.GetResult(false, false);
  RecognitionResult recognition;
  ASSERT_TRUE(decoder.MakeRecognitionResult(later.get(), &recognition));
  EXPECT_EQ(recognition.hypothesis(0).text(), "world");
}

TEST_F(FstDecoderTest, NoSilenceFieldsWithoutSilenceLabel) {
  FstDecoder decoder;
  DecoderParams params = Parse(RunnableParams(""));
  // Without the HMM symbols the decoder cannot find the silence label, and it leaves the label at
  // -1 without an error.
  params.MutableExtension(FstDecoderParams::id)->clear_hmm_symbols_ref();
  ASSERT_TRUE(decoder.Init(&manager_, params).ok());
  decoder.Reset();
  for (int k = 0; k < 3; ++k) {
    auto frame = std::make_shared<Frame>();
    frame->timestamp = k * 10000000;
    // The costs are not filled in: the test looks only at which event fields exist, not at what
    // was recognised.
    frame->SetDimension(3);
    ASSERT_TRUE(decoder.AddFrame(frame).ok());
  }
  std::unique_ptr<DecoderResult> result = decoder.GetResult(false, false);
  DecoderEvent event = decoder.MakeDecoderEvent(result.get());
  // The fields must be absent, not false or 0, because those values would read as a real
  // measurement of the silence.
  EXPECT_FALSE(event.has_contains_speech());
  EXPECT_FALSE(event.has_silence_suffix_frames());
  EXPECT_FALSE(event.has_num_phones());
}

}  // namespace
}  // namespace vesko
