// A stand-in TensorFlow Lite backend for tests: models described in code,
// interpreters over plain tensors whose Invoke is a fixed arithmetic rule.
//
// Invoke, with s the sum of every float input tensor's values:
//   every float variable value v becomes 0.5 * v + s + 1;
//   every other variable's bytes are incremented;
//   output value j of every float output tensor becomes
//     j + the sum of the first values of the float variables.
#ifndef SPEECH_KEFO_TFLITE_TESTING_FAKE_TFLITE_BACKEND_H_
#define SPEECH_KEFO_TFLITE_TESTING_FAKE_TFLITE_BACKEND_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "speech/kefo/tflite/tflite_api.h"

namespace kefo_tflite {
namespace testing {

struct FakeTensorDesc {
  std::string name;
  TfLiteType type = kTfLiteFloat32;
  std::vector<int> dims;
};

struct FakeModelDesc {
  std::vector<FakeTensorDesc> tensors;
  std::vector<int> inputs;
  std::vector<int> outputs;
  std::vector<int> variables;
  // Operators the interpreter builder must find in the resolver.
  std::vector<BuiltinOperator> builtin_ops;
  std::vector<std::string> custom_ops;
  // A model that builds but has no flatbuffer root.
  bool no_root = false;
};

class FakeInterpreter : public Interpreter {
 public:
  explicit FakeInterpreter(const FakeModelDesc& desc);

  const std::vector<int>& inputs() const override { return desc_.inputs; }
  const std::vector<int>& outputs() const override { return desc_.outputs; }
  const std::vector<int>& variables() const override { return desc_.variables; }
  size_t tensors_size() const override { return tensors_.size(); }
  TfLiteTensor* tensor(int tensor_index) override;
  TfLiteStatus ResizeInputTensor(int tensor_index, const std::vector<int>& dims) override;
  TfLiteStatus AllocateTensors() override;
  TfLiteStatus ResetVariableTensors() override;
  TfLiteStatus Invoke() override;

  void set_fail_invoke(bool fail) { fail_invoke_ = fail; }
  int allocate_calls() const { return allocate_calls_; }
  int resize_calls() const { return resize_calls_; }
  int invoke_calls() const { return invoke_calls_; }
  int reset_calls() const { return reset_calls_; }

 private:
  struct Tensor {
    std::string name;
    std::vector<int> dims;
    std::vector<int> pending_dims;
    std::vector<double> storage;  // 8-byte aligned bytes
    TfLiteIntArray dims_view;
    TfLiteTensor view;
  };

  FakeModelDesc desc_;
  std::vector<std::unique_ptr<Tensor>> tensors_;
  bool fail_invoke_ = false;
  int allocate_calls_ = 0;
  int resize_calls_ = 0;
  int invoke_calls_ = 0;
  int reset_calls_ = 0;
};

class FakeBackend : public Backend {
 public:
  // Returns the bytes that build `desc`.
  std::string AddModel(const FakeModelDesc& desc);

  bool VerifyModel(const char* buffer, size_t size, ErrorReporter* reporter) override;
  std::unique_ptr<FlatBufferModel> BuildModel(const char* buffer, size_t size,
                                              ErrorReporter* reporter) override;
  std::unique_ptr<Interpreter> BuildInterpreter(const Model* model, const OpResolver& resolver,
                                                ErrorReporter* reporter) override;
  const TfLiteRegistration* BuiltinKernel(BuiltinOperator op) override;
  const TfLiteRegistration* CustomKernel(const char* kernel_name) override;

  // Whether the verifier accepts well-formed bytes (it never accepts others).
  void set_reject_in_verifier(bool reject) { reject_in_verifier_ = reject; }
  int verify_calls() const { return verify_calls_; }
  // The interpreter built last; owned by whoever received it.
  FakeInterpreter* last_interpreter() const { return last_interpreter_; }

 private:
  std::map<std::string, FakeModelDesc> models_;
  std::map<int, std::unique_ptr<TfLiteRegistration>> builtins_;
  std::map<std::string, std::unique_ptr<TfLiteRegistration>> customs_;
  std::vector<std::unique_ptr<std::string>> custom_names_;
  bool reject_in_verifier_ = false;
  int verify_calls_ = 0;
  FakeInterpreter* last_interpreter_ = nullptr;
};

// Installs a FakeBackend for the scope.
class ScopedFakeBackend {
 public:
  ScopedFakeBackend() : previous_(SetBackend(&backend_)) {}
  ~ScopedFakeBackend() { SetBackend(previous_); }
  FakeBackend* operator->() { return &backend_; }
  FakeBackend& get() { return backend_; }

 private:
  FakeBackend backend_;
  Backend* previous_;
};

// Writes `model_bytes` scrambled with the model byte mask, as model files
// are stored; false when the file cannot be written.
bool WriteScrambledModel(const std::string& path, const std::string& model_bytes);

}  // namespace testing
}  // namespace kefo_tflite

#endif  // SPEECH_KEFO_TFLITE_TESTING_FAKE_TFLITE_BACKEND_H_
