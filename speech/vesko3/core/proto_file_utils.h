// Reading and writing protocol-buffer files, required-field checks, and
// readable type names.
//
// Every function works on any generated message through its descriptor and
// reflection. Failures carry the path (or field) concerned; the reasons of
// the file layer (missing file, permission) are not passed on.
#ifndef SPEECH_VESKO3_CORE_PROTO_FILE_UTILS_H_
#define SPEECH_VESKO3_CORE_PROTO_FILE_UTILS_H_

#include <string>

#include "google/protobuf/message.h"
#include "speech/common/status.h"

namespace vesko {

// The whole file, parsed in wire format. FILE_READ_ERROR when the file
// cannot be read; BAD_PROTO_FILE when it does not parse (also when a
// required field is missing).
Res ReadBinaryProto(const std::string& path,
                    google::protobuf::Message* message);

// The whole file, parsed in text format as ParseTextProto does.
// BAD_PROTO_FILE names the missing required fields and lists each parser
// error as "line(column): text". Both readers answer
// RECOGNIZER_ALLOCATION_FAILED, naming the file, when memory runs out.
Res ReadTextProto(const std::string& path, google::protobuf::Message* message);

// Messages nested deeper than this in text are refused, as the wire-format
// parser refuses them: the text parser recurses once per level, and a deep
// file would otherwise overflow the calling thread's stack.
inline constexpr int kMaxTextProtoDepth = 100;

// Parses text (text format) into message with the nesting limit above; on
// failure false, with each parser error appended to *errors (when not null)
// as "line(column): text\n".
bool ParseTextProto(const std::string& text, google::protobuf::Message* message,
                    std::string* errors);

// The message in wire format as the whole file. BAD_PROTO_FILE when it
// cannot be serialized (a required field is missing), FILE_WRITE_ERROR when
// the file cannot be written.
Res WriteBinaryProto(const std::string& path,
                     const google::protobuf::Message& message);

// The message in text format as the whole file.
Res WriteTextProto(const std::string& path,
                   const google::protobuf::Message& message);

// INITIALIZATION_ERROR unless the named field is a set singular field (and a
// non-empty one if it is a string). A name the message does not have is a
// programming error and stops the process.
Res CheckRequiredField(const google::protobuf::Message& message,
                       const std::string& name);

// fields: comma-separated field paths, each a dot-separated chain of field
// names, for example "a.b,c": b must be set in the set sub-message a, and c
// in the message. The first failing path's status is returned.
Res CheckRequiredFields(const google::protobuf::Message& message,
                        const std::string& fields);

// The demangled form of a compiler type name ("N5vesko12OutputStreamE" gives
// "vesko::OutputStream"), or the name unchanged when it does not demangle.
std::string DemangleTypeName(const char* mangled);

}  // namespace vesko

#endif  // SPEECH_VESKO3_CORE_PROTO_FILE_UTILS_H_
