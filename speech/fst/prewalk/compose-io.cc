/*
 * Bounds checks that ComposeIOFst::Read applies to stored data, first to the reachability data
 * while still in the stream, then to the loaded cache store and state table.
 */
#include "speech/fst/prewalk/compose-io.h"

namespace nlp_fst {
namespace compose_io_internal {

bool ReachableDataFits(std::istream& strm, int64 num_states) {
  const std::streamoff start = strm.tellg();
  // Without a stream position there is no length to measure, so the check is skipped.
  if (start < 0) return true;
  strm.seekg(0, std::ios::end);
  const std::streamoff end = strm.tellg();
  strm.seekg(start);
  if (!strm || end < start) return false;
  speech::internal::StreamRange range(strm, start, end);
  const bool fits = speech::internal::ReachableDataFits(&range, num_states);
  // Clearing comes first because seekg does nothing on a stream whose fail bit is set.
  strm.clear();
  strm.seekg(start);
  return fits && static_cast<bool>(strm);
}

bool StoredPartsFit(const ComposeIoCacheStore& store, const ComposeIoStateTable& table,
                    int64 states1, int64 states2) {
  const auto fail = [](const char* what) {
    LOG(ERROR) << "ComposeIOFst::Read: stored " << what << " out of range";
    return false;
  };
  const int64 tuples = table.Size();
  for (StdArc::StateId s = 0; s < tuples; ++s) {
    const auto& tuple = table.Tuple(s);
    if (tuple.StateId1() < 0 || tuple.StateId1() >= states1 || tuple.StateId2() < 0 ||
        tuple.StateId2() >= states2) {
      return fail("composed state");
    }
  }
  const auto& shared = *store.shared();
  for (StdArc::StateId s = 0; s < shared.VectorSize(); ++s) {
    const auto* state = shared.GetState(s);
    if (state == nullptr) continue;
    // Empty slots past the table are allowed, but with 5 tuples a state in slot 5 is rejected, as
    // is an arc to 5 or -1.
    if (s >= tuples) return fail("cached state");
    for (size_t a = 0; a < state->NumArcs(); ++a) {
      const StdArc::StateId next = state->GetArc(a).nextstate;
      if (next < 0 || next >= tuples) return fail("cached arc");
    }
  }
  return true;
}

}  // namespace compose_io_internal
}  // namespace nlp_fst
