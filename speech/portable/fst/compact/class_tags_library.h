// The class names one speech library knows beyond the common ones: each
// library links one definition (class_tags_engine.cc or class_tags_phone.cc).
#ifndef SPEECH_PORTABLE_FST_COMPACT_CLASS_TAGS_LIBRARY_H_
#define SPEECH_PORTABLE_FST_COMPACT_CLASS_TAGS_LIBRARY_H_

#include <vector>

namespace speech {
namespace internal {

const std::vector<const char*>& LibraryClassNames();

}  // namespace internal
}  // namespace speech

#endif  // SPEECH_PORTABLE_FST_COMPACT_CLASS_TAGS_LIBRARY_H_
