/*
 * Turns class names such as "$TIME" into an opening and closing tag, "<time>" and "</time>".
 * ClassTags passes the name through ClassTagName and wraps the result with MakeClassTags; an empty
 * string between them means the class has no tags. HmmBaseName is a separate helper that cuts a
 * symbol at a marker.
 */
#include "speech/portable/fst/compact/class_tags.h"

#include <algorithm>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "speech/portable/fst/compact/class_tags_library.h"

namespace speech {
namespace {
constexpr char kOovClassPrefix[] = "$OOV_CLASS";
}  // namespace

std::string HmmBaseName(const std::string& symbol) {
  if (symbol.size() < 3) return symbol;
  // "ah_1.2" becomes "ah". Without the marker, find returns npos and substr keeps the whole
  // symbol.
  return symbol.substr(0, symbol.find("_1."));
}

const std::vector<std::string>& KnownClassNames() {
  // Built once on first use and never freed, so the returned reference stays valid during program
  // exit.
  static const std::vector<std::string>* const kNames = [] {
    auto* names = new std::vector<std::string>{
        "$ADDRESSNUM", "$APP",      "$APT",        "$AREACODE",     "$CONTACTS",
        "$COUNTRYCODE", "$DAY",     "$FULLDATE",   "$FULLPHONENUM", "$GRAMMARS",
        "$HOTWORD",    "$MONEY",    "$MONTH",      "$OPERAND",      "$ORDINAL",
        "$PERCENT",    "$PERSONAL", "$PHONENUM",   "$POSTALCODE",   "$RECENCY",
        "$REJECT",     "$RESTAURANT", "$ROOT",     "$SONG",         "$STREET",
        "$TIME",       "$UNKNOWN",  "$YEAR",
    };
    for (const char* name : internal::LibraryClassNames()) names->push_back(name);
    return names;
  }();
  return *kNames;
}

std::string ClassTagName(const std::string& class_name) {
  const bool oov = absl::StartsWith(class_name, kOovClassPrefix);
  if (!oov) {
    const std::vector<std::string>& known = KnownClassNames();
    if (std::find(known.begin(), known.end(), class_name) == known.end()) return "";
  }
  // "$ROOT" is a known class but deliberately yields no tag, so it must be caught before the
  // lower-casing below.
  if (class_name == "$ROOT") return "";
  if (class_name == "$CONTACTS") return "CONTACT";
  if (oov || class_name == "$RECENCY" || class_name == "$GRAMMARS") {
    return class_name.substr(1);
  }
  return absl::AsciiStrToLower(class_name.substr(1));
}

std::pair<std::string, std::string> MakeClassTags(const std::string& tag_name) {
  // Without this, an untagged class would produce "<>" and "</>".
  if (tag_name.empty()) return {"", ""};
  return {"<" + tag_name + ">", "</" + tag_name + ">"};
}

std::pair<std::string, std::string> ClassTags(const std::string& class_name) {
  return MakeClassTags(ClassTagName(class_name));
}

}  // namespace speech
