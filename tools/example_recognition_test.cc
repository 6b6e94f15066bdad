// Recognition with the example model set: the generator's files, loaded
// through the resources its pipeline definition names, our front end, the
// GMM score cache and the FST search over the word-loop graph.
#include <any>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/decoder/interfaces/score_cache_interface.h"
#include "speech/decoder2/fst_search.h"
#include "speech/decoder2/fst_search_params.pb.h"
#include "speech/portable/fst/nlp_fst.h"
#include "speech/vesko3/acoustic_model/testing/vector_frame_source.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/core/proto_file_utils.h"
#include "speech/vesko3/decoder/decoder_params.pb.h"
#include "speech/vesko3/decoder/fst_decoder_params.pb.h"
#include "speech/vesko3/pipeline/pipeline.pb.h"
#include "speech/vesko3/pipeline/pipeline_builder.h"
#include "tools/example_models.h"
#include "tools/feature_extraction.h"
#include "tools/wav_file.h"

namespace vesko {
namespace example_models {
namespace {

using ::testing::Not;
using ::testing::IsEmpty;

// Keeps order and repeats: "runo", "runo" gives the same index twice.
std::vector<int32_t> Script(const std::vector<std::string>& words) {
  std::vector<int32_t> script;
  for (const std::string& w : words) script.push_back(WordIndex(w));
  return script;
}

// Encodes the samples as a mono WAV and parses them back, so rendered audio takes the same form as
// a file's. EXPECT is used because ASSERT cannot return from a function with a result.
WavAudio Audio(const std::vector<int16_t>& samples) {
  WavAudio audio;
  EXPECT_TRUE(ParseWav(MakeWav(samples, 1, kSampleRate), &audio).ok());
  return audio;
}

// The build-time example model set (tools/CMakeLists.txt), read in place;
// its pipeline's shared resources are loaded once per process.
class ExampleRecognitionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(EXAMPLE_MODELS_DIR);
    def_ = new PipelineDef;
    ASSERT_TRUE(ReadTextProto(*dir_ + "/example_recognizer.txt", def_).ok());
    ResourceManager* manager = nullptr;
    const Res loaded = PipelineBuilder::LoadResources(*def_, {*dir_}, &manager);
    ASSERT_TRUE(loaded.ok()) << loaded.ToString();
    // Set only after loading succeeded, so a null shared_ marks a failed set-up.
    shared_ = manager;
  }
  static void TearDownTestSuite() {
    delete shared_;
    delete def_;
    delete dir_;
  }

  // A fatal failure here keeps the test body from running, so Recognize can use shared_ and def_
  // unchecked.
  void SetUp() override { ASSERT_NE(shared_, nullptr); }

  // Returns the first match as a pointer into def_, or null. The callers dereference it at once,
  // so the definition must contain "input", "mfcc" and "decoder".
  static const StreamDef* Stream(const std::string& name) {
    for (const StreamDef& s : def_->stream()) {
      if (s.name() == name) return &s;
    }
    return nullptr;
  }

  // The front-end part of the recognizer pipeline: its "input" and "mfcc"
  // streams and the connection between them.
  static PipelineDef FrontendDef() {
    // Streams are copied, leaving def_ untouched. The decoder stream is left out because Recognize
    // drives the search itself.
    PipelineDef front;
    *front.add_stream() = *Stream("input");
    *front.add_stream() = *Stream("mfcc");
    ConnectionDef* c = front.add_connect();
    c->set_from("input");
    c->set_to("mfcc");
    return front;
  }

