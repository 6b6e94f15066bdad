// printf-style string building.
#ifndef BASE_STRINGPRINTF_H_
#define BASE_STRINGPRINTF_H_

#include <cstdarg>
#include <string>

namespace base {

// Formats into a 1024-byte stack buffer; a result of 1024 bytes or more is
// formatted again into an allocation of the right size. A formatting error
// gives an empty string.
std::string StringPrintf(const char* format, ...)
    __attribute__((format(printf, 1, 2)));
void StringAppendF(std::string* dst, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void StringAppendV(std::string* dst, const char* format, va_list ap);

// Which pass the last StringPrintf/StringAppendF on this thread needed:
// 1 for the stack buffer, 2 for the allocated second pass.
int LastStringPrintfPassesForTest();

}  // namespace base

#endif  // BASE_STRINGPRINTF_H_
