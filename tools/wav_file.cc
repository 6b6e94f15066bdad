#include "tools/wav_file.h"

#include <fstream>
#include <iterator>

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

uint16_t Le16(std::string_view s, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) |
                               static_cast<unsigned char>(s[at + 1]) << 8);
}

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
  if (tag == kFormatExtensible) {
    // cbSize (2), valid bits (2), channel mask (4), sub-format GUID (16).
    if (fmt.size() < 40 || Le16(fmt, 16) < 22) {
      return Malformed("extensible \"fmt \" chunk too short");
    }
    tag = Le16(fmt, 24);
    if (fmt.compare(26, sizeof(kPcmGuidTail),
                    std::string_view(reinterpret_cast<const char*>(kPcmGuidTail),
                                     sizeof(kPcmGuidTail))) != 0) {
      tag = 0;  // not an audio sub-format this reader knows
    }
  }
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

// Checks bytes and finds the samples: *out gets the format (its pcm stays
// empty), *pcm the data chunk's contents.
Res ParseLayout(std::string_view bytes, WavAudio* out, std::string_view* pcm) {
  if (bytes.size() < 12) return Malformed("shorter than the 12-byte RIFF header");
  if (bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE") {
    return Malformed("no RIFF/WAVE header");
  }
  const uint64_t riff_end = uint64_t{Le32(bytes, 4)} + 8;
  if (riff_end > bytes.size()) {
    return Malformed(absl::StrCat("truncated: the RIFF header announces ",
                                  riff_end, " bytes, the file has ",
                                  bytes.size()));
  }
  WavAudio audio;
  bool have_format = false;
  bool have_data = false;
  std::string_view data;
  uint64_t at = 12;
  while (at < riff_end) {
    if (riff_end - at < 8) return Malformed("truncated chunk header");
    const std::string id(bytes.substr(at, 4));
    const uint64_t size = Le32(bytes, at + 4);
    const uint64_t body = at + 8;
    if (size > riff_end - body) {
      return Malformed(absl::StrCat("truncated \"", id, "\" chunk: ", size,
                                    " bytes announced, ", riff_end - body,
                                    " left"));
    }
    const std::string_view content = bytes.substr(body, size);
    if (id == "fmt ") {
      if (have_format) return Malformed("more than one \"fmt \" chunk");
      RETURN_IF_ERROR(ParseFormat(content, &audio));
      have_format = true;
    } else if (id == "data") {
      if (have_data) return Malformed("more than one \"data\" chunk");
      data = content;
      have_data = true;
    }
    // Chunks are padded to an even size; a missing final pad byte is
    // tolerated.
    at = body + size + (size & 1);
  }
  if (!have_format) return Malformed("no \"fmt \" chunk");
  if (!have_data) return Malformed("no \"data\" chunk");
  const size_t frame_bytes = 2 * static_cast<size_t>(audio.channels);
  if (data.size() % frame_bytes != 0) {
    return Malformed(absl::StrCat("data chunk of ", data.size(),
                                  " bytes is not a whole number of ",
                                  frame_bytes, "-byte sample frames"));
  }
  *out = std::move(audio);
  *pcm = data;
  return Res();
}

}  // namespace

Res ParseWav(std::string_view bytes, WavAudio* out) {
  std::string_view pcm;
  WavAudio audio;
  RETURN_IF_ERROR(ParseLayout(bytes, &audio, &pcm));
  audio.pcm.assign(pcm.data(), pcm.size());
  *out = std::move(audio);
  return Res();
}

Res ReadWavFile(const std::string& path, WavAudio* out) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return Res(FILE_READ_ERROR, "cannot open " + path);
  const std::streamoff size = in.tellg();
  if (size < 0) return Res(FILE_READ_ERROR, "cannot read " + path);
  std::string contents(static_cast<size_t>(size), '\0');
  in.seekg(0);
  if (!in.read(contents.data(), size)) {
    return Res(FILE_READ_ERROR, "cannot read " + path);
  }
  WavAudio audio;
  std::string_view pcm;
  Res status = ParseLayout(contents, &audio, &pcm);
  if (status.IsError()) {
    return Res(status.code(), path + ": " + status.Message());
  }
  // The samples stay where they were read: only the header is cut off.
  const size_t offset = static_cast<size_t>(pcm.data() - contents.data());
  const size_t length = pcm.size();
  contents.erase(0, offset);
  contents.resize(length);
  audio.pcm = std::move(contents);
  *out = std::move(audio);
  return Res();
}

std::string MakeWav(const std::vector<int16_t>& interleaved, int32_t channels,
                    int32_t sample_rate) {
  const uint32_t data_bytes = static_cast<uint32_t>(2 * interleaved.size());
  const uint32_t frame_bytes = 2u * static_cast<uint32_t>(channels);
  std::string out = "RIFF";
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
