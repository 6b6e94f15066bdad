// Test support for stored compositions: a lexicon (the first FST, relabeled
// for output-label look-ahead) and a word grammar (the second FST, its input
// labels relabeled against the lexicon) in each variant's second-FST type,
// compositions made from them, expansion and file images.
#ifndef SPEECH_FST_PREWALK_COMPOSE_IO_TEST_UTIL_H_
#define SPEECH_FST_PREWALK_COMPOSE_IO_TEST_UTIL_H_

#include <cstdint>
#include <memory>
#include <string>

#include "speech/fst/prewalk/compose-io.h"

namespace compose_io_testing {

using nlp_fst::StdArc;
using nlp_fst::StdVectorFst;

// The first FST and its reachability data, and the second FST as a relabeled
// vector FST sorted by input label.
struct Components {
  std::unique_ptr<nlp_fst::ComposeIoFirstFst> fst1;
  std::shared_ptr<nlp_fst::ComposeIoReachableData> data;
  StdVectorFst fst2;
  // The unrelabeled lexicon and grammar, whose eager composition a lazy one
  // must equal.
  StdVectorFst lexicon;
  StdVectorFst grammar;
};

// A lexicon of `words` words of two phones each and a random word grammar of
// `states` states with `arcs_per_state` arcs each.
Components MakeComponents(int words = 8, int states = 6, int arcs_per_state = 3,
                          uint32_t seed = 1);

// The second FST in a variant's type.
template <class F>
std::unique_ptr<typename F::SecondFst> SecondOf(const Components& c);

// A composition of a variant made from components, with new empty tables,
// given the stored reachability data or (with_data false) computing its own.
template <class F>
std::unique_ptr<F> Build(const Components& c, bool with_data = true) {
  auto second = SecondOf<F>(c);
  typename F::Options opts(
      nlp_fst::CacheImplOptions<nlp_fst::ComposeIoCacheStore>(
          true, 1 << 20, new nlp_fst::ComposeIoCacheStore(nlp_fst::CacheOptions())),
      with_data ? new nlp_fst::ComposeIoMatcher1(*c.fst1, nlp_fst::MATCH_OUTPUT, c.data)
                : nullptr,
      nullptr, nullptr, new nlp_fst::ComposeIoStateTable());
  opts.own_state_table = true;
  opts.allow_noncommute = false;
  // The store is owned by the composition too.
  opts.own_store = true;
  return std::make_unique<F>(*c.fst1, *second, opts);
}

// Expands the final weights and arcs of the first `limit` states of a
// breadth-first walk from the start; the number of states expanded.
int64_t ExpandStates(const nlp_fst::StdFst& fst, int64_t limit);

// The file image written with `opts`; empty when Write fails.
std::string Image(const nlp_fst::StdFst& fst,
                  const nlp_fst::FstWriteOptions& opts = nlp_fst::FstWriteOptions("image"));

// The number of states whose final weight and arcs the shared part of a
// composition's cache holds.
int64_t StoredStates(const nlp_fst::ComposeIoCacheStore& store);

}  // namespace compose_io_testing

#endif  // SPEECH_FST_PREWALK_COMPOSE_IO_TEST_UTIL_H_
