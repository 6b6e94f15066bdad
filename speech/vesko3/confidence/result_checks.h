// Checks that guard joining consecutive recognition results.
#ifndef SPEECH_VESKO3_CONFIDENCE_RESULT_CHECKS_H_
#define SPEECH_VESKO3_CONFIDENCE_RESULT_CHECKS_H_

#include <cstdint>

#include "speech/common/status.h"
#include "speech/decoder/common/alignment.h"
#include "speech/vesko3/api/recognizer.pb.h"

namespace vesko {

// Times of the results checked so far, in microseconds.
struct ResultTimes {
  int64_t start = 0;     // start of the first result
  int64_t last_end = 0;  // end of the latest result
};

// The result's times must be present, non-negative and ordered, and must not
// overlap the results before it. Failures are BAD_RECO_RESULT.
Res ValidateResultTimes(ResultTimes* times, const RecognitionResult& result,
                        bool first);

// The segments must have non-negative frames and follow one another without
// overlap. Failures are BAD_ALIGNMENTS.
Res ValidateSegments(const speech::Alignment& alignment);

}  // namespace vesko

#endif  // SPEECH_VESKO3_CONFIDENCE_RESULT_CHECKS_H_
