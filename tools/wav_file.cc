/*
 * Turns 16-bit PCM RIFF/WAVE bytes into a format plus sample bytes, and builds such files from
 * samples. ParseLayout walks the chunks and pulls bytes through a callback, so input held in
 * memory and input read from disk pass the same checks in the same order. It hands the "fmt " body
 * to ParseFormat and returns only the place of the samples. ParseWav then copies them out, while
 * WavFileReader::Open seeks to them and leaves the stream there for Read. The parsing functions
 * fill their WavAudio result only once the checks have passed.
 */
#include "tools/wav_file.h"

#include <algorithm>
#include <functional>

#include "absl/strings/str_cat.h"
#include "speech/common/error_codes.h"

namespace vesko {
namespace {

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatExtensible = 0xFFFE;
// Bytes 2..15 of the KSDATAFORMAT_SUBTYPE_PCM GUID (its first two bytes are
// the format tag 1).
constexpr unsigned char kPcmGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10,
                                            0x00, 0x80, 0x00, 0x00, 0xAA,
                                            0x00, 0x38, 0x9B, 0x71};

// The casts through unsigned char prevent sign extension where char is signed. Bytes 0x80 0x3E
// give 0x3E80, which is 16000. The caller must ensure that at + 1 lies inside s.
uint16_t Le16(std::string_view s, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) |
                               static_cast<unsigned char>(s[at + 1]) << 8);
}

// Both halves are widened before the shift, since a uint16_t would promote to int and a high half
// of 0x8000 or more would reach its sign bit.
uint32_t Le32(std::string_view s, size_t at) {
  return static_cast<uint32_t>(Le16(s, at)) |
         static_cast<uint32_t>(Le16(s, at + 2)) << 16;
}

void PutLe16(uint16_t v, std::string* out) {
  out->push_back(static_cast<char>(v & 0xff));
  out->push_back(static_cast<char>(v >> 8));
}

void PutLe32(uint32_t v, std::string* out) {
  PutLe16(static_cast<uint16_t>(v & 0xffff), out);
  PutLe16(static_cast<uint16_t>(v >> 16), out);
}

Res Malformed(const std::string& what) {
  return Res(FILE_READ_ERROR, absl::StrCat("malformed WAV file: ", what));
}

// Judges the body of a "fmt " chunk. *out is written only after the last check, and its pcm is
// left alone.
Res ParseFormat(std::string_view fmt, WavAudio* out) {
  if (fmt.size() < 16) {
    return Malformed(absl::StrCat("\"fmt \" chunk of ", fmt.size(),
                                  " bytes, at least 16 needed"));
  }
  uint16_t tag = Le16(fmt, 0);
  const uint16_t channels = Le16(fmt, 2);
  const uint32_t rate = Le32(fmt, 4);
  const uint32_t byte_rate = Le32(fmt, 8);
  const uint16_t block_align = Le16(fmt, 12);
  const uint16_t bits = Le16(fmt, 14);
  // The extensible form needs 16 base bytes, 2 for cbSize and the 22 it counts, 40 in all. The
  // size is tested first, which keeps the read at offset 16 in range.
  if (tag == kFormatExtensible) {
    // cbSize (2), valid bits (2), channel mask (4), sub-format GUID (16).
    if (fmt.size() < 40 || Le16(fmt, 16) < 22) {
      return Malformed("extensible \"fmt \" chunk too short");
    }
    // The GUID starts at 16 + 2 + 2 + 4 = 24. Its first two bytes replace the tag, and the other
    // 14, from offset 26, must match the PCM tail.
    tag = Le16(fmt, 24);
    if (fmt.compare(26, sizeof(kPcmGuidTail),
                    std::string_view(reinterpret_cast<const char*>(kPcmGuidTail),
                                     sizeof(kPcmGuidTail))) != 0) {
      tag = 0;  // not an audio sub-format this reader knows
    }
  }
  // A GUID with a different tail arrives here as 0, so it is refused even when its first two bytes
  // were 1.
  if (tag != kFormatPcm) {
    return Res(FILE_READ_ERROR,
               absl::StrCat("unsupported WAV format tag ", tag,
                            ": only integer PCM (1) is supported"));
  }
  if (bits != 16) {
    return Res(FILE_READ_ERROR,
               absl::StrCat("unsupported WAV bit depth ", bits,
                            ": only 16-bit PCM is supported"));
  }
  if (channels < 1 || channels > kMaxWavChannels) {
    return Malformed(absl::StrCat(channels, " channels (1 to ",
                                  kMaxWavChannels, " supported)"));
  }
  if (rate < 1 || rate > static_cast<uint32_t>(kMaxWavSampleRate)) {
    return Malformed(absl::StrCat("sample rate ", rate, " (1 to ",
                                  kMaxWavSampleRate, " supported)"));
  }
  // The range checks above must come first. They bound a frame to 128 bytes and the product below
  // to 768000 * 128 = 98304000, which fits 32 bits. Stereo at 8000 Hz needs a block alignment of 4
  // and a byte rate of 32000.
  const uint32_t frame_bytes = 2u * channels;
  if (block_align != frame_bytes) {
    return Malformed(absl::StrCat("block alignment ", block_align, ", ",
                                  frame_bytes, " expected for ", channels,
                                  " 16-bit channels"));
  }
  if (byte_rate != rate * frame_bytes) {
    return Malformed(absl::StrCat("byte rate ", byte_rate, ", ",
                                  rate * frame_bytes, " expected"));
  }
  out->channels = channels;
  out->sample_rate = static_cast<int32_t>(rate);
  out->bits_per_sample = bits;
  return Res();
}

