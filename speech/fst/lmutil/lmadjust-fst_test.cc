#include "speech/fst/lmutil/lmadjust-fst.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/vesko3/fst/testing/fst_test_files.h"
#include "speech/vesko3/resource/testing/loudslm_test_files.h"

namespace speech {
namespace {

using nlp_fst::kNoLabel;
using nlp_fst::StdArc;
using nlp_fst::StdFst;
using nlp_fst::StdVectorFst;
using NGram = nlp_fst::NGramFst<StdArc>;
using Weight = nlp_fst::TropicalWeight;

constexpr int kStart = 10;
constexpr int kFinal = 11;

LMAdjustFstOptions Options() {
  LMAdjustFstOptions options;
  options.start_label = kStart;
  options.final_label = kFinal;
  return options;
}

std::string ArcText(const StdArc& arc) {
  std::ostringstream text;
  text << arc.ilabel << ":" << arc.olabel << "/" << arc.weight << "->" << arc.nextstate;
  return text.str();
}

std::vector<std::string> Arcs(const StdFst& fst, int s) {
  std::vector<std::string> out;
  for (nlp_fst::ArcIterator<StdFst> aiter(fst, s); !aiter.Done(); aiter.Next()) {
    out.push_back(ArcText(aiter.Value()));
  }
  return out;
}

std::vector<std::string> Found(nlp_fst::MatcherBase<StdArc>* matcher, int s, int label) {
  std::vector<std::string> out;
  matcher->SetState(s);
  if (!matcher->Find(label)) return out;
  for (; !matcher->Done(); matcher->Next()) out.push_back(ArcText(matcher->Value()));
  return out;
}

class LMAdjustFstTest : public ::testing::Test {
 protected:
  LMAdjustFstTest() : model_(fst_testing::SmallBigramLm()) {}
  const NGram model_;
};

TEST_F(LMAdjustFstTest, AddsStartAndEndStates) {
  const StdLMAdjustFst fst(model_, Options());
  const int c = model_.NumStates();
  const int s = model_.Start();
  EXPECT_EQ(fst.Type(), "lmadjust");
  EXPECT_EQ(fst.Start(), c);
  EXPECT_EQ(fst.NumStates(), c + 2);
  EXPECT_EQ(fst.Properties(nlp_fst::kError, false), 0u);
  std::unique_ptr<StdFst> safe(fst.Copy(/*safe=*/true));
  std::unique_ptr<StdFst> shared(fst.Copy());
  EXPECT_TRUE(nlp_fst::Equal(fst, *safe));
  EXPECT_TRUE(nlp_fst::Equal(fst, *shared));
  const std::string to_s = "->" + std::to_string(s);
  EXPECT_THAT(Arcs(fst, c), ::testing::ElementsAre("0:0/0" + to_s, "10:10/0" + to_s));
  EXPECT_THAT(Arcs(fst, c + 1), ::testing::ElementsAre("0:0/0" + to_s, "10:10/0" + to_s));
  EXPECT_EQ(fst.NumInputEpsilons(c), 1u);
  EXPECT_EQ(fst.NumOutputEpsilons(c + 1), 1u);
  for (int state = 0; state < c + 2; ++state) {
    EXPECT_EQ(fst.Final(state), state == c + 1 ? Weight::One() : Weight::Zero());
  }
  // Wrapped states: the model's arcs, plus the final-label arc when final.
  for (int state = 0; state < c; ++state) {
    SCOPED_TRACE(state);
    std::vector<std::string> want;
    bool placed = model_.Final(state) == Weight::Zero();
    for (nlp_fst::ArcIterator<NGram> aiter(model_, state); !aiter.Done(); aiter.Next()) {
      if (!placed && aiter.Value().ilabel >= kFinal) {
        want.push_back(ArcText(StdArc(kFinal, kFinal, model_.Final(state), c + 1)));
        placed = true;
      }
      want.push_back(ArcText(aiter.Value()));
    }
    if (!placed) want.push_back(ArcText(StdArc(kFinal, kFinal, model_.Final(state), c + 1)));
    EXPECT_EQ(Arcs(fst, state), want);
    EXPECT_EQ(fst.NumArcs(state), want.size());
    EXPECT_EQ(fst.NumInputEpsilons(state), model_.NumInputEpsilons(state));
  }
}

TEST_F(LMAdjustFstTest, FinalArcStandsBeforeTheFirstLargerLabel) {
  LMAdjustFstOptions options = Options();
  options.final_label = 2;  // between the words 1 and 2
  options.weight_scale = 0.5;
  const StdLMAdjustFst fst(model_, options);
  const int c = model_.NumStates();
  int checked = 0;
  for (int state = 0; state < c; ++state) {
    if (model_.Final(state) == Weight::Zero()) continue;
    const auto arcs = Arcs(fst, state);
    const std::string final_arc =
        ArcText(StdArc(2, 2, 0.5f * model_.Final(state).Value(), c + 1));
    const auto at = std::find(arcs.begin(), arcs.end(), final_arc);
    ASSERT_NE(at, arcs.end());
    // Labels before it are smaller; the model's label-2 arc comes after.
    if (at + 1 != arcs.end()) {
      EXPECT_EQ(at[1].substr(0, 2), "2:");
    }
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

TEST_F(LMAdjustFstTest, BypassAndOptions) {
  LMAdjustFstOptions options = Options();
  options.bypass_label = 20;
  options.bypass_probability = 0.25;
  const StdLMAdjustFst bypass(model_, options);
  const int c = model_.NumStates();
  EXPECT_EQ(bypass.NumStates(), c + 3);
  nlp_fst::ArcIterator<StdFst> aiter(bypass, c);
  std::vector<StdArc> start(3);
  for (int i = 0; i < 3; ++i, aiter.Next()) start[i] = aiter.Value();
  EXPECT_EQ(start[0].ilabel, 0);
  EXPECT_EQ(start[1].ilabel, kStart);
  EXPECT_EQ(start[2].ilabel, 20);
  EXPECT_NEAR(start[0].weight.Value(), 0.2877, 1e-4);
  EXPECT_NEAR(start[1].weight.Value(), 0.2877, 1e-4);
  EXPECT_NEAR(start[2].weight.Value(), 1.3863, 1e-4);
  EXPECT_EQ(start[2].nextstate, c + 2);
  EXPECT_THAT(Arcs(bypass, c + 2),
              ::testing::ElementsAre("11:11/0->" + std::to_string(c + 1)));

  options = Options();
  options.closure = false;
  const StdLMAdjustFst no_closure(model_, options);
  EXPECT_TRUE(Arcs(no_closure, c + 1).empty());
  EXPECT_EQ(no_closure.NumInputEpsilons(c + 1), 0u);

  options = Options();
  options.optional_start = false;
  const StdLMAdjustFst no_epsilon(model_, options);
  EXPECT_EQ(no_epsilon.NumArcs(c), 1u);
  EXPECT_EQ(no_epsilon.NumArcs(c + 1), 1u);
  EXPECT_EQ(no_epsilon.NumInputEpsilons(c), 0u);
}

TEST_F(LMAdjustFstTest, MatcherOnAddedStates) {
  const StdLMAdjustFst fst(model_, Options());
  const int c = model_.NumStates();
  const std::string to_s = "->" + std::to_string(model_.Start());
  std::unique_ptr<nlp_fst::MatcherBase<StdArc>> matcher(fst.InitMatcher(nlp_fst::MATCH_INPUT));
  EXPECT_THAT(Found(matcher.get(), c, 0),
              ::testing::ElementsAre("-1:0/0->" + std::to_string(c), "0:0/0" + to_s));
  EXPECT_THAT(Found(matcher.get(), c, kNoLabel), ::testing::ElementsAre("0:0/0" + to_s));
  EXPECT_THAT(Found(matcher.get(), c + 1, kStart), ::testing::ElementsAre("10:10/0" + to_s));
  EXPECT_TRUE(Found(matcher.get(), c, 5).empty());
  std::unique_ptr<nlp_fst::MatcherBase<StdArc>> output(fst.InitMatcher(nlp_fst::MATCH_OUTPUT));
  EXPECT_THAT(Found(output.get(), c + 1, 0),
              ::testing::ElementsAre("0:-1/0->" + std::to_string(c + 1), "0:0/0" + to_s));
  // Outside the FST nothing matches.
  EXPECT_TRUE(Found(matcher.get(), c + 5, kStart).empty());
  EXPECT_TRUE(Found(matcher.get(), -3, 1).empty());
  EXPECT_EQ(fst.NumArcs(c + 5), 0u);
  EXPECT_TRUE(Arcs(fst, -2).empty());
}

TEST_F(LMAdjustFstTest, MatcherOnWrappedStatesAgreesWithTheArcs) {
  const StdLMAdjustFst fst(model_, Options());
  std::unique_ptr<nlp_fst::MatcherBase<StdArc>> matcher(fst.InitMatcher(nlp_fst::MATCH_INPUT));
  std::unique_ptr<nlp_fst::MatcherBase<StdArc>> copy(matcher->Copy());
  for (int state = 0; state < model_.NumStates(); ++state) {
    for (int label : {1, 2, 3, kFinal}) {
      SCOPED_TRACE(testing::Message() << "state " << state << " label " << label);
      std::vector<std::string> want;
      for (nlp_fst::ArcIterator<StdFst> aiter(fst, state); !aiter.Done(); aiter.Next()) {
        if (aiter.Value().ilabel == label) want.push_back(ArcText(aiter.Value()));
      }
      EXPECT_EQ(Found(matcher.get(), state, label), want);
      EXPECT_EQ(Found(copy.get(), state, label), want);
    }
  }
}

// The cost of a word sequence by the model's back-off walk, through the
// matcher of an FST (boundary labels when adjusted).
float Score(const StdFst& fst, const std::vector<int>& words, bool adjusted) {
  std::unique_ptr<nlp_fst::MatcherBase<StdArc>> m(fst.InitMatcher(nlp_fst::MATCH_INPUT));
  nlp_fst::SortedMatcher<StdFst> sorted(fst, nlp_fst::MATCH_INPUT);
  nlp_fst::MatcherBase<StdArc>* matcher = m != nullptr ? m.get() : &sorted;
  float cost = 0;
  int s = fst.Start();
  auto step = [&](int label) {
    for (;;) {
      matcher->SetState(s);
      if (matcher->Find(label)) {
        cost += matcher->Value().weight.Value();
        s = matcher->Value().nextstate;
        return;
      }
      if (!adjusted && label == -100) {  // the end of a plain model
        if (fst.Final(s) != Weight::Zero()) {
          cost += fst.Final(s).Value();
          return;
        }
      }
      matcher->SetState(s);
      matcher->Find(kNoLabel);  // the back-off arc
      cost += matcher->Value().weight.Value();
      s = matcher->Value().nextstate;
    }
  };
  if (adjusted) step(kStart);
  for (int w : words) step(w);
  step(adjusted ? kFinal : -100);
  return cost;
}

TEST_F(LMAdjustFstTest, ScoresSentencesAsTheModel) {
  const StdVectorFst direct = fst_testing::SmallBigramLm();
  const StdLMAdjustFst fst(model_, Options());
  LMAdjustFstOptions scaled_options = Options();
  scaled_options.weight_scale = 0.5;
  const StdLMAdjustFst scaled(model_, scaled_options);
  for (const std::vector<int>& words :
       std::vector<std::vector<int>>{{1}, {2}, {1, 2}, {2, 1, 1}, {1, 1, 2, 2}}) {
    SCOPED_TRACE(::testing::PrintToString(words));
    const float want = Score(direct, words, false);
    EXPECT_NEAR(Score(fst, words, true), want, 1e-5);
    EXPECT_NEAR(Score(scaled, words, true), 0.5f * want, 1e-5);
  }
}

// The "lmadjust" stream of the given version (1 to 3) written by hand.
std::string Stream(int version, uint8_t closure, uint8_t optional_start,
                   const NGram& model) {
  std::ostringstream out;
  nlp_fst::FstHeader hdr;
  hdr.SetFstType("lmadjust");
  hdr.SetArcType("standard");
  hdr.SetVersion(version);
  hdr.SetStart(model.NumStates());
  hdr.SetNumStates(model.NumStates() + 2);
  hdr.Write(out, "test");
  const int64_t start = kStart, final_label = kFinal;
  out.write(reinterpret_cast<const char*>(&start), 8);
  out.write(reinterpret_cast<const char*>(&final_label), 8);
  out.write(reinterpret_cast<const char*>(&closure), 1);
  out.write(reinterpret_cast<const char*>(&optional_start), 1);
  if (version > 1) {
    const float scale = 2.0;
    out.write(reinterpret_cast<const char*>(&scale), 4);
  }
  if (version > 2) {
    const int64_t bypass = 30;
    const float p = 0.5;
    out.write(reinterpret_cast<const char*>(&bypass), 8);
    out.write(reinterpret_cast<const char*>(&p), 4);
  }
  model.Write(out, nlp_fst::FstWriteOptions("test"));
  return out.str();
}

std::unique_ptr<StdLMAdjustFst> ReadStream(const std::string& bytes) {
  std::istringstream in(bytes);
  return std::unique_ptr<StdLMAdjustFst>(
      StdLMAdjustFst::Read(in, nlp_fst::FstReadOptions("test")));
}

TEST_F(LMAdjustFstTest, StreamRoundTripAndOlderVersions) {
  LMAdjustFstOptions options = Options();
  options.bypass_label = 30;
  options.bypass_probability = 0.5;
  options.weight_scale = 2.0;
  options.closure = false;
  const StdLMAdjustFst fst(model_, options);
  std::ostringstream out;
  ASSERT_TRUE(fst.Write(out, nlp_fst::FstWriteOptions("test")));
  // Past the header (start, state count and properties differ), the bytes
  // are those of the hand-written stream.
  const std::string hand = Stream(3, 0, 1, model_);
  const size_t header = hand.find("\n\0\0\0\0\0\0\0\v");  // start_label 10, final 11
  ASSERT_NE(header, std::string::npos);
  EXPECT_EQ(out.str().substr(header), hand.substr(header));
  auto back = ReadStream(out.str());
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(nlp_fst::Equal(fst, *back));

  const int c = model_.NumStates();
  struct Case {
    int version;
    float scale;
    int states;
  };
  for (const Case& v : {Case{1, 1.0f, c + 2}, Case{2, 2.0f, c + 2}, Case{3, 2.0f, c + 3}}) {
    SCOPED_TRACE(v.version);
    auto read = ReadStream(Stream(v.version, 1, 1, model_));
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->NumStates(), v.states);
    EXPECT_EQ(read->GetImpl()->options().weight_scale, v.scale);
  }
}

TEST_F(LMAdjustFstTest, BadStreamsAndModelsGiveNothing) {
  const std::string good = Stream(3, 1, 1, model_);
  EXPECT_EQ(ReadStream(Stream(3, 2, 1, model_)), nullptr);
  EXPECT_EQ(ReadStream(Stream(3, 1, 7, model_)), nullptr);
  for (size_t cut : {size_t{10}, size_t{60}, good.size() / 2, good.size() - 1}) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(ReadStream(good.substr(0, cut)), nullptr);
  }
  std::string wrong_type = good;
  wrong_type.replace(wrong_type.find("lmadjust"), 8, "lmadjusX");
  EXPECT_EQ(ReadStream(wrong_type), nullptr);

  // Bitmaps that NGramFst would walk out of its arrays or round in circles:
  // each row flips bits of one word of the model's image (words 3, 4 and 5
  // are the context tree, the futures and the final states).
  const size_t image = good.find(loudslm_testing::NGramImage(model_));
  ASSERT_NE(image, std::string::npos);
  auto word = [&](int i) {
    uint64_t w;
    std::memcpy(&w, &good[image + 8 * i], 8);
    return w;
  };
  // Root, end of its list, the root's three children, their empty lists.
  ASSERT_EQ(word(3), 0b000011101u);
  const uint64_t final_bits = word(5);
  struct BitCase {
    const char* name;
    int word;
    uint64_t flip;
  };
  for (const BitCase& c : {BitCase{"context_one_more", 3, 1u << 8},
                           BitCase{"context_past_end", 3, 1u << 9},
                           BitCase{"own_parent", 3, 0b010010000u},  // 101100010: 3 lists 3
                           BitCase{"future_one_more", 4, 1u},
                           BitCase{"final_one_more", 5, ~final_bits & (final_bits + 1)}}) {
    SCOPED_TRACE(c.name);
    std::string bytes = good;
    const uint64_t w = word(c.word) ^ c.flip;
    std::memcpy(&bytes[image + 8 * c.word], &w, 8);
    EXPECT_EQ(ReadStream(bytes), nullptr);
  }

  // Without boundary labels, or over a model without a start state, there
  // is nothing to use: error property, no start, no states.
  const StdLMAdjustFst unlabelled(model_, LMAdjustFstOptions());
  const StdLMAdjustFst no_start(NGram(), Options());
  for (const StdLMAdjustFst* fst : {&unlabelled, &no_start}) {
    EXPECT_EQ(fst->Properties(nlp_fst::kError, false), nlp_fst::kError);
    EXPECT_EQ(fst->Start(), nlp_fst::kNoStateId);
    EXPECT_EQ(fst->NumStates(), 0);
    EXPECT_EQ(fst->NumArcs(0), 0u);
  }
}

// OpenFst's header and symbol-table readers take as many bytes as a length
// field says, past the end of the stream too: a string that cannot fit in
// the stream fails the read first. Rows: the header's type name, the
// table's name, a symbol, and the wrapped model's type name.
TEST_F(LMAdjustFstTest, HeaderStringsMustFitTheStream) {
  StdVectorFst lm = fst_testing::SmallBigramLm();
  nlp_fst::SymbolTable words("words");
  words.AddSymbol("<eps>");
  words.AddSymbol("one");
  words.AddSymbol("two");
  lm.SetInputSymbols(&words);
  LMAdjustFstOptions options = Options();
  options.keep_symbols = true;
  const StdLMAdjustFst fst(NGram(lm), options);
  std::ostringstream out;
  ASSERT_TRUE(fst.Write(out, nlp_fst::FstWriteOptions("test")));
  const std::string good = out.str();
  auto back = ReadStream(good);
  ASSERT_NE(back, nullptr);
  ASSERT_NE(back->InputSymbols(), nullptr);
  EXPECT_EQ(back->InputSymbols()->Find(2), "two");
  for (const char* text : {"lmadjust", "words", "two", "ngram"}) {
    SCOPED_TRACE(text);
    const size_t at = good.find(text);
    ASSERT_NE(at, std::string::npos);
    std::string bytes = good;
    const int32_t huge = INT32_MAX;
    std::memcpy(&bytes[at - 4], &huge, 4);
    EXPECT_EQ(ReadStream(bytes), nullptr);
  }
}

// What rounds walks over every state of fst show: each state's arc count and
// arcs, and what one input matcher finds there for each of labels.
template <class F>
std::vector<std::string> WalkEveryState(const F& fst, const std::vector<int>& labels,
                                        int rounds) {
  std::vector<std::string> out;
  std::unique_ptr<nlp_fst::MatcherBase<StdArc>> matcher(fst.InitMatcher(nlp_fst::MATCH_INPUT));
  for (int round = 0; round < rounds; ++round) {
    for (int s = 0; s < fst.NumStates(); ++s) {
      out.push_back(std::to_string(fst.NumArcs(s)));
      for (const std::string& arc : Arcs(fst, s)) out.push_back(arc);
      for (int label : labels) {
        for (const std::string& arc : Found(matcher.get(), s, label)) out.push_back(arc);
      }
    }
  }
  return out;
}

// Eight threads walk fst at once; each must see what one thread alone sees.
template <class F>
void ExpectEveryThreadWalksAlike(const F& fst, const std::vector<int>& labels, int rounds) {
  const std::vector<std::string> reference = WalkEveryState(fst, labels, rounds);
  std::vector<std::vector<std::string>> results(8);
  std::vector<std::thread> threads;
  for (auto& result : results) {
    threads.emplace_back([&] { result = WalkEveryState(fst, labels, rounds); });
  }
  for (auto& t : threads) t.join();
  for (const auto& result : results) EXPECT_EQ(result, reference);
}

// Eight threads iterate and match every state of one adjusted FST; each
// sees what one thread alone sees.
TEST_F(LMAdjustFstTest, SharedFstAnswersEveryThreadAlike) {
  const StdLMAdjustFst fst(model_, Options());
  ExpectEveryThreadWalksAlike(fst, {0, 1, 2, kStart, kFinal}, 50);
}

// The short weight's constants, comparison and stream forms.
TEST(ShortQWeightTest, ConstantsAndStreams) {
  using W = ShortQuantizedArc::Weight;
  EXPECT_EQ(W::Zero().Value(), 32767);
  EXPECT_EQ(W::One().Value(), 0);
  EXPECT_TRUE(W::Zero().Member());
  EXPECT_FALSE(W::NoWeight().Member());
  EXPECT_NE(W::NoWeight(), W::Zero());
  EXPECT_EQ(W(120), W(120));
  EXPECT_NE(W(120), W(-120));
  EXPECT_EQ(W::Properties() & nlp_fst::kIdempotent, nlp_fst::kIdempotent);
  EXPECT_EQ(ShortQuantizedArc::Type(), "short_tropical");
  EXPECT_EQ(ShortArc::Type(), "short_tropical");
  EXPECT_EQ(sizeof(ShortQuantizedArc), 12u);  // 2 + 2 + 2, padded, + 4

  std::stringstream binary;
  W(-7).Write(binary);
  W::Zero().Write(binary);
  EXPECT_EQ(binary.str().size(), 4u);
  W a, b;
  a.Read(binary);
  b.Read(binary);
  EXPECT_EQ(a, W(-7));
  EXPECT_EQ(b, W::Zero());

  std::ostringstream text;
  text << W(250) << " " << W::Zero();
  EXPECT_EQ(text.str(), "250 32767");
  for (const char* bad : {"40000", "-40000", "x"}) {
    std::istringstream in(bad);
    W w(5);
    EXPECT_FALSE(in >> w) << bad;
    EXPECT_EQ(w, W(5)) << bad;
  }
  std::istringstream in("-12");
  W w;
  ASSERT_TRUE(in >> w);
  EXPECT_EQ(w, W(-12));
}

// One stored arc type and the scale at which the hand-made models' costs
// are stored in it.
template <class A, int kPerUnit>
struct Stored {
  using Arc = A;
  static float Scale() { return 1.0f / kPerUnit; }
};

// The behaviour of the adjusted FST over each stored arc type, with the
// model laid over its memory image (as a LOUDS file gives it); the
// reference is the adjusted FST over the same model in standard arcs.
template <class S>
class LMAdjustStoredTypesTest : public ::testing::Test {
 protected:
  using WrappedArc = typename S::Arc;
  using Model = nlp_fst::NGramFst<WrappedArc>;
  using Adjusted = LMAdjustFst<StdArc, Model>;

