// The tagger's speed, in one run (a plain program; build Release):
//   1. a 10-word text tagged against frames of 1, 10 and 100 synthetic
//      actions (a literal prefix, sigma runs, one argument span with a set
//      validator; half the actions share the text's prefix), eager and
//      lazy composition: microseconds per call, median and p99;
//   2. frame creation for 10, 100 and 1,000 grammars: one FAR file per
//      grammar against one memory-mapped frame file.
// Targets: 100 actions under 5 ms per text in eager mode; at 1,000 grammars
// the frame file loads at least 20 times faster than the FAR files.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "speech/grammar/zumbrel/action_frame.h"
#include "speech/grammar/zumbrel/grammar_compose.h"
#include "speech/grammar/zumbrel/mmap_action_frame.h"
#include "speech/grammar/zumbrel/tagger.h"
#include "speech/grammar/zumbrel/testing/byte_grammar.h"
#include "speech/vesko3/fst/mmap_fst.h"
#include "speech/vesko3/fst/testing/fst_test_files.h"

namespace {

using speech::zumbrel::ActionConfig;
using speech::zumbrel::ActionFrame;
using speech::zumbrel::ActionFrameManager;
using speech::zumbrel::ActionSetConfig;
using speech::zumbrel::Hypotheses;
using speech::zumbrel::MMapActionFrameManager;
using speech::zumbrel::Tagger;
using speech::zumbrel::UserValidators;
using speech::zumbrel::ZumbrelConfig;
using speech::zumbrel::testing::ByteGrammarBuilder;
using Clock = std::chrono::steady_clock;

constexpr char kText[] = "please set the alarm for seven thirty in the morning";

// Action i: its prefix (the text's for even i), any words, the argument,
// any words.
nlp_fst::StdVectorFst Grammar(int i) {
  const std::string prefix = i % 2 == 0 ? "please " : "cancel " + std::to_string(i) + " ";
  return ByteGrammarBuilder()
      .Text(prefix)
      .SigmaLoop()
      .Argument("ITEM(3):item", "seven thirty")
      .SigmaLoop()
      .Build();
}

ZumbrelConfig Config(bool lazy) {
  ZumbrelConfig config;
  config.set_language("en-US");
  auto* manager = config.mutable_validator_manager_config();
  manager->set_dot_in_emails("dot");
  manager->set_at_in_emails("at");
  manager->set_dot_in_urls("dot");
  config.mutable_decoder_config()->set_on_the_fly_composition(lazy);
  return config;
}

struct Stats {
  double median, p99;
};

Stats Summarize(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  const size_t p99 = std::min(us.size() - 1, static_cast<size_t>(us.size() * 0.99));
  return {us[us.size() / 2], us[p99]};
}

double Micros(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// only_actions > 0 runs that frame size alone, in eager mode only when
// eager_only is set; runs > 0 sets the number of timed calls and of
// composition rounds (for an instruction count).
void TagBench(int only_actions, bool eager_only, int runs_wanted) {
  std::printf("Tagging a 10-word text (us per call)\n");
  std::printf("%8s %6s %10s %10s %6s\n", "actions", "mode", "median", "p99", "match");
  for (int actions : {1, 10, 100}) {
    if (only_actions > 0 && actions != only_actions) continue;
    std::vector<nlp_fst::StdVectorFst> grammars;
    for (int i = 0; i < actions; ++i) grammars.push_back(Grammar(i));
    ActionFrame frame;
    for (int i = 0; i < actions; ++i) {
      ActionConfig config;
      config.set_action_name("action" + std::to_string(i));
      config.set_export_name(config.action_name());
      frame.AddAction(std::make_shared<speech::zumbrel::Action>(&grammars[i], config));
    }
    for (bool lazy : {false, true}) {
      if (lazy && eager_only) continue;
      Tagger tagger(Config(lazy));
      if (!tagger.Init().ok()) return;
      UserValidators users;
      users.Init(tagger.config());
      users.AddUserValidator("ITEM", {"seven thirty", "six"});
      const int runs = runs_wanted > 0 ? runs_wanted : actions == 100 ? 200 : 1000;
      std::vector<double> us;
      bool matched = false;
      for (int run = 0; run < runs + 10; ++run) {
        Hypotheses hypotheses;
        const auto start = Clock::now();
        matched = tagger.Tag(frame, kText, &users, &hypotheses);
        const double elapsed = Micros(start);
        if (run >= 10) us.push_back(elapsed);  // after a warm-up
      }
      const Stats stats = Summarize(us);
      std::printf("%8d %6s %10.1f %10.1f %6s\n", actions, lazy ? "lazy" : "eager", stats.median,
                  stats.p99, matched ? "yes" : "no");
    }
    // Where the eager time goes: the compositions alone.
    std::string text = kText;
    Tagger::Normalize(&text);
    nlp_fst::StdVectorFst input;
    speech::zumbrel::CompileText(text, &input);
    speech::zumbrel::ConnectWorkspace workspace;
    speech::zumbrel::ConnectedFst output;
    std::vector<double> compose_us;
    size_t states = 0;
    for (int run = 0; run < (runs_wanted > 0 ? runs_wanted : 50); ++run) {
      const auto start = Clock::now();
      states = 0;
      for (int i = 0; i < frame.size(); ++i) {
        frame.action(i)->ComposeInto(input, &workspace, &output);
        states += output.NumStates();
      }
      compose_us.push_back(Micros(start));
    }
    std::printf("%8d %6s %10.1f %10s (eager compositions alone, %zu states)\n", actions,
                "comp", Summarize(compose_us).median, "", states);
  }
}

void LoadBench() {
  const std::string dir = speech::zumbrel::testing::MakeTempDir();
  std::printf("\nFrame creation (ms, median of 5)\n");
  std::printf("%9s %10s %10s %8s\n", "grammars", "FAR files", "frame file", "speed-up");
  for (int count : {10, 100, 1000}) {
    ActionSetConfig set;
    set.set_resource_path(dir);
    std::vector<std::pair<std::string, std::string>> images;
    for (int i = 0; i < count; ++i) {
      const std::string name = "g" + std::to_string(count) + "_" + std::to_string(i);
      const nlp_fst::StdVectorFst grammar = Grammar(i);
      speech::zumbrel::testing::WriteFarFile(dir + "/" + name + ".far",
                                             {{"ZUMBREL_" + name, &grammar}});
      std::string image;
      nlp_fst::StdWeightlessUint8MMapFst::SerializeMirrordata(grammar, &image);
      images.emplace_back(name, image);
      ActionConfig* action = set.add_action();
      action->set_action_name(name);
      action->set_export_name(name);
    }
    const std::string frame_file = dir + "/frames" + std::to_string(count) + ".bin";
    fst_testing::WriteFile(frame_file, fst_testing::FstSet(images));
    std::vector<double> far_ms, mmap_ms, init_ms;
    for (int run = 0; run < 5; ++run) {
      {
        const auto start = Clock::now();
        ActionFrameManager manager;
        ActionFrame frame;
        if (!manager.LoadActionFrame(set, &frame).ok() || frame.size() != count) return;
        far_ms.push_back(Micros(start) / 1000);
      }
      {
        const auto start = Clock::now();
        MMapActionFrameManager manager(frame_file);
        ActionFrame frame;
        if (!manager.Init().ok()) return;
        init_ms.push_back(Micros(start) / 1000);
        if (!manager.LoadActionFrame(set, &frame).ok() || frame.size() != count) return;
        mmap_ms.push_back(Micros(start) / 1000);
      }
    }
    const double far = Summarize(far_ms).median, mmap = Summarize(mmap_ms).median;
    std::printf("%9d %10.2f %10.3f %7.1fx   (of which Init %.3f ms)\n", count, far, mmap,
                far / mmap, Summarize(init_ms).median);
  }
}

}  // namespace

// "tagger_bench load" runs the frame-creation part only; "tagger_bench tag N"
// the tagging of the frame of N actions only, and "tagger_bench eager N" its
// eager mode only; a further argument R times R calls and R composition
// rounds (as for an instruction count under callgrind).
int main(int argc, char** argv) {
  const std::string mode = argc < 2 ? "" : argv[1];
  if (mode == "tag" || mode == "eager") {
    TagBench(argc < 3 ? 100 : std::atoi(argv[2]), mode == "eager",
             argc < 4 ? 0 : std::atoi(argv[3]));
    return 0;
  }
  if (mode != "load") TagBench(0, false, 0);
  LoadBench();
  return 0;
}
