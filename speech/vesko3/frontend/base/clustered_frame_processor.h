// vesko::ClusteredFrameProcessor: the base of streams that need a whole
// stretch of input (one utterance, or a cluster of utterances) before they can
// compute any output frame.
//
// The inputs (a feature stream and optionally an endpointer stream with one
// value per frame) are joined by a JoinSignalStream. Frames are buffered per
// utterance; when the stretch is complete (an utterance end in
// UTTERANCE_LEVEL, a cluster end in CLUSTER_LEVEL) the derived stream's
// PrepareCluster runs once over everything buffered, then for every utterance
// the base emits its start signal, one ComputeClusterFrame result per buffered
// item and its end signal. A cluster start is forwarded at once, the cluster
// end after the cluster's outputs; other signals are dropped. Signals that
// break the nesting are broken invariants and end the process.
#ifndef SPEECH_VESKO3_FRONTEND_BASE_CLUSTERED_FRAME_PROCESSOR_H_
#define SPEECH_VESKO3_FRONTEND_BASE_CLUSTERED_FRAME_PROCESSOR_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "speech/vesko3/frontend/base/join_signal_stream.h"
#include "speech/vesko3/frontend/base/signal_compute_stream.h"

namespace vesko {

class ClusteredFrameProcessor : public SignalComputeStream<FrameVector> {
 public:
  enum Mode { CLUSTER_LEVEL = 0, UTTERANCE_LEVEL = 1 };

  ClusteredFrameProcessor();

  // Adds input to the join stream; the first call also connects the join
  // stream as this stream's input.
  Res Connect(std::shared_ptr<InputStream> input) override;
  Res ProcessData(InputPtr item, OutputQueue* queue) override;
  Res PushOutput(SignalPtr signal, OutputQueue* queue) override;

  // Called once per complete stretch, before any of its frames is emitted.
  virtual Res PrepareCluster() = 0;
  // The output frame for item i of utterance u of the stretch; input is the
  // item's first frame. output is a fresh untagged frame (one empty channel,
  // index and timestamp 0).
  virtual Res ComputeClusterFrame(int32_t u, int32_t i, const Frame& input,
                                  Frame* output) = 0;

 protected:
  bool InCluster() const {
    return cluster_start_ != nullptr && cluster_end_ == nullptr;
  }
  bool InUtterance() const {
    return utterance_starts_.size() == utterance_ends_.size() + 1;
  }
  int32_t NumUtterances() const { return frames_.size(); }

  // Per utterance of the stretch, the joined items read during it.
  std::vector<std::vector<InputPtr>> frames_;
  SignalPtr cluster_start_;
  SignalPtr cluster_end_;
  std::vector<SignalPtr> utterance_starts_;
  std::vector<SignalPtr> utterance_ends_;
  // Set by the derived stream's Init.
  int32_t mode_ = CLUSTER_LEVEL;

 private:
  Res ValidateInput(const FrameVector& item) const;
  // UNEXPECTED_INPUT naming this stream and what came out of place.
  Res Misplaced(const std::string& what) const;
  Res FlushCluster(OutputQueue* queue);
  void ClearStretch();

  std::shared_ptr<JoinSignalStream> join_stream_;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_FRONTEND_BASE_CLUSTERED_FRAME_PROCESSOR_H_