  // An n-gram FST over a copy of the image of lm in the stored type (the
  // copy lives as long as the fixture).
  const Model& OverImage(const StdVectorFst& lm) {
    const std::string image =
        loudslm_testing::NGramImage(loudslm_testing::ConvertToNGram<WrappedArc>(lm, S::Scale()));
    images_.emplace_back((image.size() + 7) / 8);
    std::memcpy(images_.back().data(), image.data(), image.size());
    models_.push_back(std::make_unique<Model>(
        reinterpret_cast<const char*>(images_.back().data()), /*owned=*/false));
    return *models_.back();
  }
  LMAdjustFstOptions ScaledOptions() const {
    LMAdjustFstOptions options = Options();
    options.weight_scale = S::Scale();
    return options;
  }

  std::vector<std::vector<uint64_t>> images_;
  std::vector<std::unique_ptr<Model>> models_;
};

using StoredTypes = ::testing::Types<Stored<StdArc, 1>, Stored<ShortArc, 1>,
                                     Stored<ShortQuantizedArc, 100>>;
TYPED_TEST_SUITE(LMAdjustStoredTypesTest, StoredTypes);

TYPED_TEST(LMAdjustStoredTypesTest, AgreesWithTheStandardModel) {
  for (const StdVectorFst& lm :
       {fst_testing::SmallBigramLm(), loudslm_testing::SmallTrigramLm()}) {
    SCOPED_TRACE(lm.NumStates());
    const auto& model = this->OverImage(lm);
    ASSERT_EQ(model.Properties(nlp_fst::kError, false), 0u);
    const typename TestFixture::Adjusted fst(model, this->ScaledOptions());
    const StdLMAdjustFst reference(NGram(lm), Options());
    EXPECT_TRUE(nlp_fst::Equal(fst, reference, 1e-4));
    for (int s = 0; s < reference.NumStates(); ++s) {
      EXPECT_EQ(fst.NumArcs(s), reference.NumArcs(s));
      EXPECT_EQ(fst.NumInputEpsilons(s), reference.NumInputEpsilons(s));
    }
    // The matchers agree on every state and label, the implicit loop
    // (Find(0)) included.
    for (auto type : {nlp_fst::MATCH_INPUT, nlp_fst::MATCH_OUTPUT}) {
      std::unique_ptr<nlp_fst::MatcherBase<StdArc>> matcher(fst.InitMatcher(type));
      std::unique_ptr<nlp_fst::MatcherBase<StdArc>> want(reference.InitMatcher(type));
      for (int s = 0; s < reference.NumStates(); ++s) {
        for (int label : {kNoLabel, 0, 1, 2, 3, kStart, kFinal}) {
          SCOPED_TRACE(testing::Message() << "state " << s << " label " << label);
          std::vector<std::string> got = Found(matcher.get(), s, label);
          std::vector<std::string> expected = Found(want.get(), s, label);
          ASSERT_EQ(got.size(), expected.size());
          for (size_t i = 0; i < got.size(); ++i) {
            // Labels and next state exactly; the weight to the rounding.
            EXPECT_EQ(got[i].substr(0, got[i].find('/')),
                      expected[i].substr(0, expected[i].find('/')));
            EXPECT_EQ(got[i].substr(got[i].find("->")),
                      expected[i].substr(expected[i].find("->")));
          }
        }
      }
    }
  }
}

TYPED_TEST(LMAdjustStoredTypesTest, ScoresSentencesAsTheModel) {
  const std::vector<std::vector<int>> sentences = {{}, {1}, {2}, {3}, {1, 2}, {1, 2, 1},
                                                   {2, 1, 2, 3}, {3, 3, 1}, {1, 3, 1, 2}};
  for (const StdVectorFst& lm :
       {fst_testing::SmallBigramLm(), loudslm_testing::SmallTrigramLm()}) {
    const typename TestFixture::Adjusted fst(this->OverImage(lm), this->ScaledOptions());
    for (const std::vector<int>& words : sentences) {
      SCOPED_TRACE(::testing::PrintToString(words));
      const float want = loudslm_testing::SentenceCost(lm, words);
      if (!std::isfinite(want)) continue;  // word 3 is not in the bigram model
      EXPECT_NEAR(loudslm_testing::AdjustedSentenceCost(fst, words, kStart, kFinal), want, 1e-4);
    }
  }
}

// Outer labels the stored type cannot hold match nothing on wrapped states;
// cut to 16 bits they would stand for a word (65537 -> 1), for epsilon
// (65536 -> 0) or for kNoLabel (65535).
TYPED_TEST(LMAdjustStoredTypesTest, LabelsBeyondTheModelMatchNothing) {
  const StdVectorFst lm = fst_testing::SmallBigramLm();
  const typename TestFixture::Adjusted fst(this->OverImage(lm), this->ScaledOptions());
  std::unique_ptr<nlp_fst::MatcherBase<StdArc>> matcher(fst.InitMatcher(nlp_fst::MATCH_INPUT));
  const int c = lm.NumStates();
  for (int s = 0; s < c; ++s) {
    for (int label : {65535, 65536, 65537, 65538, 1 << 20, INT_MAX, -2, INT_MIN}) {
      SCOPED_TRACE(testing::Message() << "state " << s << " label " << label);
      EXPECT_TRUE(Found(matcher.get(), s, label).empty());
    }
  }
  // The back-off arc is still found by kNoLabel and by 0, after the loop.
  const int context = 1;  // NGramFst's state of word 1
  EXPECT_THAT(Found(matcher.get(), context, kNoLabel), ::testing::SizeIs(1));
  const std::vector<std::string> with_loop = Found(matcher.get(), context, 0);
  ASSERT_THAT(with_loop, ::testing::SizeIs(2));
  EXPECT_EQ(with_loop[0].substr(0, 5), "-1:0/");
}

TYPED_TEST(LMAdjustStoredTypesTest, StreamRoundTrip) {
  using Adjusted = typename TestFixture::Adjusted;
  LMAdjustFstOptions options = this->ScaledOptions();
  options.bypass_label = 30;
  options.bypass_probability = 0.5;
  const Adjusted fst(this->OverImage(loudslm_testing::SmallTrigramLm()), options);
  std::stringstream stream;
  ASSERT_TRUE(fst.Write(stream, nlp_fst::FstWriteOptions("test")));
  std::unique_ptr<Adjusted> back(Adjusted::Read(stream, nlp_fst::FstReadOptions("test")));
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(nlp_fst::Equal(fst, *back));
  EXPECT_EQ(back->GetImpl()->options().weight_scale, options.weight_scale);
  // The model's own header names its arc type.
  EXPECT_NE(stream.str().find(TestFixture::WrappedArc::Type()), std::string::npos);
}

// Eight threads iterate and match every state of one adjusted FST over a
// model image; each sees what one thread alone sees.
TYPED_TEST(LMAdjustStoredTypesTest, SharedFstAnswersEveryThreadAlike) {
  const typename TestFixture::Adjusted fst(this->OverImage(loudslm_testing::SmallTrigramLm()),
                                           this->ScaledOptions());
  ExpectEveryThreadWalksAlike(fst, {kNoLabel, 0, 1, 2, 3, kStart, kFinal}, 20);
}

// Quantized costs: the stored value times weight_scale, and 32767 (Zero)
// is no weight at all, so a state whose stored final weight is 32767 is not
// final.
TEST(LMAdjustQuantizedTest, StoredValuesAndZero) {
  using QArc = ShortQuantizedArc;
  using QWeight = QArc::Weight;
  // 0: unigram, words 1 and 2; 1: start, backs off to 0; 2: after word 1.
  nlp_fst::VectorFst<QArc> lm;
  for (int i = 0; i < 3; ++i) lm.AddState();
  lm.SetStart(1);
  lm.AddArc(0, QArc(1, 1, QWeight(120), 2));
  lm.AddArc(0, QArc(2, 2, QWeight(250), 0));
  lm.SetFinal(0, QWeight(40));
  lm.AddArc(1, QArc(0, 0, QWeight(10), 0));
  lm.AddArc(2, QArc(0, 0, QWeight(20), 0));
  lm.AddArc(2, QArc(2, 2, QWeight(30), 0));
  lm.SetFinal(2, QWeight::Zero());
  const nlp_fst::NGramFst<QArc> model(lm);
  ASSERT_EQ(model.Properties(nlp_fst::kError, false), 0u);
  LMAdjustFstOptions options = Options();
  options.weight_scale = 0.05f;
  const ShortQLMAdjustFst fst(model, options);
  const int c = model.NumStates();
  const int unigram = 0;
  const int after1 = 2;  // NGramFst's number of the context of word 1
  ASSERT_EQ(model.Final(after1), QWeight::Zero());
  EXPECT_THAT(Arcs(fst, unigram),
              ::testing::ElementsAre("1:1/6->" + std::to_string(after1), "2:2/12.5->0",
                                     "11:11/2->" + std::to_string(c + 1)));
  // No final-label arc where the stored final weight is 32767.
  EXPECT_EQ(fst.NumArcs(after1), 2u);
  EXPECT_THAT(Arcs(fst, after1), ::testing::ElementsAre("0:0/1->0", "2:2/1.5->0"));
  std::unique_ptr<nlp_fst::MatcherBase<StdArc>> matcher(fst.InitMatcher(nlp_fst::MATCH_INPUT));
  EXPECT_TRUE(Found(matcher.get(), after1, kFinal).empty());
  EXPECT_THAT(Found(matcher.get(), unigram, kFinal),
              ::testing::ElementsAre("11:11/2->" + std::to_string(c + 1)));
  EXPECT_THAT(Found(matcher.get(), unigram, 1),
              ::testing::ElementsAre("1:1/6->" + std::to_string(after1)));
}

}  // namespace
}  // namespace speech
