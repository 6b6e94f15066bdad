// Valid HMM-list, transform and acoustic-model files, written by the model
// writers: fixtures for tests and the seeds of the container fuzzer.
#ifndef SPEECH_VESKO3_ACOUSTIC_MODEL_TESTING_MODEL_SEEDS_H_
#define SPEECH_VESKO3_ACOUSTIC_MODEL_TESTING_MODEL_SEEDS_H_

#include <string>
#include <vector>

namespace vesko {
namespace testing {

struct ModelFileSeed {
  enum Kind { kHmmList, kLintrans, kFloatModel, kQuantizedModel };
  std::string name;
  Kind kind;
  std::string bytes;
};

std::vector<ModelFileSeed> ModelFileSeeds();

}  // namespace testing
}  // namespace vesko

#endif  // SPEECH_VESKO3_ACOUSTIC_MODEL_TESTING_MODEL_SEEDS_H_
