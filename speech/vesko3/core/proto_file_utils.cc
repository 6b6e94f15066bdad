/*
 * Moves protocol buffer messages between files and memory in binary and text form, checks that
 * named fields are set, and makes C++ type names readable. The readers and writers turn file and
 * format failures into a Res with an error code and the path. The field checks separate two kinds
 * of mistake: a field name the message type does not have stops the process through CHECK, while a
 * field left unset in the data comes back as an error.
 */
#include "speech/vesko3/core/proto_file_utils.h"

#include <cxxabi.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/strings/substitute.h"
#include "base/logging.h"
#include "file/file.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/io/tokenizer.h"
#include "google/protobuf/text_format.h"
#include "speech/common/error_codes.h"

namespace vesko {
namespace {

namespace proto2 = ::google::protobuf;

// Collects the text-format parser's errors, one line each.
class StringErrorCollector : public proto2::io::ErrorCollector {
 public:
  // Keeps the pointer without owning it, so the string must outlive the collector.
  explicit StringErrorCollector(std::string* out) : out_(out) {}

  // The parser counts lines and columns from zero: "3(7)" means the fourth line, eighth column.
  // Text is appended, so several errors in one parse are all kept.
  void AddError(int line, proto2::io::ColumnNumber column,
                const std::string& message) override {
    absl::SubstituteAndAppend(out_, "$0($1): $2\n", line, column, message);
  }