  // The words the search finds in the audio, with the decoder stream's
  // search parameters and the session's score cache.
  static Res Recognize(const WavAudio& audio, std::vector<std::string>* words) {
    const PipelineDef front = FrontendDef();
    FrontendRun run;
    run.def = &front;
    run.output_stream = "mfcc";
    std::vector<std::vector<std::vector<float>>> frames;
    // Keeps channel 0 alone, wrapped as a one-channel frame. RunFrontend returns after the
    // pipeline has finished, so frames is complete afterwards.
    RETURN_IF_ERROR(RunFrontend(run, audio, [&frames](const Frame& f) {
      frames.push_back({f.channels[0]});
      return Res();
    }));
    testing::VectorFrameSource source(frames);

    // A new manager per call gives every utterance its own score cache, while the loaded models
    // stay in shared_. It is declared after source, so source outlives the cache that reads from
    // it.
    ResourceManager session;
    session.set_parent(shared_);
    for (const ResourceDef& r : def_->session_resource()) {
      RETURN_IF_ERROR(ResourceManager::BuildSessionResource(r, Params(), &session));
    }
    // Must stay in scope until the search is done: it holds the shared_ptr that keeps the cache
    // alive, while cache below is only a raw pointer.
    std::any holder;
    RETURN_IF_ERROR(session.GetResource("score_cache", &holder));
    speech::ScoreCacheInterface* cache =
        std::any_cast<std::shared_ptr<speech::ScoreCacheInterface>>(holder).get();

    const DecoderParams& decoder =
        Stream("decoder")->params().GetExtension(DecoderParams::id);
    // The search settings are nested twice: an extension of DecoderParams, which is itself an
    // extension of the stream's params.
    const FstDecoderParams& fst_decoder = decoder.GetExtension(FstDecoderParams::id);
    const nlp_fst::StdFst* graph_fst = nullptr;
    const speech::HmmList* hmms = nullptr;
    const nlp_fst::SymbolTable* symbols = nullptr;
    RETURN_IF_ERROR(shared_->GetResource(fst_decoder.decoder_fst_ref(), &graph_fst));
    RETURN_IF_ERROR(shared_->GetResource(fst_decoder.hmm_list_ref(), &hmms));
    RETURN_IF_ERROR(shared_->GetResource(decoder.symbol_table_ref(), &symbols));

    // Graph, word set and options are declared before search, so they are destroyed after it.
    speech_decoder::StdFstDecoderGraph graph(graph_fst);
    speech_decoder::EpsilonWordSet epsilon_words;
    speech_decoder::FstSearchOptions options(&graph, cache, &epsilon_words, hmms);
    speech_decoder::FstSearch search;
    RETURN_IF_ERROR(search.Init(fst_decoder.search_params(), options));
    cache->SetFeatureSource(&source);
    cache->Reset();
    search.Reset();
    const int32_t ready =
        cache->NumFramesReady(true, static_cast<int32_t>(frames.size()));
    // Fewer scorable frames would silently cut off the end of the utterance, so that counts as an
    // error.
    if (ready != static_cast<int32_t>(frames.size())) {
      return Res(UNEXPECTED_INPUT, "the cache cannot score every frame");
    }
    for (int32_t t = 0; t < ready; ++t) {
      // The cache is moved to frame t before the search processes that frame.
      cache->SetCurrentFrame(t);
      // Frame 3 gets time 30000000. The LL suffix makes the product 64-bit; in 32 bits it would
      // overflow from frame 215 on.
      search.ProcessFrame(speech_decoder::DecoderFrame(t, 10000000LL * t));
    }
    speech_decoder::FstSearchResult result;
    search.GetResult(true, &result);
    // The empty check also protects the [0] access below.
    if (!result.is_final() || result.final_traces().empty()) {
      return Res(UNEXPECTED_INPUT, "the search reached no final state");
    }
    std::vector<std::string> found;
    // Traces link from the last word back to the first, so each word is inserted at the front.
    // Labels 3, 0, 1 met in that order give the words of 1, 3; label 0 carries no word. The root,
    // which has no predecessor, is not read.
    for (const speech_decoder::Trace* t = result.final_traces()[0];
         t->predecessor != nullptr; t = t->predecessor) {
      if (t->olabel > 0) found.insert(found.begin(), symbols->Find(t->olabel));
    }
    *words = found;
    return Res();
  }

  static std::string* dir_;
  static PipelineDef* def_;
  static ResourceManager* shared_;
};

std::string* ExampleRecognitionTest::dir_ = nullptr;
PipelineDef* ExampleRecognitionTest::def_ = nullptr;
ResourceManager* ExampleRecognitionTest::shared_ = nullptr;

// Three word lists at two noise settings make six runs. The last list has "runo" twice in a row,
// so merging repeated words would fail.
TEST_F(ExampleRecognitionTest, WordSequencesAreRecognizedCleanAndInNoise) {
  const struct {
    std::vector<std::string> words;
    uint32_t seed;
  } cases[] = {
      {{"dimu"}, 11},
      {{"lesa", "bako", "runo"}, 12},
      {{"runo", "runo", "dimu", "lesa", "bako", "dimu"}, 13},
  };
  for (const auto& c : cases) {
    for (const float snr : {kNoNoise, 20.0f}) {
      SCOPED_TRACE(::testing::PrintToString(c.words) + " at SNR " +
                   std::to_string(snr));
      RenderOptions options;
      options.seed = c.seed;
      options.snr_db = snr;
      std::vector<std::string> words;
      const Res status =
          Recognize(Audio(Render(Script(c.words), options).samples), &words);
      // Ends the whole test on an error status, whereas a wrong word list below lets the remaining
      // cases run.
      ASSERT_TRUE(status.ok()) << status.ToString();
      EXPECT_EQ(words, c.words);
    }
  }
}

TEST_F(ExampleRecognitionTest, UnknownSoundGivesTheWordsAroundIt) {
  RenderOptions options;
  options.seed = 21;
  std::vector<int32_t> script = Script({"bako", "lesa"});
  // The script becomes bako, unknown sound, lesa.
  script.insert(script.begin() + 1, kUnknownSound);
  std::vector<std::string> words;
  const Res status = Recognize(Audio(Render(script, options).samples), &words);
  ASSERT_TRUE(status.ok()) << status.ToString();
  // front() and back() are undefined on an empty vector. What the sound itself turns into is not
  // checked, but a single-word result cannot satisfy both comparisons.
  ASSERT_THAT(words, Not(IsEmpty()));
  EXPECT_EQ(words.front(), "bako");
  EXPECT_EQ(words.back(), "lesa");
}

TEST_F(ExampleRecognitionTest, ExampleWavIsRecognized) {
  WavAudio audio;
  ASSERT_TRUE(ReadWavFile(*dir_ + "/example_words.wav", &audio).ok());
  // The file bypasses Audio(), which sets the rate for rendered samples, so its rate is checked
  // here.
  EXPECT_EQ(audio.sample_rate, kSampleRate);
  std::vector<std::string> words;
  const Res status = Recognize(audio, &words);
  ASSERT_TRUE(status.ok()) << status.ToString();
  EXPECT_EQ(words, ExampleSentence());
}

}  // namespace
}  // namespace example_models
}  // namespace vesko
