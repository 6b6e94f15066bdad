// The phone recognizer's debugging inspectors: the lattice writer, the frame
// timer and the verbose logger.
#include <dirent.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "absl/flags/flag.h"
#include "base/commandlineflags.h"
#include "base/testing/temp_dir.h"
#include "base/vlog_is_on.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/decoder2/inspector.h"
#include "speech/decoder2/internal/lattice_inspector.h"
#include "speech/decoder2/internal/timer_inspector.h"
#include "speech/decoder2/internal/verbose_inspector.h"
#include "speech/portable/core/test_log_capture.h"

namespace speech_decoder {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using LatticeVectorFst = fst::VectorFst<nlp_fst::StdLatticeArc>;

// The logged lines, without their "module:line " prefix and newline.
std::vector<std::string> Lines(const speech::TestLogCapture& log) {
  std::vector<std::string> lines;
  for (const auto& entry : log.entries()) {
    std::string text = entry.text.substr(entry.text.find(' ') + 1);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    lines.push_back(text);
  }
  return lines;
}

// Counts entries of error priority or higher; each comparison adds 0 or 1.
int Errors(const speech::TestLogCapture& log) {
  int errors = 0;
  for (const auto& entry : log.entries()) errors += entry.priority >= ANDROID_LOG_ERROR;
  return errors;
}

TEST(DebugInspectorsTest, RegisteredByClassName) {
  for (const char* name : {"TimerInspector", "VerboseInspector"}) {
    std::unique_ptr<Inspector> inspector(CreateInspector(name));
    EXPECT_NE(inspector, nullptr) << name;
  }
  // Without a lattice path the lattice inspector is refused, not fatal.
  ASSERT_EQ(absl::GetFlag(FLAGS_speech_fst_search_debug_write_lattice_path), "");
  {
    speech::TestLogCapture log;
    EXPECT_EQ(CreateInspector("LatticeInspector"), nullptr);
    EXPECT_EQ(Errors(log), 1) << log.Text();
  }
  // The factory reads the flag while it creates the inspector, so the flag can go back at once and
  // later tests in this process don't inherit the path. No lattice is produced here, so no file is
  // written.
  absl::SetFlag(&FLAGS_speech_fst_search_debug_write_lattice_path, "/tmp/");
  std::unique_ptr<Inspector> lattice(CreateInspector("LatticeInspector"));
  absl::SetFlag(&FLAGS_speech_fst_search_debug_write_lattice_path, "");
  EXPECT_NE(dynamic_cast<LatticeInspector*>(lattice.get()), nullptr);
}

TEST(DebugInspectorsTest, VerboseLinesOfTwoFrames) {
  speech::TestLogCapture log;
  VerboseInspector inspector;
  EXPECT_TRUE(inspector.WantsSearchSpace());
  EXPECT_TRUE(inspector.WantsEpsilonArcs());
  EXPECT_TRUE(inspector.WantsArcTokens());
  inspector.Reset();
  inspector.StartFrame(0, 0);
  // No state reported yet: state 0.
  inspector.OnArc(0, 3, 4, 2, nullptr, 0.5f);
  inspector.OnState(2);
  // OnToken is logged as a hypothesis of the current state, OnArcToken further down as a bare
  // token; both accept a null trace.
  inspector.OnToken(nullptr, 1.25f);
  inspector.FinalizeFrame();
  inspector.StartFrame(1, 10000000);
  // No state is reported in this frame. StartFrame keeps the last one, so the arc is logged under
  // state 2 from frame 0.
  inspector.OnArc(0, 5, 0, 7, nullptr, 2.0f);
  inspector.OnArcToken(nullptr, 3.5f);
  inspector.OnEpsilonArc(1, 0, 6, 1, 0.25f);
  inspector.FinalizeFrame();
  inspector.Finalize();
  EXPECT_EQ(Lines(log), (std::vector<std::string>{
                            "*** frame=0",
                            "arc: state=0 i=3 o=4 w=0.5 n=2",
                            "state hyp: state=2 path_cost=1.25",
                            "*** frame=1",
                            "arc: state=2 i=5 o=0 w=2 n=7",
                            "token: cost=3.5",
                            "epsilon arc: state=2 i=0 o=6 w=0.25 n=1",
                        }));
}

TEST(DebugInspectorsTest, TimerCountsEveryFrameButTheFirst) {
  // Raises the verbosity of the timer's module for the per-frame lines. The level is put back
  // before the checks, because a failing ASSERT leaves the function and would let the raised level
  // reach other tests.
  SetModuleVerboseLevel("timer_inspector", 2);
  speech::TestLogCapture log;
  TimerInspector inspector;
  inspector.Reset();
  for (int frame = 0; frame < 3; ++frame) {
    inspector.StartFrame(frame, frame * 10000000LL);
    inspector.FinalizeFrame();
  }
  inspector.Finalize();
  SetModuleVerboseLevel("timer_inspector", 0);
  EXPECT_EQ(inspector.count(), 2);
  const std::vector<std::string> lines = Lines(log);
  ASSERT_EQ(lines.size(), 3u) << log.Text();
  // Times are measured, so the patterns fix the frame numbers and leave the values open; the
  // average may print with an exponent.
  EXPECT_THAT(lines[0], MatchesRegex("frame: 1 time: [0-9]+ usec"));
  EXPECT_THAT(lines[1], MatchesRegex("frame: 2 time: [0-9]+ usec"));
  EXPECT_THAT(lines[2], MatchesRegex("runtime per frame in usec; min: [0-9]+ max: [0-9]+ "
                                     "avg: [0-9.e+-]+ # frames: 2"));

  // After a reset, with frame 0 alone, nothing is counted: no average.
  log.Clear();
  inspector.Reset();
  inspector.StartFrame(0, 0);
  inspector.FinalizeFrame();
  inspector.Finalize();
  EXPECT_EQ(inspector.count(), 0);
  ASSERT_EQ(Lines(log).size(), 1u);
  // With no frame counted the average is not a number, and the sign printed for a NaN may differ
  // between platforms.
  EXPECT_THAT(Lines(log)[0], MatchesRegex(".* avg: -?nan # frames: 0"));
}

// A backtrace whose lattice is one final state, or none when `empty`.
class OneStateBacktrace : public Backtrace {
 public:
  // The flag lies outside the object so that it can be read after the deletion; it must outlive
  // this backtrace.
  explicit OneStateBacktrace(bool* destroyed) : destroyed_(destroyed) {}
  ~OneStateBacktrace() override { *destroyed_ = true; }
  Trace* StartTrace(int32_t) override { return nullptr; }
  Trace* Extend(Trace*, Trace*, int32_t, int32_t, int32_t, float, float) override {
    return nullptr;
  }
  bool GetLattice(const std::vector<Trace*>&, LatticeFst* lattice) override {
    if (empty) return false;
    // A test passes the same lattice twice. Emptying it first keeps it at one state and gives the
    // new state the id 0, which SetFinal relies on.
    lattice->DeleteStates();
    lattice->SetStart(lattice->AddState());
    lattice->SetFinal(0, nlp_fst::StdLatticeArc::Weight::One());
    return true;
  }
  void Mark(Trace*) override {}
  void Sweep(float) override {}
  void Clear() override {}
  int32_t NumTraces() override { return 7; }

