/*
 * Reads and writes length-prefixed strings. SerializeString lays out the bytes that Init accepts,
 * and Init points the view into the caller's data only after its alignment, size and final NUL
 * have all been checked.
 */
#include "speech/portable/mirrordata/string.h"

#include <cstring>

#include "base/logging.h"
#include "speech/portable/mirrordata/alignment.h"

namespace mirrordata {
namespace {

// Gives an empty view a real zero to point at, so length() needs no null test.
const int32_t kEmptyLength = 0;

}  // namespace

String::String() : length_(&kEmptyLength), chars_("") {}

bool String::Init(const char* data, int32_t size) {
  // Reset before any check, so a failed second Init does not leave the earlier string visible.
  length_ = &kEmptyLength;
  chars_ = "";
  if (!IsAligned(data, 4)) {
    LOG(ERROR) << "Starting buffer was not 4-byte aligned: "
               << static_cast<const void*>(data);
    return false;
  }
  // The length field itself must fit before it is read.
  if (data == nullptr || size < 5) {
    LOG(ERROR) << "String chunk of " << size
               << " bytes is too short for a length and a NUL.";
    return false;
  }
  const int32_t* length = reinterpret_cast<const int32_t*>(data);
  // Summed in 64 bits, so a length near 2^31 cannot overflow. As size is at least 5 here, a match
  // also proves that the length is not negative, which keeps the index below in bounds.
  const int64_t offset = 4 + int64_t{*length} + 1;
  if (offset != size) {
    LOG(ERROR) << "String chunk of " << size << " bytes holds length "
               << *length << "; expected " << offset << " bytes.";
    return false;
  }
  const char* chars = data + 4;
  if (chars[*length] != '\0') {
    LOG(ERROR) << "String chunk of length " << *length
               << " does not end in a NUL.";
    return false;
  }
  length_ = length;
  chars_ = chars;
  return true;
}

std::string SerializeString(std::string_view text) {
  CHECK_LE(text.size(), size_t{0x7FFFFFFF - 5});
  const int32_t length = static_cast<int32_t>(text.size());
  std::string data(4 + text.size() + 1, '\0');
  std::memcpy(&data[0], &length, sizeof(length));
  if (!text.empty()) std::memcpy(&data[4], text.data(), text.size());
  return data;
}

}  // namespace mirrordata
