// Test support: a kefo inference log that counts the steps a logging runner
// records and keeps nothing else. Header only.
#ifndef SPEECH_VESKO3_LSTM_TESTING_STEP_COUNTING_LOG_H_
#define SPEECH_VESKO3_LSTM_TESTING_STEP_COUNTING_LOG_H_

#include "speech/kefo/engines/net/inference_log.h"

namespace vesko {
namespace lstm_testing {

class StepCountingLog : public kefo::InferenceLog,
                        public kefo::InferenceStepLog,
                        public kefo::LayerLog {
 public:
  kefo::InferenceStepLog* AddStep() override {
    ++steps;
    return this;
  }
  kefo::LayerLog* AddLayerLog() override { return this; }
  void SetStep(int) override {}
  void LogRange(int, const float*, int) override {}
  void AddOutput(float) override {}
  void SetLayerId(int) override {}
  void SetInputId(int) override {}
  int steps = 0;
};

}  // namespace lstm_testing
}  // namespace vesko

#endif  // SPEECH_VESKO3_LSTM_TESTING_STEP_COUNTING_LOG_H_
