// The types a compose-replace FST (compose-replace.h) is made of, and its data
// block: what follows the left and root FST images in a compose-replace file.
//
// Data block (native byte order, no padding):
//   [FST header "compose_replace_data", version 4: only when written alone]
//   int32 root label; int64 count, count int32 labels (root included);
//   the cache store image; the compose state table image; the replace state
//   table image; int32 call label type, int32 return label type; int64 call
//   output label, int64 return label; one FST image with header per non-root
//   label (version 2 on); int32 accumulator flag and, when it is non-zero,
//   the root accumulator's table (version 4 on).
// The version in force is the enclosing file's header, or the block's own.
#ifndef SPEECH_FST_PREWALK_COMPOSE_REPLACE_DATA_H_
#define SPEECH_FST_PREWALK_COMPOSE_REPLACE_DATA_H_

#include <istream>
#include <memory>
#include <string>
#include <ostream>
#include <utility>
#include <vector>

#include "speech/fst/prewalk/prewalk-cache.h"
#include "speech/fst/prewalk/prewalk-state-table.h"
#include "speech/portable/fst/nlp_fst.h"

namespace nlp_fst {

// The composition's cache store, with stored states shared by every copy.
using ComposeReplaceCacheStore = PrewalkCacheStore<PrewalkCacheState<StdArc>>;
// The state of the look-ahead filter chain: alternating-sequence state,
// pushed weight, pushed label.
using ComposeReplaceFilterState =
    PairFilterState<PairFilterState<CharFilterState, WeightFilterState<TropicalWeight>>,
                    IntFilterState>;
using ComposeReplaceStateTable =
    PrewalkComposeStateTable<StdArc, ComposeReplaceFilterState>;
using ComposeReplaceReplaceTable = PrewalkReplaceStateTable<StdArc, int64>;
using ComposeReplaceReplaceStore = HashCacheStore<CacheState<StdArc>>;
using ComposeReplaceRightFst =
    ReplaceFst<StdArc, ComposeReplaceReplaceTable, ComposeReplaceReplaceStore>;
using ComposeReplaceOptions =
    ReplaceFstOptions<StdArc, ComposeReplaceReplaceTable,
                      ComposeReplaceReplaceStore>;
using ComposeReplaceAccumulator =
    ReplaceAccumulator<FastLogAccumulator<StdArc>, ComposeReplaceReplaceTable>;

// What reading a data block yields. Every pointer may be null; an FST of
// `fsts` is null for a label whose FST the block does not store.
struct ComposeReplaceData {
  int32 root = kNoLabel;
  ComposeReplaceOptions opts;
  std::unique_ptr<ComposeReplaceCacheStore> cache_store;
  std::unique_ptr<ComposeReplaceStateTable> compose_state_table;
  std::unique_ptr<ComposeReplaceReplaceTable> replace_state_table;
  std::unique_ptr<FastLogAccumulator<StdArc>> root_accumulator;
  // The non-root labels in order, with their FSTs.
  std::vector<std::pair<int32, std::unique_ptr<Fst<StdArc>>>> fsts;
  // Where the label list holds the root (its FST id less one); -1 when it
  // does not.
  int64 root_position = -1;
};

// What writing a data block reads from a composition (all borrowed).
struct ComposeReplaceParts {
  int32 root;
  const std::vector<int32>* labels;
  const ComposeReplaceCacheStore* cache_store;
  const ComposeReplaceStateTable* compose_state_table;
  const ComposeReplaceReplaceTable* replace_state_table;
  const ComposeReplaceOptions* opts;
  // The FST of every non-root label, in label order.
  const std::vector<const Fst<StdArc>*>* class_fsts;
  const FastLogAccumulator<StdArc>* root_accumulator;
};

// The version of the data block's own header.
inline constexpr int kComposeReplaceDataVersion = 4;
inline constexpr char kComposeReplaceDataType[] = "compose_replace_data";

// Writes the block, with its own header when opts.write_header is set.
// False as soon as the stream fails or a class FST cannot be written.
bool WriteComposeReplaceData(std::ostream& strm, const FstWriteOptions& opts,
                             const ComposeReplaceParts& parts);

// Reads the root label and the label list; false on a short or damaged list
// (one that names a label twice).
bool ReadComposeReplaceLabels(std::istream& strm, int32* root,
                              std::vector<int32>* labels);

// Reads a block of version 3 or later: its header is opts.header when given
// (the enclosing file's), else read from the stream, where it must be of type
// "compose_replace_data". Null on failure.
ComposeReplaceData* ReadComposeReplaceData(std::istream& strm,
                                           const FstReadOptions& opts);

// Reads the block after its labels; opts.header gives the version. Null on
// failure.
ComposeReplaceData* ReadComposeReplaceDataBody(std::istream& strm,
                                               const FstReadOptions& opts,
                                               int32 root,
                                               std::vector<int32> labels);

// The FSTs of a replace FST: (label, FST) in the order of their ids (1, 2, …).
using ComposeReplaceFstList = std::vector<std::pair<int32, const Fst<StdArc>*>>;

// For every FST id of a graph of `num_fsts` FSTs, one more than the largest
// state of that FST the replace state table refers to (0: none). Index 0 is
// unused; ids outside 1..num_fsts are left out.
std::vector<int64> StoredStateBounds(
    const ComposeReplaceReplaceTable& replace_state_table, size_t num_fsts);

// Whether the stored parts of a read graph refer only to what the graph holds:
// left states below `left_states`, FST ids and states of `fsts`, composed
// states of the compose table, replace states of the replace table, and root
// accumulator runs within its weights. A stored part that refers past them
// would be read out of range once expanded. Logs the first mismatch.
bool StoredPartsFit(const ComposeReplaceCacheStore& cache_store,
                    const ComposeReplaceStateTable& compose_state_table,
                    const ComposeReplaceReplaceTable& replace_state_table,
                    const FastLogAccumulator<StdArc>* root_accumulator,
                    int64 left_states, const ComposeReplaceFstList& fsts);

// The compose state table of a compose-replace FST of any instance linked in
// (each registers a getter under its FST type name), or null for other FSTs.
using ComposeStateTableGetter =
    const ComposeReplaceStateTable* (*)(const Fst<StdArc>& fst);
bool RegisterComposeStateTableGetter(const std::string& type,
                                     ComposeStateTableGetter getter);
const ComposeReplaceStateTable* GetComposeReplaceStateTable(const Fst<StdArc>& fst);

}  // namespace nlp_fst

#endif  // SPEECH_FST_PREWALK_COMPOSE_REPLACE_DATA_H_
