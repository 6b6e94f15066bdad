// Lexicon transducer compilation on synthetic dictionaries of 10,000 and
// 100,000 words (3 to 8 phones out of 40, 10 % homophones of an earlier word,
// 5 % with a second pronunciation), with a one-state identity context
// transducer C. For each build it prints the milliseconds, states and arcs of
// L (the compiler without C) and of CL (with C):
//   - plain builder, determinize_cl (late functional determinization);
//   - plain builder, defaults (encoded determinization and minimization);
//   - minimal builder (compact_lexicon and determinize_cl);
//   - minimal builder with epsilon_free_l;
// each with label_lookahead off and on. The peer is OpenFst's command-line
// chain on the plain, disambiguated L (written as text, not timed):
// fstcompile, fstdeterminize, fstminimize, timed as processes. A plain
// program, one run: build it in a Release tree.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "google/protobuf/text_format.h"
#include "speech/portable/fst/decoder_graph/lexicon_transducer.h"
#include "speech/portable/fst/decoder_graph/lexicon_transducer_compiler.h"
#include "speech/portable/fst/decoder_graph/pron_dict.h"
#include "speech/portable/fst/nlp_fst.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlp_fst::StdArc;

// Phones get labels 1 to 40, because MakeLexicon adds <epsilon> first and it takes label 0.
// IdentityContext counts on that numbering for its arcs.
constexpr int kNumPhones = 40;

double Ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

struct Lexicon {
  nlp_fst::SymbolTable words{"words"};
  nlp_fst::SymbolTable phones{"phones"};
  speech::PronDict dict;
};

// The seed is fixed and the draws for a word depend only on the words before it, so runs are
// repeatable and the 10,000-word dictionary is the beginning of the 100,000-word one.
void MakeLexicon(int num_words, Lexicon* lexicon) {
  std::mt19937 random(12345);
  lexicon->phones.AddSymbol("<epsilon>");
  for (int p = 0; p < kNumPhones; ++p) lexicon->phones.AddSymbol(absl::StrCat("p", p));
  lexicon->words.AddSymbol("<epsilon>");
  std::vector<std::string> prons;
  std::set<std::string> seen;
  // Draws until it finds a phone string not used before, so words share a pronunciation only where
  // the homophone branch chose it. The length is 3 plus 0 to 5. Three phones alone give 40 * 40 *
  // 40 = 64,000 strings and longer ones far more, so retries stay few.
  const auto random_pron = [&]() {
    for (;;) {
      const int length = 3 + static_cast<int>(random() % 6);
      std::vector<std::string> phones;
      for (int i = 0; i < length; ++i) phones.push_back(absl::StrCat("p", random() % kNumPhones));
      std::string pron = absl::StrJoin(phones, " ");
      if (seen.insert(pron).second) return pron;
    }
  };
  for (int w = 0; w < num_words; ++w) {
    const std::string word = absl::StrCat("w", w);
    lexicon->words.AddSymbol(word);
    // The first word has no earlier one to copy; without the w > 0 test, the modulo below could
    // divide by an empty list's size of zero.
    const bool homophone = w > 0 && random() % 100 < 10;
    const std::string pron = homophone ? prons[random() % prons.size()] : random_pron();
    // Holds one entry per word, copies included, so a pronunciation that is already shared is more
    // likely to be picked again.
    prons.push_back(pron);
    lexicon->dict.AddPronUnweighted(word, pron);
    // The second pronunciation is not put in prons, so homophones copy first pronunciations only.
    if (random() % 100 < 5) lexicon->dict.AddPronUnweighted(word, random_pron());
  }
}

// One state, both start and final, with a loop for each phone that maps the label to itself at no
// cost, so composing with it leaves phone strings as they are.
nlp_fst::StdVectorFst IdentityContext() {
  nlp_fst::StdVectorFst c;
  c.SetStart(c.AddState());
  c.SetFinal(0, StdArc::Weight::One());
  for (int p = 1; p <= kNumPhones; ++p) c.AddArc(0, StdArc(p, p, StdArc::Weight::One(), 0));
  return c;
}

struct Result {
  double ms = 0;
  int64_t states = 0;
  int64_t arcs = 0;
};

// Builds once with a fresh compiler; a null context gives L, otherwise CL. A failed build is
// reported on stderr and returns its time with zero states and arcs, so the table still gets a
// row.
Result Compile(const Lexicon& lexicon, const nlp_fst::StdFst* context,
               const std::string& params) {
  speech::LexiconTransducerCompilerOptions options;
  google::protobuf::TextFormat::ParseFromString(params, &options.params);
  // Parsing the options stays outside the time; constructing the compiler, Init and Compile are
  // inside it.
  const auto start = Clock::now();
  speech::LexiconTransducerCompiler compiler(lexicon.words, lexicon.phones, &lexicon.dict,
                                             context, options);
  const speech::Status init = compiler.Init();
  const speech::Status status = init.ok() ? compiler.Compile() : init;
  Result result;
  // Read before the result is walked, so counting states and arcs does not add to the figure.
  result.ms = Ms(start);
  if (!status.ok()) {
    std::fprintf(stderr, "compile failed (%s): %s\n", params.c_str(), status.ToString().c_str());
    return result;
  }
  // The general Fst interface has no state count, so both totals come from iterating.
  const nlp_fst::StdFst& fst = *compiler.CLfst();
  for (nlp_fst::StateIterator<nlp_fst::StdFst> s(fst); !s.Done(); s.Next()) {
    ++result.states;
    for (nlp_fst::ArcIterator<nlp_fst::StdFst> a(fst, s.Value()); !a.Done(); a.Next()) {
      ++result.arcs;
    }
  }
  return result;
}

