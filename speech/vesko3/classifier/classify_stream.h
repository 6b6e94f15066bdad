// vesko::ClassifyStream: runs a classifier resource on the values of channel
// 0 of every input frame and outputs the probabilities of the selected
// classes (all classes in class order by default), in selection order.
#ifndef SPEECH_VESKO3_CLASSIFIER_CLASSIFY_STREAM_H_
#define SPEECH_VESKO3_CLASSIFIER_CLASSIFY_STREAM_H_

#include <cstdint>
#include <vector>

#include "speech/common/status.h"
#include "speech/decoder/confidence/classifier.h"
#include "speech/vesko3/classifier/classify_params.pb.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/frontend/base/frame_processor.h"

namespace vesko {

class ClassifyStream : public SingleFrameProcessor {
 public:
  Res Init(const Params& params) override;
  // A failed Classify, or one that gives fewer probabilities than the
  // classifier's classes, fails the read.
  Res ComputeFrame(const Frame& input, Frame* output) override;

 private:
  // Owned by the resource manager.
  const speech::Classifier* classifier_ = nullptr;
  std::vector<int32_t> selected_states_;
  std::vector<float> probabilities_;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_CLASSIFIER_CLASSIFY_STREAM_H_
