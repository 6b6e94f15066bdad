/*
 * Checks the compact language-model FST against the back-off FST it is converted from. Small
 * models are built in memory and converted. A parallel walk then compares states, arcs and final
 * weights, allowing half a quantization step because the compact form stores rounded costs. The
 * compact form has its own state numbering: state 0 is the unigram state and the small model
 * starts at state 1. Other tests serialize the FST to strings or a file, read it back, damage
 * chosen bytes and expect a null result, or walk one FST from several threads at once.
 */
#include "speech/portable/fst/compact/compact_lm_fst.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <queue>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "speech/decoder2/rescoring/testing/backoff_fst.h"

namespace speech {
namespace {

using nlp_fst::kNoLabel;
using nlp_fst::StdArc;
using nlp_fst::StdFst;
using nlp_fst::StdVectorFst;
using speech_decoder::testing::BackoffState;
using speech_decoder::testing::MakeBackoffFst;
using Weight = nlp_fst::TropicalWeight;
// Used as a final cost, infinity is the value of the tropical Zero, so it marks a state that is
// not final.
constexpr float kInf = std::numeric_limits<float>::infinity();

// Words 1..7, label range 8. State 0 is the start ("<s>"), 1 the unigram
// state, 2 and 3 the contexts "2" and "3". Words 1, 5 and 7 occur only on
// unigram self-loops, 6 nowhere; 4 has a context arc from state 3.
std::unique_ptr<StdVectorFst> SmallLm() {
  // Each row lists its arcs as word, cost and next state, followed by the back-off state, the
  // back-off cost and the final cost. The last row therefore reads: word 2 at 0.875 to state 2,
  // word 4 at 2.25 to state 1, back off to state 1 at 0.375, not final. A back-off state of -1
  // marks the unigram state.
  return MakeBackoffFst({
      {{{2, 1.0f, 2}, {3, 1.5f, 3}}, 1, 0.5f, kInf},
      {{{1, 2.5f, 1}, {2, 1.25f, 2}, {3, 1.75f, 3}, {4, 3.0f, 1}, {5, 4.0f, 1}, {7, 5.0f, 1}},
       -1, 0, 2.0f},
      {{{3, 0.75f, 3}}, 1, 0.25f, 1.25f},
      {{{2, 0.875f, 2}, {4, 2.25f, 1}}, 1, 0.375f, kInf},
  });
}

// Takes ownership of the converter's raw result, which is null when the model is refused, so
// callers test for null before using it.
std::unique_ptr<CompactLmFst> Convert(const StdFst& lm) {
  return std::unique_ptr<CompactLmFst>(CompactLmFst::Convert(lm));
}

// The cost difference between neighbouring stored weight codes. Rounding to the nearest code moves
// a cost by at most half of this, which is where the tolerances in the tests come from.
float Step(const CompactLmFst& fst) { return fst.GetImpl()->weight_scale(); }

bool Near(Weight a, Weight b, float tolerance) {
  // Zero is infinite, and infinity minus infinity is NaN, which would fail the comparison below
  // even for two equal Zeros. Zero therefore has to match exactly.
  if (a == Weight::Zero() || b == Weight::Zero()) return a == b;
  // The extra 1e-5 absorbs float rounding when a cost lies almost exactly halfway between two
  // codes.
  return std::fabs(a.Value() - b.Value()) <= tolerance + 1e-5f;
}

// Walks source and compact FST together from their start states (both are
// deterministic) and compares every final weight and arc.
void ExpectMatchesSource(const StdFst& source, const CompactLmFst& fst) {
  const float tolerance = Step(fst) / 2;
  // Doubles as the visited set. Because it is keyed by compact state, each compact state is queued
  // once, and a later arc into it must lead to the same source state as the first one did.
  std::map<int, int> paired;  // compact state -> source state
  std::queue<std::pair<int, int>> todo;
  todo.push({source.Start(), fst.Start()});
  paired[fst.Start()] = source.Start();
  while (!todo.empty()) {
    const auto [s, c] = todo.front();
    todo.pop();
    EXPECT_TRUE(Near(source.Final(s), fst.Final(c), tolerance)) << "state " << s;
    std::map<int, StdArc> compact_arcs;
    for (nlp_fst::ArcIterator<StdFst> aiter(fst, c); !aiter.Done(); aiter.Next()) {
      compact_arcs[aiter.Value().ilabel] = aiter.Value();
    }
    // The map holds one entry per label, so this fails both when a label occurs twice and when the
    // iterator disagrees with NumArcs.
    EXPECT_EQ(compact_arcs.size(), fst.NumArcs(c));
    size_t source_arcs = 0;
    for (nlp_fst::ArcIterator<StdFst> aiter(source, s); !aiter.Done(); aiter.Next()) {
      const StdArc& arc = aiter.Value();
      ++source_arcs;
      // Must stay an ASSERT: operator[] on the next line would insert a default arc for a missing
      // label. A failure leaves only this helper, not the test that called it.
      ASSERT_EQ(compact_arcs.count(arc.ilabel), 1u) << "state " << s << " label " << arc.ilabel;
      const StdArc& found = compact_arcs[arc.ilabel];
      EXPECT_TRUE(Near(arc.weight, found.weight, tolerance))
          << "state " << s << " label " << arc.ilabel << ": " << arc.weight << " vs "
          << found.weight;
      const auto it = paired.find(found.nextstate);
      if (it == paired.end()) {
        paired[found.nextstate] = arc.nextstate;
        todo.push({arc.nextstate, found.nextstate});
      } else {
        EXPECT_EQ(it->second, arc.nextstate);
      }
    }
    // The compact unigram state lists every word below the label range, whether or not the source
    // has it, so it can have more arcs than its source state. In the small model it has 7 arcs,
    // while the source has 6 because word 6 is missing.
    if (c == 0) {
      // Every other word is enumerated with weight Zero.
      for (const auto& [label, arc] : compact_arcs) {
        bool in_source = false;
        for (nlp_fst::ArcIterator<StdFst> aiter(source, s); !aiter.Done(); aiter.Next()) {
          in_source |= aiter.Value().ilabel == label;
        }
        if (!in_source) EXPECT_EQ(arc.weight, Weight::Zero()) << label;
      }
    } else {
      EXPECT_EQ(source_arcs, compact_arcs.size()) << "state " << s;
    }
  }
}

std::string Bytes(const StdFst& fst, bool align) {
  std::ostringstream out;
  // The three true flags write the header and both symbol tables. The header is needed for reading
  // back, since the generic reader picks the FST type from it.
  nlp_fst::FstWriteOptions opts("<test>", true, true, true, align);
  EXPECT_TRUE(fst.Write(out, opts));
  return out.str();
}

std::unique_ptr<StdFst> ReadBytes(const std::string& bytes) {
  std::istringstream in(bytes);
  // Goes through the registry of FST types rather than naming the class, so it also depends on the
  // compact type being registered. The result is null when reading fails.
  return std::unique_ptr<StdFst>(StdFst::Read(in, nlp_fst::FstReadOptions("<test>")));
}

// Lists the matches for a label as text in matcher order, for instance "2:2->2" for input 2,
// output 2, next state 2. SetState has to come before Find, and a failed Find gives an empty list.
std::vector<std::string> Found(nlp_fst::MatcherBase<StdArc>* matcher, int s, int label) {
  std::vector<std::string> out;
  matcher->SetState(s);
  if (!matcher->Find(label)) return out;
  for (; !matcher->Done(); matcher->Next()) {
    const StdArc& arc = matcher->Value();
    std::ostringstream text;
    text << arc.ilabel << ":" << arc.olabel << "->" << arc.nextstate;
    out.push_back(text.str());
  }
  return out;
}

TEST(CompactLmFstTest, ConvertedFstAgreesWithItsSource) {
  const auto lm = SmallLm();
  const auto fst = Convert(*lm);
  ASSERT_NE(fst, nullptr);
  EXPECT_EQ(fst->Type(), "compact_lm");
  EXPECT_EQ(fst->InputSymbols(), nullptr);
  EXPECT_EQ(fst->OutputSymbols(), nullptr);
  EXPECT_EQ(fst->Start(), 1);
  EXPECT_EQ(fst->NumStates(), 4);
  EXPECT_EQ(fst->NumArcs(0), 7u);
  EXPECT_EQ(fst->NumInputEpsilons(0), 0u);
  EXPECT_EQ(fst->NumInputEpsilons(1), 1u);
  // The dearest cost in the model is 5.0, for word 7 at the unigram state, and it is spread over
  // 253 steps, so one step is about 0.0198.
  EXPECT_NEAR(Step(*fst), 5.0f / 253, 1e-7);
  EXPECT_TRUE(fst->Properties(nlp_fst::kAcceptor | nlp_fst::kILabelSorted, false));
  // The fixed properties agree with those computed from the arcs.
  const uint64_t fixed = fst->Properties(nlp_fst::kFstProperties, false);
  EXPECT_EQ(fst->Properties(nlp_fst::kFstProperties, true) & fixed, fixed);
  ExpectMatchesSource(*lm, *fst);
}

TEST(CompactLmFstTest, EdgeCases) {
  // The source model is a temporary that dies at the end of this statement, so the checks below
  // also rely on the compact FST keeping no pointers into it.
  const auto fst = Convert(*SmallLm());
  ASSERT_NE(fst, nullptr);
  const CompactLmFstImpl* impl = fst->GetImpl();
  // LM words 2, 3, 4: the context structure's words; 1, 5, 7 only loop at
  // the unigram state; label range 8.
  EXPECT_EQ(impl->label_range(), 8);
  // Of the 8 labels in the range, words 2, 3 and 4 are held in the context structure, which leaves
  // 5 entries in the separate weight array.
  EXPECT_EQ(impl->num_unigram_weights(), 8 - 3);
  for (int w : {0, 2, 3, 4}) EXPECT_TRUE(impl->HasShortLabel(w)) << w;
  for (int w : {1, 5, 6, 7, 8, -1}) EXPECT_FALSE(impl->HasShortLabel(w)) << w;
  EXPECT_TRUE(impl->final_weights());

  std::unique_ptr<nlp_fst::MatcherBase<StdArc>> matcher(fst->InitMatcher(nlp_fst::MATCH_INPUT));
  struct Case {
    int state;
    int label;
    std::vector<std::string> arcs;
  };
  // Label 0 also matches the implicit epsilon self-loop, reported with input label -1, while
  // kNoLabel matches real epsilon arcs without that loop. This is why state 1 gives two matches
  // for 0 but one for kNoLabel.
  const std::vector<Case> cases = {
      {0, 1, {"1:1->0"}},          // unigram-only word
      {0, 6, {}},                  // no unigram weight: not found
      {0, 0, {"-1:0->0"}},         // only the implicit loop
      {0, kNoLabel, {}},           // the unigram state has no back-off arc
      {0, 8, {}},                  // beyond the label range
      {0, -2, {}},                 // below kNoLabel
      {0, 2, {"2:2->2"}},
      {1, 0, {"-1:0->1", "0:0->0"}},
      {1, kNoLabel, {"0:0->0"}},
      {1, 2, {"2:2->2"}},
      {1, 1, {}},                  // not an LM word
      {1, 100, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Found(matcher.get(), c.state, c.label), c.arcs)
        << "state " << c.state << " label " << c.label;
  }
  // At state 0 the unfound word 6 is enumerated with weight Zero.
  nlp_fst::ArcIterator<StdFst> aiter(*fst, 0);
  // State 0 has no epsilon arc and its words start at 1, so position p holds label p + 1 and
  // position 5 is word 6.
  aiter.Seek(5);
  EXPECT_EQ(aiter.Value().ilabel, 6);
  EXPECT_EQ(aiter.Value().weight, Weight::Zero());

  // Every state final with One: no final weights stored, all report One.
  auto all_final = MakeBackoffFst({{{{2, 1.0f, 1}}, 1, 0.5f, 0}, {{{1, 1.0f, 1}, {2, 2.0f, 1}}, -1, 0, 0}});
  auto one = Convert(*all_final);
  ASSERT_NE(one, nullptr);
  EXPECT_FALSE(one->GetImpl()->final_weights());
  for (int s = 0; s < one->NumStates(); ++s) EXPECT_EQ(one->Final(s), Weight::One());
  // Otherwise a state without a final weight reports Zero.
  int zero_finals = 0;
  for (int s = 0; s < fst->NumStates(); ++s) zero_finals += fst->Final(s) == Weight::Zero();
  // The source states 0 and 3 have an infinite final cost; the other two are final.
  EXPECT_EQ(zero_finals, 2);

  // Negative costs are stored as 0; a largest cost of 0 gives scale 0.
  auto flat = MakeBackoffFst({{{{2, -1.0f, 1}}, 1, 0, 0}, {{{1, 0, 1}, {2, -3.0f, 1}}, -1, 0, 0}});
  // The costs here are -1, 0, 0 and -3, so after clamping the largest is 0 and the step is 0 / 253
  // = 0. Both words have a unigram arc, so no Zero weight is expected in the loops below.
  auto zero_scale = Convert(*flat);
  ASSERT_NE(zero_scale, nullptr);
  EXPECT_EQ(zero_scale->GetImpl()->weight_scale(), 0.0f);
  for (nlp_fst::ArcIterator<StdFst> it(*zero_scale, 0); !it.Done(); it.Next()) {
    EXPECT_EQ(it.Value().weight, Weight::One());
  }
  for (nlp_fst::ArcIterator<StdFst> it(*zero_scale, 1); !it.Done(); it.Next()) {
    EXPECT_EQ(it.Value().weight, Weight::One());
  }
}

// More than 65534 context words: the 65534 cheapest at the unigram state
// keep a short label, the others become unigram-only words.
TEST(CompactLmFstTest, KeepsTheCheapestContextWords) {
  // Six more than the 65534 words that can have a short label, so exactly six must lose theirs.
  constexpr int kWords = 65540;
  std::vector<BackoffState> states(2);
  states[0].backoff = 1;
  states[0].backoff_cost = 0.5f;
  states[1].final_cost = 1;
  for (int w = 1; w <= kWords; ++w) {
    states[0].words.push_back({w, 1.0f, 1});
    // Words 1..6 are the dearest at the unigram state.
    const float cost = w <= 6 ? 20.0f + w : 1.0f + w * 1e-4f;
    states[1].words.push_back({w, cost, 1});
  }
  const auto lm = MakeBackoffFst(states);
  const auto fst = Convert(*lm);
  ASSERT_NE(fst, nullptr);
  const CompactLmFstImpl* impl = fst->GetImpl();
  EXPECT_EQ(impl->label_range(), kWords + 1);
  // The range is 65541 labels, and 65541 - 65534 leaves 7 entries.
  EXPECT_EQ(impl->num_unigram_weights(), kWords + 1 - 65534);
  for (int w = 1; w <= 6; ++w) EXPECT_FALSE(impl->HasShortLabel(w)) << w;
  for (int w : {7, 100, kWords}) EXPECT_TRUE(impl->HasShortLabel(w)) << w;
  // One back-off arc plus the words with short labels: the context state loses its arcs for words
  // 1 to 6 as well.
  EXPECT_EQ(fst->NumArcs(1), 1u + 65534);
  nlp_fst::ArcIterator<StdFst> aiter(*fst, 0);
  aiter.Seek(2);  // word 3
  EXPECT_EQ(aiter.Value().ilabel, 3);
  // Word 3 was given 20 + 3. The largest cost is 26, so a step is about 0.103 and the result may
  // be off by about 0.051.
  EXPECT_NEAR(aiter.Value().weight.Value(), 23.0f, Step(*fst) / 2 + 1e-5f);
  aiter.Seek(kWords - 1);
  EXPECT_EQ(aiter.Value().ilabel, kWords);
  EXPECT_NEAR(aiter.Value().weight.Value(), 1.0f + kWords * 1e-4f, Step(*fst) / 2 + 1e-5f);
}

TEST(CompactLmFstTest, RefusesModelsOutsideOpenGrmForm) {
  // A state other than the unigram state without a back-off arc.
  auto no_backoff = MakeBackoffFst({{{{1, 1.0f, 1}}, -1, 0, kInf}, {{{1, 1.0f, 1}}, -1, 0, 0}});
  EXPECT_EQ(Convert(*no_backoff), nullptr);
  StdVectorFst empty;
  EXPECT_EQ(Convert(empty), nullptr);
  // Through OpenFst's converter as well.
  EXPECT_EQ(nlp_fst::Convert(*no_backoff, "compact_lm"), nullptr);
}

TEST(CompactLmFstTest, WriteAndReadGiveTheSameBytes) {
  const auto fst = Convert(*SmallLm());
  ASSERT_NE(fst, nullptr);
  for (bool align : {false, true}) {
    const std::string bytes = Bytes(*fst, align);
    const auto read = ReadBytes(bytes);
    ASSERT_NE(read, nullptr) << align;
    EXPECT_EQ(read->Type(), "compact_lm");
    // Comparing the rewritten bytes also covers the header and padding, which the walk below does
    // not look at.
    EXPECT_EQ(Bytes(*read, align), bytes);
    ExpectMatchesSource(*SmallLm(), *static_cast<const CompactLmFst*>(read.get()));
  }
  // Aligned and mapped from a file, through OpenFst's generic reader.
  const std::string path = ::testing::TempDir() + "/compact_lm_test.fst";
  {
    std::ofstream out(path, std::ios::binary);
    out << Bytes(*fst, true);
  }
  std::unique_ptr<StdFst> mapped(StdFst::Read(path));
  ASSERT_NE(mapped, nullptr);
  EXPECT_EQ(Bytes(*mapped, true), Bytes(*fst, true));
  std::ifstream in(path, std::ios::binary);
  // The path is given as the source because mapping opens the file by that name rather than
  // through the stream.
  nlp_fst::FstReadOptions opts(path);
  opts.mode = nlp_fst::FstReadOptions::MAP;
  std::unique_ptr<CompactLmFst> map_read(CompactLmFst::Read(in, opts));
  ASSERT_NE(map_read, nullptr);
  ExpectMatchesSource(*SmallLm(), *map_read);
  std::remove(path.c_str());
}

TEST(CompactLmFstTest, RefusesTruncatedAndCorruptedFiles) {
  const auto fst = Convert(*SmallLm());
  ASSERT_NE(fst, nullptr);
  const std::string bytes = Bytes(*fst, false);
  const CompactLmFstImpl* impl = fst->GetImpl();
  const uint64_t image = impl->ngram().StorageSize();
  const uint64_t block = CompactLmFstImpl::BlockSize(image, 8, impl->num_unigram_weights());
  // Offsets are counted back from the end, so the test does not depend on the header's length. The
  // fixed fields take 21 bytes: label range at 0, weight count at 4, final flag at 8 and image
  // size at 13.
  const size_t fields = bytes.size() - block - 21;  // label range follows the header
  const size_t data = fields + 21;
  // The word bitmap starts at the next multiple of 8 after the image.
  const size_t word_bits = data + ((image + 7) & ~uint64_t{7});
  // Overwrites n bytes in a copy and keeps the length, so a refusal must come from the changed
  // value and not from a short file.
  auto with = [&](size_t at, const void* value, size_t n) {
    std::string out = bytes;
    out.replace(at, n, static_cast<const char*>(value), n);
    return out;
  };
  const int32_t big_range = 1 << 30;
  const int32_t bad_weights = 4;
  const uint8_t flag = 2;
  const uint64_t image_plus = image + 8;
  const uint64_t num_states = 1000;
  const uint64_t no_epsilon = 0xfe;     // word bitmap without bit 0
  const uint64_t extra_word = 0x11d;    // word 8 set, past the label range
  const uint64_t broken_context = 0;    // context bitmap without its root
  // The future labels of state 0 follow the context labels.
  const size_t context_words = data + 24 + 8 * (1 + 1 + 1);
  const uint16_t swapped[2] = {2, 1};
  struct Case {
    const char* what;
    std::string file;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"cut in the header", bytes.substr(0, 20)},
      {"cut in the fields", bytes.substr(0, fields + 10)},
      {"cut in the image", bytes.substr(0, data + 30)},
      {"cut in the word bitmap", bytes.substr(0, word_bits + 4)},
      {"cut in the unigram weights", bytes.substr(0, bytes.size() - 1)},
      {"label range too large", with(fields, &big_range, 4)},
      {"unigram weights disagree", with(fields + 4, &bad_weights, 4)},
      {"final flag not 0 or 1", with(fields + 8, &flag, 1)},
      {"image size disagrees", with(fields + 13, &image_plus, 8)},
      {"state count too large", with(data, &num_states, 8)},
      {"context bitmap broken", with(data + 24, &broken_context, 8)},
      {"word bitmap without epsilon", with(word_bits, &no_epsilon, 8)},
      {"word past the label range", with(word_bits, &extra_word, 8)},
      {"state 0 out of order",
       with(context_words + 2 * (fst->NumStates() + 1), swapped, sizeof(swapped))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadBytes(c.file), nullptr) << c.what;
  }
  // The undamaged bytes must still load; otherwise the refusals above would prove nothing.
  EXPECT_NE(ReadBytes(bytes), nullptr);
}

// Eight threads walk one shared FST through arc counts, iterators and
// matchers, and agree with a walk made before them.
std::string Walk(const nlp_fst::StdExpandedFst& fst) {
  std::ostringstream out;
  // Each walk makes its own matcher, because a matcher keeps a current state and position. Only
  // the FST is shared between threads.
  std::unique_ptr<nlp_fst::MatcherBase<StdArc>> matcher(fst.InitMatcher(nlp_fst::MATCH_INPUT));
  for (int s = 0; s < fst.NumStates(); ++s) {
    out << s << ":" << fst.NumArcs(s) << "/" << fst.Final(s) << "[";
    for (nlp_fst::ArcIterator<StdFst> aiter(fst, s); !aiter.Done(); aiter.Next()) {
      const StdArc& arc = aiter.Value();
      out << arc.ilabel << "/" << arc.weight << "->" << arc.nextstate << " ";
      matcher->SetState(s);
      // Label 0 is skipped because Find(0) would report the implicit self-loop. A word listed with
      // weight Zero is not found, so it gets no "m" entry.
      if (arc.ilabel != 0 && matcher->Find(arc.ilabel)) out << "m" << matcher->Value().nextstate;
    }
    out << "]";
  }
  return out.str();
}

TEST(CompactLmFstTest, ThreadsShareOneFst) {
  const auto fst = Convert(*SmallLm());
  ASSERT_NE(fst, nullptr);
  const std::string expected = Walk(*fst);
  // Sized before the threads start, so the vector never reallocates and each thread writes only
  // its own element without a lock.
  std::vector<std::string> walks(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The index is captured by value because the loop variable changes while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) walks[t] = Walk(*fst);
    });
  }
  for (auto& thread : threads) thread.join();
  for (const std::string& walk : walks) EXPECT_EQ(walk, expected);
}

}  // namespace
}  // namespace speech
