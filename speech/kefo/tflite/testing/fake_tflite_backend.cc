/*
 * Plays the part of a TensorFlow Lite backend whose models are descriptions kept in a map.
 * AddModel stores a description under a made-up byte string; VerifyModel and BuildModel look the
 * received bytes up there, and the built model carries a pointer to the description through the
 * opaque Model type. BuildInterpreter turns that pointer back, checks the operators against the
 * resolver and gives the interpreter its own copy. AllocateTensors must run before Invoke, since
 * tensors have no storage until then.
 */
#include "speech/kefo/tflite/testing/fake_tflite_backend.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "speech/kefo/tflite/tflite_model.h"

namespace kefo_tflite {
namespace testing {
namespace {

size_t ElementSize(TfLiteType type) {
  switch (type) {
    case kTfLiteInt64:
    case kTfLiteComplex64:
      return 8;
    case kTfLiteInt16:
      return 2;
    case kTfLiteUInt8:
    case kTfLiteInt8:
    case kTfLiteBool:
      return 1;
    default:
      return 4;
  }
}

constexpr char kMagic[] = "fake-tflite-model:";

// Borrows the description from the backend's map. Map entries keep their address when others are
// added, so the pointer holds for as long as the backend does.
class FakeModel : public FlatBufferModel {
 public:
  explicit FakeModel(const FakeModelDesc* desc) : desc_(desc) {}
  const Model* GetModel() const override {
    return desc_->no_root ? nullptr : reinterpret_cast<const Model*>(desc_);
  }

