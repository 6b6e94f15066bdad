/*
 * Feeds the three inspectors by hand, in place of a search, and compares what they log with the
 * exact lines expected. Within a frame the states, arcs and tokens are reported first,
 * FinalizeFrame then closes the frame, and Finalize logs the statistics gathered over the frames.
 * The tests that need traces share a fixture with a small chain, from whose costs the printed
 * numbers can be worked out. gtest builds that fixture anew for each test, so one test may alter
 * the traces without touching another.
 */
#include "speech/decoder2/inspectors.h"

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/decoder2/onebest_backtrace.h"
#include "speech/portable/core/test_log_capture.h"

namespace speech_decoder {
namespace {

// The captured lines without the "file:line " prefix and the newline.
std::vector<std::string> Lines(const speech::TestLogCapture& log) {
  std::vector<std::string> lines;
  for (const auto& entry : log.entries()) {
    std::string text = entry.text;
    // If there is no space, find gives npos and npos + 1 wraps to 0, so the text is kept whole.
    text = text.substr(text.find(' ') + 1);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    lines.push_back(text);
  }
  return lines;
}

TEST(InspectorTest, RegisteredNamesAndDefaults) {
  for (const char* name : {"BasicInspector", "BestPathInspector", "LabelInspector"}) {
    std::unique_ptr<Inspector> inspector(CreateInspector(name));
    ASSERT_NE(inspector, nullptr) << name;
  }
  std::unique_ptr<Inspector> basic(CreateInspector("BasicInspector"));
  EXPECT_NE(dynamic_cast<BasicInspector*>(basic.get()), nullptr);
  std::unique_ptr<Inspector> best(CreateInspector("BestPathInspector"));
  EXPECT_NE(dynamic_cast<BestPathInspector*>(best.get()), nullptr);
  std::unique_ptr<Inspector> label(CreateInspector("LabelInspector"));
  EXPECT_NE(dynamic_cast<LabelInspector*>(label.get()), nullptr);
  EXPECT_EQ(CreateInspector("PerfInspector"), nullptr);
  EXPECT_EQ(CreateInspector(""), nullptr);

  // The defaults of the interface.
  OneBestWordBacktrace backtrace;
  // The default hands back the backtrace it was given, so nothing takes ownership of this local
  // object.
  EXPECT_EQ(basic->CreateBacktrace(&backtrace), &backtrace);
  EXPECT_TRUE(basic->WantsSearchSpace());
  EXPECT_FALSE(basic->WantsEpsilonArcs());
  EXPECT_FALSE(basic->WantsArcTokens());
}

// Traces of a chain s (frame 0) <- a (frame 3) <- b (frame 7), as the phone
// backtrace records them.
class TracesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s_ = backtrace_.StartTrace(0);
    // The acoustic cost of a step is the trace's cost minus its predecessor's minus the graph
    // cost: 2.5 - 0 - 1.0 = 1.5 for a and 6.0 - 2.5 - 0.5 = 3.0 for b.
    s_->cost = 0;
    a_ = backtrace_.Extend(s_, nullptr, 30, 7, 3, 1.0f, 2.5f);
    b_ = backtrace_.Extend(a_, nullptr, 70, 0, 7, 0.5f, 6.0f);
  }
  OneBestPhoneBacktrace backtrace_;
  Trace* s_ = nullptr;
  Trace* a_ = nullptr;
  Trace* b_ = nullptr;
};

TEST_F(TracesTest, BasicInspectorStatistics) {
  struct Case {
    const char* name;
    int frames;  // processed after the start frame
    bool with_states;
    std::vector<std::string> want;
  };
  // The start frame is counted too, so frames = 1 gives two frames. States are 1 and then 2, an
  // average of 3 / 2 = 1.5; arcs are 0 and then 3, also 1.5. The first case has a single frame and
  // the second no state, and either is enough to keep the log empty.
  const std::vector<Case> cases = {
      {"reset without frames", 0, true, {}},
      {"no state counted", 1, false, {}},
      {"start frame and one frame", 1, true,
       {"# frames: 2", "states: avg=1.5 max=2", "arcs: avg=1.5 max=3",
        "tokens: avg=1.5 max=3", "active tokens: avg=1 max=2"}},
  };
  for (const Case& c : cases) {
    BasicInspector inspector;
    speech::TestLogCapture log;
    // The search's reset: the start frame with the start token only.
    inspector.Reset();
    inspector.StartFrame(0, 0);
    if (c.with_states) inspector.OnState(4);
    inspector.OnToken(s_, 0);
    inspector.FinalizeFrame();
    for (int f = 1; f <= c.frames; ++f) {
      inspector.StartFrame(f, 0);
      if (c.with_states) {
        inspector.OnState(4);
        inspector.OnState(5);
      }
      // Three tokens, of which two have a trace, make the maxima 3 and 2.
      const InspectorToken items[] = {{a_, 2.5f}, {nullptr, 1e20f}, {b_, 6}};
      for (const InspectorToken& item : items) {
        inspector.OnArc(0, 30, 7, 5, nullptr, 0.5f);
        inspector.OnTokens(&item, 1);
      }
      inspector.FinalizeFrame();
    }
    inspector.Finalize();
    EXPECT_EQ(Lines(log), c.want) << c.name;
  }
}

