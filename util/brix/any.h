// brix::Any: a copyable, type-erased value holder, and FastTypeId, a
// per-type identifier without run-time type information lookups.
//
// Copying an Any clones the held value; the camera library only stores
// std::shared_ptr values, so copies share the payload. Not thread-safe.
#ifndef UTIL_BRIX_ANY_H_
#define UTIL_BRIX_ANY_H_

#include <memory>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace brix {

// Unique per type within the library: the address of a per-type static.
using TypeId = const void*;

template <typename T>
TypeId FastTypeId() {
  static const char id = 0;
  return &id;
}

class Any {
 public:
  class ObjInterface {
   public:
    virtual ~ObjInterface() = default;
    virtual ObjInterface* Clone() const = 0;
    virtual TypeId type_id() const = 0;
    virtual const std::type_info& type() const = 0;
  };

  template <typename T>
  class Obj : public ObjInterface {
   public:
    explicit Obj(T value) : value_(std::move(value)) {}
    ObjInterface* Clone() const override { return new Obj<T>(value_); }
    TypeId type_id() const override { return FastTypeId<T>(); }
    const std::type_info& type() const override { return typeid(T); }
    T& value() { return value_; }
    const T& value() const { return value_; }

   private:
    T value_;
  };

  // An empty holder.
  Any() = default;
  template <typename T, typename = std::enable_if_t<
                            !std::is_same_v<std::decay_t<T>, Any>>>
  explicit Any(T&& value)
      : obj_(new Obj<std::decay_t<T>>(std::forward<T>(value))) {}

  Any(const Any& other) : obj_(other.obj_ ? other.obj_->Clone() : nullptr) {}
  Any& operator=(const Any& other) {
    if (this != &other) obj_.reset(other.obj_ ? other.obj_->Clone() : nullptr);
    return *this;
  }
  Any(Any&&) noexcept = default;
  Any& operator=(Any&&) noexcept = default;

  bool empty() const { return obj_ == nullptr; }
  // Null when empty.
  TypeId type_id() const { return obj_ ? obj_->type_id() : nullptr; }
  const std::type_info& type() const { return obj_ ? obj_->type() : typeid(void); }

  // The held value when it is of type T, else null.
  template <typename T>
  T* get() {
    if (obj_ == nullptr || obj_->type_id() != FastTypeId<T>()) return nullptr;
    return &static_cast<Obj<T>*>(obj_.get())->value();
  }
  template <typename T>
  const T* get() const {
    if (obj_ == nullptr || obj_->type_id() != FastTypeId<T>()) return nullptr;
    return &static_cast<const Obj<T>*>(obj_.get())->value();
  }

 private:
  std::unique_ptr<ObjInterface> obj_;
};

}  // namespace brix

#endif  // UTIL_BRIX_ANY_H_
