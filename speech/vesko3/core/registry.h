// Registries of factories, and the object registry that creates the engine's
// configurable classes by name.
//
// speech::Registry<K, T> maps a key to a factory that returns a new T. The
// object registry is the instance keyed by class name over vesko::Object:
//
//   vesko::ObjectRegistry::Instance::get()->Create("CopyStream");
//
// Every creatable class registers itself at load, from the source file that
// defines it, with one line at namespace scope in the class's namespace:
//
//   REGISTER_CLASS(CopyStream);                            // name "CopyStream"
//   REGISTER_CLASS_AS(ScorerStream<float>, "FloatScorerStream");
//
// A name that is already taken stops the process during loading ("Duplicate
// class registration: " and the name); the name is removed again when the
// library is unloaded or the process exits.
//
// Concurrency: registration and unregistration happen only while the library
// loads and unloads, on the loading thread. Create and Instantiate only read
// and may run on any number of threads at once.
#ifndef SPEECH_VESKO3_CORE_REGISTRY_H_
#define SPEECH_VESKO3_CORE_REGISTRY_H_

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/once.h"
#include "speech/common/error_codes.h"
#include "speech/common/status.h"
#include "speech/vesko3/core/object.h"

namespace speech {

namespace registry_internal {

// The key as text, for status messages.
template <typename K>
std::string KeyToString(const K& key) {
  if constexpr (std::is_convertible_v<const K&, std::string_view>) {
    return std::string(std::string_view(key));
  } else if constexpr (std::is_enum_v<K>) {
    return std::to_string(static_cast<std::underlying_type_t<K>>(key));
  } else {
    return std::to_string(key);
  }
}

}  // namespace registry_internal

// An ordered map from K to a factory returning a new T (or null). Keys that
// are strings compare byte-wise.
template <typename K, typename T>
class Registry {
 public:
  using Factory = std::function<T*()>;

  // The one process-wide registry of this type: created empty on the first
  // call, never destroyed.
  class Instance {
   public:
    static Registry* get() {
      base::CallOnce(&once_, &Create);
      return registry_;
    }

   private:
    static void Create() { registry_ = new Registry; }
    static inline base::OnceControl once_{base::kOnceInit};
    static inline Registry* registry_ = nullptr;
  };

  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Inserts factory under key; false (and the existing factory stays) when
  // the key is taken.
  bool Register(const K& key, Factory factory) {
    return factories_.emplace(key, std::move(factory)).second;
  }

  // Registers a factory that creates X with its default constructor.
  template <typename X>
  bool RegisterClass(const K& key) {
    static_assert(std::is_base_of_v<T, X>,
                  "registered class must derive from T");
    return Register(key, []() -> T* { return new X(); });
  }

  // Removes key and its factory; an absent key is ignored.
  void Unregister(const K& key) { factories_.erase(key); }

  // A new object from the factory under key; null when the key is absent or
  // its factory is empty or returns null. The caller owns the object.
  T* Create(const K& key) const {
    auto it = factories_.find(key);
    if (it == factories_.end() || !it->second) return nullptr;
    return it->second();
  }

  // Creates the object under key and hands it out as a U. On failure *out is
  // null and the status is UNREGISTERED_CLASS (unknown key) or
  // CLASS_TYPE_MISMATCH (the object is not a U; it is deleted).
  template <typename U>
  Res Instantiate(const K& key, U** out) const {
    *out = nullptr;
    T* object = Create(key);
    if (object == nullptr) {
      return Res(vesko::UNREGISTERED_CLASS,
                 "Attempt to instantiate unregistered class '" +
                     registry_internal::KeyToString(key) +
                     "'.  Verify that this class is linked into the binary and "
                     "registered using the REGISTER_CLASS macro.");
    }
    U* typed = dynamic_cast<U*>(object);
    if (typed == nullptr) {
      delete object;
      return Res(vesko::CLASS_TYPE_MISMATCH,
                 std::string("Type mismatch when instantiating registered "
                             "class ") +
                     typeid(U).name());
    }
    *out = typed;
    return Res::OK();
  }

  bool Contains(const K& key) const { return factories_.count(key) != 0; }

