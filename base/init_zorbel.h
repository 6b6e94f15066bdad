// Start-up pieces of the phone recognizer: the command-line initializers that
// are registered but never run, and the report of a pure virtual call.
#ifndef BASE_INIT_ZORBEL_H_
#define BASE_INIT_ZORBEL_H_

// Ends the process with a FATAL message naming the class of `object` (a
// polymorphic object under construction or destruction), or without a class
// when its type carries no name. A null object ends the process at once.
[[noreturn]] void PureVirtualCalled(const void* object);

namespace zorbel_internal {
// The FATAL report itself; a null or empty class name gives the form without
// a class. The library's __cxa_pure_virtual, which is given no object, calls
// it with null.
[[noreturn]] void ReportPureVirtualCall(const char* class_name);
}  // namespace zorbel_internal

#endif  // BASE_INIT_ZORBEL_H_