// Reads n bytes at offset at into *out; the caller has checked that they lie
// within the file.
using ByteReader =
    std::function<Res(uint64_t at, size_t n, std::string* out)>;

// Checks the layout of a file of file_size bytes, read through read, and
// finds the samples: *out gets the format (its pcm stays empty), *data_at
// and *data_size the place of the data chunk's contents.
Res ParseLayout(uint64_t file_size, const ByteReader& read, WavAudio* out,
                uint64_t* data_at, uint64_t* data_size) {
  if (file_size < 12) return Malformed("shorter than the 12-byte RIFF header");
  std::string header;
  RETURN_IF_ERROR(read(0, 12, &header));
  const std::string_view bytes = header;
  if (bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE") {
    return Malformed("no RIFF/WAVE header");
  }
  // The RIFF size leaves out its own 8-byte header. Widening before the addition keeps a size near
  // 2^32 from wrapping. Bytes past riff_end are ignored, so a file may be longer than announced
  // but not shorter.
  const uint64_t riff_end = uint64_t{Le32(bytes, 4)} + 8;
  if (riff_end > file_size) {
    return Malformed(absl::StrCat("truncated: the RIFF header announces ",
                                  riff_end, " bytes, the file has ",
                                  file_size));
  }
  WavAudio audio;
  bool have_format = false;
  bool have_data = false;
  uint64_t data_body = 0;
  uint64_t data_length = 0;
  uint64_t at = 12;
  std::string chunk;
  while (at < riff_end) {
    // The loop condition keeps this unsigned subtraction from wrapping.
    if (riff_end - at < 8) return Malformed("truncated chunk header");
    RETURN_IF_ERROR(read(at, 8, &chunk));
    // The id is copied because chunk is reused below for the "fmt " body.
    const std::string id = chunk.substr(0, 4);
    const uint64_t size = Le32(chunk, 4);
    const uint64_t body = at + 8;
    // At least 8 bytes were left, so body is at most riff_end and the difference cannot wrap.
    // Passing this check is also what lets the read of the "fmt " body meet the ByteReader
    // precondition.
    if (size > riff_end - body) {
      return Malformed(absl::StrCat("truncated \"", id, "\" chunk: ", size,
                                    " bytes announced, ", riff_end - body,
                                    " left"));
    }
    if (id == "fmt ") {
      if (have_format) return Malformed("more than one \"fmt \" chunk");
      RETURN_IF_ERROR(read(body, static_cast<size_t>(size), &chunk));
      RETURN_IF_ERROR(ParseFormat(chunk, &audio));
      have_format = true;
    } else if (id == "data") {
      // Only the place is noted here. The frame check waits until after the loop because "data"
      // may come before "fmt ", when the channel count is still unknown.
      if (have_data) return Malformed("more than one \"data\" chunk");
      data_body = body;
      data_length = size;
      have_data = true;
    }
    // Chunks are padded to an even size; a missing final pad byte is
    // tolerated.
    at = body + size + (size & 1);
  }
  if (!have_format) return Malformed("no \"fmt \" chunk");
  if (!have_data) return Malformed("no \"data\" chunk");
  // ParseFormat has ensured at least one channel, so the divisor is not zero. An empty data chunk
  // passes.
  const size_t frame_bytes = 2 * static_cast<size_t>(audio.channels);
  if (data_length % frame_bytes != 0) {
    return Malformed(absl::StrCat("data chunk of ", data_length,
                                  " bytes is not a whole number of ",
                                  frame_bytes, "-byte sample frames"));
  }
  *out = std::move(audio);
  *data_at = data_body;
  *data_size = data_length;
  return Res();
}

}  // namespace

// Serves the layout reads from the view itself, then copies the samples once. On an error *out
// keeps its former contents.
Res ParseWav(std::string_view bytes, WavAudio* out) {
  const ByteReader read = [bytes](uint64_t at, size_t n, std::string* piece) {
    piece->assign(bytes.substr(static_cast<size_t>(at), n));
    return Res();
  };
  WavAudio audio;
  uint64_t data_at = 0;
  uint64_t data_size = 0;
  RETURN_IF_ERROR(ParseLayout(bytes.size(), read, &audio, &data_at, &data_size));
  audio.pcm.assign(bytes.substr(static_cast<size_t>(data_at),
                                static_cast<size_t>(data_size)));
  *out = std::move(audio);
  return Res();
}

WavFileReader::~WavFileReader() { Close(); }

