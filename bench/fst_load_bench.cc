// Loading a decoder-sized graph (10^5 states, 10^6 arcs) as "StdMMapFst" and
// as "StdConstFst" (read_mode "map" and "read"), cold (file pages dropped
// from the page cache first) and warm. Each load runs in a fresh process
// (this program re-executed), so its memory figures are its own: load time,
// RssAnon and RssFile after the load and after one full traversal of every
// arc through the generic FST interface, and the traversal rate. The same
// graph also as the quantized compact FST (12-byte arcs) and, with input
// labels folded into 1..254 and no weights, as the packed-label compact FST
// (8-byte arcs), both read mapped.
//
// Usage: fst_load_bench [DIR]   (files are written to DIR, default a new
// temporary directory, which is removed afterwards)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "speech/portable/fst/compact/quantized_packed_fst.h"
#include "speech/portable/fst/compact/unweighted_packed_labels_fst.h"
#include "speech/vesko3/resource/fst_params.pb.h"
#include "speech/vesko3/resource/fst_resource.h"

namespace {

using Clock = std::chrono::steady_clock;
// Ten arcs from each of 100,000 states make the 1,000,000 arcs that a full traversal counts.
constexpr int kStates = 100000;
constexpr int kArcsPerState = 10;

// Resident memory of this process in kB, split into anonymous and file-backed pages. A field stays
// 0 if its line is absent from the status file.
struct Rss {
  long anon_kb = 0;
  long file_kb = 0;
};

Rss ReadRss() {
  Rss rss;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // rfind with position 0 can match only at the start of the line, so it acts as a prefix test.
    // Both prefixes are 8 characters long; atol skips the blanks after them and stops before the
    // unit.
    if (line.rfind("RssAnon:", 0) == 0) rss.anon_kb = std::atol(line.c_str() + 8);
    if (line.rfind("RssFile:", 0) == 0) rss.file_kb = std::atol(line.c_str() + 8);
  }
  return rss;
}

// Builds one random graph and writes it in four forms, so the loads differ by format and not by
// content, except that the packed form has its labels and weights changed. The fixed seed gives
// repeated runs of the same build the same graph.
void WriteGraph(const std::string& dir) {
  std::mt19937 rng(17);
  std::uniform_int_distribution<int> label(1, 50000), next(0, kStates - 1);
  std::uniform_real_distribution<float> weight(0.0f, 10.0f);
  nlp_fst::StdVectorFst graph;
  graph.ReserveStates(kStates);
  for (int s = 0; s < kStates; ++s) graph.AddState();
  graph.SetStart(0);
  for (int s = 0; s < kStates; ++s) {
    graph.ReserveArcs(s, kArcsPerState);
    for (int a = 0; a < kArcsPerState; ++a) {
      const int l = label(rng);
      graph.AddArc(s, nlp_fst::StdArc(l, l, weight(rng), next(rng)));
    }
    // States 0, 100, ..., 99900 become final, 1000 in all.
    if (s % 100 == 0) graph.SetFinal(s, weight(rng));
  }
  nlp_fst::ArcSort(&graph, nlp_fst::ILabelCompare<nlp_fst::StdArc>());

  std::ofstream mmap_out(dir + "/graph.mmap", std::ios::binary);
  nlp_fst::StdMMapFst::WriteMirrordata(graph, mmap_out);
  mmap_out.close();
  // Without alignment a "const" file read with "map" is silently read.
  nlp_fst::FstWriteOptions aligned(dir + "/graph.const");
  aligned.align = true;
  std::ofstream const_out(dir + "/graph.const", std::ios::binary);
  nlp_fst::StdConstFst(graph).Write(const_out, aligned);
  const_out.close();
  nlp_fst::FstWriteOptions quantized_opts(dir + "/graph.quantized");
  quantized_opts.align = true;
  std::ofstream quantized_out(dir + "/graph.quantized", std::ios::binary);
  // The bounds 0 and 10 are the range the weights were drawn from above; change the two together.
  speech::StdQuantizedPackedCompactFst(
      graph, std::make_shared<speech::StdQuantizedPackedCompactFst::Compactor>(
                 graph, std::make_shared<speech::QuantizedPackedCompactor>(0.0f, 10.0f)))
      .Write(quantized_out, quantized_opts);
  quantized_out.close();
  // The folding works on a copy, after the other three files are written from the weighted graph.
  nlp_fst::StdVectorFst unweighted = graph;
  nlp_fst::ArcMap(&unweighted, nlp_fst::RmWeightMapper<nlp_fst::StdArc>());
  for (int s = 0; s < kStates; ++s) {
    for (nlp_fst::MutableArcIterator<nlp_fst::StdVectorFst> it(&unweighted, s); !it.Done();
         it.Next()) {
      nlp_fst::StdArc arc = it.Value();
      // The remainder lies in 0..253 and the added 1 keeps label 0 out: 253 becomes 254, 254
      // becomes 1 and 50000 becomes 217. The output label is left as it was.
      arc.ilabel = arc.ilabel % 254 + 1;
      it.SetValue(arc);
    }
  }
  nlp_fst::FstWriteOptions packed_opts(dir + "/graph.packed");
  packed_opts.align = true;
  std::ofstream packed_out(dir + "/graph.packed", std::ios::binary);
  speech::StdUnweightedPackedLabelsCompactFst(unweighted).Write(packed_out, packed_opts);
  packed_out.close();
  // Tested after the closes, so that a failed open, a failed write and a failed final flush are
  // all caught here.
  if (!mmap_out || !const_out || !quantized_out || !packed_out) {
    std::fprintf(stderr, "cannot write the graph files in %s\n", dir.c_str());
    std::exit(1);
  }
}

