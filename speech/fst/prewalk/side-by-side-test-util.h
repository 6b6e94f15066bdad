// Test helper for the threaded tests of the shared stores and graphs: a body
// run on many threads at once.
#ifndef SPEECH_FST_PREWALK_SIDE_BY_SIDE_TEST_UTIL_H_
#define SPEECH_FST_PREWALK_SIDE_BY_SIDE_TEST_UTIL_H_

#include <atomic>
#include <thread>
#include <vector>

namespace nlp_fst {
namespace prewalk_test {

// Runs body(t) for t = 0 .. num_threads - 1, each on its own thread, the
// threads starting together so that they work side by side instead of one
// after another as they are created (or as the shared parts' counts order
// them). Returns when all are done.
template <class Body>
void RunSideBySide(int num_threads, Body body) {
  std::atomic<int> waiting{num_threads};
  std::vector<std::thread> threads;
  for (int t = 0; t < num_threads; ++t) {
    threads.emplace_back([&, t] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      body(t);
    });
  }
  for (std::thread& thread : threads) thread.join();
}

}  // namespace prewalk_test
}  // namespace nlp_fst

#endif  // SPEECH_FST_PREWALK_SIDE_BY_SIDE_TEST_UTIL_H_
