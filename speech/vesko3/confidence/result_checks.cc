/*
 * Validates time order in two places: between results, through a ResultTimes the caller carries
 * from call to call, and between segments inside one alignment. Both stop at the first violation.
 */
#include "speech/vesko3/confidence/result_checks.h"

namespace vesko {

Res ValidateResultTimes(ResultTimes* times, const RecognitionResult& result,
                        bool first) {
  if (!result.has_start_time_usec()) {
    return Res(BAD_RECO_RESULT, "Result missing start time");
  }
  if (!result.has_end_time_usec()) {
    return Res(BAD_RECO_RESULT, "Result missing end time");
  }
  const int64_t start = result.start_time_usec();
  const int64_t end = result.end_time_usec();
  if (start < 0 || end < 0) {
    return Res(BAD_RECO_RESULT, "Result has negative time");
  }
  if (end < start) {
    return Res(BAD_RECO_RESULT, "Result end time/start time out of order");
  }
  // A first result ignores whatever *times held before.
  if (first) {
    times->start = start;
  } else if (start < times->last_end) {
    return Res(BAD_RECO_RESULT, "Result times overlap");
  }
  // Reached only when every check has passed, so a rejected result leaves *times unchanged.
  times->last_end = end;
  return Res::OK();
}

Res ValidateSegments(const speech::Alignment& alignment) {
  int64_t previous_end = 0;
  for (const speech::Segment& s : alignment.segments()) {
    if (s.start < 0 || s.end < 0) {
      return Res(BAD_ALIGNMENTS, "start or end of segment < 0");
    }
    // Ranges may touch or be empty: after {0, 10}, {10, 10} passes but {9, 20} fails.
    if (s.start < previous_end || s.end < s.start) {
      return Res(BAD_ALIGNMENTS, "segments are not in sequence.");
    }
    previous_end = s.end;
  }
  return Res::OK();
}

}  // namespace vesko