void DropFromPageCache(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  // The kernel does not discard dirty pages on this advice, so a freshly written file has to reach
  // the disk first. A length of 0 in the next call means up to the end of the file.
  fdatasync(fd);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
}

void ReadIntoPageCache(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  char buffer[1 << 16];
  // The data is thrown away; reading it is what brings the pages into the cache. The loop ends at
  // end of file or on a read error.
  while (read(fd, buffer, sizeof(buffer)) > 0) {
  }
  close(fd);
}

// Loads the file that belongs to the form and hands ownership to out. The two compact forms are
// read directly through their own classes, the others through the resource loaders with the
// directory as search path.
vesko::Res Load(const std::string& form, const std::string& dir,
                std::unique_ptr<const nlp_fst::StdFst>* out) {
  vesko::Params params;
  vesko::FstParams* fst_params = params.MutableExtension(vesko::FstParams::id);
  const vesko::Dirs dirs = {dir};
  if (form == "quantized" || form == "packed") {
    const std::string path = dir + "/graph." + form;
    std::ifstream in(path, std::ios::binary);
    nlp_fst::FstReadOptions opts(path);
    opts.mode = nlp_fst::FstReadOptions::MAP;
    if (form == "quantized") {
      out->reset(speech::StdQuantizedPackedCompactFst::Read(in, opts));
    } else {
      out->reset(speech::StdUnweightedPackedLabelsCompactFst::Read(in, opts));
    }
    // These readers report failure by a null pointer, which is turned into an error status so that
    // the caller has one check for every form.
    return *out == nullptr ? vesko::Res(vesko::INITIALIZATION_ERROR, "read failed") : vesko::Res();
  }
  if (form == "StdMMapFst") {
    fst_params->set_filename("graph.mmap");
    nlp_fst::StdMMapFst* fst = nullptr;
    vesko::Res status = vesko::LoadStdMMapFst(params, dirs, &fst);
    out->reset(fst);
    return status;
  }
  fst_params->set_filename("graph.const");
  // Any form not matched so far ends up here, and any but "StdConstFst/map" is loaded with "read".
  fst_params->set_read_mode(form == "StdConstFst/map" ? "map" : "read");
  nlp_fst::StdConstFst* fst = nullptr;
  vesko::Res status = vesko::LoadStdConstFst(params, dirs, &fst);
  out->reset(fst);
  return status;
}

// Visits every arc; returns a checksum so that nothing is optimized away.
double Traverse(const nlp_fst::StdFst& fst, long* arcs) {
  double sum = 0;
  *arcs = 0;
  // Iterating over the StdFst base type, not the concrete class, gives every form the same generic
  // access path.
  for (nlp_fst::StateIterator<nlp_fst::StdFst> siter(fst); !siter.Done(); siter.Next()) {
    for (nlp_fst::ArcIterator<nlp_fst::StdFst> aiter(fst, siter.Value()); !aiter.Done();
         aiter.Next()) {
      const nlp_fst::StdArc& arc = aiter.Value();
      sum += arc.weight.Value() + arc.nextstate + arc.ilabel;
      ++*arcs;
    }
  }
  return sum;
}

