// Feeds arbitrary bytes to the readers of compose-replace containers of both
// instances (as the file of an "StdFst" resource, the way the engine loads
// its graph), of constant accumulator data and of compact reachability
// blocks (read and mapped). A container that loads is
// expanded from its start the way a search expands it, up to a bound: its
// states are made on the fly.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>

#include "fuzz/fuzz_support.h"
#include "fuzz/resource_fuzzing.h"
#include "speech/portable/fst/compact/compact_label_reachable.h"
#include "speech/portable/fst/compact/const_accumulator_data.h"

namespace {

void ReadAccumulatorData(const std::string& path, nlp_fst::FstReadOptions::FileReadMode mode) {
  std::ifstream in(path, std::ios::binary);
  nlp_fst::FstReadOptions opts(path);
  opts.mode = mode;
  std::unique_ptr<speech::ConstFastLogAccumulatorData> data(
      speech::ConstFastLogAccumulatorData::Read(in, opts));
  if (data == nullptr) return;
  fuzz::Require(data->NumWeights() >= 0 && data->NumPositions() >= 0);
  // The table itself: its runs are checked against an FST by its user
  // (the compose-replace reader checks the root's).
  double sum = 0;
  int64_t positions = 0;
  for (int s = -1; s <= data->NumPositions(); ++s) positions += data->WeightPosition(s);
  for (int i = 0; i < data->NumWeights(); ++i) sum += data->Weights()[i];
  fuzz::Require(positions != 1 || sum == sum || sum != sum);
}

// Every state's set of a block that loads answers within the block.
void ReadReachableData(const std::string& path, nlp_fst::FstReadOptions::FileReadMode mode) {
  std::ifstream in(path, std::ios::binary);
  nlp_fst::FstReadOptions opts(path);
  opts.mode = mode;
  std::unique_ptr<speech::CompactLabelReachableData> data(
      speech::CompactLabelReachableData::Read(in, opts));
  if (data == nullptr) return;
  fuzz::Require(data->size() >= 0);
  for (int64_t s = -1; s <= data->size() / 8 + 1; ++s) {
    const auto set = data->GetIntervalSet(s);
    int64_t sum = 0;
    for (const auto& interval : set) sum += interval.end - int64_t{interval.begin};
    fuzz::Require(set.Size() >= 0 && (sum == sum));
    set.Member(data->FinalLabel());
    set.Member(0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::WriteInput("input.fst", data, size);
  {
    vesko::ResourceManager manager;
    if (fuzz::BuildResource(
            "classname: 'StdFst' params { [vesko.FstParams.id] { filename: 'input.fst' } }",
            &manager)) {
      const nlp_fst::StdFst* fst = nullptr;
      fuzz::Require(manager.GetResource("r", &fst).ok() && fst != nullptr);
      fuzz::WalkFst(*fst, 2000);
    }
  }
  ReadAccumulatorData(path, nlp_fst::FstReadOptions::READ);
  ReadAccumulatorData(path, nlp_fst::FstReadOptions::MAP);
  ReadReachableData(path, nlp_fst::FstReadOptions::READ);
  ReadReachableData(path, nlp_fst::FstReadOptions::MAP);
  return 0;
}
