/*
 * Puts one-value zero frames in place of the data until a non-zero gate value arrives, then
 * forwards the data frames themselves. Connect feeds all inputs into one internal join, so
 * ProcessData gets one vector per step, with data at entry 0 and the gate at entry 1. The open
 * flag carries over from step to step.
 */
#include "speech/vesko3/frontend/frame_gate.h"

#include <utility>

#include "speech/common/error_codes.h"
#include "speech/vesko3/core/registry.h"

namespace vesko {

Res FrameGate::Connect(std::shared_ptr<InputStream> input) {
  if (join_stream_ == nullptr) {
    auto join = std::make_shared<JoinSignalStream>();
    join->set_name(name() + "_join");
    // join_stream_ is set after this succeeds, so a failed first call leaves it null and the next
    // call starts afresh.
    RETURN_IF_ERROR(TransitStream::Connect(join));
    join_stream_ = std::move(join);
  }
  return join_stream_->Connect(std::move(input));
}

Res FrameGate::ProcessData(InputPtr input, OutputQueue* queue) {
  const std::vector<ObjectPtr>& v = input->values;
  if (v.size() != 2) {
    return Res(UNEXPECTED_INPUT, "FrameGate requires 2 connected streams");
  }
  // An open gate skips these checks, but the gate entry must still exist, as the size test comes
  // first.
  if (!gate_open_) {
    const auto* gate = dynamic_cast<const Frame*>(v[1].get());
    if (gate == nullptr || gate->Dimension() != 1 || gate->channels.empty() ||
        gate->channels[0].empty()) {
      return Res(UNEXPECTED_INPUT, "Gate frame must be a singleton Frame");
    }
    gate_open_ = gate->channels[0][0] != 0.0f;
  }
  const auto* data = dynamic_cast<const Frame*>(v[0].get());
  if (data == nullptr) {
    return Res(UNEXPECTED_INPUT, "First FrameGate stream must supply frames");
  }
  if (gate_open_) {
    queue->push_back(v[0]);
    return Res();
  }
  auto closed = std::make_shared<Frame>();
  closed->SetDimension(1);
  closed->index = data->index;
  closed->timestamp = data->timestamp;
  queue->push_back(std::move(closed));
  return Res();
}

REGISTER_CLASS(FrameGate);

}  // namespace vesko
