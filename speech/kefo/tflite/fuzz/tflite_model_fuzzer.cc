// Feeds arbitrary file contents to the TensorFlow Lite model loader through
// its entry point, LoadTfLiteModel over a file, with the backend this build
// carries. Whatever the bytes, loading must return (a model or null) and
// leave the buffer holder owning exactly the file's bytes when it read them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "speech/kefo/tflite/tflite_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::WriteInput("model.tflite", data, size);
  kefo::TfLiteModelBuffer buffer;
  auto model = kefo::LoadTfLiteModel(path, &buffer);
  fuzz::Require(buffer == nullptr || buffer->size() == size);
  if (model != nullptr) fuzz::Require(model->GetModel() != nullptr);
  return 0;
}
