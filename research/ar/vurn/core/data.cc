/*
 * Stores values in one hash map whose string key joins the type's identifier and the name; Set and
 * Get both build it through Key, so they agree.
 */
#include "research/ar/vurn/core/data.h"

#include <cstdint>

#include "camtrack/base/strings.h"

namespace vurn {

const char Data::default_name[] = "::vurn::Data::default_name";

Data::Data() { values_.max_load_factor(1.0f); }

Data::~Data() = default;

std::string Data::Key(const std::string& name, brix::TypeId type) {
  // The longest 64-bit decimal has 20 digits, so 24 bytes also hold its terminator.
  char digits[24];
  camtrack::UInt64ToDecimal(reinterpret_cast<uintptr_t>(type), digits);
  return camtrack::ConcatPieces(digits, ":", name);
}

void Data::Set(const std::string& name, const brix::Any& value) {
  values_[Key(name, value.type_id())] = value;
}

brix::Any Data::Get(const std::string& name, brix::TypeId type) const {
  auto it = values_.find(Key(name, type));
  return it == values_.end() ? brix::Any() : it->second;
}

}  // namespace vurn