// The plain builder's disambiguated L, in OpenFst's text form.
void WritePlainLexicon(const Lexicon& lexicon, const std::string& path) {
  speech::LexiconTransducer builder(speech::LexiconTransducerOptions(), lexicon.words,
                                    lexicon.phones, 0);
  builder.AddDictionary(lexicon.dict);
  builder.Initialize();
  const nlp_fst::StdVectorFst& fst = builder.fst();
  // The stream is flushed and closed when the function returns, which must happen before
  // fstcompile opens the file.
  std::ofstream out(path);
  // The start state first, as fstcompile expects.
  const auto write_state = [&](int s) {
    for (nlp_fst::ArcIterator<nlp_fst::StdVectorFst> it(fst, s); !it.Done(); it.Next()) {
      const StdArc& arc = it.Value();
      // Source, destination, input label, output label. Labels are written as numbers, so
      // fstcompile needs no symbol tables, and with no fifth column each arc gets weight One.
      out << s << '\t' << arc.nextstate << '\t' << arc.ilabel << '\t' << arc.olabel << '\n';
    }
    // A line holding only a state number marks it final with weight One; a final weight of Zero
    // means the state is not final.
    if (fst.Final(s) != StdArc::Weight::Zero()) out << s << '\n';
  };
  write_state(fst.Start());
  for (int s = 0; s < fst.NumStates(); ++s) {
    // The start state is already written; a second pass would duplicate its arcs.
    if (s != fst.Start()) write_state(s);
  }
}

// Wall time of the whole command, so the shell, process start and file reading and writing count
// too. A failure is printed, but its time is still returned and enters the sum.
double TimedCommand(const std::string& command) {
  const auto start = Clock::now();
  const int rc = std::system(command.c_str());
  const double ms = Ms(start);
  if (rc != 0) std::fprintf(stderr, "failed (%d): %s\n", rc, command.c_str());
  return ms;
}

}  // namespace

int main() {
  // FST errors then mark the object as bad instead of ending the process, so one failed build need
  // not stop the table.
  FLAGS_fst_error_fatal = false;
  const nlp_fst::StdVectorFst context = IdentityContext();
  struct Build {
    const char* name;
    std::string params;
  };
  const std::vector<Build> builds = {
      {"plain determinize_cl", "compact_lexicon: false determinize_cl: true"},
      {"plain defaults (encoded det+min)", ""},
      {"minimal", "determinize_cl: true"},
      {"minimal epsilon_free_l", "determinize_cl: true epsilon_free_l: true"},
  };
  // mkdtemp overwrites the X characters in place, so this must be a writable array, and dir points
  // into it until the final rmdir.
  char dir_template[] = "/tmp/lexicon_bench_XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (dir == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  for (const int num_words : {10000, 100000}) {
    Lexicon lexicon;
    MakeLexicon(num_words, &lexicon);
    std::printf("\n%d words, %d pronunciations\n", num_words, lexicon.dict.num_prons());
    std::printf("%-34s %-10s %10s %10s %10s %10s %10s %10s\n", "build", "lookahead", "L ms",
                "L states", "L arcs", "CL ms", "CL states", "CL arcs");
    for (const Build& build : builds) {
      for (const bool lookahead : {false, true}) {
        const std::string params =
            build.params + (lookahead ? " label_lookahead: true" : "");
        const Result l = Compile(lexicon, nullptr, params);
        // A complete second build, so CL ms includes the work on L and is not the extra cost of C.
        const Result cl = Compile(lexicon, &context, params);
        std::printf("%-34s %-10s %10.1f %10lld %10lld %10.1f %10lld %10lld\n", build.name,
                    lookahead ? "on" : "off", l.ms, static_cast<long long>(l.states),
                    static_cast<long long>(l.arcs), cl.ms, static_cast<long long>(cl.states),
                    static_cast<long long>(cl.arcs));
      }
    }
    const std::string base = absl::StrCat(dir, "/l", num_words);
    WritePlainLexicon(lexicon, base + ".txt");
    // Each tool reads the file the previous one wrote: .txt, .fst, _det.fst, _min.fst. The order
    // is therefore fixed.
    const double compile_ms =
        TimedCommand(absl::StrCat("fstcompile ", base, ".txt ", base, ".fst"));
    const double determinize_ms =
        TimedCommand(absl::StrCat("fstdeterminize ", base, ".fst ", base, "_det.fst"));
    const double minimize_ms =
        TimedCommand(absl::StrCat("fstminimize ", base, "_det.fst ", base, "_min.fst"));
    std::printf("tool chain: fstcompile %.1f ms + fstdeterminize %.1f ms + fstminimize %.1f ms"
                " = %.1f ms\n",
                compile_ms, determinize_ms, minimize_ms,
                compile_ms + determinize_ms + minimize_ms);
    // The directory must be empty for the rmdir at the end. Removing a file that a failed tool
    // never wrote does no harm.
    for (const char* suffix : {".txt", ".fst", "_det.fst", "_min.fst"}) {
      std::remove((base + suffix).c_str());
    }
  }
  rmdir(dir);
  return 0;
}
