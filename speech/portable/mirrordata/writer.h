// Writers of the chunk container (the layout is described in data_map.h).
#ifndef SPEECH_PORTABLE_MIRRORDATA_WRITER_H_
#define SPEECH_PORTABLE_MIRRORDATA_WRITER_H_

#include <ostream>
#include <string>
#include <string_view>

namespace mirrordata {

// Appends zero bytes to *output until its length is a multiple of alignment
// (at least 1); returns how many it appended.
int PadToAlignment(std::string* output, int alignment);

// Appends one chunk to the container being built in *output: the name and
// its NUL, padding to 4, the data size, padding to 16, the data, padding to
// 16. Offsets are counted from the start of *output, so *output must hold
// only chunks (or its length be a multiple of 16) for the result to be a
// container. Returns the number of padding bytes after the data. A name with
// a NUL in it or data beyond 2^31 - 1 bytes is a fatal check failure.
int AppendChunk(std::string_view name, std::string_view data,
                std::string* output);

// Writes one chunk as AppendChunk does, counting offsets from the stream's
// current position (tellp). Returns the number of padding bytes after the
// data. Errors are reported through the stream's state: a stream that has
// failed stays failed and gets nothing, and a name with a NUL in it, data
// beyond 2^31 - 1 bytes or a stream without a position sets failbit.
int WriteChunk(std::string_view name, std::string_view data,
               std::ostream* output);

}  // namespace mirrordata

#endif  // SPEECH_PORTABLE_MIRRORDATA_WRITER_H_
