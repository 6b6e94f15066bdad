/*
 * Registers the alias for FilterInputStream<Frame> under the name "FrameFilterStream".
 */
#include "speech/vesko3/frontend/frame_filter_stream.h"

#include "speech/vesko3/core/registry.h"

namespace vesko {

REGISTER_CLASS_AS(FrameFilterStream, "FrameFilterStream");

}  // namespace vesko
