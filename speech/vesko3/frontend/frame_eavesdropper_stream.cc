/*
 * Passes objects through unchanged while keeping a reference to each frame, and writes the
 * collected frames to a file when the stream is destroyed. Init must supply a file name first,
 * otherwise the destructor writes nothing. Read fixes the kind of values, float or integer, that
 * WriteFile later relies on. Frames stay in memory until destruction, so memory use grows with the
 * length of the stream.
 */
#include "speech/vesko3/frontend/frame_eavesdropper_stream.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>

#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/core/registry.h"

namespace vesko {
namespace {

// Integer values are looked at first, so a frame that holds both kinds counts as integer.
int32_t KindOf(const Frame& frame) {
  if (!frame.int_frame_.empty()) return 2;
  if (!frame.channels.empty() && !frame.channels[0].empty()) return 1;
  return 0;
}

void WriteInt32(std::ofstream* out, int32_t value) {
  // The bytes go out in the host's own order, so a binary file reads correctly on machines with
  // the same byte order.
  char bytes[sizeof(value)];
  std::memcpy(bytes, &value, sizeof(value));
  out->write(bytes, sizeof(bytes));
}

}  // namespace

// A destructor cannot return a status, so a failed write is logged. With no frames the file is
// still created, with a count and dimension of 0.
FrameEavesdropperStream::~FrameEavesdropperStream() {
  if (!initialized_) return;
  const Res res = WriteFile();
  if (res.IsError()) {
    LOG(ERROR) << "Writing frames to '" << params_.filename()
               << "' failed: " << res.ToString();
  }
}

Res FrameEavesdropperStream::Init(const Params& params) {
  initialized_ = false;
  if (!params.HasExtension(FrameEavesdropperParams::id)) {
    LOG(ERROR) << "Params must contain FrameEavesdropperParmas extension";
    return Res(INITIALIZATION_ERROR);
  }
  params_ = params.GetExtension(FrameEavesdropperParams::id);
  if (params_.filename().empty()) {
    LOG(ERROR) << "Must specify a filename";
    return Res(INITIALIZATION_ERROR);
  }
  initialized_ = true;
  return Res();
}

Res FrameEavesdropperStream::Read(ObjectPtr* out) {
  if (input() == nullptr) {
    return Res(INITIALIZATION_ERROR, name() + ": not connected");
  }
  ObjectPtr object;
  Res res = input()->Read(&object);
  // Errors from the input go straight back to the caller, and nothing is recorded.
  if (res.IsError()) return res;
  // Objects that are not frames skip the recording and are still handed on.
  if (auto frame = std::dynamic_pointer_cast<const Frame>(object)) {
    const int32_t kind = KindOf(*frame);
    // The first recorded frame sets the kind. A later mismatch returns before *out is set, so the
    // caller does not receive that frame and it is not stored.
    if (stream_type_ != kNone && kind != stream_type_) {
      return Res(UNEXPECTED_INPUT,
                 absl::StrCat(name(), ": frame ", frames_.size(), " is of kind ",
                              kind, " but the frames before it of kind ",
                              stream_type_,
                              " (1 float, 2 integer, 0 without values)."));
    }
    stream_type_ = kind;
    frames_.push_back(std::move(frame));
  }
  *out = std::move(object);
  return res;
}

Res FrameEavesdropperStream::WriteFile() const {
  const std::string& filename = params_.filename();
  const int32_t n = static_cast<int32_t>(frames_.size());
  const int32_t d = frames_.empty() ? 0 : frames_[0]->Dimension();
  std::ofstream file(filename, std::ios::binary | std::ios::trunc);
  if (!file.is_open()) {
    LOG(ERROR) << "Unable to open output file '" << filename << "'";
    return Res(FILE_WRITE_ERROR);
  }
  const bool ascii = params_.format() == FrameEavesdropperParams::ASCII;
  if (ascii) {
    file << n << std::endl << d << std::endl;
  } else {
    // Binary files start with two 4-byte integers, then n records of d values: 100 float frames of
    // 20 values take 8 + 100 * 20 * 4 = 8008 bytes.
    WriteInt32(&file, n);
    WriteInt32(&file, d);
  }
  const size_t width = d > 0 ? static_cast<size_t>(d) : 0;
  std::vector<float> floats;
  std::vector<uint8_t> bytes;
  for (int32_t j = 0; j < n && file.good(); ++j) {
    const Frame& frame = *frames_[j];
    const int32_t size = frame.Dimension();
    // A differing size is logged but does not stop the writing.
    if (size != d) {
      LOG(ERROR) << "Expected frame size is " << d << " but frame " << j
                 << " is size " << size;
    }
    if (stream_type_ == kInteger) {
      const std::vector<uint8_t>& values = frame.int_frame_;
      if (ascii) {
        for (size_t k = 0; k < values.size(); ++k) {
          if (k > 0) file << ' ';
          // Without the cast a uint8_t would be printed as a character instead of a number.
          file << static_cast<int>(values[k]);
        }
        file << std::endl;
      } else {
        // Binary records keep the fixed width given in the header: with d = 3, the values 7 8 are
        // written as 7 8 0, and a longer frame is cut.
        bytes.assign(width, 0);
        std::copy_n(values.begin(), std::min(width, values.size()), bytes.begin());
        file.write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(width));
      }
      continue;
    }
    // An empty vector with static lifetime lets a frame without channels use the same code by
    // reference.
    static const std::vector<float> kNoValues;
    const std::vector<float>& values =
        frame.channels.empty() ? kNoValues : frame.channels[0];
    if (ascii) {
      for (size_t k = 0; k < values.size(); ++k) {
        if (k > 0) file << ' ';
        file << values[k];
      }
      file << std::endl;
    } else {
      floats.assign(width, 0.0f);
      std::copy_n(values.begin(), std::min(width, values.size()), floats.begin());
      file.write(reinterpret_cast<const char*>(floats.data()),
                 static_cast<std::streamsize>(width * sizeof(float)));
    }
  }
  // Flushing first brings out errors from data still in the buffer, so that the check below sees
  // them.
  file.flush();
  if (!file.good()) {
    LOG(ERROR) << "Unable to write output file '" << filename << "'";
    return Res(FILE_WRITE_ERROR);
  }
  return Res();
}

REGISTER_CLASS(FrameEavesdropperStream);

}  // namespace vesko
