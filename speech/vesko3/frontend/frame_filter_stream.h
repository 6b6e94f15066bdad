// "FrameFilterStream": hands on frames only and silently drops every other
// object, signals included.
#ifndef SPEECH_VESKO3_FRONTEND_FRAME_FILTER_STREAM_H_
#define SPEECH_VESKO3_FRONTEND_FRAME_FILTER_STREAM_H_

#include "speech/vesko3/frontend/base/frame.h"
#include "speech/vesko3/pipeline/filter_input_stream.h"

namespace vesko {

using FrameFilterStream = FilterInputStream<Frame>;

}  // namespace vesko

#endif  // SPEECH_VESKO3_FRONTEND_FRAME_FILTER_STREAM_H_
