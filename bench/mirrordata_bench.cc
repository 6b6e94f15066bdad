// Costs of loading model files: indexing a chunk container and mapping and
// prefetching a large file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "speech/portable/core/aligned_alloc.h"
#include "speech/portable/core/mmap_handle.h"
#include "speech/portable/mirrordata/data_map.h"
#include "speech/portable/mirrordata/writer.h"

namespace {

struct Free {
  void operator()(char* p) const { AlignedFree(p); }
};

// A container of 10^4 chunks of 0 to 63 bytes, indexed from scratch.
void BM_DataMapInit(benchmark::State& state) {
  const int chunks = static_cast<int>(state.range(0));
  std::string container;
  for (int i = 0; i < chunks; ++i) {
    mirrordata::AppendChunk("chunk_" + std::to_string(i),
                            std::string(i % 64, 'x'), &container);
  }
  std::unique_ptr<char, Free> bytes(
      static_cast<char*>(AlignedAlloc(16, container.size())));
  std::memcpy(bytes.get(), container.data(), container.size());
  for (auto _ : state) {
    DataMap map;
    if (!map.Init(bytes.get(), container.size())) {
      state.SkipWithError("Init failed");
      break;
    }
    benchmark::DoNotOptimize(map.size());
  }
  state.SetBytesProcessed(state.iterations() * container.size());
  state.counters["chunks"] = chunks;
}
BENCHMARK(BM_DataMapInit)->Arg(10000);

// Open and Prefetch of a 100 MB file in /tmp (in the page cache after the
// first pass, so this measures mapping and page faults, not the disk).
void BM_MMapOpenAndPrefetch(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0)) << 20;
  const std::string path =
      "/tmp/mmap_bench_" + std::to_string(getpid()) + ".bin";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::string block(1 << 20, '\x5A');
    for (size_t written = 0; written < size; written += block.size()) {
      out.write(block.data(), block.size());
    }
    if (!out) {
      state.SkipWithError("cannot write the file");
      std::remove(path.c_str());
      return;
    }
  }
  for (auto _ : state) {
    speech::MMapHandle handle;
    if (!handle.Open(path).ok()) {
      state.SkipWithError("Open failed");
      break;
    }
    benchmark::DoNotOptimize(handle.Prefetch(nullptr));
  }
  state.SetBytesProcessed(state.iterations() * size);
  std::remove(path.c_str());
}
BENCHMARK(BM_MMapOpenAndPrefetch)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace
