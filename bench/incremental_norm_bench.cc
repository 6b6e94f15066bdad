// The incremental normalization stream on the events at the end of speech
// and during it: a final result whose lattice has about 10^3 arcs (20 word
// positions with 50 competing words each), read with alternates, max_nbest
// 30 and 5 hypotheses, once with the identity normalizer and once with a
// normalizer of 5 rule FSTs; and a partial result of 5 parts (one word each,
// as the decoder makes them) with the identity normalizer.
//
// Benchmarks: BM_FinalResult/0 (identity) and /1 (5 rules), BM_FinalResultNoAlternates
// (the same without alternates, to show the share of the alternates builder),
// BM_Normalizer (one call of the 5-rule normalizer on a path's words, and on
// the joined text of a normalization in context) and BM_Partial.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "speech/portable/fst/nlp_fst.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/fst/testing/fst_test_files.h"
#include "speech/vesko3/text_norm/fst_normalizer.h"
#include "speech/vesko3/text_norm/fst_normalizer_params.pb.h"
#include "speech/vesko3/text_norm/identity_runtime_normalizer.h"
#include "speech/vesko3/text_norm/incremental_norm.h"
#include "speech/vesko3/text_norm/text_norm_test_util.h"

namespace vesko {
namespace {

using nlp_fst::StdLatticeArc;
using nlp_fst::StdLatticeWeight;

constexpr int kPositions = 20;
constexpr int kWordsPerPosition = 50;

void Fail(const char* what, const Res& status) {
  std::fprintf(stderr, "%s: %s\n", what, status.ToString().c_str());
  std::abort();
}

// An input whose next object is set before each read.
class FeedStream : public InputStream {
 public:
  Res Read(ObjectPtr* out) override {
    *out = next_;
    return Res();
  }
  void Feed(ObjectPtr object) { next_ = std::move(object); }

