#include "speech/vesko3/frontend/base/frame.h"

#include "base/logging.h"

namespace vesko {

void Frame::Resize() {
  const size_t n = num_channels > 0 ? static_cast<size_t>(num_channels) : 0;
  channels.resize(n);
  channel_scalars.resize(n, 0.0f);
  const size_t d = dimension > 0 ? static_cast<size_t>(dimension) : 0;
  for (std::vector<float>& channel : channels) channel.resize(d, 0.0f);
}

void Frame::SetDimension(int32_t d) {
  // Reported at the frame source's own position.
  if (int_frame_.size() != 0) {
    base_logging::FatalLogMessage(
        "speech/vesko3/frontend/base/frame", 37,
        *base_logging::MakeCheckOpString(int_frame_.size(), 0,
                                         "int_frame_.size() == 0"));
  }
  dimension = d;
  Resize();
}

int32_t Frame::Dimension() const {
  if (!int_frame_.empty()) return static_cast<int32_t>(int_frame_.size());
  return channels.empty() ? 0 : static_cast<int32_t>(channels[0].size());
}

}  // namespace vesko
