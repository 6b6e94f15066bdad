// The process-wide error-code table: code -> (space, NAME, description).
#ifndef SPEECH_COMMON_ERROR_CODE_H_
#define SPEECH_COMMON_ERROR_CODE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace speech {

struct ErrorCodeEntry {
  std::string space;  // empty for the success row
  std::string name;
  int32_t code;
  std::string description;
};

class ErrorCodeTable {
 public:
  // "space::NAME"; the NAME alone for the success row; "%d" when unknown.
  static std::string CodeToString(int32_t code);
  // The row of a code, or null.
  static const ErrorCodeEntry* Find(int32_t code);
  // Codes in the order they were registered (the success row first).
  static const std::vector<int32_t>& RegistrationOrder();
};

// Adds one row; fatal for a code >= 0 or a code already in the table.
void RegisterErrorCode(const char* space, const char* name, int32_t code,
                       const char* description);

}  // namespace speech

#endif  // SPEECH_COMMON_ERROR_CODE_H_
