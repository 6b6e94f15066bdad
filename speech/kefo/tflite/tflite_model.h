// Loading TensorFlow Lite models for the kefo engine, and the operator set
// they may use.
//
// Model files are stored scrambled: every byte is the model byte XOR
// kModelByteMask. The mask only keeps the files from reading as plain
// flatbuffers; it is obfuscation, not protection.
#ifndef SPEECH_KEFO_TFLITE_TFLITE_MODEL_H_
#define SPEECH_KEFO_TFLITE_TFLITE_MODEL_H_

#include <cstdarg>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "speech/kefo/tflite/tflite_api.h"

// A build setting (KEFO_TFLITE_MODEL_MASK), shared by the loader and by the
// tool that prepares model files.
#ifndef KEFO_TFLITE_MODEL_MASK
#define KEFO_TFLITE_MODEL_MASK 0x5A
#endif

namespace kefo_tflite {
namespace ops {

// The operators kefo's TensorFlow Lite models use, each for version 1.
class KefoCompatibilityOpResolver : public MutableOpResolver {
 public:
  KefoCompatibilityOpResolver();
};

}  // namespace ops
}  // namespace kefo_tflite

namespace kefo {

inline constexpr unsigned char kModelByteMask =
    static_cast<unsigned char>(KEFO_TFLITE_MODEL_MASK);

// Scrambles or unscrambles (the same operation) `size` bytes in place.
void ApplyModelByteMask(char* data, size_t size);

// The holder of a model's bytes; it must outlive the model and every runner
// built from it.
using TfLiteModelBuffer = std::unique_ptr<std::vector<char>>;

// Reports TensorFlow Lite's model-building errors to the log at ERROR.
class LoggingErrorReporter : public kefo_tflite::ErrorReporter {
 public:
  using kefo_tflite::ErrorReporter::Report;
  // Formats into 2048 bytes (longer texts are cut) and logs; returns the
  // length the formatting produced.
  int Report(const char* format, va_list args) override;

  // The process-wide instance, created on first use.
  static LoggingErrorReporter* Get();
};

// Reads and unscrambles the file at `path` into a new buffer held by
// `*buffer_holder` (replacing the one it held) and builds the model over
// it. Null, with "Failed to load the model at <path>" logged, when the file
// cannot be read or its bytes are no model.
std::unique_ptr<kefo_tflite::FlatBufferModel> LoadTfLiteModel(const std::string& path,
                                                              TfLiteModelBuffer* buffer_holder);

std::unique_ptr<kefo_tflite::ops::KefoCompatibilityOpResolver> CreateOpResolver();

}  // namespace kefo

#endif  // SPEECH_KEFO_TFLITE_TFLITE_MODEL_H_
