// Test support: a model parsed in place from bytes held with it.
#ifndef SPEECH_VESKO3_ACOUSTIC_MODEL_TESTING_LOADED_MODEL_H_
#define SPEECH_VESKO3_ACOUSTIC_MODEL_TESTING_LOADED_MODEL_H_

#include <memory>
#include <string>

#include "base/logging.h"
#include "speech/portable/mirrordata/testing/payload_writers.h"

namespace vesko {
namespace testing {

// Model is one of the acoustic-model classes; the bytes outlive it.
template <typename Model>
struct LoadedModel {
  explicit LoadedModel(const std::string& file)
      : bytes(file), model(std::make_unique<Model>()) {
    CHECK(model->InitFromData(bytes.data(), bytes.size()))
        << "test model does not load";
  }
  ~LoadedModel() { model.reset(); }

  mirrordata::testing::AlignedBytes bytes;
  std::unique_ptr<Model> model;
};

}  // namespace testing
}  // namespace vesko

#endif  // SPEECH_VESKO3_ACOUSTIC_MODEL_TESTING_LOADED_MODEL_H_
