// The engine library knows only the common class names.
#include "speech/portable/fst/compact/class_tags_library.h"

namespace speech {
namespace internal {

const std::vector<const char*>& LibraryClassNames() {
  static const auto* const kNames = new std::vector<const char*>;
  return *kNames;
}

}  // namespace internal
}  // namespace speech