  bool empty = false;

 private:
  bool* destroyed_;
};

// The names in dir, sorted because readdir promises no order; empty when dir can't be opened.
std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
  if (d == nullptr) return names;
  while (dirent* e = readdir(d.get())) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DebugInspectorsTest, LatticesAreWrittenUnderNamesApartByTheClock) {
  // The inspector adds nothing between the prefix and the host name, so the slash has to be part
  // of the prefix.
  const std::string dir = testing_support::MakeTempDir("lattices") + "/";
  // Declared before the backtrace and so destroyed after it, as the wrapper calls back into the
  // inspector.
  LatticeInspector inspector(dir + "run_");
  bool destroyed = false;
  // The wrapper made by CreateBacktrace owns this object; the raw pointer stays usable until
  // backtrace.reset().
  auto* inner = new OneStateBacktrace(&destroyed);
  std::unique_ptr<Backtrace> backtrace(inspector.CreateBacktrace(inner));
  EXPECT_NE(backtrace.get(), inner);
  EXPECT_EQ(backtrace->NumTraces(), 7);  // forwarded

  LatticeVectorFst lattice;
  speech::TestLogCapture log;
  // Two lattices within one second: only the clock ticks set them apart.
  const time_t second = time(nullptr);
  ASSERT_TRUE(backtrace->GetLattice({}, &lattice));
  const clock_t ticks = clock();
  // clock() measures processor time, so this has to spin; a sleeping process would hardly advance
  // it.
  while (clock() == ticks) {
  }
  ASSERT_TRUE(backtrace->GetLattice({}, &lattice));
  inner->empty = true;
  EXPECT_FALSE(backtrace->GetLattice({}, &lattice));  // nothing written

  const std::vector<std::string> files = FilesIn(dir);
  ASSERT_EQ(files.size(), 2u);
  // One line per written file; the call that gave no lattice logged nothing.
  ASSERT_EQ(log.entries().size(), 2u);
  for (const auto& name : files) {
    // After the host name come the process id, thread id, seconds and clock ticks.
    EXPECT_THAT(name, MatchesRegex("run_.*_[0-9]+_[0-9]+_[0-9]+_[0-9]+_lattice\\.fst"));
    EXPECT_THAT(log.Text(), HasSubstr("Wrote lattice to " + dir + name));
    std::unique_ptr<LatticeVectorFst> read(
        LatticeVectorFst::Read(dir + name));
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->NumStates(), 1);
  }
  if (time(nullptr) == second) {
    // Same second: the names agree up to the ticks.
    const auto stem = [](const std::string& name) {
      // In run_h_10_11_500_42_lattice.fst, end is where _lattice.fst begins, and the search
      // backwards from there stops at the underscore before 42, which leaves run_h_10_11_500.
      const size_t end = name.rfind("_lattice.fst");
      return name.substr(0, name.rfind('_', end - 1));
    };
    EXPECT_EQ(stem(files[0]), stem(files[1]));
  }
  backtrace.reset();
  EXPECT_TRUE(destroyed);
}

TEST(DebugInspectorsTest, AFailedWriteIsOnlyLogged) {
  LatticeInspector inspector("/nonexistent-directory/");
  bool destroyed = false;
  std::unique_ptr<Backtrace> backtrace(inspector.CreateBacktrace(new OneStateBacktrace(&destroyed)));
  LatticeVectorFst lattice;
  speech::TestLogCapture log;
  // The result tells whether a lattice was filled, not whether it was saved.
  EXPECT_TRUE(backtrace->GetLattice({}, &lattice));
  // At least one, since the FST library may log an error of its own besides the inspector's.
  EXPECT_GE(Errors(log), 1) << log.Text();
  EXPECT_THAT(log.Text(), HasSubstr("Error writing to /nonexistent-directory/"));
}

}  // namespace
}  // namespace speech_decoder
