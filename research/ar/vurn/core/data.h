// vurn::Data: named, typed values carried by frames and notes.
//
// One name holds one value per type: an entry's key is the type's identifier
// and the name. Values are std::shared_ptr<T>, so reads share the payload.
// Not thread-safe; its owner guards it.
#ifndef RESEARCH_AR_VURN_CORE_DATA_H_
#define RESEARCH_AR_VURN_CORE_DATA_H_

#include <memory>
#include <string>
#include <unordered_map>

#include "camtrack/base/logging.h"
#include "util/brix/any.h"

namespace vurn {

class Data {
 public:
  // The name every reader and writer of this library uses.
  static const char default_name[];

  Data();
  virtual ~Data();

  // Stores value under name and its type; a second write of one name and
  // type replaces the first.
  void Set(const std::string& name, const brix::Any& value);
  // The holder under name and type, or an empty holder.
  brix::Any Get(const std::string& name, brix::TypeId type) const;

  template <typename T>
  void SetShared(const std::string& name, std::shared_ptr<T> value) {
    Set(name, brix::Any(std::move(value)));
  }
  // The stored pointer, or null when nothing of this type is stored under
  // name.
  template <typename T>
  std::shared_ptr<T> GetShared(const std::string& name) const {
    const brix::Any holder = Get(name, brix::FastTypeId<std::shared_ptr<T>>());
    if (holder.empty()) return nullptr;
    const std::shared_ptr<T>* value = holder.get<std::shared_ptr<T>>();
    CHECK(value != nullptr) << "Data entry '" << name << "' holds another type";
    return *value;
  }

  size_t size() const { return values_.size(); }

 private:
  static std::string Key(const std::string& name, brix::TypeId type);

  std::unordered_map<std::string, brix::Any> values_;
};

}  // namespace vurn

#endif  // RESEARCH_AR_VURN_CORE_DATA_H_
