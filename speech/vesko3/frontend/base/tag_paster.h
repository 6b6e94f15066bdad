// vesko::TagPaster: concatenates channel 0 of one frame of each configured
// tag, in configuration order, into one frame tagged with the tags joined by
// "," (index and timestamp from the first tag's frame). Frames of other tags
// pass unchanged; signals pass at once, so frames still waiting for a partner
// come out after a signal that followed them.
#ifndef SPEECH_VESKO3_FRONTEND_BASE_TAG_PASTER_H_
#define SPEECH_VESKO3_FRONTEND_BASE_TAG_PASTER_H_

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "speech/vesko3/frontend/base/signal_compute_stream.h"

namespace vesko {

class TagPaster : public SignalComputeStream<Frame> {
 public:
  // INITIALIZATION_ERROR without a tag or with a tag listed twice.
  Res Init(const Params& params) override;
  Res ProcessData(InputPtr frame, OutputQueue* queue) override;

 private:
  std::map<std::string, std::deque<FramePtr>> buffers_;
  std::vector<std::string> tags_;
  std::string output_tag_;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_FRONTEND_BASE_TAG_PASTER_H_
