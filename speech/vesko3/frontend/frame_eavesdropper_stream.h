// vesko::FrameEavesdropperStream: a debugging pass-through that keeps every
// frame it hands on and, when it is destroyed at the end of the run, writes
// them all to the file its definition names (truncating that file), in
// binary or text form. All frames of the run stay in memory until then, so
// it belongs in debugging pipelines only.
//
// BINARY: int32 frame count n, int32 dimension d (of the first frame), then
// per frame its first d values, as float32 for float frames or one byte each
// for integer frames; a shorter frame is padded with zeros. ASCII: n and d on
// a line each, then one line per frame with its values separated by one
// blank (integer values in decimal). Both are written in the platform's
// (little-endian) byte order. A frame whose dimension is not d is logged.
// Signals and other objects pass without being kept.
#ifndef SPEECH_VESKO3_FRONTEND_FRAME_EAVESDROPPER_STREAM_H_
#define SPEECH_VESKO3_FRONTEND_FRAME_EAVESDROPPER_STREAM_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "speech/common/status.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/frontend/base/frame.h"
#include "speech/vesko3/frontend/frame_eavesdropper_stream.pb.h"
#include "speech/vesko3/pipeline/stream.h"

namespace vesko {

class FrameEavesdropperStream : public TransitStream {
 public:
  // Writes the file; a failure is logged at ERROR.
  ~FrameEavesdropperStream() override;

  // Requires the FrameEavesdropperParams extension with a filename.
  Res Init(const Params& params) override;
  // Hands on what the input gives. A frame of another kind (float, integer
  // or without values) than the first one kept is UNEXPECTED_INPUT.
  Res Read(ObjectPtr* out) override;

  // Writes the kept frames to the file: FILE_WRITE_ERROR (logged) when it
  // cannot be opened or written.
  Res WriteFile() const;

 private:
  enum StreamType : int32_t { kNone = 0, kFloat = 1, kInteger = 2 };

  FrameEavesdropperParams params_;
  bool initialized_ = false;
  int32_t stream_type_ = kNone;
  std::vector<std::shared_ptr<const Frame>> frames_;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_FRONTEND_FRAME_EAVESDROPPER_STREAM_H_