// Resetting the pointer makes repeated calls harmless, which matters because Open closes on
// failure and the destructor closes again.
void WavFileReader::Close() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

// Drops the previous file and its state first, so after a failed Open the reader has no file, an
// empty format and nothing remaining.
Res WavFileReader::Open(const std::string& path) {
  Close();
  format_ = WavAudio();
  remaining_ = 0;
  // The setvbuf call below has to come before any other operation on the new stream.
  file_ = std::fopen(path.c_str(), "rb");
  if (file_ == nullptr) return Res(FILE_READ_ERROR, "cannot open " + path);
  // Sample data is read in large pieces, whatever the chunk size asked for.
  std::setvbuf(file_, nullptr, _IOFBF, kBufferBytes);
  const Res cannot_read(FILE_READ_ERROR, "cannot read " + path);
  if (fseeko(file_, 0, SEEK_END) != 0) {
    Close();
    return cannot_read;
  }
  const off_t size = ftello(file_);
  if (size < 0) {
    Close();
    return cannot_read;
  }
  // Tells a failed read from a bad layout. The read error already names the path, while layout
  // messages get it prefixed below.
  bool io_failed = false;
  const ByteReader read = [this, &cannot_read, &io_failed](
                              uint64_t at, size_t n, std::string* piece) {
    piece->resize(n);
    // A request for 0 bytes succeeds here, so an empty "fmt " chunk is refused by ParseFormat and
    // not reported as a read failure.
    if (fseeko(file_, static_cast<off_t>(at), SEEK_SET) != 0 ||
        std::fread(piece->data(), 1, n, file_) != n) {
      io_failed = true;
      return cannot_read;
    }
    return Res();
  };
  WavAudio audio;
  uint64_t data_at = 0;
  uint64_t data_size = 0;
  Res status =
      ParseLayout(static_cast<uint64_t>(size), read, &audio, &data_at, &data_size);
  if (status.IsError()) {
    Close();
    if (io_failed) return cannot_read;
    return Res(status.code(), path + ": " + status.Message());
  }
  // The layout scan leaves the stream after whatever it read last. Read does not seek, so the
  // position must be set to the first sample byte here.
  if (fseeko(file_, static_cast<off_t>(data_at), SEEK_SET) != 0) {
    Close();
    return cannot_read;
  }
  path_ = path;
  format_ = std::move(audio);
  remaining_ = data_size;
  return Res();
}

Res WavFileReader::Read(size_t max_bytes, std::string* out) {
  out->clear();
  if (file_ == nullptr) return Res(FILE_READ_ERROR, "no WAV file open");
  // The minimum is taken in 64 bits and is at most max_bytes, so the cast back loses nothing. The
  // count is not rounded to whole samples, so an odd max_bytes can split one between two calls.
  const size_t n = static_cast<size_t>(
      std::min<uint64_t>(remaining_, static_cast<uint64_t>(max_bytes)));
  if (n == 0) return Res();
  out->resize(n);
  if (std::fread(out->data(), 1, n, file_) != n) {
    out->clear();
    return Res(FILE_READ_ERROR, "cannot read " + path_);
  }
  remaining_ -= n;
  return Res();
}

// One Read asks for everything that remains. The reader's destructor closes the file on each
// return path.
Res ReadWavFile(const std::string& path, WavAudio* out) {
  WavFileReader reader;
  RETURN_IF_ERROR(reader.Open(path));
  WavAudio audio = reader.format();
  RETURN_IF_ERROR(reader.Read(static_cast<size_t>(reader.remaining_bytes()),
                              &audio.pcm));
  *out = std::move(audio);
  return Res();
}

// The number of samples should be a multiple of channels, otherwise ParseLayout refuses the result
// for its partial frame.
std::string MakeWav(const std::vector<int16_t>& interleaved, int32_t channels,
                    int32_t sample_rate) {
  const uint32_t data_bytes = static_cast<uint32_t>(2 * interleaved.size());
  const uint32_t frame_bytes = 2u * static_cast<uint32_t>(channels);
  std::string out = "RIFF";
  // 36 counts "WAVE" (4), the whole "fmt " chunk (24) and the data chunk header (8). For 1001 mono
  // samples the data takes 2002 bytes, this field is 2038 and the file has 2046 bytes.
  PutLe32(36 + data_bytes, &out);
  out += "WAVEfmt ";
  PutLe32(16, &out);
  PutLe16(kFormatPcm, &out);
  PutLe16(static_cast<uint16_t>(channels), &out);
  PutLe32(static_cast<uint32_t>(sample_rate), &out);
  PutLe32(static_cast<uint32_t>(sample_rate) * frame_bytes, &out);
  PutLe16(static_cast<uint16_t>(frame_bytes), &out);
  PutLe16(16, &out);
  out += "data";
  PutLe32(data_bytes, &out);
  out.reserve(out.size() + data_bytes);
  for (int16_t s : interleaved) PutLe16(static_cast<uint16_t>(s), &out);
  return out;
}

}  // namespace vesko