 private:
  std::string* const out_;
};

// Protocol buffers parse at most 2 GiB; a larger file is refused unread.
constexpr uint64_t kMaxProtoFileBytes = std::numeric_limits<int32_t>::max();

Res OutOfMemory(const std::string& path) {
  return Res(speech::RECOGNIZER_ALLOCATION_FAILED, "out of memory reading '" + path + "'");
}

Res NullMessage() { return Res(INVALID_PARAMETER, "null message"); }

}  // namespace

// Parsing fails both for malformed bytes and for a missing required field.
// InitializationErrorString() lists the missing fields, so it may be empty when the bytes
// themselves were bad.
Res ReadBinaryProto(const std::string& path, proto2::Message* message) {
  if (message == nullptr) return NullMessage();
  // Covers the read and the parse, as both allocate in proportion to the file. Exceptions other
  // than bad_alloc pass through to the caller.
  try {
    std::string contents;
    if (!file::GetContentsAtMost(path, kMaxProtoFileBytes, &contents).ok()) {
      return Res(FILE_READ_ERROR, "unable to read file '" + path + "'");
    }
    if (!message->ParseFromString(contents)) {
      return Res(BAD_PROTO_FILE,
                 "unable to parse contents of proto file '" + path +
                     "': " + message->InitializationErrorString());
    }
  } catch (const std::bad_alloc&) {
    return OutOfMemory(path);
  }
  return Res::OK();
}

Res ReadTextProto(const std::string& path, proto2::Message* message) {
  if (message == nullptr) return NullMessage();
  try {
    std::string contents;
    if (!file::GetContentsAtMost(path, kMaxProtoFileBytes, &contents).ok()) {
      return Res(FILE_READ_ERROR, "unable to read file '" + path + "'");
    }
    std::string errors;
    // The collected errors give positions in the text; the initialization string gives only unset
    // required fields. The message carries both.
    if (!ParseTextProto(contents, message, &errors)) {
      return Res(BAD_PROTO_FILE,
                 "unable to parse contents of ascii proto file '" + path + "': " +
                     message->InitializationErrorString() + "; " + errors);
    }
  } catch (const std::bad_alloc&) {
    return OutOfMemory(path);
  }
  return Res::OK();
}

bool ParseTextProto(const std::string& text, proto2::Message* message, std::string* errors) {
  std::string ignored;
  // A collector is attached even when the caller wants no errors, because a parser without one
  // writes them to the log.
  StringErrorCollector collector(errors != nullptr ? errors : &ignored);
  proto2::TextFormat::Parser parser;
  parser.RecordErrorsTo(&collector);
  // Bounds recursion on nested messages; deeper text fails to parse instead of using up the stack.
  parser.SetRecursionLimit(kMaxTextProtoDepth);
  return parser.ParseFromString(text, message);
}

Res WriteTextProto(const std::string& path, const proto2::Message& message) {
  std::string text;
  if (!proto2::TextFormat::PrintToString(message, &text)) {
    return Res(BAD_PROTO_FILE,
               "unable to format contents of ascii proto file '" + path + "'");
  }
  if (!file::SetContents(path, text, file::Defaults()).ok()) {
    return Res(FILE_WRITE_ERROR,
               "unable to write ascii proto file: '" + path + "'");
  }
  return Res::OK();
}

Res WriteBinaryProto(const std::string& path, const proto2::Message& message) {
  std::string bytes;
  // The library checks required fields on serialization only in debug
  // builds of itself, so they are checked here.
  if (!message.IsInitialized() || !message.SerializeToString(&bytes)) {
    return Res(
        BAD_PROTO_FILE,
        "unable to format contents of binary proto file: '" + path + "'");
  }
  if (!file::SetContents(path, bytes, file::Defaults()).ok()) {
    return Res(FILE_WRITE_ERROR,
               "unable to write binary proto file: '" + path + "'");
  }
  return Res::OK();
}

Res CheckRequiredField(const proto2::Message& message,
                       const std::string& name) {
  const proto2::FieldDescriptor* field_desc =
      message.GetDescriptor()->FindFieldByName(name);
  CHECK(field_desc != NULL) << "Field " << name << " not found";
  // Must come before HasField(), which is not valid on a repeated field.
  if (field_desc->is_repeated()) {
    return Res(INITIALIZATION_ERROR,
               "Repeated field " + name + " canot be required");
  }
  const proto2::Reflection* reflection = message.GetReflection();
  if (!reflection->HasField(message, field_desc)) {
    return Res(INITIALIZATION_ERROR, "Required field " + name + " is not set");
  }
  // This C++ type covers both string and bytes fields, so empty bytes are refused too.
  if (field_desc->cpp_type() == proto2::FieldDescriptor::CPPTYPE_STRING &&
      reflection->GetString(message, field_desc).empty()) {
    return Res(INITIALIZATION_ERROR,
               "Required field " + name + " cannot be an empty string");
  }
  return Res::OK();
}

// Takes comma-separated paths with dots leading into sub-messages, and stops at the first failure.
// "a.b,c" checks b inside a, then c. An empty list succeeds.
Res CheckRequiredFields(const proto2::Message& message,
                        const std::string& fields) {
  for (absl::string_view path :
       absl::StrSplit(fields, ',', absl::SkipEmpty())) {
    std::vector<std::string> names =
        absl::StrSplit(path, '.', absl::SkipEmpty());
    // A path of dots alone names no field: nothing to check.
    if (names.empty()) continue;
    if (names.size() == 1) {
      RETURN_IF_ERROR(CheckRequiredField(message, names[0]));
      continue;
    }
    const std::string& name = names[0];
    const proto2::FieldDescriptor* field_desc =
        message.GetDescriptor()->FindFieldByName(name);
    CHECK(field_desc != NULL) << "No field " << name << " found";
    CHECK(field_desc->cpp_type() == proto2::FieldDescriptor::CPPTYPE_MESSAGE)
        << "Field " << name << " is not a sub message";
    // A repeated sub-message has no single value to descend into.
    if (field_desc->is_repeated()) {
      return Res(INITIALIZATION_ERROR,
                 "Repeated field " + name + " canot be required");
    }
    const proto2::Reflection* reflection = message.GetReflection();
    // GetMessage() on an unset field returns the default instance, so without this check the error
    // would blame an inner field instead of the absent sub-message.
    if (!reflection->HasField(message, field_desc)) {
      return Res(INITIALIZATION_ERROR,
                 "Required field " + name + " is not set");
    }
    // For "a.b.c" this is "b.c", checked inside a. Each level drops one name, so the recursion
    // ends at a single field.
    const std::string rest = absl::StrJoin(names.begin() + 1, names.end(), ".");
    RETURN_IF_ERROR(
        CheckRequiredFields(reflection->GetMessage(message, field_desc), rest));
  }
  return Res::OK();
}

// For example, "N5vesko6ObjectE" gives "vesko::Object". Null gives an empty string, and a name
// that cannot be demangled comes back unchanged.
std::string DemangleTypeName(const char* mangled) {
  if (mangled == nullptr) return std::string();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) {
    std::free(demangled);
    return mangled;
  }
  // __cxa_demangle allocates its result with malloc, so it is copied first and then released with
  // free, not delete.
  std::string result(demangled);
  std::free(demangled);
  return result;
}

}  // namespace vesko
