// Per-word confidence records of a result's top hypothesis.
#ifndef SPEECH_VESKO3_CONFIDENCE_EXTRACT_CONFIDENCE_H_
#define SPEECH_VESKO3_CONFIDENCE_EXTRACT_CONFIDENCE_H_

#include <string>
#include <vector>

#include "speech/vesko3/api/recognizer.pb.h"

namespace vesko {

struct WordConfidence {
  std::string word;
  double lattice_posterior = 0;
  double confidence = 0;
};

// Appends one record per non-epsilon word of the top hypothesis (the rank-0
// nonspeech hypothesis if there is one, else hypothesis 0). Returns false
// when the hypothesis lacks a word alignment or features, or they do not
// pair up; records appended before the failure stay.
bool ExtractWordConfidences(const RecognitionResult& result,
                            std::vector<WordConfidence>* records);

}  // namespace vesko

#endif  // SPEECH_VESKO3_CONFIDENCE_EXTRACT_CONFIDENCE_H_