TEST_F(TracesTest, BestPathInspectorLogsTheCheapestChain) {
  struct Case {
    const char* name;
    std::vector<InspectorToken> tokens;
    std::vector<std::string> want;
  };
  // The frame number comes from StartFrame, not from a trace. The token's cost picks the chain,
  // while the steps print costs taken from the traces, so a at token cost 5 still shows 1.5. A
  // token without a trace loses even at the lowest cost. The start trace has no predecessor and
  // gives no step.
  const std::vector<Case> cases = {
      {"two segments", {{b_, 6}},
       {"frame: 7",
        "best path: ([0, 3], 30, 7, 1.500000, 1.000000) "
        "([3, 7], 70, 0, 3.000000, 0.500000) "}},
      {"the first of equal costs", {{nullptr, 1}, {a_, 5}, {b_, 5}},
       {"frame: 7", "best path: ([0, 3], 30, 7, 1.500000, 1.000000) "}},
      {"the start trace alone", {{s_, 0}}, {"frame: 7", "best path: "}},
      {"no token with a trace", {{nullptr, 1}}, {}},
  };
  for (const Case& c : cases) {
    BestPathInspector inspector;
    speech::TestLogCapture log;
    inspector.StartFrame(7, 0);
    inspector.OnTokens(c.tokens.data(), static_cast<int32_t>(c.tokens.size()));
    inspector.FinalizeFrame();
    EXPECT_EQ(Lines(log), c.want) << c.name;
  }
  // A new frame forgets the previous best.
  BestPathInspector inspector;
  speech::TestLogCapture log;
  const InspectorToken token{b_, 6};
  inspector.StartFrame(7, 0);
  inspector.OnTokens(&token, 1);
  // Frame 7 is not finalized, so StartFrame itself has to drop b; otherwise FinalizeFrame would
  // log b's chain.
  inspector.StartFrame(8, 0);
  inspector.FinalizeFrame();
  EXPECT_TRUE(log.entries().empty());
}

TEST_F(TracesTest, BestPathInspectorSkipsALoopingChain) {
  // No null predecessor ends this ring, so a plain walk would not stop. Not even the frame line
  // may be logged.
  s_->predecessor = b_;  // b -> a -> s -> b
  BestPathInspector inspector;
  speech::TestLogCapture log;
  const InspectorToken token{b_, 6};
  inspector.StartFrame(7, 0);
  inspector.OnTokens(&token, 1);
  inspector.FinalizeFrame();
  EXPECT_TRUE(log.entries().empty());
}

TEST(LabelInspectorTest, Histograms) {
  struct Arc {
    int32_t ilabel, olabel;
  };
  struct Case {
    const char* name;
    std::vector<std::vector<Arc>> frames;
    std::vector<std::string> want;
  };
  // In the first case, frame one gives input label 2 a fraction of 2/3 and label 3 one of 1/3;
  // frame two gives label 3 a fraction of 1. The means are (2/3 + 0) / 2 = 0.333333 and (1/3 + 1)
  // / 2 = 0.666667, and each label has 2 of the 4 counts, a share of 0.5.
  const std::vector<Case> cases = {
      {"fractions, totals and shares",
       {{{2, 5}, {2, 0}, {3, 0}}, {{3, 0}}},
       // The second frame has no output label: it adds no fraction but
       // counts as a frame.
       {"ilabels 2 0.333333 2 0.5", "ilabels 3 0.666667 2 0.5",
        "olabels 5 0.5 1 1"}},
      {"epsilon and negative labels are not counted",
       {{{0, 0}, {-1, -3}}, {{0, 0}}},
       {}},
      {"no frame", {}, {}},
  };
  for (const Case& c : cases) {
    LabelInspector inspector;
    speech::TestLogCapture log;
    inspector.Reset();
    for (const auto& frame : c.frames) {
      for (const Arc& arc : frame) {
        inspector.OnArc(0, arc.ilabel, arc.olabel, 1, nullptr, 0);
      }
      inspector.FinalizeFrame();
    }
    inspector.Finalize();
    EXPECT_EQ(Lines(log), c.want) << c.name;
  }
  // Reset forgets earlier utterances.
  LabelInspector inspector;
  inspector.OnArc(0, 4, 4, 1, nullptr, 0);
  inspector.FinalizeFrame();
  inspector.Reset();
  speech::TestLogCapture log;
  inspector.Finalize();
  EXPECT_TRUE(log.entries().empty());
}

}  // namespace
}  // namespace speech_decoder
