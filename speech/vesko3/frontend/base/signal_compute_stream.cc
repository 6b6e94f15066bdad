/*
 * Holds the parts of input casting that need no template: the error for a failed cast and the
 * CastInput versions for plain objects and frame vectors. Read calls CastInput on each data object
 * before ProcessData, so an error here ends that Read.
 */
#include "speech/vesko3/frontend/base/signal_compute_stream.h"

#include <typeinfo>

namespace vesko {

namespace signal_compute_internal {

Res CastFailure(const std::string& stream, const Object& object,
                const std::type_info& target) {
  // For a reference to a polymorphic object typeid gives the dynamic type, so the message names
  // the class that really arrived.
  return Res(UNEXPECTED_INPUT, stream + ": Cast of input object from " +
                                   typeid(object).name() + " to " +
                                   target.name() + " failed.");
}

}  // namespace signal_compute_internal

template <>
Res SignalComputeStream<Object>::CastInput(const ObjectPtr& object,
                                           InputPtr* out) const {
  *out = object;
  return Res();
}

template <>
Res SignalComputeStream<FrameVector>::CastInput(const ObjectPtr& object,
                                                InputPtr* out) const {
  // Vectors of different element types are unrelated classes, so no cast can turn this one into a
  // FrameVector; a new vector is built instead.
  const auto* objects = dynamic_cast<const ObjectVector*>(object.get());
  if (objects == nullptr) {
    // Dereferencing null inside typeid would throw, hence the test for null first.
    const Object* seen = object.get();
    std::string message =
        name() + ": Unexpected type seen in SignalComputeStream: " +
        (seen == nullptr ? "null" : typeid(*seen).name()) +
        " (expected std::shared_ptr<Vector<std::shared_ptr<Object>>>).";
    LOG(ERROR) << message;
    return Res(UNEXPECTED_INPUT, message);
  }
  // The tag is carried over because FrameOutputProcessor gives it to the output frame.
  auto frames = std::make_shared<TaggedObject<FrameVector>>(TagOf(object));
  frames->values.reserve(objects->values.size());
  for (const ObjectPtr& entry : objects->values) {
    // A null entry casts to null as well and is rejected like an entry of another type.
    auto frame = std::dynamic_pointer_cast<const Frame>(entry);
    if (frame == nullptr) {
      std::string message = name() +
                            ": Unexpected type seen in SignalComputeStream " +
                            "(expected Frame in Vector).";
      LOG(ERROR) << message;
      return Res(UNEXPECTED_INPUT, message);
    }
    frames->values.push_back(std::move(frame));
  }
  *out = std::move(frames);
  return Res();
}

}  // namespace vesko