 private:
  const FakeModelDesc* desc_;
};

}  // namespace

FakeInterpreter::FakeInterpreter(const FakeModelDesc& desc) : desc_(desc) {
  for (const FakeTensorDesc& ts : desc_.tensors) {
    auto t = std::make_unique<Tensor>();
    t->name = ts.name;
    t->dims = ts.dims;
    t->pending_dims = ts.dims;
    t->view.type = ts.type;
    t->view.name = t->name.c_str();
    tensors_.push_back(std::move(t));
  }
}

TfLiteTensor* FakeInterpreter::tensor(int tensor_index) {
  if (tensor_index < 0 || static_cast<size_t>(tensor_index) >= tensors_.size()) return nullptr;
  Tensor& t = *tensors_[tensor_index];
  // The views are rebuilt at each call because AllocateTensors can move the data of the dims
  // vector.
  t.dims_view.size = static_cast<int>(t.dims.size());
  t.dims_view.data = t.dims.data();
  t.view.dims = &t.dims_view;
  return &t.view;
}

TfLiteStatus FakeInterpreter::ResizeInputTensor(int tensor_index, const std::vector<int>& dims) {
  ++resize_calls_;
  bool is_input = false;
  for (int i : desc_.inputs) is_input |= i == tensor_index;
  if (!is_input) return kTfLiteError;
  for (int d : dims) {
    if (d < 0) return kTfLiteError;
  }
  // The new shape waits here; dims, bytes and data keep describing the old one until
  // AllocateTensors.
  tensors_[tensor_index]->pending_dims = dims;
  return kTfLiteOk;
}

TfLiteStatus FakeInterpreter::AllocateTensors() {
  ++allocate_calls_;
  for (auto& t : tensors_) {
    t->dims = t->pending_dims;
    // Starting at 1 gives a tensor without dimensions one element, while a zero dimension gives
    // none. Float dims {1, 3} make 3 elements and 12 bytes, stored in (12 + 7) / 8 = 2 doubles.
    size_t count = 1;
    for (int d : t->dims) count *= static_cast<size_t>(d);
    t->view.bytes = count * ElementSize(t->view.type);
    // Zeroes variables too, so state does not survive a new allocation. The data pointer is read
    // afterwards because assign may move the storage.
    t->storage.assign((t->view.bytes + 7) / 8, 0.0);
    t->view.data = t->storage.data();
  }
  return kTfLiteOk;
}

TfLiteStatus FakeInterpreter::ResetVariableTensors() {
  ++reset_calls_;
  for (int i : desc_.variables) {
    std::fill(tensors_[i]->storage.begin(), tensors_[i]->storage.end(), 0.0);
  }
  return kTfLiteOk;
}

// Inputs are summed first, then variables updated, then outputs filled from the updated values.
// With inputs {1, 2}, s is 3: a single zeroed float variable becomes 0.5 * 0 + 3 + 1 = 4 and
// outputs run 4, 5, 6; the same call again gives 0.5 * 4 + 3 + 1 = 6 and outputs from 6.
TfLiteStatus FakeInterpreter::Invoke() {
  ++invoke_calls_;
  if (fail_invoke_) return kTfLiteError;
  float s = 0;
  for (int i : desc_.inputs) {
    TfLiteTensor* t = tensor(i);
    if (t->type != kTfLiteFloat32) continue;
    const float* v = static_cast<const float*>(t->data);
    for (size_t k = 0; k < t->bytes / sizeof(float); ++k) s += v[k];
  }
  float first_sum = 0;
  for (int i : desc_.variables) {
    TfLiteTensor* t = tensor(i);
    if (t->type == kTfLiteFloat32) {
      float* v = static_cast<float*>(t->data);
      for (size_t k = 0; k < t->bytes / sizeof(float); ++k) v[k] = 0.5f * v[k] + s + 1;
      if (t->bytes >= sizeof(float)) first_sum += v[0];
    } else {
      unsigned char* b = static_cast<unsigned char*>(t->data);
      for (size_t k = 0; k < t->bytes; ++k) ++b[k];
    }
  }
  for (int i : desc_.outputs) {
    TfLiteTensor* t = tensor(i);
    if (t->type != kTfLiteFloat32) continue;
    float* v = static_cast<float*>(t->data);
    for (size_t k = 0; k < t->bytes / sizeof(float); ++k) v[k] = static_cast<float>(k) + first_sum;
  }
  return kTfLiteOk;
}

std::string FakeBackend::AddModel(const FakeModelDesc& desc) {
  // The count of stored models makes the key unique, as entries are never removed: the first is
  // "fake-tflite-model:0".
  std::string bytes = kMagic + std::to_string(models_.size());
  models_[bytes] = desc;
  return bytes;
}

bool FakeBackend::VerifyModel(const char* buffer, size_t size, ErrorReporter*) {
  ++verify_calls_;
  return !reject_in_verifier_ && models_.count(std::string(buffer, size)) > 0;
}

std::unique_ptr<FlatBufferModel> FakeBackend::BuildModel(const char* buffer, size_t size,
                                                         ErrorReporter* reporter) {
  auto it = models_.find(std::string(buffer, size));
  if (it == models_.end()) {
    reporter->Report("The buffer of %d bytes is no model.", static_cast<int>(size));
    return nullptr;
  }
  return std::make_unique<FakeModel>(&it->second);
}

std::unique_ptr<Interpreter> FakeBackend::BuildInterpreter(const Model* model,
                                                           const OpResolver& resolver,
                                                           ErrorReporter* reporter) {
  const auto* desc = reinterpret_cast<const FakeModelDesc*>(model);
  for (BuiltinOperator op : desc->builtin_ops) {
    if (resolver.FindOp(op, 1) == nullptr) {
      reporter->Report("Didn't find op for builtin opcode %d", static_cast<int>(op));
      return nullptr;
    }
  }
  for (const std::string& name : desc->custom_ops) {
    if (resolver.FindOp(name.c_str(), 1) == nullptr) {
      reporter->Report("Didn't find custom op %s", name.c_str());
      return nullptr;
    }
  }
  auto interpreter = std::make_unique<FakeInterpreter>(*desc);
  last_interpreter_ = interpreter.get();
  return interpreter;
}

const TfLiteRegistration* FakeBackend::BuiltinKernel(BuiltinOperator op) {
  auto& r = builtins_[op];
  if (r == nullptr) {
    r = std::make_unique<TfLiteRegistration>();
    r->builtin_code = op;
  }
  return r.get();
}

const TfLiteRegistration* FakeBackend::CustomKernel(const char* kernel_name) {
  auto& r = customs_[kernel_name];
  if (r == nullptr) {
    // Held through a pointer so that custom_name stays valid when custom_names_ grows.
    custom_names_.push_back(std::make_unique<std::string>(kernel_name));
    r = std::make_unique<TfLiteRegistration>();
    r->custom_name = custom_names_.back()->c_str();
  }
  return r.get();
}

bool WriteScrambledModel(const std::string& path, const std::string& model_bytes) {
  std::string bytes = model_bytes;
  kefo::ApplyModelByteMask(bytes.data(), bytes.size());
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose comes first so that the file is closed even after a short write; a failed close also
  // counts as failure.
  return std::fclose(f) == 0 && ok;
}

}  // namespace testing
}  // namespace kefo_tflite
