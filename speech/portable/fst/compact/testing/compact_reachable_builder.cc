/*
 * Encodes interval sets as a flat word block and wraps it with a packed FST. CompactConstOf packs
 * the FST first, then passes its output-side reachability through CompactOf, which gathers the
 * sets in index order for BlockWords.
 */
#include "speech/portable/fst/compact/testing/compact_reachable_builder.h"

#include "base/logging.h"

namespace compact_testing {

std::vector<uint32_t> BlockWords(const std::vector<nlp_fst::IntervalSet<int32_t>>& sets) {
  std::vector<uint32_t> words(2 * sets.size());
  for (size_t s = 0; s < sets.size(); ++s) {
    const auto& set = sets[s];
    const auto first = set.begin();
    // An inline end keeps the top bit clear, which tells this entry from one that points past the
    // table. An empty set takes the other path, with a count of 0.
    if (set.Size() == 1 && first->end >= 0) {
      words[2 * s] = static_cast<uint32_t>(first->begin);
      words[2 * s + 1] = static_cast<uint32_t>(first->end);
      continue;
    }
    // The size has only the low 8 bits of its word; the upper 24 hold Count().
    CHECK_LT(set.Size(), 256);
    // Counted in word pairs from this entry: with three sets, if set 1 is the first to spill, (6 -
    // 2) / 2 = 2, so its intervals start at word 6.
    const size_t distance = (words.size() - 2 * s) / 2;
    words[2 * s] = static_cast<uint32_t>(set.Size()) |
                   (static_cast<uint32_t>(set.Count() & 0xffffff) << 8);
    words[2 * s + 1] = 0x80000000u | static_cast<uint32_t>(distance);
    for (const auto& interval : set) {
      words.push_back(static_cast<uint32_t>(interval.begin));
      words.push_back(static_cast<uint32_t>(interval.end));
    }
  }
  return words;
}

std::unique_ptr<speech::CompactLabelReachableData> CompactOf(
    const nlp_fst::LabelReachableData<int32_t>& data) {
  std::vector<nlp_fst::IntervalSet<int32_t>> sets;
  for (int s = 0; s < data.NumIntervalSets(); ++s) sets.push_back(data.GetIntervalSet(s));
  return speech::CompactLabelReachableData::FromBlock(data.ReachInput(), data.FinalLabel(),
                                                      0, BlockWords(sets));
}

std::unique_ptr<speech::StdUnweightedPackedLabelsCompactConstLookAheadFst> CompactConstOf(
    const nlp_fst::StdOLabelLookAheadFst& fst) {
  const speech::StdUnweightedPackedLabelsCompactFst packed(fst.GetFst());
  if (packed.Properties(nlp_fst::kError, false)) return nullptr;
  std::shared_ptr<speech::CompactLabelReachableData> output;
  if (fst.GetAddOn() != nullptr && fst.GetAddOn()->Second() != nullptr) {
    output = CompactOf(*fst.GetAddOn()->Second());
  }
  return std::make_unique<speech::StdUnweightedPackedLabelsCompactConstLookAheadFst>(
      packed, std::make_shared<speech::CompactReachablePair>(nullptr, output));
}

}  // namespace compact_testing
