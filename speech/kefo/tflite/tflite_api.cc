/*
 * Routes model building, interpreter building and kernel lookup to the installed backend, or to a
 * built-in one that builds nothing. A caller fills a MutableOpResolver with registrations, builds
 * a FlatBufferModel from bytes and passes its root with the resolver to an InterpreterBuilder,
 * which asks the backend for the interpreter. The backend pointer is process-wide and looked up at
 * each call, so registrations taken before a switch still come from the earlier backend.
 */
#include "speech/kefo/tflite/tflite_api.h"

#include <cstdio>
#include <cstring>

namespace kefo_tflite {
namespace {

class StderrReporter : public ErrorReporter {
 public:
  int Report(const char* format, va_list args) override {
    const int n = std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    return n;
  }
};

// This build carries no TensorFlow Lite: no bytes build a model, so no
// interpreter is ever asked for.
class AbsentBackend : public Backend {
 public:
  // Accepts the bytes so that VerifyAndBuildFromBuffer goes on to BuildModel, whose message gives
  // the real reason for the null result.
  bool VerifyModel(const char*, size_t, ErrorReporter*) override { return true; }
  std::unique_ptr<FlatBufferModel> BuildModel(const char*, size_t,
                                              ErrorReporter* reporter) override {
    if (reporter != nullptr) reporter->Report("TensorFlow Lite is not available in this build.");
    return nullptr;
  }
  std::unique_ptr<Interpreter> BuildInterpreter(const Model*, const OpResolver&,
                                                ErrorReporter* reporter) override {
    if (reporter != nullptr) reporter->Report("TensorFlow Lite is not available in this build.");
    return nullptr;
  }
  const TfLiteRegistration* BuiltinKernel(BuiltinOperator op) override {
    return Placeholder(static_cast<int>(op), nullptr);
  }
  const TfLiteRegistration* CustomKernel(const char* kernel_name) override {
    return Placeholder(BuiltinOperator_CUSTOM, kernel_name);
  }

 private:
  // A registration that names the operator and has no kernel; kept for the
  // process's life, since resolvers hold the pointers.
  const TfLiteRegistration* Placeholder(int code, const char* name) {
    auto* r = new TfLiteRegistration;
    r->builtin_code = code;
    // The pointer is kept, not the characters, so the name must outlive the registration.
    r->custom_name = name;
    return r;
  }
};

AbsentBackend& Absent() {
  // Never deleted, so it can still be used while static objects are being destroyed.
  static AbsentBackend* backend = new AbsentBackend;
  return *backend;
}

Backend* g_backend = nullptr;

}  // namespace

int ErrorReporter::Report(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // An argument of type va_list selects the virtual overload here rather than this one.
  const int n = Report(format, args);
  va_end(args);
  return n;
}

ErrorReporter* DefaultErrorReporter() {
  static StderrReporter* reporter = new StderrReporter;
  return reporter;
}

// Goes through the entries in the order they were added, so the first match wins and a later
// duplicate does not replace it. The version range includes both ends: 1 to 3 matches 3 but not 4.
const TfLiteRegistration* MutableOpResolver::FindOp(BuiltinOperator op, int version) const {
  for (const Entry& e : entries_) {
    if (!e.custom && e.code == op && version >= e.min_version && version <= e.max_version) {
      return e.registration;
    }
  }
  return nullptr;
}

const TfLiteRegistration* MutableOpResolver::FindOp(const char* op, int version) const {
  if (op == nullptr) return nullptr;
  for (const Entry& e : entries_) {
    if (e.custom && e.name == op && version >= e.min_version && version <= e.max_version) {
      return e.registration;
    }
  }
  return nullptr;
}

void MutableOpResolver::AddBuiltin(BuiltinOperator op, const TfLiteRegistration* registration,
                                   int min_version, int max_version) {
  Entry e;
  e.code = op;
  e.registration = registration;
  e.min_version = min_version;
  e.max_version = max_version;
  entries_.push_back(std::move(e));
}

void MutableOpResolver::AddCustom(const char* name, const TfLiteRegistration* registration,
                                  int min_version, int max_version) {
  Entry e;
  e.custom = true;
  e.name = name != nullptr ? name : "";
  e.registration = registration;
  e.min_version = min_version;
  e.max_version = max_version;
  entries_.push_back(std::move(e));
}

namespace ops {
const TfLiteRegistration* BuiltinKernel(BuiltinOperator op) {
  return GetBackend()->BuiltinKernel(op);
}
const TfLiteRegistration* CustomKernel(const char* kernel_name) {
  return GetBackend()->CustomKernel(kernel_name);
}
}  // namespace ops

std::unique_ptr<FlatBufferModel> FlatBufferModel::BuildFromBuffer(const char* buffer,
                                                                  size_t buffer_size,
                                                                  ErrorReporter* reporter) {
  // Substituted here because a backend may report without a null check.
  if (reporter == nullptr) reporter = DefaultErrorReporter();
  return GetBackend()->BuildModel(buffer, buffer_size, reporter);
}

std::unique_ptr<FlatBufferModel> FlatBufferModel::VerifyAndBuildFromBuffer(
    const char* buffer, size_t buffer_size, ErrorReporter* reporter) {
  if (reporter == nullptr) reporter = DefaultErrorReporter();
  // A null buffer is refused before the backend sees it.
  if (buffer == nullptr || !GetBackend()->VerifyModel(buffer, buffer_size, reporter)) {
    reporter->Report("The model is not a valid flatbuffer.");
    return nullptr;
  }
  return BuildFromBuffer(buffer, buffer_size, reporter);
}

// A null model is accepted here and refused when the builder is called. The resolver is held by
// reference and must outlive the builder.
InterpreterBuilder::InterpreterBuilder(const Model* model, const OpResolver& op_resolver,
                                       ErrorReporter* error_reporter)
    : model_(model),
      op_resolver_(op_resolver),
      error_reporter_(error_reporter != nullptr ? error_reporter : DefaultErrorReporter()) {}

TfLiteStatus InterpreterBuilder::operator()(std::unique_ptr<Interpreter>* interpreter) {
  // Clearing first leaves the caller with null on failure and destroys any old interpreter before
  // a new one is built.
  interpreter->reset();
  if (model_ == nullptr) {
    error_reporter_->Report("Null pointer passed in as model.");
    return kTfLiteError;
  }
  *interpreter = GetBackend()->BuildInterpreter(model_, op_resolver_, error_reporter_);
  return *interpreter != nullptr ? kTfLiteOk : kTfLiteError;
}

Backend* GetBackend() { return g_backend != nullptr ? g_backend : &Absent(); }

Backend* SetBackend(Backend* backend) {
  // GetBackend turns an unset pointer into the absent backend, so the returned value is never null
  // and can be passed back to restore the earlier state.
  Backend* previous = GetBackend();
  g_backend = backend;
  return previous;
}

}  // namespace kefo_tflite
