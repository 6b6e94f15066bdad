// vesko::Object: the root of every class created by name.
#ifndef SPEECH_VESKO3_CORE_OBJECT_H_
#define SPEECH_VESKO3_CORE_OBJECT_H_

namespace vesko {

// Has no data; objects created by the registry are owned by the caller and
// deleted through this virtual destructor.
class Object {
 public:
  Object() = default;
  virtual ~Object() = default;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_CORE_OBJECT_H_
