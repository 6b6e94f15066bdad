// N-gram lookups over a synthetic trigram model of 10^4 words: one fixed
// word stream scored through the LM-adjust FST's matcher and through
// OpenFst's NGramFstMatcher on the same model directly, for each stored arc
// type (standard, short_tropical with float costs, quantized int16 costs),
// with the model built in memory or laid over its memory image as a LOUDS
// file gives it. A lookup is one word (its Find, plus the back-off steps
// when the n-gram is missing). The compact LM FST ("compact_lm", 16-bit
// labels and byte costs behind a label translation) is scored beside them,
// and both file images are loaded from memory, with their bytes per n-gram.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "benchmark/benchmark.h"
#include "speech/fst/lmutil/lmadjust-fst.h"
#include "speech/portable/fst/compact/compact_lm_fst.h"

namespace {

using nlp_fst::StdArc;

constexpr int kWords = 10000;   // labels 1..kWords
constexpr int kSuccessors = 5;  // seen successors of each word
constexpr int kStream = 100000;
constexpr int kStartLabel = kWords + 1;
constexpr int kFinalLabel = kWords + 2;
constexpr float kQuantizedScale = 0.01f;  // every cost is a multiple

int Successor(int w, int k) { return 1 + (w * 7919 + k * 104729) % kWords; }

// State 0: unigram; 1..kWords: bigram state of word w; then one trigram
// state per (w, v) with v a successor of w. Back-off arcs (label 0) first.
const nlp_fst::StdVectorFst& SourceModel() {
  static const nlp_fst::StdVectorFst* const model = [] {
    auto* lm = new nlp_fst::StdVectorFst;
    lm->AddState();
    for (int w = 1; w <= kWords; ++w) lm->AddState();
    auto trigram = [](int w, int k) { return 1 + kWords + (w - 1) * kSuccessors + k; };
    for (int i = 0; i < kWords * kSuccessors; ++i) lm->AddState();
    lm->SetStart(0);
    lm->SetFinal(0, 3.0);
    for (int w = 1; w <= kWords; ++w) lm->AddArc(0, StdArc(w, w, 9.0 + w % 7, w));
    for (int w = 1; w <= kWords; ++w) {
      lm->AddArc(w, StdArc(0, 0, 0.7, 0));
      for (int k = 0; k < kSuccessors; ++k) {
        const int v = Successor(w, k);
        lm->AddArc(w, StdArc(v, v, 2.0 + k, trigram(w, k)));
      }
      lm->SetFinal(w, 2.5);
      for (int k = 0; k < kSuccessors; ++k) {
        const int v = Successor(w, k);
        const int t = trigram(w, k);
        lm->AddArc(t, StdArc(0, 0, 0.4, v));
        for (int j = 0; j < kSuccessors; ++j) {
          const int x = Successor(v, j);
          lm->AddArc(t, StdArc(x, x, 1.0 + j, trigram(v, j)));
        }
      }
    }
    nlp_fst::ArcSort(lm, nlp_fst::ILabelCompare<StdArc>());
    return lm;
  }();
  return *model;
}

// The cost scale of arc type A's stored weights.
template <class A>
float Scale() {
  return std::is_same<A, speech::ShortQuantizedArc>::value ? kQuantizedScale : 1.0f;
}

// The source model in arc type A: labels cast, costs divided by the scale.
template <class A>
struct ToStored {
  using FromArc = StdArc;
  using ToArc = A;
  ToArc operator()(const FromArc& arc) const {
    return ToArc(static_cast<typename A::Label>(arc.ilabel),
                 static_cast<typename A::Label>(arc.olabel), Stored(arc.weight), arc.nextstate);
  }
  static typename A::Weight Stored(const nlp_fst::TropicalWeight& w) {
    if (w == nlp_fst::TropicalWeight::Zero()) return A::Weight::Zero();
    const float value = w.Value() / Scale<A>();
    if constexpr (std::is_same<A, speech::ShortQuantizedArc>::value) {
      return typename A::Weight(static_cast<int16_t>(std::lround(value)));
    } else {
      return typename A::Weight(value);
    }
  }
  nlp_fst::MapFinalAction FinalAction() const { return nlp_fst::MAP_NO_SUPERFINAL; }
  nlp_fst::MapSymbolsAction InputSymbolsAction() const { return nlp_fst::MAP_COPY_SYMBOLS; }
  nlp_fst::MapSymbolsAction OutputSymbolsAction() const { return nlp_fst::MAP_COPY_SYMBOLS; }
  uint64_t Properties(uint64_t props) const { return props; }
};

// The model of arc type A, built in memory or (image) laid over a copy of
// its memory image.
template <class A, bool kImage>
const nlp_fst::NGramFst<A>& Model() {
  using NGram = nlp_fst::NGramFst<A>;
  static const NGram* const model = [] {
    nlp_fst::VectorFst<A> stored;
    ToStored<A> mapper;
    nlp_fst::ArcMap(SourceModel(), &stored, &mapper);
    auto* built = new NGram(stored);
    if (!kImage) return built;
    size_t size = 0;
    const char* data = built->GetData(&size);
    auto* image = new std::vector<uint64_t>((size + 7) / 8);  // kept for the process
    std::memcpy(image->data(), data, size);
    delete built;
    return new NGram(reinterpret_cast<const char*>(image->data()), /*owned=*/false);
  }();
  return *model;
}

// Mostly seen trigrams, with a random word one time in four.
const std::vector<int>& Stream() {
  static const std::vector<int>* const stream = [] {
    auto* words = new std::vector<int>;
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> any(1, kWords), k(0, kSuccessors - 1), coin(0, 3);
    int w = 1;
    for (int i = 0; i < kStream; ++i) {
      w = coin(rng) == 0 ? any(rng) : Successor(w, k(rng));
      words->push_back(w);
    }
    return words;
  }();
  return *stream;
}

// Scores the stream from state start with a matcher over arcs of M::Arc;
// the cost keeps the work observable.
template <class M>
float Run(M* matcher, int start, float scale) {
  using Label = typename M::Arc::Label;
  float cost = 0;
  int s = start;
  for (int w : Stream()) {
    for (;;) {
      matcher->SetState(s);
      if (matcher->Find(static_cast<Label>(w))) {
        cost += scale * static_cast<float>(matcher->Value().weight.Value());
        s = matcher->Value().nextstate;
        break;
      }
      matcher->Find(static_cast<Label>(nlp_fst::kNoLabel));
      cost += scale * static_cast<float>(matcher->Value().weight.Value());
      s = matcher->Value().nextstate;
    }
  }
  return cost;
}

template <class A, bool kImage>
void BM_NGramFstMatcher(benchmark::State& state) {
  const auto& model = Model<A, kImage>();
  nlp_fst::NGramFstMatcher<A> matcher(model, nlp_fst::MATCH_INPUT);
  float cost = 0;
  for (auto _ : state) benchmark::DoNotOptimize(cost = Run(&matcher, model.Start(), Scale<A>()));
  state.SetItemsProcessed(state.iterations() * kStream);
  state.counters["cost"] = cost;  // the same for both matchers of a model
}

template <class A, bool kImage>
void BM_LMAdjustMatcher(benchmark::State& state) {
  speech::LMAdjustFstOptions options;
  options.start_label = kStartLabel;
  options.final_label = kFinalLabel;
  options.weight_scale = Scale<A>();
  const auto& model = Model<A, kImage>();
  const speech::LMAdjustFst<StdArc, nlp_fst::NGramFst<A>> fst(model, options);
  std::unique_ptr<nlp_fst::MatcherBase<StdArc>> matcher(fst.InitMatcher(nlp_fst::MATCH_INPUT));
  float cost = 0;
  for (auto _ : state) benchmark::DoNotOptimize(cost = Run(matcher.get(), model.Start(), 1.0f));
  state.SetItemsProcessed(state.iterations() * kStream);
  state.counters["cost"] = cost;
}

const speech::CompactLmFst& CompactModel() {
  static const speech::CompactLmFst* const model = speech::CompactLmFst::Convert(SourceModel());
  return *model;
}

void BM_CompactLmMatcher(benchmark::State& state) {
  const speech::CompactLmFst& fst = CompactModel();
  std::unique_ptr<nlp_fst::MatcherBase<StdArc>> matcher(fst.InitMatcher(nlp_fst::MATCH_INPUT));
  float cost = 0;
  for (auto _ : state) benchmark::DoNotOptimize(cost = Run(matcher.get(), fst.Start(), 1.0f));
  state.SetItemsProcessed(state.iterations() * kStream);
  state.counters["cost"] = cost;  // within quantization of the standard model's
}

// The n-grams of the source model: its word arcs.
int64_t NumNGrams() {
  int64_t n = 0;
  for (nlp_fst::StateIterator<nlp_fst::StdFst> siter(SourceModel()); !siter.Done(); siter.Next()) {
    n += SourceModel().NumArcs(siter.Value()) - SourceModel().NumInputEpsilons(siter.Value());
  }
  return n;
}

std::string FileImage(const nlp_fst::StdFst& fst) {
  std::ostringstream out;
  fst.Write(out, nlp_fst::FstWriteOptions("bench"));
  return out.str();
}

// Loads a file image from memory through the generic reader: "ngram" (the
// standard NGramFst) or "compact_lm".
void BM_Load(benchmark::State& state, const std::string& image) {
  for (auto _ : state) {
    std::istringstream in(image);
    std::unique_ptr<nlp_fst::StdFst> fst(nlp_fst::StdFst::Read(in, nlp_fst::FstReadOptions("bench")));
    benchmark::DoNotOptimize(fst.get());
  }
  state.counters["bytes"] = static_cast<double>(image.size());
  state.counters["bytes_per_ngram"] = static_cast<double>(image.size()) / NumNGrams();
}

void BM_NGramFstLoad(benchmark::State& state) {
  static const std::string image = FileImage(Model<StdArc, false>());
  BM_Load(state, image);
}

void BM_CompactLmLoad(benchmark::State& state) {
  static const std::string image = FileImage(CompactModel());
  BM_Load(state, image);
}

BENCHMARK(BM_CompactLmMatcher)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NGramFstLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompactLmLoad)->Unit(benchmark::kMillisecond);

// Arguments: stored arc type, then whether the model is laid over an image.
BENCHMARK_TEMPLATE(BM_NGramFstMatcher, StdArc, false)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_LMAdjustMatcher, StdArc, false)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_NGramFstMatcher, speech::ShortArc, false)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_LMAdjustMatcher, speech::ShortArc, false)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_NGramFstMatcher, speech::ShortQuantizedArc, false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_LMAdjustMatcher, speech::ShortQuantizedArc, false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_NGramFstMatcher, StdArc, true)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_LMAdjustMatcher, StdArc, true)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_NGramFstMatcher, speech::ShortQuantizedArc, true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_LMAdjustMatcher, speech::ShortQuantizedArc, true)
    ->Unit(benchmark::kMillisecond);

}  // namespace
