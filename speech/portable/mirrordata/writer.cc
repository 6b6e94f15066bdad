/*
 * Writes the same chunk layout to two kinds of output. AppendChunk takes its offsets from the
 * string's length, while WriteChunk tracks a position that starts at the stream's tellp. They
 * differ in how they fail: AppendChunk stops the process, and WriteChunk sets failbit.
 */
#include "speech/portable/mirrordata/writer.h"

#include <cstdint>
#include <cstring>

#include "base/logging.h"
#include "speech/portable/mirrordata/alignment.h"
#include "speech/portable/mirrordata/data_map.h"

namespace mirrordata {
namespace {

// Source of stream padding: the largest alignment used is 16, so at most 15 of these bytes are
// written at once.
constexpr char kZeros[16] = {};

bool IsValidName(std::string_view name) {
  return name.find('\0') == std::string_view::npos;
}

// The cast keeps the value only up to 2^31 - 1, so both writers check the data size before calling
// this.
std::string SizeField(std::string_view data) {
  const int32_t size = static_cast<int32_t>(data.size());
  std::string field(sizeof(size), '\0');
  std::memcpy(&field[0], &size, sizeof(size));
  return field;
}

}  // namespace

int PadToAlignment(std::string* output, int alignment) {
  CHECK_GE(alignment, 1);
  size_t length = output->size();
  const int added = static_cast<int>(Realign(&length, alignment));
  output->append(added, '\0');
  return added;
}

// For name "ab" and 3 data bytes in an empty string, the length goes 3, 4, 8, 16, 19, 32, and 13
// is returned.
int AppendChunk(std::string_view name, std::string_view data,
                std::string* output) {
  CHECK(IsValidName(name)) << "chunk name with a NUL";
  CHECK_LE(data.size(), kMaxDataMapSize);
  output->append(name.data(), name.size());
  output->push_back('\0');
  PadToAlignment(output, 4);
  output->append(SizeField(data));
  PadToAlignment(output, 16);
  output->append(data.data(), data.size());
  return PadToAlignment(output, 16);
}

int WriteChunk(std::string_view name, std::string_view data,
               std::ostream* output) {
  if (!*output) return 0;
  // Tested before the first write, so a rejected chunk leaves no partial bytes in the stream.
  if (!IsValidName(name) || data.size() > kMaxDataMapSize) {
    output->setstate(std::ios::failbit);
    return 0;
  }
  const std::streamoff start = output->tellp();
  // tellp returns -1 for a stream that has no position, and padding cannot be computed without
  // one.
  if (start < 0) {
    output->setstate(std::ios::failbit);
    return 0;
  }
  int64_t position = start;
  auto pad = [&](int64_t alignment) {
    const int64_t skipped = Realign(&position, alignment);
    output->write(kZeros, skipped);
    return static_cast<int>(skipped);
  };
  output->write(name.data(), name.size());
  output->put('\0');
  AdvanceOffset(&position, static_cast<int64_t>(name.size()) + 1);
  pad(4);
  const std::string size = SizeField(data);
  output->write(size.data(), size.size());
  AdvanceOffset(&position, int64_t{4});
  pad(16);
  output->write(data.data(), data.size());
  AdvanceOffset(&position, static_cast<int64_t>(data.size()));
  // The count comes from position alone, so a write that failed midway shows only in the stream's
  // state.
  return pad(16);
}

}  // namespace mirrordata
