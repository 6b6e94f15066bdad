// The narrow interface through which the kefo engine runs TensorFlow Lite
// models: the model built from a flatbuffer, the operator resolver, the
// interpreter builder and the interpreter calls the bridge makes, with the
// shapes TensorFlow Lite gives them. Everything goes through one backend;
// this build has none (the absent backend builds no model), and a backend
// over a real TensorFlow Lite can be installed without touching the bridge.
#ifndef SPEECH_KEFO_TFLITE_TFLITE_API_H_
#define SPEECH_KEFO_TFLITE_TFLITE_API_H_

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kefo_tflite {

enum TfLiteStatus { kTfLiteOk = 0, kTfLiteError = 1 };

// Tensor element types, in TensorFlow Lite's numbering.
enum TfLiteType {
  kTfLiteNoType = 0,
  kTfLiteFloat32 = 1,
  kTfLiteInt32 = 2,
  kTfLiteUInt8 = 3,
  kTfLiteInt64 = 4,
  kTfLiteString = 5,
  kTfLiteBool = 6,
  kTfLiteInt16 = 7,
  kTfLiteComplex64 = 8,
  kTfLiteInt8 = 9,
};

// A shape: `size` dimensions in `data`. The storage belongs to the tensor.
struct TfLiteIntArray {
  int size = 0;
  int* data = nullptr;
};

// One tensor of an interpreter. The interpreter owns the data and dims;
// both stay valid until the next ResizeInputTensor / AllocateTensors.
struct TfLiteTensor {
  TfLiteType type = kTfLiteNoType;
  void* data = nullptr;
  size_t bytes = 0;
  const char* name = nullptr;
  TfLiteIntArray* dims = nullptr;
};

// Builtin operator codes, in TensorFlow Lite's numbering (those the
// engine registers).
enum BuiltinOperator {
  BuiltinOperator_ADD = 0,
  BuiltinOperator_CONV_2D = 3,
  BuiltinOperator_EMBEDDING_LOOKUP = 7,
  BuiltinOperator_FULLY_CONNECTED = 9,
  BuiltinOperator_LSTM = 16,
  BuiltinOperator_MAX_POOL_2D = 17,
  BuiltinOperator_RESHAPE = 22,
  BuiltinOperator_RNN = 24,
  BuiltinOperator_SOFTMAX = 25,
  BuiltinOperator_SVDF = 27,
  BuiltinOperator_TANH = 28,
  BuiltinOperator_UNIDIRECTIONAL_SEQUENCE_RNN = 35,
  BuiltinOperator_UNIDIRECTIONAL_SEQUENCE_LSTM = 44,
  BuiltinOperator_BIDIRECTIONAL_SEQUENCE_RNN = 46,
  BuiltinOperator_LOG_SOFTMAX = 50,
  BuiltinOperator_BIDIRECTIONAL_SEQUENCE_LSTM = 52,
  BuiltinOperator_CUSTOM = 32,
};

// An operator kernel as the backend provides it; opaque to the bridge.
struct TfLiteRegistration {
  int32_t builtin_code = BuiltinOperator_CUSTOM;
  const char* custom_name = nullptr;
  const void* kernel = nullptr;
};

class ErrorReporter {
 public:
  virtual ~ErrorReporter() = default;
  virtual int Report(const char* format, va_list args) = 0;
  int Report(const char* format, ...);
};

// The reporter interpreters use unless given another: writes to stderr.
ErrorReporter* DefaultErrorReporter();

class OpResolver {
 public:
  virtual ~OpResolver() = default;
  virtual const TfLiteRegistration* FindOp(BuiltinOperator op, int version) const = 0;
  virtual const TfLiteRegistration* FindOp(const char* op, int version) const = 0;
};

// An operator set filled by registration calls; it keeps them in order.
class MutableOpResolver : public OpResolver {
 public:
  struct Entry {
    bool custom = false;
    BuiltinOperator code = BuiltinOperator_CUSTOM;
    std::string name;
    const TfLiteRegistration* registration = nullptr;
    int min_version = 1;
    int max_version = 1;
  };

  const TfLiteRegistration* FindOp(BuiltinOperator op, int version) const override;
  const TfLiteRegistration* FindOp(const char* op, int version) const override;
  void AddBuiltin(BuiltinOperator op, const TfLiteRegistration* registration,
                  int min_version = 1, int max_version = 1);
  void AddCustom(const char* name, const TfLiteRegistration* registration,
                 int min_version = 1, int max_version = 1);
  // The registrations, in the order they were added.
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// The backend's kernels: the builtin kernel for a code, and the custom
// kernels by the kernel's name ("layer_norm_lstm", ...). Never null.
namespace ops {
const TfLiteRegistration* BuiltinKernel(BuiltinOperator op);
const TfLiteRegistration* CustomKernel(const char* kernel_name);
}  // namespace ops

// The root of a flatbuffer model; opaque outside the backend.
struct Model;

class FlatBufferModel {
 public:
  virtual ~FlatBufferModel() = default;
  // Builds a model over `buffer` (not copied: it must outlive the model).
  // Null when the bytes are no model; errors go to `reporter`.
  static std::unique_ptr<FlatBufferModel> BuildFromBuffer(const char* buffer, size_t buffer_size,
                                                          ErrorReporter* reporter);
  // The same after the flatbuffer verifier has accepted the bytes.
  static std::unique_ptr<FlatBufferModel> VerifyAndBuildFromBuffer(const char* buffer,
                                                                   size_t buffer_size,
                                                                   ErrorReporter* reporter);
  virtual const Model* GetModel() const = 0;
};

class Interpreter {
 public:
  virtual ~Interpreter() = default;
  virtual const std::vector<int>& inputs() const = 0;
  virtual const std::vector<int>& outputs() const = 0;
  virtual const std::vector<int>& variables() const = 0;
  virtual size_t tensors_size() const = 0;
  // Null for an index outside 0 .. tensors_size() - 1.
  virtual TfLiteTensor* tensor(int tensor_index) = 0;
  virtual TfLiteStatus ResizeInputTensor(int tensor_index, const std::vector<int>& dims) = 0;
  virtual TfLiteStatus AllocateTensors() = 0;
  virtual TfLiteStatus ResetVariableTensors() = 0;
  virtual TfLiteStatus Invoke() = 0;
};

class InterpreterBuilder {
 public:
  InterpreterBuilder(const Model* model, const OpResolver& op_resolver,
                     ErrorReporter* error_reporter = DefaultErrorReporter());
  // Leaves the interpreter's thread count at its default.
  TfLiteStatus operator()(std::unique_ptr<Interpreter>* interpreter);

 private:
  const Model* model_;
  const OpResolver& op_resolver_;
  ErrorReporter* error_reporter_;
};

// What carries out the calls above.
class Backend {
 public:
  virtual ~Backend() = default;
  // True when the bytes are a well-formed flatbuffer model.
  virtual bool VerifyModel(const char* buffer, size_t size, ErrorReporter* reporter) = 0;
  virtual std::unique_ptr<FlatBufferModel> BuildModel(const char* buffer, size_t size,
                                                      ErrorReporter* reporter) = 0;
  virtual std::unique_ptr<Interpreter> BuildInterpreter(const Model* model,
                                                        const OpResolver& resolver,
                                                        ErrorReporter* reporter) = 0;
  virtual const TfLiteRegistration* BuiltinKernel(BuiltinOperator op) = 0;
  virtual const TfLiteRegistration* CustomKernel(const char* kernel_name) = 0;
};

// The backend in use; the absent one unless another was installed.
Backend* GetBackend();
// Installs `backend` (not owned; null restores the absent one) and returns
// the one it replaces. Not synchronized: install before any model loads.
Backend* SetBackend(Backend* backend);

}  // namespace kefo_tflite

#endif  // SPEECH_KEFO_TFLITE_TFLITE_API_H_
