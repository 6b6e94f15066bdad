/*
 * Writes and reads the stored part of a compose-replace FST: labels, cached states, two state
 * tables, replace options, class FSTs and the root's accumulator table. The sections carry no
 * markers, so writer and reader must keep the same order and widths. Reading goes in two steps,
 * labels and then body, and the header's version decides which later sections are expected. The
 * body reader does not compare state ids with the FSTs; StoredPartsFit does that once the whole
 * FST list is at hand. A separate registry maps an FST type name to a function that returns its
 * composition state table.
 */
#include "speech/fst/prewalk/compose-replace-data.h"

#include <algorithm>
#include <map>
#include <string>
#include <string>

#include "base/logging.h"
#include "speech/portable/fst/compact/const_accumulator_data.h"
#include "speech/portable/fst/fst_image_check.h"

namespace nlp_fst {
namespace {

// OpenFst numbers the four label types without gaps, from 1 (neither) to 4 (both), so a range
// check is enough: 0 and 5 are refused.
bool ValidLabelType(int32 type) {
  return type >= REPLACE_LABEL_NEITHER && type <= REPLACE_LABEL_BOTH;
}

}  // namespace

// Returns false as soon as the stream or a part fails, which can leave a partial block behind. The
// class FSTs go out without their labels, so parts.class_fsts must follow the order of
// parts.labels and leave out the root, as the reader pairs them by position.
bool WriteComposeReplaceData(std::ostream& strm, const FstWriteOptions& opts,
                             const ComposeReplaceParts& parts) {
  // Without a header here, the reader needs one from its caller, since the version in it governs
  // how the body is read.
  if (opts.write_header) {
    FstHeader hdr;
    hdr.SetFstType(kComposeReplaceDataType);
    hdr.SetArcType(StdArc::Type());
    hdr.SetVersion(kComposeReplaceDataVersion);
    hdr.SetProperties(0);
    hdr.SetFlags(0);
    hdr.Write(strm, opts.source);
  }
  WriteType(strm, parts.root);
  WriteType(strm, static_cast<int64>(parts.labels->size()));
  for (const int32 label : *parts.labels) WriteType(strm, label);
  if (!strm) return false;
  parts.cache_store->Write(strm);
  parts.compose_state_table->Write(strm);
  parts.replace_state_table->Write(strm);
  // One look at the stream covers the three writes above.
  if (!strm) return false;
  WriteType(strm, static_cast<int32>(parts.opts->call_label_type));
  WriteType(strm, static_cast<int32>(parts.opts->return_label_type));
  WriteType(strm, static_cast<int64>(parts.opts->call_output_label));
  WriteType(strm, static_cast<int64>(parts.opts->return_label));
  FstWriteOptions fopts(opts);
  // Each class FST keeps its own header whatever the caller asked for the block, because the
  // reader loads it through the generic FST reader, which needs the type name.
  fopts.write_header = true;
  fopts.write_isymbols = false;
  fopts.write_osymbols = false;
  for (const Fst<StdArc>* fst : *parts.class_fsts) {
    if (!fst->Write(strm, fopts)) return false;
  }
  // This flag says that an accumulator table follows. The reader expects it from version 4 on.
  WriteType(strm, static_cast<int32>(1));
  const FastLogAccumulator<StdArc>& accumulator = *parts.root_accumulator;
  // The root accumulator must already hold its data; a missing table ends the process here.
  CHECK(accumulator.GetData() != nullptr);
  const speech::ConstFastLogAccumulatorData table(*accumulator.GetData());
  if (!table.Write(strm, opts)) return false;
  return static_cast<bool>(strm);
}

// Fails on short input, a negative count or a repeated label; a count of 0 gives an empty list and
// succeeds. The root is returned as read, without checking that it is among the labels.
bool ReadComposeReplaceLabels(std::istream& strm, int32* root,
                              std::vector<int32>* labels) {
  int64 count = 0;
  ReadType(strm, root);
  ReadType(strm, &count);
  if (!strm || count < 0) return false;
  labels->clear();
  labels->reserve(prewalk_internal::CappedReserve(count));
  // The count is only the file's claim, so the stream is tested after each label and a count that
  // is too large stops at the end of the input.
  for (int64 i = 0; i < count; ++i) {
    int32 label = 0;
    ReadType(strm, &label);
    if (!strm) return false;
    labels->push_back(label);
  }
  // Each label names one FST of the replace FST.
  std::vector<int32> sorted(*labels);
  // Only the copy is sorted, since the class FSTs are matched to the labels in file order. Labels
  // 3, 7, 3 sort to 3, 3, 7, and the equal neighbours make the result false.
  std::sort(sorted.begin(), sorted.end());
  return std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
}

// The caller owns the result, which is null on failure. A header passed in opts is used as it is
// and none is read from the stream.
ComposeReplaceData* ReadComposeReplaceData(std::istream& strm,
                                           const FstReadOptions& opts) {
  FstHeader own;
  if (opts.header == nullptr) {
    if (!own.Read(strm, opts.source)) return nullptr;
    if (own.FstType() != kComposeReplaceDataType) {
      LOG(ERROR) << "ComposeReplaceData::Read: not a compose-replace data "
                    "block: "
                 << own.FstType() << " " << opts.source;
      return nullptr;
    }
  }
  const FstHeader& hdr = opts.header != nullptr ? *opts.header : own;
  CHECK_GE(hdr.Version(), 3);
  int32 root = kNoLabel;
  std::vector<int32> labels;
  if (!ReadComposeReplaceLabels(strm, &root, &labels)) {
    LOG(ERROR) << "ComposeReplaceData::Read: read failed: " << opts.source;
    return nullptr;
  }
  FstReadOptions bopts(opts);
  // The body reader requires a header, so the one read here is handed on; it outlives the call.
  bopts.header = &hdr;
  return ReadComposeReplaceDataBody(strm, bopts, root, std::move(labels));
}

// Expects the stream just after the labels. Until the release at the end the unique_ptr owns all
// that was read, so an early return frees it.
ComposeReplaceData* ReadComposeReplaceDataBody(std::istream& strm,
                                               const FstReadOptions& opts,
                                               int32 root,
                                               std::vector<int32> labels) {
  CHECK(opts.header != nullptr);
  const int version = opts.header->Version();
  std::unique_ptr<ComposeReplaceData> data(new ComposeReplaceData());
  data->root = root;
  const auto root_at = std::find(labels.begin(), labels.end(), root);
  // The position counts every label, while data->fsts leaves out the root, so it tells where the
  // root belongs in that list: labels 5, 9, 2 with root 9 give 1. A root that is not listed leaves
  // the field at its initial value.
  if (root_at != labels.end()) data->root_position = root_at - labels.begin();
  data->cache_store.reset(ComposeReplaceCacheStore::Read(strm));
  if (!data->cache_store) return nullptr;
  data->compose_state_table.reset(ComposeReplaceStateTable::Read(strm));
  if (!data->compose_state_table) return nullptr;
  data->replace_state_table.reset(ComposeReplaceReplaceTable::Read(strm));
  if (!data->replace_state_table) return nullptr;
  int32 call_label_type = 0, return_label_type = 0;
  int64 call_output_label = 0, return_label = 0;
  ReadType(strm, &call_label_type);
  ReadType(strm, &return_label_type);
  ReadType(strm, &call_output_label);
  ReadType(strm, &return_label);
  // A label type outside OpenFst's four would reach the replace FST's
  // switches unhandled.
  if (!strm || !ValidLabelType(call_label_type) ||
      !ValidLabelType(return_label_type)) {
    LOG(ERROR) << "ComposeReplaceData::Read: read failed: " << opts.source;
    return nullptr;
  }
  ComposeReplaceOptions& ropts = data->opts;
  ropts.root = root;
  ropts.call_label_type = static_cast<ReplaceLabelType>(call_label_type);
  ropts.return_label_type = static_cast<ReplaceLabelType>(return_label_type);
  ropts.call_output_label = static_cast<int32>(call_output_label);
  ropts.return_label = static_cast<int32>(return_label);

  FstReadOptions fopts(opts.source);
  // With no header passed in, each class FST is read with its own.
  fopts.header = nullptr;
  fopts.isymbols = nullptr;
  fopts.osymbols = nullptr;
  for (const int32 label : labels) {
    if (label == root) continue;
    std::unique_ptr<Fst<StdArc>> fst;
    // A version 1 block holds no class FSTs: every class label still gets its entry, but with a
    // null FST.
    if (version >= 2) {
      // This check works on the raw stream and must come before the read; the property check below
      // needs the loaded FST.
      if (!speech::internal::FstCountsFit(strm)) {
        LOG(ERROR) << "ComposeReplaceData::Read: damaged class FST: " << opts.source;
        return nullptr;
      }
      fst.reset(Fst<StdArc>::Read(strm, fopts));
      if (!fst) return nullptr;
      if (!speech::internal::PropertyClaimsHold(*fst)) {
        LOG(ERROR) << "ComposeReplaceData::Read: damaged class FST: " << opts.source;
        return nullptr;
      }
    }
    data->fsts.emplace_back(label, std::move(fst));
  }
  // Older blocks end before this point. For them, and for a flag of 0, root_accumulator stays
  // null.
  if (version >= 4) {
    int32 flag = 0;
    ReadType(strm, &flag);
    if (!strm) {
      LOG(ERROR) << "ComposeReplaceData::Read: read failed: " << opts.source;
      return nullptr;
    }
    if (flag != 0) {
      std::shared_ptr<speech::ConstFastLogAccumulatorData> table(
          speech::ConstFastLogAccumulatorData::Read(strm, opts));
      if (!table) return nullptr;
      // The accumulator works on the stored table, so nothing is summed from the root FST here.
      data->root_accumulator.reset(new FastLogAccumulator<StdArc>(table));
    }
  }
  return data.release();
}

// For each FST, one more than the highest state that the stored tuples and call stacks name, or 0
// if they name none. Ids start at 1, so slot 0 stays 0. A tuple at state 4 of FST 2 and a return
// to its state 7 give bounds[2] = 8. Ids out of range and negative states are passed over, not
// reported.
std::vector<int64> StoredStateBounds(
    const ComposeReplaceReplaceTable& replace_state_table, size_t num_fsts) {
  std::vector<int64> bounds(num_fsts + 1, 0);
  const auto note = [&](int64 fst_id, int64 state) {
    if (fst_id >= 1 && fst_id <= static_cast<int64>(num_fsts) && state >= 0) {
      bounds[fst_id] = std::max(bounds[fst_id], state + 1);
    }
  };
  const auto& tuples = replace_state_table.tuples();
  for (int32 k = 0; k < tuples.Size(); ++k) {
    note(tuples.Entry(k).fst_id, tuples.Entry(k).fst_state);
  }
  const auto& prefixes = replace_state_table.prefixes();
  for (int64 k = 0; k < prefixes.Size(); ++k) {
    // A call stack also names states: the one where each call continues after its return.
    for (const auto& entry : prefixes.Entry(k).prefix_) {
      note(entry.fst_id, entry.nextstate);
    }
  }
  return bounds;
}

// Checks every stored id against what it refers to, so that later lookups stay in range; the first
// misfit is logged and ends the check. The list must hold all FSTs, the root included, in id order
// and none null. Each stage sets the limit for the next: FST states bound the replace tuples,
// those bound the composed states, and those bound the cached arcs.
bool StoredPartsFit(const ComposeReplaceCacheStore& cache_store,
                    const ComposeReplaceStateTable& compose_state_table,
                    const ComposeReplaceReplaceTable& replace_state_table,
                    const FastLogAccumulator<StdArc>* root_accumulator,
                    int64 left_states, const ComposeReplaceFstList& fsts) {
  const auto fail = [](const char* what) {
    LOG(ERROR) << "ComposeReplaceFst::Read: stored " << what
               << " out of range";
    return false;
  };
  const int64 num_fsts = static_cast<int64>(fsts.size());
  std::vector<int64> num_states(num_fsts + 1, 0);
  for (int64 i = 0; i < num_fsts; ++i) {
    num_states[i + 1] = CountStates(*fsts[i].second);
  }
  const auto valid_state = [&](int64 fst_id, int64 state) {
    return fst_id >= 1 && fst_id <= num_fsts && state >= 0 &&
           state < num_states[fst_id];
  };
  const int64 root_id = replace_state_table.RootFstId();
  // The range test comes first because root_id then indexes num_states. The stored root state
  // count must match exactly, as it enters the number of replace states below.
  if (root_id < 1 || root_id > num_fsts ||
      replace_state_table.RootStateCount() != num_states[root_id]) {
    return fail("root FST");
  }
  const auto& tuples = replace_state_table.tuples();
  const auto& prefixes = replace_state_table.prefixes();
  for (int32 k = 0; k < tuples.Size(); ++k) {
    const auto& tuple = tuples.Entry(k);
    if (tuple.prefix_id < 0 || tuple.prefix_id >= prefixes.Size() ||
        !valid_state(tuple.fst_id, tuple.fst_state)) {
      return fail("replace state");
    }
  }
  // Prefix 0 is the empty call stack of the root's own states; every other
  // prefix has a call to return from.
  for (int64 k = 0; k < prefixes.Size(); ++k) {
    // Fails if prefix 0 has a call or a later prefix has none: depth 2 at k = 0 and depth 0 at k =
    // 3 are both refused, depth 1 at k = 3 passes.
    if (prefixes.Entry(k).Depth() == 0 ? k != 0 : k == 0) {
      return fail("call stack");
    }
    for (const auto& entry : prefixes.Entry(k).prefix_) {
      if (!valid_state(entry.fst_id, entry.nextstate)) {
        return fail("call stack");
      }
    }
  }
  // The root's own states need no tuple and are counted apart: 10 root states and 4 tuples allow
  // replace states 0 to 13.
  const int64 replace_states =
      static_cast<int64>(replace_state_table.RootStateCount()) + tuples.Size();
  const int64 composed_states = compose_state_table.Size();
  for (int32 k = 0; k < composed_states; ++k) {
    const auto& tuple = compose_state_table.Tuple(k);
    if (tuple.StateId1() < 0 || tuple.StateId1() >= left_states ||
        tuple.StateId2() < 0 || tuple.StateId2() >= replace_states) {
      return fail("composed state");
    }
  }
  const auto& shared = *cache_store.shared();
  for (int32 s = 0; s < shared.VectorSize(); ++s) {
    const auto* state = shared.GetState(s);
    // A null entry is a state that was not stored.
    if (state == nullptr) continue;
    if (s >= composed_states) return fail("cached state");
    for (size_t a = 0; a < state->NumArcs(); ++a) {
      const StdArc::StateId next = state->GetArc(a).nextstate;
      // An arc may lead to a state that is not expanded yet, but that state needs its tuple: with
      // 5 composed states, 4 passes and 5 fails.
      if (next < 0 || next >= composed_states) return fail("cached arc");
    }
  }
  if (root_accumulator != nullptr) {
    // A state's run of cumulative weights has NumArcs / period + 1 entries.
    const FastLogAccumulatorData& data = *root_accumulator->GetData();
    const Fst<StdArc>& root = *fsts[root_id - 1].second;
    // The table and the root may differ in length; only states that both have are checked.
    const int64 positions =
        std::min<int64>(data.NumPositions(), num_states[root_id]);
    for (int64 s = 0; s < positions; ++s) {
      const int64 pos = data.WeightPositions()[s];
      // A negative position marks a state without a stored run.
      if (pos < 0) continue;
      // The period is tested before it divides. A state with 25 arcs, period 10 and position 40
      // uses entries 40, 41 and 42, so the table needs at least 43 weights.
      if (data.ArcPeriod() < 1 ||
          pos + static_cast<int64>(root.NumArcs(s)) / data.ArcPeriod() >=
              data.NumWeights()) {
        return fail("accumulator run");
      }
    }
  }
  return true;
}

namespace {

// The map is made on first use, so registrations from static initializers work in whatever order
// the files are initialized. It is never deleted and stays valid during exit.
std::map<std::string, ComposeStateTableGetter>& StateTableGetters() {
  static auto* getters = new std::map<std::string, ComposeStateTableGetter>();
  return *getters;
}

}  // namespace

// Registrations run at load time, before any lookup.
bool RegisterComposeStateTableGetter(const std::string& type,
                                     ComposeStateTableGetter getter) {
  // The first getter for a type stays; a second registration changes nothing and returns false.
  return StateTableGetters().emplace(type, getter).second;
}

// Returns null for a type without a getter. The match is by type name alone, so a getter must be
// registered under the name of the type it expects.
const ComposeReplaceStateTable* GetComposeReplaceStateTable(const Fst<StdArc>& fst) {
  const auto& getters = StateTableGetters();
  const auto it = getters.find(fst.Type());
  return it == getters.end() ? nullptr : it->second(fst);
}

}  // namespace nlp_fst
