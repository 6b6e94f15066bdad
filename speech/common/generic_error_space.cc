/*
 * Names the canonical status codes and keeps the process-wide list of functions that return an
 * error space. At load register_generic adds the getter of the generic space, but the space itself
 * is built only when Get is first called. A mutex guards the list, which callers receive as a
 * copy.
 */
#include "speech/common/generic_error_space.h"

#include "base/mutex.h"

namespace speech {
namespace {

// Indexed by code - 1, since OK has no entry: code 5 reads element 4 and becomes "not_found".
const char* const kCanonicalNames[] = {
    "CANCELLED",        "UNKNOWN",           "INVALID_ARGUMENT",
    "DEADLINE_EXCEEDED", "NOT_FOUND",        "ALREADY_EXISTS",
    "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
    "ABORTED",          "OUT_OF_RANGE",      "UNIMPLEMENTED",
    "INTERNAL",         "UNAVAILABLE",       "DATA_LOSS",
    "UNAUTHENTICATED"};

std::string Lower(const char* s) {
  std::string r(s);
  for (char& c : r) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return r;
}

Mutex getters_mu;
std::vector<ErrorSpaceGetter>* getters = nullptr;

const ErrorSpace* GetGeneric() { return GenericErrorSpace::Get(); }

struct RegisterGeneric {
  RegisterGeneric() { AddErrorSpaceGetter(&GetGeneric); }
} register_generic;

}  // namespace

const GenericErrorSpace* GenericErrorSpace::Get() {
  static const GenericErrorSpace* space = new GenericErrorSpace;
  return space;
}

bool GenericErrorSpace::IsValidCode(int code) {
  return (code >= 0 && code <= 16) || code == 20;
}

std::string GenericErrorSpace::String(int code) const {
  if (code == 0) return "OK";
  if (code >= 1 && code <= 16) return Lower(kCanonicalNames[code - 1]);
  if (code == 20) return Lower("UNKNOWN");
  return std::to_string(code);
}

int GenericErrorSpace::CanonicalCode(const ErrorSpace* space, int code) const {
  // Code 20 stays 20 although String names it "unknown" like 2; a valid number from another space
  // still gives 2.
  if (space == this && IsValidCode(code)) return code;
  return 2;
}

void AddErrorSpaceGetter(ErrorSpaceGetter getter) {
  MutexLock lock(&getters_mu);
  if (getters == nullptr) getters = new std::vector<ErrorSpaceGetter>;
  getters->push_back(getter);
}

std::vector<ErrorSpaceGetter> ErrorSpaceGetters() {
  MutexLock lock(&getters_mu);
  // Copied under the lock, so the caller can walk the result without holding it.
  return getters != nullptr ? *getters : std::vector<ErrorSpaceGetter>{};
}

}  // namespace speech