// One measurement, in a fresh process.
int Measure(const std::string& form, const std::string& dir, bool cold) {
  // This choice must agree with the file Load opens for the form, or the cache would be prepared
  // for the wrong file. Both StdConstFst modes share graph.const.
  const std::string file =
      dir + (form == "StdMMapFst"  ? "/graph.mmap"
             : form == "quantized" ? "/graph.quantized"
             : form == "packed"    ? "/graph.packed"
                                   : "/graph.const");
  if (cold) {
    DropFromPageCache(file);
  } else {
    ReadIntoPageCache(file);
  }
  // The baseline comes after the cache preparation and before the load, so the differences printed
  // below leave out what the process already held.
  const Rss before = ReadRss();
  std::unique_ptr<const nlp_fst::StdFst> fst;
  const auto t0 = Clock::now();
  const vesko::Res status = Load(form, dir, &fst);
  const auto t1 = Clock::now();
  if (status.IsError()) {
    std::fprintf(stderr, "%s: %s\n", form.c_str(), status.Message());
    return 1;
  }
  const Rss loaded = ReadRss();
  long arcs = 0;
  const auto t2 = Clock::now();
  const double checksum = Traverse(*fst, &arcs);
  const auto t3 = Clock::now();
  const Rss traversed = ReadRss();
  // A second traversal, with every page resident.
  const auto t4 = Clock::now();
  const double checksum2 = Traverse(*fst, &arcs);
  const auto t5 = Clock::now();
  // Warm loads repeated: the fastest of five, for a steadier load time.
  double best_load_us = std::chrono::duration<double, std::micro>(t1 - t0).count();
  // Skipped when cold, since the first load and the traversals have brought pages back into the
  // cache. The first load's time is the starting value, so a warm minimum covers six loads.
  if (!cold) {
    for (int i = 0; i < 5; ++i) {
      std::unique_ptr<const nlp_fst::StdFst> again;
      const auto a = Clock::now();
      Load(form, dir, &again);
      // The clock is read before again goes out of scope, so releasing the graph is not timed.
      const auto b = Clock::now();
      best_load_us =
          std::min(best_load_us, std::chrono::duration<double, std::micro>(b - a).count());
    }
  }
  const double first_s = std::chrono::duration<double>(t3 - t2).count();
  const double second_s = std::chrono::duration<double>(t5 - t4).count();
  // Both memory figures are relative to the same baseline, so the one after traversal includes the
  // load. Printing the checksums keeps both traversals live. As a rate, 1,000,000 arcs in 0.01 s
  // print as 100 M arcs/s.
  std::printf(
      "%-16s %-4s load %10.1f us (best %10.1f)  after load: anon %+7ld kB file %+7ld kB"
      "  after traversal: anon %+7ld kB file %+7ld kB  traversal %6.1f M arcs/s"
      " (resident %6.1f)  [%ld arcs, %.0f]\n",
      form.c_str(), cold ? "cold" : "warm",
      std::chrono::duration<double, std::micro>(t1 - t0).count(), best_load_us,
      loaded.anon_kb - before.anon_kb, loaded.file_kb - before.file_kb,
      traversed.anon_kb - before.anon_kb, traversed.file_kb - before.file_kb,
      arcs / first_s / 1e6, arcs / second_s / 1e6, arcs, checksum + checksum2);
  return 0;
}

}  // namespace

// The program has two roles: started normally it writes the files and launches the measurements
// one by one; started with --measure it does a single measurement and exits.
int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--measure") == 0) {
    return Measure(argv[2], argv[3], std::strcmp(argv[4], "cold") == 0);
  }
  bool remove = false;
  std::string dir;
  if (argc > 1) {
    dir = argv[1];
    std::filesystem::create_directories(dir);
  } else {
    std::string templ = (std::filesystem::temp_directory_path() / "fst_load_XXXXXX").string();
    // mkdtemp replaces the X characters in place, so templ holds the real directory name only
    // after this call.
    if (mkdtemp(&templ[0]) == nullptr) return 1;
    dir = templ;
    remove = true;
  }
  WriteGraph(dir);
  std::printf("graph: %d states, %d arcs; mmap file %ju bytes, const file %ju bytes\n",
              kStates, kStates * kArcsPerState,
              static_cast<uintmax_t>(std::filesystem::file_size(dir + "/graph.mmap")),
              static_cast<uintmax_t>(std::filesystem::file_size(dir + "/graph.const")));
  int failures = 0;
  for (const char* temperature : {"cold", "warm"}) {
    for (const char* form :
         {"StdMMapFst", "StdConstFst/map", "StdConstFst/read", "quantized", "packed"}) {
      // Empties the parent's buffer before the child prints, which keeps the lines in order when
      // stdout is a file or a pipe.
      std::fflush(stdout);
      const pid_t pid = fork();
      if (pid == 0) {
        // Replacing the process image drops the memory inherited from the parent, including what
        // building the graph left behind. The four arguments after the program name are what the
        // test on argc 5 expects.
        execl("/proc/self/exe", argv[0], "--measure", form, dir.c_str(), temperature,
              static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit leaves the stdio buffers copied from the parent
        // unflushed, and the nonzero code is counted as a failure.
        _exit(127);
      }
      int status = 0;
      // Waiting here keeps the measurements from running at the same time and disturbing each
      // other.
      waitpid(pid, &status, 0);
      // A child killed by a signal counts as failed too; the remaining measurements still run, and
      // the exit code reports the failure at the end.
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
    }
  }
  if (remove) std::filesystem::remove_all(dir);
  return failures == 0 ? 0 : 1;
}
