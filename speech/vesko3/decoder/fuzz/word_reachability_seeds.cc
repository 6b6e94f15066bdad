// Seeds of the word-reachability fuzzer: files written with the file's own
// message, valid and with intervals outside the state indices.
#include <utility>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "speech/vesko3/decoder/lexicon_states_to_word.pb.h"

std::vector<fuzz::Seed> fuzz::Seeds() {
  std::vector<Seed> seeds;
  vesko::LexiconStatesToWord file;
  seeds.emplace_back("empty", file.SerializeAsString());
  for (int32_t state : {4, 1, 2, 9}) file.add_state_index(state);
  for (const auto& [start, end] :
       std::vector<std::pair<int, int>>{{0, 2}, {2, 2}, {1, 4}}) {
    auto* interval = file.add_interval();
    interval->set_start(start);
    interval->set_end(end);
  }
  seeds.emplace_back("valid", file.SerializeAsString());
  file.mutable_interval(1)->set_end(5);
  seeds.emplace_back("past_the_states", file.SerializeAsString());
  return seeds;
}