 private:
  ObjectPtr next_;
};

// The shared resources: the word table, the identity normalizer and a
// normalizer of 5 byte rules (digits to words, a few letters rewritten).
ResourceManager* Resources() {
  static ResourceManager* manager = [] {
    auto* m = new ResourceManager;
    auto symbols = std::make_shared<nlp_fst::SymbolTable>();
    symbols->AddSymbol("<epsilon>");
    for (int i = 0; i < kPositions * kWordsPerPosition; ++i) {
      symbols->AddSymbol("word" + std::to_string(i));
    }
    m->StoreResource("words", std::any(std::shared_ptr<const nlp_fst::SymbolTable>(symbols)));
    m->StoreResource("identity", std::any(std::shared_ptr<const RuntimeNormalizer>(
                                     std::make_shared<IdentityRuntimeNormalizer>())));
    const std::string dir = fst_testing::MakeTempDir("incremental_norm_bench");
    std::vector<std::pair<std::string, nlp_fst::StdVectorFst>> rules;
    const std::vector<std::map<char, std::string>> rewrites = {
        {{'0', "zero"}}, {{'1', "one"}}, {{'w', "W"}}, {{'o', "0"}}, {{'d', "dd"}}};
    for (size_t k = 0; k < rewrites.size(); ++k) {
      rules.emplace_back("rule" + std::to_string(k), text_norm_testing::ByteRule(rewrites[k]));
    }
    if (dir.empty() || !text_norm_testing::WriteRuleFile(dir + "/rules.fsts", rules)) {
      std::fprintf(stderr, "cannot write the rules in '%s'\n", dir.c_str());
      std::abort();
    }
    Params params;
    params.MutableExtension(FstNormalizerParams::id)->set_filename("rules.fsts");
    auto fst_normalizer = std::make_shared<FstNormalizer>();
    const Res status = fst_normalizer->Init(params, {dir});
    if (!status.ok()) Fail("FstNormalizer::Init", status);
    std::filesystem::remove_all(dir);
    m->StoreResource("rules", std::any(std::shared_ptr<const RuntimeNormalizer>(fst_normalizer)));
    return m;
  }();
  return manager;
}

// kPositions positions of kWordsPerPosition words each, 10 frames a position,
// random costs.
std::string LatticeBytes() {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> cost(0.0f, 5.0f);
  nlp_fst::VectorFst<StdLatticeArc> lattice;
  lattice.SetStart(lattice.AddState());
  for (int p = 0; p < kPositions; ++p) {
    const int next = lattice.AddState();
    for (int w = 0; w < kWordsPerPosition; ++w) {
      const int label = 1 + p * kWordsPerPosition + w;
      lattice.AddArc(p, StdLatticeArc(label, label,
                                      StdLatticeWeight(cost(random), cost(random) / 4, 10 * p,
                                                       10 * p + 10),
                                      next));
    }
  }
  lattice.SetFinal(kPositions, StdLatticeWeight::One());
  std::ostringstream out;
  lattice.Write(out, nlp_fst::FstWriteOptions());
  return out.str();
}

struct Harness {
  IncrementalNorm stream;
  std::shared_ptr<FeedStream> feed = std::make_shared<FeedStream>();
};

std::unique_ptr<Harness> MakeStream(const std::string& normalizer, bool alternates) {
  Params params;
  IncrementalNormParams* own = params.MutableExtension(IncrementalNormParams::id);
  own->add_normalizer_ref(normalizer);
  own->set_symbol_table_ref("words");
  own->mutable_alternates_config()->mutable_generator_config()->set_name(
      "NbestAlternatesGenerator");
  RecognizerSessionParams* session = params.MutableExtension(RecognizerSessionParams::id);
  session->set_num_nbest(5);
  session->set_enable_alternates(alternates);
  auto harness = std::make_unique<Harness>();
  harness->stream.SetResourceManager(Resources());
  Res status = harness->stream.Init(params);
  if (!status.ok()) Fail("IncrementalNorm::Init", status);
  status = harness->stream.Connect(harness->feed);
  if (!status.ok()) Fail("Connect", status);
  return harness;
}

void RunFinal(benchmark::State& state, bool alternates) {
  const std::unique_ptr<Harness> h =
      MakeStream(state.range(0) == 0 ? "identity" : "rules", alternates);
  RecognitionEvent event;
  event.mutable_result()->set_lattice_fst(LatticeBytes());
  h->feed->Feed(std::make_shared<MessageObject<RecognitionEvent>>(event));
  ObjectPtr out;
  for (auto _ : state) {
    const Res status = h->stream.Read(&out);
    if (!status.ok()) Fail("Read", status);
  }
  const auto& result =
      dynamic_cast<const MessageObject<RecognitionEvent>&>(*out).message().result();
  state.counters["hyps"] = result.hypothesis_size();
  state.counters["spans"] = result.hypothesis(0).alternates().span_size();
}

// Arg: 0 identity normalizer, 1 the 5-rule normalizer.
void BM_FinalResult(benchmark::State& state) { RunFinal(state, true); }
void BM_FinalResultNoAlternates(benchmark::State& state) { RunFinal(state, false); }
BENCHMARK(BM_FinalResult)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FinalResultNoAlternates)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// One call of the 5-rule normalizer, as the n-best makes them: arg 0 a
// path's 20 timed words, arg 1 the text of the context and the path joined
// (41 words, no times).
void BM_Normalizer(benchmark::State& state) {
  const RuntimeNormalizer* normalizer = nullptr;
  const Res found = Resources()->GetResource("rules", &normalizer);
  if (!found.ok()) Fail("GetResource", found);
  NormalizedText input;
  for (int p = 0; p < kPositions; ++p) {
    speech::DecodedWord* word = input.add_decoded_words();
    word->set_text("word" + std::to_string(p * kWordsPerPosition + p % 7));
    word->set_start_frame(10 * p);
    word->set_end_frame(10 * p + 10);
  }
  JoinWordsWithSpace(input.decoded_words(), input.mutable_text());
  if (state.range(0) == 1) {
    const std::string text = input.text();
    input.Clear();
    input.set_text(text + " " + text + " word999");
  }
  NormalizedText text;
  for (auto _ : state) {
    text = input;
    const Res status = normalizer->Normalize(&text);
    if (!status.ok()) Fail("Normalize", status);
    benchmark::DoNotOptimize(text);
  }
  state.SetLabel(text.text().substr(0, 40));
}
BENCHMARK(BM_Normalizer)->ArgName("joint")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_Partial(benchmark::State& state) {
  const std::unique_ptr<Harness> h = MakeStream("identity", false);
  RecognitionEvent event;
  for (int i = 0; i < 5; ++i) {
    PartialPart* part = event.mutable_partial_result()->add_part();
    // The decoder gives one word per part.
    part->set_text("word" + std::to_string(i));
    part->set_stability(1.0 - 0.2 * i);
  }
  h->feed->Feed(std::make_shared<MessageObject<RecognitionEvent>>(event));
  ObjectPtr out;
  for (auto _ : state) {
    const Res status = h->stream.Read(&out);
    if (!status.ok()) Fail("Read", status);
  }
  state.counters["parts"] =
      dynamic_cast<const MessageObject<RecognitionEvent>&>(*out).message().partial_result().part_size();
}
BENCHMARK(BM_Partial)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vesko
