/*
 * Turns a masked model file into a verified TensorFlow Lite model and supplies the operator set
 * and error reporter that go with it. LoadTfLiteModel reads the whole file into the caller's
 * buffer, undoes the byte mask in place and builds the model over those bytes, so the buffer has
 * to stay as it is while the model is in use. Every failure on that path ends in LoadFailed, which
 * logs the path and returns null.
 */
#include "speech/kefo/tflite/tflite_model.h"

#include <sys/stat.h>
#include <cstdio>
#include <utility>

#include "base/logging.h"

namespace kefo_tflite {
namespace ops {

KefoCompatibilityOpResolver::KefoCompatibilityOpResolver() {
  static constexpr BuiltinOperator kBuiltins[] = {
      BuiltinOperator_FULLY_CONNECTED,
      BuiltinOperator_SOFTMAX,
      BuiltinOperator_LOG_SOFTMAX,
      BuiltinOperator_EMBEDDING_LOOKUP,
      BuiltinOperator_SVDF,
      BuiltinOperator_RNN,
      BuiltinOperator_LSTM,
      BuiltinOperator_UNIDIRECTIONAL_SEQUENCE_RNN,
      BuiltinOperator_UNIDIRECTIONAL_SEQUENCE_LSTM,
      BuiltinOperator_BIDIRECTIONAL_SEQUENCE_RNN,
      BuiltinOperator_BIDIRECTIONAL_SEQUENCE_LSTM,
      BuiltinOperator_ADD,
      BuiltinOperator_RESHAPE,
      BuiltinOperator_CONV_2D,
      BuiltinOperator_MAX_POOL_2D,
      BuiltinOperator_TANH,
  };
  // Version 1 is both the lowest and the highest accepted here, so a model that asks for version 2
  // of an operator finds no kernel.
  for (BuiltinOperator op : kBuiltins) AddBuiltin(op, BuiltinKernel(op), 1, 1);
  AddCustom("LayerNormLstm", CustomKernel("layer_norm_lstm"), 1, 1);
  AddCustom("Relu1", CustomKernel("relu1"), 1, 1);
  AddCustom("SparseOutputFullyConnected", CustomKernel("sparse_output_fully_connected"), 1, 1);
}

}  // namespace ops
}  // namespace kefo_tflite

namespace kefo {
namespace {

std::unique_ptr<kefo_tflite::FlatBufferModel> LoadFailed(const std::string& path) {
  LOG(ERROR) << "Failed to load the model at " << path;
  return nullptr;
}

}  // namespace

// XOR is its own inverse, so the same call masks and unmasks.
void ApplyModelByteMask(char* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    data[i] = static_cast<char>(static_cast<unsigned char>(data[i]) ^ kModelByteMask);
  }
}

int LoggingErrorReporter::Report(const char* format, va_list args) {
  char buffer[2048];
  const int n = std::vsnprintf(buffer, sizeof(buffer), format, args);
  // A negative result is a formatting error, after which the buffer may not hold a usable string.
  // Longer text is cut at 2047 characters, yet n is still its full length.
  LOG(ERROR) << (n < 0 ? "" : buffer);
  return n;
}

LoggingErrorReporter* LoggingErrorReporter::Get() {
  // Created once and not deleted, so the pointer stays valid even during static destruction.
  static LoggingErrorReporter* reporter = new LoggingErrorReporter;
  return reporter;
}

std::unique_ptr<kefo_tflite::FlatBufferModel> LoadTfLiteModel(const std::string& path,
                                                              TfLiteModelBuffer* buffer_holder) {
  // Opening a FIFO with no writer would block: only a regular file is opened.
  struct stat named;
  if (stat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return LoadFailed(path);
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return LoadFailed(path);
  // A directory opens too, and reports an end offset of LONG_MAX.
  struct stat info;
  // The stat above looked at the path, this one at the file actually opened, in case the path
  // changed in between.
  if (fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode)) {
    std::fclose(file);
    return LoadFailed(path);
  }
  long size = -1;
  if (std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
  if (size < 0 || std::fseek(file, 0, SEEK_SET) != 0) {
    std::fclose(file);
    return LoadFailed(path);
  }
  *buffer_holder = std::make_unique<std::vector<char>>(static_cast<size_t>(size), '\0');
  std::vector<char>& bytes = **buffer_holder;
  // An empty file skips fread and still goes on to the verifier with size 0.
  const size_t read = bytes.empty() ? 0 : std::fread(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
  if (read != bytes.size()) return LoadFailed(path);
  ApplyModelByteMask(bytes.data(), bytes.size());
  // The file carries no length or checksum, so the flatbuffer verifier
  // checks the bytes before anything reads them as a model.
  std::unique_ptr<kefo_tflite::FlatBufferModel> model =
      kefo_tflite::FlatBufferModel::VerifyAndBuildFromBuffer(bytes.data(), bytes.size(),
                                                             LoggingErrorReporter::Get());
  if (model == nullptr || model->GetModel() == nullptr) return LoadFailed(path);
  return model;
}

std::unique_ptr<kefo_tflite::ops::KefoCompatibilityOpResolver> CreateOpResolver() {
  return std::make_unique<kefo_tflite::ops::KefoCompatibilityOpResolver>();
}

}  // namespace kefo