  // Every key, in order.
  std::vector<K> Keys() const {
    std::vector<K> keys;
    keys.reserve(factories_.size());
    for (const auto& entry : factories_) keys.push_back(entry.first);
    return keys;
  }

 private:
  std::map<K, Factory> factories_;
};

// What a KeyedRegistrar does when its key is already taken.
enum class OnDuplicateKey { kKeepFirst, kFatal };

namespace registry_internal {
[[noreturn]] void DuplicateKey(const std::string& key, const char* file,
                               int line);
}  // namespace registry_internal

// Registers the class X in Registry<K, T>::Instance under a key when
// constructed and removes it again when destroyed; for the registries keyed
// by an enumeration, as a static object in the class's source file:
//
//   static const speech::KeyedRegistrar<DecoderType, DecoderBase, MyDecoder>
//       my_decoder_registrar(MY_DECODER, speech::OnDuplicateKey::kKeepFirst,
//                            __FILE__, __LINE__);
//
// A taken key keeps its first factory, or, with kFatal, stops the process
// with "Duplicate class registration: " and the key.
template <typename K, typename T, typename X>
class KeyedRegistrar {
 public:
  KeyedRegistrar(const K& key, OnDuplicateKey on_duplicate, const char* file,
                 int line)
      : key_(key) {
    inserted_ = Registry<K, T>::Instance::get()->template RegisterClass<X>(key);
    if (!inserted_ && on_duplicate == OnDuplicateKey::kFatal) {
      registry_internal::DuplicateKey(registry_internal::KeyToString(key), file,
                                      line);
    }
  }
  ~KeyedRegistrar() {
    if (inserted_) Registry<K, T>::Instance::get()->Unregister(key_);
  }
  KeyedRegistrar(const KeyedRegistrar&) = delete;
  KeyedRegistrar& operator=(const KeyedRegistrar&) = delete;

  // False when the key was already taken.
  bool inserted() const { return inserted_; }

 private:
  K key_;
  bool inserted_;
};

}  // namespace speech

namespace vesko {

// The registry of every class created by name.
using ObjectRegistry = speech::Registry<std::string, Object>;

namespace registry_internal {
// Registers factory under name in the object registry, or stops the process
// at file:line when the name is taken.
void RegisterClassOrDie(const char* name, const char* type_text,
                        ObjectRegistry::Factory factory, const char* file,
                        int line);
void UnregisterClass(const char* name);
}  // namespace registry_internal

// The object behind REGISTER_CLASS: registers X under name when constructed
// (during loading, as a static object) and unregisters it when destroyed (at
// unload or exit, in reverse order of registration).
template <typename X>
class ClassRegistrar {
 public:
  ClassRegistrar(const char* name, const char* type_text, const char* file,
                 int line)
      : name_(name) {
    static_assert(std::is_base_of_v<Object, X>,
                  "registered class must derive from vesko::Object");
    registry_internal::RegisterClassOrDie(
        name, type_text, []() -> Object* { return new X(); }, file, line);
  }
  ~ClassRegistrar() { registry_internal::UnregisterClass(name_); }
  ClassRegistrar(const ClassRegistrar&) = delete;
  ClassRegistrar& operator=(const ClassRegistrar&) = delete;

 private:
  const char* name_;
};

}  // namespace vesko

#define VESKO_REGISTRY_CONCAT_(a, b) a##b
#define VESKO_REGISTRY_CONCAT(a, b) VESKO_REGISTRY_CONCAT_(a, b)

// Registers ClassName in the object registry under its own name, "ClassName".
// Use it at namespace scope, in the class's namespace, with the unqualified
// class name.
#define REGISTER_CLASS(ClassName) REGISTER_CLASS_AS(ClassName, #ClassName)

// Registers Type under the string literal Name, for classes whose registered
// name is not their C++ name (template instances, for example).
#define REGISTER_CLASS_AS(Type, Name)                               \
  static const ::vesko::ClassRegistrar<Type> VESKO_REGISTRY_CONCAT( \
      vesko_class_registrar_, __COUNTER__)(Name, #Type, __FILE__, __LINE__)

#endif  // SPEECH_VESKO3_CORE_REGISTRY_H_
