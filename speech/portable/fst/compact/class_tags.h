// Class- and unit-name helpers: the base name of an HMM unit symbol, and the
// mapping from a class nonterminal such as "$TIME" to the pair of tag words
// that encloses a class span in recognized text.
#ifndef SPEECH_PORTABLE_FST_COMPACT_CLASS_TAGS_H_
#define SPEECH_PORTABLE_FST_COMPACT_CLASS_TAGS_H_

#include <string>
#include <utility>
#include <vector>

namespace speech {

// The part of an HMM unit symbol before its first "_1." ("sil_1.0" gives
// "sil"); a symbol without "_1." is returned whole.
std::string HmmBaseName(const std::string& symbol);

// The known class names, in their fixed order (exact, case-sensitive).
// Names that start with "$OOV_CLASS" are tagged classes too.
const std::vector<std::string>& KnownClassNames();

// The tag name of a class: empty for an unknown class and for "$ROOT";
// "CONTACT" for "$CONTACTS"; the name without its first character for
// "$RECENCY", "$GRAMMARS" and "$OOV_CLASS..."; otherwise the name without the
// dollar sign, in ASCII lower case ("$TIME" gives "time").
std::string ClassTagName(const std::string& class_name);

// ("<" + name + ">", "</" + name + ">"), or two empty strings for an empty
// name.
std::pair<std::string, std::string> MakeClassTags(const std::string& tag_name);

// MakeClassTags(ClassTagName(class_name)).
std::pair<std::string, std::string> ClassTags(const std::string& class_name);

}  // namespace speech

#endif  // SPEECH_PORTABLE_FST_COMPACT_CLASS_TAGS_H_
